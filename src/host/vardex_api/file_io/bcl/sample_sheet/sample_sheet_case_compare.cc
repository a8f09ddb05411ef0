/*
 * Folds only the ASCII letters A-Z to a-z, one byte at a time, through a single helper. On that
 * helper it builds a lowered copy, an equality test, a suffix test against a suffix that is
 * already lower-case, and a strict ordering for ordered containers. Nothing is kept between calls.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_case_compare.h"

#include <algorithm>
#include <cstddef>

namespace orbrey {
namespace orvum {
namespace util {

namespace {
// Bytes arrive as unsigned char, so bytes above 127 keep their values 128..255 and sort after
// ASCII.
inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return out;
}

bool equals_ignore_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool ends_with_ignore_case(const std::string& text, const std::string& lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  // Only the text's tail is lowered, so a suffix given as ".CSV" never matches.
  return ascii_lower(text.substr(text.size() - lower_suffix.size())) == lower_suffix;
}

bool StringCaseInsensitiveComparator::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = fold(static_cast<unsigned char>(a[i]));
    const unsigned char cb = fold(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  // On an equal common prefix the shorter text orders first, so "ab" < "ABC", while "AB" and "ab"
  // are equivalent (neither is less).
  return a.size() < b.size();
}

}  // namespace util
}  // namespace orvum
}  // namespace orbrey
