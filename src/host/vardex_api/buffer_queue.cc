/*
 * Puts append items under m_mutex and wake the consumer. When an output function is installed
 * without a thread, a put instead calls it on the producer's thread outside the lock. Gets wait on
 * m_filledCond until an item or the producer's end appears. The consumer's end becomes final
 * through an empty get, ConsumerFreeBuffer's all-returned check, or exit(). m_queueSize is
 * rewritten after every push and pop, so hints can read it without the lock.
 */
#include "vardex_api/buffer_queue.h"

#include <utility>

#include "infra/memory/buffer_pool.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue_status.h"
#include "vardex_api/internal/watchdog_registration.h"
#include "infra/util/thread_utils.h"

BufferQueue::BufferQueue(std::unique_ptr<memory_resource_interface_t> memres) : m_memres(std::move(memres)) {}

BufferQueue::~BufferQueue() {
  // Pairs with the release store in add_to_global_instrumentation_as. The queue leaves the
  // registry before its members die, so a report never samples a destroyed queue.
  if (m_instrumented.load(std::memory_order_acquire)) bqi_removequeue(this);
  std::thread* thread;
  {
    infra::MutexLock lock(m_mutex);
    thread = m_consumer_functor_thread.get();
  }
  // The handle stays in place while the thread runs: its gets check it.
  // Joining our own consumer thread is an error of the thread library; in a
  // destructor it ends the process.
  if (thread != nullptr) thread->join();
  // The output function, the memory resource and with it any buffers still
  // queued are released by the members' destructors.
}

void BufferQueue::ProducerGetEmptyBuffer(uint8_t** begin, uint8_t** end) { m_memres->get_empty_buffer(begin, end); }

bool BufferQueue::ProducerEmptyBufferAvailable() { return m_memres->is_empty_buffer_available(); }

void BufferQueue::PushLocked(const Item& item) {
  m_queue.push_back(item);
  m_queueSize.store(m_queue.size(), std::memory_order_release);
}

BufferQueue::Item BufferQueue::PopLocked() {
  Item item = m_queue.front();
  m_queue.pop_front();
  m_queueSize.store(m_queue.size(), std::memory_order_release);
  return item;
}

void BufferQueue::ProducerPutFilledBuffer(uint8_t* begin, uint8_t* end, bool last, int64_t tag) {
  infra::MutexLock lock(m_mutex);
  // After the consumer has finished, the buffer goes straight back to the memory resource and is
  // not counted as a put.
  if (m_consumerFinished) {
    m_memres->free_buffer(begin);
    return;
  }
  m_numPuts.fetch_add(1, std::memory_order_relaxed);
  m_producerFinished = last;
  if (!DirectOutputLocked()) {
    PushLocked(Item{begin, end, tag});
    if (last) {
      m_filledCond.NotifyAll();
      // Still under the lock that published the item: once it is unlocked
      // the consumer may take the last buffer and destroy the queue, so the
      // producer must not touch the queue again.
      m_producerFinishedCond.NotifyAll();
    } else {
      m_filledCond.NotifyOne();
    }
    return;
  }
  OutputFunction* fn = m_bufferOutputFunction.get();
  // The lock is dropped before the call, because the output function is never run with m_mutex
  // held and may itself call ConsumerFreeBuffer.
  lock.Unlock();
  (*fn)(begin, static_cast<uint64_t>(end - begin), last, tag);
  if (last) {
    // Relocks only to wake threads waiting for the producer's end after the function has taken the
    // final buffer.
    lock.Lock();
    m_producerFinishedCond.NotifyAll();
  }
}

bool BufferQueue::ConsumerGetFilledBuffer(uint8_t** begin, uint8_t** end, int64_t* tag) {
  infra::MutexLock lock(m_mutex);
  // Once an output function is installed, only the queue's own consumer thread may pull items.
  VARDEX_ASSERT(m_bufferOutputFunction == 0 or m_consumer_functor_thread != 0,
                "BufferQueue: m_bufferOutputFunction is set, yet a consumer thread is also trying to read from the queue");
  m_filledCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !m_queue.empty() || m_producerFinished; });
  // The wait ended with nothing queued, so the producer has finished, for example after exit() or
  // a second get past the last item. This get reports the end with null pointers, tag 0 and true.
  if (m_queue.empty()) {
    *begin = nullptr;
    *end = nullptr;
    if (tag != nullptr) *tag = 0;
    m_consumerFinished = true;
    return true;
  }
  const Item item = PopLocked();
  *begin = item.begin;
  *end = item.end;
  if (tag != nullptr) *tag = item.tag;
  // True only for the item that empties a finished queue. With A then B put as last, getting A
  // returns false and getting B returns true.
  return m_queue.empty() && m_producerFinished;
}

