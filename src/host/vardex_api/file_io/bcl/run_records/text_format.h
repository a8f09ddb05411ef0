// printf-style formatting into a std::string, for the converter's fixed
// message and name formats. Arguments are never outside text used as format.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace bcl_internal {

__attribute__((format(printf, 1, 2))) inline std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<size_t>(needed));
    std::vsnprintf(&out[0], out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

}  // namespace bcl_internal
