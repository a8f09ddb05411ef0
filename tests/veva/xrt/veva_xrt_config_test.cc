// The runtime-driven board's configuration, attach, mapper configuration,
// detection and routing, and card memory, over the software card.
#include "veva/xrt/veva_xrt_board.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_packet.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/dma/runtime_buffer_objects.h"
#include "veva/internal/system_bridge.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/connection/veva_connection.h"
#include "veva/core/veva_afu.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/xrt/card/runtime_device_card.h"
#include "veva/core/veva_time.h"
#include "veva/xrt/xrt_board_test_support.h"

namespace xrt_board_test {
namespace {

// ----------------------------------------------------------------- configuration

TEST_F(XrtConfigTest, StreamEnableAndDisableKeepOtherStreamsBitsAndLogTheChange) {
  auto board = Routed();
  card.EnableStream(0, true);
  card.EnableStream(1, true);
  // The card's S2C buffer status word holds one byte per stream. Enabling stream 2 must clear only
  // byte 2 (the 0x33), so the word becomes 0x44002211 while streams 0 and 1 keep their bits.
  card.SetWord(BoardXrt::kRegS2CBufferStatus, 0x44332211);
  board->ConfigEnableStream(2);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0x7u);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CBufferStatus), 0x44002211u);
  // The opened mask counts only the streams this board enabled. It is 0x4 here, although the
  // register shows 0x7 because the card had already enabled streams 0 and 1.
  EXPECT_TRUE(Logged("Enabling stream 2 - changing register 0x8110 from 0x3 to 0x7 (opened mask so far 0x4)"));
  // Stream 5 sets register bit 0x20 but has no byte in the four-byte status word, so that word
  // must stay unchanged.
  board->ConfigEnableStream(5);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CBufferStatus), 0x44002211u) << "a stream past the status bytes";
  board->ConfigDisableStream(2);
  // After stream 5 the register read 0x27. Clearing bit 2 leaves 0x23, and the opened mask drops
  // to 0x20.
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0x23u);
  EXPECT_TRUE(Logged("Disabling stream 2 - changing register 0x8110 from 0x27 to 0x23 (opened mask now 0x20)"));
  // The return value is this board's opened mask. Only those bits are cleared, 0x23 & ~0x20 = 0x3,
  // so bits set by other processes survive.
  EXPECT_EQ(board->ConfigDisableAllStreams(), 0x20);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0x3u) << "streams of other processes stay enabled";
  EXPECT_TRUE(Logged("Disabling streams 20: change register 0x8110 from 0x23 to 0x3"));

  // A board created under the reset call ignores other processes: it writes 0 to the whole enable
  // register and reports an empty opened mask.
  auto reset = Routed(kResetCall);
  ClearLog();
  EXPECT_EQ(reset->ConfigDisableAllStreams(), 0);
  EXPECT_EQ(card.Read(BoardXrt::kRegStreamEnable), 0u);
  EXPECT_TRUE(Logged("Disabling all streams because vardex_reset detected, writing 0x0 to 0x8110"));
}

TEST_F(XrtConfigTest, AResetOutsideTheResetToolFlushesTheOpenStreamsAndSkipsTheEngineReset) {
  auto board = Routed();
  card.SetWord(BoardXrt::kRegSoftReset, 0x5);
  // The soft reset register is preset to 0x5 so the checks below can show that a level-2 reset
  // outside the reset tool never writes it.
  board->ConfigReset(1);
  EXPECT_TRUE(Log().empty()) << "level 1 does nothing";
  board->ConfigEnableStream(1);
  board->ConfigEnableStream(3);
  ClearLog();
  // Streams 1 and 3 were enabled by this board, so the flushed mask is 0x2 | 0x8 = 0xa. Stream 0
  // belongs to no one here and is not flushed.
  board->ConfigReset(2);
  EXPECT_TRUE(Logged("flush HW queues 0xa"));
  EXPECT_TRUE(Logged("XRT: engine reset skipped because not a vardex_reset call"));
  EXPECT_EQ(card.Flushes(1), 1u);
  EXPECT_EQ(card.Flushes(3), 1u);
  EXPECT_EQ(card.Flushes(0), 0u);
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0x5u) << "the soft reset is left alone";
  // The reset raises and then drops the connect count, so it reads zero once the reset returns.
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(XrtConfigTest, TheResetToolsResetWaitsForCalibrationAndATimeoutFailsIt) {
  auto board = Routed(kResetCall);
  // Four memory controllers are configured. Status 0xF has one bit set per controller, so the
  // calibration wait ends on its first check.
  card.SetWord(BoardXrt::kRegNumMemc, 4);
  card.SetWord(BoardXrt::kRegMemcStatus, 0xF);
  {
    // Fake layer time makes the wait cost no real time, which is why the printed duration is 0ms.
    veva::ScopedFakeLayerTime time;
    testing::internal::CaptureStdout();
    board->ConfigReset(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: MEMCs calibrated in 0ms\n");
  }
  EXPECT_TRUE(Logged("XRT: engine reset start"));
  EXPECT_TRUE(Logged("XRT: engine reset done"));
  // Once the engines are released, the soft reset register reads all ones. In the reset tool every
  // stream is flushed, not only the ones this board opened.
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0xFFFFFFFFu);
  for (unsigned s = 0; s < 4; ++s) EXPECT_EQ(card.Flushes(s), 1u) << "every stream is flushed by the tool";

  // Status 0x7 leaves the fourth controller's bit clear, so calibration never completes. The soft
  // reset is zeroed so the check below can show it is not rewritten.
  card.SetWord(BoardXrt::kRegMemcStatus, 0x7);
  card.SetWord(BoardXrt::kRegSoftReset, 0);
  ClearLog();
  veva::ScopedFakeLayerTime time;
  const std::string out = ExpectVevaError([&] { board->ConfigReset(2); }, kUnit,
                                          " -- MEMC calibration not complete after 3000ms with status 00000007");
  EXPECT_THAT(out, HasSubstr("WARNING: MEMC calibration not complete after 3000ms with status 00000007, giving up\n"
                             "         FPGA hardware may be in a bad state\n"));
  // The 3000 ms limit is counted in sleeps on layer time, which is why the fake clock must show at
  // least 3,000,000 µs.
  EXPECT_GE(time.SleptUs(), 3000000u) << "the wait is on layer time";
  EXPECT_FALSE(Logged("XRT: engine reset done"));
  EXPECT_EQ(card.Read(BoardXrt::kRegSoftReset), 0u) << "engines stay held in reset";
  EXPECT_EQ(board->GetConnectCount(), 0) << "the connect count comes back on failure";
  // The reset blocks signals while it works. The test reads back the current mask to prove SIGSEGV
  // is unblocked again after the error path.
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGSEGV), 0) << "signals come back on failure";
}

