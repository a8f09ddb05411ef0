// One printf-formatted line on standard output, flushed, for the family's
// driver lines and traces (their texts are printf formats).
#pragma once

namespace veva {
namespace nwl_internal {

void PrintfLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nwl_internal
}  // namespace veva
