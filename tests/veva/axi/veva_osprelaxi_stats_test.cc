// The AXI board's statistics and register dumps, and its partial
// reconfiguration, over the software card.
#include "veva/axi/veva_osprelaxi_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/axi/card_backed_board.h"
#include "veva/connection/packet_settings.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/dma_test_support.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/linux/memory_info.h"
#include "veva/registers/mapper_register.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_i2c.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/sim_board/sim_pr.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/axi/axi_board_test_support.h"

namespace axi_board_test {
namespace {

// ------------------------------------------------------ statistics and dumps

TEST_F(AxiEngineImageTest, ClusterEnableGoesToTheMapperClustersOnly) {
  // The word at 0x8008 is the count the downloads check (5 is later refused as an invalid number
  // of engines), and 0x8044 is the stream count the dumps read. Both are four here.
  card.SetWord(0x8008, 4);
  card.SetWord(0x8044, 4);
  // Only clusters 0 and 1 get 0x11 in their word at offset 0x08. The enable call asks for four
  // clusters, yet the expected 0x3 in 0x8100 sets just bits 0 and 1, one bit per marked cluster.
  for (unsigned c = 0; c < 2; ++c) card.IndirectWrite(BoardOsprelAxi::ClusterBase(c) + 0x08, 0x11);
  auto board = Card();
  (void)board->ConfigDetectAfu(-1);
  board->ConfigEnableClusters(4);
  EXPECT_EQ(card.Read(0x8100), 0x3u);
  // Engine 1's entry differs in its third field: 9, where engines 0 and 2 hold 0. Only those two
  // engines receive the enable write.
  EngineImage(1, 2, {{0, 0, 0, 0, 2}, {0, 1, 9, 0, 2}, {0, 2, 0, 4, 2}});
  auto engines = EngineLayoutBoard();
  (void)engines->ConfigDetectAfu(-1);
  engines->ConfigEnableClusters(3);
  using W = std::pair<unsigned, uint32_t>;
  // Each enabled engine gets exactly one write of 7 to its own 0xFF020 word, in engine order.
  // ElementsAre also proves that no write reached engine 1.
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(W{BoardOsprelAxi::EngineBase(0, 0) + 0xFF020, 7},
                                                 W{BoardOsprelAxi::EngineBase(0, 2) + 0xFF020, 7}));
}

TEST_F(AxiEngineImageTest, QualityHistogramsSumTheMapperEnginesOfTheSelectedMate) {
  EngineImage(1, 2, {{0, 0, 0, 0, 2}, {0, 1, 0, 0, 2}});
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  // Engine e gets header 0x70+e and flag bit e. It also gets a 64-bit count split into a low word
  // of 5+e and a high word of 1, and a 3 in the first bin of the 101-bin histogram.
  for (unsigned e = 0; e < 2; ++e) {
    const uint32_t base = BoardOsprelAxi::EngineBase(0, e);
    card.IndirectWrite(base + 0x8034C, 0x70 + e);
    card.IndirectWrite(base + 0x417A8, 1u << e);
    card.IndirectWrite(base + 0x41400 + 8, 5 + e);
    card.IndirectWrite(base + 0x41400 + 12, 1);
    card.IndirectWrite(base + 0x47400, 3);
  }
  veva::IpDriver::fastqc_data_t data;
  // The vectors are sized to 64 and 101 bins before the call, so the bins indexed below are in
  // range.
  data.counts64.assign(64, 0);
  data.counts101a.assign(101, 0);
  // Clearing the recorded writes makes the empty check below cover only the mate-2 read.
  card.ClearIndirectWrites();
  board->GetFastQcData(data, false, 2);
  EXPECT_TRUE(card.IndirectWrites().empty());
  // Mate value 2 selects nothing: the header comes back as the empty marker and no engine was
  // written.
  EXPECT_EQ(data.header, veva::IpDriver::kFastQcEmptyHeader);
  board->GetFastQcData(data, false, 1);
  // The header is engine 1's 0x71, not a sum over both engines. The flags 1 and 2 combine to 0x3.
  EXPECT_EQ(data.header, 0x71u);
  EXPECT_EQ(data.flags, 0x3u);
  // Each engine's pair is joined as high<<32 | low before summing: (2^32+5)+(2^32+6) = 2^33+11.
  // The 101-bin count is 3+3 = 6.
  EXPECT_EQ(data.counts64[1], (1ull << 32 | 5) + (1ull << 32 | 6));
  EXPECT_EQ(data.counts101a[0], 6u);
  using W = std::pair<unsigned, uint32_t>;
  // The mate-1 read leaves one write of 1 at 0x80350 on each engine, engine 0 first.
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(W{BoardOsprelAxi::EngineBase(0, 0) + 0x80350, 1},
                                                 W{BoardOsprelAxi::EngineBase(0, 1) + 0x80350, 1}));
}

