/*
 * Character checks for sample-sheet texts, plus the reverse complement of index sequences. Each
 * check walks the text once, and the empty text passes all of them except
 * adapter_text_has_empty_sequence.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_sequence.h"

#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_case_compare.h"
#include "vardex_api/run_exit.h"

namespace {
// Only upper-case letters count as bases, so both 'a' and 'N' fail.
bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }
}  // namespace

bool is_valid_sequence(const std::string& text) {
  for (char c : text) {
    if (!is_base(c)) return false;
  }
  return true;
}

bool is_valid_adapter_sequence(const std::string& text) {
  for (char c : text) {
    if (!is_base(c) && c != '+') return false;
  }
  return true;
}

bool adapter_text_has_empty_sequence(const std::string& text) {
  if (text.empty()) return true;
  // A leading or trailing '+' or a doubled '+' marks an empty piece: "A+C" gives false, while
  // "A++C", "+A", "A+" and "" give true.
  return text.front() == '+' || text.back() == '+' || text.find("++") != std::string::npos;
}

bool is_valid_folder_name(const std::string& text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_sample_ID(const std::string& text) {
  // The reserved name is refused in any letter case before the character rule runs.
  if (orbrey::orvum::util::equals_ignore_case(text, "Undetermined")) return false;
  return is_valid_folder_name(text);
}

std::string ReverseComplement(const std::string& sequence) {
  // Reverses first, then complements in place: "AACG" becomes "GCAA" and then "CGTT".
  std::string out(sequence.rbegin(), sequence.rend());
  for (char& c : out) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'T': c = 'A'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      default:
        run_error_exit(bcl_internal::format_text(
            "Sample Sheet Error: Invalid character '%c' in barcode sequence (uppercase A, C, G, T only)\n", c));
    }
  }
  return out;
}
