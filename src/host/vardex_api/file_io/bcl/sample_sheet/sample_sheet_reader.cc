/*
 * Parses a CSV sample sheet with bracketed sections into settings and per-application data tables,
 * checks it, answers queries and writes it back. parse_file and parse_data both feed parse_stream.
 * That function splits lines, optionally checks the format version, rejects bad characters, splits
 * and trims cells, and sends each row to the current section. Sections ending in the data suffix
 * fill m_data_tables, whose first row is the header; all others fill m_key_values under
 * "owner*key" keys. Unless skip_checks is set, validate_data runs after the last line. write emits
 * Header, Reads and Sequencing first, then each application once.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_reader.h"

#include <fstream>
#include <utility>

#include "infra/util/string_utils.h"

namespace orbrey {
namespace orvum {
namespace io {

namespace {

// Builds an exception text from pieces, the way every message of the reader
// is composed.
template <typename... Args>
std::string compose(const Args&... pieces) {
  std::ostringstream out;
  (out << ... << pieces);
  return out.str();
}

const char* const kWhiteSpace = " \t\n\v\f\r";

// The UTF-8 byte-order mark.
const char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkSize = sizeof kByteOrderMark - 1;

}  // namespace

// The separator joins owner and key in m_key_values, and has_invalid_char rejects it in the text,
// so queries can split a key at its first separator. The suffixes are matched without regard to
// case.
sample_sheet::sample_sheet()
    : m_separator('*'), m_settings_suffix("_settings"), m_data_suffix("_data"),
      m_error_prefix("Sample Sheet Error: ") {}

// ---------------------------------------------------------------------------
// Parsing

void sample_sheet::parse_file(const std::string& path, const bool& skip_checks) {
  // Binary mode passes CR bytes through unchanged, so get_all_lines alone decides where lines end.
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    throw file_not_found_exception(compose(m_error_prefix, path, " not found"));
  }
  parse_stream(in, skip_checks);
}

void sample_sheet::parse_data(const char* text, const bool& skip_checks) {
  // A null text is parsed as an empty sheet; that fails the version check unless skip_checks is
  // set.
  std::istringstream in(std::string(text == nullptr ? "" : text));
  parse_stream(in, skip_checks);
}

std::vector<std::string> sample_sheet::get_all_lines(std::istream& in) const {
  // LF, CR and CR LF all end a line; every physical line is kept (empty ones
  // too) so that line numbers in messages match what an editor shows.
  std::vector<std::string> lines;
  std::string current;
  // pending marks text not yet pushed, so a last line without an ending is kept, but a final line
  // ending adds no empty line: "a\nb" gives {"a","b"}, "a\n" gives {"a"}, and "a\r\n\nb" gives
  // {"a","","b"}.
  bool pending = false;
  std::istreambuf_iterator<char> it(in), end;
  // A leading byte-order mark is no text of the sheet. Where the stream
  // does not start with the whole mark, the bytes read stay the first line's.
  for (std::size_t k = 0; k < kByteOrderMarkSize && it != end && *it == kByteOrderMark[k]; ++k) {
    current.push_back(*it);
    ++it;
    pending = true;
  }
  if (current == kByteOrderMark) {
    current.clear();
    pending = false;
  }
  while (it != end) {
    const char c = *it;
    ++it;
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
      pending = false;
    } else if (c == '\r') {
      lines.push_back(current);
      current.clear();
      pending = false;
      // A CR directly followed by LF is consumed as one line ending.
      if (it != end && *it == '\n') ++it;
    } else {
      current.push_back(c);
      pending = true;
    }
  }
  if (pending) lines.push_back(current);
  return lines;
}

// For example, "  a b \t" becomes "a b"; a text made only of whitespace becomes "".
std::string sample_sheet::trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

void sample_sheet::trim_tokens(row_t& cells) {
  for (std::string& cell : cells) cell = trim(cell);
}

// Only trailing empty cells are removed: {"a","","b","",""} becomes {"a","","b"}.
void sample_sheet::remove_empty_from_back(row_t& cells) {
  while (!cells.empty() && cells.back().empty()) cells.pop_back();
}

// Scans the raw line byte by byte and throws at the first bad byte. The separator byte is refused
// because composite keys use it.
void sample_sheet::has_invalid_char(const std::string& line, const std::string& line_reference) const {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const char* kind = nullptr;
    if (c >= 0x80) {
      // The mark does not show where the line is echoed.
      kind = line.compare(i, kByteOrderMarkSize, kByteOrderMark) == 0
                 ? "Non-ASCII character (a UTF-8 byte-order mark, bytes EF BB BF)"
                 : "Non-ASCII character";
    } else if ((c < 0x20 || c == 0x7f) && c != '\n' && c != '\r') {
      kind = "Control character";
    } else if (c == static_cast<unsigned char>(m_separator)) {
      kind = "Asterisk character";
    }
    if (kind != nullptr) {
      throw bad_format_exception(
          compose(m_error_prefix, line_reference, "Invalid use of ", kind, " in line ",
                  infra::StringUtils::EscapeControlCharacters(line)));
    }
  }
}

// Section headers were already handled by is_section_text, so any bracket left in a cell is an
// error.
void sample_sheet::check_and_update_line_tokens(const row_t& cells, const std::string& line_reference) const {
  for (const std::string& cell : cells) {
    if (cell.find_first_of("[]") != std::string::npos) {
      throw bad_format_exception(compose(m_error_prefix, "Non section-header text ", cell,
                                         " contains disallowed square brackets", line_reference));
    }
  }
}

void sample_sheet::parse_stream(std::istream& in, const bool& skip_checks) {
  const std::vector<std::string> lines = get_all_lines(in);
  // The version is checked across all raw lines before any section parsing, so a wrong version is
  // reported before format errors.
  if (!skip_checks) check_file_format_version(lines);

  std::string section;
  bool in_section = false;
  const std::string empty_cell;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    // Numbers start at 1 and count every physical line, empty ones included.
    const std::string line_reference = compose(" at Line Number ", i + 1, ". ");
    has_invalid_char(raw, line_reference);

    const std::string trimmed = trim(raw);
    row_t cells;
    std::istringstream line_stream(trimmed);
    table::read_csv_line(line_stream, cells, empty_cell);
    // A line ending in a comma gets one more empty cell, so a data row's count includes a trailing
    // empty value.
    if (!trimmed.empty() && trimmed.back() == ',') cells.push_back(empty_cell);
    trim_tokens(cells);

    // row drops trailing empty cells and is used for blank detection, header detection and
    // key-value pairs. Data rows keep the full cells so that their count can be compared with the
    // header.
    row_t row = cells;
    remove_empty_from_back(row);
    // Blank lines and lines made only of commas are skipped.
    if (row.empty()) continue;

    std::string name;
    if (is_section_text(row[0], line_reference, name)) {
      section = name;
      in_section = true;
      continue;
    }
    // A non-blank line before the first section header throws.
    if (!in_section) {
      throw incomplete_file_exception(
          compose(m_error_prefix, trimmed, " does not belong to any section", line_reference));
    }
    if (util::ends_with_ignore_case(section, m_data_suffix)) {
      check_and_update_line_tokens(cells, line_reference);
      add_to_data_table(section, cells, line_reference);
    } else {
      check_and_update_line_tokens(row, line_reference);
      add_to_key_value(section, row, line_reference);
    }
  }

  if (!skip_checks) validate_data();
}

void sample_sheet::add_to_key_value(const std::string& section, const row_t& row,
                                    const std::string& line_reference) {
  // The settings suffix is removed from the owner: a line "Key,1" under [Runfold_Settings] is
  // stored as "Runfold*Key". Sections such as [Header] keep their full name.
  std::string owner = section;
  if (util::ends_with_ignore_case(section, m_settings_suffix)) {
    owner = section.substr(0, section.size() - m_settings_suffix.size());
  }
  // Exactly two cells must remain after trailing empties are removed. This also rejects "Key,",
  // because its empty value is stripped and leaves one cell.
  if (row.size() != 2) {
    throw bad_format_exception(compose(m_error_prefix, section,
                                       " entry must contain only key-value pair entries. Invalid line with ",
                                       row.size(), " tokens starting with ", row[0], line_reference));
  }
  if (row[0].empty()) {
    throw incomplete_file_exception(
        compose(m_error_prefix, "Section ", section, " contains empty key", line_reference));
  }
  // Duplicates are looked up by the composite key, so the same key under two owners is allowed.
  const std::string key = compose(owner, m_separator, row[0]);
  if (m_key_values.find(key) != m_key_values.end()) {
    throw bad_format_exception(
        compose(m_error_prefix, "Duplicate key ", key, " in application ", owner, line_reference));
  }
  m_key_values.emplace(key, row[1]);
}

void sample_sheet::add_to_data_table(const std::string& section, const row_t& cells,
                                     const std::string& line_reference) {
  const std::string application = section.substr(0, section.size() - m_data_suffix.size());
  row_t row = cells;
  remove_empty_from_back(row);

  auto found = m_data_tables.find(application);
  // The first row of a section becomes its header. Names are compared in lower case, so "Index"
  // and "index" count as duplicates.
  if (found == m_data_tables.end()) {
    std::set<std::string> seen;
    for (const std::string& cell : row) {
      if (!seen.insert(util::ascii_lower(cell)).second) {
        throw bad_format_exception(compose(m_error_prefix, "Duplicate header ", cell,
                                           " in data section of application ", application, line_reference));
      }
    }
    m_data_tables.emplace(application, table_t{row});
    return;
  }

  table_t& table = found->second;
  const std::size_t header_size = table.front().size();
  // With a three-column header, a row of a, b, c plus two empty cells passes and is stored as a,
  // b, c; a row of two cells is rejected.
  if (cells.size() < header_size || row.size() > header_size) {
    throw bad_format_exception(compose(m_error_prefix, section, " contains row starting with ", cells[0],
                                       " where number of entries (", cells.size(),
                                       ") is not equal to header (", header_size, ")", line_reference));
  }
  // Every stored row has exactly the header's width, which get_data_column relies on when it
  // indexes rows.
  table.emplace_back(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(header_size));
}

// ---------------------------------------------------------------------------
// Checking members

void sample_sheet::check_file_format_version(const std::vector<std::string>& lines) const {
  const std::string empty_cell;
  row_t cells;
  // Every line is searched regardless of section, and the first cell containing
  // "fileformatversion" in any case decides. "FileFormatVersion,2" passes; "FileFormatVersion,2.0"
  // throws.
  for (const std::string& raw : lines) {
    std::istringstream line_stream(trim(raw));
    table::read_csv_line(line_stream, cells, empty_cell);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (util::ascii_lower(cells[i]).find("fileformatversion") == std::string::npos) continue;
      if (i + 1 == cells.size()) {
        throw file_format_version_exception(compose(m_error_prefix, "Missing value for key ", cells[i]));
      }
      if (trim(cells[i + 1]) != "2") {
        throw file_format_version_exception(compose(m_error_prefix, "Current version of parser does not support ",
                                                    cells[i], " value of ", cells[i + 1]));
      }
      return;
    }
  }
  // Reached only when no cell anywhere names the version.
  throw file_format_version_exception(compose(m_error_prefix, "Missing FileFormatVersion in sample sheet"));
}

bool sample_sheet::is_section_text(const std::string& cell, const std::string& line_reference,
                                   std::string& section_name) {
  // A cell without '[' is not a header. A cell with one must be a complete header, or it throws:
  // "[Reads]" gives "Reads", while "[Reads" and "x[Reads]" throw.
  if (cell.find('[') == std::string::npos) return false;
  if (cell.find(']') == std::string::npos) {
    throw bad_format_exception(
        compose(m_error_prefix, "Invalid format of header line: ", cell, line_reference));
  }
  if (cell.find('[') != 0) {
    throw bad_format_exception(
        compose(m_error_prefix, "First character of header line must be [", line_reference));
  }
  if (cell.rfind(']') != cell.size() - 1) {
    throw bad_format_exception(
        compose(m_error_prefix, "Last character of header line must be ]", line_reference));
  }
  if (cell == "[]") {
    throw bad_format_exception(compose(m_error_prefix, "Empty section", line_reference));
  }
  // Here the cell starts with "[" and ends with a different "]": size >= 2.
  const std::string name = cell.substr(1, cell.size() - 2);
  if (name.find_first_of("[]") != std::string::npos) {
    throw bad_format_exception(compose(m_error_prefix, "Section name ", name,
                                       "should not contain square brackets", line_reference));
  }
  // Section names are compared without regard to case, so [Reads] and [READS] in one sheet throw.
  for (const std::string& earlier : m_section_names) {
    if (util::equals_ignore_case(earlier, name)) {
      throw bad_format_exception(compose(m_error_prefix, name, " section encountered twice", line_reference));
    }
  }
  m_section_names.push_back(name);
  std::string application;
  // Only _Data and _Settings sections add an application name, and check_app_name can throw for
  // them.
  if (is_application(name, application)) m_application_names.insert(application);
  section_name = name;
  return true;
}

bool sample_sheet::is_application(const std::string& section_name, std::string& application_name) const {
  // The data suffix is tested first, so a name matching both is treated as a data section.
  if (util::ends_with_ignore_case(section_name, m_data_suffix)) {
    application_name = section_name.substr(0, section_name.size() - m_data_suffix.size());
  } else if (util::ends_with_ignore_case(section_name, m_settings_suffix)) {
    application_name = section_name.substr(0, section_name.size() - m_settings_suffix.size());
  } else {
    return false;
  }
  check_app_name(application_name);
  return true;
}

void sample_sheet::check_app_name(const std::string& application_name) const {
  // Besides being non-empty, the name may not contain '-' or, in any case, "data" or "settings":
  // "[My-App_Data]" throws.
  if (application_name.empty()) {
    throw incomplete_file_exception(compose(m_error_prefix, "Application name is empty"));
  }
  const std::string invalid = compose(m_error_prefix, "Application name ", application_name,
                                      " is invalid as it contains ");
  if (application_name.find('-') != std::string::npos) throw bad_format_exception(invalid + "-");
  const std::string lower = util::ascii_lower(application_name);
  if (lower.find("data") != std::string::npos) throw bad_format_exception(invalid + "data");
  if (lower.find("settings") != std::string::npos) throw bad_format_exception(invalid + "settings");
}

void sample_sheet::validate_data() const {
  // Checks run in this order: sections, required keys, version, then each application's header
  // columns and Sample_ID values. The first failure throws.
  const sample_sheet_validator validator;
  std::string missing;
  if (!validator.has_required_sections(m_section_names, missing)) {
    throw incomplete_file_exception(compose("Sample sheet missing a required section ", missing));
  }
  if (!validator.has_required_key_values(m_key_values, m_separator, missing)) {
    throw incomplete_file_exception(compose(m_error_prefix, "Missing required key ", missing));
  }
  if (!validator.is_file_format_version_valid(get_file_format_version())) {
    throw bad_format_exception(compose(m_error_prefix, "Input File format version is invalid"));
  }
  for (const std::string& application : m_application_names) {
    auto table = m_data_tables.find(application);
    // An application with settings only has no table and skips the column checks.
    if (table == m_data_tables.end()) continue;
    if (!validator.has_required_columns(table->second.front(), missing)) {
      throw incomplete_file_exception(
          compose(m_error_prefix, "Missing required column ", missing, "in application ", application));
    }
    std::string invalid;
    if (!validator.has_valid_sample_id(get_data_column(application, "Sample_ID"), invalid)) {
      throw bad_format_exception(
          compose(m_error_prefix, "Application ", application, " contains invalid sample ID ", invalid));
    }
  }
}

// ---------------------------------------------------------------------------
// Queries

bool sample_sheet::has_settings(const std::string& owner) const {
  const std::string lower = util::ascii_lower(owner);
  for (const auto& entry : m_key_values) {
    // The owner is compared, ignoring case, with the part of each stored key before the first
    // separator.
    if (util::ascii_lower(entry.first.substr(0, entry.first.find(m_separator))) == lower) return true;
  }
  return false;
}

std::vector<std::string> sample_sheet::get_setting_keys(const std::string& owner) const {
  const std::string lower = util::ascii_lower(owner);
  std::vector<std::string> keys;
  for (const auto& entry : m_key_values) {
    const std::size_t sep = entry.first.find(m_separator);
    // Keys are returned without the owner prefix, in the map's iteration order.
    if (util::ascii_lower(entry.first.substr(0, sep)) == lower) keys.push_back(entry.first.substr(sep + 1));
  }
  return keys;
}

std::string sample_sheet::get_setting(const std::string& owner, const std::string& key) const {
  const std::string composite = compose(owner, m_separator, key);
  auto found = m_key_values.find(composite);
  // A missing pair throws invalid_argument instead of returning an empty value.
  if (found == m_key_values.end()) {
    throw invalid_argument(
        compose(m_error_prefix, "Requested (section, key) does not exist in file: ", composite));
  }
  return found->second;
}

void sample_sheet::get_all_settings(const std::string& owner, std::vector<std::string>& keys,
                                    std::vector<std::string>& values) const {
  keys = get_setting_keys(owner);
  values.resize(keys.size());
  // Each value is fetched with the caller's owner string and the stored key.
  for (std::size_t i = 0; i < keys.size(); ++i) values[i] = get_setting(owner, keys[i]);
}

void sample_sheet::get_header_settings(std::vector<std::string>& keys, std::vector<std::string>& values) const {
  get_all_settings("header", keys, values);
}

void sample_sheet::get_read_settings(std::vector<std::string>& keys, std::vector<std::string>& values) const {
  get_all_settings("reads", keys, values);
}

void sample_sheet::get_sequencing_settings(std::vector<std::string>& keys,
                                           std::vector<std::string>& values) const {
  get_all_settings("sequencing", keys, values);
}

std::string sample_sheet::get_file_format_version() const {
  // Throws invalid_argument when the sheet has no Header version entry.
  return get_setting("header", "fileformatversion");
}

bool sample_sheet::has_data(const std::string& application) const {
  return m_data_tables.find(application) != m_data_tables.end();
}

sample_sheet::data_map_t::const_iterator sample_sheet::get_application_data_iter(
    const std::string& application) const {
  auto found = m_data_tables.find(application);
  if (found == m_data_tables.end()) {
    throw invalid_argument(
        compose(m_error_prefix, "Requested data section does not exist in file for application: ", application));
  }
  return found;
}

sample_sheet::row_t sample_sheet::get_data(const std::string& application, const std::size_t& row) const {
  const table_t& table = get_application_data_iter(application)->second;
  // Row 0 is the header; data rows start at 1.
  if (row >= table.size()) {
    throw invalid_argument(compose(m_error_prefix, "Requested row ", row,
                                   " does not exist in data section of application: ", application));
  }
  return table[row];
}

sample_sheet::row_t sample_sheet::get_data_header(const std::string& application) const {
  return get_data(application, 0);
}

std::size_t sample_sheet::get_column_index(const std::string& application, const std::string& column) const {
  const table_t& table = get_application_data_iter(application)->second;
  const row_t& header = table.front();
  // Columns are matched ignoring case, and the first match wins. A missing column throws.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (util::equals_ignore_case(header[i], column)) return i;
  }
  throw invalid_argument(
      compose(m_error_prefix, "Requested column does not exist in section ", application, ": ", column));
}

std::string sample_sheet::get_data(const std::string& application, const std::size_t& row,
                                   const std::string& column) const {
  const std::size_t index = get_column_index(application, column);
  return get_data(application, row)[index];
}

std::vector<std::string> sample_sheet::get_data_column(const std::string& application,
                                                       const std::string& column) const {
  const table_t& table = get_application_data_iter(application)->second;
  const std::size_t index = get_column_index(application, column);
  std::vector<std::string> values;
  // Every table was created with its header row, so size() - 1 cannot wrap below zero.
  values.reserve(table.size() - 1);
  for (std::size_t r = 1; r < table.size(); ++r) values.push_back(table[r][index]);
  return values;
}

sample_sheet::table_t sample_sheet::get_all_data(const std::string& application,
                                                 const bool& include_header) const {
  const table_t& table = get_application_data_iter(application)->second;
  if (include_header) return table;
  // Dropping row 0 leaves only the data rows.
  return table_t(table.begin() + 1, table.end());
}

std::vector<std::string> sample_sheet::get_applications() const {
  // Names come out in the set's order, not in file order.
  return std::vector<std::string>(m_application_names.begin(), m_application_names.end());
}

// ---------------------------------------------------------------------------
// Writing

void sample_sheet::write(const std::string& path) const {
  // The file is truncated first, and a path that cannot be created throws.
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) {
    throw file_not_found_exception(compose(m_error_prefix, "Unable to create new file"));
  }
  write_key_values(out, "Header");
  write_key_values(out, "Reads");
  write_key_values(out, "Sequencing");
  // The set of application names is case-sensitive while sections are not:
  // "Runfold_Settings" with "RUNFOLD_Data" give two names for one owner. Each
  // owner is written once (an application named like a fixed owner had its
  // settings written above), or the file could not be read back.
  std::vector<std::string> written = {"Header", "Reads", "Sequencing"};
  std::vector<std::string> tables_written;
  for (const std::string& application : m_application_names) {
    auto seen = [&application](const std::vector<std::string>& names) {
      for (const std::string& name : names) {
        if (util::equals_ignore_case(name, application)) return true;
      }
      return false;
    };
    if (!seen(written)) {
      write_key_values(out, application);
      written.push_back(application);
    }
    if (!seen(tables_written)) {
      write_app_data(out, application);
      tables_written.push_back(application);
    }
  }
}

void sample_sheet::write_key_values(std::ostream& out, const std::string& owner) const {
  // An owner without settings writes no section at all.
  if (!has_settings(owner)) return;
  bool is_app = false;
  for (const std::string& application : m_application_names) {
    if (util::equals_ignore_case(application, owner)) is_app = true;
  }
  // Application owners get the settings suffix back, so reading the file again strips it to the
  // same owner: "Runfold" is written as [Runfold_settings].
  if (is_app) {
    out << '[' << owner << m_settings_suffix << "]\n";
  } else {
    out << '[' << owner << "]\n";
  }
  std::vector<std::string> keys;
  std::vector<std::string> values;
  get_all_settings(owner, keys, values);
  for (std::size_t i = 0; i < keys.size(); ++i) out << keys[i] << ',' << values[i] << '\n';
}

void sample_sheet::write_app_data(std::ostream& out, const std::string& application) const {
  if (!has_data(application)) return;
  // The suffix written here differs in case from m_data_suffix, and the reader matches it without
  // regard to case.
  out << '[' << application << "_Data]\n";
  for (const row_t& row : get_application_data_iter(application)->second) {
    // Each cell is followed by a comma. On reading, that trailing comma adds an empty cell, which
    // the header loses to remove_empty_from_back and data rows lose to the cut at header width.
    for (const std::string& cell : row) out << cell << ',';
    out << '\n';
  }
}

}  // namespace io
}  // namespace orvum
}  // namespace orbrey