TEST_F(AxiEngineImageTest, StreamCountersDropTheirLowBitsAndScaleTheByteCounts) {
  PlainQueueWords();
  auto board = Card();
  board->SetArch(21);
  // Two streams, so indexes 0 and 1 are valid and 2 is rejected below.
  card.SetWord(0x8044, 2);
  board->RouteClear();
  // Stream 1's block starts at 0x2100. The values 0x1F, 0x1237 and 0x10 come back as active_ctr
  // 0x10, ibytes 0x12300 and obytes 0x100. That fits clearing the low four bits and multiplying
  // byte counts by 16 (0x1230 × 16 = 0x12300, 0x10 × 16 = 0x100).
  card.SetWord(0x2100 + 0xE0, 0x1F);
  card.SetWord(0x2100 + 0xEC, 0x1237);
  card.SetWord(0x2100 + 0xFC, 0x10);
  veva::IpDriver::stream_stats_t st;
  EXPECT_EQ(board->DebugGetStreamStats(st, 1), 1);
  EXPECT_EQ(st.active_ctr, 0x10u);
  EXPECT_EQ(st.ibytes, 0x12300u);
  EXPECT_EQ(st.obytes, 0x100u);
  // st is zeroed even though this call throws, as the ibytes check after it shows.
  veva_test::ExpectVevaError([&] { (void)board->DebugGetStreamStats(st, 2); }, kUnit, "Invalid stream 2 (max is 2)");
  EXPECT_EQ(st.ibytes, 0u);
  // Each stream contributes an engine column followed by eight counters, labelled with board and
  // stream as b0sN.
  EXPECT_EQ(board->DumpStreamStats("dma2labels"),
            "engine,active_ctr(b0s0),iwait_desc(b0s0),iwait_sys(b0s0),ibytes(b0s0),owait_buff(b0s0),"
            "owait_queue(b0s0),owait_sys(b0s0),obytes(b0s0),engine,active_ctr(b0s1),iwait_desc(b0s1),iwait_sys(b0s1),"
            "ibytes(b0s1),owait_buff(b0s1),owait_queue(b0s1),owait_sys(b0s1),obytes(b0s1)");
  // Values print as unpadded hex with the engine column left empty. Stream 0 is all zero and
  // stream 1 carries the scaled counters.
  EXPECT_EQ(board->DumpStreamStats("dma2"), ",0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,,0x10,0x0,0x0,0x12300,0x0,0x0,0x0,0x100");
  // Only the dma2 keys are served by this call, so plain dma gives an empty string. DumpStats
  // matches case, so DMA2LABELS is empty too.
  EXPECT_EQ(board->DumpStreamStats("dma"), "");
  EXPECT_EQ(board->DumpStats("DMA2LABELS"), "");
}

