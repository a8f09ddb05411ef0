// The runtime-driven board's statistics and register dumps over the software
// card.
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

// ------------------------------------------------------------- statistics and dumps

TEST_F(XrtConfigTest, StreamCountersKeepEachReportsOwnScaling) {
  auto board = Routed();
  // The board is told it has two streams and the card reports the same, so stream 2 is the first
  // index out of range.
  board->Streams(2);
  card.SetWord(BoardXrt::kRegNumStreams, 2);
  // Stream 1's counters: words 0x20E0.. of its block.
  const uint32_t words[8] = {0x1237, 0x21, 0x32, 0x10, 0x40, 0x50, 0x60, 0x1237};
  // The eight counters of stream 1 sit at 0x21E0 + 4k, from k = 0 for active to k = 7 for the
  // output bytes.
  for (unsigned k = 0; k < 8; ++k) card.Write(0x21E0 + 4 * k, words[k]);
  veva::IpDriver::stream_stats_t st;
  EXPECT_TRUE(board->DebugGetStreamStats(st, 1));
  // The low four bits of the raw word are cleared: 0x1237 becomes 0x1230.
  EXPECT_EQ(st.active_ctr, 0x1230u);
  // The input descriptor wait is masked the same way: 0x21 becomes 0x20.
  EXPECT_EQ(st.iwait_desc, 0x20u);
  EXPECT_EQ(st.ibytes, 16u * 64) << "a byte counter word of 16 is 16 x 64";
  // The output byte word is masked first and then multiplied by 64: 0x1237 becomes 0x1230, and
  // 0x1230 << 6 = 0x48C00.
  EXPECT_EQ(st.obytes, 0x1230ull << 6);
  (void)ExpectVevaError([&] { (void)board->DebugGetStreamStats(st, 2); }, kUnit, " -- Invalid stream 2 (max is 2)");
  // The record is cleared before the stream index is checked, so even a failed call leaves no
  // stale counters.
  EXPECT_EQ(st.active_ctr, 0u) << "zeroed before the check";

  // "dma-a" prints the per-stream record values one per line with no trailing newline, so the dump
  // ends with stream 1's obytes of 0x48C00.
  const std::string all = board->DumpStats("dma-a");
  EXPECT_EQ(all.substr(all.size() - 11), "\n0x00048c00") << "obytes of the last stream, no line end";
  EXPECT_THAT(all, HasSubstr("0x00001230\n0x00000020\n0x00000030\n0x00000400\n"));
  // The plain DMA report scales in its own way. Stream 1 gives 0x40 + 0x50 + 0x60 = 0xF0 for the
  // output waits and (0x1237 >> 4) << 6 = 0x123 << 6 = 0x48C0 bytes, a sixteenth of the obytes
  // above.
  const std::string dma = board->DumpStats("");
  // Stream 1: active, the three output waits summed, (word >> 4) << 6 bytes.
  EXPECT_THAT(dma, testing::EndsWith("\n0x00001230\n0x000000f0\n0x000048c0"));
  // "dma-" returns only the comma-separated column labels: eight per stream, named
  // B<board>S<stream>, on one line.
  EXPECT_EQ(board->DumpStats("dma-"),
            "B0S0 ACTV,B0S0 WAIT DESC IN,B0S0 WAIT SYS IN,B0S0 TPUT IN,B0S0 WAIT BUF OUT,B0S0 WAIT QUEUE OUT,"
            "B0S0 WAIT SYS OUT,B0S0 TPUT OUT,B0S1 ACTV,B0S1 WAIT DESC IN,B0S1 WAIT SYS IN,B0S1 TPUT IN,"
            "B0S1 WAIT BUF OUT,B0S1 WAIT QUEUE OUT,B0S1 WAIT SYS OUT,B0S1 TPUT OUT\n");
  // This upper-case name yields an empty report.
  EXPECT_EQ(board->DumpStats("DMA2"), "");
  EXPECT_THAT(board->DumpStats("dma2labels"), testing::StartsWith("engine,active_ctr(b0s0),iwait_desc(b0s0)"));
  // The third value given to the runtime's device info is printed as the FPGA temperature in
  // degrees Celsius.
  runtime->SetDeviceInfo({1, 0, 47});
  EXPECT_EQ(board->DumpStats("temp"), "FPGA(C) 47\n");
  // An unknown report name returns an empty string and writes a one-line notice to stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(board->DumpStats("foo"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Board statistics 'foo' not supported\n");
}

