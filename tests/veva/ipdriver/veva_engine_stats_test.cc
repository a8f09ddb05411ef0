// Engine statistics: sums over the selected clusters' units (per-cluster
// and per-engine images) and averages from result-dump files.
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "veva/ipdriver/ipdriver_test_support.h"
#include "veva/sim_board/sim_board.h"
#include "veva/ipdriver/veva_ipdriver_vintrak.h"
#include "veva/veva_test_support.h"

namespace {

using veva::IpDriver;
using veva::VintrakDriver;
using veva_test::ExpectVevaError;
using veva_test::RegisterBoard;

// The source path that the image driver's veva errors carry; ExpectVevaError matches against it.
const std::string kVintrakFile = "src/host/veva/veva_ipdriver/veva_ipdriver_vintrak";
// AFU mask bits passed to SetClusters: DNA mapper, RNA mapper, HMM and SmW.
constexpr uint32_t kDna = 1u << 0, kRna = 1u << 1, kHmm = 1u << 4, kSmw = 1u << 7;

TEST(EngineStats, MapperCountersOfSelectedMapperClusters) {
  RegisterBoard board;
  board.SetClusters({kDna, kHmm, kRna, kDna});
  for (uint32_t c : {0u, 1u, 2u, 3u}) {
    // Each cluster's mapper unit sits at 0x10100000 plus cluster << 24, so cluster 2 is at
    // 0x12100000. Offsets 0x18 and 0x1C form a 64-bit read count, here 10 + c + (1 << 32).
    const uint32_t base = 0x10100000 | c << 24;
    board.indirect[base + 0x18] = 10 + c;
    board.indirect[base + 0x1C] = 1;
    board.indirect[base + 0x20] = 100 * (c + 1);
  }
  VintrakDriver driver(&board, false);
  IpDriver::mapper_stats_t stats;
  driver.GetMapperStats(stats, 0b0111);   // cluster 3 not selected, cluster 1 has no mapper
  // Only clusters 0 and 2 count: reads = (10 + 2^32) + (12 + 2^32), and aux_count sums offset
  // 0x20, giving 100 + 300.
  EXPECT_EQ(stats.reads, (10 + (1ull << 32)) + (12 + (1ull << 32)));
  EXPECT_EQ(stats.aux_count, 100u + 300u);
  EXPECT_EQ(stats.trimmer.hist2.size(), 16u);
  // Statistics are read without connecting the board.
  EXPECT_EQ(board.GetConnectCount(), 0);

  board.log.clear();
  // A zero mask reads nothing, so the log stays empty, but the record is still reset and its
  // histograms are still sized.
  driver.GetMapperStats(stats, 0);
  EXPECT_EQ(stats.reads, 0u);
  EXPECT_EQ(stats.trimmer.hist0.size(), 64u);
  EXPECT_TRUE(board.log.empty());
}

TEST(EngineStats, SmwLevelsAreAveragedOverUnits) {
  RegisterBoard board;
  board.SetClusters({kSmw, kSmw, kDna});
  board.indirect[0x10500008] = 0x00FF;   // level0 255, level1 0
  board.indirect[0x11500008] = 0xFF00;   // level0 0, level1 255
  // count0 sums offset 0x10 and count1 sums offset 0x14 over the SmW units, giving 3 from cluster
  // 0 and 4 from cluster 1. Each level is 255 on one unit and 0 on the other, which averages to 50
  // percent.
  board.indirect[0x10500010] = 3;
  board.indirect[0x11500014] = 4;
  VintrakDriver driver(&board, false);
  // The record is prefilled with 9s so that any field left unwritten would show up.
  IpDriver::smw_stats_t stats{9, 9, 9, 9};
  driver.GetSmwStats(stats, 0xFFFFFFFF);
  EXPECT_EQ(stats.level0_pct, 50);
  EXPECT_EQ(stats.level1_pct, 50);
  EXPECT_EQ(stats.count0, 3u);
  EXPECT_EQ(stats.count1, 4u);

  // Mask 0b100 selects only cluster 2, which has no SmW unit, so every field ends up 0.
  driver.GetSmwStats(stats, 0b100);   // only the mapper cluster: no unit read
  EXPECT_EQ(stats.level0_pct + stats.level1_pct + stats.count0 + stats.count1, 0u);
}

TEST(EngineStats, HmmUnitRegisters) {
  RegisterBoard board;
  board.SetClusters({kHmm});
  const uint32_t base = 0x10400000;
  board.indirect[base + 0x18] = 0x101;       // one engine (low byte only)
  board.indirect[base + 0x00] = 0xF;         // 4 bits
  board.indirect[base + 0x20] = 0x3;         // + 2 bits
  // mask0_bits counts the set bits of offsets 0x00 and 0x20 (4 + 2 = 6), and mask1_bits counts
  // those of offset 0x04.
  board.indirect[base + 0x04] = 0x1;
  board.indirect[base + 0x08] = (5u << 9) | 0x1FF;
  board.indirect[base + 0x0C] = (190u << 24) | (6u << 16) | 0xB000;
  board.indirect[base + 0x10] = 1;
  // delta is offset 0x10 minus offset 0x14 in unsigned arithmetic: 1 - 3 wraps to 0xFFFFFFFE.
  board.indirect[base + 0x14] = 3;
  VintrakDriver driver(&board, false);
  IpDriver::hmm_stats_t stats;
  driver.GetHmmStats(stats, 1);
  EXPECT_EQ(stats.engines, 1);
  EXPECT_EQ(stats.mask0_bits, 6);
  EXPECT_EQ(stats.mask1_bits, 1);
  EXPECT_EQ(stats.sum9, 0x1FF);
  EXPECT_EQ(stats.max6, 5);
  EXPECT_EQ(stats.flags4, 3);
  EXPECT_EQ(stats.delta, 0xFFFFFFFEu);   // wraps
  EXPECT_EQ(stats.level0_pct, 100);      // a: 6 * 1 / 5 = 1, over one engine
  EXPECT_EQ(stats.level1_pct, 100);

  // An engine count of 0 fails the numengines > 0 assertion instead of dividing by it.
  board.indirect[base + 0x18] = 0;
  ExpectVevaError([&] { driver.GetHmmStats(stats, 1); }, kVintrakFile, "numengines > 0 -- ");
  EXPECT_EQ(board.GetConnectCount(), 0);
}

TEST(EngineStats, PerEngineImagesWalkTheEngineTable) {
  RegisterBoard board(veva::kInitHardwareMode, 21);
  board.SetClusters({kDna | kSmw});
  // With arch 21 in hardware mode, cluster 0's engine table at 0x100FF000 lists 3 engines. Each
  // engine's entry is 1 << 20 further on. Word 0 of an entry holds the kind (12 for engine 1, 0
  // for the mappers), and offset 0x18 holds mapper reads.
  board.indirect[0x100FF040] = 3;
  // Engine 0: mapper whose second id word makes it RNA; engine 1: SmW;
  // engine 2: DNA mapper.
  board.indirect[0x100FF000] = 0;
  board.indirect[0x100FF004] = 3;
  board.indirect[0x101FF000] = 12;
  board.indirect[0x102FF000] = 0;
  board.indirect[0x100FF018] = 5;
  board.indirect[0x102FF018] = 7;
  board.indirect[0x10100008] = 0xFF;     // SmW engine 1, unit base without the table offset
  VintrakDriver driver(&board, false);
  IpDriver::mapper_stats_t mapper;
  driver.GetMapperStats(mapper, 1);
  // Only the mapper engines 0 and 2 are summed: 5 + 7 = 12.
  EXPECT_EQ(mapper.reads, 12u);
  IpDriver::smw_stats_t smw;
  driver.GetSmwStats(smw, 1);
  EXPECT_EQ(smw.level0_pct, 100);
  for (const std::string& entry : board.log) {
    EXPECT_FALSE(entry.rfind("S 101FF", 0) == 0) << entry;   // the SmW engine's mapper counters are not read
  }
}

TEST(EngineStats, SmwDebugStateDumpsTheSmwClustersUnitRegisters) {
  for (int arch : {20, 21}) {
    SCOPED_TRACE(arch);
    RegisterBoard board(veva::kInitHardwareMode, arch);
    board.SetClusters({kDna, kSmw});
    // The SmW unit base depends on the arch: 0x11500000 up to arch 20, and 0x11000000 from arch 21
    // on. The dump is the prefix, then 16 words each printed as " 0x%08x", then a newline.
    const uint32_t base = arch <= 20 ? 0x11500000 : 0x11000000;
    for (uint32_t j = 0; j < 16; ++j) board.indirect[base + 4 * j] = 0xA0 + j;
    VintrakDriver driver(&board, false);
    std::ostringstream os;
    driver.DumpSmwDebugState(os, "smw:");
    std::string expected = "smw:";
    for (uint32_t j = 0; j < 16; ++j) {
      char word[16];
      std::snprintf(word, sizeof word, " 0x%08x", 0xA0 + j);
      expected += word;
    }
    EXPECT_EQ(os.str(), expected + "\n");
    EXPECT_EQ(board.GetConnectCount(), 0);
  }
}

TEST(EngineStats, HmmScaling) {
  struct Case {
    int n, a, b, outA, outB;
  };
  // Each case gives the engine count and the two raw values, followed by the scaled pair. Zero
  // input scales to zero, and in the last case 255 and 255 over two engines become 46 and 13.
  for (const Case& c : std::vector<Case>{{1, 6, 190, 1, 1}, {33, 98, 0, 33, 0}, {1, 0, 0, 0, 0}, {2, 255, 255, 46, 13}}) {
    int a = c.a, b = c.b;
    VintrakDriver::GetHmmStats(c.n, a, b);
    EXPECT_EQ(a, c.outA) << c.n;
    EXPECT_EQ(b, c.outB) << c.n;
  }
  int a = 1, b = 1;
  ExpectVevaError([&] { VintrakDriver::GetHmmStats(0, a, b); }, kVintrakFile, "numengines > 0 -- ");
}

// The same reads over the software card: capability and count words in
// BAR 0, capability bytes and unit statistics in the indirect space.
class CardBackedDriver : public veva_test::HardwareLayerTest {};

TEST_F(CardBackedDriver, ReadsTheCardsWordsAndUnitBlocks) {
  veva::SimBoard board(3, 0, veva::kInitHardwareMode);
  // Counts come from BAR words 0x8008 and 0x8044. The stream capability words at 0x8014, 0x80CC
  // and 0x80D0 map 1, 2 and 3 to 0x48, 0x60 and 0x68. Stream 3 reads the unset 0x80D4 and gets 0.
  board.SetImage({0, 0}, {kSmw, kSmw | kHmm});
  veva::SimCard& card = board.Card();
  card.SetWord(0x8008, 2);
  card.SetWord(0x8044, 2);
  card.SetWord(0x8014, 1);
  card.SetWord(0x80CC, 2);
  card.SetWord(0x80D0, 3);
  card.IndirectWrite(0x11000008, 0x48);   // cluster 1: HMM and SmW
  card.IndirectWrite(0x10500008, 0x00FF);
  card.IndirectWrite(0x11500008, 0x0000);
  card.IndirectWrite(0x11500010, 9);
  VintrakDriver driver(&board, false);
  EXPECT_EQ(driver.GetNumClusters(), 2);
  EXPECT_EQ(driver.GetNumStreams(), 2);
  EXPECT_EQ(driver.GetStreamCapabilities(0), 0x48u);
  EXPECT_EQ(driver.GetStreamCapabilities(1), 0x60u);
  EXPECT_EQ(driver.GetStreamCapabilities(2), 0x68u);
  EXPECT_EQ(driver.GetStreamCapabilities(3), 0u);
  EXPECT_EQ(driver.GetClusterCapabilities(1, true), kHmm | kSmw);
  IpDriver::smw_stats_t smw;
  // Mask 3 selects both SmW units, so level0 is 255 and 0 averaged to 50. count0 is cluster 1's
  // offset 0x10 value of 9, since cluster 0 leaves it at 0.
  driver.GetSmwStats(smw, 3);
  EXPECT_EQ(smw.level0_pct, 50);
  EXPECT_EQ(smw.count0, 9u);
  EXPECT_EQ(board.GetConnectCount(), 0);
}

class ResultFiles : public testing::Test {
 protected:
  // Writes the bytes to a file in the temporary directory and returns its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = m_tmp.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Builds one record with DoAppendSmwResult and overwrites bytes 4 and 5 with the two levels. The
  // record must fit in the file from at onward.
  static void PutSmw(std::vector<uint8_t>& file, size_t at, uint8_t level0, uint8_t level1) {
    std::string rec;
    rec.reserve(32);
    ASSERT_TRUE(VintrakDriver::DoAppendSmwResult(1, 0, nullptr, 0, rec));
    rec[4] = static_cast<char>(level0);
    rec[5] = static_cast<char>(level1);
    std::copy(rec.begin(), rec.end(), file.begin() + static_cast<long>(at));
  }
  // A 16-byte HMM record: the first word, the two values at bytes 12 and 13, and the cluster in
  // the top two bits of byte 14, so the cluster ranges from 0 to 3.
  static void PutHmm(std::vector<uint8_t>& file, size_t at, uint32_t first, uint8_t a, uint8_t b, uint8_t cluster) {
    std::memcpy(&file[at], &first, 4);
    file[at + 12] = a;
    file[at + 13] = b;
    file[at + 14] = static_cast<uint8_t>(cluster << 6);
  }
  runfold_test::TempDir m_tmp;
};

TEST_F(ResultFiles, SmwAveragesCountEveryPage) {
  uint32_t l0 = 9, l1 = 9;
  // An empty file yields zero for both averages.
  VintrakDriver::GetSmwStats(Write("empty", {}), {}, l0, l1);
  EXPECT_EQ(l0 + l1, 0u);

  // Page 1 starts with a zero word; page 2 holds two records; page 3 is a
  // short last page with one.
  std::vector<uint8_t> file(4096 * 2 + 64, 0);
  PutSmw(file, 4096, 255, 0);
  PutSmw(file, 4096 + 32, 0, 0);
  PutSmw(file, 8192, 255, 255);
  VintrakDriver::GetSmwStats(Write("smw", file), {}, l0, l1);
  // Three records are counted, and 255 counts as 100 percent: l0 = (100 + 0 + 100) / 3 = 66 and l1
  // = 100 / 3 = 33, using integer division.
  EXPECT_EQ(l0, 200u / 3);
  EXPECT_EQ(l1, 100u / 3);

  std::vector<uint8_t> cut(4096 + 32, 0);
  PutSmw(cut, 4096, 1, 1);   // the 32-byte record runs past the file's end
  cut.resize(4096 + 16);
  std::string out;
  EXPECT_THAT(veva_test::CaptureVevaError([&] { VintrakDriver::GetSmwStats(Write("cut", cut), {}, l0, l1); }, &out),
              testing::EndsWith(" -- false -- "));
  ExpectVevaError([&] { VintrakDriver::GetSmwStats(m_tmp.path() + "/missing", {}, l0, l1); }, kVintrakFile,
                  "Could not open " + m_tmp.path() + "/missing for reading");
}

TEST_F(ResultFiles, HmmAveragesUseTheClustersEngineCounts) {
  std::vector<IpDriver::cluster_desc_t> clusters(2);
  clusters[0].numengines = 1;
  clusters[1].numengines = 0;
  uint32_t a = 9, b = 9;
  VintrakDriver::GetHmmStats(Write("empty", {}), clusters, a, b);
  EXPECT_EQ(a + b, 0u);

  std::vector<uint8_t> file(4096 + 32, 0);
  PutHmm(file, 0, 0x80000000u, 255, 255, 0);     // adds 51 and 14
  PutHmm(file, 16, 0x80000000u, 200, 200, 1);    // cluster without engines: counted, adds nothing
  PutHmm(file, 32, 0x00000000u, 200, 200, 0);    // ends the page
  PutHmm(file, 4096, 0x80000000u, 250, 250, 0);  // second page: adds 50 and 13
  PutHmm(file, 4096 + 16, 0x80000000u, 0, 0, 3); // no such cluster: counted, adds nothing
  VintrakDriver::GetHmmStats(Write("hmm", file), clusters, a, b);
  // Four records are counted, and the one at offset 32 ends its page without counting: a = (51 +
  // 50) / 4 = 25 and b = (14 + 13) / 4 = 6.
  EXPECT_EQ(a, 101u / 4);
  EXPECT_EQ(b, 27u / 4);

  std::vector<uint8_t> zero(64, 0);
  PutHmm(zero, 0, 0x80000000u, 0, 0, 1);
  // The only counted record adds nothing, so both averages are 0.
  VintrakDriver::GetHmmStats(Write("zero", zero), clusters, a, b);
  EXPECT_EQ(a + b, 0u);

  std::vector<uint8_t> smw(32, 0);
  PutHmm(smw, 0, 0xA0000000u, 1, 1, 0);
  const std::string path = Write("smw", smw);
  a = b = 7;
  // An SmW record in an HMM file raises an error and leaves both outputs at their old values.
  ExpectVevaError([&] { VintrakDriver::GetHmmStats(path, clusters, a, b); }, kVintrakFile,
                  "File " + path + " doesn't contain HMM results");
  EXPECT_EQ(a, 7u);
}

}  // namespace
