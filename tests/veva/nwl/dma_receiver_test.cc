// The receive side over the software driver and a scripted engine: token
// accounting and stalls with an 8-packet ring, the order tokens go back,
// empty packets, the end of the stream, failures on the thread and the hang
// dump.
#include "veva/nwl/dma_receiver.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "veva/nwl/dma_packet_consumer.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/veva_registry_support.h"

namespace {

using Buffer = veva::DmaPacketConsumer::Buffer_t;
constexpr int kStream = 1;
constexpr uint64_t kPacket = 4096;
// The source path that the receiver's error messages must name.
const std::string kReceiverFile = "src/host/veva/nwl/dma_receiver";

// An engine whose output packets the test hands in one by one.
class ScriptedEngine : public veva::DmaPacketConsumer {
 public:
  int32_t ConsumePacket(uint8_t*, uint64_t, uint64_t) override { return 0; }
  // Counts each request and wakes WaitAsked, then blocks until the test queues a packet, so the
  // receive thread waits inside this call while the queue is empty.
  Buffer ProvidePacket() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_asked;
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return !m_out.empty(); });
    Buffer b = m_out.front();
    m_out.pop_front();
    return b;
  }
  int32_t RecycleToken(uint64_t token) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recycled.push_back(token);
    return 0;
  }
  void Produce(uint64_t token, uint64_t length, bool endOfJob = true, bool last = false) {
    Buffer b;
    // A zero-length packet carries a null data pointer.
    b.data = length ? m_data : nullptr;
    b.length = length;
    b.tokenId = token;
    // The stream number goes in from bit 52; a Buffer built without it, as in the failure test,
    // has a status word of 0.
    b.statusBits = static_cast<uint64_t>(kStream) << 52;
    b.lastPacket = endOfJob;
    b.lastInStream = last;
    b.jobId = 3;
    ProduceRaw(b);
  }
  void ProduceRaw(const Buffer& b) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_out.push_back(b);
    m_cond.notify_all();
  }
  // Waits until the receiver has asked for its n-th packet.
  void WaitAsked(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [&] { return m_asked >= n; });
  }
  std::vector<uint64_t> Recycled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recycled;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Buffer> m_out;
  std::vector<uint64_t> m_recycled;
  int m_asked = 0;
  uint8_t m_data[64] = {};
};

class DmaReceiverTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    veva::Dma::ResetGlobals();
    veva::ResetMockDriverForTesting();
    dma = std::make_unique<veva::Dma>(0, veva::Dma::kFlagSoftwareMode);
    dma->Connect();
    mgr = std::make_unique<veva::RegisterMgr>(dma.get());
    mgr->DebugDisableVerboseSysLog();
    mgr->WriteRegister(0x8110, 0x12);  // streaming on, stream 1 enabled
    veva::RegisterDmaPacketConsumer(&engine, kStream);
  }
  void TearDown() override {
    receiver.reset();
    veva::DeregisterDmaPacketConsumer(&engine, kStream);
    mgr.reset();
    dma.reset();
    veva::ResetMockDriverForTesting();
    veva::Dma::ResetGlobals();
    RegistryTest::TearDown();
  }
  veva::DmaReceiver& Start(int packets = 8) {
    // packets sets the ring size, 8 by default; the receiver thread starts at once.
    receiver = std::make_unique<veva::DmaReceiver>(mgr.get(), dma.get(), kStream, kPacket, packets, false);
    receiver->Run();
    return *receiver;
  }
  std::string Dump() {
    std::ostringstream os;
    receiver->DumpHangInfo(os);
    return os.str();
  }

  ScriptedEngine engine;
  std::unique_ptr<veva::Dma> dma;
  std::unique_ptr<veva::RegisterMgr> mgr;
  std::unique_ptr<veva::DmaReceiver> receiver;
};

TEST_F(DmaReceiverTest, ARingOfSevenPacketsIsRefused) {
  // A ring of 7 gives a maximum of 3 tokens, which must exceed 3, while the ring of 8 below gives
  // 4.
  veva_test::ExpectVevaError([&] { veva::DmaReceiver r(mgr.get(), dma.get(), kStream, kPacket, 7, false); },
                             kReceiverFile,
                             "line 91 -- m_numMaxTokens > 3 -- Number of maxiumum receive tokens is 3 -- "
                             "needs to be greater than 3");
}

TEST_F(DmaReceiverTest, AnEightPacketRingStallsUntilTokensComeBackInTheirOrder) {
  veva::DmaReceiver& r = Start();
  EXPECT_EQ(r.NumMaxTokens(), 4u);
  for (uint64_t t : {10, 11, 12}) engine.Produce(t, 64);
  veva::C2SPacketInfo p;
  for (uint64_t t : {10, 11, 12}) {
    ASSERT_TRUE(r.TakePacket(p));
    EXPECT_EQ(p.token, t);
  }
  // Three calls went without a token; the fourth waits for one.
  engine.Produce(13, 64);
  while (r.ReceiveStalls() == 0) std::this_thread::yield();
  EXPECT_TRUE(engine.Recycled().empty());
  for (uint64_t t : {5, 2, 9}) r.RecycleToken(t);
  engine.Produce(14, 64);
  engine.Produce(15, 64);
  for (uint64_t t : {13, 14, 15}) {
    ASSERT_TRUE(r.TakePacket(p));
    EXPECT_EQ(p.token, t);
  }
  engine.WaitAsked(6);
  // The engine gets the tokens in the order the reader returned them, not sorted.
  EXPECT_EQ(engine.Recycled(), (std::vector<uint64_t>{5, 2, 9}));
  r.RecycleToken(13);
  engine.Produce(16, 0, true, true);  // end of stream
  ASSERT_TRUE(r.TakePacket(p));
  EXPECT_TRUE(p.lastJobInStream);
  // After the last packet of the stream, TakePacket returns false.
  EXPECT_FALSE(r.TakePacket(p));
  EXPECT_EQ(engine.Recycled(), (std::vector<uint64_t>{5, 2, 9, 13}));
  EXPECT_GE(r.ReceiveStalls(), 1u);
  r.AllowExit();
  r.JoinThread();
}

