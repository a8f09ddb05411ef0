/*
 * Bounded hand-over queue: producers push batches of segments tagged with an order number, and a
 * consumer takes them one at a time. One mutex guards the entries and the finished flag. Producers
 * wait for room and consumers wait for data, and finish() wakes both so neither waits forever.
 */
#include "vardex_api/file_io/bcl/reader/record_segments.h"

void SegmentQueue::produce_segments(std::unique_ptr<SegmentData>* segments, int32_t count, int64_t orderNumber) {
  {
    infra::MutexLock lock(m_mutex);
    m_roomAvailable.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
      return m_finished || m_entries.size() < static_cast<size_t>(maxEntries);
    });
    // The whole batch goes in once one slot is free, so the queue can hold up to maxEntries +
    // count - 1 entries.
    if (!m_finished) {
      for (int32_t i = 0; i < count; ++i) m_entries.emplace_back(orderNumber, std::move(segments[i]));
    }
  }
  // Segments refused by a finished queue are freed here, not left with the
  // caller: the reader hands them over either way.
  for (int32_t i = 0; i < count; ++i) segments[i].reset();
  m_dataAvailable.NotifyAll();
}

void SegmentQueue::finish() {
  {
    infra::MutexLock lock(m_mutex);
    m_finished = true;
  }
  m_dataAvailable.NotifyAll();
  m_roomAvailable.NotifyAll();
}

bool SegmentQueue::consume_segment(int64_t& orderNumber, std::unique_ptr<SegmentData>& segment) {
  {
    infra::MutexLock lock(m_mutex);
    m_dataAvailable.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_finished || !m_entries.empty(); });
    if (m_entries.empty()) return false;
    orderNumber = m_entries.front().first;
    segment = std::move(m_entries.front().second);
    m_entries.pop_front();
  }
  m_roomAvailable.NotifyOne();
  return true;
}

size_t SegmentQueue::size() const {
  infra::MutexLock lock(m_mutex);
  return m_entries.size();
}

bool SegmentQueue::finished() const {
  infra::MutexLock lock(m_mutex);
  return m_finished;
}