TEST_F(XrtDetectTest, MapperValuesAndTheBarWordDump) {
  DnaImage();
  auto board = Routed();
  // Mapper 1 is engine 0 of cluster 1.
  card.IndirectWrite(0x11000000u | 0xFF01C, 0x1);
  card.IndirectWrite(0x11000000u | 0xFF018, 0x2);
  EXPECT_EQ(board->DumpStats("mapper-reads1"), "0x100000002");
  EXPECT_EQ(board->DumpStats("MAPPER-reads1"), "n/a") << "the names compare exactly";
  EXPECT_EQ(board->DumpMapperValue("mapper-reads2"), "n/a") << "only two mappers";

  // Each of the first sixteen words holds 0xA0000000 ORed with its own address, so any misplaced
  // word shows up in the dump.
  for (uint32_t a = 0; a < 0x40; a += 4) card.SetWord(a, 0xA0000000u | a);
  testing::internal::CaptureStdout();
  // The end address is exclusive: 0 to 0x3C dumps the fifteen words 0x00 to 0x38, eight per row,
  // each row led by its four-digit hex address.
  board->DebugDumpRegisters(0, 0x3C);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0000 | a0000000 a0000004 a0000008 a000000c a0000010 a0000014 a0000018 a000001c\n"
            "0020 | a0000020 a0000024 a0000028 a000002c a0000030 a0000034 a0000038");
  testing::internal::CaptureStdout();
  // A start inside a row pads each skipped position with nine spaces. Here only 0x20 is skipped,
  // before 0x24 to 0x2C.
  board->DebugDumpRegisters(0x24, 0x30);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0020 |          a0000024 a0000028 a000002c\n");
}

TEST_F(XrtDetectTest, MapperStatisticsReadTheSelectedEnginesForBothMates) {
  card.SetWord(BoardXrt::kRegNumClusters, 2);
  // Engine arguments read as cluster, engine, AFU and then two more. This gives three mapper
  // engines, at 0x10000000, 0x10100000 and 0x11000000.
  Engine(0, 0, 0, 0, 2);
  Engine(0, 1, 0, 3, 2);
  Engine(1, 0, 0, 0, 2);
  for (uint32_t base : {0x10000000u, 0x10100000u, 0x11000000u}) {
    // Each engine's read counter is low word 5 and high word 1, that is 0x100000005. Its aux count
    // is 7.
    card.IndirectWrite(base + 0x18, 5);
    card.IndirectWrite(base + 0x1C, 1);
    card.IndirectWrite(base + 0x20, 7);
    card.IndirectWrite(base + 0x417B0, 3);  // first entry of histogram 4, either mate
  }
  auto board = Routed();
  veva::IpDriver::mapper_stats_t stats;
  stats.clear();
  // Mask bit i selects the i-th mapper engine in cluster order, so 0b101 picks the first and third
  // engines. Their sums are 2 x 0x100000005 reads and 7 + 7 = 14 aux.
  board->GetMapperStats(stats, 0b101);
  EXPECT_EQ(stats.reads, 2 * 0x100000005ull) << "engines one and three";
  EXPECT_EQ(stats.aux_count, 14u);
  ASSERT_EQ(stats.trimmer.hist3.size(), 2u);
  // The histogram word is the same whatever the mate select is. Each mate therefore sums 3 from
  // each of the two engines, giving 6.
  EXPECT_EQ(stats.trimmer.hist3[0], std::make_pair(uint64_t{6}, uint64_t{6})) << "both mates of both engines";
  EXPECT_EQ(card.IndirectRead(0x11000000u + 0x80350), 1u) << "the mate select ends on the second mate";
  EXPECT_EQ(stats.trimmer.hist0[0].first, 0u) << "read statistics not wanted: histograms 1 to 3 untouched";
  (void)ExpectVevaError([&] {
    veva::IpDriver::hmm_config_t config;
    board->GetHmmConfig(config, 0);
  }, kUnit, " -- No HMM cluster found");
}

// ----------------------------------------------------------------- register dumps

// A sink that keeps what a dump hands it: titles, and registers with names.
class RecordingDumper : public veva::Board::RegDumper {
 public:
  // Every section title is kept in the order the dump begins its sections.
  void BeginSection(const std::string& title) override { titles.push_back(title); }
  // Named values are dropped; only registers are checked.
  void NamedValue(const std::string&, const std::string&) override {}
  // Each register is tagged with the most recent title as its section, or an empty section if none
  // has begun.
  void Register(uint32_t address, uint32_t value, const std::string& name) override {
    registers.push_back({address, value, name, titles.empty() ? "" : titles.back()});
  }
  struct Entry {
    uint32_t address;
    uint32_t value;
    std::string name;
    std::string section;
  };
  // True if any recorded register, in any section, has this address.
  bool Has(uint32_t address) const {
    return std::any_of(registers.begin(), registers.end(), [&](const Entry& e) { return e.address == address; });
  }
  // Returns the registers whose section title equals this one exactly, in the order they were
  // dumped.
  std::vector<Entry> In(const std::string& section) const {
    std::vector<Entry> out;
    for (const auto& e : registers)
      if (e.section == section) out.push_back(e);
    return out;
  }
  std::vector<std::string> titles;
  std::vector<Entry> registers;
};