TEST_F(AxiEngineImageTest, StatisticsDumpsPrintScaledCountersPerKind) {
  PlainQueueWords();
  // Board 1, so the labels below start with B1.
  auto board = Card(1);
  card.SetWord(0x8044, 4);
  card.SetWord(0x20E0, 0x1F);
  card.SetWord(0x20E4, 0x25);
  card.SetWord(0x20E8, 0x31);
  card.SetWord(0x20EC, 0x12345678);
  card.SetWord(0x21FC, 0x12345678);
  const std::string dma = board->DumpStats("dma");
  // Four streams give 15 values joined by 14 newlines, with no newline after the last value.
  EXPECT_EQ(std::count(dma.begin(), dma.end(), '\n'), 14);
  // The first three values are stream 0's active, input-wait and input-throughput counters. 0x1F
  // becomes 0x10, 0x25 and 0x31 give 0x50, and 0x12345678 becomes 0x48d159c0: its low four bits
  // cleared, then multiplied by 4.
  EXPECT_EQ(dma.substr(0, 33), "0x00000010\n0x00000050\n0x48d159c0\n");
  EXPECT_EQ(dma.substr(dma.size() - 10), "0x00000000");
  // Stream 1's 0x21FC word is printed with the same scaling, right after a zero wait value.
  EXPECT_NE(dma.find("\n0x00000000\n0x48d159c0\n"), std::string::npos);
  const std::string labels = board->DumpStats("dma-labels");
  EXPECT_EQ(labels.substr(0, 28), "B1S0 ACTV,B1S0 WAIT DESC IN,");
  EXPECT_EQ(labels.substr(labels.size() - 15), ",B1S3 TPUT OUT\n");
  const std::string all = board->DumpStats("dma-allstreams");
  // The all-streams form prints 31 newlines for the same four streams.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 31);
  // A count of 17 is logged with this message, yet the output keeps the 31 newlines it had with a
  // count of 4.
  card.SetWord(0x8044, 17);
  const std::string capped = board->DumpStats("dma-allstreams");
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 31);
  EXPECT_TRUE(Logged("Number of Streams less than 4 : 17\n"));
  // With no streams, the all-streams dump is empty and the label dump is a bare newline. The plain
  // dump keeps only stream 0's three input values.
  card.SetWord(0x8044, 0);
  EXPECT_EQ(board->DumpStats("dma-allstreams"), "");
  EXPECT_EQ(board->DumpStats("dma-labels"), "\n");
  EXPECT_EQ(board->DumpStats("dma"), "0x00000010\n0x00000050\n0x48d159c0");
  // Keys are matched with case, so DMA is reported on stderr as unsupported and yields an empty
  // string.
  testing::internal::CaptureStderr();
  EXPECT_EQ(board->DumpStats("DMA"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Board statistics 'DMA' not supported\n");
  // A capitalised mapper key is not reported as unsupported; on this board it answers n/a.
  EXPECT_EQ(board->DumpStats("Mapper-reads0"), "n/a");
}

TEST_F(AxiEngineImageTest, MapperCountersAndTrimmerHistogramsComeFromTheSelectedEngines) {
  EngineImage(1, 4, {{0, 0, 0, 0, 2}, {0, 1, 0, 0, 2}, {0, 2, 0, 3, 2}});
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  // Each engine gets a read count split as low word 10+e and high word 1, an auxiliary count
  // 100+e, the value 1000+e at 0x417B0, and 0x1F4 at 0xFF018.
  for (unsigned e = 0; e < 3; ++e) {
    const uint32_t base = BoardOsprelAxi::EngineBase(0, e);
    card.IndirectWrite(base + 0x18, 10 + e);
    card.IndirectWrite(base + 0x1C, 1);
    card.IndirectWrite(base + 0x20, 100 + e);
    card.IndirectWrite(base + 0x417B0, 1000 + e);
    card.IndirectWrite(base + 0xFF018, 0x1F4);
  }
  veva::IpDriver::mapper_stats_t stats;
  stats.clear();
  // Mask 0x5 has bits 0 and 2, so engines 0 and 2 are summed and engine 1 is skipped. That gives
  // reads = (2^32+10)+(2^32+12) and aux = 100+102.
  board->GetMapperStats(stats, 0x5);
  EXPECT_EQ(stats.reads, (1ull << 32 | 10) + (1ull << 32 | 12));
  EXPECT_EQ(stats.aux_count, 100u + 102u);
  // Each engine is read once per mate; the mate select word says which.
  EXPECT_EQ(stats.trimmer.hist3[0], std::make_pair(uint64_t{1000 + 1002}, uint64_t{1000 + 1002}));
  // None of the words set above feed hist0.
  EXPECT_EQ(stats.trimmer.hist0[0], std::make_pair(uint64_t{0}, uint64_t{0}));
  // The value is engine 2's 0x1F4 word, printed as unpadded hex. This layout has engines 0 to 2
  // only, so engine 3's key answers n/a.
  EXPECT_EQ(board->DumpMapperValue("mapper-reads2"), "0x1f4");
  EXPECT_EQ(board->DumpMapperValue("mapper-reads3"), "n/a");
  // DumpStats passes mapper keys on to the same lookup.
  EXPECT_EQ(board->DumpStats("mapper-reads1"), "0x1f4");
  std::vector<veva::IpDriver::counter_pair_t> three(3);
  card.ClearIndirectWrites();
  // The return value equals the number of entries in the vector passed in: 3 here, and 0 for the
  // empty vector below.
  EXPECT_EQ(board->ReadTrimmerStats(three, 0x10000100, false, false), 3u);
  std::vector<veva::IpDriver::counter_pair_t> none;
  EXPECT_EQ(board->ReadTrimmerStats(none, 0x10000100, true, false), 0u);
  // The layout has no HMM engine, so reading an HMM configuration throws.
  veva_test::ExpectVevaError([&] {
    veva::IpDriver::hmm_config_t config;
    board->GetHmmConfig(config, 0);
  }, kUnit, "No HMM cluster found");
}

TEST_F(AxiEngineImageTest, LoopbackCountersComeFromTheRoutedCluster) {
  EngineImage(2, 4, {{0, 0, 8, 0, 2}, {1, 0, 8, 0, 2}});
  // With 0x10 in stream 0's word at 0x20D8, stream 0's counters come from cluster 1's block
  // written below.
  card.SetWord(0x2000 + 0xD8, 0x10);
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  const uint32_t base = BoardOsprelAxi::ClusterBase(1);
  // Cluster 1's eight loopback words at 0xFF140 hold 0x40 to 0x47.
  for (uint32_t i = 0; i < 8; ++i) card.IndirectWrite(base + 0xFF140 + 4 * i, 0x40 + i);
  veva::IpDriver::loopback_stats_t stats;
  EXPECT_EQ(board->DebugGetLoopbackStats(stats, 0), 1);
  EXPECT_THAT(stats.counters, ElementsAre(0x40, 0x40, 0x41, 0x43, 0x44, 0x45, 0x46, 0x47));
  veva_test::ExpectVevaError([&] { (void)board->DebugGetLoopbackStats(stats, 4); }, kUnit,
                             "Invalid stream 4 (max is 4)");
  auto classic = Card(1);
  // A board without the engine layout returns 0 and still zeroes all eight counters.
  EXPECT_EQ(classic->DebugGetLoopbackStats(stats, 0), 0);
  EXPECT_THAT(stats.counters, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
}

TEST_F(AxiEngineImageTest, RangeDumpBlanksWordsBeforeTheFirstOffset) {
  auto board = Card();
  // Each word from 0x8000 to 0x800C holds its own address, so the printed values show which
  // registers were read.
  for (uint32_t r = 0x8000; r < 0x8010; r += 4) card.SetWord(r, r);
  testing::internal::CaptureStdout();
  // The row starts at the aligned 0x8000, which lies before the requested start, so that slot is
  // printed as blanks. The end 0x8010 is excluded, so the row ends with 0x800c.
  board->DebugDumpRegisters(0x8004, 0x8010);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "8000 |          00008004 00008008 0000800c\n");
}

// A sink that keeps what a dump hands it, titles as "# title" lines.
class RecordingDumper : public veva::Board::RegDumper {
 public:
  // Titles and named values share one ordered list, told apart by the "# " prefix. Register names
  // are dropped; only address and value are kept.
  void BeginSection(const std::string& title) override { lines.push_back("# " + title); }
  void NamedValue(const std::string& name, const std::string& value) override { lines.push_back(name + "=" + value); }
  void Register(uint32_t address, uint32_t value, const std::string&) override {
    registers.emplace_back(address, value);
  }
  // Keeps the lines that start with "# " (rfind at position 0 is a prefix test) and strips that
  // prefix. A named value whose name began with "# " would be counted too.
  std::vector<std::string> Titles() const {
    std::vector<std::string> t;
    for (const auto& l : lines)
      if (l.rfind("# ", 0) == 0) t.push_back(l.substr(2));
    return t;
  }
  std::vector<std::string> lines;
  std::vector<std::pair<uint32_t, uint32_t>> registers;
};

TEST_F(AxiEngineImageTest, ClusterDumpTitlesFollowTheEnginesOfTheCluster) {
  // The third field decides the sections: 3 and 12 give HMM and SmW blocks with their extra
  // titles. The unknown 40 gets only its common block plus a placeholder title.
  EngineImage(2, 4, {{0, 0, 3, 0, 2}, {0, 1, 40, 0, 2}, {0, 2, 12, 0, 2}});
  auto board = EngineLayoutBoard();
  board->SetArch(21);
  const uint32_t e1 = BoardOsprelAxi::EngineBase(0, 1);
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  EXPECT_EQ(dumper.Titles(), (std::vector<std::string>{"ARCH2 Cluster #0, engine #0 common registers",
                                                       "ARCH2 Cluster #0, engine #0 HMM-specific registers",
                                                       "HMM (ARCH2 common)", "HMM",
                                                       "ARCH2 Cluster #0, engine #1 common registers",
                                                       "ARCH2 Cluster #0, engine #1 ?afutype?-specific registers",
                                                       "ARCH2 Cluster #0, engine #2 common registers",
                                                       "ARCH2 Cluster #0, engine #2 SmW-specific registers",
                                                       "SMW (ARCH2 common)", "SWM"}));
  // Engine 1's common block: every register up to the first absent one.
  EXPECT_NE(std::find(dumper.registers.begin(), dumper.registers.end(), std::make_pair(e1 + 0xFF000, 40u)),
            dumper.registers.end());
  // Cluster 1 has no engines in this layout and cluster 2 lies past the two clusters, so neither
  // call emits a section or a register.
  RecordingDumper none;
  board->DebugDumpClusterRegisters(1, none);
  board->DebugDumpClusterRegisters(2, none);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(none.registers.empty());
}

// Queue words that remember every offset read; a word set to 0xDEADBEEF
// answers that.
class QueueWords : public veva::SimRegion {
 public:
  // Unset words read back as their own offset, so a value in a dump shows where it came from.
  // Every read offset is recorded in order, duplicates included.
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    const auto it = words.find(offset);
    return it == words.end() ? offset : it->second;
  }
  // Writes only fill the map; they are not recorded as reads.
  void Write(uint32_t offset, uint32_t value) override { words[offset] = value; }
  std::vector<uint32_t> reads;
  std::map<uint32_t, uint32_t> words;
};

