// The image driver's view of the loaded image: counts, cluster and stream
// capabilities, the HMM configuration, register lookup by name, and the
// interface's defaults.
#include "veva/ipdriver/veva_ipdriver_vintrak.h"

#include "veva/registers/register_database.h"
#include "veva/ipdriver/ipdriver_test_support.h"
#include "veva/core/veva_state.h"
#include "veva/veva_test_support.h"

namespace {

using veva::IpDriver;
using veva::VintrakDriver;
using veva_test::ExpectVevaError;
using veva_test::RegisterBoard;

const std::string kVintrakFile = "src/host/veva/veva_ipdriver/veva_ipdriver_vintrak";

// Software mode reports 4 clusters and 4 streams without touching the board. Hardware mode reads
// 0x8008 and then 0x8044, once each.
TEST(VintrakDriver, CountsComeFromTheCardOnlyInHardwareMode) {
  RegisterBoard soft(veva::kInitSoftwareMode);
  VintrakDriver softDriver(&soft, false);
  EXPECT_EQ(softDriver.GetNumClusters(), 4);
  EXPECT_EQ(softDriver.GetNumStreams(), 4);
  EXPECT_TRUE(soft.log.empty());

  RegisterBoard hard(veva::kInitHardwareMode);
  hard.bar_[0x8008] = 3;
  hard.bar_[0x8044] = 7;
  VintrakDriver driver(&hard, true);
  EXPECT_EQ(driver.GetName(), "vintrak");
  EXPECT_EQ(driver.GetNumClusters(), 3);
  EXPECT_EQ(driver.GetNumStreams(), 7);
  EXPECT_EQ(hard.log, (std::vector<std::string>{"R 8008", "R 8044"}));
}

TEST(VintrakDriver, BoundFormNeedsABoard) {
  // The bound constructor asserts on a null board, while the board-less constructor leaves
  // GetBoard null.
  ExpectVevaError([] { VintrakDriver d(nullptr, false); }, kVintrakFile, "m_board != NULL -- ");
  VintrakDriver boardless(false);
  EXPECT_EQ(boardless.GetBoard(), nullptr);
  EXPECT_EQ(boardless.GetName(), "vintrak");
}

TEST(VintrakDriver, ClusterCapabilityByteToAfuMask) {
  struct Case {
    uint32_t reg;
    uint32_t mask;
  };
  // The low byte maps bit 0 to the mapper (DNA with bit 4, RNA with bit 5), bit 1 to 0x04, bit 3
  // to 0x10 and bit 6 to 0x80. For example, 0x5B gives 0x01 | 0x04 | 0x10 | 0x80 = 0x95.
  const std::vector<Case> cases = {
      {0x01, 0x00},   // mapper present, neither DNA nor RNA
      {0x11, 0x01},   // DNA mapper
      {0x31, 0x02},   // RNA wins over DNA
      {0x30, 0x00},   // flags without the mapper bit
      {0x02, 0x04},   // VBAM loopback
      {0x08, 0x10},   // HMM
      {0x40, 0x80},   // SmW
      {0x84, 0x00},   // bits 2 and 7 mean nothing
      {0xFFFFFF5B, 0x95},  // only the low byte counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    RegisterBoard board;
    board.indirect[0x12000008] = c.reg;
    VintrakDriver driver(&board, false);
    EXPECT_EQ(driver.GetClusterCapabilities(2, true), c.mask);
    // A true second argument makes the indirect read locked ("IL"); false makes it unlocked ("I").
    EXPECT_EQ(board.log, (std::vector<std::string>{"IL 12000008"}));
    board.log.clear();
    // With false, both 0x12 and 2 reach the register at 0x12000008.
    EXPECT_EQ(driver.GetClusterCapabilities(0x12, false), driver.GetClusterCapabilities(2, false));
    EXPECT_EQ(board.log[0], "I 12000008");
    // The interface's one-argument form answers 0 on this driver.
    EXPECT_EQ(static_cast<IpDriver&>(driver).GetClusterCapabilities(2), 0u);
  }
}

TEST(VintrakDriver, StreamCapabilities) {
  RegisterBoard board;
  VintrakDriver driver(&board, false);
  // Streams 1 to 3 have their words at 0x80CC upward, apart from stream 0 at 0x8014. Each call
  // reads its word once, and streams outside 0 to 3 raise "Invalid stream n".
  const unsigned registers[] = {0x8014, 0x80CC, 0x80D0, 0x80D4};
  const uint32_t values[] = {1, 2, 3, 0xFFFFFFFC};
  const uint32_t masks[] = {0x48, 0x60, 0x68, 0x00};
  for (int s = 0; s < 4; ++s) {
    board.bar_[registers[s]] = values[s];
    EXPECT_EQ(driver.GetStreamCapabilities(s), masks[s]) << s;
  }
  EXPECT_EQ(board.BarReads(), (std::vector<unsigned>{0x8014, 0x80CC, 0x80D0, 0x80D4}));
  for (int bad : {4, 5, -1}) {
    ExpectVevaError([&] { (void)driver.GetStreamCapabilities(bad); }, kVintrakFile,
                    "Invalid stream " + std::to_string(bad));
  }
}

TEST(VintrakDriver, HmmConfigurationFieldsAndDefaults) {
  struct Case {
    int arch;
    int cluster;
    uint32_t reg;
    uint32_t value;
    IpDriver::hmm_config_t expected;
  };
  // Offset 0x18 holds config_low in the low byte, width_a in bits 8 to 13, width_b in bits 14 to
  // 19 and count from bit 20; zero fields fall back to 20, 8 and 2. When the widths sum past 32,
  // width_a becomes 32 - width_b, so 30 + 10 gives 22.
  const std::vector<Case> cases = {
      {20, 1, 0x11400018, 0x000000AB, {0xAB, 20, 8, 2}},                  // fields 0: the defaults
      {20, -3, 0x10400018, 0x00000000, {0, 20, 8, 2}},                    // negative cluster reads cluster 0
      {20, 0, 0x10400018, (3u << 20) | (10u << 14) | (30u << 8), {0, 22, 10, 3}},  // widths over 32
      {20, 0, 0x10400018, (1u << 20) | (12u << 14) | (20u << 8) | 5, {5, 20, 12, 1}},
      {21, 2, 0x12000018, (4u << 20) | (8u << 14) | (24u << 8), {0, 24, 8, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    RegisterBoard board(veva::kInitHardwareMode, c.arch);
    board.indirect[c.reg] = c.value;
    VintrakDriver driver(&board, false);
    IpDriver::hmm_config_t config{9, 9, 9, 9};
    driver.GetHmmConfig(config, c.cluster);
    EXPECT_EQ(config.config_low, c.expected.config_low);
    EXPECT_EQ(config.width_a, c.expected.width_a);
    EXPECT_EQ(config.width_b, c.expected.width_b);
    EXPECT_EQ(config.count, c.expected.count);
    ASSERT_EQ(board.log.size(), 1u);
    char expected[24];
    // Up to arch 20 the word comes from a status read; from arch 21 on it comes from a locked
    // indirect read.
    std::snprintf(expected, sizeof expected, "%s %X", c.arch <= 20 ? "S" : "IL", c.reg);
    EXPECT_EQ(board.log[0], expected);
    EXPECT_EQ(board.GetConnectCount(), 0);
  }
}

TEST(VintrakDriver, RecordKinds) {
  VintrakDriver driver(false);
  struct Case {
    uint32_t word;
    bool hmm;
    bool smw;
  };
  // Only 0x80000000 counts as an HMM record. Both 0xA0000000 and 0xE0000000 count as SmW records,
  // and the other two words are neither.
  for (const Case& c : std::vector<Case>{{0x80000000, true, false},
                                         {0xA0000000, false, true},
                                         {0xE0000000, false, true},
                                         {0x20000000, false, false},
                                         {0x00000000, false, false}}) {
    EXPECT_EQ(driver.IsHmmRecord(c.word), c.hmm) << std::hex << c.word;
    EXPECT_EQ(driver.IsSmwRecord(c.word), c.smw) << std::hex << c.word;
  }
}

class RegisterLookup : public veva_test::HardwareLayerTest {};

TEST_F(RegisterLookup, FindsFieldsByTheirWholeExactName) {
  // The database must be installed and initialised before any lookup.
  veva::InstallRegisterDatabase();
  veva::VEVA_InitDatabase();
  RegisterBoard board;
  VintrakDriver driver(&board, false);
  const veva::VardexRegister* r = driver.GetRegister("Aligner.match-score");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->m_address, 0xC0314u);
  // The returned pointer points into the registers list itself.
  EXPECT_EQ(r, &(*veva::VEVA_GetRegistersList())[r - veva::VEVA_GetRegistersList()->data()]);
  // Lookups are exact and case-sensitive: a lowercased name, a bare field, a truncated name or a
  // trailing space each raise "Could not find register".
  for (const char* missing : {"aligner.match-score", "match-score", "Aligner.match-scor", "Aligner.match-score "}) {
    ExpectVevaError([&] { (void)driver.GetRegister(missing); }, kVintrakFile,
                    std::string("false -- Could not find register ") + missing);
  }
  EXPECT_EQ(driver.GetParameterList(), nullptr);
}

TEST(IpDriverDefaults, EmptyRecords) {
  veva::SimIpDriver driver(2);
  IpDriver::mapper_stats_t mapper;
  mapper.reads = 3;
  mapper.aux_count = 4;
  mapper.trimmer.extended = 1;
  mapper.trimmer.hist0.assign(3, {7, 7});
  // The call resets the record: the counters go to 0, and the six histograms get sizes 64, 64, 16,
  // 2, 4 and 4, all zero pairs.
  driver.GetMapperStats(mapper, 0xF);
  EXPECT_EQ(mapper.reads, 0u);
  EXPECT_EQ(mapper.aux_count, 0u);
  EXPECT_EQ(mapper.trimmer.extended, 0);
  const std::vector<IpDriver::counter_pair_t>* hists[] = {&mapper.trimmer.hist0, &mapper.trimmer.hist1,
                                                          &mapper.trimmer.hist2, &mapper.trimmer.hist3,
                                                          &mapper.trimmer.hist4, &mapper.trimmer.hist5};
  const size_t sizes[] = {64, 64, 16, 2, 4, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(hists[i]->size(), sizes[i]);
    for (const auto& p : *hists[i]) EXPECT_EQ(p, IpDriver::counter_pair_t(0, 0));
  }

  IpDriver::fastqc_data_t data;
  data.header = 1;
  data.flags = 5;
  data.counts16.assign(100, 9);
  // FastQC data comes back with an all-ones header, flags 0, and nine zero-filled lists of fixed
  // lengths, whatever they held before.
  driver.GetFastQcData(data, true, 0);
  EXPECT_EQ(data.header, 0xFFFFFFFFu);
  EXPECT_EQ(data.flags, 0u);
  const std::vector<uint64_t>* lists[] = {&data.counts64,   &data.counts1024, &data.counts1280,
                                          &data.counts256,  &data.counts101a, &data.counts101b,
                                          &data.counts16,   &data.counts4096, &data.counts16384};
  const size_t lengths[] = {64, 1024, 1280, 256, 101, 101, 16, 4096, 16384};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(lists[i]->size(), lengths[i]);
    EXPECT_TRUE(std::all_of(lists[i]->begin(), lists[i]->end(), [](uint64_t v) { return v == 0; }));
  }

  IpDriver::hmm_stats_t hmm{1, 2, 3, 4, 5, 6, 7, 8, 9};
  driver.GetHmmStats(hmm, 1);
  // Prefilled HMM and SmW records are cleared, and stream capabilities read 0.
  EXPECT_EQ(hmm.engines + hmm.max6 + hmm.level1_pct + hmm.delta, 0u);
  IpDriver::smw_stats_t smw{1, 2, 3, 4};
  driver.GetSmwStats(smw, 1);
  EXPECT_EQ(smw.level0_pct + smw.level1_pct + smw.count0 + smw.count1, 0u);
  EXPECT_EQ(driver.GetStreamCapabilities(0), 0u);
  EXPECT_EQ(driver.GetParameterList(), nullptr);
}

}  // namespace
