// A joinable thread whose stack comes from a process-wide pool.
//
// Starting a thread normally maps a fresh stack with a guard page, and its
// join unmaps it. Each of those takes the process's address-space lock for
// writing, which waits for, and then stalls, every page fault of the
// process. A program that starts thousands of short-lived threads while
// other threads fault in fresh memory (the per-file readers of a
// conversion) spends most of each thread start waiting there. A pooled
// stack is mapped once, keeps its guard page below it, and goes back to the
// pool when the thread that ran on it has been joined.
//
// Every stack has the same size, kPooledStackSize; code that runs on these
// threads must fit in it (a deeper stack hits the guard page and ends the
// process with SIGSEGV). At most kPooledStacksKept free stacks are kept;
// stacks freed beyond that are unmapped.
//
// Thread-safety: the pool is shared by all threads; one PooledThread object
// is used by one thread at a time, like std::thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace infra {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kPooledStackSize = 1024 * 1024;  // sanitizers need far larger frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kPooledStackSize = 1024 * 1024;
#else
inline constexpr size_t kPooledStackSize = 256 * 1024;
#endif
#else
inline constexpr size_t kPooledStackSize = 256 * 1024;
#endif
inline constexpr size_t kPooledStacksKept = 4096;

class PooledThread {
 public:
  PooledThread() = default;
  // Runs fn on a new thread. Throws std::system_error (with the thread
  // library's error) when no stack can be mapped or the thread cannot be
  // started; nothing is left behind then. An exception escaping fn ends
  // the process, as with std::thread.
  explicit PooledThread(std::function<void()> fn);
  // Joins a thread that was not joined yet.
  ~PooledThread();
  PooledThread(PooledThread&& other) noexcept;
  // Joins this object's thread, if any, before taking other's.
  PooledThread& operator=(PooledThread&& other) noexcept;
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;

  [[nodiscard]] bool joinable() const { return m_stack != nullptr; }
  // The same as joinable, for owners that test it like a thread pointer.
  explicit operator bool() const { return joinable(); }
  // Waits for the thread to end and gives its stack back. Must not be
  // called from the thread itself; does nothing when not joinable.
  void join();

  // Free stacks in the pool now (for tests and diagnostics).
  [[nodiscard]] static size_t stacks_kept();

 private:
  pthread_t m_thread{};
  void* m_stack = nullptr;  // the stack's mapping, guard page first
};

}  // namespace infra
