// Reader of sample sheets written as sectioned CSV ("version 2" sheets).
//
// A sheet is a sequence of lines; a line whose first cell is a name in square
// brackets starts a section. Sections named "<App>_Settings" hold key-value
// settings of application <App>, sections named "<App>_Data" hold a table
// (header row, then data rows) of <App>, any other section holds key-value
// entries under its own name. Keys are stored as composite keys
// "<owner>*<key>"; every name comparison ignores ASCII case.
//
// Contract:
// - A reader is filled by exactly one parse (parse_data, parse_stream or
//   parse_file). Parsing never clears the reader, so a second parse fails at
//   its first section header as a repeated section. A parse that throws leaves
//   the reader partly filled: discard it.
// - Unless skip_checks is set, the parse first runs the version check over the
//   raw lines (only file_format_version_exception comes from it: the sheet is
//   not version 2) and finally the validation of sample_sheet_validator.h.
// - A UTF-8 byte-order mark (EF BB BF) at the very start of the sheet, as
//   spreadsheet programs write it when saving "CSV UTF-8", is skipped. Any
//   other byte outside ASCII is refused; the message names a byte-order mark
//   found elsewhere, which would otherwise not show in the echoed line.
// - Every failure is an exception of sample_sheet_reader_exceptions.h whose
//   text begins "Sample Sheet Error: " (one validation message excepted); parse
//   failures end with " at Line Number <n>. ". The reader never logs.
// - Queries and write() do not change the reader. No internal locking: use one
//   reader from one thread at a time.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_case_compare.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_reader_exceptions.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_validator.h"

namespace orbrey {
namespace orvum {
namespace io {

namespace table {

// Reads one line (up to LF) from `in` and splits it at every comma into `out`
// (cleared first). An empty piece becomes `default_cell`; a comma ending the
// line produces no cell after it and an empty line produces no cell.
// Quotation marks have no meaning.
template <typename T>
void read_csv_line(std::istream& in, std::vector<T>& out, const T& default_cell) {
  out.clear();
  std::string line;
  std::getline(in, line);
  std::istringstream pieces(line);
  std::string piece;
  while (std::getline(pieces, piece, ',')) {
    if (piece.empty()) {
      out.push_back(default_cell);
    } else if constexpr (std::is_same<T, std::string>::value) {
      out.push_back(piece);
    } else {
      std::istringstream cell(piece);
      T value = default_cell;
      cell >> value;
      out.push_back(value);
    }
  }
}

}  // namespace table

class sample_sheet {
 public:
  using row_t = std::vector<std::string>;
  using table_t = std::vector<row_t>;

  sample_sheet();

  // Opens and parses the file; a file that cannot be opened raises
  // file_not_found_exception ("<prefix><path> not found").
  void parse_file(const std::string& path, const bool& skip_checks);
  void parse_stream(std::istream& in, const bool& skip_checks);
  // `text` is the whole sheet, zero-terminated, never null.
  void parse_data(const char* text, const bool& skip_checks);

  [[nodiscard]] bool has_settings(const std::string& owner) const;
  // Keys as written, ascending by lower-cased key.
  std::vector<std::string> get_setting_keys(const std::string& owner) const;
  std::string get_setting(const std::string& owner, const std::string& key) const;
  void get_all_settings(const std::string& owner, std::vector<std::string>& keys,
                        std::vector<std::string>& values) const;
  void get_header_settings(std::vector<std::string>& keys, std::vector<std::string>& values) const;
  void get_read_settings(std::vector<std::string>& keys, std::vector<std::string>& values) const;
  void get_sequencing_settings(std::vector<std::string>& keys, std::vector<std::string>& values) const;
  std::string get_file_format_version() const;

  [[nodiscard]] bool has_data(const std::string& application) const;
  // Row 0 is the header row.
  row_t get_data(const std::string& application, const std::size_t& row) const;
  row_t get_data_header(const std::string& application) const;
  std::size_t get_column_index(const std::string& application, const std::string& column) const;
  std::string get_data(const std::string& application, const std::size_t& row,
                       const std::string& column) const;
  // The column's cell of every data row, header excluded.
  std::vector<std::string> get_data_column(const std::string& application,
                                           const std::string& column) const;
  table_t get_all_data(const std::string& application, const bool& include_header) const;
  std::vector<std::string> get_applications() const;

  // Writes Header, Reads and Sequencing, then every application's settings and
  // table; raises file_not_found_exception when the file cannot be created.
  void write(const std::string& path) const;

  // Checking members.
  void check_file_format_version(const std::vector<std::string>& lines) const;
  [[nodiscard]] bool is_section_text(const std::string& cell, const std::string& line_reference,
                                     std::string& section_name);
  [[nodiscard]] bool is_application(const std::string& section_name, std::string& application_name) const;
  void check_app_name(const std::string& application_name) const;
  void validate_data() const;

 private:
  using data_map_t = std::map<std::string, table_t, util::StringCaseInsensitiveComparator>;

  std::vector<std::string> get_all_lines(std::istream& in) const;
  static std::string trim(const std::string& text);
  static void trim_tokens(row_t& cells);
  static void remove_empty_from_back(row_t& cells);
  void has_invalid_char(const std::string& line, const std::string& line_reference) const;
  void check_and_update_line_tokens(const row_t& cells, const std::string& line_reference) const;
  void add_to_key_value(const std::string& section, const row_t& row, const std::string& line_reference);
  void add_to_data_table(const std::string& section, const row_t& cells, const std::string& line_reference);
  data_map_t::const_iterator get_application_data_iter(const std::string& application) const;
  void write_key_values(std::ostream& out, const std::string& owner) const;
  void write_app_data(std::ostream& out, const std::string& application) const;

  key_value_map m_key_values;
  data_map_t m_data_tables;
  std::vector<std::string> m_section_names;
  std::set<std::string> m_application_names;
  char m_separator;
  std::string m_settings_suffix;
  std::string m_data_suffix;
  std::string m_error_prefix;
};

}  // namespace io
}  // namespace orvum
}  // namespace orbrey
