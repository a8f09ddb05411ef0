/*
 * Runs the reader's two threads and hands their records to workers, coordinated under mainMutex_
 * through four condition variables and six counters that only grow. The reader thread claims the
 * next ring slot once chunksFilled_ - chunksUsed_ drops below the chunk count, fills it through
 * gzfq outside the lock, and bumps chunksFilled_. The parser thread takes chunks in order, splits
 * them in place and advances seqFilled_ in reserved blocks. getSequences advances seqRead_ and
 * places holds on the chunks its batch touches, and liberateSeqtChunk drops them. A chunk whose
 * holds reach zero counts as used only once every earlier chunk is, which frees its slot and its
 * records (seqUsed_).
 */
#include "read_compression/src/fq4.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace read_compression {
namespace {

// Internal invariants of the chunk ring; no input can break them.
void invariant(bool condition, const char* text) {
  // On a broken condition this prints the text and aborts the whole process.
  if (condition) return;
  std::fprintf(stderr, "Assertion failed: %s (file \"src/fq4.cpp\")\n", text);
  std::abort();
}

// Fills one of the record-error texts below, which take the input name (%s) and then a line number
// (%lu); snprintf cuts the result at 511 characters.
std::string lineMessage(const char* format, const std::string& name, uint64_t line) {
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format, name.c_str(), static_cast<unsigned long>(line));
#pragma GCC diagnostic pop
  return text;
}

// Line numbers are 1-based: the parser passes lineCounter_ (the lines of the records before the
// current one) plus the offending line's place in its record, so a missing '+' reports
// lineCounter_ + 3.
constexpr const char* kMissingAt =
    "\nInvalid fastq record in input file %s, line %lu (expected '@' not found for beginning of new record)\n";
constexpr const char* kMissingPlus =
    "\nInvalid fastq record in input file %s, line %lu (expected '+' not found for beginning of fastq record third "
    "line)\n";
constexpr const char* kSizeDiffer =
    "\nInvalid fastq record in input file %s, line %lu  (size of sequence and quality fields differ)\n";
// Records the format cannot give back byte for byte; the reason comes
// first so that it survives a caller's short message buffer.
constexpr const char* kNotExact = "Cannot store exactly (%s): record %lu, line %lu of input file %s\n";
constexpr const char* kCrLf = "line ends in CR LF";
constexpr const char* kPlusNotBare = "'+' line not bare like the first record's";
constexpr const char* kPlusNotName = "'+' line does not repeat the name like the first record's";

std::string notExactMessage(const char* why, const std::string& name, uint64_t line) {
  char text[600];
  std::snprintf(text, sizeof text, kNotExact, why, static_cast<unsigned long>((line - 1) / 4 + 1),
                static_cast<unsigned long>(line), name.c_str());
  return text;
}

// The line [begin, end) ends in a carriage return.
bool endsInCr(const char* begin, const char* end) { return end > begin && end[-1] == '\r'; }

constexpr const char* kIncomplete =
    "\nInvalid fastq record in input file %s, line %lu (the input ends inside this record)\n";

}  // namespace

