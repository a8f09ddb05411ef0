// The AXI connection over the software card of a SimBoard: attach and its
// refusals, the data path through the stream poller (loopback, memory and
// status-only engines), injected card faults, and the engine set-up through
// the indirect register window. DMA memory is host memory with card
// addresses of its own, so a card address taken for a process address (or
// the reverse) fails. After every test, every stream, DMA buffer and
// registry reservation must be back.
#include "veva/axi/connection/veva_connection_axi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "veva/connection/refcounted_token.h"
#include "veva/connection/veva_multi_connection.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_time.h"

namespace {

using veva::Board;
using veva::ConnectionAxi;
using veva::Connection;
using veva::packet_t;
using veva::SimBoard;
using veva::SimCard;
using veva_test::ExpectVevaError;

const std::string kAxiFile = "src/host/veva/veva_axi/veva_connection_axi";
constexpr int kArch2 = 21;
constexpr uint32_t kBufferSize = 4096;
constexpr uint32_t kBuffers = 8;

class ConnectionAxiTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF);
    board = Sim(0);
    board->SetArchVersion(kArch2);
    board->SetDmaPool(veva::DmaPool::Instance(&m_device));
    board->Card().SetHostMemory(&veva::HostBufferObjectMemory);
    board->SetAttachFactory([](SimBoard& b, int afu, int stream, const veva::rxtx_config_t& config, bool option) {
      return ConnectionAxi::Create(afu, veva::VstreamId(static_cast<int>(b.GetInstance()), stream), nullptr,
                                   option ? 3u : 0u, config);
    });
    config.txBufferSize = kBufferSize;
    config.txNumBuffers = kBuffers;
    config.rxBufferSize = kBufferSize;
    config.rxNumBuffers = kBuffers;
  }
  void TearDown() override {
    ExpectAllReleased();
    veva::VEVA_Shutdown();
    veva::DmaPool::Shutdown();
    LayerTest::TearDown();
  }
  // Nothing of any stream is left: no DMA buffer, no poller registration,
  // no registry reservation, no enabled stream, no attached connection.
  void ExpectAllReleased() {
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
    EXPECT_EQ(veva::Poller::Instance()->NumRegistered(), 0u);
    EXPECT_EQ(board->GetAttachedCount(), 0);
    EXPECT_EQ(board->PciBarRead(veva::qcb::kStreamEnable), 0u) << "a stream is still enabled";
    for (int v = 0; v < 16; ++v) EXPECT_EQ(veva::SHMEM_StreamIsReserved(v), 0) << "vstream " << v;
  }
  // Every receive buffer of the connection is either free in its pool or
  // posted to the card: none went missing or came back twice.
  void ExpectReceivePoolBack(Connection* conn, unsigned stream) {
    Connection::status_t rx;
    conn->GetReceiveStatus(rx);
    EXPECT_EQ(rx.buffersUsed, board->Card().BuffersPosted(stream)) << "receive pool's free count";
    EXPECT_EQ(rx.queueFree, rx.queueSize) << "results left in the receive ring";
  }
    Connection* Attach(int afu, int stream) {
    Connection* conn = Board::Attach(afu, stream, config, false);
    EXPECT_NE(conn, nullptr);
    return conn;
  }
  // Sends `size` bytes of `fill` with the packet flags; returns the packet
  // as sent (its buffer's handle and process address).
  packet_t Send(Connection* conn, uint32_t size, uint8_t fill, uint32_t flags, uint64_t memaddr = 0) {
    packet_t p;
    p.flags = veva::kPacketWait;
    p.size = size;
    EXPECT_TRUE(conn->GetSendBuffer(p));
    std::memset(p.ptr, fill, size);
    const packet_t sent = p;
    p.size = size;
    p.flags = flags;
    p.memaddr = memaddr;
    EXPECT_TRUE(conn->SendBuffer(p));
    return sent;
  }
  packet_t Receive(Connection* conn) {
    packet_t p;
    p.flags = veva::kPacketWait;
    EXPECT_TRUE(conn->ReceiveBuffer(p));
    return p;
  }
  // Waits for a state the poller thread reaches; the budget is wide, as a
  // sanitizer build on two busy cores can leave the poller unscheduled for
  // seconds, and the wait ends as soon as the state holds.
  template <typename Pred>
  static bool Eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits until every send buffer is back in the connection's pool.
  static bool SendBuffersBack(Connection* conn) {
    return Eventually([conn] {
      Connection::status_t s;
      conn->GetSendStatus(s);
      return s.buffersUsed == 0;
    });
  }
  // Waits until the poller has handed a failure to the connection.
  static std::string PollFailure(Connection* conn) {
    std::string failure;
    (void)Eventually([&] {
      try {
        conn->ThrowIfPollFailed();
      } catch (const veva::VevaException& e) {
        failure = e.what();
      }
      return !failure.empty();
    });
    return failure;
  }

  SimBoard* board = nullptr;
  veva::rxtx_config_t config;

 private:
  int m_device = 0;
};

