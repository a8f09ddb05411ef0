// The BAR 0 register table and the dump walk over it.
#include "veva/ipdriver/bar_register.h"

#include <algorithm>
#include <set>

#include "veva/ipdriver/ipdriver_test_support.h"
#include "veva/veva_test_support.h"

namespace {

using veva::BarRegister;
using veva::BarRegisterList;

// One heading from the dump together with the (address, name) pairs recorded under it, kept in the
// order the dumper was called.
struct Section {
  std::string title;
  std::vector<std::pair<uint32_t, std::string>> registers;
};

// A dumper that keeps only headings, register addresses and names, and drops values and named
// values. Register appends to the most recent section, so the dump must call BeginSection before
// its first Register.
class Recorder : public veva::Board::RegDumper {
 public:
  void BeginSection(const std::string& title) override { sections.push_back({title, {}}); }
  void NamedValue(const std::string&, const std::string&) override {}
  void Register(uint32_t address, uint32_t, const std::string& name) override {
    sections.back().registers.emplace_back(address, name);
  }
  std::vector<Section> sections;
};

TEST(BarRegisterList, HoldsTheRowsInTableOrder) {
  const BarRegisterList& list = BarRegisterList::Instance();
  // Instance hands back the same object on every call, which is why the test compares addresses.
  EXPECT_EQ(&list, &BarRegisterList::Instance());
  const auto& rows = list.Rows();
  ASSERT_EQ(rows.size(), 123u);
  size_t words = 0;
  std::map<uint32_t, int> perType;
  for (const BarRegister& r : rows) {
    words += r.m_numWords;
    ++perType[r.m_type];
  }
  // Only some types are counted here: 17 + 41 + 9 + 10 + 5 = 82 of the 123 rows. The rest are
  // pinned by the chosen rows below and by the type-name order in the next test.
  EXPECT_EQ(perType[BarRegister::kChipInfo], 17);
  EXPECT_EQ(perType[BarRegister::kConfig], 41);
  EXPECT_EQ(perType[BarRegister::kNwlS2c0], 9);
  EXPECT_EQ(perType[BarRegister::kNwlC2s3], 10);
  EXPECT_EQ(perType[BarRegister::kNwlCommon], 5);
  // The first and last rows fix both ends of the table order, which is the order the table lists
  // them in and not sorted by offset.
  EXPECT_EQ(rows.front().m_name, "Vardex Version (this should be same as 0x400C)");
  EXPECT_EQ(rows.back().m_offset, 0x4010u);
  EXPECT_EQ(rows.back().m_name, "Interrupt Routing");

  // The expected fields of the row at one index of the table.
  struct Row {
    size_t index;
    BarRegister::RegisterType type;
    uint32_t offset;
    uint16_t words;
    std::string name;
    uint32_t select;
  };
  // Rows marked with kNoDebugSelect get no select write. The debug rows at 58, 63 and 64 carry the
  // select values 0, 5 and 4, while the DDR PHY row at 62 has none.
  const uint32_t none = BarRegister::kNoDebugSelect;
  // Rows 86 and 87 share offset 0x2020, so the 56-word queue block starts at the interrupt control
  // word. Its last word is at 0x2020 + 4 * 55 = 0x20FC.
  const std::vector<Row> chosen = {
      {5, BarRegister::kChipInfo, 0x8014, 2, "Capabilities List", none},
      {57, BarRegister::kConfig, 0x8500, 16, "Scratchpad", none},
      {58, BarRegister::kDmaDebug, 0x8200, 24, "", 0},
      {62, BarRegister::kDdrPhyDebug, 0x8600, 16, "", none},
      {63, BarRegister::kCoreDebug, 0x8700, 1, "", 5},
      {64, BarRegister::kStreamClusterDebug, 0x8800, 30, "", 4},
      {68, BarRegister::kPrScratchpad, 0x900C, 5, "", none},
      {77, BarRegister::kNwlS2c0, 0x20, 1, "S2C DMA Interrupt Control", none},
      {86, BarRegister::kNwlC2s0, 0x2020, 1, "C2S DMA Interrupt Control", none},
      {87, BarRegister::kNwlC2s0, 0x2020, 56, "Queue Registers", none},
      {117, BarRegister::kNwlC2s3, 0x2320, 56, "Queue Registers", none},
  };
  for (const Row& c : chosen) {
    SCOPED_TRACE(c.index);
    const BarRegister& r = rows[c.index];
    EXPECT_EQ(r.m_type, c.type);
    EXPECT_EQ(r.m_offset, c.offset);
    EXPECT_EQ(r.m_numWords, c.words);
    EXPECT_EQ(r.m_name, c.name);
    EXPECT_EQ(r.m_debugSelect, c.select);
  }
}

TEST(BarRegisterList, TypeNamesAndUndefinedTypes) {
  const auto& rows = BarRegisterList::Instance().Rows();
  std::vector<std::string> names;
  for (const BarRegister& r : rows) {
    // Only runs of equal names are collapsed. The expected list has no repeats, so the rows of
    // each type must sit together in the table.
    if (names.empty() || names.back() != r.GetTypeName()) names.push_back(r.GetTypeName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Chip Info", "Config", "DMA Debug", "Vintrak Debug", "Vintrak LB Debug",
                                             "DRAM Debug", "DDR PHY Debug", "Core Debug", "Stream Cluster Debug",
                                             "PR Control Register", "PR Data Register", "PR Abort", "PR Scratchpad",
                                             "NWL S2C 0", "NWL C2S 0", "NWL C2S 1", "NWL C2S 2", "NWL C2S 3",
                                             "NWL Common"}));
  // Any type outside the defined set, including the all-ones value, makes GetTypeName raise a veva
  // error that names the source file and the undefined value.
  for (uint32_t bad : {13u, 20u, 0xFFFFFFFFu}) {
    const BarRegister row(static_cast<BarRegister::RegisterType>(bad), 0, 1, "", BarRegister::kNoDebugSelect);
    veva_test::ExpectVevaError([&] { (void)row.GetTypeName(); }, "objtree_real/host/veva/veva_ipdriver/bar_register",
                               "m_type " + std::to_string(bad) + " is not defined");
  }
  // CaptureVevaError returns the whole message, so this pins its full format: the "Assertion
  // failed in" prefix, the source position, then " -- " and the text.
  std::string out;
  const BarRegister row(static_cast<BarRegister::RegisterType>(20), 0, 1, "", 0);
  EXPECT_EQ(veva_test::CaptureVevaError([&] { (void)row.GetTypeName(); }, &out),
            "Assertion failed in objtree_real/host/veva/veva_ipdriver/bar_register line 161 -- m_type 20 is not defined");
}

