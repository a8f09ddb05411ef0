// FQ4reader: turns one FASTQ input into parsed records that any number of
// worker threads take in batches.
//
// Two threads of its own run from construction to destruction: a reader
// thread fills a ring of chunk buffers with whole records (gzfq), and a
// parser thread splits each chunk in place (its newlines become NULs) and
// publishes the records in a ring of seq_t that point into the chunk.
// Workers take batches with getSequences() and give them back with
// liberateSeqtChunk(); a chunk is refilled once no batch and no read
// position refer to it, strictly in chunk order.
//
// Records that could not be given back byte for byte are refused like
// malformed ones: a line ending in CR LF, and a '+' line that neither stays
// bare nor repeats the record's name the way the first record's does (the
// format keeps one separator style per file). A last line without a line
// break is kept: its record says so.
//
// Errors: a source error, an input that is not FASTQ, a malformed record, a
// record that cannot be stored exactly or an input that ends inside a
// record stop the reader; workers then get empty
// batches and inputFailed()/errorMessage() tell the job why. Messages also go
// to standard error.
//
// Ownership: the reader owns its gzfq, chunks and ring; the source is not
// owned but is closed by the destructor. The destructor stops and joins both
// threads; a producer feeding the source through a dataPipe must close the
// pipe before the reader is destroyed. Records stay valid until their batch
// is given back. All public functions are thread-safe.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "read_compression/src/DataSource.h"
#include "read_compression/src/ProgressBar.h"
#include "read_compression/src/common_types.h"
#include "read_compression/src/gzfq.h"

namespace read_compression {

// One FASTQ record; the texts point into a chunk and are NUL-terminated.
// Plain data, so that the reader's ring of them is allocated without being
// written (a slot is always filled before it is published).
struct seq_t {
  char* name;  // after the '@'
  char* seq;
  char* qual;
  int32_t name_len;  // header line length counting the '@'
  int32_t seq_len;
  int32_t qual_len;
  int32_t plus_len;      // text after the '+' of the separator line
  int32_t unterminated;  // 1: the input's last line, without a line break
  int64_t chunk;     // ordinal of the chunk holding the record
};

class FQ4reader;

// One batch of consecutive records handed to a worker.
struct FQ_chunk {
  int32_t count = 0;  // 0: the input is exhausted
  FQ4reader* reader = nullptr;
  seq_t* ring = nullptr;
  uint64_t capacity = 0;
  uint64_t first = 0;  // ring index of record 0; record k at (first + k) & mask
  uint64_t mask = 0;
  uint64_t _chunk_id = 0;  // serial number of the batch

  [[nodiscard]] seq_t& at(int32_t k) const { return ring[(first + static_cast<uint64_t>(k)) & mask]; }
};

// Chunk buffer states.
enum FQ4BufferStatus : int32_t {
  FQ4_BUFFER_FREE = 0,
  FQ4_BUFFER_FILLED = 1,
  FQ4_BUFFER_FILLED_AND_PARSED = 2,
  FQ4_BUFFER_BEING_FILLED = 3,
  FQ4_BUFFER_READ_AND_USED = 4,
};

// Sizes of the two modes.
struct FQ4Sizes {
  uint64_t chunks;
  uint64_t chunkBytes;
  uint64_t records;  // a power of two
  size_t stackBytes;
};
constexpr FQ4Sizes kFQ4Normal = {40, 8u << 20, 2097152, 8192000};
// The ring holds a whole chunk of the shortest records (6 bytes each) plus a
// parser block and a batch, so the parser can never wait on a chunk that
// cannot be recycled before it is parsed.
constexpr FQ4Sizes kFQ4Small = {10, 2u << 20, 524288, 1u << 20};
// Records the parser publishes per lock taken.
constexpr int32_t kParseReserve = 25000;
// Records of the one-argument getSequences.
constexpr int kDefaultBatch = 10000;

class FQ4reader {
 public:
  FQ4reader(const char* inputName, bool flag, dataSource* source, bool smallBuffers);
  ~FQ4reader();
  FQ4reader(const FQ4reader&) = delete;
  FQ4reader& operator=(const FQ4reader&) = delete;

