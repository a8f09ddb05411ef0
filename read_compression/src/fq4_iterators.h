// FQPEI_iterator: a worker's cursor over the records of one FASTQ reader, or
// of a read 1 / read 2 pair taken in matching batches (read 1 and read 2 of
// a pair alternate; both batches of one take carry the same chunk id).
//
// Construct, then call advance() once to reach the first record; the
// iteration has ended when ended() is true. A pair whose files hold
// different numbers of records ends the iteration with an error (error()).
// One iterator per worker thread; the readers are shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "read_compression/src/fq4.h"

namespace read_compression {

// Error of a pair of inputs that do not match record for record.
constexpr const char* kPairCountMismatch = "read 1 and read 2 files hold different numbers of records";

class FQPEI_iterator {
 public:
  FQPEI_iterator(FQ4reader* reader1, FQ4reader* reader2, int batchSize);
  ~FQPEI_iterator();
  FQPEI_iterator(const FQPEI_iterator&) = delete;
  FQPEI_iterator& operator=(const FQPEI_iterator&) = delete;

  void advance();
  [[nodiscard]] bool ended() const { return reader1 == nullptr; }
  [[nodiscard]] seq_t& current() const;
  [[nodiscard]] uint64_t getChunkId() const;
  // True while the current record is read 1's of a pair.
  [[nodiscard]] bool isMate1() const { return mate; }
  [[nodiscard]] const std::string& error() const { return error_; }

  FQ4reader* reader1;
  FQ4reader* reader2;
  std::unique_ptr<FQ_chunk> _fqchunk1;
  std::unique_ptr<FQ_chunk> _fqchunk2;
  int32_t position = -1;
  int32_t batchSize;
  bool noBatchYet = true;
  bool paired;
  bool mate = false;

 private:
  void giveBack();
  void end(std::string error);
  std::string error_;
};

}  // namespace read_compression
