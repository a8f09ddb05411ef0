// A small, strict reader of delimiter-separated text files into a column
// table, used for the sample filter list (columns "BCL", "SampleID", "Lane").
//
// Rules: lines end at LF (one CR before it is dropped); one empty last line
// is dropped; every line must have as many cells as the header; a cell must
// not begin or end with white space. There is no quoting: a quotation mark
// is an ordinary character and the delimiter always separates cells.
//
// A column table is a list of columns; column j holds the header cell at 0
// and the cell of line i at i. A file that cannot be loaded or a column that
// is not there raises Assertion; a malformed line is written to standard
// error (and the system log) and ends the run with RunExit(1). No state is
// kept; safe on any thread.
#pragma once

#include <string>
#include <vector>

using CsvColumns = std::vector<std::vector<std::string>>;

// Appends the lines of the file at `path` (any location infra::FileUtils
// can load).
void text_file_to_lines(const char* path, std::vector<std::string>& lines);

// Fills `columns` from `lines`; `fileName` names the file in messages.
// Nothing happens for an empty list of lines.
void csv_lines_to_columns(const std::vector<std::string>& lines, CsvColumns& columns, const char* fileName,
                          char delimiter);

// text_file_to_lines, then csv_lines_to_columns with the path as file name.
void csv_file_to_columns(const char* path, CsvColumns& columns, char delimiter);

// The first column whose header equals `name` exactly, or null.
[[nodiscard]] const std::vector<std::string>* find_col(const CsvColumns& columns, const std::string& name);
// The same; raises Assertion "Could not find column '<name>' in file
// <fileName>" when absent.
[[nodiscard]] const std::vector<std::string>& find_col_strict(const CsvColumns& columns, const std::string& name,
                                                              const char* fileName);