TEST_F(XrtConfigTest, AControllerCountOutsideOneToThirtyOneFailsTheCalibrationWait) {
  auto board = Routed(kResetCall);
  card.SetWord(BoardXrt::kRegMemcStatus, 0);
  veva::ScopedFakeLayerTime time;
  // Both edges just outside the accepted range of 1 to 31 controllers are tried. Each one must
  // fail before any status polling happens.
  for (const uint32_t count : {0u, 32u}) {
    card.SetWord(BoardXrt::kRegNumMemc, count);
    (void)ExpectVevaError([&] { board->EmbeddedMemoryWaitForMemc(); }, kUnit,
                          " -- Memory controller count " + std::to_string(count) + " is outside 1-31");
  }
}

TEST_F(XrtConfigTest, AQueueThatDoesNotFlushFailsTheFlushAfterTryingEveryStream) {
  auto board = Routed();
  // Only stream 0's queue refuses to flush. Mask 0xFF asks for every stream, so the loop must keep
  // going after the failure and report it only at the end.
  card.FailFlush(0);
  veva::ScopedFakeLayerTime time;
  const std::string out =
      ExpectVevaError([&] { board->FlushAllHwQueues(0xFF, "test"); }, kUnit, " -- Flush all HW queues (test) failed");
  EXPECT_THAT(out, HasSubstr("HW queue flush failed: "));
  EXPECT_EQ(card.Flushes(3), 1u) << "later streams are still flushed";
  // Stream 3's hardware queue block is expected at 0x2300 on this card.
  EXPECT_EQ(board->PciBarGetHwQueueBase(3), 0x2300u);
}

TEST_F(XrtConfigTest, PacketSettingsAndDigestsReachTheirRegisters) {
  auto board = Routed();
  veva::PacketSettings settings;
  settings.m_s2cPacketSize = 0x8000;
  settings.AddStream(1, 3, 0, 0);
  settings.AddStream(4, 2, 0, 0);
  // Phase 1 copies the packet size straight into its register. The allocation register is expected
  // to hold 0x302 for the two streams added above.
  board->ConfigPhase1(settings);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CPacketSize), 0x8000u);
  EXPECT_EQ(card.Read(BoardXrt::kRegS2CAllocation), 0x302u);
  board->ConfigSetReferenceDigest(0xfeed);
  EXPECT_EQ(card.Read(BoardXrt::kRegMemoryDigest), 0xfeedu);
  // The register is zeroed so the getter's result must come from the digest the board stored, not
  // from a read of the card.
  card.SetWord(BoardXrt::kRegMemoryDigest, 0);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xfeedu) << "the stored digest, not the register";
  // No embedded memory connection exists in this test, and the CRC32C digest then reads as 0.
  EXPECT_EQ(board->ConfigGetCrc32cDigest(), 0u) << "no memory connection";
}

// ------------------------------------------------------------------------- attach