TEST_F(DmaReceiverTest, AnEmptyPacketIsHandedBackOnceAndNeverShownToTheReader) {
  veva::DmaReceiver& r = Start();
  engine.Produce(20, 64, false);
  engine.Produce(21, 0, false);  // carries nothing and ends nothing
  engine.Produce(22, 64, true, true);
  veva::C2SPacketInfo p;
  ASSERT_TRUE(r.TakePacket(p));
  EXPECT_EQ(p.token, 20u);
  ASSERT_TRUE(r.TakePacket(p));
  EXPECT_EQ(p.token, 22u);
  EXPECT_TRUE(p.lastJobInStream);
  EXPECT_FALSE(r.TakePacket(p));
  // The receiver hands the empty packet's token back itself, and only once, even after the thread
  // is joined.
  EXPECT_EQ(engine.Recycled(), std::vector<uint64_t>{21});
  r.AllowExit();
  r.JoinThread();
  EXPECT_EQ(engine.Recycled(), std::vector<uint64_t>{21});
}

TEST_F(DmaReceiverTest, TheStreamStopsOnlyAfterTheReaderIsDone) {
  veva::DmaReceiver& r = Start();
  engine.Produce(30, 64, true, true);
  veva::C2SPacketInfo p;
  ASSERT_TRUE(r.TakePacket(p));
  EXPECT_FALSE(r.TakePacket(p));
  EXPECT_THAT(Dump(), testing::HasSubstr("  Is m_done set? yes\n  Is m_threadCanExit set? no\n"));
  // The stream stays enabled until AllowExit lets the thread finish; then bit 0x2 is cleared and
  // 0x10 is kept.
  EXPECT_EQ(mgr->ReadRegister(0x8110) & 0x2, 0x2u);  // still enabled
  r.AllowExit();
  r.JoinThread();
  EXPECT_EQ(mgr->ReadRegister(0x8110) & 0x1F, 0x10u);
  EXPECT_TRUE(Logged("Disabling stream 1 - writing 0x10 to 0x8110"));
}

TEST_F(DmaReceiverTest, AFailureOnTheThreadReachesTheReader) {
  veva::DmaReceiver& r = Start();
  Buffer bad;  // a status word of 0
  bad.tokenId = 40;
  bad.length = 8;
  testing::internal::CaptureStdout();
  engine.ProduceRaw(bad);
  std::string what;
  veva::C2SPacketInfo p;
  try {
    (void)r.TakePacket(p);
  } catch (const veva::VevaException& e) {
    // The assertion raised on the receive thread comes back to the reader as the exception thrown
    // by TakePacket.
    what = e.what();
  }
  r.JoinThread();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_THAT(what,
              testing::StartsWith("Assertion failed in src/host/veva/nwl/dma line 591 -- PacketReceiveEx "
                                  "received a userstatus of 0 -- "));
}

TEST_F(DmaReceiverTest, HangDump) {
  veva::DmaReceiver& r = Start();
  engine.Produce(50, 64);
  // Being asked for a second packet means the thread has taken packet 50 and is waiting in
  // ProvidePacket.
  engine.WaitAsked(2);
  r.RecycleToken(7);
  r.RecycleToken(8);
  // The two tokens the reader returned sit in the free list; packet 50 still holds one, so three
  // of the four are counted as held.
  const std::string dump = Dump();
  EXPECT_THAT(dump, testing::StartsWith("DmaReceiver object:\n  StreamID: 1\n  Thread is running: 1\n"
                                        "  lastJobInStream: 0\n  lastTokenReturned: MAX TOKEN\n"
                                        "  lastPacketReceived: \n    jobID: 3\n"));
  EXPECT_THAT(dump, testing::HasSubstr("    numBytes: 64\n    token: 50\n    lastPacketInJob: 1\n"
                                       "    lastJobInStream: 0\n    engineStatus: 0\n"
                                       "  Token freelist has 2 entries: 7, 8, \n"
                                       "  Max num tokens held: 3 out of max 4\n"
                                       "  Receive packet list length: 1\n  Is m_done set? no\n"
                                       "  Is m_threadCanExit set? no\n  # receive stalls: 0\n"
                                       "  # calls to DMA receive packet: 1\n\n"));
  engine.Produce(51, 64, true, true);
  veva::C2SPacketInfo p;
  // Drains to the end-of-stream packet so the thread can finish before the join.
  while (r.TakePacket(p)) {
  }
  r.AllowExit();
  r.JoinThread();
}

}  // namespace
