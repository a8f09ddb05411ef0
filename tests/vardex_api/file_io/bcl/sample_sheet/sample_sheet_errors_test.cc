// Every sample-sheet problem as a table: a small sheet, the run it is loaded
// for, and the exact "Sample Sheet Error: " line it must give before the run
// ends with status 1.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sample_sheet_test_util.h"

namespace {

using sample_sheet_test::DualIndexRun;
using sample_sheet_test::Load;
using sample_sheet_test::LoadResult;
using sample_sheet_test::NoIndexRun;
using sample_sheet_test::SingleReadRun;
using sample_sheet_test::WithPath;

// Picks the flow-cell factory for a case. Most cases use the dual-index run, whose expected index
// length is 8, as the 'short index' case shows.
enum class Run { kDual, kNoIndex, kSingleRead };

// One table row. name labels failures through SCOPED_TRACE, sheet is the whole file text handed to
// Load, and error is the single line expected on stderr, newline included.
struct ErrorCase {
  const char* name;
  Run run;
  std::string sheet;
  std::string error;  // %PATH% stands for the sheet's path
};

// Maps a Run to a fresh FlowCellInfo. kDual breaks out of the switch, so it shares the final
// return with any value outside the three enumerators.
FlowCellInfo MakeRun(Run run) {
  switch (run) {
    case Run::kNoIndex: return NoIndexRun();
    case Run::kSingleRead: return SingleReadRun();
    case Run::kDual: break;
  }
  return DualIndexRun();
}

// Legacy [Data] head with a Lane column and both index columns. Cases append rows to it, so row
// numbers in the messages count from the first row after this head.
const std::string kData = "[Data]\nLane,Sample_ID,index,index2\n";
const std::string kV2 = "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,151\n[Runfold_Settings]\nTrimUMI,1\n";

// Sheets read by the legacy scan, none with a FileFormatVersion of 2. Each case breaks one rule.
// The dual-index run's lanes are 1 and 2, so lane 3 is out of range, and on the no-index run a
// sheet without a Lane column puts both rows on lane 1.
std::vector<ErrorCase> LegacyCases() {
  const std::string ok = "1,S1,AAAAAAAA,CCCCCCCC\n";
  return {
      // Sections.
      {"no [Data]", Run::kDual, "[Settings]\nTrimUMI,1\n", "Sample Sheet Error: File %PATH% has no valid [Data] section\n"},
      {"two [Data]", Run::kDual, kData + ok + "[Data]\nSample_ID\nS2\n",
       "Sample Sheet Error: File %PATH% has more than one [Data] section\n"},
      {"two [Settings]", Run::kDual, "[Settings]\nTrimUMI,1\n[Settings],,\nTrimUMI,0\n" + kData + ok,
       "Sample Sheet Error: File %PATH% has more than one [Settings] section\n"},
      {"[Data] with a header only", Run::kDual, kData,
       "Sample Sheet Error: File %PATH% [Data] section ended abruptly without valid samples\n"},
      {"row one cell short, lines counted without blank ones", Run::kDual,
       "\n[Header]\n\nIEMFileVersion,4\n" + kData + "1,S1,AAAAAAAA\n",
       "Sample Sheet Error: Should be 4 fields in %PATH% (found 3 fields on line 5)\n"},
      {"empty data section", Run::kDual, "[Data]\n[Settings]\nTrimUMI,1\n",
       "Sample Sheet Error: Empty Data section in sample sheet\n"},
      // Settings.
      {"deprecated setting", Run::kDual, "[Settings]\nTrimAdapter,ACGT\n" + kData + ok,
       "Sample Sheet Error: %PATH% [Settings] includes a deprecated setting 'TrimAdapter'\n"},
      {"setting twice, once in lower case", Run::kDual,
       "[Settings]\nAdapterRead1,ACGT\nadapterread1,ACGT\n" + kData + ok,
       "Sample Sheet Error: %PATH% [Settings] includes setting 'AdapterRead1' more than once\n"},
      // Header row.
      {"column twice", Run::kDual, "[Data]\nSample_ID,index,index2,sample_id\nS1,AAAAAAAA,CCCCCCCC,S1\n",
       "Sample Sheet Error: Column header Sample_ID appears multiple times in sample sheet\n"},
      {"no Sample_ID column", Run::kDual, "[Data]\nindex,index2\nAAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: %PATH% [Data] section must contain a column 'Sample_ID'\n"},
      {"no index column", Run::kDual, "[Data]\nSample_ID,index2\nS1,CCCCCCCC\n",
       "Sample Sheet Error: %PATH% [Data] section should contain a column 'index' based upon settings\n"},
      {"no index2 column", Run::kDual, "[Data]\nSample_ID,index\nS1,AAAAAAAA\n",
       "Sample Sheet Error: %PATH% [Data] section should contain a column 'index2' based upon settings\n"},
      // Rows.
      {"Sample_ID Undetermined", Run::kDual, kData + "1,undetermined,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: 'Sample_ID' can't be Undetermined and can only have alphanumeric, -, or _ characters on "
       "line 1 of section [Data]\n"},
      {"Sample_ID with a blank", Run::kDual, kData + ok + "1,S 1,GGGGGGGG,TTTTTTTT\n",
       "Sample Sheet Error: 'Sample_ID' can't be Undetermined and can only have alphanumeric, -, or _ characters on "
       "line 2 of section [Data]\n"},
      {"Sample_ID with a point", Run::kDual, kData + "1,S.1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: 'Sample_ID' can't be Undetermined and can only have alphanumeric, -, or _ characters on "
       "line 1 of section [Data]\n"},
      {"empty Sample_ID", Run::kDual, kData + ok + "1,,GGGGGGGG,TTTTTTTT\n",
       "Sample Sheet Error: No 'Sample_ID' entry given for sample on line 2 of section [Data]\n"},
      {"mixed case", Run::kDual, kData + ok + "2,s1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: Having mixed case for the same sample in the sample sheet is unsupported (S1, s1)\n"},
      {"lane -1", Run::kDual, kData + "-1,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Lane number is outside of expected range\n"},
      {"lane 0", Run::kDual, kData + "0,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Lane number is outside of expected range\n"},
      {"lane -0", Run::kDual, kData + "-0,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Lane number is outside of expected range\n"},
      {"lane above LaneCount", Run::kDual, kData + ok + "3,S2,GGGGGGGG,TTTTTTTT\n",
       "Sample Sheet Error: In %PATH%, line 2 of [Data] section: Lane number is outside of expected range\n"},
      {"lane x", Run::kDual, kData + "x,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Invalid lane number (could not convert 'x' to "
       "integer)\n"},
      {"empty lane", Run::kDual, kData + ",S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Invalid lane number (could not convert '' to "
       "integer)\n"},
      {"lane with a blank", Run::kDual, kData + " 1,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Invalid lane number (could not convert ' 1' to "
       "integer)\n"},
      {"lane too large", Run::kDual, kData + "99999999999,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Data] section: Invalid lane number (could not convert "
       "'99999999999' to integer)\n"},
      {"two samples on a lane of a no-index run", Run::kNoIndex, "[Data]\nLane,Sample_ID\n2,S1\n1,S2\n1,S3\n",
       "Sample Sheet Error: More than one sample specified for lane 1 on a no-index run\n"},
      {"no-index run without Lane column on two rows", Run::kNoIndex, "[Data]\nSample_ID\nS1\nS2\n",
       "Sample Sheet Error: More than one sample specified for lane 1 on a no-index run\n"},
      // Sample_Project names a folder under the output directory.
      {"project ..", Run::kDual, "[Data]\nSample_ID,Sample_Project,index,index2\nS1,..,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: 'Sample_Project' can only have alphanumeric, -, or _ characters on line 1 of section "
       "[Data]\n"},
      {"project with a slash", Run::kDual, "[Data]\nSample_ID,Sample_Project,index,index2\nS1,a/b,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: 'Sample_Project' can only have alphanumeric, -, or _ characters on line 1 of section "
       "[Data]\n"},
      {"empty project", Run::kDual, "[Data]\nSample_ID,Sample_Project,index,index2\nS1,,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: No 'Sample_Project' entry given for sample on line 1 of section [Data]\n"},
      // Indexes.
      {"lower-case index", Run::kDual, kData + "1,S1,acgtacgt,CCCCCCCC\n",
       "Sample Sheet Error: Index sequences can only contain A, C, G, or T\n"},
      {"index with N", Run::kDual, kData + "1,S1,ACGTACGN,CCCCCCCC\n",
       "Sample Sheet Error: Index sequences can only contain A, C, G, or T\n"},
      {"short index", Run::kDual, kData + ok + "1,S2,AAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: SampleSheet.csv sample #2 (index 'AAAAAA') has an index of length 6 bases, but a length "
       "of 8 was expected based upon RunInfo.xml or the OverrideCycles setting.\n"},
      {"index2 against the group's OverrideCycles", Run::kDual,
       "[Settings]\nOverrideCycles,Y151;I8;I6N2;Y151\n" + kData + "1,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: SampleSheet.csv sample #1 (index 'CCCCCCCC') has an index of length 8 bases, but a "
       "length of 6 was expected based upon RunInfo.xml or the OverrideCycles setting.\n"},
      {"same index, different tolerance texts", Run::kDual,
       "[Data]\nSample_ID,index,index2,BarcodeMismatchesIndex1\nS1,AAAAAAAA,CCCCCCCC,1\nS2,AAAAAAAA,GGGGGGGG,01\n",
       "Sample Sheet Error: Samples 1 & 2 match barcode in column 'index', but have different values in "
       "'BarcodeMismatchesIndex1' (same barcodes must have matching tolerance)\n"},
      {"tolerance without index read 2 in the group", Run::kDual,
       "[Settings]\nBarcodeMismatchesIndex2,1\n[Data]\nSample_ID,index,index2,OverrideCycles\n"
       "S1,AAAAAAAA,,Y151;I8;N8;Y151\n",
       "Sample Sheet Error: BarcodeMismatchesIndex2 is set in the sample sheet but the RunInfo.xml or OverrideCycles "
       "does not specify a second index read.\n"},
      {"tolerance on a no-index run", Run::kNoIndex, "[Settings]\nBarcodeMismatchesIndex1,0\n[Data]\nSample_ID\nS1\n",
       "Sample Sheet Error: BarcodeMismatchesIndex1 is set in the sample sheet but the RunInfo.xml or OverrideCycles "
       "does not specify an index read.\n"},
      {"several samples on a lane, one group without index cycles", Run::kDual,
       "[Data]\nLane,Sample_ID,index,index2,OverrideCycles\n1,S1,AAAAAAAA,CCCCCCCC,Y151;I8;I8;Y151\n"
       "1,S2,,,Y151;N8;N8;Y151\n",
       "Sample Sheet Error: More than one sample specified for lane 1, but sample #2 has no index cycles in "
       "RunInfo.xml or the OverrideCycles setting\n"},
      // Adapters.
      {"adapter cell with N", Run::kDual, "[Data]\nSample_ID,index,index2,AdapterRead1\nS1,AAAAAAAA,CCCCCCCC,ACGN\n",
       "Sample Sheet Error: Sample 1, AdapterRead1 sequences can only contain A, C, G, or T and not be empty\n"},
      {"adapter cell with an empty piece", Run::kDual,
       "[Data]\nSample_ID,index,index2,AdapterRead2\nS1,AAAAAAAA,CCCCCCCC,\nS2,GGGGGGGG,TTTTTTTT,A++C\n",
       "Sample Sheet Error: Sample 2, AdapterRead2 sequences can only contain A, C, G, or T and not be empty\n"},
      {"run-wide adapter ending in +", Run::kDual, "[Settings]\nAdapterRead1,ACGT+\n" + kData + ok,
       "Sample Sheet Error: AdapterRead1 sequences can only contain A, C, G, or T and not be empty\n"},
      {"run-wide adapter empty", Run::kDual, "[Settings]\nAdapterRead2,\n" + kData + ok,
       "Sample Sheet Error: AdapterRead2 sequences can only contain A, C, G, or T and not be empty\n"},
      {"read-2 adapter on a single-read run", Run::kSingleRead,
       "[Settings]\nAdapterRead2,ACGT\n[Data]\nSample_ID,index\nS1,AAAAAAAA\n",
       "Sample Sheet Error: AdapterRead2 is set in the sample sheet but the RunInfo.xml or OverrideCycles does not "
       "specify a second sequencing read.\n"},
      {"stringency without adapters", Run::kDual, "[Settings]\nAdapterStringency,0.8\n" + kData + ok,
       "Sample Sheet Error: AdapterStringency is set in the sample sheet but AdapterRead1 or AdapterRead2 is not "
       "set.\n"},
      {"behaviour without adapters", Run::kDual, "[Settings]\nAdapterBehavior,mask\n" + kData + ok,
       "Sample Sheet Error: AdapterBehavior is set in the sample sheet but AdapterRead1 or AdapterRead2 is not "
       "set.\n"},
      {"overlap without adapters", Run::kDual, "[Settings]\nMinimumAdapterOverlap,2\n" + kData + ok,
       "Sample Sheet Error: MinimumAdapterOverlap is set in the sample sheet but AdapterRead1 or AdapterRead2 is "
       "not set.\n"},
      {"adapter as setting and column", Run::kDual,
       "[Settings]\nAdapterRead1,ACGT\n[Data]\nSample_ID,index,index2,AdapterRead1\nS1,AAAAAAAA,CCCCCCCC,ACGT\n",
       "Sample Sheet Error: You cannot specify 'AdapterRead1' setting in both [Settings] section and [Data] "
       "section\n"},
      {"behaviour cell missing where an adapter is trimmed", Run::kDual,
       "[Data]\nSample_ID,index,index2,AdapterRead1,AdapterBehavior\nS1,AAAAAAAA,CCCCCCCC,ACGT,\n",
       "Sample Sheet Error: Sample 1 has no value in column 'AdapterBehavior' of section [Data] (value required "
       "because Adapter is being trimmed).\n"},
      {"behaviour cell without an adapter", Run::kDual,
       "[Data]\nSample_ID,index,index2,AdapterRead1,AdapterBehavior\nS1,AAAAAAAA,CCCCCCCC,ACGT,trim\n"
       "S2,GGGGGGGG,TTTTTTTT,,mask\n",
       "Sample Sheet Error: Sample 2 has a value in column 'AdapterBehavior' of section [Data] (must be blank due to "
       "lack of Adapters).\n"},
      {"empty tolerance cell", Run::kDual,
       "[Data]\nSample_ID,index,index2,BarcodeMismatchesIndex1\nS1,AAAAAAAA,CCCCCCCC,1\nS2,GGGGGGGG,TTTTTTTT,\n",
       "Sample Sheet Error: Sample 2 has no value in column 'BarcodeMismatchesIndex1' of section [Data] (value "
       "required).\n"},
      {"OverrideCycles that does not fit the run", Run::kDual, "[Settings]\nOverrideCycles,Y151;I8;Y151\n" + kData + ok,
       "Sample Sheet Error: in OverrideCycles Y151;I8;Y151: The number of reads specified in OverrideCycles must "
       "match the number of reads in the RunInfo.xml\n"},
  };
}

std::vector<ErrorCase> Version2Cases() {
  const std::string data = "[Runfold_Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n";
  // A [Runfold_Settings] head followed only by ',,' counts as no section at all. Here an unknown
  // setting or an unknown column such as Description is an error, while the legacy scan only warns
  // about an unknown setting. Row messages name the dialect's own sections, [Runfold_Data] and
  // [Runfold_Settings], as the last two cases show.
  return {
      {"no [Runfold_Settings]", Run::kDual, "[Header]\nFileFormatVersion,2\n" + data,
       "Sample Sheet Error: Sample Sheet must have a [Runfold_Settings] section\n"},
      {"empty [Runfold_Settings]", Run::kDual, "[Header]\nFileFormatVersion,2\n[Runfold_Settings]\n,,\n" + data,
       "Sample Sheet Error: Sample Sheet must have a [Runfold_Settings] section\n"},
      {"no [Runfold_Data]", Run::kDual, kV2,
       "Sample Sheet Error: Requested data section does not exist in file for application: Runfold\n"},
      {"unknown setting", Run::kDual, kV2 + "Colour,blue\n" + data,
       "Sample Sheet Error: %PATH% [Runfold_Settings] section has unrecognized setting 'Colour' with value 'blue'\n"},
      {"deprecated setting", Run::kDual, kV2 + "trimadapter,ACGT\n" + data,
       "Sample Sheet Error: %PATH% [Runfold_Settings] includes a deprecated setting 'TrimAdapter'\n"},
      {"unknown column", Run::kDual,
       kV2 + "[Runfold_Data]\nSample_ID,index,index2,Description\nS1,AAAAAAAA,CCCCCCCC,x\n",
       "Sample Sheet Error: Column header 'Description' not recognized in sample sheet\n"},
      {"byte-order mark inside", Run::kDual, kV2 + "\xEF\xBB\xBF" + data,
       "Sample Sheet Error:  at Line Number 7. Invalid use of Non-ASCII character (a UTF-8 byte-order mark, bytes EF "
       "BB BF) in line \xEF\xBB\xBF[Runfold_Data]\n"},
      {"tab", Run::kDual, kV2 + "[Runfold_Data]\nSample_ID,index,index2\nS1\t,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error:  at Line Number 9. Invalid use of Control character in line S1\\x09,AAAAAAAA,CCCCCCCC\n"},
      {"NUL byte", Run::kDual, kV2 + data + std::string("\0", 1) + "S2,GGGGGGGG,TTTTTTTT\n",
       "Sample Sheet Error:  at Line Number 10. Invalid use of Control character in line "},
      {"asterisk", Run::kDual, kV2 + "[Runfold_Data]\nSample_ID,index,index2\nS*1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error:  at Line Number 9. Invalid use of Asterisk character in line S*1,AAAAAAAA,CCCCCCCC\n"},
      {"brackets in a cell", Run::kDual, kV2 + "[Runfold_Data]\nSample_ID,index,index2\nS1,[AAAAAAAA],CCCCCCCC\n",
       "Sample Sheet Error: Non section-header text [AAAAAAAA] contains disallowed square brackets at Line Number "
       "9. \n"},
      {"duplicate key", Run::kDual, kV2 + "TrimUMI,0\n" + data,
       "Sample Sheet Error: Duplicate key Runfold*TrimUMI in application Runfold at Line Number 7. \n"},
      {"duplicate header", Run::kDual, kV2 + "[Runfold_Data]\nSample_ID,index,INDEX\n",
       "Sample Sheet Error: Duplicate header INDEX in data section of application Runfold at Line Number 8. \n"},
      {"wrong row width", Run::kDual, kV2 + "[Runfold_Data]\nSample_ID,index,index2\nS1,AAAAAAAA\n",
       "Sample Sheet Error: Runfold_Data contains row starting with S1 where number of entries (2) is not equal to "
       "header (3) at Line Number 9. \n"},
      {"missing Header section", Run::kDual,
       "[Info]\nFileFormatVersion,2\n[Runfold_Settings]\nTrimUMI,1\n" + data,
       "Sample sheet missing a required section header\n"},
      {"bad application name", Run::kDual, kV2 + "[Run-fold_Data]\nSample_ID\nS1\n",
       "Sample Sheet Error: Application name Run-fold is invalid as it contains -\n"},
      {"invalid sample ID", Run::kDual, kV2 + "[Runfold_Data]\nSample_ID,index,index2\nS.1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: Application Runfold contains invalid sample ID S.1\n"},
      {"Undetermined as sample ID", Run::kDual,
       kV2 + "[Runfold_Data]\nSample_ID,index,index2\nUndetermined,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: 'Sample_ID' can't be Undetermined and can only have alphanumeric, -, or _ characters on "
       "line 1 of section [Runfold_Data]\n"},
      {"section word in row errors", Run::kDual,
       kV2 + "[Runfold_Data]\nLane,Sample_ID,index,index2\n5,S1,AAAAAAAA,CCCCCCCC\n",
       "Sample Sheet Error: In %PATH%, line 1 of [Runfold_Data] section: Lane number is outside of expected range\n"},
      {"section words in the both-places error", Run::kDual,
       kV2 + "AdapterRead1,ACGT\n[Runfold_Data]\nSample_ID,index,index2,AdapterRead1\nS1,AAAAAAAA,CCCCCCCC,ACGT\n",
       "Sample Sheet Error: You cannot specify 'AdapterRead1' setting in both [Runfold_Settings] section and "
       "[Runfold_Data] section\n"},
  };
}

// Gives each case its own fresh run, so nothing from an earlier load carries over. The sheet's
// path is known only from the result, so %PATH% is filled in after Load. Both checks run even when
// the first fails, and each prints the captured stderr.
void RunCases(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlowCellInfo fc = MakeRun(c.run);
    const LoadResult r = Load(c.sheet, fc);
    // exited means the load ended the run, as opposed to returning normally or raising an
    // assertion.
    EXPECT_TRUE(r.exited) << "the run was not ended; stderr:\n" << r.err;
    // Expected texts carry their trailing newline where the message has one. The NUL case's text
    // stops at 'in line ', so only the part up to there is given.
    EXPECT_TRUE(r.HasError(WithPath(c.error, r.path))) << "stderr:\n" << r.err;
  }
}