TEST_F(XrtConfigTest, AttachSetsTheEngineClockAndLoopsPacketsBackInOrder) {
  // The board is registered under this process and handed to the BoardManager, because
  // Board::Attach looks boards up there rather than taking a board pointer.
  Register(getpid());
  auto owned = Routed();
  RoutedXrt* board = owned.get();
  // Ownership passes to the manager through release(). The raw pointer is kept only so the attach
  // count can be checked at the end.
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  const veva::rxtx_config_t config = SmallBuffers();
  struct Clock {
    int afu;
    uint32_t hz;
  };
  for (const Clock& c : {Clock{veva::kAfuRnaMapper, 300000000u}, Clock{veva::kAfuSimpleLoopback, 250000000u}}) {
    veva::Connection* conn = veva::Board::Attach(c.afu, 1, config, false);
    ASSERT_NE(conn, nullptr);
    // Each attach writes the engine reference clock for its AFU: 300 MHz for the RNA mapper and
    // 250 MHz for simple loopback.
    EXPECT_EQ(card.Read(BoardXrt::kRegRefClock), c.hz) << c.afu;
    // Only the loopback AFU echoes packets, so the mapper connection is detached at once.
    if (c.afu != veva::kAfuSimpleLoopback) {
      veva::Board::Detach(conn);
      continue;
    }
    constexpr int kPackets = 12;
    // The sender runs on its own thread because both sides use kPacketWait and block. Sending all
    // twelve packets before receiving could stall once the buffers are full.
    std::thread sender([&] {
      for (int i = 0; i < kPackets; ++i) {
        veva::packet_t p;
        p.flags = veva::kPacketWait;
        p.size = 100 + i;
        ASSERT_TRUE(conn->GetSendBuffer(p));
        std::memset(p.ptr, i, p.size);
        // Size and flags are set again after GetSendBuffer, so each send carries exactly 100 + i
        // bytes. For example, packet 5 is 105 bytes, all equal to 5.
        p.size = 100 + i;
        p.flags = veva::kPacketWait;
        ASSERT_TRUE(conn->SendBuffer(p));
      }
    });
    for (int i = 0; i < kPackets; ++i) {
      veva::packet_t p;
      p.flags = veva::kPacketWait;
      ASSERT_TRUE(conn->ReceiveBuffer(p));
      EXPECT_EQ(p.size, static_cast<uint32_t>(100 + i));
      EXPECT_EQ(std::count(p.ptr, p.ptr + p.size, static_cast<uint8_t>(i)), static_cast<long>(p.size));
      // Every received buffer is handed back. Without this, the loopback would run out of receive
      // buffers before all twelve packets arrive.
      conn->ReturnReceiveBuffer(p.buf);
    }
    sender.join();
    veva::Board::Detach(conn);
  }
  // Both connections are detached, so the board counts none attached.
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

TEST_F(XrtConfigTest, AConnectionThatCannotBeSetUpIsReportedAndLeavesNothingAttached) {
  Register(getpid());
  auto owned = Routed();
  RoutedXrt* board = owned.get();
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  struct Case {
    const char* name;
    unsigned stream;
    std::function<void(veva::rxtx_config_t&)> arrange;
    std::string cause;
  };
  // Each case breaks attach at a different step: buffer validation, the queue capacity read for
  // stream 2, and the flush of stream 3. Each uses its own stream, so a leftover from one case
  // cannot satisfy the next.
  const std::vector<Case> cases = {
      {"buffer size not a power of two", 1, [](veva::rxtx_config_t& c) { c.txBufferSize = 3000; },
       " -- Invalid buffer configuration\n"},
      {"queue without input slots", 2, [&](veva::rxtx_config_t&) { card.SetCapacity(2, 0, 8, 8); },
       "Input descriptor queue has invalid size 0"},
      {"queue that does not flush", 3, [&](veva::rxtx_config_t&) { card.FailFlush(3); },
       " -- HW queue flush failed when attaching to AFU Simple loopback stream#3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veva::rxtx_config_t config = SmallBuffers();
    c.arrange(config);
    // The clock register is zeroed before each attempt so the later read can prove the clock is
    // written again, before the failing step.
    card.SetWord(BoardXrt::kRegRefClock, 0);
    // The connection pointer starts as a non-null sentinel, so the null check below proves that
    // Attach itself returned null.
    veva::Connection* conn = reinterpret_cast<veva::Connection*>(1);
    std::string out;
    {
      veva::ScopedFakeLayerTime time;
      testing::internal::CaptureStdout();
      conn = veva::Board::Attach(veva::kAfuSimpleLoopback, static_cast<int>(c.stream), config, false);
      out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(conn, nullptr);
    EXPECT_THAT(out, HasSubstr("VEVA error: "));
    EXPECT_THAT(out, HasSubstr(c.cause));
    EXPECT_THAT(out, testing::EndsWith("Attach failed\n"));
    EXPECT_EQ(card.Read(BoardXrt::kRegRefClock), 250000000u) << "the clock is set before the connection";
    // A failed attach must disable the stream it enabled and leave the board's attach count at
    // zero.
    EXPECT_FALSE(card.StreamEnabled(c.stream)) << "the stream is disabled again";
    EXPECT_EQ(board->GetAttachedCount(), 0);
  }
  // Nothing of the failed attaches stays reserved: the first stream attaches
  // and carries a packet.
  veva::Connection* conn = veva::Board::Attach(veva::kAfuSimpleLoopback, 1, SmallBuffers(), false);
  ASSERT_NE(conn, nullptr);
  veva::packet_t p;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->GetSendBuffer(p));
  // Sixty-four bytes of 7 go out, and the loopback must return a packet of exactly that size.
  std::memset(p.ptr, 7, 64);
  p.size = 64;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->SendBuffer(p));
  veva::packet_t r;
  r.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->ReceiveBuffer(r));
  EXPECT_EQ(r.size, 64u);
  conn->ReturnReceiveBuffer(r.buf);
  veva::Board::Detach(conn);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

// ------------------------------------------------------------- mapper configuration

// A configuration connection that keeps what is sent on it and reports its
// send side busy for a number of status polls after each send.
struct SentConfig {
  // The stream id and AFU id of the connection that sent the packet, the packet's flags, and its
  // bytes as handed to SendBuffer.
  int vstream;
  int afu;
  uint32_t flags;
  std::string data;
};
// State shared by the test, the ConfigXrt board and every ConfigConnection it creates. The test
// reads it to see what was attached and sent, and sets it to steer failures.
struct ConfigLine {
  std::vector<SentConfig> sent;
  // attaches counts DoAttach calls. live rises in each connection's constructor and falls in its
  // destructor, so a nonzero value after a test means a connection was never freed.
  int attaches = 0;
  int live = 0;
  int refuseAt = -1;      // the send (counted over all) that is refused
  int busyPolls = 0;      // busy status polls after each send
  int reportedVstream = -1;  // the connection's id, when not the attached one
  // When set, DoAttach still counts and records the attach but returns no connection.
  bool noConnection = false;
  // The rx/tx configuration of each attach, recorded in order, even when no connection is
  // returned.
  std::vector<veva::rxtx_config_t> configs;
  veva::Connection* last = nullptr;                   // the latest attached
  std::function<void(veva::Connection*)> beforeSend;  // runs at every send
};
class ConfigConnection : public veva::SimConnection {
 public:
  ConfigConnection(int afu, int vstream, const veva::rxtx_config_t& config, ConfigLine& line)
      : SimConnection(afu, vstream, config), m_line(line), m_buffer(config.txBufferSize) {
    ++m_line.live;
  }
  ~ConfigConnection() override { --m_line.live; }
  // The whole buffer is zero-filled and its full size reported. The caller must set p.size to the
  // length it actually sends.
  bool GetSendBuffer(veva::packet_t& p) override {
    std::fill(m_buffer.begin(), m_buffer.end(), 0);
    p.ptr = m_buffer.data();
    p.size = static_cast<uint32_t>(m_buffer.size());
    return true;
  }
  bool SendBuffer(veva::packet_t& p) override {
    // beforeSend runs before the refusal check, so it also runs for a refused send.
    if (m_line.beforeSend) m_line.beforeSend(this);
    // A refused send returns before recording anything, so refuseAt is the index of the first
    // packet that never appears in sent.
    if (static_cast<int>(m_line.sent.size()) == m_line.refuseAt) return false;
    m_line.sent.push_back({GetVstreamId(), AfuId(), p.flags, std::string(reinterpret_cast<char*>(p.ptr), p.size)});
    // Each accepted send arms a countdown of busy polls, read by GetSendStatus.
    m_busy = m_line.busyPolls;
    return true;
  }
  // Each poll made while the countdown is positive uses up one count and reports one buffer in
  // use. The queue always reports 8 slots, all free. GetSendStatus is const, which is why m_busy
  // is mutable.
  void GetSendStatus(status_t& st) const override {
    st = status_t{};
    st.hwQueueSize = 8;
    st.hwQueueFree = 8;
    if (m_busy > 0) {
      --m_busy;
      st.buffersUsed = 1;
    }
  }

 private:
  ConfigLine& m_line;
  std::vector<uint8_t> m_buffer;
  mutable int m_busy = 0;
};

class ConfigXrt : public RoutedXrt {
 public:
  // The base board is built with stream count 0, kHardware and no further argument. Streams and
  // their AFU masks come from Streams() and Afus().
  ConfigXrt(ConfigLine& line) : RoutedXrt(0, kHardware, nullptr), m_line(line) {}
  // Replaces the per-stream descriptors with one per mask. Every other field is reset to its
  // default.
  void Afus(const std::vector<uint32_t>& masks) {
    m_streamsInfo.assign(masks.size(), veva::IpDriver::stream_desc_t{});
    for (size_t s = 0; s < masks.size(); ++s) m_streamsInfo[s].afumask = masks[s];
  }
  // Every attach on this board is recorded in the shared line, and the board hands out a
  // ConfigConnection in place of a card connection.
  veva::Connection* DoAttach(int afu, int stream, const veva::rxtx_config_t& config, bool) override {
    ++m_line.attaches;
    m_line.configs.push_back(config);
    if (m_line.noConnection) return nullptr;
    m_line.last =
        new ConfigConnection(afu, m_line.reportedVstream >= 0 ? m_line.reportedVstream : stream, config, m_line);
    return m_line.last;
  }

 private:
  ConfigLine& m_line;
};

class XrtSendConfigTest : public XrtConfigTest {
 protected:
  void SetUp() override {
    XrtConfigTest::SetUp();
    Register(::getpid());
    auto owned = std::make_unique<ConfigXrt>(line);
    board = owned.get();
    board->Streams(4);
    // Streams 1 and 3 serve DNA mappers, stream 2 an RNA mapper.
    board->Afus({0x100, 0x1, 0x2, 0x1});
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
    // The S2C packet size register is the chunk size for configuration sends, here 1000 bytes.
    card.SetWord(BoardXrt::kRegS2CPacketSize, 1000);
  }
  // The configuration is sent with job value 7, and whatever ConfigSendConfig prints to stdout is
  // returned.
  std::string Send(const std::string& name, bool rna = false) {
    testing::internal::CaptureStdout();
    board->ConfigSendConfig(root() + name, 7, rna);
    return testing::internal::GetCapturedStdout();
  }
  ConfigLine line;
  ConfigXrt* board = nullptr;
};

TEST_F(XrtSendConfigTest, TheFileGoesInChunksOfThePacketSizeOnEveryMapperStream) {
  // 2500 bytes cycling a..z split into chunks of 1000, 1000 and 500, so each chunk has distinct
  // content.
  std::string text(2500, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Put("/cfg/map.bin", text);
  // A successful send prints only the file path.
  EXPECT_EQ(Send("/cfg/map.bin"), root() + "/cfg/map.bin\n");
  ASSERT_EQ(line.sent.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const auto& p = line.sent[i];
    // Masks 0x1 on streams 1 and 3 make both DNA mappers receive the file. The first three packets
    // go to stream 1 and the next three to stream 3.
    EXPECT_EQ(p.vstream, i < 3 ? 1 : 3);
    EXPECT_EQ(p.afu, veva::kAfuDnaConfig);
    EXPECT_EQ(p.flags & 0xFFFFu, 5u);
    // The bits above the low 16 are the same for every chunk on a stream, so each stream's chunks
    // share one job id.
    EXPECT_EQ(p.flags, line.sent[i < 3 ? 0 : 3].flags) << "one job id per stream";
    // i % 3 picks the chunk. For example, i = 5 is chunk 2, starting at offset 2000, and substr
    // returns only the 500 bytes left.
    EXPECT_EQ(p.data, text.substr(1000 * (i % 3), 1000)) << i;
  }
  EXPECT_EQ(line.sent[2].data.size(), 500u);
  ASSERT_EQ(line.configs.size(), 2u);
  const auto& c = line.configs[0];
  // Each mapper attach asks for one 1024-byte receive buffer and one send buffer matching the
  // 1000-byte packet size.
  EXPECT_EQ(std::vector<uint32_t>({c.rxPacketSize, c.rxHwBuffers, c.rxBufferSize, c.rxNumBuffers, c.txPacketSize,
                                   c.txHwBuffers, c.txBufferSize, c.txNumBuffers}),
            std::vector<uint32_t>({1024, 1, 1024, 1, 1000, 1, 1000, 1}));
  // Both configuration connections were detached and freed.
  EXPECT_EQ(line.live, 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);

  line.sent.clear();
  (void)Send("/cfg/map.bin", true);
  // With rna set, only stream 2, whose mask is 0x2, is used: three chunks on the RNA configuration
  // AFU.
  ASSERT_EQ(line.sent.size(), 3u);
  EXPECT_EQ(line.sent[0].vstream, 2);
  EXPECT_EQ(line.sent[0].afu, veva::kAfuRnaConfig);

  // An empty file is no configuration: it fails naming the file before
  // anything is attached.
  Put("/cfg/empty.bin", "");
  // The counters are reset so that zero attaches shows the empty file is rejected before any
  // stream is touched.
  line.sent.clear();
  line.attaches = 0;
  (void)ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/empty.bin", 0, false); }, kUnit,
                        " -- Mapper configuration file " + root() + "/cfg/empty.bin is empty");
  EXPECT_EQ(line.attaches, 0);
  EXPECT_TRUE(line.sent.empty());
  EXPECT_EQ(line.live, 0);
}

TEST_F(XrtSendConfigTest, EachChunkWaitsForTheSendSideAndABusyOneTimesOut) {
  // 1500 bytes make two chunks of 1000 and 500 on each of the two DNA streams.
  Put("/cfg/map.bin", std::string(1500, 'x'));
  line.busyPolls = 100;
  {
    veva::ScopedFakeLayerTime time;
    (void)Send("/cfg/map.bin");
    // 4 chunks × 100 busy polls × 10 ms = 4,000,000 µs of fake sleep, and all four chunks still go
    // out.
    EXPECT_EQ(line.sent.size(), 4u);
    EXPECT_EQ(time.SleptUs(), 4u * 100 * 10000) << "100 busy polls of 10 ms per chunk";
  }
  // One poll more than the wait allows: the first chunk's wait times out after 100 polls, which is
  // 1,000,000 µs.
  line.busyPolls = 101;
  line.sent.clear();
  veva::ScopedFakeLayerTime time;
  // The file path is printed before the failure, so the captured output still holds it.
  EXPECT_EQ(ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/map.bin", 0, false); }, kUnit,
                            " -- Timeout waiting for memory write to complete"),
            root() + "/cfg/map.bin\n");
  EXPECT_EQ(line.sent.size(), 1u) << "nothing more after the first chunk";
  EXPECT_EQ(time.SleptUs(), 100u * 10000);
  // The timeout path still detaches and frees the connection.
  EXPECT_EQ(line.live, 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

TEST_F(XrtSendConfigTest, FailuresNameTheirCauseAndGiveTheConnectionBack) {
  Put("/cfg/map.bin", std::string(1500, 'x'));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string file;
    std::string message;
    int attaches;
  };
  // attaches is 0 when the cause is found before the first stream is attached. The other causes
  // are found after one attach to stream 1, and nothing goes past that stream.
  const std::vector<Case> cases = {
      {"no packet size", [&] { card.SetWord(BoardXrt::kRegS2CPacketSize, 0); }, "/cfg/map.bin",
       " -- maxPacketSize > 0 -- ", 0},
      {"no mapper stream", [&] { board->Afus({0x100, 0x40}); }, "/cfg/map.bin", " -- No mapper stream found", 0},
      {"attach refused", [&] { line.noConnection = true; }, "/cfg/map.bin", " -- mconn -- ", 1},
      {"other vstream", [&] { line.reportedVstream = 5; }, "/cfg/map.bin", " -- Inconsistent vstream values 5 and 1",
       1},
      {"missing file", [] {}, "/cfg/none.bin", " -- cfgFile.gcount() > 0 -- Read from " + root() + "/cfg/none.bin failed",
       1},
      {"send refused", [&] { line.refuseAt = 1; }, "/cfg/map.bin", " -- Failed to send mapper config", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared state, packet size and masks are restored before each case, because earlier cases
    // change them.
    line = ConfigLine{};
    card.SetWord(BoardXrt::kRegS2CPacketSize, 1000);
    board->Afus({0x100, 0x1, 0x2, 0x1});
    // The missing-file case has no setup. It fails only after attaching, so the file is read after
    // the connection is opened.
    c.arrange();
    (void)ExpectVevaError([&] { board->ConfigSendConfig(root() + c.file, 0, false); }, kUnit, c.message);
    EXPECT_EQ(line.attaches, c.attaches);
    EXPECT_EQ(line.live, 0);
    EXPECT_EQ(board->GetAttachedCount(), 0);
  }
}

TEST_F(XrtSendConfigTest, AConfigurationConnectionThatCannotBeDetachedIsReportedNotFatal) {
  Put("/cfg/map.bin", std::string(1500, 'x'));
  // The connection's bookkeeping is closed early, so its detach fails
  // ("More closed than opened") and leaves the connection to the test.
  struct Case {
    // refuseAt -1 lets every send through. 0 refuses the first send, so the send failure is raised
    // and the detach failure can only be logged.
    int refuseAt;
    std::string raised;  // what the caller gets
    bool logged;         // the detach failure went to the system log
  } cases[] = {{-1, "More closed than opened connections", false}, {0, "Failed to send mapper config", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuseAt);
    line = ConfigLine{};
    line.refuseAt = c.refuseAt;
    // spoiled is captured by value in a mutable lambda, so the close bookkeeping is updated on the
    // first send only. That makes the later detach fail.
    line.beforeSend = [&, spoiled = false](veva::Connection* conn) mutable {
      if (!spoiled) board->UpdateAfuDataForClose(conn);
      spoiled = true;
    };
    ClearLog();
    std::string printed;
    const std::string what =
        CaptureVevaError([&] { board->ConfigSendConfig(root() + "/cfg/map.bin", 0, false); }, &printed);
    EXPECT_THAT(what, testing::EndsWith(c.raised));
    // With a failure on the first stream, no other mapper stream is attached.
    EXPECT_EQ(line.attaches, 1) << "nothing after the first stream";
    bool logged = false;
    for (const auto& l : Log()) {
      // rfind(prefix, 0) == 0 checks that the log line starts with the prefix.
      logged = logged || (l.rfind("Detaching a connection after a failure failed too: ", 0) == 0 &&
                          l.find("More closed than opened connections") != std::string::npos);
    }
    EXPECT_EQ(logged, c.logged);
    // The failed detach leaves the connection alive, so the test frees it and checks that live
    // returns to zero.
    ASSERT_NE(line.last, nullptr);
    delete line.last;
    EXPECT_EQ(line.live, 0);
  }
}

// ------------------------------------------------------------ detection and routing

TEST(XrtRoutingPlan, MasksPerImageAndAfu) {
  using V = std::vector<uint32_t>;
  struct Case {
    uint32_t image;
    int afu;
    V masks;
  };
  // Each case gives the per-stream masks expected for an image and an AFU. For example, image 4
  // with AFU 6 or 5 yields the same two masks in opposite order, and image 0 with AFU -1 or 7
  // yields a single mask.
  const std::vector<Case> cases = {
      {1, 8, {0x100, 0x60}},  {1, 0, {0x1, 0x60}},     {2, 8, {0x100, 0x60}},
      {2, 1, {0x2, 0x60}},    {3, 4, {0x10, 0x100, 0x80, 0x2000, 0x40, 0x820}},
      {4, 6, {0x40, 0x20}},   {4, 5, {0x20, 0x40}},    {4, 0, {0x60}},
      {5, 3, {0x100, 0x8}},   {6, 0, {0x100, 0x8000, 0x20, 0x40}},
      {0, -1, {0x60}},        {0, 7, {0x80}},
  };
  // RoutingPlan is called on the class with no board or card, so its result depends only on the
  // image and AFU passed.
  for (const auto& c : cases) EXPECT_EQ(BoardXrt::RoutingPlan(c.image, c.afu), c.masks) << c.image << "/" << c.afu;
}

TEST_F(XrtDetectTest, DetectionFindsTheImageAndRoutesMemoryFirstThenUnzipAndZip) {
  // DnaImage sets up the card's engines, and detection with the memory AFU must identify image 1
  // with architecture 21.
  DnaImage();
  auto board = Routed();
  EXPECT_EQ(board->ConfigDetectAfu(veva::kAfuMemory), 0);
  EXPECT_EQ(board->Image(), 1u);
  EXPECT_EQ(board->GetArchVersion(), 21);
  EXPECT_EQ(board->Key("base-bitstream"), "1234abcd");
  EXPECT_EQ(board->Key("hw-bitstream-version"), "1234abcd");
  // Route(n) reads the engine routed to stream n. 0xFFFFFFFF marks a stream with no route, and
  // stream 3 is left unrouted here.
  EXPECT_EQ(Route(0), 0x00u) << "memory on the memory-capable mapper";
  EXPECT_EQ(Route(1), 0x01u);
  EXPECT_EQ(Route(2), 0x02u);
  EXPECT_EQ(Route(3), 0xFFFFFFFFu);
  const auto& streams = board->ConfigGetStreamsInfo();
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].afumask, 0x100u);
  EXPECT_EQ(streams[1].afumask, 0x20u);
  EXPECT_EQ(streams[2].afumask, 0x40u);
  EXPECT_EQ(streams[3].afumask, 0u);
  EXPECT_EQ(streams[1].regaddr, 0x101FF000u);
  // Three streams carry an engine, so three engine streams are listed.
  EXPECT_EQ(board->EngineStreams().size(), 3u);
  EXPECT_EQ(board->ConfigGetClusterCapabilities(0), 0x161u);
  EXPECT_EQ(board->ConfigGetClusterCapabilities(1), 0x1u);
  (void)ExpectVevaError([&] { (void)board->ConfigGetClusterCapabilities(2); }, kUnit,
                        " -- static_cast<uint32_t>(clusterid) < m_clustersInfo.size() -- ");

  // A second process adopts the routes the card holds.
  auto joined = Routed();
  // AFU -1 requests no routing. This second board reads the routes the first one left on the card.
  EXPECT_EQ(joined->ConfigDetectAfu(-1), 0);
  EXPECT_EQ(joined->ConfigGetStreamsInfo()[0].afumask, 0x101u) << "mapper engine that serves memory";
  EXPECT_EQ(joined->ConfigGetStreamsInfo()[2].afumask, 0x40u);
  EXPECT_EQ(joined->ConfigGetStreamsInfo()[3].afumask, 0u);
  EXPECT_EQ(joined->EngineStreams().size(), 3u);
}

