/*
 * Formats a printf-style line into a fixed stack buffer and passes it to PrintLine.
 */
#include "veva/nwl/internal/printf_line.h"

#include <cstdarg>
#include <cstdio>

#include "veva/internal/console.h"

namespace veva {
namespace nwl_internal {

void PrintfLine(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Output longer than 511 characters is cut off, and the terminator always fits.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  PrintLine(line);
}

}  // namespace nwl_internal
}  // namespace veva
