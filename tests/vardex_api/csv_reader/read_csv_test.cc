/*
 * Tests the CSV reader. text_file_to_lines splits a file at line ends. csv_lines_to_columns builds
 * a column-major table from those lines and ends the run with a RunExit when a line is malformed.
 * find_col and find_col_strict look a column up by its header cell. Each test writes its input
 * into a temporary directory. A global environment keeps the system log quiet for the whole
 * binary.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/util/vardex_exception.h"
#include "support/quiet_system_log.h"
#include "support/test_support.h"
#include "vardex_api/read_csv.h"
#include "vardex_api/run_exit.h"

namespace {

// Registering in a static initializer installs the environment before any test runs. The pointer
// is kept only so the call is made.
testing::Environment* const kQuietSystemLog = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

using runfold_test::TempDir;
using runfold_test::WriteFile;

// Returns what the reader makes of a file holding exactly contents.
std::vector<std::string> Lines(const std::string& contents) {
  TempDir dir;
  const std::string path = dir.file("list.csv");
  WriteFile(path, contents);
  std::vector<std::string> lines;
  text_file_to_lines(path.c_str(), lines);
  return lines;
}

TEST(CsvReader, LineEnds) {
  struct Case {
    std::string contents;
    std::vector<std::string> lines;
  };
  // Both CRLF and LF end a line, and a final line without a newline still counts. Only one CR,
  // directly before the LF, is stripped, so "a\r\r\n" keeps one CR. Exactly one trailing empty
  // line is dropped.
  const Case cases[] = {
      {"a,b\r\n1,2\r\n", {"a,b", "1,2"}},
      {"a,b\n1,2", {"a,b", "1,2"}},
      {"a,b\n1,2\n\n", {"a,b", "1,2", ""}},  // only one empty last line is dropped
      {"a\r\rb\n", {"a\r\rb"}},             // a lone CR inside a line stays; one CR before LF goes
      {"a\r\r\n", {"a\r"}},
      {"\n\nx\n", {"", "", "x"}},
      {"", {}},
      {"\n", {""}},  // one empty line, then the dropped empty last one
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.contents), c.lines) << c.contents;
}

TEST(CsvReader, CrLfFileIntoColumns) {
  TempDir dir;
  const std::string path = dir.file("list.csv");
  WriteFile(path, "a,b\r\n1,2\r\n");
  // The table is column-major: columns[0] holds header "a" followed by row value "1".
  CsvColumns columns;
  csv_file_to_columns(path.c_str(), columns, ',');
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0], (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(columns[1], (std::vector<std::string>{"b", "2"}));
}

// The file name is used only in error messages.
CsvColumns Columns(const std::vector<std::string>& lines, char delimiter = ',') {
  CsvColumns columns;
  csv_lines_to_columns(lines, columns, "list.csv", delimiter);
  return columns;
}

TEST(CsvReader, CellRules) {
  // Empty cells count; quotes are ordinary characters.
  CsvColumns c = Columns({"a,,b", "1,,2", "\"x,y\",z"});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1], (std::vector<std::string>{"", "", "y\""}));
  EXPECT_EQ(c[0][2], "\"x");
  EXPECT_EQ(c[2][2], "z");
  c = Columns({"a;b", "1;2"}, ';');
  EXPECT_EQ(c[1], (std::vector<std::string>{"b", "2"}));
  // An empty list of lines leaves the table as it was.
  CsvColumns untouched = {{"keep"}};
  csv_lines_to_columns({}, untouched, "list.csv", ',');
  EXPECT_EQ(untouched, (CsvColumns{{"keep"}}));
}

TEST(CsvReader, MalformedLinesEndTheRun) {
  struct Case {
    std::vector<std::string> lines;
    std::string message;
  };
  const Case cases[] = {
      {{"BCL,SampleID,Lane", "x,S1,1", ""},
       "Error in csv file 'list.csv': header has 3 columns, but line 3 has 1 columns (all lines must have the same "
       "number of columns)\n"},
      {{"a,b", "1,2,3"},
       "Error in csv file 'list.csv': header has 2 columns, but line 2 has 3 columns (all lines must have the same "
       "number of columns)\n"},
      {{"a,b", " 1,2"}, "Error: line 2 of file list.csv starts with whitespace in column 1\n"},
      {{"a,b", "1,2\t"}, "Error: line 2 of file list.csv ends with whitespace in column 2\n"},
      {{"a, b", "1 ,2"}, "Error: line 1 of file list.csv starts with whitespace in column 2\n"},
      {{"a,b", "1,\v"}, "Error: line 2 of file list.csv starts with whitespace in column 2\n"},
  };
  for (const Case& c : cases) {
    CsvColumns columns;
    // The message must appear both at the start of stderr and in the RunExit, which carries status
    // 1.
    testing::internal::CaptureStderr();
    try {
      csv_lines_to_columns(c.lines, columns, "list.csv", ',');
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const RunExit& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.message.size()), c.message) << err;
  }
}

TEST(CsvReader, FindColumns) {
  // The header holds SampleID twice, in columns 1 and 3.
  const CsvColumns c = Columns({"BCL,SampleID,Lane,SampleID", "x,S1,1,S9"});
  ASSERT_NE(find_col(c, "SampleID"), nullptr);
  EXPECT_EQ((*find_col(c, "SampleID"))[1], "S1");  // the first of equal names
  EXPECT_EQ(find_col(c, "sampleid"), nullptr);      // case-sensitive
  // The strict form returns the column itself and raises an Assertion when no header cell matches.
  EXPECT_EQ(find_col_strict(c, "Lane", "list.csv")[1], "1");
  try {
    (void)find_col_strict(c, "lane", "list.csv");
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find(" -- col -- Could not find column 'lane' in file list.csv"), std::string::npos) << m;
  }
}

// A file that cannot be read raises an Assertion carrying the check text "false" and the path.
TEST(CsvReader, UnloadableFile) {
  TempDir dir;
  const std::string path = dir.file("absent.csv");
  std::vector<std::string> lines;
  try {
    text_file_to_lines(path.c_str(), lines);
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find(" -- false -- Error loading data from " + path), std::string::npos) << m;
  }
}

}  // namespace
