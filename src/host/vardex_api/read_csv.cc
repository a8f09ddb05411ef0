/*
 * Reads delimiter-separated text in two passes. The whole file is loaded into memory, cut at LF
 * into lines with a trailing CR removed, and one empty last piece is dropped. Each line is then
 * split at the delimiter into a column-major table. The header's cell count fixes the width, and
 * every cell is checked for white space at either end. Columns are found by an exact match on
 * their header cell.
 */
#include "vardex_api/read_csv.h"

#include <cstdio>

#include <boost/algorithm/string/split.hpp>

#include "infra/storage/file_utils.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/run_exit.h"

namespace {

// The same six characters std::isspace accepts in the C locale, with no locale lookup and no
// trouble from negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Every piece between separators, empty ones included: "a,,b," has four.
std::vector<std::string> split_cells(const std::string& line, char delimiter) {
  std::vector<std::string> cells;
  boost::algorithm::split(cells, line, [delimiter](char c) { return c == delimiter; });
  return cells;
}

// Both numbers it reports are 1-based; the run ends through raise_run_exit and never returns.
[[noreturn]] void whitespace_error(size_t line, const char* fileName, const char* where, size_t column) {
  const std::string message = "Error: line " + std::to_string(line) + " of file " + fileName + " " + where +
                              " with whitespace in column " + std::to_string(column) + "\n";
  SysLogger::Instance()->LogInfo(message, false);
  std::fputs(message.c_str(), stderr);
  raise_run_exit(message);
}

}  // namespace

void text_file_to_lines(const char* path, std::vector<std::string>& lines) {
  std::string contents;
  // A load failure raises Assertion with the path.
  if (!infra::FileUtils::LoadFileInMemory(path, contents)) VARDEX_ASSERT(false, "Error loading data from ", path);
  // The split always yields at least one piece, so split.back() below is valid even for an empty
  // file.
  std::vector<std::string> split = split_cells(contents, '\n');
  for (std::string& line : split) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // Example: "a\nb\n" gives "a","b",""; the empty piece goes, leaving two lines. "a\n\n" still
  // keeps one empty line.
  if (split.back().empty()) split.pop_back();
  for (std::string& line : split) lines.push_back(std::move(line));
}

void csv_lines_to_columns(const std::vector<std::string>& lines, CsvColumns& columns, const char* fileName,
                          char delimiter) {
  if (lines.empty()) return;
  // The header line decides how many columns every line must have.
  const size_t columnCount = split_cells(lines[0], delimiter).size();
  columns.resize(columnCount);
  // Pre-sized so that columns[j][i] can be assigned directly, with row 0 holding the header.
  for (std::vector<std::string>& column : columns) column.resize(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> cells = split_cells(lines[i], delimiter);
    if (cells.size() != columnCount) {
      const std::string message = "Error in csv file '" + std::string(fileName) + "': header has " +
                                  std::to_string(columnCount) + " columns, but line " + std::to_string(i + 1) +
                                  " has " + std::to_string(cells.size()) +
                                  " columns (all lines must have the same number of columns)\n";
      std::fputs(message.c_str(), stderr);
      SysLogger::Instance()->LogInfo("", false);
      std::fputs("\n", stderr);
      raise_run_exit(message);
    }
    for (size_t j = 0; j < cells.size(); ++j) {
      const std::string& cell = cells[j];
      // Empty cells pass; only a non-empty cell with white space at its first or last character
      // ends the run.
      if (!cell.empty() && is_space(cell.front())) whitespace_error(i + 1, fileName, "starts", j + 1);
      if (!cell.empty() && is_space(cell.back())) whitespace_error(i + 1, fileName, "ends", j + 1);
      columns[j][i] = cell;
    }
  }
}

void csv_file_to_columns(const char* path, CsvColumns& columns, char delimiter) {
  std::vector<std::string> lines;
  text_file_to_lines(path, lines);
  csv_lines_to_columns(lines, columns, path, delimiter);
}

const std::vector<std::string>* find_col(const CsvColumns& columns, const std::string& name) {
  for (const std::vector<std::string>& column : columns) {
    if (!column.empty() && column[0] == name) return &column;
  }
  return nullptr;
}

const std::vector<std::string>& find_col_strict(const CsvColumns& columns, const std::string& name,
                                                const char* fileName) {
  const std::vector<std::string>* col = find_col(columns, name);
  VARDEX_ASSERT(col, "Could not find column '", name, "' in file ", fileName);
  return *col;
}
