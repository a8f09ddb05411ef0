// BufferReorderer: writes one output file's compressed buffers strictly in
// sequence order (0, 1, 2, ...) although compression threads finish them in
// any order.
//
// put() takes a finished buffer from any thread. A buffer whose number is the
// next expected one is appended at once to the file's record_bufferizer (which
// packs the bytes into the file's output buffers and writes them), followed by
// every held buffer that now continues the sequence; an early buffer is held
// (only its descriptor, no copy) until the gap before it is filled. Each
// buffer goes back to the pool it came from as soon as its bytes are copied.
// A null buffer advances the sequence and writes nothing. When the buffer
// marked last and every buffer before it are through, the bufferizer is
// flushed with the last flag (the file's final partial output buffer is
// written) and the file is complete.
//
// Any number of early buffers may be held (unbounded). A missing sequence
// number is not detected: the buffers after it stay held and the file never
// completes.
//
// Threads: one mutex serialises put(), the status queries and the writes into
// the bufferizer, so a file's bytes are written by one thread at a time and
// in order; a writing thread may wait inside put() for a free output buffer
// of the file while holding it. WaitUntilComplete() sleeps on a condition
// that the completing put() signals. report_status() takes no lock (it is
// for hang reports).
//
// Destroying a reorderer that still holds buffers is an assertion failure
// ("data.empty()"); the destructor writes and flushes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "infra/public/mutex.h"

class BufferPool;
class record_bufferizer;

class BufferReorderer {
 public:
  struct buffer_info {
    int64_t sequenceNumber;
    uint8_t* buffer;
    uint64_t bytes;
    BufferPool* pool;
  };

  explicit BufferReorderer(record_bufferizer* output);
  ~BufferReorderer() noexcept(false);
  BufferReorderer(const BufferReorderer&) = delete;
  BufferReorderer& operator=(const BufferReorderer&) = delete;

  // Hands over buffer number s (n bytes, from pool; null allowed). Returns
  // true exactly when this call completed the file. A second buffer marked
  // last fails the assertion "lastBufferEncountered == false".
  [[nodiscard]] bool put(int64_t s, uint8_t* buffer, uint64_t n, bool last, BufferPool* pool) EXCLUDES(m_mutex);

  // Complete: the last buffer has arrived and nothing is held.
  [[nodiscard]] bool IsComplete() EXCLUDES(m_mutex);
  void WaitUntilComplete() EXCLUDES(m_mutex);
  // Buffers held back now.
  [[nodiscard]] int HeldBuffers() EXCLUDES(m_mutex);

  // Writes "waiting on <next>: " and "<n> " per held number, lowest first,
  // as information lines of the customer log.
  void report_status() NO_THREAD_SAFETY_ANALYSIS;

 private:
  void WriteLocked(const buffer_info& b) REQUIRES(m_mutex);

  infra::Mutex m_mutex;
  infra::CondVar m_completeCond;
  // Held early buffers, a min-heap on the sequence number.
  std::vector<buffer_info> data GUARDED_BY(m_mutex);
  record_bufferizer* const output;
  int64_t next GUARDED_BY(m_mutex) = 0;
  bool lastBufferEncountered GUARDED_BY(m_mutex) = false;
};
