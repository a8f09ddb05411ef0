// Case-insensitive ordering of names for the sectioned-CSV sample-sheet
// reader. Section names, setting owners, keys and header cells are all
// compared this way, so that "Header" and "header" name the same thing.
//
// Only the ASCII letters A-Z fold; every other byte compares as itself
// (unsigned), and on an equal common prefix the shorter text orders first.
// Stateless and thread-safe.
#pragma once

#include <string>

namespace orbrey {
namespace orvum {
namespace util {

// A-Z become a-z, every other byte stays.
std::string ascii_lower(const std::string& text);

// True when the two texts are equal once both are folded by ascii_lower.
bool equals_ignore_case(const std::string& a, const std::string& b);

// True when `text` ends with `suffix` (already lower-case) ignoring case.
bool ends_with_ignore_case(const std::string& text, const std::string& lower_suffix);

struct StringCaseInsensitiveComparator {
  bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace util
}  // namespace orvum
}  // namespace orbrey