TEST_F(ConnectionAxiTest, LoopbackThroughThePollerReturnsEveryPacketInOrder) {
  Connection* conn = Attach(veva::kAfuSimpleLoopback, 1);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(board->Calls().back(), "EnableStream 1");
  EXPECT_EQ(board->PciBarRead(veva::qcb::kStreamEnable), 0x2u);
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(1), getpid());
  // Far more packets than buffers: sending only goes on when completions
  // give the send buffers back, and receiving when received buffers go back
  // to the card.
  constexpr int kPackets = 60;
  constexpr int kPerJob = 6;
  auto sizeOf = [](int i) { return static_cast<uint32_t>(1 + (i * 997) % kBufferSize); };
  auto lastOfJob = [&](int i) { return i % kPerJob == kPerJob - 1; };
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      const uint32_t flags = veva::JobIdFlags(static_cast<uint32_t>(i / kPerJob)) |
                             (lastOfJob(i) ? veva::kPacketEndOfStream : 0u) | veva::kPacketWait;
      (void)Send(conn, sizeOf(i), static_cast<uint8_t>(i), flags);
    }
  });
  for (int i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    const packet_t p = Receive(conn);
    ASSERT_EQ(p.size, sizeOf(i));
    ASSERT_NE(p.ptr, nullptr);
    EXPECT_EQ(std::count(p.ptr, p.ptr + p.size, static_cast<uint8_t>(i)), static_cast<long>(p.size));
    EXPECT_EQ(veva::PacketJobId(p.flags), static_cast<uint32_t>(i / kPerJob));
    EXPECT_EQ((p.flags & veva::kPacketEndMarkA) != 0, lastOfJob(i));
    EXPECT_EQ(p.vstream, 1);
    conn->ReturnReceiveBuffer(p.buf);
  }
  sender.join();
  EXPECT_TRUE(SendBuffersBack(conn)) << "completions did not return the send buffers";
  Connection::status_t tx, rx;
  conn->GetSendStatus(tx);
  conn->GetReceiveStatus(rx);
  EXPECT_EQ(tx.packets, static_cast<uint32_t>(kPackets));
  EXPECT_EQ(rx.packets, static_cast<uint32_t>(kPackets));
  EXPECT_EQ(tx.hwQueueSize, SimCard::kDefaultCapacity);
  EXPECT_EQ(tx.buffersTotal, kBuffers);
  EXPECT_EQ(board->Card().BadAddresses(), 0u);
  Board::Detach(conn);
  EXPECT_TRUE(board->Card().QueueIdle(1));
}