  // Hands out the next batch of up to n records (exactly n in exact mode,
  // except for the last batch of the input). Returns the count; 0 at the end
  // of the input or after an error.
  [[nodiscard]] int getSequences(FQ_chunk* batch, int n, bool exact) EXCLUDES(mainMutex_);
  [[nodiscard]] int getSequences(FQ_chunk* batch) { return getSequences(batch, kDefaultBatch, false); }
  // Gives a batch back.
  void liberateSeqtChunk(const seq_t* first, int count) EXCLUDES(mainMutex_);
  // Makes this reader and its partner (read 1 / read 2 of a pair) share one
  // mutex, taken around every paired batch.
  void ShareMutex(FQ4reader* partner);
  [[nodiscard]] infra::Mutex* pairMutex() const;

  void setProgressBar(genericProgressBar* bar) { progressBar_ = bar; }
  [[nodiscard]] uint64_t get_nb_bytes_read_uncompressed() EXCLUDES(mainMutex_);
  [[nodiscard]] uint64_t get_nb_bytes_read_gzipped() EXCLUDES(mainMutex_);
  [[nodiscard]] int32_t isInputQcommentDup() EXCLUDES(mainMutex_);
  [[nodiscard]] bool isFileOpen() EXCLUDES(mainMutex_);
  [[nodiscard]] bool inputFailed() EXCLUDES(mainMutex_);
  [[nodiscard]] std::string errorMessage() EXCLUDES(mainMutex_);
  // Why the job that read this input failed: the input is not FASTQ (the
  // caller's own message), or the reader's message (a gzip or read error, a
  // malformed record) without its leading line break.
  [[nodiscard]] std::string failureCause(const std::string& notFastqMessage) EXCLUDES(mainMutex_);
  [[nodiscard]] const std::string& inputName() const { return inputName_; }
  void printState() EXCLUDES(mainMutex_);

 private:
  static void* threadTask_gzreader(void* self);
  static void* threadTask_fqparser(void* self);
  void task_gzreader() EXCLUDES(mainMutex_);
  void task_fqparser() EXCLUDES(mainMutex_);
  [[nodiscard]] int64_t readChunk() EXCLUDES(mainMutex_);
  // 1: a chunk was parsed; 0: the end; -1: an error.
  [[nodiscard]] int parseChunk() EXCLUDES(mainMutex_);
  [[nodiscard]] bool parseSequences(uint64_t ordinal) EXCLUDES(mainMutex_);
  void failParse(std::string message) EXCLUDES(mainMutex_);
  void releaseHold(uint64_t ordinal) REQUIRES(mainMutex_);
  void liberateChunk(uint64_t index) REQUIRES(mainMutex_);
  [[nodiscard]] int getNBSeq(int n, bool exact) REQUIRES(mainMutex_);

  const std::string inputName_;
  const FQ4Sizes sizes_;
  const bool smallBuffers_;
  std::unique_ptr<gzfq> source_;
  std::vector<buffer_t> chunks_;  // contents: see the chunk states
  std::unique_ptr<seq_t[]> records_;
  const uint64_t recordMask_;

  infra::Mutex mainMutex_;
  infra::CondVar chunkFreed_;
  infra::CondVar chunkFilled_;
  infra::CondVar recordsFreed_;
  infra::CondVar recordsReady_;
  uint64_t batchCounter_ GUARDED_BY(mainMutex_) = 0;
  uint64_t seqFilled_ GUARDED_BY(mainMutex_) = 0;
  uint64_t seqRead_ GUARDED_BY(mainMutex_) = 0;
  uint64_t seqUsed_ GUARDED_BY(mainMutex_) = 0;
  uint64_t chunksFilled_ GUARDED_BY(mainMutex_) = 0;
  uint64_t chunksParsed_ GUARDED_BY(mainMutex_) = 0;
  uint64_t chunksUsed_ GUARDED_BY(mainMutex_) = 0;
  bool endOfInput_ GUARDED_BY(mainMutex_) = false;
  int32_t inputError_ GUARDED_BY(mainMutex_) = 0;
  bool stop_ GUARDED_BY(mainMutex_) = false;
  bool sourceOpen_ GUARDED_BY(mainMutex_) = true;
  std::string error_ GUARDED_BY(mainMutex_);
  uint64_t lineCounter_ = 0;  // parser thread only

  infra::Mutex pairLock_;
  mutable infra::Mutex pairSetupMutex_;
  infra::Mutex* pairMutex_ GUARDED_BY(pairSetupMutex_) = nullptr;

  genericProgressBar* progressBar_ = nullptr;
  pthread_t readerThread_{};
  pthread_t parserThread_{};
  bool readerStarted_ = false;
  bool parserStarted_ = false;
};

}  // namespace read_compression
