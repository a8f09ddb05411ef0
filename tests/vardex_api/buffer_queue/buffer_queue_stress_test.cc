// Concurrency of BufferQueue: many tagged buffers between real threads, in
// every consumer mode, and exit() racing a running stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/buffer_queue.h"

namespace {

constexpr int kBuffers = 100000;

// Producer: buffer i carries tag i and its own index in its first bytes;
// sizes vary so that end pointers are checked too.
void Produce(BufferQueue* q, int n) {
  for (int i = 0; i < n; ++i) {
    uint8_t *b, *e;
    q->ProducerGetEmptyBuffer(&b, &e);
    const size_t len = sizeof(int) + static_cast<size_t>(i % 13);
    std::memcpy(b, &i, sizeof i);
    q->ProducerPutFilledBuffer(b, b + len, i == n - 1, i);
  }
}

struct Checker {
  int next = 0;
  int lasts = 0;
  bool ok = true;
  void See(const uint8_t* b, uint64_t n, bool last, int64_t tag) {
    if (b == nullptr) {
      ok = false;
      return;
    }
    int idx;
    std::memcpy(&idx, b, sizeof idx);
    if (idx != next || tag != next || n != sizeof(int) + static_cast<size_t>(next % 13)) ok = false;
    if (last) ++lasts;
    if (last != (next == kBuffers - 1)) ok = false;
    ++next;
  }
};

TEST(BufferQueueStress, PullingConsumerOverPoolAndUnbounded) {
  for (int kind = 0; kind < 2; ++kind) {
    auto q = kind == 0 ? NewBufferQueueWithBufferPool(4, 64) : NewBufferQueueWithInfiniteBuffers(64);
    Checker c;
    std::thread consumer([&] {
      for (;;) {
        uint8_t *b, *e;
        int64_t tag;
        const bool last = q->ConsumerGetFilledBuffer(&b, &e, &tag);
        c.See(b, static_cast<uint64_t>(e - b), last, tag);
        q->ConsumerFreeBuffer(b);
        if (last) break;
      }
    });
    std::thread producer([&] { Produce(q.get(), kBuffers); });
    producer.join();
    q->WaitUntilProducerFinished();
    q->WaitUntilConsumerFinished();
    consumer.join();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.next, kBuffers);
    EXPECT_EQ(c.lasts, 1);
  }
}

TEST(BufferQueueStress, ConsumerThreadAndDirectOutput) {
  for (bool useThread : {true, false}) {
    auto q = NewBufferQueueWithBufferPool(3, 64);
    Checker c;
    BufferQueue* raw = q.get();
    q->SetBufferOutputFunction(
        [&c, raw](uint8_t* b, uint64_t n, bool last, int64_t tag) {
          c.See(b, n, last, tag);
          raw->ConsumerFreeBuffer(b);
        },
        useThread);
    std::thread producer([&] { Produce(q.get(), kBuffers); });
    producer.join();
    q->WaitUntilConsumerFinished();
    q.reset();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.next, kBuffers);
    EXPECT_EQ(c.lasts, 1);
  }
}

// exit() while a producer blocks on an exhausted pool and a consumer holds
// buffers: every waiter ends and every buffer comes home.
TEST(BufferQueueStress, ExitDuringAStreamLosesNoBuffer) {
  for (int round = 0; round < 50; ++round) {
    BufferPool pool(4, 256);
    auto q = NewBufferQueueWithBufferPool(&pool);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      for (int i = 0; !stop.load(); ++i) {
        uint8_t *b, *e;
        q->ProducerGetEmptyBuffer(&b, &e);
        q->ProducerPutFilledBuffer(b, e, false, i);
      }
    });
    std::thread consumer([&] {
      for (;;) {
        uint8_t *b, *e;
        const bool last = q->ConsumerGetFilledBuffer(&b, &e, nullptr);
        if (b != nullptr) {
          std::this_thread::yield();
          q->ConsumerFreeBuffer(b);
        }
        if (last) break;
      }
    });
    std::thread waiterP([&] { q->WaitUntilProducerFinished(); });
    std::thread waiterC([&] { q->WaitUntilConsumerFinished(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * round));
    stop = true;
    q->exit();
    consumer.join();
    waiterP.join();
    waiterC.join();
    // The producer may sit in the pool waiting for a buffer; the consumer
    // has returned everything it held, so a buffer is free.
    producer.join();
    EXPECT_EQ(pool.getTotalBorrowed(), 0u) << "round " << round;
  }
}

// The consumer may destroy the queue as soon as it holds the last buffer:
// the producer's put must not touch the queue after publishing it.
TEST(BufferQueueStress, ConsumerDestroysQueueRightAfterTheLastBuffer) {
  for (int round = 0; round < 2000; ++round) {
    auto* q = NewBufferQueueWithInfiniteBuffers(16).release();
    std::thread producer([q] {
      uint8_t *b, *e;
      q->ProducerGetEmptyBuffer(&b, &e);
      q->ProducerPutFilledBuffer(b, e, true, 0);
    });
    uint8_t *b, *e;
    ASSERT_TRUE(q->ConsumerGetFilledBuffer(&b, &e, nullptr));
    q->ConsumerFreeBuffer(b);
    delete q;
    producer.join();
  }
}

}  // namespace