TEST_F(ConnectionAxiTest, AttachCarvesPoolsNamedAfterTheAfuAndVstream) {
  config.txNumBuffers = 2;   // raised to the card's input capacity
  config.rxNumBuffers = 0;   // raised to its output-descriptor capacity
  board->Card().SetCapacity(3, 16, 8, 4);
  Connection* conn = Attach(veva::kAfuSimpleLoopback, 3);
  ASSERT_NE(conn, nullptr);
  auto* axi = dynamic_cast<ConnectionAxi*>(conn);
  ASSERT_NE(axi, nullptr);
  EXPECT_EQ(axi->IdescCapacity(), 16u);
  EXPECT_EQ(axi->ObuffCapacity(), 8u);
  EXPECT_EQ(axi->OdescCapacity(), 4u);
  EXPECT_EQ(conn->GetNumSendBuffers(), 16u);
  EXPECT_EQ(conn->GetNumReceiveBuffers(), 4u);
  EXPECT_EQ(conn->GetNumSendDescriptors(), 16u);
  // 128 + 16 x 32 + 16 x 4096 + 4 x 24 + 4 x 4096 bytes fit one 2 MiB buffer.
  EXPECT_EQ(axi->DmaBuffersHeld(), 1u);
  // Requests above the board's 2 MiB DMA buffers, in kilobytes when they
  // are whole ones and in bytes otherwise.
  const struct {
    uint32_t bytes;
    const char* tail;
  } tooLarge[] = {{3u << 20, " -- Unable to allocate 3072kB, huge page max size is 2048kB"},
                  {3000001, " -- Unable to allocate 3000001B, huge page max size is 2048kB"}};
  for (const auto& c : tooLarge) ExpectVevaError([&] { axi->EnsureSpaceForBytes(c.bytes); }, kAxiFile, c.tail);
  // A software QCB of 24 bytes takes 128, zero-filled, and reports 24.
  veva::Memory swqcb;
  axi->AllocateSwQcbMem(24, swqcb);
  veva::Memory next;
  axi->AllocateDescriptorsMem(1, 32, next);
  EXPECT_EQ(swqcb.GetSize(), 24u);
  EXPECT_EQ(next.m_pa - swqcb.m_pa, 128u);
  EXPECT_EQ(next.m_va - swqcb.m_va, 128);
  EXPECT_NE(swqcb.m_pa, reinterpret_cast<uint64_t>(swqcb.m_va));
  EXPECT_EQ(std::count(swqcb.m_va, swqcb.m_va + 128, 0), 128);
  // The poller keeps the queue block live, so the two dumps are taken again
  // until no word moved between them.
  std::string registers, alone;
  for (int attempt = 0; attempt < 20 && (attempt == 0 || alone != registers + "\n"); ++attempt) {
    std::ostringstream dump;
    conn->Dump(dump, "> ");
    ASSERT_NE(dump.str().find("> Stream ID  3\n> Queue Registers\n> 000 |"), std::string::npos) << dump.str();
    // The queue dump alone: the same register lines of this stream, unprefixed,
    // on standard output (its argument is not used).
    registers.clear();
    std::istringstream lines(dump.str().substr(dump.str().find("> Queue Registers\n") + 18));
    for (std::string line; std::getline(lines, line) && !line.empty();) registers += line.substr(2) + "\n";
    testing::internal::CaptureStdout();
    axi->DumpQueue(nullptr);
    alone = testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(std::count(registers.begin(), registers.end(), '\n'), 8) << registers;
  EXPECT_EQ(alone, registers + "\n");
  Board::Detach(conn);
}

TEST_F(ConnectionAxiTest, RefusedConfigurationsNameTheProblemAndTakeNothing) {
  struct Case {
    const char* what;
    std::function<void(veva::rxtx_config_t&, SimCard&)> change;
    std::string out;
    std::string tail;
  } cases[] = {
      {"no input slots", [](veva::rxtx_config_t&, SimCard& c) { c.SetCapacity(2, 0, 8, 8); }, "",
       "m_idescCapa > 0 -- Input descriptor queue has invalid size 0 [register= 1080800]"},
      {"no output buffers", [](veva::rxtx_config_t&, SimCard& c) { c.SetCapacity(2, 8, 0, 8); }, "",
       "m_obuffCapa > 0 -- Output buffer queue has invalid size 0 [register= 1080008]"},
      {"sizes", [](veva::rxtx_config_t& cfg, SimCard&) {
         cfg.txBufferSize = 3000;
         cfg.rxBufferSize = 0;
       },
       "Invalid buffer configuration: TX buffer size 3000 must be a power of 2\n"
       "Invalid buffer configuration: RX buffer size 0 must be a power of 2\n",
       " -- Invalid buffer configuration"},
      {"counts as given", [](veva::rxtx_config_t& cfg, SimCard&) {
         cfg.flags = 1;
         cfg.txNumBuffers = 1;
       },
       "Invalid buffer configuration: number of TX buffers 1 must be 2 or more\n", " -- Invalid buffer configuration"},
      {"larger than a DMA buffer", [](veva::rxtx_config_t& cfg, SimCard&) { cfg.txBufferSize = 4u << 20; }, "",
       " -- Unable to allocate 4096kB, huge page max size is 2048kB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    veva::rxtx_config_t saved = config;
    c.change(config, board->Card());
    const std::string out =
        ExpectVevaError([&] { (void)Board::Attach(veva::kAfuSimpleLoopback, 2, config, false); }, kAxiFile, c.tail);
    EXPECT_EQ(out, c.out);
    ExpectAllReleased();
    EXPECT_EQ(board->Calls().back(), "DisableStream 2");
    config = saved;
    board->Card().SetCapacity(2, 8, 8, 8);
  }
}

TEST_F(ConnectionAxiTest, FlushThatNeverCompletesFailsTheAttachAndGivesEverythingBack) {
  board->Card().FailFlush(1);
  veva::ScopedFakeLayerTime time;
  const std::string out = ExpectVevaError([&] { (void)Board::Attach(veva::kAfuSimpleLoopback, 1, config, false); },
                                          kAxiFile, " -- HW queue flush failed when attaching to AFU " +
                                                        std::string(veva::VEVA_GetAfuName(veva::kAfuSimpleLoopback)) +
                                                        " stream#1");
  EXPECT_EQ(out,
            "HW queue flush failed:   expected 0x00000808, got 0x00000807\n"
            "## before: ena=00000002, stat=00000808, depth=01080808\n"
            "## after:  ena=00000002, stat=00000808, depth=01080808\n");
  EXPECT_EQ(board->Card().Flushes(1), 1u);
  EXPECT_EQ(time.SleptUs(), 1000u * 100u) << "1000 checks, 100 us apart, through the layer's time";
  // Memory was carved before the flush: all of it went back.
  ExpectAllReleased();
}

TEST_F(ConnectionAxiTest, ArchitectureTwoWaitsForTheQueueToBeReady) {
  // A board whose stream never becomes ready.
  struct NeverReady : SimBoard {
    using SimBoard::SimBoard;
    void ConfigEnableStream(int) override {}
  };
  veva::DmaPool* pool = board->GetDmaPool();
  veva::BoardManager::Stop();
  auto* lazy = new NeverReady(veva::kBoardOsprelNwl, 0, veva::kInitSoftwareMode);
  lazy->SetArchVersion(kArch2);
  lazy->SetDmaPool(pool);
  lazy->SetAttachFactory([](SimBoard&, int afu, int stream, const veva::rxtx_config_t& cfg, bool) {
    return ConnectionAxi::Create(afu, stream, nullptr, 0, cfg);
  });
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(lazy));
  board = lazy;
  ExpectVevaError([&] { (void)Board::Attach(veva::kAfuSimpleLoopback, 0, config, false); }, kAxiFile,
                  " -- Timed out waiting for HW queue");
}

TEST_F(ConnectionAxiTest, InjectedCardFaultsReachTheApplicationAndDetachStillReleases) {
  struct Case {
    const char* what;
    int stream;
    std::function<void(SimCard&)> inject;
    bool send;
    std::string failure;
  } cases[] = {
      {"status never stable", 1, [](SimCard& c) { c.FailUnstableStatus(1); }, false, " -- HW in bad state?"},
      // The one handle recorded is given back, then the failure names it.
      {"unknown completion id", 2, [](SimCard& c) { c.FailCompletionId(2, 0xdead); }, true, ", last=0xdead)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection* conn = Attach(veva::kAfuSimpleLoopback, c.stream);
    ASSERT_NE(conn, nullptr);
    testing::internal::CaptureStdout();
    c.inject(board->Card());
    if (c.send) (void)Send(conn, 100, 1, 0);
    const std::string failure = PollFailure(conn);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_THAT(failure, testing::StartsWith("Assertion failed in " + kAxiFile + " line "));
    EXPECT_THAT(failure, testing::EndsWith(c.failure));
    testing::internal::CaptureStdout();
    Board::Detach(conn);
    (void)testing::internal::GetCapturedStdout();
    ExpectAllReleased();
  }
}

TEST_F(ConnectionAxiTest, OutputAtAnUnknownAddressIsRefusedToTheReceiver) {
  Connection* conn = Attach(veva::kAfuSimpleLoopback, 1);
  ASSERT_NE(conn, nullptr);
  board->Card().FailNextOutputAddress(1, 0x1234);
  (void)Send(conn, 64, 7, 0);
  packet_t p;
  p.flags = veva::kPacketWait;
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)conn->ReceiveBuffer(p), veva::VevaException);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid buffer handle"), std::string::npos);
  EXPECT_TRUE(SendBuffersBack(conn));
  testing::internal::CaptureStdout();
  Board::Detach(conn);
  (void)testing::internal::GetCapturedStdout();
}

