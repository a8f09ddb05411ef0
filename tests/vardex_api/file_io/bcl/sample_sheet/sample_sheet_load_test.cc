// Loading valid sample sheets in both dialects: the entries, their sample
// numbers and lanes, the per-lane columns, the settings, the information
// lines, and the settings groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample_sheet_test_util.h"
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_groups.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_sequence.h"

namespace {

using sample_sheet_test::DualIndexRun;
using sample_sheet_test::Load;
using sample_sheet_test::LoadResult;
using sample_sheet_test::MakeFlowCell;
using sample_sheet_test::WithPath;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

// Without a Lane column, each row becomes one entry per lane of the four-lane run, with lanes
// cycling inside each sample. Every entry keeps its row's sample number, ID, project and indexes,
// so entry 4 is S2 on lane 1.
TEST(SampleSheetLoad, LegacySheetWithoutLaneColumnGivesOneEntryPerRowAndLane) {
  FlowCellInfo fc = DualIndexRun(4);
  const LoadResult r = Load(
      "[Header]\nIEMFileVersion,4\n\n[Data]\n"
      "Sample_ID,Sample_Project,index,index2,Description\n"
      "S1,P1,AAAAAAAA,CCCCCCCC,first\n"
      "S2,P2,GGGGGGGG,TTTTTTTT,second\n",
      fc);
  // ASSERT stops the test here, so the later reads of the result vectors never run after a failed
  // load.
  ASSERT_FALSE(r.exited || r.asserted) << r.err;
  EXPECT_EQ(r.lanes, (Ints{1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(r.numbers, (Ints{1, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(r.ids, (Strings{"S1", "S1", "S1", "S1", "S2", "S2", "S2", "S2"}));
  EXPECT_EQ(r.projects, (Strings{"P1", "P1", "P1", "P1", "P2", "P2", "P2", "P2"}));
  EXPECT_EQ(r.index1[4], "GGGGGGGG");
  EXPECT_EQ(r.index2[0], "CCCCCCCC");
  // With no [Settings] there is a single settings group, index 0 for every entry, and it carries
  // the values checked below.
  EXPECT_EQ(r.groups, (Ints{0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(fc.settingsGroups.size(), 1u);
  EXPECT_EQ(fc.settingsGroups[0].barcodeMismatchesIndex1, 1);
  EXPECT_TRUE(fc.settingsGroups[0].trimAdapters);
  EXPECT_FLOAT_EQ(fc.settingsGroups[0].adapterStringency, 0.9f);
  EXPECT_FALSE(r.hasLaneColumn);
  // The legacy scan fills no read keys. A later test shows this holds even when the sheet has a
  // [Reads] section.
  EXPECT_TRUE(r.readKeys.empty());

  // Every column is filed per lane, the legacy-ignored one under its own name.
  ASSERT_EQ(fc.dataColumnsByLane.size(), 5u);
  EXPECT_TRUE(fc.dataColumnsByLane[0].empty());
  EXPECT_EQ(fc.dataColumnsByLane[3].at("Sample_ID"), (Strings{"S1", "S2"}));
  EXPECT_EQ(fc.dataColumnsByLane[3].at("Description"), (Strings{"first", "second"}));
  EXPECT_EQ(fc.dataColumnsByLane[2].at("index2"), (Strings{"CCCCCCCC", "TTTTTTTT"}));
  // The loader prints which dialect it used; No means the legacy scan.
  EXPECT_NE(r.out.find("Sample sheet being processed by common lib? No\n"), std::string::npos) << r.out;
}

// Version-2 sheet for a two-lane dual-index run. The lane cells '+2' and '02' both read as lane 2,
// S1 appears on both lanes, and the lower-case 'sample_project' header is filed under
// Sample_Project.
const char kVersion2[] =
    "[Header]\n"
    "FileFormatVersion,2\n"
    "[Reads]\n"
    "Read1Cycles,151\n"
    "Read2Cycles,151\n"
    "Index1Cycles,8\n"
    "Index2Cycles,8\n"
    "[Runfold_Settings]\n"
    "BarcodeMismatchesIndex1,0\n"
    "[Runfold_Data]\n"
    "Lane,Sample_ID,index,index2,sample_project\n"
    "1,S1,AAAAAAAA,ACCTACCT,P\n"
    "1,S2,GGGGGGGG,TTTTTTTT,P\n"
    "+2,S1,AAAAAAAA,ACCTACCT,P\n"
    "02,S3,CCCCCCCC,GGGGGGGG,Q\n";

TEST(SampleSheetLoad, Version2SheetWithLanesAndAReverseComplementedIndex2) {
  // index2Reverse makes the loader store index2 reverse-complemented. ACCTACCT read backwards is
  // TCCATCCA, whose complement is AGGTAGGT. TTTTTTTT becomes AAAAAAAA, and GGGGGGGG becomes
  // CCCCCCCC.
  FlowCellInfo fc = DualIndexRun(2, /*index2Reverse=*/true);
  const LoadResult r = Load(kVersion2, fc);
  ASSERT_FALSE(r.exited || r.asserted) << r.err;
  EXPECT_NE(r.out.find("Sample sheet being processed by common lib? Yes\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.lanes, (Ints{1, 1, 2, 2}));  // "+2" and "02" are lane 2
  // Numbers follow the first appearance of each ID, not the row position. S3 is on the fourth row
  // but is the third distinct ID, so it gets 3.
  EXPECT_EQ(r.numbers, (Ints{1, 2, 1, 3}));  // S1 keeps its number on lane 2
  EXPECT_EQ(r.index1, (Strings{"AAAAAAAA", "GGGGGGGG", "AAAAAAAA", "CCCCCCCC"}));
  EXPECT_EQ(r.index2, (Strings{"AGGTAGGT", "AAAAAAAA", "AGGTAGGT", "CCCCCCCC"}));
  EXPECT_TRUE(r.hasLaneColumn);
  // Read keys come back sorted by name, not in sheet order (the sheet writes Read1Cycles first),
  // and the values follow the same order.
  EXPECT_EQ(r.readKeys, (Strings{"Index1Cycles", "Index2Cycles", "Read1Cycles", "Read2Cycles"}));
  EXPECT_EQ(r.readValues, (Strings{"8", "8", "151", "151"}));
  EXPECT_EQ(r.settings.at("BarcodeMismatchesIndex1"), "0");
  EXPECT_EQ(fc.settingsGroups.at(0).barcodeMismatchesIndex1, 0);
  // The per-lane columns keep the sheet's text, and the canonical names.
  ASSERT_EQ(fc.dataColumnsByLane.size(), 3u);
  EXPECT_EQ(fc.dataColumnsByLane[1].at("index2"), (Strings{"ACCTACCT", "TTTTTTTT"}));
  EXPECT_EQ(fc.dataColumnsByLane[2].at("Lane"), (Strings{"+2", "02"}));
  EXPECT_EQ(fc.dataColumnsByLane[2].at("Sample_Project"), (Strings{"P", "Q"}));
}

// Line ends of every style, and a UTF-8 byte-order mark in front of the
// first line (a sheet saved as "CSV UTF-8"), give the same samples and
// settings in both dialects.
TEST(SampleSheetLoad, LineEndStylesAndALeadingByteOrderMarkGiveTheSameResult) {
  // A legacy sheet with a Lane column and a run-wide adapter. It is paired with kVersion2 below,
  // so both dialects go through every variant.
  const std::string legacy =
      "[Settings]\nAdapterRead1,ACGT\n[Data]\nLane,Sample_ID,index,index2\n1,S1,AAAAAAAA,CCCCCCCC\n"
      "2,S2,GGGGGGGG,TTTTTTTT\n";
  for (const std::string& sheet : {legacy, std::string(kVersion2)}) {
    std::vector<LoadResult> results;
    // Six variants per sheet: three line-end styles, each with and without the mark. Every newline
    // is replaced, the last one included. The first variant, plain newlines and no mark, is the
    // one the others are compared against.
    for (const char* end : {"\n", "\r\n", "\r"}) {
      for (const char* mark : {"", "\xEF\xBB\xBF"}) {
        std::string converted = mark;
        for (char c : sheet) converted += c == '\n' ? std::string(end) : std::string(1, c);
        // Each variant gets its own run, because Load fills the FlowCellInfo it is given.
        FlowCellInfo fc = DualIndexRun();
        results.push_back(Load(converted, fc));
        ASSERT_FALSE(results.back().exited || results.back().asserted) << results.back().err;
      }
    }
    for (const LoadResult& r : results) {
      EXPECT_EQ(r.ids, results[0].ids);
      EXPECT_EQ(r.lanes, results[0].lanes);
      EXPECT_EQ(r.index1, results[0].index1);
      EXPECT_EQ(r.index2, results[0].index2);
      EXPECT_EQ(r.settings, results[0].settings);
      EXPECT_EQ(r.readKeys, results[0].readKeys);
    }
  }
}

TEST(SampleSheetLoad, LegacySettingsListingWarningsAndSectionEnds) {
  FlowCellInfo fc = DualIndexRun();
  const LoadResult r = Load(
      "[Settings],,,\n"
      "adapterread1,ACGT\n"
      "BarcodeMismatchesIndex1,\n"  // one comma: an empty value, the default applies
      "TrimUMI\n"                   // no value: ignored with a warning
      "Colour,blue\n"               // unknown: ignored with a warning
      ",,\n"                        // a line of empty cells ends the section
      "CreateFastqForIndexReads,1\n"
      "[Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n",
      fc);
  ASSERT_FALSE(r.exited || r.asserted) << r.err;
  // The map stores a setting under its canonical name whatever case it was written in, and keeps
  // an empty value. It leaves out TrimUMI (no value), Colour (unknown) and
  // CreateFastqForIndexReads, which follows the ',,' line and is therefore outside the section.
  EXPECT_EQ(r.settings, (SettingsMap{{"AdapterRead1", "ACGT"}, {"BarcodeMismatchesIndex1", ""}}));
  // The printed listing differs from the map. It shows names as written and includes Colour, but
  // leaves out TrimUMI and everything after the ',,' line.
  EXPECT_NE(r.out.find("SampleSheet Settings: \n  adapterread1 = ACGT\n  BarcodeMismatchesIndex1 = \n"
                       "  Colour = blue\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(WithPath("WARNING: Sample Sheet Warning: %PATH% [Settings] section has setting 'TrimUMI' with "
                                "no value (ignoring)\n",
                                r.path)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(WithPath("WARNING: Sample Sheet Warning: %PATH% [Settings] section has unrecognized setting "
                                "'Colour' with value 'blue' (ignoring)\n",
                                r.path)),
            std::string::npos)
      << r.err;
  // The empty BarcodeMismatchesIndex1 value gives the group the default tolerance of 1.
  EXPECT_EQ(fc.settingsGroups.at(0).barcodeMismatchesIndex1, 1);
  // One read with one adapter piece.
  EXPECT_EQ(fc.settingsGroups.at(0).adapters, (std::vector<Strings>{{"ACGT"}}));

  // "[settings]" in lower case is no section head: the sheet has no settings.
  FlowCellInfo fc2 = DualIndexRun();
  // Section heads are matched by exact case, so TrimUMI,1 under '[settings]' is not read as a
  // setting.
  const LoadResult none =
      Load("[settings]\nTrimUMI,1\n[Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n", fc2);
  ASSERT_FALSE(none.exited || none.asserted) << none.err;
  EXPECT_TRUE(none.settings.empty());
  EXPECT_NE(none.out.find("SampleSheet Settings: \n  <none>\n\n"), std::string::npos) << none.out;
}

// '1', '2.0' and a header without the version key all go to the legacy scan. That scan reads
// [Settings], takes no read keys from [Reads], and with no Lane column puts S1 on both lanes of
// the default run.
TEST(SampleSheetLoad, VersionOtherThanTwoIsReadByTheLegacyScan) {
  for (const std::string version : {"FileFormatVersion,1\n", "FileFormatVersion,2.0\n", "RunName,x\n"}) {
    SCOPED_TRACE(version);
    FlowCellInfo fc = DualIndexRun();
    const LoadResult r = Load("[Header]\n" + version +
                                  "[Reads]\n151\n[Settings]\nTrimUMI,0\n"
                                  "[Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n",
                              fc);
    ASSERT_FALSE(r.exited || r.asserted) << r.err;
    EXPECT_NE(r.out.find("Sample sheet being processed by common lib? No\n"), std::string::npos);
    EXPECT_EQ(r.settings, (SettingsMap{{"TrimUMI", "0"}}));
    EXPECT_TRUE(r.readKeys.empty());
    EXPECT_EQ(r.ids, (Strings{"S1", "S1"}));
  }
}

// A column head followed by a row of empty cells loads with no entries and no error, unlike a
// [Data] section that ends right after its head. The per-lane table is still sized for the two
// lanes.
TEST(SampleSheetLoad, LegacyHeaderWithoutRowsGivesNoEntries) {
  FlowCellInfo fc = DualIndexRun();
  const LoadResult r = Load("[Data]\nSample_ID,index,index2\n,,\n", fc);
  ASSERT_FALSE(r.exited || r.asserted) << r.err;
  EXPECT_TRUE(r.ids.empty());
  EXPECT_EQ(fc.dataColumnsByLane.size(), 3u);
}

// A run-wide OverrideCycles rewrites the run's own reads. U8Y143 gives read 1 eight UMI cycles and
// then 143 template cycles, so the template starts at cycle 9. The UMI becomes the group's single
// range of length 8.
TEST(SampleSheetLoad, GlobalAndPerSampleOverrideCycles) {
  FlowCellInfo fc = DualIndexRun();
  const LoadResult r = Load(
      "[Settings]\nOverrideCycles,U8Y143;I8;I8;Y151\n"
      "[Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n",
      fc);
  ASSERT_FALSE(r.exited || r.asserted) << r.err;
  EXPECT_EQ(fc.readInfos[0].templateStart, 9);  // the run's reads carry the mask
  EXPECT_EQ(fc.readInfos[0].templateLength, 143);
  ASSERT_EQ(fc.settingsGroups.size(), 1u);
  ASSERT_EQ(fc.settingsGroups[0].umiRanges.size(), 1u);
  EXPECT_EQ(fc.settingsGroups[0].umiRanges[0].length, 8);

  // OverrideCycles as a column. S2's mask differs from S1's, so S2 forms group 1: its two lane
  // entries get 1, while S1's two get 0.
  FlowCellInfo fc2 = DualIndexRun();
  const LoadResult r2 = Load(
      "[Data]\nSample_ID,index,index2,OverrideCycles\nS1,AAAAAAAA,CCCCCCCC,Y151;I8;I8;Y151\n"
      "S2,GGGGGG,TTTTTTTT,Y151;I6N2;I8;U10Y141\n",
      fc2);
  ASSERT_FALSE(r2.exited || r2.asserted) << r2.err;
  EXPECT_EQ(r2.groups, (Ints{0, 0, 1, 1}));
  ASSERT_EQ(fc2.settingsGroups.size(), 2u);
  EXPECT_EQ(fc2.readInfos[1].templateLength, 8);  // per-sample masks leave the run's reads alone
  // Group 1's own read list takes I6N2, so its first index read has 6 template cycles, matching
  // S2's six-base index.
  EXPECT_EQ(fc2.settingsGroups[1].groupReadInfos[1].templateLength, 6);
  ASSERT_EQ(fc2.settingsGroups[1].umiRanges.size(), 1u);
  // U10 sits in the fourth read of S2's mask and the range reports read 3, so read numbers here
  // count from 0.
  EXPECT_EQ(fc2.settingsGroups[1].umiRanges[0].read, 3);
  // S1's mask has no U, so group 0 has no UMI ranges.
  EXPECT_TRUE(fc2.settingsGroups[0].umiRanges.empty());
}

// Locators are built only when FindAdaptersWithIndels is set, and TRUE and true are both accepted.
// They are kept per read and per adapter piece: AdapterRead1 splits at + into two, AdapterRead2
// gives one, and each locator gets the run-wide stringency.
TEST(SampleSheetLoad, AdapterLocatorsOnlyWhenSearchingWithIndels) {
  const std::string sheet =
      "[Settings]\nAdapterRead1,ACGTACGT+TTTTGGGG\nAdapterRead2,CCCCAAAA\nAdapterStringency,0.8\n%FIND%"
      "[Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n";
  // Replaces the six-character %FIND% marker with the given line, or removes the marker when the
  // line is empty.
  const auto withFind = [&sheet](const std::string& line) {
    std::string text = sheet;
    text.replace(text.find("%FIND%"), 6, line);
    return text;
  };

  FlowCellInfo fc = DualIndexRun();
  const LoadResult r = Load(withFind("FindAdaptersWithIndels,TRUE\n"), fc);
  ASSERT_FALSE(r.exited || r.asserted) << r.err;
  ASSERT_EQ(fc.settingsGroups.size(), 1u);
  const BCLSampleSettingsGroup& group = fc.settingsGroups[0];
  ASSERT_EQ(group.adapterLocators.size(), 2u);
  ASSERT_EQ(group.adapterLocators[0].size(), 2u);
  ASSERT_EQ(group.adapterLocators[1].size(), 1u);
  EXPECT_EQ(group.adapterLocators[0][1]->adapter(), "TTTTGGGG");
  EXPECT_EQ(group.adapterLocators[1][0]->adapter(), "CCCCAAAA");
  EXPECT_FLOAT_EQ(group.adapterLocators[0][0]->stringency(), 0.8f);

  FlowCellInfo plain = DualIndexRun();
  const LoadResult without = Load(withFind(""), plain);
  ASSERT_FALSE(without.exited || without.asserted) << without.err;
  EXPECT_TRUE(plain.settingsGroups.at(0).adapterLocators.empty());

  // A bad run-wide adapter is the sheet's error line, not a failure inside
  // the locator.
  FlowCellInfo bad = DualIndexRun();
  std::string badSheet = withFind("FindAdaptersWithIndels,true\n");
  badSheet.replace(badSheet.find("TTTTGGGG"), 8, "TTTTGGGN");
  const LoadResult refused = Load(badSheet, bad);
  EXPECT_TRUE(refused.exited) << refused.err;
  EXPECT_TRUE(refused.HasError(
      "Sample Sheet Error: AdapterRead1 sequences can only contain A, C, G, or T and not be empty\n"));
}

// Groups form in order of first appearance from each row's effective values. S3's tolerance of 0
// opens group 1, and S4, which has no read-2 adapter, opens group 2. A group's adapters are the
// run-wide read-1 pieces, followed by the row's read-2 adapter when it has one. The run-wide
// stringency applies to every group.
TEST(SampleSheetGroups, GroupsFormFromEffectiveValues) {
  const SampleSheetRows rows = {{"Sample_ID", "BarcodeMismatchesIndex1", "BarcodeMismatchesIndex2", "AdapterRead2"},
                                {"S1", "1", "2", "TTGG"},
                                {"S2", "", "2", "TTGG"},  // empty means 1: shares S1's group
                                {"S3", "0", "2", "TTGG"},
                                {"S4", "1", "2", ""}};
  FlowCellInfo fc = DualIndexRun();
  const SettingsMap settings = {{"AdapterRead1", "ACGT+CCGG"}, {"AdapterStringency", "0.75"}};
  Ints groups;
  AddSettingsGroups(&fc, settings, rows, {1, 2, 3, 4}, groups);
  EXPECT_EQ(groups, (Ints{0, 0, 1, 2}));
  ASSERT_EQ(fc.settingsGroups.size(), 3u);
  EXPECT_EQ(fc.settingsGroups[0].adapters, (std::vector<Strings>{{"ACGT", "CCGG"}, {"TTGG"}}));
  EXPECT_EQ(fc.settingsGroups[2].adapters, (std::vector<Strings>{{"ACGT", "CCGG"}}));
  EXPECT_EQ(fc.settingsGroups[1].barcodeMismatchesIndex1, 0);
  EXPECT_EQ(fc.settingsGroups[0].barcodeMismatchesIndex2, 2);
  EXPECT_FLOAT_EQ(fc.settingsGroups[0].adapterStringency, 0.75f);

  // A run-wide tolerance applies where no column gives one.
  FlowCellInfo fc2 = DualIndexRun();
  Ints groups2;
  // The rows differ only in the index-2 tolerance, so they form two groups, and both get the
  // run-wide index-1 tolerance of 0.
  AddSettingsGroups(&fc2, {{"BarcodeMismatchesIndex1", "0"}},
                    {{"Sample_ID", "BarcodeMismatchesIndex2"}, {"S1", "2"}, {"S2", "1"}}, {1, 2}, groups2);
  EXPECT_EQ(groups2, (Ints{0, 1}));
  for (const BCLSampleSettingsGroup& g : fc2.settingsGroups) EXPECT_EQ(g.barcodeMismatchesIndex1, 0);
}

// ParseAdapters appends one list per read, split at each + with empty pieces kept. 'ACGT+' gives
// ACGT and an empty piece, and '' gives an empty list for read 1. Two null texts append nothing,
// so the size stays 2.
TEST(SampleSheetGroups, ParseAdaptersSplitsAtEveryPlus) {
  std::vector<Strings> adapters;
  ParseAdapters("ACGT+", nullptr, adapters);
  EXPECT_EQ(adapters, (std::vector<Strings>{{"ACGT", ""}}));
  adapters.clear();
  ParseAdapters("", "A++C", adapters);
  EXPECT_EQ(adapters, (std::vector<Strings>{{}, {"A", "", "C"}}));
  ParseAdapters(nullptr, nullptr, adapters);
  EXPECT_EQ(adapters.size(), 2u);
}

// The reverse complement of ACCT is AGGT. Any character outside uppercase ACGT prints the error
// line captured below and ends the run with status 1, which reaches the test as a RunExit.
TEST(SampleSheetSequence, ReverseComplementAndCharacterRules) {
  EXPECT_EQ(ReverseComplement("ACCT"), "AGGT");
  EXPECT_EQ(ReverseComplement(""), "");
  testing::internal::CaptureStderr();
  try {
    (void)ReverseComplement("ACGN");
    ADD_FAILURE() << "no exit";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ERROR: Sample Sheet Error: Invalid character 'N' in barcode sequence (uppercase A, C, G, T only)\n"),
            std::string::npos);
  EXPECT_TRUE(is_valid_sample_ID("S-1_a"));
  // Undetermined is refused in any letter case, as UNDETERMINED shows.
  EXPECT_FALSE(is_valid_sample_ID("UNDETERMINED"));
  // The adapter check allows + between pieces but only uppercase bases. An empty piece, as in
  // '+A', is detected by a separate check.
  EXPECT_TRUE(is_valid_adapter_sequence("ACGT+TTGG"));
  EXPECT_FALSE(is_valid_adapter_sequence("acgt"));
  EXPECT_TRUE(adapter_text_has_empty_sequence("+A"));
  EXPECT_FALSE(adapter_text_has_empty_sequence("A+C"));
}

// Writes a legacy sheet. The read-1 and read-2 adapter pieces are joined with + under TrimAdapter
// and TrimAdapterRead2. A [Data] head padded with empty cells follows, then one row per sample
// with Control N. Both calls return 0.
TEST(SampleSheetGroups, SaveSampleSheetWritesALegacySheet) {
  runfold_test::TempDir dir;
  EXPECT_EQ(SaveSampleSheet(dir.file("a.csv"), {1, 2}, {"S1", "S2"}, {"AAAA", "CCCC"}, {"GGGG", "TTTT"},
                            {{"ACGT", "TTTT"}, {"GGCC"}}, true),
            0);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("a.csv")),
            "[Settings]\nTrimAdapter,ACGT+TTTT\nTrimAdapterRead2,GGCC\n\n[Data]\n,Lane,SampleID,,index,index2,Control,,,\n"
            ",1,S1,,AAAA,GGGG,N,,,\n,2,S2,,CCCC,TTTT,N,,,\n");
  // With no adapters the [Settings] section is empty, and an empty index2 list leaves that cell
  // blank.
  EXPECT_EQ(SaveSampleSheet(dir.file("b.csv"), {1}, {"S1"}, {"AAAA"}, {}, {}, false), 0);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("b.csv")),
            "[Settings]\n\n[Data]\n,Lane,SampleID,,index,index2,Control,,,\n,1,S1,,AAAA,,N,,,\n");
}

}  // namespace
