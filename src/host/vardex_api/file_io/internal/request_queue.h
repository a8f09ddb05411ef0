// RequestQueue<T>: the file writer's bounded request queue with a last mark
// and one consumer thread (registered with the watchdog as
// "generic_queue-consumer"). A push blocks while capacity requests are
// pending; the consumer thread calls the consumer function once per request,
// outside the lock, in push order, and ends after the request marked last.
// Once that request was handled the queue is finished: later pushes go to the
// discard function instead.
//
// It follows the contract of the conversion's bounded queue (GenericQueue)
// for the one use the file writer makes of it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "infra/public/mutex.h"
#include "vardex_api/internal/watchdog_registration.h"

namespace vardex_internal {

template <typename T>
class RequestQueue {
 public:
  using Consumer = std::function<void(const T&, bool last)>;
  using Discard = std::function<void(const T&)>;

  RequestQueue(size_t capacity, Discard discard) : m_capacity(capacity), m_discard(std::move(discard)) {}
  ~RequestQueue() { Join(); }
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Installs the consumer function and starts the consumer thread; the
  // handle is stored before the thread can take its first request.
  void Start(Consumer consumer) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_consumer = std::move(consumer);
    m_thread = std::make_unique<std::thread>([this] { Run(); });
  }

  void push(T value, bool last) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    m_room.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_items.size() < m_capacity || m_finished; });
    if (m_finished) {
      lock.Unlock();
      m_discard(value);
      return;
    }
    m_lastMark = last;
    m_items.push_back(std::move(value));
    if (last) {
      m_available.NotifyAll();
    } else {
      m_available.NotifyOne();
    }
  }

  // Joins the consumer thread (after it has handled the last request).
  void Join() EXCLUDES(m_mutex) {
    std::unique_ptr<std::thread> t;
    {
      infra::MutexLock lock(m_mutex);
      t = std::move(m_thread);
    }
    if (t && t->joinable()) t->join();
  }

 private:
  void Run() EXCLUDES(m_mutex) {
    const uint32_t id = WatchdogRegisterThread("generic_queue-consumer");
    Consumer consumer;
    {
      infra::MutexLock lock(m_mutex);
      consumer = m_consumer;
    }
    for (;;) {
      WatchdogCheckin(id);
      T item{};
      bool last;
      {
        infra::MutexLock lock(m_mutex);
        m_available.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !m_items.empty() || m_lastMark; });
        if (m_items.empty()) {
          last = true;
        } else {
          item = std::move(m_items.front());
          m_items.pop_front();
          last = m_items.empty() && m_lastMark;
        }
        if (last) {
          m_finished = true;
          m_room.NotifyAll();
        } else {
          m_room.NotifyOne();
        }
      }
      consumer(item, last);
      if (last) break;
    }
    WatchdogDeregister(id);
  }

  const size_t m_capacity;
  const Discard m_discard;
  infra::Mutex m_mutex;
  infra::CondVar m_available;
  infra::CondVar m_room;
  std::deque<T> m_items GUARDED_BY(m_mutex);
  bool m_lastMark GUARDED_BY(m_mutex) = false;
  bool m_finished GUARDED_BY(m_mutex) = false;
  Consumer m_consumer GUARDED_BY(m_mutex);
  std::unique_ptr<std::thread> m_thread GUARDED_BY(m_mutex);
};

}  // namespace vardex_internal
