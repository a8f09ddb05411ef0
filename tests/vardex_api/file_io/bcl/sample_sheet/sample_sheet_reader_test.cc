// The sectioned-CSV sample-sheet reader: parsing, queries, writing, and the
// exact exception (class and text) of every malformed sheet.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_reader.h"

namespace {

namespace io = orbrey::orvum::io;
namespace util = orbrey::orvum::util;
using Strings = std::vector<std::string>;

const char kValid[] =
    "[Header]\n"
    "FileFormatVersion,2\n"
    "RunName,Run1\n"
    "\n"
    "[Reads]\n"
    "Read1Cycles,151\n"
    "Read2Cycles,151\n"
    "Index1Cycles,8\n"
    "Index2Cycles,8\n"
    "[Runfold_Settings]\n"
    "BarcodeMismatchesIndex1,0\n"
    "AdapterRead1,ACGT,,\n"
    "[Runfold_Data]\n"
    "Sample_ID,index,index2\n"
    "S1,AAAAAAAA,CCCCCCCC\n"
    ",,\n"
    "S2,GGGGGGGG,TTTTTTTT\n";

TEST(SampleSheetReader, ParsesAValidSheetAndAnswersQueries) {
  io::sample_sheet reader;
  // The second argument is the checks flag; false keeps every validation on, while the loose parse
  // further down passes true to get a sheet with no Header through.
  reader.parse_data(kValid, false);

  EXPECT_EQ(reader.get_file_format_version(), "2");
  EXPECT_TRUE(reader.has_settings("Runfold"));
  EXPECT_TRUE(reader.has_settings("RUNFOLD"));
  EXPECT_FALSE(reader.has_settings("Other"));

  Strings keys, values;
  // Keys come back ordered without regard to case, so AdapterRead1 sorts before
  // BarcodeMismatchesIndex1 although the file lists it second. Values stay aligned with their
  // keys, and the trailing empty cells after ACGT are gone, leaving the plain value.
  reader.get_all_settings("Runfold", keys, values);
  EXPECT_EQ(keys, (Strings{"AdapterRead1", "BarcodeMismatchesIndex1"}));
  EXPECT_EQ(values, (Strings{"ACGT", "0"}));

  // Reads come back sorted by lower-cased key, not in file order.
  reader.get_read_settings(keys, values);
  EXPECT_EQ(keys, (Strings{"Index1Cycles", "Index2Cycles", "Read1Cycles", "Read2Cycles"}));
  EXPECT_EQ(values, (Strings{"8", "8", "151", "151"}));

  // Only the keys are checked here; values is overwritten by this call just as keys is.
  reader.get_header_settings(keys, values);
  EXPECT_EQ(keys, (Strings{"FileFormatVersion", "RunName"}));

  EXPECT_TRUE(reader.has_data("runfold"));
  EXPECT_FALSE(reader.has_data("Other"));
  // Passing true keeps the column-name row as row 0. That gives three rows: the names, S1 and S2.
  // Passing false gives two.
  const io::sample_sheet::table_t all = reader.get_all_data("Runfold", true);
  ASSERT_EQ(all.size(), 3u);  // the line of commas only is skipped
  EXPECT_EQ(all[0], (Strings{"Sample_ID", "index", "index2"}));
  EXPECT_EQ(all[2], (Strings{"S2", "GGGGGGGG", "TTTTTTTT"}));
  EXPECT_EQ(reader.get_all_data("Runfold", false).size(), 2u);
  EXPECT_EQ(reader.get_data_header("Runfold"), all[0]);
  // Columns count from zero in the header row: Sample_ID is 0, index is 1, index2 is 2. The name
  // is matched regardless of case.
  EXPECT_EQ(reader.get_column_index("Runfold", "INDEX2"), 2u);
  // Row 1 selects S1, so rows here count with the header row at 0. If the header row were not
  // counted, row 1 would be S2 and the answer would be GGGGGGGG.
  EXPECT_EQ(reader.get_data("Runfold", 1, "Index"), "AAAAAAAA");
  // The column name matches Sample_ID regardless of case. The header cell itself is not among the
  // returned values.
  EXPECT_EQ(reader.get_data_column("Runfold", "sample_id"), (Strings{"S1", "S2"}));
  // Only names taken from the _Settings and _Data sections count as applications; Header and Reads
  // are not listed.
  EXPECT_EQ(reader.get_applications(), (Strings{"Runfold"}));
}

// Queries on a well-formed sheet fail with io::invalid_argument. A missing setting is reported as
// section and key joined by an asterisk.
TEST(SampleSheetReader, QueriesForMissingThingsRaiseInvalidArgument) {
  io::sample_sheet reader;
  reader.parse_data(kValid, false);
  struct Case {
    std::function<void()> query;
    std::string message;
  };
  // Each lambda captures reader by reference, so every case queries the one sheet parsed above.
  // The (void) casts discard the results; only the throw matters.
  const std::vector<Case> cases = {
      {[&] { (void)reader.get_setting("Runfold", "Nope"); },
       "Sample Sheet Error: Requested (section, key) does not exist in file: Runfold*Nope"},
      {[&] { (void)reader.get_all_data("Other", true); },
       "Sample Sheet Error: Requested data section does not exist in file for application: Other"},
      {[&] { (void)reader.get_column_index("Runfold", "Lane"); },
       "Sample Sheet Error: Requested column does not exist in section Runfold: Lane"},
      {[&] { (void)reader.get_data_column("Runfold", "Lane"); },
       "Sample Sheet Error: Requested column does not exist in section Runfold: Lane"},
  };
  for (const Case& c : cases) {
    try {
      c.query();
      // This line is reached only when the query returns normally. An exception of any class other
      // than io::invalid_argument escapes the loop and fails the whole test.
      ADD_FAILURE() << "no exception, expected: " << c.message;
    } catch (const io::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A reader that has never parsed anything answers false instead of throwing.
  io::sample_sheet empty;
  EXPECT_FALSE(empty.has_settings("Header"));
}

// Kind names which of the three exception classes a case must raise. The catch clause that
// receives the exception checks it.
enum class Kind { kVersion, kBadFormat, kIncomplete };

// The name labels failures, sheet is fed to the parser as is, and message must equal what()
// character for character.
struct ErrorCase {
  const char* name;
  std::string sheet;
  Kind kind;
  std::string message;
};

const std::string kHead = "[Header]\nFileFormatVersion,2\n";

// The cases are grouped by the stage that rejects them: version, characters, structure, section
// headers, application names, final validation. Messages are compared in full, so their spacing
// and trailing ". " are part of what each case pins down.
std::vector<ErrorCase> ErrorCases() {
  return {
      // Version check, on the raw lines before anything else.
      {"version 1", "[Header]\nFileFormatVersion,1\n[Runfold_Data]\nSample_ID\nS1\n", Kind::kVersion,
       "Sample Sheet Error: Current version of parser does not support FileFormatVersion value of 1"},
      {"version 2.0", "[Header]\nFileFormatVersion,2.0\n", Kind::kVersion,
       "Sample Sheet Error: Current version of parser does not support FileFormatVersion value of 2.0"},
      {"version untrimmed in message", "[Header]\nFileFormatVersion, 3\n", Kind::kVersion,
       "Sample Sheet Error: Current version of parser does not support FileFormatVersion value of  3"},
      {"no version", "[Header]\nRunName,x\n", Kind::kVersion,
       "Sample Sheet Error: Missing FileFormatVersion in sample sheet"},
      {"version without value", "[Header]\nFileFormatVersion,\n", Kind::kVersion,
       "Sample Sheet Error: Missing value for key FileFormatVersion"},
      {"empty sheet", "", Kind::kVersion, "Sample Sheet Error: Missing FileFormatVersion in sample sheet"},
      // Character checks.
      // A leading byte-order mark is skipped; anywhere else it is named.
      {"byte-order mark inside", kHead + "\xEF\xBB\xBFRunName,x\n", Kind::kBadFormat,
       "Sample Sheet Error:  at Line Number 3. Invalid use of Non-ASCII character (a UTF-8 byte-order mark, bytes EF "
       "BB BF) in line \xEF\xBB\xBFRunName,x"},
      {"byte-order mark twice at the start", "\xEF\xBB\xBF\xEF\xBB\xBF" + kHead, Kind::kBadFormat,
       "Sample Sheet Error:  at Line Number 1. Invalid use of Non-ASCII character (a UTF-8 byte-order mark, bytes EF "
       "BB BF) in line \xEF\xBB\xBF[Header]"},
      {"part of a byte-order mark", "\xEF\xBB[Header]\nFileFormatVersion,2\n", Kind::kBadFormat,
       "Sample Sheet Error:  at Line Number 1. Invalid use of Non-ASCII character in line \xEF\xBB[Header]"},
      {"tab", kHead + "RunName,a\tb\n", Kind::kBadFormat,
       "Sample Sheet Error:  at Line Number 3. Invalid use of Control character in line RunName,a\\x09b"},
      {"NUL byte", kHead + std::string("RunName,a\0b\n", 12), Kind::kBadFormat,
       // The line is echoed with its control bytes escaped: the NUL no
       // longer cuts the message short.
       "Sample Sheet Error:  at Line Number 3. Invalid use of Control character in line RunName,a\\x00b"},
      {"asterisk in a data cell", kHead + "[Runfold_Data]\nSample_ID\nS*1\n", Kind::kBadFormat,
       "Sample Sheet Error:  at Line Number 5. Invalid use of Asterisk character in line S*1"},
      // Structure.
      {"content before any section", "RunName,x\n" + kHead, Kind::kIncomplete,
       "Sample Sheet Error: RunName,x does not belong to any section at Line Number 1. "},
      {"bracket in content", kHead + "Run]Name,x\n", Kind::kBadFormat,
       "Sample Sheet Error: Non section-header text Run]Name contains disallowed square brackets at Line Number 3. "},
      {"bracket in data cell", kHead + "[Runfold_Data]\nSample_ID,Desc\nS1,[x\n", Kind::kBadFormat,
       "Sample Sheet Error: Non section-header text [x contains disallowed square brackets at Line Number 5. "},
      {"three-cell key value", kHead + "RunName,,x\n", Kind::kBadFormat,
       "Sample Sheet Error: Header entry must contain only key-value pair entries. Invalid line with 3 tokens "
       "starting with RunName at Line Number 3. "},
      {"key with empty value", kHead + "RunName,\n", Kind::kBadFormat,
       "Sample Sheet Error: Header entry must contain only key-value pair entries. Invalid line with 1 tokens "
       "starting with RunName at Line Number 3. "},
      {"empty key", kHead + ",x\n", Kind::kIncomplete,
       "Sample Sheet Error: Section Header contains empty key at Line Number 3. "},
      {"duplicate key in other case", kHead + "RunName,a\nrunname,b\n", Kind::kBadFormat,
       "Sample Sheet Error: Duplicate key Header*runname in application Header at Line Number 4. "},
      {"section shares the application owner",
       kHead + "[Runfold]\nKey,1\n[Runfold_Settings]\nkey,2\n", Kind::kBadFormat,
       "Sample Sheet Error: Duplicate key Runfold*key in application Runfold at Line Number 6. "},
      {"duplicate header cell", kHead + "[Runfold_Data]\nSample_ID,index,sample_id\n", Kind::kBadFormat,
       "Sample Sheet Error: Duplicate header sample_id in data section of application Runfold at Line Number 4. "},
      {"data row too short", kHead + "[Runfold_Data]\nSample_ID,index,index2\nS1,AC\n", Kind::kBadFormat,
       "Sample Sheet Error: Runfold_Data contains row starting with S1 where number of entries (2) is not equal to "
       "header (3) at Line Number 5. "},
      {"data row too long", kHead + "[Runfold_Data]\nSample_ID,index,index2\nS1,A,C,G\n", Kind::kBadFormat,
       "Sample Sheet Error: Runfold_Data contains row starting with S1 where number of entries (4) is not equal to "
       "header (3) at Line Number 5. "},
      // Section headers.
      {"header without ]", kHead + "[Reads\n", Kind::kBadFormat,
       "Sample Sheet Error: Invalid format of header line: [Reads at Line Number 3. "},
      {"text before [", kHead + "x[Reads]\n", Kind::kBadFormat,
       "Sample Sheet Error: First character of header line must be [ at Line Number 3. "},
      {"text after ]", kHead + "[Reads]x,,\n", Kind::kBadFormat,
       "Sample Sheet Error: Last character of header line must be ] at Line Number 3. "},
      {"empty section", kHead + "[]\n", Kind::kBadFormat, "Sample Sheet Error: Empty section at Line Number 3. "},
      {"nested brackets", kHead + "[a[b]c]\n", Kind::kBadFormat,
       "Sample Sheet Error: Section name a[b]cshould not contain square brackets at Line Number 3. "},
      {"section twice", kHead + "[Reads]\n[READS]\n", Kind::kBadFormat,
       "Sample Sheet Error: READS section encountered twice at Line Number 4. "},
      // Application names: no line reference.
      {"application with -", kHead + "[Run-fold_Data]\n", Kind::kBadFormat,
       "Sample Sheet Error: Application name Run-fold is invalid as it contains -"},
      {"application with data", kHead + "[Metadata_Data]\n", Kind::kBadFormat,
       "Sample Sheet Error: Application name Metadata is invalid as it contains data"},
      {"application with settings", kHead + "[MySettings_Settings]\n", Kind::kBadFormat,
       "Sample Sheet Error: Application name MySettings is invalid as it contains settings"},
      {"empty application", kHead + "[_Data]\n", Kind::kIncomplete, "Sample Sheet Error: Application name is empty"},
      // Final validation.
      {"no Header section", "[Info]\nFileFormatVersion,2\n", Kind::kIncomplete,
       "Sample sheet missing a required section header"},
      {"version outside Header", "[Header]\nRunName,x\n[Info]\nFileFormatVersion,2\n", Kind::kIncomplete,
       "Sample Sheet Error: Missing required key header*fileformatversion"},
      {"first version cell decides",
       "[Runfold_Data]\nSample_ID,Note,Value\nS1,fileformatversion,2\n[Header]\nFileFormatVersion,3\n",
       Kind::kBadFormat, "Sample Sheet Error: Input File format version is invalid"},
      {"no Sample_ID column", kHead + "[Runfold_Data]\nindex\nACGT\n", Kind::kIncomplete,
       "Sample Sheet Error: Missing required column sample_idin application Runfold"},
      {"sample ID of - and _ only", kHead + "[Runfold_Data]\nSample_ID\nS1\n-_\n", Kind::kBadFormat,
       "Sample Sheet Error: Application Runfold contains invalid sample ID -_"},
      {"empty sample ID", kHead + "[Runfold_Data]\nSample_ID,index\n,ACGT\n", Kind::kBadFormat,
       "Sample Sheet Error: Application Runfold contains invalid sample ID "},
      {"sample ID with blank", kHead + "[Runfold_Data]\nSample_ID\nS 1\n", Kind::kBadFormat,
       "Sample Sheet Error: Application Runfold contains invalid sample ID S 1"},
      {"sample ID with point", kHead + "[Runfold_Data]\nSample_ID\nS.1\n", Kind::kBadFormat,
       "Sample Sheet Error: Application Runfold contains invalid sample ID S.1"},
  };
}

// Each case gets a fresh reader, because parsing adds to existing state rather than replacing it.
TEST(SampleSheetReader, MalformedSheetsRaiseTheExactException) {
  for (const ErrorCase& c : ErrorCases()) {
    // The case name is attached to any failure raised inside this iteration.
    SCOPED_TRACE(c.name);
    io::sample_sheet reader;
    try {
      std::istringstream in(c.sheet);  // a stream, so the NUL case reaches the parser
      reader.parse_stream(in, false);
      ADD_FAILURE() << "no exception, expected: " << c.message;
    } catch (const io::file_format_version_exception& e) {
      EXPECT_EQ(c.kind, Kind::kVersion);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const io::bad_format_exception& e) {
      EXPECT_EQ(c.kind, Kind::kBadFormat);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const io::incomplete_file_exception& e) {
      EXPECT_EQ(c.kind, Kind::kIncomplete);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SampleSheetReader, LineEndsAndBlankLinesKeepPhysicalLineNumbers) {
  // The same sheet with LF, CR LF and CR line ends, with a blank line before
  // the bad row: the error must name line 7 each time.
  const std::string lines[] = {"[Header]", "FileFormatVersion,2", "[Runfold_Data]", "Sample_ID,index",
                               "S1,ACGT", "", "S2"};
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    std::string sheet;
    for (const std::string& line : lines) sheet += line + end;
    io::sample_sheet reader;
    try {
      // parse_data takes a C string. That works here because no line holds a NUL byte.
      reader.parse_data(sheet.c_str(), false);
      ADD_FAILURE() << "no exception";
    } catch (const io::bad_format_exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Sample Sheet Error: Runfold_Data contains row starting with S2 where number of entries (1) is not "
                "equal to header (2) at Line Number 7. ");
    }
  }
}

TEST(SampleSheetReader, LeadingByteOrderMarkIsSkipped) {
  // As spreadsheet programs save "CSV UTF-8": the mark is no part of the
  // first line, and line numbers stay those an editor shows.
  for (const std::string end : {"\n", "\r\n"}) {
    io::sample_sheet reader;
    // The byte-order mark sits directly before "[Header]". The first line must still be taken as a
    // section header, so the mark is not part of the text checked for the leading bracket.
    reader.parse_data(("\xEF\xBB\xBF[Header]" + end + "FileFormatVersion,2" + end + "[Runfold_Data]" + end +
                       "Sample_ID" + end + "S1" + end)
                          .c_str(),
                      false);
    EXPECT_EQ(reader.get_file_format_version(), "2");
    // table_t compares row by row, so this checks for exactly one row holding one cell.
    EXPECT_EQ(reader.get_all_data("Runfold", false), (io::sample_sheet::table_t{{"S1"}}));
    io::sample_sheet bad;
    try {
      bad.parse_data(("\xEF\xBB\xBF[Header]" + end + "FileFormatVersion,2" + end + "x[Reads]" + end).c_str(), false);
      ADD_FAILURE() << "no exception";
    } catch (const io::bad_format_exception& e) {
      EXPECT_EQ(std::string(e.what()), "Sample Sheet Error: First character of header line must be [ at Line Number 3. ");
    }
  }
}

TEST(SampleSheetReader, CellRulesForDataRowsAndQuotes) {
  io::sample_sheet reader;
  // The version value " 2 " is trimmed before it is checked. The version error cases show that a
  // rejected value is echoed untrimmed.
  reader.parse_data(
      "[Header]\n"
      "FileFormatVersion, 2 \n"  // blanks around the version are accepted
      "[Runfold_Data]\n"
      "Sample_ID,index,Description,Extra\n"
      "S1,AC,,,,,\n"              // extra empty cells beyond the header are dropped
      "  S2 , GT , \"a,b\" \n"    // cells are trimmed; quotes mean nothing
      "[Info],ignored,cells\n"    // cells after a section header are ignored
      "Key,Value,,\n",            // trailing empty cells of a key-value row are dropped
      false);
  const io::sample_sheet::table_t rows = reader.get_all_data("Runfold", false);
  ASSERT_EQ(rows.size(), 2u);
  // S1,AC,,,,, has seven cells against a four-column header. The cells beyond the header are cut,
  // but the two empty cells inside its width stay as empty strings.
  EXPECT_EQ(rows[0], (Strings{"S1", "AC", "", ""}));
  // The quoted "a,b" splits at its comma, and each half keeps its quote after trimming. That gives
  // exactly four cells, so the row length check passes.
  EXPECT_EQ(rows[1], (Strings{"S2", "GT", "\"a", "b\""}));
  // [Info] has no _Settings or _Data suffix, so it is a plain key-value section. Both its name and
  // the key are looked up regardless of case.
  EXPECT_EQ(reader.get_setting("info", "KEY"), "Value");
}

TEST(SampleSheetReader, SkipChecksAndSecondParse) {
  // Without checks, a sheet without Header and FileFormatVersion parses.
  io::sample_sheet loose;
  // With checks skipped, neither the missing Header nor the missing Sample_ID column is rejected.
  // The two rows are the header row "index" and "ACGT".
  loose.parse_data("[Runfold_Data]\nindex\nACGT\n", true);
  EXPECT_EQ(loose.get_all_data("Runfold", true).size(), 2u);

  // Parsing never clears: a second sheet fails at its first section header.
  io::sample_sheet reader;
  reader.parse_data(kValid, false);
  try {
    reader.parse_data(kValid, false);
    ADD_FAILURE() << "no exception";
  } catch (const io::bad_format_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Sample Sheet Error: Header section encountered twice at Line Number 1. ");
  }
}

TEST(SampleSheetReader, FilesAreReadAndWritten) {
  runfold_test::TempDir dir;
  io::sample_sheet missing;
  try {
    // A missing input raises file_not_found_exception, and the message carries the path it was
    // given.
    missing.parse_file(dir.file("absent.csv"), false);
    ADD_FAILURE() << "no exception";
  } catch (const io::file_not_found_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Sample Sheet Error: " + dir.file("absent.csv") + " not found");
  }

  runfold_test::WriteFile(dir.file("in.csv"),
                          "[Header]\nFileFormatVersion,2\n[Settings]\nNotWritten,1\n[Reads]\nRead1Cycles,151\n"
                          "[Runfold_Settings]\nAdapterRead1,ACGT\n[Runfold_Data]\nSample_ID,index\nS1,AAAA\n");
  io::sample_sheet reader;
  reader.parse_file(dir.file("in.csv"), false);
  // Only the sections shown in the expected text are written, so the [Settings] section and its
  // key are dropped. The application's settings section is spelled with lower-case "settings".
  // Each data line ends with a trailing comma.
  reader.write(dir.file("out.csv"));
  EXPECT_EQ(runfold_test::ReadFile(dir.file("out.csv")),
            "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,151\n[Runfold_settings]\nAdapterRead1,ACGT\n"
            "[Runfold_Data]\nSample_ID,index,\nS1,AAAA,\n");

  // What was written reads back to the same content.
  io::sample_sheet again;
  // Reading the output back with checks on shows that the dropped section, the trailing commas and
  // the changed spelling all still form a valid sheet.
  again.parse_file(dir.file("out.csv"), false);
  EXPECT_EQ(again.get_all_data("Runfold", true), reader.get_all_data("Runfold", true));

  // Application names differ in case between its two sections, and an
  // application is named like a fixed owner: each owner is still written once.
  io::sample_sheet mixed;
  // Runfold_Settings and RUNFOLD_Data belong to one application, and both are written under the
  // spelling RUNFOLD. Reads_Data makes an application named like the fixed Reads section. Since
  // there are no Reads keys, no [Reads] block appears, and Reads_Data is written once.
  mixed.parse_data(
      "[Header]\nFileFormatVersion,2\n[Runfold_Settings]\nA,1\n[RUNFOLD_Data]\nSample_ID\nS1\n"
      "[Reads_Data]\nSample_ID\nS2\n",
      false);
  mixed.write(dir.file("mixed.csv"));
  EXPECT_EQ(runfold_test::ReadFile(dir.file("mixed.csv")),
            "[Header]\nFileFormatVersion,2\n[RUNFOLD_settings]\nA,1\n[RUNFOLD_Data]\nSample_ID,\nS1,\n"
            "[Reads_Data]\nSample_ID,\nS2,\n");
  io::sample_sheet mixed_again;
  // This parse succeeds, which shows the output holds no section twice and no duplicate key.
  mixed_again.parse_file(dir.file("mixed.csv"), false);

  try {
    // A path whose directory does not exist raises the same class as a missing input. The message
    // is fixed and does not name the path.
    reader.write(dir.file("no/such/dir/out.csv"));
    ADD_FAILURE() << "no exception";
  } catch (const io::file_not_found_exception& e) {
    EXPECT_EQ(std::string(e.what()), "Sample Sheet Error: Unable to create new file");
  }
}

TEST(SampleSheetReader, ExceptionTreeLetsCallersTellVersionErrorsApart) {
  // Every format error shares the format_exception base. All the reader's errors derive from
  // base_exception and, through it, from std::runtime_error, so one catch of std::runtime_error
  // takes them all.
  static_assert(std::is_base_of<io::format_exception, io::file_format_version_exception>::value, "");
  static_assert(std::is_base_of<io::format_exception, io::bad_format_exception>::value, "");
  static_assert(std::is_base_of<io::format_exception, io::incomplete_file_exception>::value, "");
  static_assert(std::is_base_of<util::base_exception, io::format_exception>::value, "");
  static_assert(std::is_base_of<util::base_exception, io::file_not_found_exception>::value, "");
  static_assert(std::is_base_of<util::base_exception, io::invalid_argument>::value, "");
  static_assert(std::is_base_of<std::runtime_error, util::base_exception>::value, "");
  // Version errors are not a kind of bad_format_exception, so a catch of bad_format_exception lets
  // them pass.
  static_assert(!std::is_base_of<io::file_format_version_exception, io::bad_format_exception>::value, "");
  // The comparator folds letters before comparing. It is the ordering that the sorted key lists
  // above follow.
  util::StringCaseInsensitiveComparator less;
  EXPECT_TRUE(less("abc", "ABD"));
  // The two strings are equal once case is folded, so neither is less than the other.
  EXPECT_FALSE(less("ABC", "abc"));
  EXPECT_TRUE(less("ab", "ABC"));     // shorter first on an equal prefix
  // '_' is 0x5F and 'A' folds to 'a', 0x61. Since 0x5F is less than 0x61, the underscore sorts
  // first; without folding, 'A' (0x41) would come first.
  EXPECT_TRUE(less("_", "A"));         // letters fold before comparing: '_' < 'a'
  // Compared as unsigned bytes, 0x7F is below 0x80. With signed char, 0x80 would be negative and
  // the result would flip.
  EXPECT_TRUE(less("a\x7f", "a\x80"));  // other bytes compare unsigned
}

}  // namespace
