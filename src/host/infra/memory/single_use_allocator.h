// SingleUseAllocator: a bump allocator that carves requests out of equal-size
// chunks and gives memory back only when it is destroyed.
//
// alloc(n) hands out the next n bytes of the current chunk, packed back to
// back without alignment padding; when they do not fit, the rest of the chunk
// is abandoned and a new chunk of chunkSize() bytes is started. A request
// larger than the chunk size, or a chunk that cannot be allocated, gives null.
// Pointers stay valid until the allocator is destroyed.
//
// Thread safety: alloc, chunkSize and getTotalMemoryUsed lock the allocator's
// mutex; curCapacityLeft reads without it and is meant for the allocating
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "infra/public/mutex.h"

class SingleUseAllocator {
 public:
  explicit SingleUseAllocator(uint64_t chunkSize);
  ~SingleUseAllocator();
  SingleUseAllocator(const SingleUseAllocator&) = delete;
  SingleUseAllocator& operator=(const SingleUseAllocator&) = delete;

  [[nodiscard]] uint8_t* alloc(uint64_t n) EXCLUDES(m_mutex);
  // Bytes left in the current chunk; 0 before the first chunk.
  [[nodiscard]] int64_t curCapacityLeft() const NO_THREAD_SAFETY_ANALYSIS;
  // Number of chunks times the chunk size.
  [[nodiscard]] int64_t getTotalMemoryUsed() const EXCLUDES(m_mutex);
  // The chunk size, read under the allocator's mutex.
  [[nodiscard]] uint64_t chunkSize() const EXCLUDES(m_mutex);

 private:
  const uint64_t m_chunkSize;
  mutable infra::Mutex m_mutex;
  std::deque<std::unique_ptr<uint8_t[]>> m_chunks GUARDED_BY(m_mutex);
  int64_t m_curChunk GUARDED_BY(m_mutex) = -1;
  uint8_t* m_next GUARDED_BY(m_mutex) = nullptr;
};
