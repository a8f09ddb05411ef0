/*
 * Implements the status record's move assignment, its error factory and its fatal-exit check; none
 * of these print anything unless the record holds an error and the exit check is called.
 */
#include "read_compression/src/mirel_status.h"

#include <cstdio>
#include <cstdlib>

namespace read_compression {

mirel_return_status_t& mirel_return_status_t::operator=(mirel_return_status_t&& other) noexcept {
  if (this == &other) return *this;
  uncompressedSize = other.uncompressedSize;
  inputSize = other.inputSize;
  outputSize = other.outputSize;
  elapsed = other.elapsed;
  fileInfo = other.fileInfo;
  // The moved-from string is cleared explicitly, so the source ends with an empty message while
  // its sizes and code stay as they were.
  message = std::move(other.message);
  other.message.clear();
  code = other.code;
  return *this;
}

mirel_return_status_t mirel_return_status_t::error(std::string text) {
  mirel_return_status_t s;
  s.code = MIREL_STATUS_ERROR;
  s.message = std::move(text);
  return s;
}

void mirel_return_status_t::printCheck_exitOnError(bool flush) {
  if (code != MIREL_STATUS_ERROR) return;
  // Flushing first makes earlier standard output appear before the error text when both go to the
  // same terminal.
  if (flush) std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  std::exit(kMirelFatalExitStatus);
}

}  // namespace read_compression