void BufferQueue::ConsumerFreeBuffer(uint8_t* buf) {
  // The buffer is freed before the check below, so are_all_buffers_returned counts it.
  if (buf != nullptr) m_memres->free_buffer(buf);
  infra::MutexLock lock(m_mutex);
  // The consumer finishes only when the producer has ended, nothing is queued and every buffer is
  // back in the memory resource.
  if (m_producerFinished && m_queue.empty() && m_memres->are_all_buffers_returned()) {
    m_consumerFinished = true;
    m_consumerFinishedCond.NotifyAll();
  }
}

void drain_bufferqueue(BufferQueue* queue) {
  for (;;) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    const bool last = queue->ConsumerGetFilledBuffer(&begin, &end, nullptr);
    // The end-of-stream get yields null, so there is nothing to free.
    if (begin != nullptr) queue->ConsumerFreeBuffer(begin);
    if (last) break;
  }
}

void BufferQueue::SetStreamError(std::exception_ptr error) {
  infra::MutexLock lock(m_mutex);
  // Only the first error is kept; later ones are dropped.
  if (!m_streamError) m_streamError = std::move(error);
}

std::exception_ptr BufferQueue::StreamError() const {
  infra::MutexLock lock(m_mutex);
  return m_streamError;
}

void BufferQueue::exit() {
  infra::MutexLock lock(m_mutex);
  // Only queued buffers return here; buffers the producer or consumer still hold are not touched.
  for (const Item& item : m_queue) m_memres->free_buffer(item.begin);
  m_queue.clear();
  m_queueSize.store(0, std::memory_order_release);
  m_producerFinished = true;
  m_consumerFinished = true;
  m_filledCond.NotifyAll();
  m_producerFinishedCond.NotifyAll();
  m_consumerFinishedCond.NotifyAll();
}

void BufferQueue::SetBufferOutputFunction(OutputFunction fn, bool useThread) {
  infra::MutexLock lock(m_mutex);
  m_bufferOutputFunction = std::make_unique<OutputFunction>(std::move(fn));
  if (useThread) {
    // The thread's first get takes m_mutex, so it sees its own handle.
    m_consumer_functor_thread = std::make_unique<std::thread>([this] { consumer_thread_f(); });
    return;
  }
  // Without a thread, items already queued are flushed to fn on this caller's thread. The lock is
  // dropped around each call, and each item is counted again as a put.
  OutputFunction* out = m_bufferOutputFunction.get();
  while (!m_queue.empty()) {
    const Item item = PopLocked();
    // Computed before unlocking, so the final queued item of an ended stream carries last == true.
    const bool last = m_queue.empty() && m_producerFinished;
    m_numPuts.fetch_add(1, std::memory_order_relaxed);
    lock.Unlock();
    (*out)(item.begin, static_cast<uint64_t>(item.end - item.begin), last, item.tag);
    lock.Lock();
  }
  if (m_producerFinished) m_producerFinishedCond.NotifyAll();
}

void BufferQueue::consumer_thread_f() {
  infra::set_thread_name("rf-queue");
  const uint32_t id = vardex_internal::WatchdogRegisterThread("bq_consumer");
  OutputFunction* out;
  {
    infra::MutexLock lock(m_mutex);
    out = m_bufferOutputFunction.get();
  }
  for (;;) {
    vardex_internal::WatchdogCheckin(id);
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    int64_t tag = 0;
    const bool last = ConsumerGetFilledBuffer(&begin, &end, &tag);
    (*out)(begin, static_cast<uint64_t>(end - begin), last, tag);
    if (last) break;
  }
  vardex_internal::WatchdogDeregister(id);
}

void BufferQueue::WaitUntilProducerFinished() {
  infra::MutexLock lock(m_mutex);
  m_producerFinishedCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_producerFinished; });
}

void BufferQueue::WaitUntilConsumerFinished() {
  infra::MutexLock lock(m_mutex);
  m_consumerFinishedCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_consumerFinished; });
}

void BufferQueue::instrument(int* borrowed, int* available, int* inQueue, int* puts, uint64_t* bytes) {
  m_memres->instrument(borrowed, available, bytes);
  *inQueue = QueuedItems();
  *puts = m_numPuts.load(std::memory_order_relaxed);
}

void BufferQueue::add_to_global_instrumentation_as(int scope, int subscope, int row, const char* name, int instance) {
  bqi_addqueue(this, scope, subscope, row, name, instance);
  // Set after registering, so the destructor removes only queues that are in the registry.
  m_instrumented.store(true, std::memory_order_release);
}

std::unique_ptr<BufferQueue> NewBufferQueueWithBufferPool(BufferPool* pool) {
  return std::make_unique<BufferQueue>(NewBufferPoolMemRes(pool));
}

std::unique_ptr<BufferQueue> NewBufferQueueWithBufferPool(uint32_t count, uint64_t size) {
  return std::make_unique<BufferQueue>(NewBufferPoolMemRes(count, size));
}

std::unique_ptr<BufferQueue> NewBufferQueueWithInfiniteBuffers(uint64_t size) {
  return std::make_unique<BufferQueue>(NewInfiniteBuffersMemRes(size));
}