// With no source, or with a chunk buffer smaller than asked, no thread starts and the reader
// begins at end of input, so getSequences returns 0 at once; only the allocation case sets an
// error.
FQ4reader::FQ4reader(const char* inputName, bool flag, dataSource* source, bool smallBuffers)
    : inputName_(inputName != nullptr ? inputName : ""),
      sizes_(smallBuffers ? kFQ4Small : kFQ4Normal),
      smallBuffers_(smallBuffers),
      source_(source != nullptr ? std::make_unique<gzfq>(inputName, flag, source) : nullptr),
      records_(new seq_t[sizes_.records]),
      recordMask_(sizes_.records - 1) {
  chunks_.reserve(sizes_.chunks);
  for (uint64_t i = 0; i < sizes_.chunks; ++i) chunks_.emplace_back(sizes_.chunkBytes);
  bool allocated = true;
  // An allocation counts as failed when a chunk's max_capacity differs from the size requested.
  for (const buffer_t& c : chunks_) allocated = allocated && c.max_capacity == sizes_.chunkBytes;
  if (!allocated || source_ == nullptr) {
    infra::MutexLock lock(mainMutex_);
    endOfInput_ = true;
    sourceOpen_ = source_ != nullptr;
    if (!allocated) {
      inputError_ = 1;
      error_ = "cannot allocate the FASTQ chunk buffers\n";
      std::fputs(error_.c_str(), stderr);
    }
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Both threads get the mode's stack size: 8192000 bytes normally, 1 MiB in small mode.
  pthread_attr_setstacksize(&attr, sizes_.stackBytes);
  readerStarted_ = pthread_create(&readerThread_, &attr, &FQ4reader::threadTask_gzreader, this) == 0;
  parserStarted_ = pthread_create(&parserThread_, &attr, &FQ4reader::threadTask_fqparser, this) == 0;
  pthread_attr_destroy(&attr);
  // If only one thread started, stop_ and the wakeups make it return at its next wait: readChunk
  // sees stop_ and the input ends, and parseChunk returns 0.
  if (!readerStarted_ || !parserStarted_) {
    infra::MutexLock lock(mainMutex_);
    inputError_ = 1;
    endOfInput_ = true;
    stop_ = true;
    error_ = "cannot start the FASTQ reader threads\n";
    chunkFreed_.NotifyAll();
    chunkFilled_.NotifyAll();
    recordsFreed_.NotifyAll();
  }
}

FQ4reader::~FQ4reader() {
  {
    infra::MutexLock lock(mainMutex_);
    // stop_ is set and every condition variable woken before joining, so a thread blocked in any
    // wait returns; a reader thread inside getPart is joined only once that call returns.
    stop_ = true;
    chunkFreed_.NotifyAll();
    chunkFilled_.NotifyAll();
    recordsFreed_.NotifyAll();
    recordsReady_.NotifyAll();
  }
  if (readerStarted_) pthread_join(readerThread_, nullptr);
  if (parserStarted_) pthread_join(parserThread_, nullptr);
  // The source goes last, after both threads that use it are joined.
  source_.reset();  // closes the source
}

void* FQ4reader::threadTask_gzreader(void* self) {
  static_cast<FQ4reader*>(self)->task_gzreader();
  return nullptr;
}

void* FQ4reader::threadTask_fqparser(void* self) {
  static_cast<FQ4reader*>(self)->task_fqparser();
  return nullptr;
}

void FQ4reader::task_gzreader() {
  for (;;) {
    // A positive count is one more filled chunk. 0 (stop, an earlier error, or nothing more from
    // the source) or a negative result ends the input; only a negative result with no earlier
    // error stores the source's message.
    const int64_t n = readChunk();
    infra::MutexLock lock(mainMutex_);
    if (n > 0) {
      ++chunksFilled_;
      chunkFilled_.NotifyOne();
      continue;
    }
    if (n < 0 && inputError_ == 0) {
      inputError_ = 1;
      error_ = source_->errorMessage();
    }
    // endOfInput_ lets the parser drain the chunks already filled and wakes workers waiting on an
    // empty ring.
    endOfInput_ = true;
    chunkFilled_.NotifyAll();
    recordsReady_.NotifyAll();
    return;
  }
}

int64_t FQ4reader::readChunk() {
  buffer_t* chunk = nullptr;
  {
    infra::MutexLock lock(mainMutex_);
    // Waits for a free slot: at most sizes_.chunks chunks may be filled but not yet used. With 40
    // chunks, chunksFilled_ = 45 and chunksUsed_ = 6, 39 are in flight, so slot 45 % 40 = 5 is
    // taken.
    chunkFreed_.Wait(mainMutex_, [&]() REQUIRES(mainMutex_) {
      return stop_ || inputError_ != 0 || chunksFilled_ - chunksUsed_ < sizes_.chunks;
    });
    if (stop_ || inputError_ != 0) return 0;
    const uint64_t index = chunksFilled_ % sizes_.chunks;
    chunk = &chunks_[index];
    // The slot must be free or already used; any other state means a chunk still in play would be
    // refilled.
    invariant(chunk->status != FQ4_BUFFER_FILLED, "currbuff->status != FQ4_BUFFER_FILLED");
    invariant(chunk->status != FQ4_BUFFER_FILLED_AND_PARSED, "currbuff->status != FQ4_BUFFER_FILLED_AND_PARSED");
    invariant(chunk->status != FQ4_BUFFER_BEING_FILLED, "currbuff->status != FQ4_BUFFER_BEING_FILLED");
    // A recycled chunk must have no batch outstanding. The hold set below is dropped by
    // getSequences once the read position leaves this chunk.
    if (chunk->nb_owners != 0) {
      std::printf("HICCUP currbuff->nb_owners %i    buff_id  %i   %p \n", chunk->nb_owners, static_cast<int>(index),
                  static_cast<void*>(this));
      invariant(false, "currbuff->nb_owners == 0");
    }
    chunk->nb_owners = 1;  // the read position's hold
    chunk->status = FQ4_BUFFER_BEING_FILLED;
  }
  // The read runs without the lock so the parser and workers keep going; the slot is already
  // marked as being filled.
  const int64_t n = source_->getPart(chunk, smallBuffers_);
  infra::MutexLock lock(mainMutex_);
  // Only a chunk that got data becomes parsable; otherwise task_gzreader ends the input.
  if (n > 0) chunk->status = FQ4_BUFFER_FILLED;
  return n;
}

void FQ4reader::task_fqparser() {
  // Stops on 0 (end or stop) and on -1 (a parse error that failParse has already reported).
  while (parseChunk() > 0) {
  }
}

int FQ4reader::parseChunk() {
  uint64_t ordinal = 0;
  {
    infra::MutexLock lock(mainMutex_);
    // Wakes for a filled chunk not yet parsed, or at end of input, so the chunks filled before the
    // end are still parsed before this returns 0.
    chunkFilled_.Wait(mainMutex_, [&]() REQUIRES(mainMutex_) {
      return stop_ || chunksParsed_ < chunksFilled_ || endOfInput_;
    });
    if (stop_) return 0;
    // End of input with every chunk parsed: waiting workers are woken to see the drained state and
    // get empty batches.
    if (chunksParsed_ >= chunksFilled_) {
      recordsReady_.NotifyAll();
      return 0;
    }
    ordinal = chunksParsed_;
    const buffer_t& chunk = chunks_[ordinal % sizes_.chunks];
    // The chunk must be in the FILLED state that readChunk set.
    invariant(chunk.status != FQ4_BUFFER_FREE, "currbuff->status != FQ4_BUFFER_FREE");
    invariant(chunk.status != FQ4_BUFFER_FILLED_AND_PARSED, "currbuff->status != FQ4_BUFFER_FILLED_AND_PARSED");
    invariant(chunk.status != FQ4_BUFFER_BEING_FILLED, "currbuff->status != FQ4_BUFFER_BEING_FILLED");
    invariant(chunk.status != FQ4_BUFFER_READ_AND_USED, "currbuff->status != FQ4_BUFFER_READ_AND_USED");
  }
  // Parsing runs without the lock; only this thread writes into the chunk and into ring slots past
  // seqFilled_.
  if (!parseSequences(ordinal)) return -1;
  infra::MutexLock lock(mainMutex_);
  // Counting the chunk as parsed only after its records are published lets getNBSeq's allParsed
  // test know this chunk adds nothing more.
  chunks_[ordinal % sizes_.chunks].status = FQ4_BUFFER_FILLED_AND_PARSED;
  ++chunksParsed_;
  recordsReady_.NotifyAll();
  return 1;
}

// Keeps only the first error's text but always marks the input failed and ended. chunkFreed_ lets
// a reader waiting for a slot return 0 and finish, and recordsReady_ gives waiting workers empty
// batches.
void FQ4reader::failParse(std::string message) {
  std::fputs(message.c_str(), stderr);
  infra::MutexLock lock(mainMutex_);
  if (inputError_ == 0) error_ = std::move(message);
  inputError_ = 1;
  endOfInput_ = true;
  recordsReady_.NotifyAll();
  chunkFreed_.NotifyAll();
}

bool FQ4reader::parseSequences(uint64_t ordinal) {
  buffer_t& chunk = chunks_[ordinal % sizes_.chunks];
  uint64_t base = 0;  // ring position of the current block's record 0
  {
    infra::MutexLock lock(mainMutex_);
    // seqBegin and seqEnd bracket the records this chunk adds, so liberateChunk can advance
    // seqUsed_ by their count.
    chunk.seqBegin = seqFilled_;
  }
  char* p = reinterpret_cast<char*>(chunk.buffer);
  char* const end = p + chunk.len_filled;
  int32_t k = 0;
  bool reserved = false;
  while (p < end) {
    // Chunks hold whole records, so a header with no newline before the chunk's end means the
    // input stopped mid-record.
    char* headerEnd = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (headerEnd == nullptr) {
      failParse(lineMessage(kIncomplete, inputName_, lineCounter_ + 1));
      return false;
    }
    // Records are published in blocks of kParseReserve. At the first record and after each 25000,
    // the count so far is published and the parser waits until the ring has room for a full block
    // past seqFilled_. With 524288 slots, seqFilled_ = 500000 and seqUsed_ = 0, 525000 is not
    // below 524288, so it waits for used chunks to free slots.
    if (!reserved || k == kParseReserve) {
      infra::MutexLock lock(mainMutex_);
      seqFilled_ += static_cast<uint64_t>(k);
      if (k > 0) recordsReady_.NotifyAll();
      recordsFreed_.Wait(mainMutex_, [&]() REQUIRES(mainMutex_) {
        return stop_ || seqFilled_ + kParseReserve - seqUsed_ < sizes_.records;
      });
      if (stop_) return false;
      base = seqFilled_;
      k = 0;
      reserved = true;
    }
    // recordMask_ turns the ever-growing position into a slot index; this works because the ring
    // size is a power of two.
    seq_t& rec = records_[(base + static_cast<uint64_t>(k)) & recordMask_];
    rec.chunk = static_cast<int64_t>(ordinal);
    rec.name_len = static_cast<int32_t>(headerEnd - p);
    rec.name = p + 1;
    // The slot is filled before this check; on failure it is never published.
    if (*p != '@') {
      failParse(lineMessage(kMissingAt, inputName_, lineCounter_ + 1));
      return false;
    }
    *headerEnd = '\0';
    char* seq = headerEnd + 1;
    char* seqEnd = static_cast<char*>(std::memchr(seq, '\n', static_cast<size_t>(end - seq)));
    // A '+' line needs at least one byte after the sequence line's newline; without it the record
    // is truncated.
    if (seqEnd == nullptr || seqEnd + 1 >= end) {
      failParse(lineMessage(kIncomplete, inputName_, lineCounter_ + 1));
      return false;
    }
    rec.seq = seq;
    rec.seq_len = static_cast<int32_t>(seqEnd - seq);
    *seqEnd = '\0';
    char* plus = seqEnd + 1;
    if (*plus != '+') {
      failParse(lineMessage(kMissingPlus, inputName_, lineCounter_ + 3));
      return false;
    }
    char* plusEnd = static_cast<char*>(std::memchr(plus, '\n', static_cast<size_t>(end - plus)));
    if (plusEnd == nullptr) {
      failParse(lineMessage(kIncomplete, inputName_, lineCounter_ + 1));
      return false;
    }
    char* qual = plusEnd + 1;
    char* qualEnd = static_cast<char*>(std::memchr(qual, '\n', static_cast<size_t>(end - qual)));
    const bool lastLine = qualEnd == nullptr;
    if (lastLine) {
      // The input's last line has no newline: terminate it behind the data.
      if (chunk.len_filled >= chunk.max_capacity) {
        failParse(lineMessage(kIncomplete, inputName_, lineCounter_ + 1));
        return false;
      }
      qualEnd = end;
    }
    rec.qual = qual;
    rec.qual_len = static_cast<int32_t>(qualEnd - qual);
    // The '+' itself is not counted: "+" gives 0 and "+r1" gives 2.
    rec.plus_len = static_cast<int32_t>(plusEnd - plus - 1);
    rec.unterminated = lastLine ? 1 : 0;
    if (rec.qual_len != rec.seq_len) {
      failParse(lineMessage(kSizeDiffer, inputName_, lineCounter_ + 4));
      return false;
    }
    // The four line spans exclude their newlines; the one ending in CR is reported at lineCounter_
    // + 1 + l.
    const char* const lines[4][2] = {{p, headerEnd}, {seq, seqEnd}, {plus, plusEnd}, {qual, qualEnd}};
    for (uint64_t l = 0; l < 4; ++l) {
      if (endsInCr(lines[l][0], lines[l][1])) {
        failParse(notExactMessage(kCrLf, inputName_, lineCounter_ + 1 + l));
        return false;
      }
    }
    // name_len counts the '@', so the name proper is one byte shorter. When the input repeats
    // names (qcommentDup() == 1), each '+' text must equal the name: "@r1" and "+r1" both give
    // length 2 and match. Otherwise every '+' line must be bare.
    const size_t nameLength = static_cast<size_t>(rec.name_len - 1);
    if (source_->qcommentDup() == 1
            ? (static_cast<size_t>(rec.plus_len) != nameLength || std::memcmp(plus + 1, rec.name, nameLength) != 0)
            : rec.plus_len != 0) {
      failParse(notExactMessage(source_->qcommentDup() == 1 ? kPlusNotName : kPlusNotBare, inputName_,
                                lineCounter_ + 3));
      return false;
    }
    *qualEnd = '\0';
    // Only newline-ended records move lineCounter_; an unterminated last record ends the loop
    // because p jumps to end.
    if (!lastLine) lineCounter_ += 4;
    ++k;
    p = lastLine ? end : qualEnd + 1;
  }
  infra::MutexLock lock(mainMutex_);
  // Publishes the last, possibly partial, block and closes the chunk's record range.
  seqFilled_ += static_cast<uint64_t>(k);
  chunk.seqEnd = seqFilled_;
  recordsReady_.NotifyAll();
  return true;
}

// Runs under the lock inside getSequences's wait. In exact mode a short supply is held back while
// more can come: with n = 10000 and 3000 available it returns 0 while chunks remain to parse, and
// 3000 once all are parsed at end of input.
int FQ4reader::getNBSeq(int n, bool exact) {
  const uint64_t available = seqFilled_ - seqRead_;
  if (available == 0) return 0;
  const bool allParsed = endOfInput_ && chunksFilled_ == chunksParsed_;
  if (exact && available < static_cast<uint64_t>(n) && !allParsed) return 0;
  return static_cast<int>(available < static_cast<uint64_t>(n) ? available : static_cast<uint64_t>(n));
}

// The ring geometry is set first, so even an empty batch carries the ring, capacity and mask.
int FQ4reader::getSequences(FQ_chunk* batch, int n, bool exact) {
  batch->reader = this;
  batch->ring = records_.get();
  batch->capacity = sizes_.records;
  batch->mask = recordMask_;
  if (n <= 0) {
    batch->count = 0;
    return 0;
  }
  infra::MutexLock lock(mainMutex_);
  int b = 0;
  // b is recomputed on each wakeup. Stop, an error, or a fully drained input also end the wait,
  // and each of these gives an empty batch.
  recordsReady_.Wait(mainMutex_, [&]() REQUIRES(mainMutex_) {
    b = getNBSeq(n, exact);
    return b > 0 || stop_ || inputError_ != 0 ||
           (endOfInput_ && seqFilled_ == seqRead_ && chunksFilled_ == chunksParsed_);
  });
  // An error wins over records already available: once the input has failed, workers get nothing
  // more.
  if (b == 0 || inputError_ != 0) {
    batch->count = 0;
    return 0;
  }
  const uint64_t firstIndex = seqRead_ & recordMask_;
  // The very first batch has no earlier record, so there is no earlier read hold to drop.
  const bool handedBefore = seqRead_ > 0;
  seqRead_ += static_cast<uint64_t>(b);
  const auto d = static_cast<uint64_t>(records_[firstIndex].chunk);
  const auto h = static_cast<uint64_t>(records_[(firstIndex + static_cast<uint64_t>(b) - 1) & recordMask_].chunk);
  // Each chunk the batch touches, d through h, gains one hold for the batch, which
  // liberateSeqtChunk drops later.
  for (uint64_t c = d; c <= h; ++c) ++chunks_[c % sizes_.chunks].nb_owners;
  // The read position has passed chunks d .. h-1, and the one of the record
  // before this batch when that lies in an earlier chunk.
  for (uint64_t c = d; c < h; ++c) releaseHold(c);
  // Example: the last batch ended in chunk 3 and this one spans chunks 4 to 6. Chunks 4, 5 and 6
  // gain batch holds, 4 and 5 lose their read holds above, chunk 3 loses its read hold here, and
  // chunk 6 keeps its read hold until a later batch starts past it.
  if (handedBefore) {
    const auto previous = static_cast<uint64_t>(records_[(firstIndex - 1) & recordMask_].chunk);
    if (previous != d) releaseHold(previous);
  }
  batch->count = b;
  batch->first = firstIndex;
  // Each reader numbers its batches in hand-out order; the iterator takes paired batches together
  // under the pair mutex, so both readers' ids stay in step.
  batch->_chunk_id = batchCounter_++;
  return b;
}

// A chunk goes back to the reader thread only when its last hold, whether a batch's or the read
// position's, is dropped.
void FQ4reader::releaseHold(uint64_t ordinal) {
  buffer_t& chunk = chunks_[ordinal % sizes_.chunks];
  invariant(chunk.nb_owners > 0, "currbuff->nb_owners > 0");
  if (--chunk.nb_owners == 0) liberateChunk(ordinal % sizes_.chunks);
}

// first must be record 0 of a batch in this reader's ring; its slot comes from pointer difference.
// Chunks d through h each lose the hold getSequences added for this batch.
void FQ4reader::liberateSeqtChunk(const seq_t* first, int count) {
  if (first == nullptr || count <= 0) return;
  infra::MutexLock lock(mainMutex_);
  const auto firstIndex = static_cast<uint64_t>(first - records_.get());
  const auto d = static_cast<uint64_t>(records_[firstIndex & recordMask_].chunk);
  const auto h = static_cast<uint64_t>(records_[(firstIndex + static_cast<uint64_t>(count) - 1) & recordMask_].chunk);
  for (uint64_t c = d; c <= h; ++c) releaseHold(c);
}

// index is a slot, not an ordinal. chunksUsed_ advances only over the run of used slots starting
// at the oldest: if chunk 1 is freed before chunk 0, nothing moves until chunk 0 is freed, and
// then chunksUsed_ gains 2. seqUsed_ grows by each counted chunk's records, which frees ring slots
// for the parser.
void FQ4reader::liberateChunk(uint64_t index) {
  buffer_t& chunk = chunks_[index];
  chunk.status = FQ4_BUFFER_READ_AND_USED;
  if (progressBar_ != nullptr && progressBar_->enabled) progressBar_->addUnslotted(chunk.compressedBytes);
  while (chunksUsed_ < chunksFilled_ && chunks_[chunksUsed_ % sizes_.chunks].status == FQ4_BUFFER_READ_AND_USED) {
    const buffer_t& used = chunks_[chunksUsed_ % sizes_.chunks];
    seqUsed_ += used.seqEnd - used.seqBegin;
    ++chunksUsed_;
  }
  chunkFreed_.NotifyAll();
  recordsFreed_.NotifyAll();
}

// Links the two readers only when neither has a pair mutex yet, and then both point at this
// reader's pairLock_; otherwise nothing changes.
void FQ4reader::ShareMutex(FQ4reader* partner) {
  if (partner == nullptr || partner == this) return;
  infra::MutexLock own(pairSetupMutex_);
  infra::MutexLock other(partner->pairSetupMutex_);
  if (pairMutex_ == nullptr && partner->pairMutex_ == nullptr) {
    pairMutex_ = &pairLock_;
    partner->pairMutex_ = &pairLock_;
  }
}

// nullptr until ShareMutex has linked this reader.
infra::Mutex* FQ4reader::pairMutex() const {
  infra::MutexLock lock(pairSetupMutex_);
  return pairMutex_;
}

uint64_t FQ4reader::get_nb_bytes_read_uncompressed() {
  infra::MutexLock lock(mainMutex_);
  return source_ != nullptr ? source_->get_nb_bytes_read_uncompressed() : 0;
}

uint64_t FQ4reader::get_nb_bytes_read_gzipped() {
  infra::MutexLock lock(mainMutex_);
  return source_ != nullptr ? source_->get_nb_bytes_read_gzipped() : 0;
}

int32_t FQ4reader::isInputQcommentDup() {
  infra::MutexLock lock(mainMutex_);
  return source_ != nullptr ? source_->qcommentDup() : 0;
}

bool FQ4reader::isFileOpen() {
  infra::MutexLock lock(mainMutex_);
  return source_ != nullptr && source_->getSourceFile() != nullptr && !source_->getSourceFile()->closed;
}

bool FQ4reader::inputFailed() {
  infra::MutexLock lock(mainMutex_);
  return inputError_ != 0;
}

std::string FQ4reader::errorMessage() {
  infra::MutexLock lock(mainMutex_);
  return error_;
}

// Returns the caller's text when there is no source, when the input is not FASTQ, or when no error
// is stored. Otherwise it returns the stored message without its leading line breaks, which the
// record-error texts start with.
std::string FQ4reader::failureCause(const std::string& notFastqMessage) {
  infra::MutexLock lock(mainMutex_);
  if (source_ == nullptr || source_->notFastq() || error_.empty()) return notFastqMessage;
  const size_t start = error_.find_first_not_of('\n');
  return start == std::string::npos ? notFastqMessage : error_.substr(start);
}

// Dumps the record counters (used, read, filled) and then the chunk counters (used, parsed,
// filled) to standard output.
void FQ4reader::printState() {
  infra::MutexLock lock(mainMutex_);
  const char* rule = "------------------------------------------------------------------ ";
  std::printf("------------------------------------------------------------------ %p \n", static_cast<void*>(this));
  std::puts("--------      buffer seq  used / read / filled -------------------");
  std::printf("----- %" PRIu64 "   ---->   %" PRIu64 "     ---> %" PRIu64 " \n", seqUsed_, seqRead_, seqFilled_);
  std::puts(rule);
  std::puts("--------      tasks  used /  parsed  / filled -------------");
  std::printf("----- %" PRIu64 "   ---->   %" PRIu64 "     ---> %" PRIu64 " \n", chunksUsed_, chunksParsed_, chunksFilled_);
  std::puts(rule);
  std::puts(rule);
}

}  // namespace read_compression