TEST_F(AxiEngineImageTest, CommonDumpNeverReadsQueueWordC0AndLabelsTheHardwareQueues) {
  PlainQueueWords();
  auto queues = std::make_shared<QueueWords>();
  // The region covers 0x2000 to 0x2FFF, sixteen queue blocks of 0x100 bytes, and replaces the
  // plain words there.
  card.AddRegion(0x2000, 0x1000, queues);
  card.SetWord(0x8044, 3);
  queues->words[0x200] = 0xDEADBEEF;  // stream 2 has no block
  auto board = Card();
  RecordingDumper dumper;
  board->DebugDumpCommonRegisters(dumper);
  // No block's word at offset 0xC0 is read, in any of the sixteen blocks.
  for (const uint32_t offset : queues->reads) EXPECT_NE(offset & 0xFFu, 0xC0u) << std::hex << offset;
  ASSERT_FALSE(dumper.Titles().empty());
  EXPECT_EQ(dumper.Titles().back(), "HW queues");
  // The labels of the queue section (the named table before it has its own).
  struct Labels : RecordingDumper {
    // The flag follows the most recent title, so only registers inside the HW queues section are
    // kept.
    void BeginSection(const std::string& title) override { queues = title == "HW queues"; }
    void Register(uint32_t, uint32_t, const std::string& name) override {
      if (queues && !name.empty()) names.push_back(name);
    }
    bool queues = false;
    std::vector<std::string> names;
  } named;
  board->DebugDumpCommonRegisters(named);
  // Three streams are set, but only streams 0 and 1 are labelled, with four entries each.
  EXPECT_EQ(named.names, (std::vector<std::string>{"Stream 0 input desc", "Stream 0 output buffer", "Stream 0 output desc",
                                                   "Stream 0 perf", "Stream 1 input desc", "Stream 1 output buffer",
                                                   "Stream 1 output desc", "Stream 1 perf"}));
  // With software queues every queue word but 0xC0 is read.
  card.SetWord(0x8014, 1);
  // Reset so the counts below cover only the software-queue dump.
  queues->reads.clear();
  RecordingDumper sw;
  board->DebugDumpCommonRegisters(sw);
  EXPECT_EQ(sw.Titles().back(), "SW queues");
  EXPECT_EQ(std::count_if(queues->reads.begin(), queues->reads.end(), [](uint32_t o) { return (o & 0xFF) == 0xC0; }), 0);
  // 0x1000 bytes make 1024 words. Skipping the 0xC0 word in each of the sixteen blocks leaves
  // 1008, the least number of reads expected.
  EXPECT_GE(queues->reads.size(), 0x1000u / 4 - 16);
}

