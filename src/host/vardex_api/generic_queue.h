// GenericQueue<T>: bounded first-in-first-out queue between producer and
// consumer threads, with an end mark.
//
// - push(value, last) blocks while `max_size` elements are queued. A push may
//   mark its element as the last one; a later push with last = false clears
//   the mark again (the stream reopens).
// - pop() blocks while the queue is empty and unmarked. It returns the front
//   element and whether it was the last one. Once a consumer finds the queue
//   empty with the mark set, the queue is finished: pop() returns
//   {T{}, true} at once and every later push hands its value to the discard
//   function instead of queuing it (never blocking).
// - Instead of being popped, elements can be delivered to an output function,
//   either synchronously in the pushing thread (under the queue's lock, so
//   calls are serialised in push order) or by a consumer thread the queue
//   starts and joins at destruction. pop() is an assertion failure on a queue
//   with a synchronous output function.
// - Elements still queued at destruction are dropped without being passed to
//   any function; the queue holds small values (pointers, pairs, jobs).
//
// Thread-safe: every member is guarded by one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <pthread.h>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "infra/debug/watchdog.h"
#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"

template <typename T>
class GenericQueue {
 public:
  using DiscardFunction = std::function<void(T)>;
  using OutputFunction = std::function<void(T, bool)>;

  explicit GenericQueue(int64_t max_size, DiscardFunction discard = [](T) {})
      : m_discard(std::move(discard)), m_maxSize(max_size) {}

  GenericQueue(const GenericQueue&) = delete;
  GenericQueue& operator=(const GenericQueue&) = delete;

  ~GenericQueue() {
    std::thread* consumer;
    {
      infra::MutexLock lock(m_mutex);
      consumer = m_consumer_functor_thread.get();
    }
    // The consumer still reads m_consumer_functor_thread until it has
    // delivered the last element: join before releasing it.
    if (consumer != nullptr && consumer->joinable()) consumer->join();
  }

  void push(T value, bool last) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    while (static_cast<int64_t>(m_elements.size()) >= m_maxSize) {
      if (m_finished) {
        m_discard(std::move(value));
        return;
      }
      m_roomAvailable.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
        return m_finished || static_cast<int64_t>(m_elements.size()) < m_maxSize;
      });
    }
    if (m_finished) {
      m_discard(std::move(value));
      return;
    }
    m_lastMark = last;
    if (m_bufferOutputFunction && !m_consumer_functor_thread) {
      (*m_bufferOutputFunction)(std::move(value), last);
    } else {
      m_elements.push_back(std::move(value));
      if (last)
        m_elementAvailable.NotifyAll();
      else
        m_elementAvailable.NotifyOne();
    }
    if (m_lastMark) m_lastPushed.NotifyAll();
  }

  [[nodiscard]] std::pair<T, bool> pop() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return PopLocked();
  }

  // Installs the output function. With `start_consumer_thread` a thread of
  // the queue's own takes every element and calls the function outside the
  // lock until it has delivered the last one; without it, push() calls the
  // function directly.
  void set_output_function(OutputFunction fn, bool start_consumer_thread) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_bufferOutputFunction = std::make_unique<OutputFunction>(std::move(fn));
    if (start_consumer_thread)
      m_consumer_functor_thread = std::make_unique<std::thread>([this] { ConsumerLoop(); });
  }

  // The most elements the queue holds (fixed at construction).
  [[nodiscard]] int64_t capacity() const { return m_maxSize; }

  // Fill level for instrumentation.
  [[nodiscard]] int64_t size() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return static_cast<int64_t>(m_elements.size());
  }

 private:
  std::pair<T, bool> PopLocked() REQUIRES(m_mutex) {
    VARDEX_ASSERT(m_bufferOutputFunction == nullptr || m_consumer_functor_thread != nullptr,
                  "GenericQueue: m_bufferOutputFunction is set, yet a consumer thread is also trying to read "
                  "from the queue");
    if (m_elements.empty()) {
      m_elementAvailable.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !m_elements.empty() || m_lastMark; });
      if (m_elements.empty()) {
        m_finished = true;
        m_roomAvailable.NotifyAll();  // pushers blocked on a full queue now discard
        return {T{}, true};
      }
    }
    T value = std::move(m_elements.front());
    m_elements.pop_front();
    if (m_lastMark)
      m_roomAvailable.NotifyAll();
    else
      m_roomAvailable.NotifyOne();
    const bool last = m_elements.empty() && m_lastMark;
    m_elementRemoved.NotifyAll();
    return {std::move(value), last};
  }

  void ConsumerLoop() EXCLUDES(m_mutex) {
    WatchDog& wd = WatchDog::Instance();
    const uint32_t wd_id = wd.Register("generic_queue-consumer", static_cast<uint64_t>(pthread_self()), true);
    bool last = false;
    while (!last) {
      wd.Checkin(wd_id);
      std::pair<T, bool> item;
      OutputFunction* fn;
      {
        infra::MutexLock lock(m_mutex);
        item = PopLocked();
        fn = m_bufferOutputFunction.get();
      }
      last = item.second;
      (*fn)(std::move(item.first), last);
    }
    wd.Deregister(wd_id);
  }

  const DiscardFunction m_discard;
  std::deque<T> m_elements GUARDED_BY(m_mutex);
  const int64_t m_maxSize;
  std::unique_ptr<OutputFunction> m_bufferOutputFunction GUARDED_BY(m_mutex);
  std::unique_ptr<std::thread> m_consumer_functor_thread GUARDED_BY(m_mutex);
  infra::Mutex m_mutex;
  infra::CondVar m_elementAvailable;
  infra::CondVar m_roomAvailable;
  infra::CondVar m_lastPushed;
  infra::CondVar m_elementRemoved;
  bool m_lastMark GUARDED_BY(m_mutex) = false;
  bool m_finished GUARDED_BY(m_mutex) = false;
};
