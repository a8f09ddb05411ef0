/*
 * Puts buffers finished out of order back into sequence order before they reach a
 * record_bufferizer. put() either holds an early buffer in a min-heap, or writes the expected one
 * and then every held buffer that continues the run, all under one mutex. The put() that finds the
 * last buffer through and the heap empty flushes the bufferizer and wakes WaitUntilComplete().
 */
#include "vardex_api/buffer_reorderer.h"

#include <algorithm>

#include "infra/memory/buffer_pool.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/record_bufferizer.h"

namespace {

// Orders the heap so that its front is the lowest sequence number.
bool LaterFirst(const BufferReorderer::buffer_info& a, const BufferReorderer::buffer_info& b) {
  // std::push_heap and pop_heap keep the largest element at the front, so comparing with > puts
  // the lowest sequence number there instead.
  return a.sequenceNumber > b.sequenceNumber;
}

}  // namespace

BufferReorderer::BufferReorderer(record_bufferizer* output) : output(output) {}

BufferReorderer::~BufferReorderer() noexcept(false) {
  infra::MutexLock lock(m_mutex);
  VARDEX_ASSERT(data.empty());
}

void BufferReorderer::WriteLocked(const buffer_info& b) {
  if (b.buffer != nullptr) {
    output->addRecord(b.buffer, b.bytes, 0);
    b.pool->replace(b.buffer);
  }
  ++next;
}

bool BufferReorderer::put(int64_t s, uint8_t* buffer, uint64_t n, bool last, BufferPool* pool) {
  infra::MutexLock lock(m_mutex);
  if (last) {
    VARDEX_ASSERT(lastBufferEncountered == false);
    lastBufferEncountered = true;
  }
  const buffer_info info{s, buffer, n, pool};
  if (s != next) {
    data.push_back(info);
    std::push_heap(data.begin(), data.end(), LaterFirst);
    return false;
  }
  WriteLocked(info);
  // Example: next is 2 and 4 and 3 are held; put(2) writes 2, then pops 3 and 4 in turn, leaving
  // next at 5 and the heap empty.
  while (!data.empty() && data.front().sequenceNumber == next) {
    std::pop_heap(data.begin(), data.end(), LaterFirst);
    const buffer_info held = data.back();
    data.pop_back();
    WriteLocked(held);
  }
  // When the last buffer arrived early, this returns false; completion then happens in the put()
  // that fills the final gap.
  if (!lastBufferEncountered || !data.empty()) return false;
  // Every number up to the last one is through: the file is complete.
  output->flush(/*last=*/true, /*resetCount=*/false);
  m_completeCond.NotifyAll();
  return true;
}

bool BufferReorderer::IsComplete() {
  infra::MutexLock lock(m_mutex);
  return lastBufferEncountered && data.empty();
}

void BufferReorderer::WaitUntilComplete() {
  infra::MutexLock lock(m_mutex);
  m_completeCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return lastBufferEncountered && data.empty(); });
}

int BufferReorderer::HeldBuffers() {
  infra::MutexLock lock(m_mutex);
  return static_cast<int>(data.size());
}

void BufferReorderer::report_status() {
  std::vector<int64_t> held;
  held.reserve(data.size());
  for (const buffer_info& b : data) held.push_back(b.sequenceNumber);
  std::sort(held.begin(), held.end());
  clog_info("waiting on %ld: ", static_cast<long>(next));
  for (int64_t s : held) clog_info("%ld ", static_cast<long>(s));
}