TEST_F(AxiEngineImageTest, ClassicClusterDumpNeverPassesRegister1C) {
  auto board = Card();
  card.SetWord(0x8008, 1);
  card.SetWord(0x8044, 4);
  const uint32_t cb = BoardOsprelAxi::ClusterBase(0);
  // Sixteen words, 0x00 to 0x3C, each hold 0x100 plus their offset.
  for (uint32_t r = 0; r < 0x40; r += 4) card.IndirectWrite(cb + r, 0x100 + r);
  card.IndirectWrite(cb + 0x40, 0xDEADBEEF);
  card.IndirectWrite(cb + 0x100, 0xDEADBEEF);
  // A zero engine word gives no engine-specific section, leaving only the Info and Debug titles.
  card.IndirectWrite(cb + 0x08, 0);  // no engine the dump knows
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  EXPECT_EQ(dumper.Titles(), (std::vector<std::string>{"Info", "Debug"}));
  // Sixteen words less the one at 0x1C leave 15 registers.
  ASSERT_EQ(dumper.registers.size(), 15u);
  for (const auto& r : dumper.registers) EXPECT_NE(r.first, cb + 0x1C);
}

TEST_F(AxiEngineImageTest, ReferenceIndexTableIsWalkedOnlyWhenAskedAndAsLongAsItsLengthRegisterSays) {
  auto board = Card();
  // The row covers offsets 0x1C0300 to 0x1C07FF; its m_first is where the walk starts.
  const veva::MapperRegister row("Reference Index", "Ref Seq Index", 1, 0x1C0300, 0x1C07FF);
  const veva::MapperRegister* table = &row;
  const uint32_t base = BoardOsprelAxi::EngineBase(0, 1);
  // The length word holds 3, yet four entries are expected below, from first to first+12. The
  // words holding 0x54 to 0x57 after them are not read.
  card.IndirectWrite(base | 0x1C026C, 3);
  const uint32_t first = base | static_cast<uint32_t>(table->m_first);
  for (uint32_t i = 0; i < 8; ++i) card.IndirectWrite(first + 4 * i, 0x50 + i);
  RecordingDumper quiet;
  // Without m_dumpAll set on the dumper, the table produces no output at all.
  board->DebugDumpMapperRegisters(base, quiet, *table);
  EXPECT_TRUE(quiet.lines.empty());
  RecordingDumper all;
  all.m_dumpAll = true;
  board->DebugDumpMapperRegisters(base, all, *table);
  EXPECT_EQ(all.Titles(), (std::vector<std::string>{table->m_unit + " Ref Seq Index"}));
  EXPECT_EQ(all.registers, (std::vector<std::pair<uint32_t, uint32_t>>{
                               {first, 0x50}, {first + 4, 0x51}, {first + 8, 0x52}, {first + 12, 0x53}}));
}

// -------------------------------------------------- partial reconfiguration

std::string BitFile(const std::string& userId, const std::string& data) {
  // The header is given an explicit length of 7 so its leading zero byte is kept. The NUL inside
  // the Version literal ends that C string and is not appended. The four bytes before data are the
  // word the loader looks for as its sync word; it reaches the ICAP as 0x5599AA66.
  return std::string("\x00\x09\x0f\xf0hdr", 7) + ";UserID=" + userId + ";Version=2019\x00" + "\xAA\x99\x55\x66" + data;
}

class AxiPrTest : public AxiBoardTest {
 protected:
  void SetUp() override {
    AxiBoardTest::SetUp();
    veva::SimChipInfo info;
    info.version = veva::SimChipInfo::VersionWithIp(21, 0x01000608);
    info.clusters = 4;
    card.SetChipInfo(info);
    // 0x8160 starts with every bit set. ExpectNormalMode checks that its upper 16 bits are set
    // again after a load.
    card.SetWord(0x8160, 0xFFFFFFFF);
  }
  std::string Dir() const { return std::string("/opt/talvek/bitstream/") + getHardwareVersion(3) + "/"; }
  std::string Full(const std::string& host) const { return root() + host; }
  // Every blank and image file of a 4-cluster card.
  void PutImage(const std::string& prefix) {
    // Each file is named prefix.0006.cluster.bit and carries the UserID the base image accepts
    // plus one data word.
    for (int c = 0; c < 4; ++c) Put(Dir() + prefix + ".0006." + std::to_string(c) + ".bit", BitFile("01021608", "\x12\x34\x56\x78"));
  }
  void ExpectNormalMode() {
    // A zero control word and an all-ones upper half of 0x8160 are what these tests treat as the
    // card being back to normal.
    EXPECT_EQ(pr().control, 0u);
    EXPECT_EQ(card.Read(0x8160) & 0xFFFF0000u, 0xFFFF0000u);
  }
};

