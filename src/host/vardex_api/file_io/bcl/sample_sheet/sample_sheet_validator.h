// The fixed requirements a version-2 sample sheet must meet once parsed:
// a Header section, a Header FileFormatVersion entry whose value reads as the
// integer 2, and in every application table a Sample_ID column whose IDs are
// non-empty, made of ASCII letters, digits, '-' and '_', with at least one
// letter or digit.
//
// Stateless; every member is a pure check that returns true when the
// requirement holds and otherwise false with the offending text in its out
// argument. The reader (sample_sheet_reader.h) turns a false into the
// matching exception. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_case_compare.h"

namespace orbrey {
namespace orvum {
namespace io {

// Composite key ("Owner*Key") to value, names compared without regard to case.
using key_value_map = std::map<std::string, std::string, util::StringCaseInsensitiveComparator>;

class sample_sheet_validator {
 public:
  sample_sheet_validator() = default;

  // Some section name, lower-cased, is "header"; otherwise `missing` = "header".
  [[nodiscard]] bool has_required_sections(const std::vector<std::string>& section_names,
                                           std::string& missing) const;

  // The composite key header<separator>fileformatversion is present (looked
  // up without regard to case); otherwise `missing` is that key.
  [[nodiscard]] bool has_required_key_values(const key_value_map& key_values, char separator,
                                             std::string& missing) const;

  // The text read as a decimal integer (leading white space and a sign
  // allowed, reading stops at the first other character, no number reads
  // as 0) equals 2.
  [[nodiscard]] bool is_file_format_version_valid(const std::string& version) const;

  // Some header cell, lower-cased, is "sample_id"; otherwise `missing` = "sample_id".
  [[nodiscard]] bool has_required_columns(const std::vector<std::string>& header,
                                          std::string& missing) const;

  // Every ID passes the sample-ID rule above; otherwise `invalid` is the first
  // that does not.
  [[nodiscard]] bool has_valid_sample_id(const std::vector<std::string>& sample_ids,
                                         std::string& invalid) const;
};

}  // namespace io
}  // namespace orvum
}  // namespace orbrey
