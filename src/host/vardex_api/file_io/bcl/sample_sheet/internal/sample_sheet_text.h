// Small text helpers shared by the sample-sheet loader's parts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sample_sheet_internal {

// The row's cell at `position`, or an empty text for a position of -1 (column
// absent) or beyond the row.
inline const std::string& CellAt(const std::vector<std::string>& row, int position) {
  static const std::string kEmpty;
  if (position < 0 || static_cast<std::size_t>(position) >= row.size()) return kEmpty;
  return row[static_cast<std::size_t>(position)];
}

// Splits at every separator: n separators give n + 1 pieces, empty ones kept.
inline std::vector<std::string> SplitAtEvery(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

}  // namespace sample_sheet_internal