TEST_F(ConnectionAxiTest, MemoryEngineWritesAndReadsCardMemoryInTheSendBuffer) {
  board->Card().SetEngine(2, SimCard::Engine::kMemory);
  Connection* conn = Attach(veva::kAfuMemory, 2);
  ASSERT_NE(conn, nullptr);
  constexpr uint64_t kAt = 0x4000;
  // To the card.
  (void)Send(conn, 256, 0x5a, veva::kPacketWait | veva::kPacketMemDir1, kAt);
  packet_t w = Receive(conn);
  EXPECT_EQ(w.size, 256u);
  EXPECT_EQ(w.ptr, nullptr) << "memory results come back as the send buffer's handle";
  conn->ReturnSendBuffer(w.buf);
  EXPECT_EQ(board->Card().CardMemory(kAt, 256), std::vector<uint8_t>(256, 0x5a));
  // And back into a fresh buffer.
  const packet_t back = Send(conn, 256, 0, veva::kPacketWait, kAt);
  packet_t r = Receive(conn);
  EXPECT_EQ(r.buf, back.buf);
  EXPECT_EQ(std::count(back.ptr, back.ptr + 256, 0x5a), 256);
  conn->ReturnSendBuffer(r.buf);
  // Only the memory and HMM applications give send buffers back themselves.
  ASSERT_TRUE(SendBuffersBack(conn));
  Board::Detach(conn);
  Connection* loop = Attach(veva::kAfuSimpleLoopback, 1);
  ExpectVevaError([&] { loop->ReturnSendBuffer(veva::buffer_t::Make(0, 0)); }, kAxiFile, " -- Call not allowed");
  Board::Detach(loop);
}

TEST_F(ConnectionAxiTest, StatusOnlyOutputsOfHmmPointAtTheSendBuffer) {
  board->Card().SetEngine(0, SimCard::Engine::kStatusOnly);
  Connection* conn = Attach(veva::kAfuHmm, 0);
  ASSERT_NE(conn, nullptr);
  // Sent with the second control word: a buffer its application gives back.
  const packet_t sent = Send(conn, 128, 3, veva::kPacketWait | veva::kPacketWord2);
  packet_t p = Receive(conn);
  EXPECT_EQ(p.size, 0u);
  // The handle found for the descriptor's address is the send buffer's.
  EXPECT_EQ(p.buf, sent.buf);
  Connection::status_t tx;
  conn->GetSendStatus(tx);
  EXPECT_EQ(tx.buffersUsed, 1u) << "the card's completion does not give it back";
  conn->ReturnSendBuffer(p.buf);
  EXPECT_TRUE(SendBuffersBack(conn));
  Board::Detach(conn);
  EXPECT_EQ(board->Calls().back(), "Signal 16");
}

TEST_F(ConnectionAxiTest, AStreamHeldByAnotherProcessIsRefusedBeforeItsQueueIsTouched) {
  const int other = getppid();
  Register(other, "other");
  ASSERT_GE(reg().ReserveStream(other, 1, veva::kAfuSimpleLoopback), 0);
  // The other process's stream is enabled and holds a descriptor.
  board->Card().EnableStream(1, true);
  const unsigned qcb = veva::qcb::kBase + veva::qcb::kStride;
  board->PciBarWrite(qcb + veva::qcb::kIdesc + 8, 64);
  board->PciBarWrite(qcb + veva::qcb::kIdescCtrl, 1);
  ASSERT_EQ(board->Card().InputsWaiting(1), 1u);
  ExpectVevaError([&] { (void)Board::Attach(veva::kAfuSimpleLoopback, 1, config, false); },
                  "src/host/veva/veva_board", " -- Stream 1 is in use by another process");
  EXPECT_EQ(board->Card().Flushes(1), 0u);
  EXPECT_EQ(board->PciBarRead(veva::qcb::kStreamEnable), 0x2u);
  EXPECT_EQ(board->Card().InputsWaiting(1), 1u);
  EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "no DMA buffer was taken";
  EXPECT_EQ(board->GetAttachedCount(), 0);
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(1), other);
  EXPECT_EQ(board->Calls(), std::vector<std::string>{}) << "the family never saw the attach";
  // Leave nothing behind for the common checks.
  ASSERT_GE(reg().ReleaseStream(other, 1), 0);
  board->Card().EnableStream(1, false);
}

