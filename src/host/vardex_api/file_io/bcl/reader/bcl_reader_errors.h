// The tile reader's assertion form: every check of the reader (and of its
// per-sample CBCL output) names the source "vardex_api/file_io/bcl/bcl_reader"
// and the check's fixed line number, so the message is the same whichever
// file of the reader raises it.
#pragma once

#include "infra/util/vardex_exception.h"

namespace bcl_reader_internal {

inline constexpr const char* kReaderSource = "vardex_api/file_io/bcl/bcl_reader";

// Raises Assertion: "Assertion failed in vardex_api/file_io/bcl/bcl_reader
// line <line> -- <condition> -- <details>".
template <typename... Args>
[[noreturn]] void fail(int line, const char* condition, const Args&... details) {
  vardex_assert_fail_(kReaderSource, line, condition, details...);
}

}  // namespace bcl_reader_internal