TEST_F(XrtDetectTest, RoutingOneStreamAndAGivenEngineAndClearingOne) {
  DnaImage();
  auto board = Routed();
  // Detecting with AFU 0 gives a different plan, and all four streams are routed.
  EXPECT_EQ(board->ConfigDetectAfu(0), 0);
  EXPECT_EQ(Route(0), 0x00u);
  EXPECT_EQ(Route(1), 0x10u) << "both mappers, then unzip and zip";
  EXPECT_EQ(Route(3), 0x02u);
  // No stream is free, so routing one more AFU returns -1.
  EXPECT_EQ(board->RouteOneStream(veva::kAfuHmm), -1) << "every stream carries an AFU";
  testing::internal::CaptureStdout();
  // Stream 3 already holds this engine, stream 4 is past the four streams, and clearing stream 4
  // is out of bounds. Each error is printed, and none throws.
  EXPECT_FALSE(board->RouteStreamToEngine(3, 2, 0, 6));
  EXPECT_FALSE(board->RouteStreamToEngine(4, 0, 1, 0));
  board->RouteClearOneStream(4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: Requested engine already routed to stream!\n"
            "Error: Requested stream is out of range of available streams!\n"
            "Error: Stream ID 4 is out of bounds!\n");
  board->RouteClearOneStream(3);
  EXPECT_EQ(Route(3), 0xFFFFFFFFu);
  // Clearing stream 3 drops its AFU, and the loaded mask is rebuilt from streams 0 to 2 as 0x21.
  EXPECT_EQ(board->GetLoadedAfuMask(), 0x21u) << "recomputed from the streams left";
  Engine(1, 1, 3, 0, 0);  // an HMM engine that cannot be routed
  testing::internal::CaptureStdout();
  // The HMM engine added above has no attach capability, so routing stream 3 to it fails and
  // prints the engine's description.
  EXPECT_FALSE(board->RouteStreamToEngine(3, 1, 1, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "C1 E1  type=00000003 cewcapa=00000000 HMM -> not attachable\n");
  // With stream 3 free again, routing it back to its former engine succeeds and restores route
  // 0x02.
  EXPECT_TRUE(board->RouteStreamToEngine(3, 2, 0, 6));
  EXPECT_EQ(Route(3), 0x02u);
  EXPECT_EQ(board->RouteOneStream(veva::kAfuHmm), -1);
}

TEST_F(XrtDetectTest, AnUnknownEngineTypeFailsDetectionAndAnAbsentClusterZeroIsGenerationEleven) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  card.SetWord(BoardXrt::kRegNumStreams, 2);
  // A single engine of type 40 is beyond the supported AFU types, so detection raises.
  Engine(0, 0, 40, 0, 2);
  auto board = Routed();
  (void)ExpectVevaError([&] { (void)board->ConfigDetectAfu(-1); }, kUnit,
                        " -- type < AFUS_COUNT_MAX -- Engine type 40 not supported");
  // The indirect write overwrites the engine count word, and the stream count is far beyond the
  // queue blocks.
  card.IndirectWrite(0x10000000u | BoardXrt::kEngineCount, 0xDEADBEEF);
  card.SetWord(BoardXrt::kRegNumStreams, 0x10000);
  // Detection then succeeds: it finds no usable engines, caps the streams at 16 and reports
  // generation 11.
  EXPECT_EQ(board->ConfigDetectAfu(-1), 0);
  EXPECT_EQ(board->ConfigGetStreamsInfo().size(), 16u) << "a reported count past the queue blocks is bounded";
  EXPECT_EQ(board->GetArchVersion(), 11);
  EXPECT_EQ(board->Key("hw-ip"), "11");
  EXPECT_EQ(board->Image(), 4u) << "nothing detected";
}