TEST_F(AxiPrTest, SwapBitsReversesEachByteInPlace) {
  // Each byte keeps its position and has its eight bits reversed: 0xAA (10101010) becomes 0x55 and
  // 0x12 (00010010) becomes 0x48. Zero bytes stay zero.
  EXPECT_EQ(BoardOsprelAxi::SwapBits(0xAA995566u), 0x5599AA66u);
  EXPECT_EQ(BoardOsprelAxi::SwapBits(0x12345678u), 0x482C6A1Eu);
  EXPECT_EQ(BoardOsprelAxi::SwapBits(0x00001234u), 0x0000482Cu);
}

TEST_F(AxiPrTest, BitFileWordsReachTheIcapBitReversedAfterTheSyncWord) {
  auto board = Card();
  // Data bytes are packed four at a time with the first byte highest. So 12 34 56 78 becomes
  // 0x12345678 and reaches the ICAP as 0x482C6A1E, after the sync word.
  struct Case {
    std::string data;
    std::vector<uint32_t> icap;
  } cases[] = {
      {"\x12\x34\x56\x78", {0x5599AA66u, 0x482C6A1Eu}},
      {"", {0x5599AA66u}},
      {std::string("\x12\x34\x56\x78\x12\x34", 6), {0x5599AA66u, 0x482C6A1Eu, 0x0000482Cu}},
      {std::string("\x12\x34\x56\x78\x00\x00", 6), {0x5599AA66u, 0x482C6A1Eu}},
  };
  // A two-byte tail 12 34 is sent as the word 0x0000482C, while a tail of two zero bytes sends no
  // word. An empty body sends only the sync word.
  for (const auto& c : cases) {
    Put("/img/a.bit", BitFile("01021608", c.data));
    pr().icap.clear();
    EXPECT_EQ(board->loadPartialReconfigBitFile(Full("/img/a.bit")), 0u);
    EXPECT_EQ(pr().icap, c.icap);
  }
  EXPECT_TRUE(Logged("Starting Partial Reconfiguration with " + Full("/img/a.bit")));
}

