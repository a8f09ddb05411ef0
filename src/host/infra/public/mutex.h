// infra::Mutex, infra::MutexLock and infra::CondVar: std::mutex and
// std::condition_variable with lock annotations, so that -Wthread-safety can
// check every GUARDED_BY member. Same semantics and cost as the std types.
//
//   infra::Mutex m_mutex;
//   int m_count GUARDED_BY(m_mutex);
//   void Add() { infra::MutexLock lock(m_mutex); ++m_count; }
//   void WaitPositive() {
//     infra::MutexLock lock(m_mutex);
//     m_cv.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_count > 0; });
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "infra/public/thread_annotations.h"

namespace infra {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // For the condition variable only.
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds a Mutex for the scope; Unlock/Lock allow a temporary release.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : m_mu(mu) { m_mu.Lock(); }
  ~MutexLock() RELEASE() {
    if (m_locked) m_mu.Unlock();
  }
  void Unlock() RELEASE() {
    m_mu.Unlock();
    m_locked = false;
  }
  void Lock() ACQUIRE() {
    m_mu.Lock();
    m_locked = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mu;
  bool m_locked = true;
};

// Condition variable for infra::Mutex. Every wait takes a predicate and
// loops on it, so a spurious wake-up never passes for a notification.
class CondVar {
 public:
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    m_cv.wait(lk, pred);
    lk.release();
  }
  // Returns the predicate's value at the end of the wait (false on time-out).
  template <typename Rep, typename Period, typename Pred>
  [[nodiscard]] bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    bool ok = m_cv.wait_for(lk, d, pred);
    lk.release();
    return ok;
  }
  void NotifyOne() { m_cv.notify_one(); }
  void NotifyAll() { m_cv.notify_all(); }

 private:
  std::condition_variable m_cv;
};

}  // namespace infra
