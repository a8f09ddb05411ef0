// The card-memory tester over the software card's memory controllers:
// settings and their refusals, the runs it makes, counted and raised test
// failures with the final reset, and the error-FIFO dump in both layouts,
// written only where the caller says and never through a planted link.
#include "veva/axi/veva_memtester.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/veva_test_support.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/core/veva_time.h"

namespace {

using testing::HasSubstr;
using veva::MemTester;

// Source unit that every error raised by the tester must name; ExpectVevaError matches the raised
// text against it.
const std::string kUnit = "src/host/veva/veva_axi/veva_memtester";

// Reads the whole file into a string; a path that cannot be opened gives an empty string, so a
// missing dump shows up as absent text rather than failing here.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MemTesterTest : public testing::Test {
 protected:
  void SetUp() override {
    // One folder per process under the test temp dir, emptied first so that a dump left by an
    // earlier run cannot satisfy a check.
    folder = std::filesystem::path(testing::TempDir()) / ("memtester_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // A board of `type` with `controllers` memory controllers.
  void Board(uint32_t type, unsigned controllers) {
    // Replacing the board also replaces memc, so run lists and recorded calls start afresh for
    // each case.
    board = std::make_unique<veva::SimBoard>(type, 0, 0x10);
    memc = veva::InstallMemoryControllers(board->Card(), controllers);
  }
  // Runs the tester with stdout captured into out so the printed report can be matched; the tests
  // below expect 0 when every run passed and -1 once any failed.
  int RunQuietly(MemTester& tester) {
    testing::internal::CaptureStdout();
    const int result = tester.Run(board.get());
    out = testing::internal::GetCapturedStdout();
    return result;
  }
  // Board calls whose name starts with ConfigReset (rfind at position 0 is a prefix test), used to
  // check that the tester ends with exactly one reset.
  std::vector<std::string> Resets() const {
    std::vector<std::string> resets;
    for (const auto& c : board->Calls())
      if (c.rfind("ConfigReset", 0) == 0) resets.push_back(c);
    return resets;
  }

  // Fake layer clock: the tester's one-second status sleeps are recorded here and take no real
  // time.
  veva::ScopedFakeLayerTime time;
  std::filesystem::path folder;
  std::unique_ptr<veva::SimBoard> board;
  veva::SimMemoryControllers memc;
  std::string out;
};

TEST_F(MemTesterTest, OnlyAddressBitsGivesTwentyFourRunsPerControllerInPatternOrder) {
  Board(3, 2);
  MemTester tester;
  tester.WithAddressBits(31);
  EXPECT_EQ(RunQuietly(tester), 0);
  for (const auto& engine : memc.engines) {
    // Six data patterns inside two address patterns inside two inversions give 6 × 2 × 2 = 24 runs
    // for each controller.
    ASSERT_EQ(engine->singleRuns.size(), 24u);
    // inv outermost, then apat, then dpat.
    EXPECT_EQ(engine->singleRuns[0], 31u << 12);
    // Traced run words: address bits from bit 12 up, dpat from bit 7, apat at bit 4 and inv at bit
    // 3; index 1 is dpat 1, index 6 the first with apat 1, index 12 the first with inv 1, and
    // index 23 has inv 1, apat 1, dpat 5.
    EXPECT_EQ(engine->singleRuns[1], 31u << 12 | 1u << 7);
    EXPECT_EQ(engine->singleRuns[6], 31u << 12 | 1u << 4);
    EXPECT_EQ(engine->singleRuns[12], 31u << 12 | 1u << 3);
    EXPECT_EQ(engine->singleRuns[23], 31u << 12 | 1u << 3 | 1u << 4 | 5u << 7);
  }
  EXPECT_THAT(out, HasSubstr("Memory Core Test with 2 DIMMS and 31 address bits\n"));
  EXPECT_THAT(out, HasSubstr("bank=1, inv=1, apat=1(random), dpat=5(alternating As and 5s), read_only=0, "
                             "write_only=0\n  PASS\n"));
  EXPECT_THAT(out, testing::EndsWith("  Overall PASS\nRunning vardex_reset\n"));
  // A single final reset after all 48 runs, not one reset per run.
  EXPECT_EQ(Resets(), std::vector<std::string>{"ConfigReset 7"});
  // One controller, one pattern set, read only.
  MemTester one;
  // Bank 1 selects only the second controller, and ReadOnly adds bit 1 to the run word.
  one.WithAddressBits(29).WithBank(1).WithInv(0).WithAddressPattern(1).WithDataPattern(2).ReadOnly();
  EXPECT_EQ(RunQuietly(one), 0);
  // Runs accumulate on an engine across testers on one board, so controller 0 keeps its 24 and
  // controller 1 gains exactly one: 29<<12, apat 1 at bit 4, dpat 2 at bit 7 and the read-only bit
  // 1.
  EXPECT_EQ(memc.engines[0]->singleRuns.size(), 24u);
  ASSERT_EQ(memc.engines[1]->singleRuns.size(), 25u);
  EXPECT_EQ(memc.engines[1]->singleRuns.back(), 29u << 12 | 1u << 4 | 2u << 7 | 1u << 1);
}

TEST_F(MemTesterTest, SettingsOutOfRangeFailBeforeAnythingIsDone) {
  struct Case {
    unsigned controllers;
    int bits, bank;
    std::string text;
  } cases[] = {
      {2, 28, -1, "m_abits >= MIN_ADDR_BITS and m_abits <= MAX_ADDR_BITS -- Invalid address bit count 28, valid "
                  "range is 29..32"},
      {2, 33, -1, "Invalid address bit count 33, valid range is 29..32"},
      {2, -1, -1, "Invalid address bit count -1, valid range is 29..32"},
      {0, 30, -1, "bank_max >= 0 and bank_max < MAX_MEMC -- Invalid bank selection -1 valid range is 0..3"},
  };
  // Bit counts 28, 33 and -1 all fall outside 29..32; in the last case there are no controllers
  // and the bank checked is -1, outside 0..3.
  for (const auto& c : cases) {
    Board(3, c.controllers);
    MemTester tester;
    tester.WithAddressBits(c.bits).WithBank(c.bank);
    veva_test::ExpectVevaError([&] { (void)tester.Run(board.get()); }, kUnit, c.text);
    // A refused setting must reach nothing on the card: no reset call and no run on any engine.
    EXPECT_TRUE(Resets().empty()) << c.text;
    for (const auto& e : memc.engines) EXPECT_TRUE(e->singleRuns.empty());
  }
  MemTester tester;
  tester.WithAddressBits(30);
  // A null board is refused by the same kind of check as the settings, before anything is touched.
  veva_test::ExpectVevaError([&] { (void)tester.Run(nullptr); }, kUnit, "m_board -- Invalid null pointer");
  // Clearing feature bit 0 gives a board that fails the embedded-memory check.
  veva::SimBoard bare(3, 0, 0x10, veva::SimBoard::kAllFeatures & ~1u);
  veva_test::ExpectVevaError([&] { (void)tester.Run(&bare); }, kUnit,
                             "m_board->HasFeatureEmbeddedMemory() -- Board doesn't have embedded memory");
}

TEST_F(MemTesterTest, ErrorsAreCountedAndTheFinalResetStillRuns) {
  Board(3, 1);
  memc.engines[0]->ErrorsInSingleRun(2, 5);
  MemTester tester;
  // inv 0 and apat 0 fix one inversion and one address pattern while dpat -1 takes all six data
  // patterns, so there are six runs.
  tester.WithAddressBits(30).WithInv(0).WithAddressPattern(0).WithDataPattern(-1);
  EXPECT_EQ(RunQuietly(tester), -1);
  EXPECT_THAT(out, HasSubstr("dpat=1(walking ones), read_only=0, write_only=0\n  5 ERRORS\n"));
  EXPECT_THAT(out, testing::EndsWith("  1 Tests with ERRORS\nRunning vardex_reset\n"));
  EXPECT_EQ(memc.engines[0]->singleRuns.size(), 6u) << "a counted error does not end the tests";
  EXPECT_EQ(Resets().size(), 1u);
  // Failures add up over the runs of one tester.
  EXPECT_EQ(RunQuietly(tester), -1);
  // The second pass finds no new errors yet still returns -1 and reports one failing test, because
  // the failure count belongs to the tester and is not cleared between runs.
  EXPECT_THAT(out, HasSubstr("  1 Tests with ERRORS\n"));
  EXPECT_EQ(tester.FailedTests(), 1);

  // Raised failures end the tests, count once and reach the final reset.
  struct Case {
    std::function<void(veva::SimMemcTestEngine&)> fault;
    std::string printed;
  } cases[] = {
      {[](veva::SimMemcTestEngine& e) { e.StuckReset(); },
       "Error:   MC 0 memory control register 0 is 00000000 and register 1 is 00000800\n"
       "Expected:MC 0 memory control register 0 is 0 and register 1 is 0\n"},
      {[](veva::SimMemcTestEngine& e) { e.NeverDone(); },
       "  mc 0: status in iter 19 is 0x00000000 - sleeping for 1 second\nERROR: Last test timed out\n"},
      {[](veva::SimMemcTestEngine& e) { e.ErrorStatusNextRun(0x4); },
       "Error detected in status register 0x60 - status: 0x00000005\n\n"},
  };
  // Each fault is raised rather than counted: the tests stop after at most one run, the summary
  // shows one failing test, and the final reset still runs once.
  for (const auto& c : cases) {
    Board(3, 1);
    c.fault(*memc.engines[0]);
    MemTester t;
    t.WithAddressBits(30).WithDumpFolder(folder.string());
    EXPECT_EQ(RunQuietly(t), -1);
    EXPECT_THAT(out, HasSubstr(c.printed));
    EXPECT_THAT(out, testing::EndsWith("  1 Tests with ERRORS\nRunning vardex_reset\n"));
    EXPECT_LE(memc.engines[0]->singleRuns.size(), 1u);
    EXPECT_EQ(Resets().size(), 1u);
  }
  // The clock is shared by all three cases; only the run that never finishes sleeps, twenty
  // one-second polls for iterations 0 to 19.
  EXPECT_EQ(time.SleptUs(), 20u * 1000000) << "the run that never ended waited 20 layer seconds";
}

TEST_F(MemTesterTest, ContinuousTestStartsEveryControllerWithItsDefaults) {
  Board(3, 2);
  MemTester tester;
  tester.WithAddressBits(30).WithBank(1).WithDataPattern(7).WithAddressPattern(5).Continuous(true).WithRunTime(3);
  EXPECT_EQ(RunQuietly(tester), 0);
  for (const auto& e : memc.engines) {
    // Both controllers start even though bank 1 was asked for, and each run word carries inv 0,
    // apat 1 and dpat 3 instead of the requested 5 and 7, over 30 address bits.
    EXPECT_EQ(e->continuousRuns, std::vector<uint32_t>{30u << 12 | 1u << 4 | 3u << 7});
    // Each engine's command register is back to 0 after the continuous run.
    EXPECT_EQ(e->Command(), 0u);
  }
  EXPECT_THAT(out, HasSubstr("Running Continuous Test with\nbank=1, inv=0, apat=1(random), dpat=3(random non-repeat)\n"));
  EXPECT_THAT(out, HasSubstr(".\n  PASS\n"));
}

// ------------------------------------------------------------ error FIFO dump

veva::SimMemcTestEngine::FifoEntry Entry(uint32_t high, uint32_t low) {
  // Readback equals expected word for word, so any difference a test needs must be made in
  // readback after the call.
  veva::SimMemcTestEngine::FifoEntry e;
  e.addressHigh = high;
  e.addressLow = low;
  for (unsigned i = 0; i < 16; ++i) {
    // Word i holds its repeating digit plus i, so every word differs and a row printed from the
    // wrong word would show.
    e.readback[i] = 0x11111111u * (i % 9 + 1) + i;
    e.expected[i] = e.readback[i];
  }
  return e;
}

TEST_F(MemTesterTest, GenericDumpMarksTheDifferingByteInTheFileOnly) {
  Board(3, 1);
  auto entry = Entry(0, 0x1000);
  // Word 0 is 0x11111111, so flipping its top byte gives 0xEE111111; that byte is the one the dump
  // must mark.
  entry.readback[0] ^= 0xFF000000u;  // most significant byte of word 0
  memc.engines[0]->fifo = {entry};
  // A nonzero status after the next run makes the tester dump this FIFO entry.
  memc.engines[0]->ErrorStatusNextRun(0x2);
  MemTester tester;
  tester.WithAddressBits(30).WithDumpFolder(folder.string());
  EXPECT_EQ(RunQuietly(tester), -1);
  // The dump always has the fixed name fifo_dump.txt inside the folder given to WithDumpFolder.
  const std::string path = (folder / "fifo_dump.txt").string();
  const std::string file = Contents(path);
  EXPECT_THAT(out, HasSubstr("FIFO DUMP will also be available at " + path + "\n"));
  const std::string head = "ERROR COUNT FOR MC 0: 0\n\nDUMPING FIFO FOR MC 0 (generic)\n=======================\n"
                           "                       Readback            Expected\n"
                           " Byte Lane>   8 7 6 5 4 3 2 1 0   8 7 6 5 4 3 2 1 0\n";
  // On stdout the differing row is plain text, without colour codes.
  EXPECT_THAT(out, HasSubstr(head + " 0x00001003  EE1111112222222333  1111111122222223"));
  // In the file only the byte EE (0x11 xor 0xFF) is wrapped, in an ANSI red escape and a reset
  // escape.
  EXPECT_THAT(file, HasSubstr(head + " 0x00001003  \x1b[091mEE\x1b[0m1111112222222333  1111111122222223"));
  EXPECT_THAT(out, HasSubstr(" 0x00001000  "));
  // One marked byte means exactly two escape characters: the opening one and the closing one.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\x1b'), 2);
  // The file starts with the same notice line that stdout shows.
  EXPECT_EQ(file.rfind("FIFO DUMP will also be available at ", 0), 0u);
}

TEST_F(MemTesterTest, U200DumpHasEightRowsOfSixtyFourBitAddressesAndNoMarksWhenEqual) {
  // Board type 6 gives the U200 layout, as the heading checked below shows.
  Board(6, 1);
  memc.engines[0]->fifo = {Entry(0x2, 0x100)};
  memc.engines[0]->ErrorStatusNextRun(0x2);
  MemTester tester;
  tester.WithAddressBits(30).WithDumpFolder(folder.string());
  EXPECT_EQ(RunQuietly(tester), -1);
  const std::string file = Contents((folder / "fifo_dump.txt").string());
  EXPECT_THAT(file, HasSubstr("DUMPING FIFO FOR MC 0 (U200)\n"));
  EXPECT_THAT(file, HasSubstr("         Byte Lane>   7 6 5 4 3 2 1 0   7 6 5 4 3 2 1 0\n"));
  // Words 15..9, then 0..8: the first row printed is word 15 and word 14.
  EXPECT_THAT(file, HasSubstr(" 0x0000000200000138  7777778666666674  7777778666666674\n"));
  // Row labels join addressHigh 0x2 and addressLow 0x100 into one 64-bit address; the first row is
  // labelled ...138 and a later one ...100.
  EXPECT_THAT(file, HasSubstr(" 0x0000000200000100  "));
  // Readback equals expected in every word, so not one escape code appears.
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST_F(MemTesterTest, DumpGoesOnlyToTheGivenFolderAndNeverThroughAPlantedLink) {
  Board(3, 1);
  const std::string victim = (folder / "victim").string();
  { std::ofstream(victim) << "keep"; }
  // A link planted at the dump name must not be followed: the victim keeps its text, the tester
  // reports that it cannot create the file, and the link stays in place.
  std::filesystem::create_symlink(victim, folder / "fifo_dump.txt");
  memc.engines[0]->ErrorStatusNextRun(0x2);
  MemTester tester;
  tester.WithAddressBits(30).WithDumpFolder(folder.string());
  EXPECT_EQ(RunQuietly(tester), -1);
  EXPECT_EQ(Contents(victim), "keep");
  EXPECT_THAT(out, HasSubstr("Unable to create file " + (folder / "fifo_dump.txt").string() + ": "));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "fifo_dump.txt"));
  // An existing dump is replaced.
  std::filesystem::remove(folder / "fifo_dump.txt");
  { std::ofstream(folder / "fifo_dump.txt") << std::string(5000, 'x'); }
  // A fresh board with the same tester: the new dump replaces a longer existing file completely,
  // so none of its 5000 x characters remain.
  Board(3, 1);
  memc.engines[0]->ErrorStatusNextRun(0x2);
  EXPECT_EQ(RunQuietly(tester), -1);
  EXPECT_EQ(Contents((folder / "fifo_dump.txt").string()).find("xxxx"), std::string::npos);
}

}  // namespace
