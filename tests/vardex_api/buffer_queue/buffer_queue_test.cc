/*
 * Tests BufferQueue's producer and consumer contract over a RecordingMemRes that hands out eight
 * fixed 16-byte buffers in turn and logs every free. The tests cover the last flag and the null
 * buffers that follow it, and the producer and consumer waits. They also cover exit() freeing
 * queued buffers and waking waiters, the direct output function run on the producer or on a
 * consumer thread, and the two factory functions.
 */
#include "vardex_api/buffer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/assertion_matcher.h"

namespace {

// A memory resource that records what comes back, to see exactly which
// buffers a queue returns and when.
class RecordingMemRes : public memory_resource_interface_t {
 public:
  explicit RecordingMemRes(std::vector<uint8_t*>* freed) : m_freed(freed) {}
  // Cycles through the eight slots without checking that a slot is back, so a test must have fewer
  // than eight buffers out at once.
  void get_empty_buffer(uint8_t** begin, uint8_t** end) override {
    *begin = m_storage[m_next++ % 8];
    *end = *begin + 16;
    ++m_out;
  }
  // Frees are logged in order, which lets tests check exactly which buffers came back and when.
  void free_buffer(uint8_t* buf) override {
    m_freed->push_back(buf);
    --m_out;
  }
  bool is_empty_buffer_available() override { return true; }
  // The queue's end check relies on this count; it is atomic because frees can come from a
  // consumer thread.
  bool are_all_buffers_returned() override { return m_out == 0; }
  void instrument(int* borrowed, int* available, uint64_t* bytes) override {
    *borrowed = m_out;
    *available = 8;
    *bytes = 0;
  }

 private:
  std::vector<uint8_t*>* m_freed;
  uint8_t m_storage[8][16] = {};
  int m_next = 0;
  std::atomic<int> m_out{0};
};

struct Fixture : ::testing::Test {
  std::vector<uint8_t*> freed;
  // freed is declared before q, so it outlives q and still takes the frees q makes while it is
  // destroyed.
  std::unique_ptr<BufferQueue> q = std::make_unique<BufferQueue>(std::make_unique<RecordingMemRes>(&freed));

  // Returns the buffer's start so tests can match it with what is consumed or freed.
  uint8_t* Put(size_t n, bool last, int64_t tag) {
    uint8_t *b, *e;
    q->ProducerGetEmptyBuffer(&b, &e);
    q->ProducerPutFilledBuffer(b, b + n, last, tag);
    return b;
  }
  int Puts() {
    int borrowed, available, inQ, puts;
    uint64_t bytes;
    q->instrument(&borrowed, &available, &inQ, &puts, &bytes);
    return puts;
  }
};

using BufferQueueTest = Fixture;

// The first get returns false (not last). The second returns true with the last buffer. Once
// everything is freed, further gets keep returning true with null pointers and tag 0.
TEST_F(BufferQueueTest, LastFlagArrivesWithFinalBufferThenNullEnd) {
  uint8_t* b1 = Put(5, false, 11);
  uint8_t* b2 = Put(7, true, -3);
  EXPECT_TRUE(q->ConsumerFilledBufferAvailable());
  uint8_t *b, *e;
  int64_t tag;
  EXPECT_FALSE(q->ConsumerGetFilledBuffer(&b, &e, &tag));
  EXPECT_EQ(b, b1);
  EXPECT_EQ(e - b, 5);
  EXPECT_EQ(tag, 11);
  q->ConsumerFreeBuffer(b);
  EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, &tag));
  EXPECT_EQ(b, b2);
  EXPECT_EQ(tag, -3);
  q->ConsumerFreeBuffer(b);
  q->WaitUntilConsumerFinished();  // every buffer back after the end
  EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, &tag));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(tag, 0);
  EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, nullptr));  // tag may be null
  EXPECT_EQ(Puts(), 2);
}

// The sleep lets the consumer block on an empty queue before the last buffer is put.
TEST_F(BufferQueueTest, WaitingConsumerGetsLastBuffer) {
  std::thread consumer([&] {
    uint8_t *b, *e;
    int64_t tag;
    EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, &tag));
    EXPECT_EQ(e - b, 3);
    EXPECT_EQ(tag, 42);
    q->ConsumerFreeBuffer(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Put(3, true, 42);
  q->WaitUntilProducerFinished();
  consumer.join();
  q->WaitUntilConsumerFinished();
}

TEST_F(BufferQueueTest, ExitFreesQueuedBuffersAndReleasesEveryone) {
  uint8_t* b1 = Put(1, false, 0);
  uint8_t* b2 = Put(1, false, 0);
  uint8_t* b3 = Put(1, false, 0);
  std::thread waiterP([&] { q->WaitUntilProducerFinished(); });
  std::thread waiterC([&] { q->WaitUntilConsumerFinished(); });
  q->exit();
  waiterP.join();
  waiterC.join();
  // exit frees the queued buffers in the order they were put and wakes both waiters.
  EXPECT_EQ(freed, (std::vector<uint8_t*>{b1, b2, b3}));
  // A later put gives its buffer straight back and is not counted.
  uint8_t* b4 = Put(1, false, 0);
  EXPECT_EQ(freed.back(), b4);
  EXPECT_EQ(Puts(), 3);
  uint8_t *b, *e;
  int64_t tag = 9;
  // After exit a get returns true with a null buffer and sets the tag to 0, overwriting the 9.
  EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, &tag));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(tag, 0);
}

