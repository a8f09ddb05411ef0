// The NWL data path end to end in software: the software driver with its
// compression engine on stream 1 and its decompression engine on stream 2,
// one sender thread for both streams and a receive thread per stream. A
// 3 MiB job goes through each; the zip output inflates to the input and the
// unzip output equals the input.
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "veva/nwl/compression_model.h"
#include "veva/nwl/decompression_model.h"
#include "veva/nwl/dma_receiver.h"
#include "veva/nwl/dma_sender.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/nwl/nwl_test_data.h"
#include "veva/veva_registry_support.h"

namespace {

using nwl_test::Bytes;
using nwl_test::Deflate;
using nwl_test::Inflate;
using nwl_test::Input;
constexpr uint64_t kPacket = 64 * 1024;
constexpr uint64_t kSendBuffer = 1024 * 1024;

class NwlDataPathTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    veva::Dma::ResetGlobals();
    veva::ResetMockDriverForTesting();
  }
  void TearDown() override {
    veva::ResetMockDriverForTesting();
    veva::Dma::ResetGlobals();
    RegistryTest::TearDown();
  }
};

// Pushes `data` as the stream's one and last job, cut into send buffers.
void PushJob(veva::DmaSendStream* stream, const Bytes& data) {
  for (std::size_t at = 0; at < data.size(); at += kSendBuffer) {
    const std::size_t n = std::min<std::size_t>(kSendBuffer, data.size() - at);
    veva::JobInfo job;
    job.jobID = 1;
    job.buffer = stream->Pool()->borrow(true, false);
    ASSERT_NE(job.buffer, nullptr);
    std::copy(data.begin() + at, data.begin() + at + n, job.buffer);
    job.numBytes = static_cast<uint32_t>(n);
    job.endOfJob = at + n == data.size();
    job.lastJob = true;  // the stream's only job is its last one
    stream->Push(job);
  }
}

// Reads every packet up to the end of the stream, handing each token back.
Bytes ReadAll(veva::DmaReceiver& receiver) {
  Bytes out;
  veva::C2SPacketInfo p;
  bool ended = false;
  while (receiver.TakePacket(p)) {
    out.insert(out.end(), p.buffer, p.buffer + p.numBytes);
    ended = p.lastJobInStream;
    receiver.RecycleToken(p.token);
  }
  EXPECT_TRUE(ended);
  receiver.AllowExit();
  return out;
}

TEST_F(NwlDataPathTest, ZipAndUnzipAThreeMebibyteJob) {
  const Bytes input = Input();
  const Bytes gzipped = Deflate(input, 15 + 16);

  veva::Dma dma(0, veva::Dma::kFlagSoftwareMode);
  dma.Connect();
  veva::RegisterMgr mgr(&dma);
  mgr.DebugDisableVerboseSysLog();
  mgr.EnableStreaming(0x10);
  mgr.StartStream(1);
  mgr.StartStream(2);
  veva::CompressionModel zip(1);
  veva::DecompressionModel unzip(2);
  veva::RegisterDmaPacketConsumer(&zip, 1);
  veva::RegisterDmaPacketConsumer(&unzip, 2);

  auto zipReceiver = std::make_unique<veva::DmaReceiver>(&mgr, &dma, 1, kPacket, 32, false);
  auto unzipReceiver = std::make_unique<veva::DmaReceiver>(&mgr, &dma, 2, kPacket, 32, false);
  zipReceiver->Run();
  unzipReceiver->Run();
  auto sender = std::make_unique<veva::DmaSender>(&mgr, &dma, kPacket, false);
  sender->SetKeepAlive(true);
  sender->Start();
  veva::DmaSendStream* zipStream =
      sender->RegisterStream(1, veva::DmaConstants::COMPRESSOR, kSendBuffer, 2, 16);
  veva::DmaSendStream* unzipStream =
      sender->RegisterStream(2, veva::DmaConstants::DECOMPRESSOR, kSendBuffer, 2, 16);

  Bytes zipOut, unzipOut;
  std::thread zipReader([&] { zipOut = ReadAll(*zipReceiver); });
  std::thread unzipReader([&] { unzipOut = ReadAll(*unzipReceiver); });
  std::thread unzipWriter([&] { PushJob(unzipStream, gzipped); });
  PushJob(zipStream, input);
  unzipWriter.join();
  zipStream->WaitToFinish();
  unzipStream->WaitToFinish();
  zipReader.join();
  unzipReader.join();

  sender->DeregisterStream(zipStream);
  sender->DeregisterStream(unzipStream);
  sender->SetKeepAlive(false);
  sender->JoinThread();
  EXPECT_EQ(sender->StreamsRunning(), 0);
  sender.reset();
  zipReceiver.reset();  // joins the thread, which stops the stream
  unzipReceiver.reset();
  EXPECT_EQ(mgr.ReadRegister(0x8110) & 0x1F, 0x10u);
  veva::DeregisterDmaPacketConsumer(&zip, 1);
  veva::DeregisterDmaPacketConsumer(&unzip, 2);
  dma.Disconnect();

  EXPECT_EQ(Inflate(zipOut), input);
  EXPECT_EQ(unzipOut.size(), input.size());
  EXPECT_TRUE(unzipOut == input);
}

}  // namespace
