// Pipeline buffers sent by a hardware connection go back to their manager
// through their handle.
#include "veva/public/veva_pipeline_buffer.h"

#include <gtest/gtest.h>

#include "infra/pipeline/data_buffer.h"
#include "veva/veva_test_support.h"

namespace {

const std::string kPipelineBufferFile = "src/host/veva/public/veva_pipeline_buffer";

TEST(PipelineSendBuffers, LastReleaseThroughTheHandleReturnsTheBufferToItsManager) {
  auto mgr = infra::GenericBufferManager::Create("hwsend", 3, 64);
  infra::ByteDataBuffer* first = mgr->GetBuffer();
  infra::ByteDataBuffer* second = mgr->GetBuffer();
  ASSERT_NE(second, nullptr);
  const uint32_t handle = static_cast<infra::GenericDataBuffer*>(second)->GetBufferId() | veva::kPipelineBufferFlag;
  EXPECT_EQ(handle >> 16, 1u);  // the second buffer of its manager
  second->Acquire();            // the card and the sender each hold one
  veva::HwSendBufferManager::ReleaseBuffer(handle);
  EXPECT_EQ(mgr->NumFree(), 1u);
  veva::HwSendBufferManager::ReleaseBuffer(handle);
  EXPECT_EQ(mgr->NumFree(), 2u);
  first->Release();
  EXPECT_TRUE(mgr->AllReturned());
}

TEST(PipelineSendBuffers, HandlesThatNameNoPipelineBufferAreRefused) {
  auto mgr = infra::GenericBufferManager::Create("hwsend", 2, 64);
  const uint32_t id = static_cast<uint32_t>(mgr->Id());
  veva_test::ExpectVevaError([&] { veva::HwSendBufferManager::ReleaseBuffer(id); }, kPipelineBufferFile,
                             "Invalid DataBuffer bufid");
  veva_test::ExpectVevaError(
      [&] { veva::HwSendBufferManager::ReleaseBuffer(id | veva::kPipelineBufferFlag | (7u << 16)); },
      kPipelineBufferFile, " -- buf -- ");
  EXPECT_TRUE(mgr->AllReturned());
}

}  // namespace
