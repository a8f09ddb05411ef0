// BufferPool: lends fixed-size, page-aligned buffers under a byte budget of
// count x size and takes them back.
//
// Ownership: a buffer returned by borrow() belongs to the borrower until it
// is handed back with replace(); buffers on the free list belong to the pool.
// Every borrower returns its buffers before the pool is destroyed (the
// destructor frees only the free list; it reports, but cannot free, buffers
// still on loan).
//
// Blocking: borrow(wait=true) sleeps on the pool's condition variable while
// the budget is used up; every replace() (also of null) wakes one sleeper.
// borrow(wait=false) never blocks.
//
// Preallocation: off at construction, so memory exists only for buffers on
// loan (allocated in borrow, freed in replace). SetPreallocation(true), only
// while nothing is on loan, allocates the whole budget once; from then on
// borrow/replace only move addresses between the free list (first in, first
// out) and the borrowers.
//
// Exit mark: a flag that is false at construction and never cleared. Engines
// that wait on the pool's condition variable for a free buffer (through
// mutex()/cond()) set it with SetExitMark() to release those waits; the
// pool's own operations do not consult it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "infra/public/mutex.h"

class BufferPool {
 public:
  // count buffers of size bytes; a budget of 0 fails the assertion
  // "m_totalSize > 0".
  BufferPool(uint32_t count, uint64_t size);
  virtual ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Lends one buffer of getBufferSize() bytes, aligned to the kernel page
  // size. With wait false returns null at once when the budget is used up;
  // with wait true blocks until a buffer comes back. zero fills the buffer
  // with 0 bytes. Returns null when a fresh allocation fails (the budget is
  // then not charged).
  [[nodiscard]] uint8_t* borrow(bool wait, bool zero) EXCLUDES(m_mutex);

  // Takes a buffer back and wakes one waiting borrower. Null only wakes.
  // Handing back more buffers than were lent fails the assertion
  // "m_totalBorrowed >= m_bufferSize".
  void replace(uint8_t* buf) EXCLUDES(m_mutex);

  // Switches preallocation; returns the setting as it was. Only while
  // nothing is on loan ("m_totalBorrowed == 0").
  [[nodiscard]] bool SetPreallocation(bool on) EXCLUDES(m_mutex);
  // The two halves of SetPreallocation, for callers that already hold mutex().
  void ActivatePreallocation() REQUIRES(m_mutex);
  void DeactivatePreallocation() REQUIRES(m_mutex);

  uint64_t getBufferSize() const { return m_bufferSize; }
  uint64_t getTotalSize() const { return m_totalSize; }
  uint32_t getNumBuffers() const { return static_cast<uint32_t>(m_totalSize / m_bufferSize); }
  // Bytes on loan now; a hint when read without mutex().
  uint64_t getTotalBorrowed() const { return m_totalBorrowed.load(std::memory_order_acquire); }

  // For engines that wait for a free buffer themselves.
  infra::Mutex& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }
  infra::CondVar& cond() { return m_cond; }
  // Whether borrow() would find a buffer now.
  [[nodiscard]] bool HasFreeBufferLocked() const REQUIRES(m_mutex) {
    return m_totalSize - m_totalBorrowed.load(std::memory_order_relaxed) >= m_bufferSize;
  }
  // Sets the exit mark under the pool's mutex and wakes every waiter.
  void SetExitMark() EXCLUDES(m_mutex);
  [[nodiscard]] bool ExitMarkLocked() const REQUIRES(m_mutex) { return m_exitMark; }

 private:
  uint8_t* AllocateBuffer() const;

  const uint64_t m_bufferSize;
  const uint64_t m_totalSize;
  // Changed only under m_mutex; atomic so that status readers may sample it
  // without the lock.
  std::atomic<uint64_t> m_totalBorrowed{0};
  infra::Mutex m_mutex;
  infra::CondVar m_cond;
  bool m_preallocation GUARDED_BY(m_mutex) = false;
  bool m_exitMark GUARDED_BY(m_mutex) = false;
  std::deque<uint8_t*> m_preallocatedBuffers GUARDED_BY(m_mutex);
};