TEST_F(ConnectionAxiTest, AFlushFailingAtDetachStillReleasesEverything) {
  Connection* conn = Attach(veva::kAfuSimpleLoopback, 1);
  ASSERT_NE(conn, nullptr);
  // A reference counted against the stream's tokens while it is bound.
  veva::RefcountedToken held(0x4242, 1);
  ASSERT_EQ(veva::TokenRefcounts::Instance(1)->CountOf(0x4242), 1u);
  board->Card().FailFlush(1);
  veva::ScopedFakeLayerTime time;
  testing::internal::CaptureStdout();
  Board::Detach(conn);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr(" -- HW queue flush failed when detaching from AFU " +
                                      std::string(veva::VEVA_GetAfuName(veva::kAfuSimpleLoopback)) + " vstream 1"));
  EXPECT_EQ(veva::TokenRefcounts::Instance(1)->CountOf(0x4242), 0u) << "token counts still bound";
  EXPECT_FALSE(board->Card().StreamEnabled(1));
  ExpectAllReleased();
}

TEST_F(ConnectionAxiTest, SeveralStatusOnlyResultsOfHmmLeaveTheReceivePoolAlone) {
  board->Card().SetEngine(0, SimCard::Engine::kStatusOnly);
  Connection* conn = Attach(veva::kAfuHmm, 0);
  ASSERT_NE(conn, nullptr);
  std::set<uint32_t> sent;
  for (int i = 0; i < 3; ++i) sent.insert(Send(conn, 128, static_cast<uint8_t>(i), veva::kPacketWait | veva::kPacketWord2).buf);
  for (int i = 0; i < 3; ++i) {
    packet_t p = Receive(conn);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(sent.count(p.buf), 1u) << "a result names its send buffer";
    conn->ReturnSendBuffer(p.buf);
  }
  EXPECT_TRUE(SendBuffersBack(conn));
  ExpectReceivePoolBack(conn, 0);
  // A status-only result took no receive buffer from the card: every buffer
  // posted is still the connection's to take back, so its pool resets
  // cleanly at detach.
  testing::internal::CaptureStdout();
  Board::Detach(conn);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "detach reported a failure";
}

// ---------------------------------------------------------------- stepped card

// The card runs only when the test says: through the mapped QCB and Step,
// or in step mode behind the BAR. The poller leaves the stream alone; the
// test runs the connection's passes itself, and the layer's sleeps (flush
// checks, ready polls) step the card, as time passing would.
class SteppedCardTest : public ConnectionAxiTest {
 protected:
  void SetUp() override {
    ConnectionAxiTest::SetUp();
    time.OnSleep([this](uint64_t) { board->Card().Step(); });
  }
  // Attaches with the stream's QCB mapped (or behind the BAR) and takes the
  // stream from the poller.
  ConnectionAxi* AttachStepped(int afu, int stream, bool mapped) {
    uint32_t* block = mapped ? board->Card().MapQcb() : nullptr;
    // A mapped block's STATUS word is only brought up to date by a step, so
    // a second pass before the next step would write over the command of
    // the first. The poller, which runs passes back to back from the moment
    // the stream registers, is asked to exit and so polls nothing; the
    // fixture's shutdown clears the request.
    if (mapped) veva::Poller::Instance()->RequestExit();
    // The fixture's factory with the mapped block in place of the BAR.
    board->SetAttachFactory([block](SimBoard& b, int a, int s, const veva::rxtx_config_t& cfg, bool) {
      auto* qcb = block == nullptr ? nullptr : reinterpret_cast<veva::axiqueue_t*>(block + s * 0x100 / 4);
      return ConnectionAxi::Create(a, veva::VstreamId(static_cast<int>(b.GetInstance()), s), qcb, 0, cfg);
    });
    auto* conn = dynamic_cast<ConnectionAxi*>(Attach(afu, stream));
    if (conn != nullptr) Unpoll(conn);
    return conn;
  }
  static void Unpoll(Connection* conn) {
    veva::Poller::Instance()->SetStreamDisabled(static_cast<unsigned>(conn->GetVstreamId()));
    // A pass that was running when the stream left is over once the table's
    // lock is free again.
    (void)veva::Poller::Instance()->NumRegistered();
  }
  bool ReceiveNow(Connection* conn, packet_t& p) {
    p = packet_t();
    return conn->ReceiveBuffer(p);
  }

  veva::ScopedFakeLayerTime time;
};

