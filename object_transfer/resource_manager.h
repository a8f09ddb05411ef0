// ExclusiveOwnershipResourceManager: the pool of part buffers of one transfer
// manager. Every part that moves through memory borrows one buffer
// exclusively; when all are lent, borrowers block, which bounds the memory of
// all transfers of a manager to the pool and makes a slow consumer hold back
// the downloads.
//
// Ownership: the pool holds pointers only. Whoever filled it (the transfer
// manager) owns every resource, lent or free, and deletes them after
// ShutdownAndWait. A borrower holds a lent resource exclusively until it gives
// it back with Release, to the pool it came from.
//
// Blocking: Acquire waits while the free list is empty. StreamingCancel turns
// that wait into an immediate null answer, for waiters present and future; it
// is never lifted. A free resource is still handed out after the cancel.
// ShutdownAndWait blocks until the given number of resources is back.
//
// Order: the free list is a stack; the resource released last is lent next.
//
// Thread safety: PutResource only while the pool is not yet shared; every
// other operation from any thread. Acquire after shutdown has begun is a
// programming error (assertion "!m_shutdown.load()").
#pragma once

#include <atomic>
#include <vector>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"

namespace Aws {
namespace Utils {

template <typename RESOURCE_TYPE>
class ExclusiveOwnershipResourceManager {
 public:
  ExclusiveOwnershipResourceManager() = default;
  ExclusiveOwnershipResourceManager(const ExclusiveOwnershipResourceManager&) = delete;
  ExclusiveOwnershipResourceManager& operator=(const ExclusiveOwnershipResourceManager&) = delete;

  // Filling before the pool is shared: no lock, nobody woken.
  void PutResource(RESOURCE_TYPE resource) NO_THREAD_SAFETY_ANALYSIS { m_resources.push_back(resource); }

  // A free resource, or a value-initialised one (null) once the pool is
  // streaming-cancelled and none is free. Blocks otherwise.
  [[nodiscard]] RESOURCE_TYPE Acquire() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_signal.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
      return m_shutdown.load() || !m_resources.empty() || m_streamingCancel.load();
    });
    if (!m_shutdown.load() && m_resources.empty()) return RESOURCE_TYPE{};  // streaming cancel
    VARDEX_ASSERT(!m_shutdown.load());
    RESOURCE_TYPE resource = m_resources.back();
    m_resources.pop_back();
    return resource;
  }

  void Release(RESOURCE_TYPE resource) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_resources.push_back(resource);
    // Woken under the lock: once the last resource is back, ShutdownAndWait
    // may return and its owner destroy the pool, signal included.
    m_signal.NotifyOne();
  }

  // Marks the pool shut down, waits until count resources are free and hands
  // them all out, leaving the free list empty.
  [[nodiscard]] std::vector<RESOURCE_TYPE> ShutdownAndWait(size_t count) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_shutdown.store(true);
    m_signal.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_resources.size() >= count; });
    std::vector<RESOURCE_TYPE> all;
    all.swap(m_resources);
    return all;
  }

  void StreamingCancel() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_streamingCancel.store(true);
    m_signal.NotifyAll();
  }

  // Number of free resources, for diagnostics and tests.
  [[nodiscard]] size_t FreeCount() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return m_resources.size();
  }

 private:
  std::vector<RESOURCE_TYPE> m_resources GUARDED_BY(m_mutex);
  infra::Mutex m_mutex;
  infra::CondVar m_signal;
  std::atomic<bool> m_shutdown{false};
  std::atomic<bool> m_streamingCancel{false};
};

}  // namespace Utils
}  // namespace Aws