// ---------------------------------------------------------------------- card memory

constexpr uint64_t kGiB = 1ull << 30;

// Each test runs on a 64 GiB card whose engine 0 serves memory, with the memory AFU already
// detected and routed. The board is owned by the BoardManager.
class XrtMemoryTest : public XrtDetectTest {
 protected:
  void SetUp() override {
    XrtDetectTest::SetUp();
    DnaImage();
    card.SetCardMemorySize(64 * kGiB);
    card.SetEngine(0, veva::SimCard::Engine::kMemory);
    card.SetHostMemory(&veva::HostBufferObjectMemory);
    Register(::getpid());
    auto owned = Routed();
    board = owned.get();
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
    ASSERT_EQ(board->ConfigDetectAfu(veva::kAfuMemory), 0);
    // Sends go in up to four 1 MiB buffers, and receives use four 4096-byte buffers.
    config.txBufferSize = 0x100000;
    config.txNumBuffers = 4;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 4;
  }
  void TearDown() override {
    // The memory connection is closed if a test left it open. Otherwise the live-buffer check
    // after the base teardown would count its DMA buffers.
    if (board->GetMemoryConnection() != nullptr) board->EmbeddedMemoryClose();
    XrtDetectTest::TearDown();
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
  }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes. For example, i = 256 gives
    // seed + 1792 + 1, which is seed + 1 in a byte, not seed, so a misplaced block is detected.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
  }
  RoutedXrt* board = nullptr;
  veva::rxtx_config_t config;
};

