/*
 * Checks used by the sample-sheet reader's validation. Each has_ method scans something the reader
 * collected (section names, composite keys, the data header row or the sample IDs). It returns
 * false at the first problem and names the missing or offending text through its out parameter,
 * which stays untouched on success. Names are lowered to ASCII lower case before being compared
 * with the lower-case constants here.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_validator.h"

#include <cctype>
#include <climits>
#include <cstddef>

namespace orbrey {
namespace orvum {
namespace io {

namespace {
const char* const kRequiredSection = "header";
const char* const kRequiredOwner = "header";
const char* const kRequiredKey = "fileformatversion";
const char* const kRequiredColumn = "sample_id";
const long kValidVersion = 2;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

bool sample_sheet_validator::has_required_sections(const std::vector<std::string>& section_names,
                                                   std::string& missing) const {
  for (const std::string& name : section_names) {
    if (util::ascii_lower(name) == kRequiredSection) return true;
  }
  missing = kRequiredSection;
  return false;
}

bool sample_sheet_validator::has_required_key_values(const key_value_map& key_values, char separator,
                                                     std::string& missing) const {
  // The lookup key is "header" + separator + "fileformatversion", which matches the reader's
  // "<owner>*<key>" form when the separator is '*'.
  const std::string key = std::string(kRequiredOwner) + separator + kRequiredKey;
  if (key_values.find(key) != key_values.end()) return true;
  missing = key;
  return false;
}

bool sample_sheet_validator::is_file_format_version_valid(const std::string& version) const {
  // Read like atoi, but without its undefined behaviour on overflow: digits
  // beyond what a long holds only keep the value away from 2.
  std::size_t i = 0;
  while (i < version.size() && std::isspace(static_cast<unsigned char>(version[i]))) ++i;
  bool negative = false;
  if (i < version.size() && (version[i] == '+' || version[i] == '-')) {
    negative = version[i] == '-';
    ++i;
  }
  // Parsing stops at the first non-digit, so " 2", "+2", "02" and "2.0" all give 2 and pass, while
  // "" gives 0 and "-2" gives -2, so both fail.
  long value = 0;
  for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
    if (value > (LONG_MAX - 9) / 10) {
      return false;
    }
    value = value * 10 + (version[i] - '0');
  }
  if (negative) value = -value;
  return value == kValidVersion;
}

bool sample_sheet_validator::has_required_columns(const std::vector<std::string>& header,
                                                  std::string& missing) const {
  for (const std::string& cell : header) {
    if (util::ascii_lower(cell) == kRequiredColumn) return true;
  }
  missing = kRequiredColumn;
  return false;
}

bool sample_sheet_validator::has_valid_sample_id(const std::vector<std::string>& sample_ids,
                                                 std::string& invalid) const {
  for (const std::string& id : sample_ids) {
    // An ID fails when it is empty, when it holds any character other than ASCII letters, digits,
    // '-' and '_', or when it has no letter or digit at all, so "--" fails. An empty list passes.
    bool ok = !id.empty();
    bool has_alnum = false;
    for (unsigned char c : id) {
      if (is_ascii_alnum(c)) {
        has_alnum = true;
      } else if (c != '-' && c != '_') {
        ok = false;
        break;
      }
    }
    if (!ok || !has_alnum) {
      invalid = id;
      return false;
    }
  }
  return true;
}

}  // namespace io
}  // namespace orvum
}  // namespace orbrey