// Each case runs under its own SCOPED_TRACE with non-fatal checks, so one failing case does not
// stop the rest of the table.
TEST(SampleSheetErrors, LegacySheets) { RunCases(LegacyCases()); }

TEST(SampleSheetErrors, Version2Sheets) { RunCases(Version2Cases()); }

TEST(SampleSheetErrors, ChecksOfOneKindReportEveryProblemBeforeTheRunEnds) {
  // Two bad settings and two bad adapter cells: all four lines are written.
  FlowCellInfo fc = DualIndexRun();
  // Two setting problems: a deprecated TrimAdapter, and TrimUMI given twice in different case. Two
  // adapter-cell problems: ACGX has a letter outside ACGT, and AC+ has a trailing plus that leaves
  // an empty piece. Each gets its own line before the single exit, so checks of one kind collect
  // every failure rather than stopping at the first.
  const LoadResult r = Load(
      "[Settings]\nTrimAdapter,ACGT\nTrimUMI,1\nTRIMUMI,0\n"
      "[Data]\nSample_ID,index,index2,AdapterRead1\nS1,AAAAAAAA,CCCCCCCC,ACGX\nS2,GGGGGGGG,TTTTTTTT,AC+\n",
      fc);
  EXPECT_TRUE(r.exited);
  EXPECT_TRUE(r.HasError(WithPath("Sample Sheet Error: %PATH% [Settings] includes a deprecated setting 'TrimAdapter'\n",
                                  r.path)));
  // The repeat is found regardless of case, and the message names the setting as TrimUMI.
  EXPECT_TRUE(r.HasError(
      WithPath("Sample Sheet Error: %PATH% [Settings] includes setting 'TrimUMI' more than once\n", r.path)));
  // Here samples are numbered by data row, S1 as 1 and S2 as 2.
  EXPECT_TRUE(r.HasError("Sample Sheet Error: Sample 1, AdapterRead1 sequences can only contain A, C, G, or T and "
                         "not be empty\n"));
  EXPECT_TRUE(r.HasError("Sample Sheet Error: Sample 2, AdapterRead1 sequences can only contain A, C, G, or T and "
                         "not be empty\n"));
  // The run ended after the header checks: no row check ran.
  EXPECT_EQ(r.err.find("Index sequences"), std::string::npos);
  EXPECT_FALSE(r.HasError("Sample Sheet Error: Sample 3,"));
}