// Queue-block words that remember every offset read; unset words read as
// their offset.
class QueueWords : public veva::SimRegion {
 public:
  // Every read offset is logged so a test can prove that some word was never touched.
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    const auto it = words.find(offset);
    // Unset words return 0x2000 plus their offset. With the region mapped at 0x2000, that equals
    // the word's card address.
    return it == words.end() ? 0x2000 + offset : it->second;
  }
  void Write(uint32_t offset, uint32_t value) override { words[offset] = value; }
  std::vector<uint32_t> reads;
  std::map<uint32_t, uint32_t> words;
};

TEST_F(XrtDetectTest, QueueBlockAndCommonDumpsNeverPopADescriptor) {
  veva::SimImageLayout layout;
  // The layout is given no QCB base before the queue-word region below is added.
  layout.qcbBase = veva::SimImageLayout::kNoQcb;
  card.SetLayout(layout);
  auto queues = std::make_shared<QueueWords>();
  // The region spans 0x2000 to 0x2FFF: sixteen stream blocks of 0x100 bytes, with stream s at
  // 0x2000 + 0x100 * s.
  card.AddRegion(0x2000, 0x1000, queues);
  card.SetWord(BoardXrt::kRegNumStreams, 3);
  // Offset 0x200 is the first word of stream 2's block, at 0x2200.
  queues->words[0x200] = 0xDEADBEEF;  // stream 2 has no block
  auto board = Routed();

  testing::internal::CaptureStdout();
  // A negative stream prints nothing.
  board->DebugDumpQcbRegisters(-1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string want;
  char word[16];
  // The expected dump is stream 1's 64 words, 0x2100 to 0x21FC: eight rows of eight, each row
  // opened by " |" with no address, plus one blank line at the end.
  for (uint32_t row = 0; row < 8; ++row) {
    want += " |";
    for (uint32_t k = 0; k < 8; ++k) {
      std::snprintf(word, sizeof word, " %08x", 0x2100 + 4 * (row * 8 + k));
      want += word;
    }
    want += "\n";
  }
  testing::internal::CaptureStdout();
  board->DebugDumpQcbRegisters(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want + "\n");

  queues->reads.clear();
  RecordingDumper dumper;
  board->DebugDumpCommonRegisters(dumper);
  ASSERT_FALSE(queues->reads.empty());
  // No common-dump read may land on a word whose low byte is 0xC0. Each stream's block is read as
  // its other 63 words, which is why the counts below are multiples of 63.
  for (const uint32_t offset : queues->reads) EXPECT_NE(offset & 0xFFu, 0xC0u) << std::hex << offset;
  ASSERT_FALSE(dumper.titles.empty());
  EXPECT_EQ(dumper.titles.back(), "HW queues");
  const auto hw = dumper.In("HW queues");
  EXPECT_EQ(hw.size(), 2u * 63) << "two streams of 63 words; stream 2 stops at its first word";
  std::vector<std::string> names;
  for (const auto& e : hw) {
    EXPECT_EQ(e.value, e.address);
    if (!e.name.empty()) names.push_back(e.name);
  }
  // Each dumped stream carries exactly four named registers, in the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"Stream 0 input desc", "Stream 0 output buffer", "Stream 0 output desc",
                                             "Stream 0 perf", "Stream 1 input desc", "Stream 1 output buffer",
                                             "Stream 1 output desc", "Stream 1 perf"}));

  // A card claiming more streams than the board addresses: only the queue blocks.
  card.SetWord(BoardXrt::kRegNumStreams, 0x40);
  RecordingDumper many;
  board->DebugDumpCommonRegisters(many);
  const auto all = many.In("HW queues");
  // Sixteen blocks fit below 0x3000. Stream 2 still stops at its first word, which leaves 15 x 63
  // entries however many streams the card claims.
  EXPECT_EQ(all.size(), 15u * 63);
  for (const auto& e : all) EXPECT_LT(e.address, 0x3000u);
  card.SetWord(BoardXrt::kRegNumStreams, 0);
  RecordingDumper none;
  // With zero streams the "HW queues" section is still opened but stays empty.
  board->DebugDumpCommonRegisters(none);
  EXPECT_EQ(none.titles.back(), "HW queues");
  EXPECT_TRUE(none.In("HW queues").empty());
}

