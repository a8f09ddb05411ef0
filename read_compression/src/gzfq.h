// gzfq: cuts one FASTQ input into parts that hold whole records, one part
// per getPart() call, loaded into a buffer the caller owns. Input comes from
// any dataSource; gzfq never opens or decompresses anything itself.
//
// The first part must start like a FASTQ record ('@'); what follows is the
// record parser's to judge, as for every later record. Whether the first
// record's '+' line repeats its name is recorded. An input that ends inside
// a record (a cut file) is an error, not a shorter part.
//
// Used by one thread at a time (the chunk reader's reader thread). The
// source is not owned; the destructor closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "read_compression/src/DataSource.h"
#include "read_compression/src/common_types.h"

namespace read_compression {

// Room left free at the end of a part for the lines that complete its last
// record.
constexpr uint64_t kPartReserve = 262144;
constexpr uint64_t kPartReserveSmall = 10240;
// Initial size of the line buffer.
constexpr int32_t kLineCapacity = 8192;

class gzfq {
 public:
  gzfq(const char* inputName, bool flag, dataSource* source);
  ~gzfq();
  gzfq(const gzfq&) = delete;
  gzfq& operator=(const gzfq&) = delete;

  // Fills `part` with the next whole records: the part's size (> 0), 0 at
  // the end of the input, -1 on an error (message already on stderr).
  [[nodiscard]] int64_t getPart(buffer_t* part, bool smallBuffers);

  [[nodiscard]] dataSource* getSourceFile() const { return source_; }
  // The flag given at construction (kept for the caller; no effect here).
  [[nodiscard]] bool flag() const { return flag_; }
  // Counters may be read from any thread while parts are read.
  [[nodiscard]] uint64_t get_nb_bytes_read_uncompressed() const { return uncompressedBytes_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t get_nb_bytes_read_gzipped() const { return gzippedBytes_.load(std::memory_order_relaxed); }
  [[nodiscard]] int32_t qcommentDup() const { return qcommentDup_; }
  // The first part did not look like FASTQ (as opposed to a read error or a
  // malformed record later on).
  [[nodiscard]] bool notFastq() const { return notFastq_; }
  // The message of the last error getPart() reported.
  [[nodiscard]] const std::string& errorMessage() const { return error_; }

  // Stand-alone probe of the source's first bytes: 1 when they look like a
  // FASTQ record, 0 otherwise, -1 on a source error.
  [[nodiscard]] int isFileFastq();

 private:
  // Appends lines until the part ends after a complete record; -1 when the
  // input ended inside a record or a line could not be read.
  [[nodiscard]] int64_t findNextRecord(buffer_t* part);
  // Reads one whole line into line_ and appends it to the part: its length,
  // or -1 at the end of the input.
  [[nodiscard]] int64_t append_newLine(buffer_t* part);
  [[nodiscard]] int64_t gzgetUntilEndLine();
  [[nodiscard]] bool sourceFailed();
  [[nodiscard]] bool validateFirstPart(const uint8_t* data, uint64_t n);
  // Prints a message to standard error and keeps it.
  void report(std::string message);

  int32_t qcommentDup_ = 0;
  dataSource* source_;
  std::atomic<uint64_t> gzippedBytes_{0};
  std::atomic<uint64_t> uncompressedBytes_{0};
  bool flag_;
  buffer_t line_;
  bool firstPartValidated_ = false;
  bool notFastq_ = false;
  std::string inputName_;
  std::string error_;
};

}  // namespace read_compression