// Failures that raise an Assertion instead of ending the run with a status: an unreadable file
// through a direct LoadSampleSheet call, and three sheets that Load reports as asserted rather
// than exited.
TEST(SampleSheetErrors, UnreadableFilesAndBadValuesRaiseAssertions) {
  FlowCellInfo fc = DualIndexRun();
  // Output lists for the direct call. They are never read, since the call is expected to throw.
  std::vector<int> numbers, lanes, groups;
  std::vector<std::string> ids, projects, index1, index2, keys, values;
  SettingsMap settings;
  bool hasLane = false;
  // Stderr is captured around the call and then discarded at the end of this block, whether or not
  // the assertion came, so the loader's own output stays out of the test log.
  testing::internal::CaptureStderr();
  try {
    LoadSampleSheet(&fc, "/nonexistent/SampleSheet.csv", numbers, lanes, ids, projects, index1, index2, groups,
                    fc.dataColumnsByLane, settings, keys, values, hasLane);
    ADD_FAILURE() << "no assertion";
  } catch (const Assertion& e) {
    const std::string message = e.what();
    // The message begins with the loader's location and the failed condition's name, then the same
    // 'Sample Sheet Error' text a sheet problem prints. find allows anything before or after that
    // text.
    EXPECT_NE(message.find("vardex_api/file_io/bcl/sample_sheet line 876 -- fileload_successful -- Sample Sheet "
                           "Error: Error reading sample sheet at '/nonexistent/SampleSheet.csv'\n"),
              std::string::npos)
        << message;
  }
  testing::internal::GetCapturedStderr();

  // A tolerance that is not an integer is the setting parser's error.
  FlowCellInfo fc2 = DualIndexRun();
  // A non-integer tolerance raises an assertion from the setting parser, not a 'Sample Sheet
  // Error' exit, so asserted is checked here rather than exited.
  const LoadResult r = sample_sheet_test::Load(
      "[Settings]\nBarcodeMismatchesIndex1,one\n[Data]\nSample_ID,index,index2\nS1,AAAAAAAA,CCCCCCCC\n", fc2);
  EXPECT_TRUE(r.asserted);
  EXPECT_NE(r.err.find("Sample Sheet Error: Setting BarcodeMismatchesIndex1 is not a pure integer value"),
            std::string::npos)
      << r.err;

  // An index2 column without an index column on a run without index reads.
  FlowCellInfo fc3 = NoIndexRun();
  // On a no-index run, an index2 column with no index column trips the assertion that compares the
  // sizes of the two barcode lists.
  const LoadResult r3 = sample_sheet_test::Load("[Data]\nLane,Sample_ID,index2\n1,S1,\n", fc3);
  EXPECT_TRUE(r3.asserted) << r3.err;
  EXPECT_NE(r3.err.find("sampleBarcodes2.size() == sampleBarcodes1.size()"), std::string::npos) << r3.err;

  // A Lane column and no data rows.
  FlowCellInfo fc4 = DualIndexRun();
  // With a Lane column but only a row of empty cells, no lane number is read, so the assertion
  // that the highest lane is above zero fails. The same sheet without a Lane column loads with no
  // entries.
  const LoadResult r4 = sample_sheet_test::Load("[Data]\nLane,Sample_ID,index,index2\n,,,\n", fc4);
  EXPECT_TRUE(r4.asserted) << r4.err;
  EXPECT_NE(r4.err.find("MaxLaneNumber > 0"), std::string::npos) << r4.err;
}

}  // namespace
