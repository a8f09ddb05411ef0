#include "infra/memory/buffer_pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "infra/linux/memory_info.h"
#include "infra/util/vardex_exception.h"

namespace {

size_t PageAlignment() {
  static const size_t page = static_cast<size_t>(infra::GetKernelPageSize());
  return page;
}

}  // namespace

BufferPool::BufferPool(uint32_t count, uint64_t size)
    : m_bufferSize(size), m_totalSize(static_cast<uint64_t>(count) * size) {
  VARDEX_ASSERT(m_totalSize > 0);
}

BufferPool::~BufferPool() {
  infra::MutexLock lock(m_mutex);
  const uint64_t onLoan = m_totalBorrowed.load(std::memory_order_relaxed);
  if (onLoan != 0) {
    // Not fatal here (a destructor must not throw), but a borrower leaked.
    std::fprintf(stderr, "BufferPool destroyed with %llu buffers still on loan\n",
                 static_cast<unsigned long long>(onLoan / m_bufferSize));
  }
  if (m_preallocation) DeactivatePreallocation();
}

uint8_t* BufferPool::AllocateBuffer() const {
  void* p = nullptr;
  if (posix_memalign(&p, PageAlignment(), m_bufferSize) != 0) return nullptr;
  return static_cast<uint8_t*>(p);
}

uint8_t* BufferPool::borrow(bool wait, bool zero) {
  infra::MutexLock lock(m_mutex);
  if (!HasFreeBufferLocked()) {
    if (!wait) return nullptr;
    m_cond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return HasFreeBufferLocked(); });
  }
  m_totalBorrowed.fetch_add(m_bufferSize, std::memory_order_relaxed);
  if (m_preallocation) {
    uint8_t* buf = m_preallocatedBuffers.front();
    m_preallocatedBuffers.pop_front();
    if (zero) std::memset(buf, 0, m_bufferSize);
    return buf;
  }
  lock.Unlock();
  uint8_t* buf = AllocateBuffer();
  if (buf == nullptr) {
    // The caller gets no buffer, so it must not be charged for one.
    lock.Lock();
    m_totalBorrowed.fetch_sub(m_bufferSize, std::memory_order_relaxed);
    lock.Unlock();
    m_cond.NotifyOne();
    return nullptr;
  }
  if (zero) std::memset(buf, 0, m_bufferSize);
  return buf;
}

void BufferPool::replace(uint8_t* buf) {
  if (buf != nullptr) {
    bool prealloc;
    {
      infra::MutexLock lock(m_mutex);
      prealloc = m_preallocation;
    }
    // Without preallocation the buffer goes back to the heap outside the lock.
    // The setting cannot change under us: switching needs m_totalBorrowed == 0
    // and this buffer is still counted.
    if (!prealloc) std::free(buf);
    infra::MutexLock lock(m_mutex);
    const uint64_t borrowed = m_totalBorrowed.load(std::memory_order_relaxed);
    VARDEX_ASSERT(m_totalBorrowed >= m_bufferSize, "total borrowed: ", borrowed, ", buffer size: ", m_bufferSize);
    m_totalBorrowed.store(borrowed - m_bufferSize, std::memory_order_release);
    if (prealloc) m_preallocatedBuffers.push_back(buf);
  }
  m_cond.NotifyOne();
}

bool BufferPool::SetPreallocation(bool on) {
  infra::MutexLock lock(m_mutex);
  VARDEX_ASSERT(m_totalBorrowed == 0);
  const bool was = m_preallocation;
  if (on != was) {
    if (on) {
      ActivatePreallocation();
    } else {
      DeactivatePreallocation();
    }
  }
  return was;
}

void BufferPool::ActivatePreallocation() {
  VARDEX_ASSERT(m_preallocatedBuffers.size() == 0);
  const uint32_t n = static_cast<uint32_t>(m_totalSize / m_bufferSize);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* buf = AllocateBuffer();
    if (buf == nullptr) {
      // Never leave a partial list behind: it would break the invariant that
      // the list holds every buffer not on loan.
      for (uint8_t* b : m_preallocatedBuffers) std::free(b);
      m_preallocatedBuffers.clear();
      throw std::bad_alloc();
    }
    m_preallocatedBuffers.push_back(buf);
  }
  m_preallocation = true;
}

void BufferPool::DeactivatePreallocation() {
  for (uint8_t* b : m_preallocatedBuffers) std::free(b);
  m_preallocatedBuffers.clear();
  m_preallocation = false;
}

void BufferPool::SetExitMark() {
  {
    infra::MutexLock lock(m_mutex);
    m_exitMark = true;
  }
  m_cond.NotifyAll();
}
