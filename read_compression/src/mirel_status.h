// mirel_return_status_t: the outcome of every job and file operation of the
// library (sizes, elapsed time, the file-information record, a message and a
// code). Producers return it by value; it is moved, never copied: a move
// takes the message and copies every other field, so a moved-from record
// keeps its numbers and its code. The record prints nothing by itself.
#pragma once

#include <cstdint>
#include <string>

#include "read_compression/src/ozx_format.h"

namespace read_compression {

enum MirelStatusCode : int32_t {
  MIREL_STATUS_OK = 0,
  MIREL_STATUS_ERROR = 1,
};

// Exit status of the process when a failure cannot be handed to a caller.
constexpr int kMirelFatalExitStatus = 1;

struct mirel_return_status_t {
  uint64_t uncompressedSize = 0;  // FASTQ bytes consumed
  uint64_t inputSize = 0;         // input bytes as stored
  uint64_t outputSize = 0;        // bytes written to the compressed sink
  double elapsed = 0;             // microseconds
  mirelFileInfo_t fileInfo{};
  std::string message;
  int32_t code = MIREL_STATUS_OK;

  mirel_return_status_t() = default;
  mirel_return_status_t(mirel_return_status_t&& other) noexcept { *this = std::move(other); }
  mirel_return_status_t& operator=(mirel_return_status_t&& other) noexcept;
  mirel_return_status_t(const mirel_return_status_t&) = delete;
  mirel_return_status_t& operator=(const mirel_return_status_t&) = delete;

  // The one way the library builds a failure.
  [[nodiscard]] static mirel_return_status_t error(std::string message);
  [[nodiscard]] bool ok() const { return code == MIREL_STATUS_OK; }

  // For code 1: writes the message to standard error and ends the process
  // with status 1. Used only where no caller can receive the error. With
  // `flush` set, standard output is flushed first.
  void printCheck_exitOnError(bool flush);
};

}  // namespace read_compression