TEST_F(XrtDetectTest, ClusterDumpWalksEachEngineAndItsAfuBlock) {
  // Cluster 0 holds an HMM engine, an engine with an AFU number of no known type, and an SmW
  // engine.
  card.SetWord(BoardXrt::kRegNumClusters, 3);
  Engine(0, 0, 3, 0, 2);     // HMM
  Engine(0, 1, 0x25, 0, 2);  // no such AFU
  Engine(0, 2, 12, 0, 2);    // SmW
  const uint32_t e0 = 0x10000000u;
  const uint32_t e1 = 0x10100000u;
  // Engine 1's common words end at its fifth.
  card.IndirectWrite(e1 + 0xFF010, 0xDEADBEEF);
  // HMM: a hole ends the first range; the last ranges end before 0x2000 and 0x2500.
  card.IndirectWrite(e0 + 0x20, 0xDEADBEEF);
  // This word lies just past the last HMM range, so it must not be dumped.
  card.IndirectWrite(e0 + 0x2500, 7);
  // Cluster 1's engine count reads as the absent marker, so that cluster dumps nothing.
  card.IndirectWrite(0x11000000u | BoardXrt::kEngineCount, 0xDEADBEEF);
  auto board = Routed();
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  EXPECT_EQ(dumper.titles, (std::vector<std::string>{"ARCH2 Cluster #0, engine #0 common registers",
                                                     "ARCH2 Cluster #0, engine #0 HMM-specific registers",
                                                     "HMM (ARCH2 common)", "HMM",
                                                     "ARCH2 Cluster #0, engine #1 common registers",
                                                     "ARCH2 Cluster #0, engine #1 ?afutype?-specific registers",
                                                     "ARCH2 Cluster #0, engine #2 common registers",
                                                     "ARCH2 Cluster #0, engine #2 SmW-specific registers",
                                                     "SMW (ARCH2 common)", "SWM"}));
  EXPECT_EQ(dumper.In("ARCH2 Cluster #0, engine #0 common registers").size(), 128u);
  EXPECT_EQ(dumper.In("ARCH2 Cluster #0, engine #1 common registers").size(), 4u);
  EXPECT_EQ(dumper.In("HMM (ARCH2 common)").size(), 64u);
  const auto hmm = dumper.In("HMM");
  // 8 + 32 + 0x400 + 0x140 adds the cut first range, a 32-word range, 0x400 words ending at 0x1FFC
  // and 0x140 words from 0x2000 to 0x24FC.
  EXPECT_EQ(hmm.size(), 8u + 32 + 0x400 + 0x140);
  EXPECT_TRUE(dumper.Has(e0 + 0x1FFC));
  EXPECT_TRUE(dumper.Has(e0 + 0x24FC));
  EXPECT_FALSE(dumper.Has(e0 + 0x2500));
  EXPECT_EQ(dumper.In("SWM").size(), 14u);
  // An unknown AFU still gets a titled specific section, but nothing is dumped under it.
  EXPECT_TRUE(dumper.In("ARCH2 Cluster #0, engine #1 ?afutype?-specific registers").empty());

  RecordingDumper none;
  board->DebugDumpClusterRegisters(1, none);  // engine count reads 0xDEADBEEF
  board->DebugDumpClusterRegisters(2, none);  // no engines
  board->DebugDumpClusterRegisters(3, none);  // past the card's clusters
  EXPECT_TRUE(none.titles.empty());
  EXPECT_TRUE(none.registers.empty());
}

TEST_F(XrtDetectTest, ClusterDumpOfRansGraphAndDeepEnginesLeavesAbsentAndEmptyWordsOut) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  Engine(0, 0, 5, 0, 2);  // rANS
  Engine(0, 1, 6, 0, 2);  // graph
  Engine(0, 2, 7, 0, 2);  // deep engine
  const uint32_t rans = 0x10000000u;
  const uint32_t graph = 0x10100000u;
  const uint32_t deep = 0x10200000u;
  // rANS: its range 0-0x80 stops at the first absent word.
  card.IndirectWrite(rans + 0x44, 0xDEADBEEF);
  // Graph: absent words are left out, the walk goes on to the 1024th word.
  card.IndirectWrite(graph + 0x10, 0xDEADBEEF);
  card.IndirectWrite(graph + 0xFFC, 0xDEADBEEF);
  // 0x1000 is the 1025th word, outside the walk.
  card.IndirectWrite(graph + 0x1000, 5);
  // Deep engine: 15 pages of 256 words; empty and absent words left out.
  card.IndirectWrite(deep, 0xFADED007);
  card.IndirectWrite(deep + 0xE000 + 0x3FC, 0xDEADBEEF);
  // Pages step by 0x1000 but hold 256 words (0x400 bytes), so page 1 ends at 0x13FC and 0x1400 is
  // not read.
  card.IndirectWrite(deep + 0x1400, 5);  // past page 1's words
  // 0xF000 would begin a sixteenth page, one more than the walk covers.
  card.IndirectWrite(deep + 0xF000, 5);  // a sixteenth page
  auto board = Routed();
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  // Builds the AFU-specific section title from the AFU name, matching the titles the dump emits.
  auto title = [](int e, int afu) {
    return "ARCH2 Cluster #0, engine #" + std::to_string(e) + " " + veva::VEVA_GetAfuName(afu) + "-specific registers";
  };
  EXPECT_EQ(dumper.titles, (std::vector<std::string>{
                               "ARCH2 Cluster #0, engine #0 common registers", title(0, veva::kAfuRans),
                               "rANS (ARCH2 common)", "rANS", "ARCH2 Cluster #0, engine #1 common registers",
                               title(1, veva::kAfuGraph), "ARCH2 Cluster #0, engine #2 common registers",
                               title(2, veva::kAfuDeepKpz)}));
  EXPECT_EQ(dumper.In("rANS (ARCH2 common)").size(), 64u);
  EXPECT_EQ(dumper.In("rANS").size(), 17u) << "words 0-0x40, then the absent word ends the range";

  const auto g = dumper.In(title(1, veva::kAfuGraph));
  EXPECT_EQ(g.size(), 1022u);
  EXPECT_EQ(g.front().address, graph);
  EXPECT_EQ(g.back().address, graph + 0xFF8);
  EXPECT_FALSE(dumper.Has(graph + 0x10));

  const auto d = dumper.In(title(2, veva::kAfuDeepKpz));
  EXPECT_EQ(d.size(), 15u * 256 - 2);
  EXPECT_FALSE(dumper.Has(deep));
  EXPECT_TRUE(dumper.Has(deep + 0x4));
  EXPECT_TRUE(dumper.Has(deep + 0x13FC));
  EXPECT_FALSE(dumper.Has(deep + 0x1400)) << "a page is 256 words of a 4 KiB step";
  EXPECT_TRUE(dumper.Has(deep + 0xE3F8));
  EXPECT_FALSE(dumper.Has(deep + 0xF000));
}