TEST_F(AxiPrTest, FilesOfAnotherImageOrWithoutSyncWordWriteNothing) {
  auto board = Card();
  struct Case {
    std::string content;
    std::string logged;
  } cases[] = {
      {BitFile("01021609", "\x12\x34\x56\x78"), "Bit file ID 1021609 does not match base image ID 1021608"},
      {"no;UserID=01021608 and no sync", "Sync word was not detected in the bit file!"},
      {"", "Sync word was not detected in the bit file!"},
      {";UserID=01021608\xAA\x99\x55\x66", "Bit file ID 0 does not match base image ID 1021608"},
      {BitFile("01021609", "").substr(0, 20), "Sync word was not detected in the bit file!"},
  };
  for (const auto& c : cases) {
    Put("/img/b.bit", c.content);
    ClearLog();
    // Every refusal returns 1 and writes nothing. A missing sync word is reported even when the ID
    // is wrong too, as in the truncated file. IDs print without their leading zero, and a bare
    // UserID field before the sync word is reported as ID 0.
    EXPECT_EQ(board->loadPartialReconfigBitFile(Full("/img/b.bit")), 1u);
    EXPECT_TRUE(pr().icap.empty());
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
}

TEST_F(AxiPrTest, ImagesThatOthersCouldReplaceAreRefusedNamingTheFile) {
  auto board = Card();
  Put("/img/c.bit", BitFile("01021608", ""));
  // Group-writable mode 0664 is refused by throwing, not by returning 1, and the message names the
  // file.
  ASSERT_EQ(::chmod(Full("/img/c.bit").c_str(), 0664), 0);
  veva_test::ExpectVevaError([&] { (void)board->loadPartialReconfigBitFile(Full("/img/c.bit")); }, kUnit,
                             "Refusing bitstream file " + Full("/img/c.bit") +
                                 ": it must be owned by root or the running user and not writable by group or others");
  ASSERT_EQ(::chmod(Full("/img/c.bit").c_str(), 0644), 0);
  // The file is acceptable again, but a world-writable folder is refused in the same way, naming
  // the folder.
  ASSERT_EQ(::chmod(Full("/img").c_str(), 0777), 0);
  veva_test::ExpectVevaError([&] { (void)board->loadPartialReconfigBitFile(Full("/img/c.bit")); }, kUnit,
                             "Refusing bitstream folder " + Full("/img") +
                                 ": it must be owned by root or the running user and not writable by group or others");
  EXPECT_TRUE(pr().icap.empty());
}

TEST_F(AxiPrTest, PathLoadRunsTheWholeSequenceAndReportsARefusedFile) {
  auto board = Card();
  Put("/img/d.bit", BitFile("01021608", "\x12\x34\x56\x78"));
  std::string error;
  EXPECT_EQ(board->PartialReconfigLoadImage(Full("/img/d.bit"), 0, error), 0);
  EXPECT_EQ(error, "");
  // The sequence writes 0 and then 1 to 0xF0000418, once each.
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0xF0000418u, 0u), std::make_pair(0xF0000418u, 1u)));
  ExpectNormalMode();
  // The architecture is read again after the load and matches the chip version set in SetUp.
  EXPECT_EQ(board->GetArchVersion(), 21);
  EXPECT_TRUE(Logged("Downloading HW bitstream " + Full("/img/d.bit") + ", board 0: done"));
  // 100 us twice around the fences, 4 reset phases, 10 ms after the words.
  EXPECT_EQ(time.Sleeps(), (std::vector<uint64_t>{100, 10000, 10000, 10000, 10000, 10000, 100, 100}));

  Put("/img/e.bit", BitFile("01021609", ""));
  pr().icap.clear();
  // A refused file gives 1 and an error carrying the code loadPartialReconfigBitFile returned. The
  // card is still restored and the connection count left at 0.
  EXPECT_EQ(board->PartialReconfigLoadImage(Full("/img/e.bit"), 0, error), 1);
  EXPECT_EQ(error, "Error 1 while loading bitstream file " + Full("/img/e.bit"));
  EXPECT_TRUE(pr().icap.empty());
  ExpectNormalMode();
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, MissingFileRestoresTheCardAndKeepsTheCause) {
  auto board = Card();
  std::string error;
  veva_test::ExpectVevaError([&] { (void)board->PartialReconfigLoadImage(Full("/img/none.bit"), 0, error); }, kUnit,
                             "Unable to read bitstream file " + Full("/img/none.bit") + ": No such file or directory");
  ExpectNormalMode();
  // Although the read throws, the last write is the 1 to 0xF0000418, so the restoring step ran
  // before the error left the call.
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, FourClusterDownloadLoadsEveryBlankFileBeforeTheImageFiles) {
  // On board 2 the banner names the board, and the write pair lands at 0xF0000018 rather than the
  // 0xF0000418 seen on board 0.
  auto board = Card(2);
  PutImage("0099");
  PutImage("0000");
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->downloadDnaMapAlignBitstream(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(66, '=');
  // One dot per file: eight, for the four 0099 files and the four 0000 files.
  EXPECT_EQ(out, "\n" + rule + "\nDownloading DNA Map/Align HW bitstream (board 2) - do not interrupt\n" + rule +
                     "\n........\nPartial Reconfiguration Complete: Version 0x01021608\n");
  std::vector<std::string> expected;
  for (const char* prefix : {"0099", "0000"}) {
    for (int c = 0; c < 4; ++c) {
      expected.push_back("Starting Partial Reconfiguration with " + Full(Dir()) + prefix + ".0006." +
                         std::to_string(c) + ".bit");
    }
  }
  // All four 0099 files load before any 0000 file, each set in cluster order.
  EXPECT_EQ(LogStartingWith("Starting Partial Reconfiguration with "), expected);
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0xF0000018u, 0u), std::make_pair(0xF0000018u, 1u)));
  ExpectNormalMode();
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, ConfigurationErrorClearedOnTheThirdAttemptLetsTheDownloadGoOn) {
  auto board = Card();
  PutImage("0099");
  PutImage("0010");
  // With errorUntilSync at 7, the error is reported three times before it clears, as the log lines
  // below show.
  pr().errorUntilSync = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->downloadRnaMapAlignBitstream(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("\nDownloading RNA Map/Align HW bitstream - do not interrupt\n"));
  std::vector<std::string> lines;
  for (const auto& l : Log()) {
    if (l.rfind("Reloading", 0) == 0 || l.rfind("PR con", 0) == 0 || l.rfind("PR CFGERR", 0) == 0) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"PR CFGERR detected, register 0x9004 = 0x10",
                                             "Reloading bitstream twice to fix config error - attempt 0",
                                             "PR CFGERR detected, register 0x9004 = 0x10",
                                             "Reloading bitstream twice to fix config error - attempt 1",
                                             "PR CFGERR detected, register 0x9004 = 0x10",
                                             "Reloading bitstream twice to fix config error - attempt 2",
                                             "PR config error has been cleared"}));
  // Eight file loads, plus two reloads for each of the three attempts, give 14 syncs.
  EXPECT_EQ(pr().syncs, 8u + 6u);
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
}

TEST_F(AxiPrTest, UnrecoverableConfigurationErrorAndMissingFilesEndInCleanupWithTheOriginalError) {
  auto board = Card();
  PutImage("0099");
  // Only clusters 0 and 1 of image 0030 exist, so six loads start (four 0099 files plus two)
  // before cluster 2's file is found missing.
  Put(Dir() + "0030.0006.0.bit", BitFile("01021608", ""));
  Put(Dir() + "0030.0006.1.bit", BitFile("01021608", ""));
  std::string out;
  const std::string what = veva_test::CaptureVevaError([&] { (void)board->downloadZipBitstream(); }, &out);
  EXPECT_THAT(what, testing::EndsWith("File does not exist: " + Full(Dir()) + "0030.0006.2.bit"));
  EXPECT_EQ(LogStartingWith("Starting Partial Reconfiguration with ").size(), 6u);
  ExpectNormalMode();
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
  EXPECT_EQ(board->GetConnectCount(), 0);

  // With the error never clearing, the attempts run out and the unrecoverable message is thrown;
  // the card is still back in normal mode.
  pr().errorUntilSync = 1000;
  veva_test::ExpectVevaError([&] { (void)board->downloadZipBitstream(); }, kUnit,
                             "An unrecoverable error occurred during hardware configuration -- please power cycle "
                             "this system");
  ExpectNormalMode();
}