TEST_F(BufferQueueTest, ExitReleasesAWaitingConsumer) {
  std::thread consumer([&] {
    uint8_t *b, *e;
    EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, nullptr));
    EXPECT_EQ(b, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q->exit();
  consumer.join();
}

// A null free only runs the end check. The first check finds the last buffer still out, so the
// waiter keeps waiting.
TEST_F(BufferQueueTest, NullFreeAfterEndRunsTheEndCheck) {
  Put(2, true, 0);
  uint8_t *b, *e;
  EXPECT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, nullptr));
  q->ConsumerFreeBuffer(nullptr);  // buffer still out: not finished
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    q->WaitUntilConsumerFinished();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done.load());
  // Give the buffer back behind the queue's back, then the null free finds
  // everything returned.
  q->memres()->free_buffer(b);
  q->ConsumerFreeBuffer(nullptr);
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(BufferQueueTest, DirectOutputFunctionRunsOnProducerAndForbidsGets) {
  // Installing the function with false at once delivers what is already queued. Each later put
  // calls it on the producer's own thread, including the zero-length last buffer.
  Put(4, false, 1);  // queued before the function is installed
  std::vector<std::pair<uint64_t, bool>> calls;
  std::thread::id caller;
  q->SetBufferOutputFunction(
      [&](uint8_t* b, uint64_t n, bool last, int64_t tag) {
        calls.emplace_back(n, last);
        caller = std::this_thread::get_id();
        EXPECT_GE(tag, 1);
        q->ConsumerFreeBuffer(b);  // the function may re-enter the queue
      },
      false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(uint64_t{4}, false));
  Put(6, false, 2);
  Put(0, true, 3);
  EXPECT_EQ(caller, std::this_thread::get_id());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], std::make_pair(uint64_t{0}, true));
  q->WaitUntilProducerFinished();
  q->WaitUntilConsumerFinished();
  EXPECT_EQ(Puts(), 4);
  uint8_t *b, *e;
  // Once an output function is set without a consumer thread, a pulling get asserts.
  ExpectAssertion([&] { (void)q->ConsumerGetFilledBuffer(&b, &e, nullptr); },
                  " -- m_bufferOutputFunction == 0 or m_consumer_functor_thread != 0 -- BufferQueue: "
                  "m_bufferOutputFunction is set, yet a consumer thread is also trying to read from the queue");
}

// Buffers queued before installation are delivered in order during SetBufferOutputFunction, with
// the last flag on the second one.
TEST_F(BufferQueueTest, DirectOutputOfQueuedItemsMarksTheLast) {
  Put(1, false, 0);
  Put(2, true, 0);
  std::vector<bool> lasts;
  q->SetBufferOutputFunction([&](uint8_t* b, uint64_t, bool last, int64_t) {
    lasts.push_back(last);
    q->ConsumerFreeBuffer(b);
  }, false);
  EXPECT_EQ(lasts, (std::vector<bool>{false, true}));
  q->WaitUntilProducerFinished();
}

// With true a consumer thread runs the function. Two buffers and then exit give three calls: one
// per buffer, and one more with a null buffer, size 0 and last set.
TEST_F(BufferQueueTest, ConsumerThreadCallsOncePerBufferAndOnceMoreAfterExit) {
  std::atomic<int> calls{0};
  std::atomic<int> lastCalls{0};
  std::atomic<int> nullCalls{0};
  BufferQueue* raw = q.get();  // q is null while reset() destroys it
  q->SetBufferOutputFunction(
      [&](uint8_t* b, uint64_t n, bool last, int64_t) {
        ++calls;
        if (last) ++lastCalls;
        if (b == nullptr) {
          EXPECT_EQ(n, 0u);
          ++nullCalls;
        }
        raw->ConsumerFreeBuffer(b);
      },
      true);
  Put(3, false, 0);
  Put(3, false, 0);
  while (q->ConsumerFilledBufferAvailable()) std::this_thread::yield();
  q->exit();
  q.reset();  // joins the consumer thread
  EXPECT_EQ(lastCalls.load(), 1);
  EXPECT_EQ(nullCalls.load(), 1);
  EXPECT_EQ(calls.load(), 3);
}

TEST(BufferQueueFactories, PoolAndInfiniteQueues) {
  // Pooled buffers are 4096 bytes; with two in the pool, one is still available after one is
  // taken.
  auto pooled = NewBufferQueueWithBufferPool(2, 4096);
  uint8_t *b, *e;
  pooled->ProducerGetEmptyBuffer(&b, &e);
  EXPECT_EQ(e - b, 4096);
  EXPECT_TRUE(pooled->ProducerEmptyBufferAvailable());
  pooled->ProducerPutFilledBuffer(b, b + 10, true, 0);
  // drain_bufferqueue consumes the queue to its last buffer, after which WaitUntilConsumerFinished
  // returns.
  drain_bufferqueue(pooled.get());
  pooled->WaitUntilConsumerFinished();

  auto infinite = NewBufferQueueWithInfiniteBuffers(64);
  for (int i = 0; i < 3; ++i) {
    infinite->ProducerGetEmptyBuffer(&b, &e);
    infinite->ProducerPutFilledBuffer(b, e, i == 2, i);
  }
  drain_bufferqueue(infinite.get());
  infinite->WaitUntilConsumerFinished();
}

}  // namespace
