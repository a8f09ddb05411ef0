/*
 * Gives the kernel id of the calling thread through the gettid system call, and writes trace
 * output to standard output, flushed.
 */
#include "object_transfer/internal/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace Aws {
namespace Transfer {
namespace internal {

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

void VTrace(const char* format, va_list args) {
  std::vprintf(format, args);
  std::fflush(stdout);
}

}  // namespace internal
}  // namespace Transfer
}  // namespace Aws
