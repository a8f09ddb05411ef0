// Trace output of the transfer manager and its handles: printf-formatted
// lines on standard output, each behind its object's own switch.
#pragma once

#include <cstdarg>

namespace Aws {
namespace Transfer {
namespace internal {

// The kernel's id of the calling thread, the "[%d]" of the trace lines.
[[nodiscard]] int CurrentThreadId();

// vprintf to standard output, then flush, so lines of several threads do not
// sit in the buffer out of order with other output.
void VTrace(const char* format, va_list args);

}  // namespace internal
}  // namespace Transfer
}  // namespace Aws
