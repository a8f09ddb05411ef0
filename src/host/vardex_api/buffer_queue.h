// BufferQueue: hands fixed-size byte buffers from one producer thread to one
// consumer, in order, with an end-of-stream mark.
//
// The producer takes an empty buffer (ProducerGetEmptyBuffer, which may block
// inside the memory resource, never holding the queue's lock), fills it and
// puts it back as an item [begin, end) with a 64-bit tag carried unchanged to
// the consumer; a put may mark the last buffer of the stream. The consumer
// takes items in put order (ConsumerGetFilledBuffer) and returns each buffer
// with ConsumerFreeBuffer. Buffers are owned by the queue's memory resource,
// which the queue owns; the queue never copies buffer contents.
//
// Instead of a pulling consumer an output function may be installed, called
// once per item with (begin, bytes, last, tag): either on a consumer thread the
// queue starts itself (registered with the watchdog as "bq_consumer"), or
// directly on the producer's thread inside the put. The output function owns
// the buffer it receives (it normally ends with ConsumerFreeBuffer); it is
// never called with the queue's lock held.
//
// End of stream: the consumer normally sees last == true with the final
// buffer; a get on an ended, empty queue returns null pointers, tag 0 and
// true and marks the consumer finished, which is final: later puts hand their
// buffer straight back to the memory resource. exit() aborts the stream from
// any thread: queued buffers go back to the memory resource, both flags are
// set and every waiter is released.
//
// A stream that fails for a reason its consumer must report (not merely a
// damaged input) carries that reason: the producer keeps it in the queue
// (SetStreamError) before it puts the final item, and the consumer that
// meets the final item reads it with StreamError (null for a stream without
// one). The first error kept stays.
//
// Threads: one producer and one consumer; exit(), the two waits and
// instrument() may come from any thread. The queue must not be destroyed on
// its own consumer thread. Waits end through the stream's own signals (a put,
// exit()), not through thread interruption.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "infra/public/mutex.h"
#include "vardex_api/memory_resource_interface.h"

class BufferPool;

class BufferQueue {
 public:
  // (buffer begin, bytes, last, tag)
  using OutputFunction = std::function<void(uint8_t*, uint64_t, bool, int64_t)>;

  explicit BufferQueue(std::unique_ptr<memory_resource_interface_t> memres);
  ~BufferQueue();
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  // Producer side.
  void ProducerGetEmptyBuffer(uint8_t** begin, uint8_t** end);
  [[nodiscard]] bool ProducerEmptyBufferAvailable();
  void ProducerPutFilledBuffer(uint8_t* begin, uint8_t* end, bool last, int64_t tag) EXCLUDES(m_mutex);
  // Before the final put; a null error does nothing.
  void SetStreamError(std::exception_ptr error) EXCLUDES(m_mutex);

  // Consumer side. Returns the last flag; tag may be null.
  [[nodiscard]] bool ConsumerGetFilledBuffer(uint8_t** begin, uint8_t** end, int64_t* tag) EXCLUDES(m_mutex);
  // A hint, read without the lock.
  [[nodiscard]] bool ConsumerFilledBufferAvailable() const {
    return m_queueSize.load(std::memory_order_acquire) != 0;
  }
  [[nodiscard]] std::exception_ptr StreamError() const EXCLUDES(m_mutex);
  // Returns a consumed buffer (null allowed: runs only the end check).
  void ConsumerFreeBuffer(uint8_t* buf) EXCLUDES(m_mutex);

  // Installs fn; with useThread starts the consumer thread, else every put
  // (and every item already queued) calls fn on the producer's thread.
  void SetBufferOutputFunction(OutputFunction fn, bool useThread) EXCLUDES(m_mutex);

  void WaitUntilProducerFinished() EXCLUDES(m_mutex);
  void WaitUntilConsumerFinished() EXCLUDES(m_mutex);
  void exit() EXCLUDES(m_mutex);

  // Status hints, read without the queue's lock.
  void instrument(int* borrowed, int* available, int* inQueue, int* puts, uint64_t* bytes);
  [[nodiscard]] int QueuedItems() const { return static_cast<int>(m_queueSize.load(std::memory_order_acquire)); }
  memory_resource_interface_t* memres() const { return m_memres.get(); }

  // Registers this queue in the status registry; the destructor removes it.
  void add_to_global_instrumentation_as(int scope, int subscope, int row, const char* name, int instance);

 private:
  struct Item {
    uint8_t* begin;
    uint8_t* end;
    int64_t tag;
  };

  void consumer_thread_f();
  bool DirectOutputLocked() const REQUIRES(m_mutex) { return m_bufferOutputFunction && !m_consumer_functor_thread; }
  void PushLocked(const Item& item) REQUIRES(m_mutex);
  Item PopLocked() REQUIRES(m_mutex);

  std::unique_ptr<memory_resource_interface_t> m_memres;
  std::deque<Item> m_queue GUARDED_BY(m_mutex);
  std::atomic<size_t> m_queueSize{0};  // mirrors m_queue.size() for lock-free hints
  std::unique_ptr<OutputFunction> m_bufferOutputFunction GUARDED_BY(m_mutex);
  std::unique_ptr<std::thread> m_consumer_functor_thread GUARDED_BY(m_mutex);
  mutable infra::Mutex m_mutex;
  std::exception_ptr m_streamError GUARDED_BY(m_mutex);
  infra::CondVar m_filledCond;
  infra::CondVar m_producerFinishedCond;
  infra::CondVar m_consumerFinishedCond;
  bool m_producerFinished GUARDED_BY(m_mutex) = false;
  bool m_consumerFinished GUARDED_BY(m_mutex) = false;
  std::atomic<int32_t> m_numPuts{0};  // changed under m_mutex
  std::atomic<bool> m_instrumented{false};
};

// Buffers from an existing pool, not owned (it must outlive the queue).
std::unique_ptr<BufferQueue> NewBufferQueueWithBufferPool(BufferPool* pool);
// Buffers from a new pool of count buffers of size bytes.
std::unique_ptr<BufferQueue> NewBufferQueueWithBufferPool(uint32_t count, uint64_t size);
// Buffers of size bytes allocated on demand and recycled; never blocks.
std::unique_ptr<BufferQueue> NewBufferQueueWithInfiniteBuffers(uint64_t size);

// Takes and frees every item until the end of the stream.
void drain_bufferqueue(BufferQueue* queue);