TEST_F(SteppedCardTest, MappedQueueCarriesALoopbackThroughSteps) {
  ConnectionAxi* conn = AttachStepped(veva::kAfuSimpleLoopback, 1, true);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->IdescCapacity(), 1u) << "a mapped queue is one slot deep";
  constexpr int kPackets = 5;
  for (int i = 0; i < kPackets; ++i) (void)Send(conn, 100 + i, static_cast<uint8_t>(0x10 + i), veva::kPacketWait);
  std::vector<packet_t> got;
  for (int pass = 0; pass < 40 && got.size() < kPackets; ++pass) {
    conn->PollHw();
    board->Card().Step();
    packet_t p;
    if (ReceiveNow(conn, p)) got.push_back(p);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size, 100u + i);
    EXPECT_EQ(std::count(got[i].ptr, got[i].ptr + got[i].size, static_cast<uint8_t>(0x10 + i)),
              static_cast<long>(got[i].size));
    conn->ReturnReceiveBuffer(got[i].buf);
  }
  for (int pass = 0; pass < 4; ++pass) {
    conn->PollHw();
    board->Card().Step();
  }
  EXPECT_TRUE(SendBuffersBack(conn));
  EXPECT_EQ(board->Card().BadAddresses(), 0u);
  Board::Detach(conn);
  EXPECT_TRUE(board->Card().QueueIdle(1)) << "the detach flush reached the card";
}

TEST_F(SteppedCardTest, APassMovesOnlyWhatTheReceiveRingHasRoomFor) {
  board->Card().SetStepMode(true);
  board->Card().SetEngine(2, SimCard::Engine::kMemory);
  // Counts as given: a ring of 4 descriptors, which holds 3 (one slot tells
  // full from empty).
  config.flags = 1;
  config.rxNumBuffers = 4;
  ConnectionAxi* conn = AttachStepped(veva::kAfuMemory, 2, false);
  ASSERT_NE(conn, nullptr);
  for (int i = 0; i < 5; ++i) (void)Send(conn, 64, static_cast<uint8_t>(i), veva::kPacketWait, 0x100 * i);
  conn->PollHw();                     // hands the five inputs over
  board->Card().Step();               // the card answers all five
  ASSERT_EQ(board->Card().OutputsReady(2), 5u);
  conn->PollHw();
  EXPECT_EQ(board->Card().OutputsReady(2), 2u) << "three taken, two left on the card";
  Connection::status_t rx;
  conn->GetReceiveStatus(rx);
  EXPECT_EQ(rx.queueSize - rx.queueFree, 3u);
  std::vector<packet_t> got(5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReceiveNow(conn, got[i])) << i;
  EXPECT_FALSE(ReceiveNow(conn, got[3]));
  conn->PollHw();
  EXPECT_EQ(board->Card().OutputsReady(2), 0u);
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(ReceiveNow(conn, got[i])) << i;
  for (const packet_t& p : got) conn->ReturnSendBuffer(p.buf);
  EXPECT_TRUE(SendBuffersBack(conn));
  Board::Detach(conn);
}

TEST_F(SteppedCardTest, MembersOfAMultiConnectionDeliverIntoTheirOwnQueues) {
  // The poller runs the members here; the card works only when stepped.
  board->Card().SetStepMode(true);
  Connection* multi = Board::Attach(veva::kAfuSimpleLoopback, std::vector<int>{0, 1}, config, false);
  ASSERT_NE(multi, nullptr);
  for (uint32_t job = 0; job < 2; ++job) {
    packet_t p;
    p.flags = veva::kPacketWait;
    ASSERT_TRUE(multi->GetSendBuffer(p));
    std::memset(p.ptr, static_cast<int>(0x60 + job), 32);
    p.size = 32;
    p.flags = veva::JobIdFlags(job) | veva::kPacketWait;
    ASSERT_TRUE(multi->SendBuffer(p));
  }
  // Each job went to its own member and waits on the card. A poll pass hands
  // inputs over before it posts receive buffers, and a loopback step without
  // a posted buffer answers nothing: the step waits for both members' buffers
  // too, as the poller may not have run a pass before the jobs were sent.
  SimCard& card = board->Card();
  ASSERT_TRUE(Eventually([&] {
    return card.InputsWaiting(0) + card.InputsWaiting(1) >= 2 && card.BuffersPosted(0) > 0 && card.BuffersPosted(1) > 0;
  })) << "inputs waiting " << card.InputsWaiting(0) << "+" << card.InputsWaiting(1) << ", buffers posted "
      << card.BuffersPosted(0) << "+" << card.BuffersPosted(1);
  ASSERT_EQ(card.InputsWaiting(0), 1u);
  ASSERT_EQ(card.InputsWaiting(1), 1u);
  EXPECT_EQ(board->Card().OutputsReady(0) + board->Card().OutputsReady(1), 0u) << "nothing before the card works";
  board->Card().Step();
  // Each member's poll put its result into its own queue.
  auto* mc = static_cast<veva::MultiConnection*>(multi);
  EXPECT_TRUE(Eventually([&] { return mc->MemberQueue(0)->QueueUsed() + mc->MemberQueue(1)->QueueUsed() >= 2; }));
  EXPECT_EQ(mc->MemberQueue(0)->QueueUsed(), 1u);
  EXPECT_EQ(mc->MemberQueue(1)->QueueUsed(), 1u);
  // The first job's result comes through its member's queue.
  packet_t p;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(multi->ReceiveBuffer(p));
  EXPECT_EQ(p.vstream, 0);
  ASSERT_EQ(p.size, 32u);
  EXPECT_EQ(std::count(p.ptr, p.ptr + 32, static_cast<uint8_t>(0x60)), 32);
  EXPECT_EQ(mc->MemberQueue(0)->QueueUsed(), 0u);
  EXPECT_EQ(mc->MemberQueue(1)->QueueUsed(), 1u);
  multi->ReturnReceiveBuffer(p.buf);
  Board::Detach(multi);
  delete multi;
}