TEST_F(XrtDetectTest, MapperEngineDumpLeavesTheTablesOutUnlessAllIsAsked) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  Engine(0, 0, 0, 0, 2);
  auto board = Routed();
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  ASSERT_GE(dumper.titles.size(), 3u);
  EXPECT_EQ(dumper.titles[1], "ARCH2 Cluster #0, engine #0 DNA mapper-specific registers");
  auto has = [](const RecordingDumper& d, const std::string& part) {
    return std::any_of(d.titles.begin(), d.titles.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  // By default a mapper engine's dump leaves out the CRC table and the trimmer read statistics.
  EXPECT_FALSE(has(dumper, "CRC Table"));
  EXPECT_FALSE(has(dumper, "Trimmer Read Stats"));
  RecordingDumper all;
  // m_dumpAll makes the dump include those tables, and each CRC table section must then hold
  // registers.
  all.m_dumpAll = true;
  board->DebugDumpClusterRegisters(0, all);
  EXPECT_TRUE(has(all, "CRC Table"));
  EXPECT_GT(all.registers.size(), dumper.registers.size());
  for (const auto& t : all.titles) {
    if (t.find("CRC Table") != std::string::npos) {
      EXPECT_FALSE(all.In(t).empty()) << t;
    }
  }
}

TEST_F(XrtDetectTest, AttachSetsTheSmwAndHmmFlushControlsByAfu) {
  card.SetWord(BoardXrt::kRegNumClusters, 1);
  Engine(0, 0, 3, 0, 2);   // HMM
  Engine(0, 1, 12, 0, 2);  // SmW
  const uint32_t hmm = 0x10000000u;
  const uint32_t smw = 0x10100000u;
  // The SmW control word is preset to 9 so that its clearing on attach can be seen.
  card.IndirectWrite(smw + BoardXrt::kEngineControl, 9);
  Register(getpid());
  auto owned = Routed();
  // The board offers the HMM AFU and AFU 2.
  owned->AddAfus(1u << veva::kAfuHmm | 1u << 2);
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  veva::rxtx_config_t config = SmallBuffers();
  config.rxPacketSize = 0x40;
  veva::Connection* conn = veva::Board::Attach(veva::kAfuHmm, 1, config, false);
  ASSERT_NE(conn, nullptr);
  // Attaching to HMM writes each engine's config word as a count times 250: 1000 x 250 for the HMM
  // engine and 100 x 250 for the SmW engine.
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineConfig), 250000u) << "1000 x 250";
  // The HMM parameter word takes the connection's receive packet size of 0x40.
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineHmmParameter), 0x40u) << "the receive packet size";
  EXPECT_EQ(card.IndirectRead(smw + BoardXrt::kEngineConfig), 25000u) << "100 x 250";
  EXPECT_EQ(card.IndirectRead(smw + BoardXrt::kEngineControl), 0u) << "no SmW cluster routed";
  veva::Board::Detach(conn);

  config.rxPacketSize = 0x80;
  // Attaching AFU 2 writes zero into both config words. The HMM parameter keeps 0x40 even though
  // this packet size is 0x80.
  conn = veva::Board::Attach(2, 1, config, false);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineConfig), 0u);
  EXPECT_EQ(card.IndirectRead(hmm + BoardXrt::kEngineHmmParameter), 0x40u) << "a zero period leaves it alone";
  EXPECT_EQ(card.IndirectRead(smw + BoardXrt::kEngineConfig), 0u);
  veva::Board::Detach(conn);
}

