// generic_segment_queue<T, MaxEntries>: a bounded queue of (order number,
// owned T) pairs with one producer and one consumer, where the producer
// hands over a batch of values at once.
//
// - The queue owns what it holds; the consumer owns what it takes.
// - A producer waits while MaxEntries or more entries are queued, then
//   appends every value of one call in one step (a batch stays together, so
//   the queue may briefly exceed MaxEntries by up to the batch size less one).
// - finish() is the producer's end of stream and also the early stop: from
//   then on producers append nothing (the values handed in are freed) and
//   never block; the consumer drains what is queued and then sees the end.
// - Thread-safe; every member but the entries is fixed at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "infra/public/mutex.h"

template <typename T, int32_t MaxEntries>
class generic_segment_queue {
 public:
  static constexpr int32_t maxEntries = MaxEntries;

  generic_segment_queue() = default;
  generic_segment_queue(const generic_segment_queue&) = delete;
  generic_segment_queue& operator=(const generic_segment_queue&) = delete;
  ~generic_segment_queue() = default;  // frees the values still queued

  // Appends values[0 .. count) tagged with `orderNumber` in one step, taking
  // ownership of them (a finished queue frees them).
  void produce_segments(std::unique_ptr<T>* values, int32_t count, int64_t orderNumber) EXCLUDES(m_mutex) {
    {
      infra::MutexLock lock(m_mutex);
      m_roomAvailable.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
        return m_finished || m_entries.size() < static_cast<size_t>(MaxEntries);
      });
      if (!m_finished) {
        for (int32_t i = 0; i < count; ++i) m_entries.emplace_back(orderNumber, std::move(values[i]));
      }
    }
    // Values refused by a finished queue are freed here, not left with the
    // caller: the producer hands them over either way.
    for (int32_t i = 0; i < count; ++i) values[i].reset();
    m_dataAvailable.NotifyAll();
  }

  // The producer's end of stream (also the early stop): wakes the consumer
  // and any waiting producer.
  void finish() EXCLUDES(m_mutex) {
    {
      infra::MutexLock lock(m_mutex);
      m_finished = true;
    }
    m_dataAvailable.NotifyAll();
    m_roomAvailable.NotifyAll();
  }

  // Waits for the front entry and moves it out; false once the queue is
  // finished and empty.
  [[nodiscard]] bool consume_segment(int64_t& orderNumber, std::unique_ptr<T>& value) EXCLUDES(m_mutex) {
    {
      infra::MutexLock lock(m_mutex);
      m_dataAvailable.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_finished || !m_entries.empty(); });
      if (m_entries.empty()) return false;
      orderNumber = m_entries.front().first;
      value = std::move(m_entries.front().second);
      m_entries.pop_front();
    }
    m_roomAvailable.NotifyOne();
    return true;
  }

  // Number of queued entries (for instrumentation).
  [[nodiscard]] size_t size() const EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return m_entries.size();
  }
  [[nodiscard]] bool finished() const EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return m_finished;
  }

 private:
  mutable infra::Mutex m_mutex;
  infra::CondVar m_dataAvailable;
  infra::CondVar m_roomAvailable;
  bool m_finished GUARDED_BY(m_mutex) = false;
  std::deque<std::pair<int64_t, std::unique_ptr<T>>> m_entries GUARDED_BY(m_mutex);
};