// ---------------------------------------------------------------- engines

class EngineSetUpTest : public ConnectionAxiTest {
 protected:
  std::vector<std::pair<unsigned, uint32_t>> Writes() { return board->Card().IndirectWrites(); }
  static unsigned Window(unsigned cluster, unsigned engine) {
    return 0x10000000 + cluster * 0x1000000 + engine * 0x100000;
  }
  // Table words the engine at `window` received.
  size_t TableWords(unsigned window) {
    size_t n = 0;
    for (const auto& [address, value] : Writes()) n += address == window + 0x3C ? 1 : 0;
    return n;
  }
};

TEST_F(EngineSetUpTest, HmmTablesAreLoadedColumnByColumnIntoEveryEngine) {
  // Second architecture: 6 HMM engines over two clusters.
  const uint32_t hmm = 1u << veva::kAfuHmm;
  board->SetClusterEngines({{hmm, hmm, 0, hmm}, {hmm, hmm, hmm}});
  Connection* conn = Attach(veva::kAfuHmm, 0);
  ASSERT_NE(conn, nullptr);
  // Rows 8, columns 3: cell (r, c) of table t holds t x 64 + r x 4 + c.
  std::vector<std::vector<uint8_t>> tables(8, std::vector<uint8_t>(9 * 4));
  for (int t = 0; t < 8; ++t)
    for (int r = 0; r <= 8; ++r)
      for (int c = 0; c <= 3; ++c) tables[t][r * 4 + c] = static_cast<uint8_t>(t * 64 + r * 4 + c);
  veva::hmm_config_t cfg;
  cfg.globalParam = 5;
  cfg.modeFlag = 1;
  cfg.table0 = tables[0].data();
  cfg.table1 = tables[1].data();
  cfg.table2 = tables[2].data();
  cfg.table3 = tables[3].data();
  cfg.table4 = tables[4].data();
  cfg.table5 = tables[5].data();
  cfg.table6 = tables[6].data();
  cfg.table7 = tables[7].data();
  cfg.rows = 8;
  cfg.cols = 3;
  cfg.maxEngines = 2;
  cfg.engineMode = 13;
  conn->ConfigHmm(cfg);
  EXPECT_EQ(board->PciBarRead(0xA058), 80u);
  const unsigned engines[][2] = {{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 1}, {1, 2}};
  for (const auto& e : engines) {
    const unsigned w = Window(e[0], e[1]);
    SCOPED_TRACE(w);
    EXPECT_EQ(board->Card().IndirectRead(w + 0xFF020), 3u) << "every engine gets the mask of 2";
    EXPECT_EQ(board->Card().IndirectRead(w + 0x38), 5u);
    EXPECT_EQ(board->Card().IndirectRead(w + 0x2C), 0x300u);
    // Four passes of 12 words: each column as rows 1-2, 3-4, 5-6, 7-8.
    EXPECT_EQ(TableWords(w), 48u);
  }
  EXPECT_EQ(TableWords(Window(0, 2)), 0u);
  // The first word of the first pass: rows 1 and 2 of column 1 of tables 0
  // and 2.
  const unsigned w0 = Window(0, 0);
  for (const auto& [address, value] : Writes()) {
    if (address != w0 + 0x3C) continue;
    EXPECT_EQ(value, uint32_t{tables[0][5]} | uint32_t{tables[2][5]} << 8 | uint32_t{tables[0][9]} << 16 |
                         uint32_t{tables[2][9]} << 24);
    break;
  }
  // Tables the load would read past (fewer than 8 rows, or too few columns
  // for rows x cols / 2 words) are refused before any register is written.
  for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{2, 3}, {16, 3}, {1, 16}}) {
    board->Card().ClearIndirectWrites();
    veva::hmm_config_t small = cfg;
    small.rows = rows;
    small.cols = cols;
    ExpectVevaError([&] { conn->ConfigHmm(small); }, kAxiFile,
                    " -- HMM tables of " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                        " columns cannot be loaded: the load reads rows 1 to 8");
    EXPECT_TRUE(Writes().empty());
  }
  // One cell in all: only mode and control are written.
  board->Card().ClearIndirectWrites();
  cfg.rows = 1;
  cfg.cols = 1;
  cfg.engineMode = 0;
  conn->ConfigHmm(cfg);
  EXPECT_EQ(TableWords(w0), 0u);
  for (const auto& [address, value] : Writes()) EXPECT_NE(address, w0 + 0x38) << "mode 0 leaves 0x38 alone";
  Board::Detach(conn);
}