TEST_F(XrtMemoryTest, WritesGoInPacketsOfOneMegabyteAndReadsAskWithTheLastFlag) {
  uint8_t byte[1] = {};
  (void)ExpectVevaError([&] { board->EmbeddedMemoryWriteData(byte, 0, 1); }, kUnit,
                        " -- m_memConn -- Memory Connection is not set");
  board->EmbeddedMemoryInit(config, 0x30);
  ASSERT_NE(board->GetMemoryConnection(), nullptr);
  // Options 0x30 reach the connection. The controller mask becomes 15, and the card reports 64 GiB
  // with a module size of 16.
  EXPECT_EQ(board->GetMemoryConnection()->Options() & 0x30, 0x30u);
  EXPECT_EQ(card.Read(BoardXrt::kRegMemcMask), 15u);
  EXPECT_EQ(board->EmbeddedMemoryGetSize(), 64 * kGiB);
  EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), 16u);
  (void)ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit,
                        " -- Connection to memory already created");

  const uint64_t at = 40 * kGiB + 3;
  // Eight 0xEE bytes sit just past the first megabyte, so the test can see what the short final
  // packet writes.
  card.SetCardMemory(at + 0x100000, std::vector<uint8_t>(8, 0xEE));
  const std::vector<uint8_t> data = Pattern(0x100001, 1);
  board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data.data()), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  // The single byte left after 0x100000 goes out as an 8-byte command. It overwrites the other
  // seven 0xEE bytes with zeros.
  EXPECT_EQ(card.CardMemory(at + 0x100001, 7), std::vector<uint8_t>(7, 0)) << "the short packet is zero-filled";
  auto commands = card.MemoryCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].size, 0x100000u);
  EXPECT_EQ(commands[1].size, 8u);
  EXPECT_EQ(commands[1].mem, at + 0x100000);
  // Bit 60 of a command's flags marks a read from the card. Writes leave it clear.
  constexpr uint64_t kFromCard = 1ull << 60;
  EXPECT_EQ(commands[0].flags & kFromCard, 0u);

  uint8_t three[3] = {};
  board->EmbeddedMemoryReadData(three, at, 3);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 3), std::vector<uint8_t>(data.begin(), data.begin() + 3));
  commands = card.MemoryCommands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].size, 3u);
  EXPECT_NE(commands[2].flags & kFromCard, 0u) << "a read request";
  // A zero-length write sends no command, so the count stays at three.
  board->EmbeddedMemoryWriteData(three, at, 0);
  EXPECT_EQ(card.MemoryCommands().size(), 3u) << "an empty write moves nothing";
  board->EmbeddedMemoryClose();
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
}