TEST_F(XrtDetectTest, SimpleLoopbackWritesEngineZeroOfTheStreamsCluster) {
  auto board = Routed();
  // Engine id 0x13 puts stream 2 in cluster 1. The loopback word of that cluster's engine 0 is at
  // 0x11000000 + 0xFF020 = 0x110FF020.
  card.SetEngineId(2, 0x13);  // cluster 1
  board->ConfigSimpleLoopback(2, 0x5);
  EXPECT_EQ(card.IndirectRead(0x110FF020u), 0x5u);
  // An id of all ones routes stream 3 nowhere, so its write goes to cluster 0's 0x100FF020.
  card.SetEngineId(3, 0xFFFFFFFFu);
  board->ConfigSimpleLoopback(3, 0x6);
  EXPECT_EQ(card.IndirectRead(0x100FF020u), 0x6u) << "an unrouted stream means cluster 0";
  (void)ExpectVevaError([&] { board->ConfigSimpleLoopback(4, 1); }, kUnit, " -- Invalid stream 4 (max is 4)");
  // An image before the second architecture has no such control: nothing is
  // written, not even for a stream the board does not have.
  board->Arch(20);
  card.ClearIndirectWrites();
  board->ConfigSimpleLoopback(2, 0x7);
  board->ConfigSimpleLoopback(9, 0x7);
  EXPECT_TRUE(card.IndirectWrites().empty());
}

TEST_F(XrtDetectTest, LoopbackCountersComeFromTheClusterServingTheStream) {
  auto board = Routed();
  // Counter words 0xFF140-0xFF15C of both clusters; 0xFF148 is not a counter.
  for (uint32_t c = 0; c < 2; ++c) {
    // Word k of cluster c holds (c << 8) | k, so each counter shows which cluster and which word
    // it came from.
    for (uint32_t k = 0; k < 8; ++k) card.IndirectWrite(0x100FF140u + (c << 24) + 4 * k, c << 8 | k);
  }
  card.SetEngineId(1, 0x12);         // cluster 1, engine 2
  card.SetEngineId(2, 0xFFFFFFFFu);  // unrouted: cluster 0
  struct Case {
    unsigned stream;
    uint32_t cluster;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 0}}) {
    veva::IpDriver::loopback_stats_t stats;
    EXPECT_TRUE(board->DebugGetLoopbackStats(stats, c.stream));
    const uint32_t g = c.cluster << 8;
    // In the expected order, word 0 fills both the first and second counters and word 2 (0xFF148)
    // never appears. Words 3 to 7 follow.
    const std::vector<uint64_t> want = {g | 0, g | 0, g | 1, g | 3, g | 4, g | 5, g | 6, g | 7};
    EXPECT_EQ(std::vector<uint64_t>(std::begin(stats.counters), std::end(stats.counters)), want) << c.stream;
  }
  veva::IpDriver::loopback_stats_t stats;
  stats.counters[0] = 9;
  (void)ExpectVevaError([&] { (void)board->DebugGetLoopbackStats(stats, 4); }, kUnit,
                        " -- Invalid stream 4 (max is 4)");
  EXPECT_EQ(stats.counters[0], 0u) << "zeroed before the check";
  board->Arch(20);
  // On an architecture-20 image the call returns false, and the record is still cleared first.
  stats.counters[3] = 9;
  EXPECT_FALSE(board->DebugGetLoopbackStats(stats, 1));
  EXPECT_EQ(stats.counters[3], 0u);
}

