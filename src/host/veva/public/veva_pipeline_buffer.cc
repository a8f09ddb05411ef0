#include "veva/public/veva_pipeline_buffer.h"

#include "infra/pipeline/buffer_registry.h"
#include "infra/pipeline/data_buffer.h"
#include "veva/public/veva_error.h"

namespace veva {

void HwSendBufferManager::ReleaseBuffer(uint32_t bufid) {
  if ((bufid & kPipelineBufferFlag) == 0) veva_fail(Site::kPipelineBufferBufid, "Invalid DataBuffer bufid");
  infra::ByteDataBufferManager* bufmgr = infra::DataBufferManagerForId(bufid & 0x7FFFu);
  VEVA_CHECK(Site::kPipelineBufferManager, bufmgr);
  auto* buf = dynamic_cast<infra::GenericDataBuffer*>(bufmgr->BufferAt(bufid >> 16));
  VEVA_CHECK(Site::kPipelineBufferBuf, buf);
  // The pipeline numbers its buffers without the flag bit; the handle only
  // carries it to tell them from the connection's own buffers.
  VEVA_CHECK(Site::kPipelineBufferId, buf->GetBufferId() == (bufid & ~kPipelineBufferFlag));
  buf->Release();
}

}  // namespace veva