TEST_F(XrtMemoryTest, WritesAreCutToTheSendBufferSize) {
  // With 4096-byte send buffers, 0x10000 bytes are cut into 16 commands of 4096.
  config.txBufferSize = 4096;
  board->EmbeddedMemoryInit(config, 0);
  const uint64_t at = 40 * kGiB;
  const std::vector<uint8_t> data = Pattern(0x10000, 5);
  board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data.data()), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  const auto commands = card.MemoryCommands();
  ASSERT_EQ(commands.size(), 16u);
  for (size_t k = 0; k < commands.size(); ++k) EXPECT_EQ(commands[k].size, 4096u) << k;
}

TEST_F(XrtMemoryTest, TheMultiThreadedWriteFillsCardMemoryAndGivesEverySendBufferBack) {
  board->EmbeddedMemoryInit(config, 0);
  const std::vector<uint8_t> data = Pattern(3 * 0x100000 + 5, 9);
  // 3 MiB + 5 bytes spread over several send buffers by the multi-threaded writer must arrive
  // intact at 48 GiB.
  board->EmbeddedMemoryWriteDataMultiThreaded(const_cast<uint8_t*>(data.data()), 48 * kGiB, data.size());
  EXPECT_EQ(card.CardMemory(48 * kGiB, data.size()), data);

  veva::Connection::status_t tx;
  board->GetMemoryConnection()->GetSendStatus(tx);
  // Once the write returns, no send buffer is still held by the connection.
  EXPECT_EQ(tx.buffersUsed, 0u) << "every send buffer came back";
}

TEST_F(XrtMemoryTest, TheSelfTestRunsTheMemoryTesterOverTheBoard) {
  // One memory controller engine is installed on the card, and its recorded runs show what the
  // self test asked for.
  auto memc = veva::InstallMemoryControllers(card, 1);
  veva::selftest_params_t params;
  // addressBits -1 leaves the width to the board. The recorded run carries that width from bit 12
  // upward.
  params.addressBits = -1;
  params.addressPattern = 1;
  params.dataPattern = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->EmbeddedMemorySelfTest(params), 0);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(memc.engines[0]->singleRuns.empty()) << "the tester ran over this board's controllers";
  EXPECT_EQ(memc.engines[0]->singleRuns[0] >> 12, 31u) << "31 address bits on a 64 GiB card";
}

}  // namespace
}  // namespace xrt_board_test