TEST_F(XrtDetectTest, MapperControlsReachEveryMapperEngineInClusterOrder) {
  card.SetWord(BoardXrt::kRegNumClusters, 2);
  Engine(0, 0, 0, 0, 2);  // DNA mapper
  Engine(0, 1, 3, 0, 2);  // HMM
  Engine(1, 0, 0, 3, 2);  // RNA mapper
  Engine(1, 1, 0, 0, 2);  // DNA mapper
  // In cluster order, mappers are cluster 0 engine 0, cluster 1 engine 0 and cluster 1 engine 1.
  // The HMM engine between them gets no mapper writes.
  const std::vector<uint32_t> mappers = {0x10000000u, 0x11000000u, 0x11100000u};
  const uint32_t hmm = 0x10100000u;
  auto board = Routed();
  auto words = [&](uint32_t offset) {
    std::vector<uint32_t> v;
    for (uint32_t b : mappers) v.push_back(card.IndirectRead(b + offset));
    return v;
  };
  using V = std::vector<uint32_t>;
  board->ConfigEnableEnTags(true);
  // Enabling tags numbers the mappers 1, 2, 3 in that order; disabling writes zero to each.
  EXPECT_EQ(words(BoardXrt::kEngineTagId), (V{1, 2, 3}));
  board->ConfigEnableEnTags(false);
  EXPECT_EQ(words(BoardXrt::kEngineTagId), (V{0, 0, 0}));

  struct Clusters {
    int count;
    uint32_t value;
  };
  // The control word is a mask of the low count bits: 3 gives 0x7, 31 gives 0x7FFFFFFF and 32
  // gives all ones. Zero and negative counts give 0.
  for (const Clusters& c : {Clusters{0, 0}, Clusters{3, 0x7}, Clusters{31, 0x7FFFFFFF}, Clusters{32, 0xFFFFFFFF},
                            Clusters{-1, 0}}) {
    board->ConfigEnableClusters(c.count);
    EXPECT_EQ(words(BoardXrt::kEngineControl), (V{c.value, c.value, c.value})) << c.count;
  }

  // The configuration bits only accumulate: "off" writes the word again as it is.
  struct Step {
    const char* name;
    std::function<void()> call;
    uint32_t config;
  };
  const std::vector<Step> steps = {
      {"order on", [&] { board->ConfigPreserveMapAlignOrder(true); }, 0x1},
      {"order off", [&] { board->ConfigPreserveMapAlignOrder(false); }, 0x1},
      {"new input format on", [&] { board->ConfigUseNewInputVBAMFormat(true); }, 0x10001},
      {"new input format off", [&] { board->ConfigUseNewInputVBAMFormat(false); }, 0x10001},
  };
  for (const auto& step : steps) {
    // Corrupting one engine's config word shows that each call rewrites every mapper with the
    // board's stored value, not the card's current word.
    card.IndirectWrite(mappers[1] + BoardXrt::kEngineConfig, 0xAAAA);
    step.call();
    // Bit 0 is the alignment order flag and bit 16 the new input format flag. After both are set,
    // 0x10001 remains.
    EXPECT_EQ(words(BoardXrt::kEngineConfig), (V{step.config, step.config, step.config})) << step.name;
    EXPECT_EQ(board->MapperConfig(), step.config) << step.name;
  }
  for (uint32_t offset : {BoardXrt::kEngineTagId, BoardXrt::kEngineControl, BoardXrt::kEngineConfig}) {
    EXPECT_EQ(card.IndirectRead(hmm + offset), 0u) << "the HMM engine is no mapper: " << std::hex << offset;
  }
}

// Quality histograms of a mapper engine: where each lies and how many
// 64-bit entries it has, in the order the record lists them.
struct QcHistogram {
  // Points at the record's vector for this histogram.
  std::vector<uint64_t> veva::IpDriver::fastqc_data_t::*counts;
  // Byte offset of the histogram inside a mapper engine's window.
  uint32_t offset;
  // Number of 8-byte entries, so the last entry lies at offset + 8 * (entries - 1).
  size_t entries;
};
const std::vector<QcHistogram> kQcHistograms = {
    {&veva::IpDriver::fastqc_data_t::counts64, 0x41400, 64},
    {&veva::IpDriver::fastqc_data_t::counts1024, 0x42000, 1024},
    {&veva::IpDriver::fastqc_data_t::counts1280, 0x44000, 1280},
    {&veva::IpDriver::fastqc_data_t::counts256, 0x46800, 256},
    {&veva::IpDriver::fastqc_data_t::counts101a, 0x47400, 101},
    {&veva::IpDriver::fastqc_data_t::counts101b, 0x47000, 101},
    {&veva::IpDriver::fastqc_data_t::counts4096, 0x48000, 4096},
    {&veva::IpDriver::fastqc_data_t::counts16384, 0x60000, 16384},
};

