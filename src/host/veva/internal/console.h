// The layer's information, warning and diagnostic lines: standard output,
// one line at a time, flushed so they keep their order with the error lines.
#pragma once

#include <cstdio>
#include <string>

namespace veva {

inline void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace veva