TEST_F(EngineSetUpTest, HmmOnTheFirstArchitectureEnablesClustersAndProgramsEngineFour) {
  board->SetArchVersion(20);
  board->SetImage({0, 0, 0, 0}, {0x10, 0x10, 0x10, 0x10});
  Connection* conn = Attach(veva::kAfuHmm, 0);
  ASSERT_NE(conn, nullptr);
  veva::hmm_config_t cfg;
  for (const int maxEngines : {2, 0, 7}) {
    SCOPED_TRACE(maxEngines);
    board->Card().ClearIndirectWrites();
    cfg.maxEngines = maxEngines;
    conn->ConfigHmm(cfg);
    const unsigned count = maxEngines == 2 ? 2 : 4;
    EXPECT_EQ(board->PciBarRead(0x8100), (1u << count) - 1);
    std::set<unsigned> windows;
    for (const auto& [address, value] : Writes()) windows.insert(address & 0xFFF00000);
    std::set<unsigned> expected;
    for (unsigned c = 0; c < count; ++c) expected.insert(Window(c, 4));
    EXPECT_EQ(windows, expected);
  }
  Board::Detach(conn);
}

TEST_F(EngineSetUpTest, GraphRegistersAndDump) {
  board->Card().SetEngineId(3, 0x25);
  Connection* conn = Attach(veva::kAfuGraph, 3);
  ASSERT_NE(conn, nullptr);
  const unsigned w = Window(2, 5);
  veva::hwgraph_config_t cfg;
  cfg.graph_base = 0x100000000ull;
  cfg.graph_size = veva::kGraphMapBytes;
  cfg.param0 = 10;
  cfg.param1 = 11;
  cfg.param3 = 3;
  cfg.param10 = 100;
  cfg.param12 = 12;
  conn->ConfigGraph(cfg);
  const uint32_t g = 0x1000000;
  const std::vector<std::pair<unsigned, uint32_t>> expected = {
      {w + 0x04, 10}, {w + 0x08, 11}, {w + 0x0C, 7},
      {w + 0x10, g}, {w + 0x14, g + 0x1000000}, {w + 0x18, g + 0x1100000}, {w + 0x1C, g + 0x1200000},
      {w + 0x20, g + 0x1400000}, {w + 0x24, g + 0x1500000}, {w + 0x28, g + 0x1500000}, {w + 0x2C, g + 0x1600000},
      {w + 0x30, g + 0x1600000}, {w + 0x34, g + 0x1700000},
      {w + 0x38, 3}, {w + 0x3C, 0}, {w + 0x40, 0}, {w + 0x44, 0}, {w + 0x48, 0}, {w + 0x4C, 0}, {w + 0x50, 0},
      {w + 0x54, 100}, {w + 0x58, 0x399990}, {w + 0x5C, 12}, {w + 0x70, 0x16D8}, {w + 0x74, 0x19}};
  EXPECT_EQ(Writes(), expected) << "without restart register 0x00 is never written";
  board->Card().ClearIndirectWrites();
  cfg.restart = 1;
  conn->ConfigGraph(cfg);
  ASSERT_FALSE(Writes().empty());
  EXPECT_EQ(Writes().front(), std::make_pair(w, 0u));
  EXPECT_EQ(Writes().back(), std::make_pair(w, 1u));

  // Boundaries of the map.
  cfg.graph_size = veva::kGraphMapBytes - 1;
  ExpectVevaError([&] { conn->ConfigGraph(cfg); }, kAxiFile, "cfg.graph_size >= sizeof(hwgraph_map_sel7_t) -- ");
  cfg.graph_size = veva::kGraphMapBytes;
  cfg.restart = 0;
  cfg.graph_base = (1ull << 40) - veva::kGraphMapBytes;
  conn->ConfigGraph(cfg);
  cfg.graph_base += 256;
  ExpectVevaError([&] { conn->ConfigGraph(cfg); }, kAxiFile, " -- Offsets for GRAPH engine don't fit in 32-bit");
  cfg.graph_base = 0;

  // Dump: two entries of eight words, each entry's words in reverse order.
  board->Card().SetGraphDump(w, 2, 0x100);
  uint32_t* dump = nullptr;
  EXPECT_EQ(conn->ReadGraphDumpBuffer(dump), 64u);
  ASSERT_NE(dump, nullptr);
  for (unsigned i = 0; i < 2; ++i)
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(dump[8 * i + 7 - k], 0x100 + 8 * i + k);
  std::free(dump);
  board->Card().SetGraphDump(w, 0, 0);
  EXPECT_EQ(conn->ReadGraphDumpBuffer(dump), 0u);
  std::free(dump);

  board->Card().SetEngineId(3, 0x100);
  ExpectVevaError([&] { conn->ConfigGraph(cfg); }, kAxiFile, " -- Invalid engine ID 0x100 for stream 3");
  board->Card().SetEngineId(3, 0x25);
  ExpectVevaError([&] { conn->ConfigHmm(veva::hmm_config_t{}); }, kAxiFile,
                  "m_afuid == AFU_HMM -- Not an HMM connection");
  Board::Detach(conn);

  // The image's architecture is fixed while connections are attached.
  board->SetArchVersion(20);
  conn = Attach(veva::kAfuGraph, 3);
  ASSERT_NE(conn, nullptr);
  ExpectVevaError([&] { conn->ConfigGraph(cfg); }, kAxiFile,
                  "m_board->IsVardexArch2() -- GRAPH only supported on ARCH2");
  Board::Detach(conn);
}

}  // namespace