TEST_F(XrtDetectTest, QualityHistogramsAddUpEveryMapperEngineForTheAskedMate) {
  card.SetWord(BoardXrt::kRegNumClusters, 2);
  Engine(0, 0, 0, 0, 2);  // DNA mapper
  Engine(0, 1, 3, 0, 2);  // HMM: never read
  Engine(1, 0, 0, 3, 2);  // RNA mapper
  const std::vector<uint32_t> mappers = {0x10000000u, 0x11000000u};
  for (size_t m = 0; m < mappers.size(); ++m) {
    const uint32_t b = mappers[m];
    // Header word 0x8034C gets 0x70 + m and flags word 0x417A8 gets 1 << m, so each engine's
    // contribution can be told apart.
    card.IndirectWrite(b + 0x8034C, 0x70 + static_cast<uint32_t>(m));
    card.IndirectWrite(b + 0x417A8, 1u << m);
    // The first and the last entry of each histogram; the word after the
    // last belongs to no histogram of this one.
    for (const auto& h : kQcHistograms) {
      // The first entry becomes (1 << 32) | (m + 1), from low word m + 1 and high word 1. The last
      // entry's low word becomes 10.
      card.IndirectWrite(b + h.offset, static_cast<uint32_t>(m + 1));
      card.IndirectWrite(b + h.offset + 4, 1);
      card.IndirectWrite(b + h.offset + static_cast<uint32_t>(8 * (h.entries - 1)), 10);
    }
  }
  // The HMM engine's header is set to 0x99; it must never appear in the result.
  card.IndirectWrite(0x10100000u + 0x8034C, 0x99);
  auto board = Routed();
  // Builds an empty record with each histogram already sized, plus the 16-entry histogram that no
  // mapper fills.
  auto fresh = [] {
    veva::IpDriver::fastqc_data_t data;
    for (const auto& h : kQcHistograms) (data.*h.counts).assign(h.entries, 0);
    data.counts16.assign(16, 0);
    return data;
  };
  struct Case {
    const char* name;
    int arch;
    int mask;
    bool firstMate;
    bool read;
  };
  // Only bit 0 of the mask decides whether anything is read, and an architecture-20 image reads
  // nothing.
  const std::vector<Case> cases = {
      {"first mate", 21, 1, true, true},       {"second mate, other bits ignored", 21, 0xF, false, true},
      {"bit 0 clear", 21, 2, true, false},     {"older image", 20, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board->Arch(c.arch);
    card.ClearIndirectWrites();
    veva::IpDriver::fastqc_data_t data = fresh();
    data.flags = 0x100;
    board->GetFastQcData(data, c.firstMate, c.mask);
    if (!c.read) {
      // Without a read the record keeps its empty header, its flags and zero counts, and no mate
      // select is written.
      EXPECT_TRUE(card.IndirectWrites().empty());
      EXPECT_EQ(data.header, veva::IpDriver::kFastQcEmptyHeader);
      EXPECT_EQ(data.flags, 0x100u);
      EXPECT_EQ(data.counts64[0], 0u);
      continue;
    }
    using W = std::pair<unsigned, uint32_t>;
    const uint32_t mate = c.firstMate ? 0 : 1;
    // Each mapper's mate select at 0x80350 is written once, in cluster order: 0 for the first
    // mate, 1 for the second.
    EXPECT_THAT(card.IndirectWrites(), testing::ElementsAre(W{mappers[0] + 0x80350, mate}, W{mappers[1] + 0x80350, mate}));
    // The header is overwritten per engine, so the last engine's 0x71 remains.
    EXPECT_EQ(data.header, 0x71u) << "the last engine's header";
    // Flags add up: 0x100 + 1 + 2 = 0x103.
    EXPECT_EQ(data.flags, 0x103u) << "flags of both engines added to what was there";
    for (const auto& h : kQcHistograms) {
      const auto& counts = data.*h.counts;
      // Entries add across engines: the first is (2 << 32) + 3 and the last 10 + 10 = 20. Every
      // other entry stays zero.
      EXPECT_EQ(counts[0], (1ull << 32 | 1) + (1ull << 32 | 2)) << h.offset;
      EXPECT_EQ(counts[h.entries - 1], 20u) << h.offset;
      EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), static_cast<long>(h.entries - 2)) << h.offset;
    }
    EXPECT_EQ(std::count(data.counts16.begin(), data.counts16.end(), 0u), 16) << "not a mapper histogram";
  }
}

TEST_F(XrtDetectTest, RouteStreamAttachesTheStreamItRoutesOnlyWhenAsked) {
  DnaImage();
  Register(getpid());
  auto owned = Routed();
  RoutedXrt* board = owned.get();
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(owned.release()));
  card.SetHostMemory(&veva::HostBufferObjectMemory);
  // AFU detection on engine 0 must succeed before routing is tried.
  ASSERT_EQ(board->ConfigDetectAfu(0), 0);
  board->RouteClearOneStream(3);
  const veva::rxtx_config_t config = SmallBuffers();
  // With no HMM engine, routing fails and nothing is attached.
  EXPECT_EQ(board->RouteStream(veva::kAfuHmm, config, true), nullptr) << "no HMM engine to route";
  EXPECT_EQ(board->GetAttachedCount(), 0);
  // Without the attach flag, AFU 6 is routed to stream 3 but no connection is returned.
  EXPECT_EQ(board->RouteStream(6, config, false), nullptr) << "routed but not attached";
  EXPECT_EQ(Route(3), 0x02u);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  board->RouteClearOneStream(3);
  // With the flag set, the same route comes back as a connection on stream 3 for AFU 6. The card's
  // reference clock register then reads 250000000, and the board counts one attachment until it is
  // detached.
  veva::Connection* conn = board->RouteStream(6, config, true);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Route(3), 0x02u);
  EXPECT_EQ(conn->GetVstreamId(), 3);
  EXPECT_EQ(conn->AfuId(), 6);
  EXPECT_EQ(card.Read(BoardXrt::kRegRefClock), 250000000u);
  EXPECT_EQ(board->GetAttachedCount(), 1);
  veva::Board::Detach(conn);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

}  // namespace
}  // namespace xrt_board_test