TEST_F(AxiPrTest, DownloadsRefuseOtherClusterCountsAndDoNothingInSoftwareMode) {
  // Card(0, 0x20) is the software mode of the test name: the download returns 0 without printing
  // anything.
  auto soft = Card(0, 0x20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(soft->downloadHmmBitstream(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  soft.reset();
  auto board = Card();
  // A 5 in 0x8008 is refused as an invalid number of engines. The failure marks embedded memory as
  // corrupted and still ends with the restoring write.
  card.SetWord(0x8008, 5);
  std::string out;
  const std::string what = veva_test::CaptureVevaError([&] { (void)board->downloadHmmBitstream(); }, &out);
  EXPECT_THAT(what, testing::EndsWith("Invalid number of engines. Partial reconfiguration failed."));
  ExpectNormalMode();
  EXPECT_TRUE(board->EmbeddedMemoryIsCorrupted());
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
}

TEST_F(AxiPrTest, LoadByNumberDispatchesAndRecordsTheImage) {
  auto board = Card();
  PutImage("0099");
  PutImage("0000");
  struct Case {
    int image;
    int result;
    std::string message;
  } cases[] = {{0, -1, "Clearing FPGA not supported for this platform"},
               {5, -1, "image DIAG (5) not supported"},
               {10, -1, "image image10 (10) not supported"}};
  for (const auto& c : cases) {
    // 0x8160 is cleared before each case, so the check below shows the call set it back to all
    // ones even when returning -1.
    card.SetWord(0x8160, 0);
    std::string message;
    EXPECT_EQ(board->PartialReconfigLoadImage(c.image, 0, message), c.result);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(card.Read(0x8160), 0xFFFFFFFFu);
  }
  std::string message;
  // Image 15 throws instead of returning -1.
  EXPECT_THROW((void)board->PartialReconfigLoadImage(15, 0, message), veva::VevaException);
  // A failing download leaves the signals unmasked.
  card.SetWord(0x8008, 2);
  EXPECT_THROW((void)board->PartialReconfigLoadImage(2, 0, message), veva::VevaException);
  EXPECT_EQ(VardexSignalHandler::Instance().MaskSignals(), 1);
  EXPECT_EQ(VardexSignalHandler::Instance().UnmaskSignals(), 0);
  card.SetWord(0x8008, 4);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, message), 0);
  (void)testing::internal::GetCapturedStdout();
  // A successful load records its image number.
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
  // A registered location is loaded by path and leaves the image number.
  Put("/img/hdk.bit", BitFile("01021608", "\x12\x34\x56\x78"));
  static std::string location;  // the table keeps the pointer
  location = Full("/img/hdk.bit");
  ASSERT_TRUE(veva::VEVA_RegisterBitstream(12, "hdkimage1", location.c_str()));
  EXPECT_EQ(board->PartialReconfigLoadImage(12, 0, message), 0);
  EXPECT_TRUE(Logged("Downloading HW bitstream " + Full("/img/hdk.bit") + ", board 0: done"));
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
}

TEST_F(AxiPrTest, PrologLeavesTheCardReadyForAReload) {
  auto board = Card();
  // Control starts with bits set and 0x8160 with its upper half clear, so the changes checked
  // below come from the prolog.
  pr().control = 0xFFFF0001;
  card.SetWord(0x8160, 0x1234);
  card.SetWord(0x8164, 0xD16E);
  card.IndirectWrite(0x10000020, 0x0BA5E);
  unsigned mask = 0;
  unsigned version = 0;
  // The prolog clears control and sets the upper 16 bits of 0x8160 (0x1234 becomes 0xFFFF1234). It
  // returns the word at indirect 0x10000020 as version, takes the reference digest from 0x8164 and
  // leaves the CRC32C digest at 0.
  board->PartialReconfigProlog(mask, version);
  EXPECT_EQ(pr().control, 0u);
  EXPECT_EQ(card.Read(0x8160), 0xFFFF1234u);
  EXPECT_EQ(version, 0x0BA5Eu);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xD16Eu);
  EXPECT_EQ(board->ConfigGetCrc32cDigest(), 0u);
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, DetectionAfterLoadPublishesTheImageNumber) {
  auto board = Card();
  veva::SimChipInfo info;
  info.version = veva::SimChipInfo::VersionWithIp(31);
  card.SetChipInfo(info);
  // Detection after a load takes IP number 31 from the new chip version, and both query keys print
  // it.
  board->DetectVardexArch2AfterPR();
  for (const char* key : {"hw-ip", "ip"}) {
    testing::internal::CaptureStdout();
    board->ConfigQuery(key);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "31\n");
  }
  // The CRC error count is stored as given and read back by PrCrcError.
  board->PartialReconfigCrcError(7);
  EXPECT_EQ(board->PrCrcError(), 7u);
}

}  // namespace
}  // namespace axi_board_test
