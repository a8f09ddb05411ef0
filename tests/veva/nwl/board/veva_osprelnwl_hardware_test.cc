// The NWL board in hardware mode over the stand-in kernel module and the card
// decoder (registers, attach, packets, detach budget), and its configuration,
// statistics and dumps, partial reconfiguration, sensor and monitor, flash.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veva/connection/refcounted_token.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/nwl/nwl_test_data.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"
#include "veva/nwl/board/veva_osprelnwl_connection.h"
#include "veva/core/veva_time.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/veva_test_support.h"
#include "veva/nwl/board/nwl_board_test_support.h"

namespace nwl_board_test {
namespace {

// ------------------------------------------------------------ hardware mode

// Records the card-side accesses of a BAR region.
class RecordingRegion : public veva::SimRegion {
 public:
  // Each read is logged in call order, then answered from the stored words. Since
  // std::map::operator[] inserts a zero entry, an offset that was never written reads as 0.
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    return words[offset];
  }
  // Each write is logged as an (offset, value) pair and then stored, so a later Read of the same
  // offset returns the value.
  void Write(uint32_t offset, uint32_t value) override {
    writes.emplace_back(offset, value);
    words[offset] = value;
  }
  // Offsets are relative to the region's base. A BAR write to 0xC020 in a region added at 0xC000
  // is logged as offset 0x20.
  std::vector<uint32_t> reads;
  // The log keeps the write order, so tests can check which half of a 64-bit access came first.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::map<uint32_t, uint32_t> words;
};

// Board handed out by the layer's board lookup. TearDown resets it to null so no test sees a board
// from an earlier test.
Board* g_lookupBoard = nullptr;
// Answers index 0 only, for tests whose board is on card 0. ConnectAsBoardOne installs its own
// lookup for index 1.
Board* LookUp(int index) { return index == 0 ? g_lookupBoard : nullptr; }

class NwlHardwareBoardTest : public veva_test::RegistryTest {
 protected:
  // Driver and DMA globals are reset before a fresh module is made, so every test starts with card
  // 0 alone. Card 0 has 64 capability words, and only the first two are non-zero.
  void SetUp() override {
    RegistryTest::SetUp();
    veva::Dma::ResetGlobals();
    veva::ResetDmaDriverForTesting();
    module = std::make_unique<veva::FakeDmaModule>();
    std::vector<uint64_t> caps(64, 0);
    caps[0] = 0x31;  // send, addressable
    caps[1] = 0x13;  // receive
    module->AddCard(0, caps);
  }
  // The lookup is cleared before the module and driver go, so nothing can reach a board or driver
  // that has already been torn down.
  void TearDown() override {
    (void)veva::SetBoardLookup(nullptr);
    g_lookupBoard = nullptr;
    module.reset();
    veva::ResetDmaDriverForTesting();
    veva::Dma::ResetGlobals();
    RegistryTest::TearDown();
  }
  // Card 1 of the module with streams 1 and 2: send engines 2 and 4,
  // receive engines 3 and 5.
  void AddCardOneWithStreamsOneAndTwo() {
    // Engines 0 and 1 repeat card 0's words. Engines 2 to 5 carry the two streams named in the
    // comment above.
    std::vector<uint64_t> caps(64, 0);
    caps[0] = 0x31;
    caps[1] = 0x13;
    caps[2] = 0x11;
    caps[3] = 0x13;
    caps[4] = 0x11;
    caps[5] = 0x13;
    module->AddCard(1, caps);
  }
  // Connects the board of card 1 and makes it the layer's board 1.
  static void ConnectAsBoardOne(BoardOsprelNwl& board) {
    // The board is connected before the lookup can return it.
    board.Connect();
    // The lambda captures nothing and reads g_lookupBoard at call time, so it always returns the
    // current board for index 1.
    g_lookupBoard = &board;
    (void)veva::SetBoardLookup([](int index) -> Board* { return index == 1 ? g_lookupBoard : nullptr; });
  }
  // Owned by the fixture and replaced in every SetUp. Cards and routes added in a test last only
  // until TearDown.
  std::unique_ptr<veva::FakeDmaModule> module;
};

TEST_F(NwlHardwareBoardTest, RegisterAccessAndAttachReachTheCardsWords) {
  auto region = std::make_shared<RecordingRegion>();
  // The region spans 0xC000 to 0xC0FF of card 0's BAR, so the BAR address 0xC010 reaches the
  // region's offset 0x10.
  module->Decoder(0).AddRegion(0xC000, 0x100, region);
  BoardOsprelNwl board(0, kHardware, nullptr);
  // In hardware mode the board's DMA uses the driver over the fake module, not the mock driver.
  EXPECT_FALSE(board.GetDma()->IsMockDriver());
  board.Connect();
  EXPECT_TRUE(board.GetDma()->IsConnected());

  board.PciBarWrite(0xC010, 0x55);
  EXPECT_EQ(board.PciBarRead(0xC010), 0x55u);
  // Both logs are cleared so the 64-bit checks below see only their own accesses.
  region->writes.clear();
  region->reads.clear();
  // 64-bit accesses touch the high word first.
  board.PciBarWrite64(0xC020, 0x0000000100000002ull, false);
  EXPECT_EQ(region->writes.front(), std::make_pair(0x24u, 1u));
  EXPECT_EQ(region->writes.back().first, 0x20u);
  region->reads.clear();
  // The read also takes the high word first, so the log is exactly {0x24, 0x20}.
  EXPECT_EQ(board.PciBarRead64(0xC020, true), 0x0000000100000002ull);
  EXPECT_EQ(region->reads, std::vector<uint32_t>({0x24, 0x20}));
  // The indirect window reaches the card's internal bus.
  board.PciIndirectWrite(0x20000040, 0xABCD, true);
  EXPECT_EQ(board.PciIndirectRead(0x20000040, false), 0xABCDu);
  // StatusReadClusterReg reads the same internal-bus address, so it sees the word the indirect
  // write left there.
  EXPECT_EQ(board.StatusReadClusterReg(0x20000040), 0xABCDu);

  // Attach a VBAM loopback on stream 0, whose sends the card routes back:
  // the receive engine goes into packet mode and the sender's thread runs.
  g_lookupBoard = &board;
  (void)veva::SetBoardLookup(&LookUp);
  // Streaming is enabled and stream 0 started before the attach; the detach tests follow the same
  // order.
  board.GetRegisterMgr()->EnableStreaming(0x10);
  board.GetRegisterMgr()->StartStream(0);
  // Sends on card 0's engine 0 come back on engine 1, the receive engine set up in SetUp.
  module->Route(0, 0, 1);
  // The baseline is taken before the attach. The attach adds two threads: one leaves with the
  // connection, the other only with StopSender.
  const int threads = BaselineThreadCount();
  std::unique_ptr<Connection> conn(board.DoAttach(2, 0, Config(), false));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(module->PacketMode(0, 1), veva::kPacketModeFifo);
  EXPECT_EQ(ThreadCount(), threads + 2);
  // Multiplier 4 shows up below as the value 2 in bits 12 and 13 of the packet's user control.
  conn->ConfigLoopback(4);
  veva::packet_t p;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->GetSendBuffer(p));
  std::fill(p.ptr, p.ptr + 100, 0x5A);
  p.size = 100;
  // Job id 9 and end mark A ride on the one data packet.
  p.flags = veva::kPacketWait | veva::JobIdFlags(9) | veva::kPacketEndMarkA;
  ASSERT_TRUE(conn->SendBuffer(p));
  // The loopback's packet, then the end: false with bit 2, then refused.
  veva::packet_t r;
  r.flags = veva::kPacketWait;
  // The looped-back data arrives with flags 0. The end mark does not ride on the data packet; it
  // comes from the next receive.
  ASSERT_TRUE(conn->ReceiveBuffer(r));
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(r.flags, 0u);
  // Sent(0) records what card 0 took from the host on the wire, with its user control and payload.
  const auto sent = module->Sent(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((sent[0].userControl >> 48) & 0xFu, 1u);  // engine field: VBAM loopback
  EXPECT_EQ((sent[0].userControl >> 12) & 3u, 2u);    // multiplier 4
  EXPECT_EQ(sent[0].data, std::vector<uint8_t>(100, 0x5A));
  // The buffer is returned before the next receive, as every receive in these tests does.
  conn->ReturnReceiveBuffer(r.buf);
  r.flags = veva::kPacketWait;
  // After the data, a receive returns false with kPacketEndMarkA in flags and a null pointer.
  EXPECT_FALSE(conn->ReceiveBuffer(r));
  EXPECT_EQ(r.flags, veva::kPacketEndMarkA);
  EXPECT_EQ(r.ptr, nullptr);
  r.flags = veva::kPacketWait;
  // Any further receive after the end raises a connection error instead of blocking.
  ExpectVevaError([&] { (void)conn->ReceiveBuffer(r); }, kConnUnit, "Attempt to receive data after end of RX");
  // The detach ends the connection's thread and takes the receive engine out of packet mode (-1).
  // The board's sender thread stays.
  conn.reset();
  EXPECT_TRUE(ThreadCountBecomes(threads + 1));
  EXPECT_EQ(module->PacketMode(0, 1), -1);
  board.StopSender(true);
  EXPECT_TRUE(ThreadCountBecomes(threads));
  board.Disconnect();
  EXPECT_FALSE(board.GetDma()->IsConnected());
}

TEST_F(NwlHardwareBoardTest, ZipPacketsCarryJobIdEndBitsAndEngineStatus) {
  AddCardOneWithStreamsOneAndTwo();
  BoardOsprelNwl board(1, kHardware, nullptr);
  ConnectAsBoardOne(board);
  board.GetRegisterMgr()->EnableStreaming(0x10);
  // One row per stream. Per the card's layout, stream 1 receives on engine 3 and stream 2 on
  // engine 5.
  const struct {
    int stream;
    int32_t receiveEngine;
    uint16_t engineStatus;
    uint32_t flags;
  } cases[] = {{1, 3, 0x1000, 0x1C | (5u << 16)}, {2, 5, 7, 0x2C | (5u << 16)}};
  for (const auto& c : cases) {
    board.GetRegisterMgr()->StartStream(c.stream);
    std::unique_ptr<Connection> conn(board.DoAttach(6, c.stream, Config(), false));
    // For stream 1 the status has bits 61 and 31, 5 at bit 16, the stream 1 at bit 52, and the
    // engine status 0x1000 at bit 32. r.status must give back those 16 bits.
    const uint64_t status = (1ULL << 61) | (1ULL << 31) | (5ULL << 16) | (static_cast<uint64_t>(c.stream) << 52) |
                            (static_cast<uint64_t>(c.engineStatus) << 32);
    module->QueueReceive(1, c.receiveEngine, std::vector<uint8_t>(10, 1), status);
    veva::packet_t r;
    r.flags = veva::kPacketWait;
    ASSERT_TRUE(conn->ReceiveBuffer(r));
    EXPECT_EQ(r.flags, c.flags) << c.stream;
    EXPECT_EQ(r.status, c.engineStatus);
    EXPECT_EQ(r.size, 10u);
    // This single queued packet already ends the receive side, so only the send side is left open.
    EXPECT_TRUE(conn->EndOfRx());
    conn->ReturnReceiveBuffer(r.buf);
    // The stream's own job ends its send side, so detach can finish.
    veva::packet_t p;
    p.flags = veva::kPacketWait;
    ASSERT_TRUE(conn->GetSendBuffer(p));
    p.size = 16;
    p.flags = veva::kPacketWait | veva::kPacketEndOfStream;
    ASSERT_TRUE(conn->SendBuffer(p));
    // The detach can return here because both sides have ended.
    conn.reset();
  }
  board.StopSender(true);
  board.Disconnect();
}

// A stream whose send side ended but whose card never returns the final
// packet: the detach waits for the receive side only as long as its budget,
// on the layer's clock (advanced here by the test), then abandons the stream
// and releases the receive thread from the driver by shutting the stream's
// packet mode down.
TEST_F(NwlHardwareBoardTest, DetachGivesUpOnAFinalPacketThatNeverArrivesAfterTheBudget) {
  AddCardOneWithStreamsOneAndTwo();
  // The layer clock moves only when the test advances it. The detach budget is measured on this
  // clock, not on real time.
  veva::ScopedFakeLayerTime time;
  BoardOsprelNwl board(1, kHardware, nullptr);
  ConnectAsBoardOne(board);
  board.GetRegisterMgr()->EnableStreaming(0x10);
  board.GetRegisterMgr()->StartStream(1);
  std::unique_ptr<Connection> conn(board.DoAttach(6, 1, Config(), false));
  veva::packet_t p;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn->GetSendBuffer(p));
  p.size = 16;
  p.flags = veva::kPacketWait | veva::kPacketEndOfStream;
  ASSERT_TRUE(conn->SendBuffer(p));
  // The send side ends: its final packet reaches the card.
  for (int i = 0; i < 10000 && board.GetSender()->IsStreamRunning(1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above polls for up to about ten seconds of real time until the sender has pushed
  // stream 1's final packet.
  ASSERT_FALSE(board.GetSender()->IsStreamRunning(1));

  std::atomic<bool> detached{false};
  // Each pass adds one second of layer time per millisecond of real time, so a 120-second budget
  // passes in roughly 120 ms.
  std::thread clock([&] {
    while (!detached) {
      time.Advance(1000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint64_t start = time.NowUs();
  uint64_t waited = 0;
  // The abandonment is reported on stdout as a VEVA error rather than thrown, so the output is
  // captured and searched.
  testing::internal::CaptureStdout();
  // The 30-second real-time guard fails the test if the detach never returns.
  ExpectReturnsWithin(
      [&] {
        conn.reset();
        // Layer time spent inside the detach, compared with the budget below.
        waited = time.NowUs() - start;
      },
      std::chrono::seconds(30), "a final packet that never arrives");
  // The clock thread stops only after the detach returns, so time keeps moving for the whole wait.
  detached = true;
  clock.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("VEVA error: Assertion failed in " + kConnUnit +
                                      " line 158 -- Detach of stream 1 before the stream ended: its last packet "
                                      "has not arrived for 120 seconds; the stream is abandoned\n"));
  // The detach must have waited at least its full budget before abandoning the stream.
  EXPECT_GE(waited, veva::ConnectionOsprelNwl::kStreamEndBudgetUs);
  board.StopSender(true);
  board.Disconnect();
}

// ------------------------------------------------------------ configuration

TEST_F(NwlHardwareBoardTest, DetectionFillsTheClusterAndStreamTables) {
  // The card's words are set before the board exists. Detection reads them without Connect and
  // leaves the connect count at 0.
  veva::SimCard& card = module->Decoder(0);
  // The word at 0x8008 is 4, and detection reports four clusters.
  card.SetWord(0x8008, 4);
  const uint32_t caps[4] = {0x11, 0x41, 0x41, 0x41};
  for (uint32_t c = 0; c < 4; ++c) {
    // Cluster c's indirect block starts at (c << 24) | 0x10000000, so cluster 1 starts at
    // 0x11000000. The block holds capabilities at +0x8, engine count 2 + c at +0x4, version at
    // +0x20 and the second word at +0x24.
    const uint32_t base = (c << 24) | 0x10000000u;
    card.IndirectWrite(base + 0x8, caps[c]);
    card.IndirectWrite(base + 0x4, 2 + c);
    card.IndirectWrite(base + 0x20, 0x100 + c);
    card.IndirectWrite(base + 0x24, 0x200 + c);
  }
  BoardOsprelNwl board(0, kHardware, nullptr);
  EXPECT_EQ(board.ConfigDetectAfu(0), 0);
  EXPECT_EQ(board.GetConnectCount(), 0);
  ASSERT_EQ(board.ConfigGetClustersInfo().size(), 4u);
  // Raw 0x11 maps to mask 0x01 and raw 0x41 to mask 0x80.
  const uint32_t masks[4] = {0x01, 0x80, 0x80, 0x80};
  for (int c = 0; c < 4; ++c) {
    const auto& entry = board.ConfigGetClustersInfo()[static_cast<std::size_t>(c)];
    EXPECT_EQ(entry.capabilities, masks[c]) << c;
    EXPECT_EQ(entry.version, 0x100u + static_cast<uint32_t>(c));
    EXPECT_EQ(entry.word2, 0x200u + static_cast<uint32_t>(c));
    EXPECT_EQ(board.ConfigGetClusterNumEngines(c), 2 + c);
  }
  // The loaded mask is the OR of the cluster masks, 0x01 | 0x80 = 0x81.
  EXPECT_EQ(board.GetLoadedAfuMask(), 0x81u);
  ASSERT_EQ(board.ConfigGetStreamsInfo().size(), 4u);
  const uint32_t streams[4] = {0x1D, 0x6C, 0x6C, 0xCC};
  for (int s = 0; s < 4; ++s) EXPECT_EQ(board.ConfigGetStreamsInfo()[static_cast<std::size_t>(s)].afumask, streams[s]);
  // 0xE has bits 1 to 3 set, the clusters whose mask is 0x80.
  EXPECT_EQ(board.SmwClusterMask(), 0xEu);
  // Only cluster ids 0 to 3 exist after this detection.
  ExpectVevaError([&] { (void)board.ConfigGetClusterNumEngines(4); }, kBoardUnit, " line 2290 -- Invalid clusterid 4");
  // Cluster capabilities outside detection take stream 1's byte for cluster 0.
  board.Connect();
  // Cluster 4 would read stream 4's byte, past the register manager's range of streams 1 to 3.
  card.SetWord(0x81CC, 0x3);
  EXPECT_EQ(board.ConfigGetClusterCapabilities(0), 0x01u | 0x20u | 0x40u | 0x08u);
  ExpectVevaError([&] { (void)board.ConfigGetClusterCapabilities(4); }, "src/host/veva/nwl/register_mgr",
                  "stream > 0 && stream <= 3 -- ReadStreamCapabilities does not support stream 4");
  // Only cluster 0 takes a mapper: enabling 2 clusters enables cluster 0 only.
  board.ConfigEnableClusters(2);
  EXPECT_EQ(board.GetRegisterMgr()->ReadEnabledClustersMask(), 0x1u);
  board.Disconnect();
}

TEST_F(NwlBoardTest, SoftwareDetectionAndStreamSetUp) {
  // In software mode detection gives a fixed mask of 7 and an empty cluster table.
  BoardOsprelNwl board(0, kSoftware, nullptr);
  EXPECT_EQ(board.ConfigDetectAfu(0), 0);
  EXPECT_EQ(board.GetLoadedAfuMask(), 7u);
  EXPECT_EQ(board.ConfigGetStreamsInfo()[0].afumask, 0x1Fu);
  EXPECT_TRUE(board.ConfigGetClustersInfo().empty());
  board.Connect();
  // No cluster accepts a mapper: the first n clusters.
  board.ConfigEnableClusters(3);
  EXPECT_EQ(board.GetRegisterMgr()->ReadEnabledClustersMask(), 0x7u);

  veva::PacketSettings settings;
  settings.m_s2cPacketSize = 0x10000;
  settings.AddStream(0, 300, 0x10000, 8);
  settings.AddStream(1, 2, 0x4000, 3);
  board.ConfigPhase1(settings);
  // The S2C packet size from the settings lands at BAR 0x81A0.
  EXPECT_EQ(board.PciBarRead(0x81A0), 0x10000u);
  // 300 spills into stream 1's byte.
  EXPECT_EQ(board.PciBarRead(0x81A8), 300u | (2u << 8));
  // The enable bits. ConfigEnableStream(2) below adds bit 0x4 to this word.
  EXPECT_EQ(board.PciBarRead(0x8110), 0x13u);
  EXPECT_EQ(board.PciBarRead(0x8104), 0x10000u);

  board.ConfigPreserveMapAlignOrder(true);
  board.ConfigUseNewInputVBAMFormat(true);
  board.ConfigPreserveMapAlignOrder(false);
  // After the three calls the word at 0x814C reads 0x10000.
  EXPECT_EQ(board.PciBarRead(0x814C), 0x10000u);
  board.ConfigSetReferenceDigest(0xFEED);
  EXPECT_EQ(board.ConfigGetReferenceDigest(), 0xFEEDu);
  board.PciBarWrite(0x8108, 0xFFFFFFFF);
  board.PciBarWrite(0x810C, 1);
  // High word 1 and low word 0xFFFFFFFF make 0x1FFFFFFFF, and the reported size is one more:
  // 0x200000000.
  EXPECT_EQ(board.EmbeddedMemoryGetSize(), 0x200000000ull);
  board.ConfigEnableStream(2);
  EXPECT_EQ(board.PciBarRead(0x8110) & 0x4u, 0x4u);
  board.Disconnect();
}

TEST_F(NwlHardwareBoardTest, MapperConfigurationUploadSendsTheWholeFileOrNothing) {
  // This is the word ConfigPhase1 writes the S2C packet size to, preset here before Connect.
  module->Decoder(0).SetWord(0x81A0, 0x10000);
  BoardOsprelNwl board(0, kHardware, nullptr);
  board.Connect();
  // A file of exactly 16 pages is sent whole. One byte more fails the length <= allocsize check
  // before anything is sent.
  const std::size_t pages = 16 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  Put("/cfg/whole.bin", std::string(pages, 'w'));
  Put("/cfg/over.bin", std::string(pages + 1, 'o'));
  Put("/cfg/empty.bin", "");
  board.ConfigSendConfig(root() + "/cfg/whole.bin", 0, false);
  std::size_t bytes = 0;
  // An upload may span several packets, so their payload sizes are summed.
  for (const auto& p : module->Sent(0)) bytes += p.data.size();
  EXPECT_EQ(bytes, pages);
  // The refused file, the empty file and the missing file must add no packets.
  const std::size_t before = module->Sent(0).size();
  ExpectVevaError([&] { board.ConfigSendConfig(root() + "/cfg/over.bin", 0, false); },
                  "src/host/veva/nwl/register_mgr", " line 634 -- length <= allocsize -- ");
  // An empty file raises no error and sends nothing.
  board.ConfigSendConfig(root() + "/cfg/empty.bin", 0, false);
  ExpectVevaError([&] { board.ConfigSendConfig(root() + "/cfg/missing.bin", 0, false); },
                  "src/host/veva/nwl/register_mgr", "Cannot open configuration file " + root() + "/cfg/missing.bin");
  EXPECT_EQ(module->Sent(0).size(), before);
  board.Disconnect();
}

TEST_F(NwlBoardTest, SoftwareModeReadsTheConfigurationAndSendsNothing) {
  BoardOsprelNwl board(0, kSoftware, nullptr);
  board.Connect();
  Put("/cfg/map.bin", std::string(100, 'm'));
  // Software mode still opens and reads the file (a missing one raises below) but makes no packet
  // writes.
  board.ConfigSendConfig(root() + "/cfg/map.bin", 1, true);
  EXPECT_EQ(board.GetDma()->NumPacketWrites(), 0);
  ExpectVevaError([&] { board.ConfigSendConfig(root() + "/cfg/missing.bin", 0, false); },
                  "src/host/veva/nwl/register_mgr", "Cannot open configuration file " + root() + "/cfg/missing.bin");
  board.Disconnect();
}

// ------------------------------------------------------------ statistics and dumps

TEST_F(NwlBoardTest, DumpStatsByKind) {
  BoardOsprelNwl board(0, kSoftware, nullptr);
  board.Connect();
  // BAR 0x14 is the dump's first value and 0x2318 its next to last.
  board.PciBarWrite(0x14, 0xAB);
  board.PciBarWrite(0x2318, 0x1234ABCD);
  // "dma" and its prefixes, the empty string included, all give 15 values: 14 newlines and no
  // newline after the last.
  for (const char* kind : {"dma", "d", "", "dm"}) {
    const std::string text = board.DumpStats(kind);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14) << kind;
    EXPECT_EQ(text.substr(0, 11), "0x000000ab\n");
    // Values print as 0x with eight lowercase hex digits, so the last two values take 21
    // characters.
    EXPECT_EQ(text.substr(text.size() - 21), "0x1234abcd\n0x00000000");
  }
  // The match is case-sensitive and refuses longer words: the dump is empty and the refusal goes
  // to stderr.
  for (const std::string kind : {"DMA", "dmax", "x"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(board.DumpStats(kind), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Option " + kind + " not supported\n");
  }
  board.Disconnect();
}

// Collects what a dump gives.
class CollectingDumper : public Board::RegDumper {
 public:
  void BeginSection(const std::string& title) override { lines.push_back("[" + title + "]"); }
  void NamedValue(const std::string& name, const std::string& value) override { lines.push_back(name + value); }
  // Each register is written as the address in eight hex digits, "=", the value in unpadded hex,
  // then the name (empty in these tests).
  void Register(uint32_t address, uint32_t value, const std::string& name) override {
    char text[64];
    std::snprintf(text, sizeof text, "%08x=%x%s", address, value, name.c_str());
    lines.push_back(text);
  }
  std::vector<std::string> lines;
};

// Indirect registers of a scripted card: missing unless set.
class ScriptedIndirectBoard : public BoardOsprelNwl {
 public:
  ScriptedIndirectBoard() : BoardOsprelNwl(0, kSoftware, nullptr) {}
  // 0xDEADBEEF answers every address not in words, and the dump treats that word as missing.
  // locked stays true only while every read asks for the lock.
  uint32_t PciIndirectRead(unsigned address, bool lock) override {
    locked = locked && lock;
    auto it = words.find(address);
    return it == words.end() ? 0xDEADBEEF : it->second;
  }
  // Gives the scripted capabilities for any cluster, so the test alone decides whether the HMM
  // block is dumped.
  uint32_t ConfigGetClusterCapabilities(int /*cluster*/) override { return caps; }
  std::map<unsigned, uint32_t> words;
  uint32_t caps = 0;
  bool locked = true;
};

TEST_F(NwlBoardTest, ClusterDumpStopsAtMissingRegistersAndAddsTheHmmBlock) {
  ScriptedIndirectBoard board;
  // Cluster 1: base 0x11000000; +0x08 missing ends "Info" after two words.
  board.words = {{0x11000000, 1}, {0x11000004, 2}, {0x1100000C, 3}, {0x11000100, 4}, {0x11400000, 5},
                 {0x11400004, 6}};
  board.caps = 0x10;  // HMM
  CollectingDumper dumper;
  board.DebugDumpClusterRegisters(1, dumper);
  EXPECT_EQ(dumper.lines, std::vector<std::string>({"[Info]", "11000000=1", "11000004=2", "[Debug]", "11000100=4",
                                                    "[HMM]", "11400000=5", "11400004=6"}));
  // Every indirect read of the dump asked for the lock.
  EXPECT_TRUE(board.locked);
  // A cluster that is neither mapper nor HMM gives the two sections only.
  board.caps = 0x40;
  dumper.lines.clear();
  board.DebugDumpClusterRegisters(1, dumper);
  // Five lines: "[Info]", two words, "[Debug]" and one word.
  EXPECT_EQ(dumper.lines.size(), 5u);
}

TEST_F(NwlBoardTest, CommonDumpLeavesOutTheDdrPhyGroup) {
  BoardOsprelNwl board(0, kSoftware, nullptr);
  board.Connect();
  CollectingDumper dumper;
  board.DebugDumpCommonRegisters(dumper);
  ASSERT_FALSE(dumper.lines.empty());
  // The common dump opens with the chip section and has exactly one NWL section.
  EXPECT_EQ(dumper.lines.front(), "[Chip Info]");
  EXPECT_EQ(std::count(dumper.lines.begin(), dumper.lines.end(), "[DDR PHY Debug]"), 0);
  EXPECT_EQ(std::count(dumper.lines.begin(), dumper.lines.end(), "[NWL Common]"), 1);
  board.Disconnect();
}

// ------------------------------------------------------------ partial reconfiguration

TEST_F(NwlHardwareBoardTest, PrologLeavesPrModeAndReadsClusterZero) {
  veva::SimCard& card = module->Decoder(0);
  card.IndirectWrite(0x10000008, 0x11);  // DNA mapper
  card.IndirectWrite(0x10000020, 0x0A0B0C0D);
  card.SetWord(0x81CC, 0x2);  // unzip and zip on stream 1
  BoardOsprelNwl board(0, kHardware, nullptr);
  board.Connect();
  // Both words are preset so the changes made by the prolog can be seen.
  board.PciBarWrite(0x9000, 0xFFFF0001);
  board.PciBarWrite(0x8160, 0x00000003);
  unsigned mask = 0, version = 0;
  // The mask is cluster 0's capabilities: 0x01 from the mapper word plus 0x20 and 0x40 from stream
  // 1's byte. The version comes from +0x20.
  board.PartialReconfigProlog(mask, version);
  EXPECT_EQ(mask, 0x01u | 0x20u | 0x40u);
  EXPECT_EQ(version, 0x0A0B0C0Du);
  // The prolog clears 0x9000 and sets the high half of 0x8160 while keeping its low 3.
  EXPECT_EQ(board.PciBarRead(0x9000), 0u);
  EXPECT_EQ(board.PciBarRead(0x8160), 0xFFFF0003u);
  // After the prolog the connect count is still the one from Connect.
  EXPECT_EQ(board.GetConnectCount(), 1);
  // The CRC error count is stored and read back by PrCrcError.
  board.PartialReconfigCrcError(7);
  EXPECT_EQ(board.PrCrcError(), 7u);
  board.Disconnect();
}

// ------------------------------------------------------------ sensor and monitor

class Messages : public Board::MessageLogger {
 public:
  // Keeps every message in order so the alarm cases can compare full transcripts.
  void Message(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// The sensor's registers are 8 bytes apart from this base, so register n is at kXadc + n * 8.
// kXadcCsr is the control word.
constexpr unsigned kXadc = 0xF0000400;
constexpr unsigned kXadcCsr = 0xF0000000;

TEST_F(NwlHardwareBoardTest, SensorReadsAndRefusals) {
  veva::ScopedFakeLayerTime time;
  veva::SimCard& card = module->Decoder(0);
  BoardOsprelNwl board(0, kHardware, nullptr);
  board.Connect();
  // Codes are stored shifted left by 4. Register 0x00 holds the current value, 0x24 the minimum
  // and 0x20 the maximum.
  EXPECT_EQ(veva::GetAdcCode(85), 2910);
  card.IndirectWrite(kXadc + 0x00 * 8, 2910u << 4);
  card.IndirectWrite(kXadc + 0x24 * 8, static_cast<uint32_t>(veva::GetAdcCode(30)) << 4);
  card.IndirectWrite(kXadc + 0x20 * 8, static_cast<uint32_t>(veva::GetAdcCode(91)) << 4);
  // Converting back gives one below the temperature the code was made from: 85 reads as 84, 30 as
  // 29 and 91 as 90.
  EXPECT_EQ(board.SensorRead(0), 84);
  int current = 0, minimum = 0, maximum = 0;
  board.SensorReadSet(0, current, minimum, maximum);
  EXPECT_EQ(current, 84);
  EXPECT_EQ(minimum, 29);
  EXPECT_EQ(maximum, 90);
  // Only sensor 0 is accepted, by reads and by enables alike.
  ExpectVevaError([&] { (void)board.SensorRead(1); }, kBoardUnit, " line 1300 -- Sensor 1 not supported");
  ExpectVevaError([&] { board.SensorEnable(2); }, kBoardUnit, " line 1268 -- Sensor 2 not supported");
  // Enabling sets the control word to 1, and HwMonitorDisable sets it back to 0.
  board.SensorEnable(0);
  EXPECT_EQ(card.IndirectRead(kXadcCsr), 1u);
  board.HwMonitorDisable();
  EXPECT_EQ(card.IndirectRead(kXadcCsr), 0u);
  board.Disconnect();
}

TEST_F(NwlHardwareBoardTest, MonitorProgrammingWritesTheThresholdsInOrder) {
  veva::ScopedFakeLayerTime time;
  veva::SimCard& card = module->Decoder(0);
  BoardOsprelNwl board(0, kHardware, nullptr);
  board.Connect();
  card.IndirectWrite(kXadc + 0x41 * 8, 0x1000);
  // Register 0x41 is preset to 0x1000 and the log cleared, so only HwMonitorEnable's writes are
  // compared.
  card.ClearIndirectWrites();
  board.HwMonitorEnable(75, 85, 100);
  const auto code = [](int t) { return static_cast<uint32_t>(veva::GetAdcCode(t)); };
  // The 100 threshold goes into register 0x50 between two writes of the control word. Register
  // 0x41 is raised to 0x1002 and then put back. Then 85 goes to CSR + 0x70, after a clearing
  // write, and 75 to CSR + 0x78.
  EXPECT_EQ(card.IndirectWrites(),
            (std::vector<std::pair<unsigned, uint32_t>>{{kXadcCsr, 1},
                                                        {kXadc + 0x41 * 8, 0x1002},
                                                        {kXadc + 0x50 * 8, code(100) << 4 | 3},
                                                        {kXadcCsr, 0},
                                                        {kXadcCsr, 1},
                                                        {kXadc + 0x41 * 8, 0x1000},
                                                        {kXadcCsr + 0x70, 0},
                                                        {kXadcCsr + 0x70, code(85) | 0x10000},
                                                        {kXadcCsr + 0x78, code(75)}}));
  EXPECT_EQ(board.Thresholds().hardwareOverTemp, 100);
  // The enable sleeps 100000 us on the layer clock.
  EXPECT_EQ(time.SleptUs(), 100000u);
  // Without a hardware threshold the temperature alarm stays off.
  board.HwMonitorEnable(-999, -999, -999);
  // With every threshold at -999, register 0x41 is left at 0x1002 rather than restored to 0x1000.
  EXPECT_EQ(card.IndirectRead(kXadc + 0x41 * 8), 0x1002u);
  // Clearing: refused while the temperature is above the software threshold.
  card.IndirectWrite(kXadcCsr + 0x08, 0x10000);
  board.PciBarWrite(0x8180, 0);
  EXPECT_EQ(board.HwMonitorClearAlarm(), 0);
  card.IndirectWrite(kXadcCsr + 0x08, 0);
  EXPECT_EQ(board.HwMonitorClearAlarm(), 1);
  EXPECT_EQ(board.PciBarRead(0x8180), 1u);
  board.Disconnect();
}

TEST_F(NwlHardwareBoardTest, AlarmChecksReportAndMask) {
  veva::ScopedFakeLayerTime time;
  veva::SimCard& card = module->Decoder(0);
  BoardOsprelNwl board(0, kHardware, nullptr);
  board.Connect();
  // Only the hardware threshold is set (100), so reports name -999 for the others.
  board.HwMonitorEnable(-999, -999, 100);
  // These codes read back as 69 current, 79 maximum and 39 minimum, one below each as in the
  // sensor test.
  card.IndirectWrite(kXadc, static_cast<uint32_t>(veva::GetAdcCode(70)) << 4);
  card.IndirectWrite(kXadc + 0x20 * 8, static_cast<uint32_t>(veva::GetAdcCode(80)) << 4);
  card.IndirectWrite(kXadc + 0x24 * 8, static_cast<uint32_t>(veva::GetAdcCode(40)) << 4);
  const std::string hw = "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered";
  const std::string sw = "WARNING: Zyrtan Processor software over temperature alarm has been triggered";
  // Each row gives the status word put at 0x8180, the expected return, the messages and the mask
  // left at 0x8184.
  const struct {
    uint32_t status;
    int result;
    std::vector<std::string> lines;
    uint32_t mask;
  } cases[] = {
      {0x80000012u, 3,
       {hw + " -- temp threshold: 100 (Chip status: 0x80000012)",
        "Current Zyrtan Processor temp: 69, Max temp: 79, Min temp: 39",
        "FATAL: Power 0 alarm has been triggered -- temp threshold: -999 (Chip status: 0x80000012)"},
       0},
      {0x80000000u, 0, {}, 0},
      {0x00000084u, 4, {"Board SPD over temperature alarm has been triggered", "Fan 0 alarm has been triggered"}, 0x84},
      // The software threshold is unset: the NWL report names -999.
      {0x00000001u, 0, {sw + " -- temp threshold: -999 (Chip status: 0x00000001)"}, 0},
  };
  for (const auto& c : cases) {
    // The mask is cleared before each row so bits masked by an earlier row cannot hide this row's
    // alarms.
    board.PciBarWrite(0x8184, 0);
    card.SetWord(0x8180, c.status);
    Messages messages;
    EXPECT_EQ(board.HwMonitorCheckAlarms(&messages), c.result) << std::hex << c.status;
    EXPECT_EQ(messages.lines, c.lines) << std::hex << c.status;
    // In these rows only 0x84 leaves a mask, and the mask equals the reported bits.
    EXPECT_EQ(board.PciBarRead(0x8184), c.mask) << std::hex << c.status;
  }
  board.Disconnect();
}

// ------------------------------------------------------------ flash

std::string FileText(const std::string& path) {
  // Reads the whole file into one string.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(NwlHardwareBoardTest, FlashProgramsTheNorWithATranscriptAndValidationMismatchFails) {
  veva::ScopedFakeLayerTime time;
  auto nor = std::make_shared<veva::SimNorFlash>(4);
  // The NOR sits in card 0's BAR at its own base, so the flash code reaches it through ordinary
  // BAR accesses.
  module->Decoder(0).AddRegion(veva::SimNorFlash::kBase, veva::SimNorFlash::kSize, nor);
  BoardOsprelNwl board(0, kHardware, nullptr);
  board.Connect();
  EXPECT_EQ(board.FlashGetSize(), 10240u);
  const std::string image = veva_test::WriteMcsImage(root() + "/image.mcs", 1024);
  const std::string first = root() + "/first.csh";
  const std::string second = root() + "/second.csh";
  // Both configurations succeed, but only the first (with 5) leaves a transcript. The second path
  // is never created.
  EXPECT_EQ(board.FlashParamConfig(-1, 5, false, first), 0);
  EXPECT_EQ(board.FlashParamConfig(-1, 0, false, second), 0);
  testing::internal::CaptureStdout();
  // The output of programming and validation is captured and thrown away.
  EXPECT_EQ(board.FlashProgram(image), 0);
  EXPECT_EQ(board.FlashValidate(image), 0);
  // An image written with 0xFF differs from what was programmed, so validation returns -1.
  const std::string changed = veva_test::WriteMcsImage(root() + "/changed.mcs", 1024, 0xFF);
  EXPECT_EQ(board.FlashValidate(changed), -1);
  (void)testing::internal::GetCapturedStdout();
  // Closing drops the board's flash programmer.
  EXPECT_EQ(board.FlashClose(), 0);
  EXPECT_FALSE(board.HasFlashProgrammer());
  // Programmed into the flash and written to the first transcript only.
  EXPECT_EQ(nor->Contents(0, 2), std::vector<uint8_t>({3, 10}));
  EXPECT_FALSE(FileText(first).empty());
  EXPECT_FALSE(std::ifstream(second).good());
  board.Disconnect();
}

}  // namespace
}  // namespace nwl_board_test
