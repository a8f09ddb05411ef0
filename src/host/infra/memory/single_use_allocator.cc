/*
 * Serves requests from the current chunk and opens a fresh chunk when they do not fit; m_next
 * marks the first unused byte, and a new chunk's start becomes both the result and the base for
 * the next bump.
 */
#include "infra/memory/single_use_allocator.h"

#include <new>

SingleUseAllocator::SingleUseAllocator(uint64_t chunkSize) : m_chunkSize(chunkSize) {}

SingleUseAllocator::~SingleUseAllocator() = default;

uint8_t* SingleUseAllocator::alloc(uint64_t n) {
  infra::MutexLock lock(m_mutex);
  if (n > m_chunkSize) return nullptr;
  uint64_t left = 0;
  // Before the first chunk m_curChunk is -1, so left stays 0 and a first nonzero request opens a
  // chunk.
  if (m_curChunk >= 0) left = static_cast<uint64_t>(m_chunks[static_cast<size_t>(m_curChunk)].get() + m_chunkSize - m_next);
  uint8_t* out;
  // With chunkSize 64 and 40 bytes used, left is 24, so a 30-byte request opens a new chunk and
  // the old chunk's last 24 bytes stay unused.
  if (left < n) {
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[m_chunkSize]);
    if (!chunk) return nullptr;
    out = chunk.get();
    m_chunks.push_back(std::move(chunk));
    m_curChunk = static_cast<int64_t>(m_chunks.size()) - 1;
  } else {
    out = m_next;
  }
  m_next = out + n;
  return out;
}

int64_t SingleUseAllocator::curCapacityLeft() const {
  if (m_curChunk < 0) return 0;
  return static_cast<int64_t>(m_chunks[static_cast<size_t>(m_curChunk)].get() + m_chunkSize - m_next);
}

int64_t SingleUseAllocator::getTotalMemoryUsed() const {
  infra::MutexLock lock(m_mutex);
  return static_cast<int64_t>(m_chunks.size() * m_chunkSize);
}

uint64_t SingleUseAllocator::chunkSize() const {
  infra::MutexLock lock(m_mutex);
  return m_chunkSize;
}