TEST(BarRegisterDump, PassesOverThePhyBlockAndSelectsBeforeReadingTheWindow) {
  veva_test::RegisterBoard board;
  Recorder dumper;
  veva::DumpBarRegisters(board, dumper);

  // The DDR PHY rows cover 16 words from 0x8600, which is 0x8600 through 0x8600 + 4 * 15 = 0x863C.
  // None of them may be read.
  for (unsigned offset : board.BarReads()) {
    EXPECT_FALSE(offset >= 0x8600 && offset <= 0x863C) << std::hex << offset;
  }
  std::vector<std::string> titles;
  for (const Section& s : dumper.sections) titles.push_back(s.title);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "DDR PHY Debug"), 0);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Chip Info"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Config"), 1);
  // There are 19 type names; without the DDR PHY section that leaves 18 headings, and each type
  // appears exactly once.
  EXPECT_EQ(titles.size(), 18u);

  // Each selected block: its select value is written right before its first
  // read of the window, and it reads its words from the window.
  struct Selected {
    std::string title;
    std::string write;
    unsigned words;
  };
  // Each debug block is read through the same window at 0x8200 after its select value is written
  // to 0x8170. The word counts match the table rows, for example 24 for DMA Debug at row 58.
  for (const Selected& s : std::vector<Selected>{{"DMA Debug", "W 8170=0", 24},
                                                 {"Vintrak Debug", "W 8170=1", 32},
                                                 {"Vintrak LB Debug", "W 8170=2", 16},
                                                 {"DRAM Debug", "W 8170=3", 32},
                                                 {"Core Debug", "W 8170=5", 1},
                                                 {"Stream Cluster Debug", "W 8170=4", 30}}) {
    SCOPED_TRACE(s.title);
    const auto section = std::find_if(dumper.sections.begin(), dumper.sections.end(),
                                      [&](const Section& x) { return x.title == s.title; });
    ASSERT_NE(section, dumper.sections.end());
    ASSERT_EQ(section->registers.size(), s.words);
    EXPECT_EQ(section->registers.front().first, 0x8200u);
    // An n-word window ends at 0x8200 + 4 * (n - 1). For Stream Cluster Debug that is 0x8200 + 4 *
    // 29 = 0x8274.
    EXPECT_EQ(section->registers.back().first, 0x8200u + 4 * (s.words - 1));
    const auto write = std::find(board.log.begin(), board.log.end(), s.write);
    ASSERT_NE(write, board.log.end());
    ASSERT_NE(write + 1, board.log.end());
    EXPECT_EQ(*(write + 1), "R 8200");
  }
  // There are exactly six writes, one per selected block. Rows without a select value add none.
  EXPECT_EQ(std::count_if(board.log.begin(), board.log.end(), [](const std::string& e) { return e[0] == 'W'; }), 6);

  // Multi-word rows repeat their name; the first queue register is the
  // interrupt control word read a second time.
  const Section& chip = dumper.sections[0];
  // Row 5 spans two words at 0x8014. Each word is reported separately, so entry 6 is 0x8018 under
  // the same name.
  EXPECT_EQ(chip.registers[5], std::make_pair(0x8014u, std::string("Capabilities List")));
  EXPECT_EQ(chip.registers[6], std::make_pair(0x8018u, std::string("Capabilities List")));
  const Section& c2s0 = *std::find_if(dumper.sections.begin(), dumper.sections.end(),
                                      [](const Section& x) { return x.title == "NWL C2S 0"; });
  // C2S 0 yields nine single words (entry 8 is the interrupt control word) followed by the 56
  // queue words, which start again at 0x2020.
  EXPECT_EQ(c2s0.registers.size(), 9u + 56u);
  EXPECT_EQ(c2s0.registers[8], std::make_pair(0x2020u, std::string("C2S DMA Interrupt Control")));
  EXPECT_EQ(c2s0.registers[9], std::make_pair(0x2020u, std::string("Queue Registers")));
  EXPECT_EQ(c2s0.registers.back().first, 0x20FCu);
}

TEST(BarRegisterDump, LeavesOutTheAddressesABoardMustNotRead) {
  veva_test::RegisterBoard board;
  Recorder dumper;
  // The third argument is a predicate over BAR addresses, and every address for which it returns
  // true is not read. Here that is 0x9000 up to, but excluding, 0x9020.
  veva::DumpBarRegisters(board, dumper, [](uint32_t address) { return address >= 0x9000 && address < 0x9020; });
  for (unsigned offset : board.BarReads()) EXPECT_FALSE(offset >= 0x9000 && offset < 0x9020) << std::hex << offset;
  // The headings stay.
  EXPECT_TRUE(std::any_of(dumper.sections.begin(), dumper.sections.end(),
                          [](const Section& s) { return s.title == "PR Abort" && s.registers.empty(); }));
}

}  // namespace
