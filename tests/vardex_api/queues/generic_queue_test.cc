/*
 * Tests GenericQueue, a bounded blocking queue. `push(value, mark)` waits while the queue is full,
 * and `pop` returns the value together with a last flag. Once a marked, empty queue has been
 * popped, the queue is finished: later pushes never wait and go to the optional discard callback.
 * `set_output_function` hands each element to a function instead of `pop`, either in the pushing
 * thread or in a consumer thread that the destructor joins.
 */
#include "vardex_api/generic_queue.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// With room for two, the third push blocks, and the 50 ms sleep gives it time to complete if it
// wrongly did not wait.
TEST(GenericQueueTest, FullQueueBlocksPushUntilPop) {
  GenericQueue<int*> q(2);
  int a = 1, b = 2, c = 3;
  q.push(&a, false);
  q.push(&b, false);
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    q.push(&c, false);
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  auto [v, last] = q.pop();
  EXPECT_EQ(v, &a);
  EXPECT_FALSE(last);
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.pop().first, &b);
  EXPECT_EQ(q.pop().first, &c);
}

TEST(GenericQueueTest, EndMarkFinishesQueueAndLaterPushesAreDiscarded) {
  std::vector<int> discarded;
  GenericQueue<int> q(2, [&](int v) { discarded.push_back(v); });
  q.push(1, false);
  q.push(2, true);
  auto p1 = q.pop();
  EXPECT_EQ(p1.first, 1);
  EXPECT_FALSE(p1.second);
  auto p2 = q.pop();
  EXPECT_EQ(p2.first, 2);
  EXPECT_TRUE(p2.second);
  // The returned value is a default int, 0.
  auto p3 = q.pop();  // empty and marked: returns at once, finishes the queue
  EXPECT_EQ(p3.first, 0);
  EXPECT_TRUE(p3.second);
  // The queue is finished: pushes never wait, even beyond the maximum size.
  for (int i = 10; i < 15; ++i) q.push(i, false);
  EXPECT_EQ(discarded, (std::vector<int>{10, 11, 12, 13, 14}));
  EXPECT_EQ(q.size(), 0);
}

TEST(GenericQueueTest, PushWithoutMarkReopensBeforeFinish) {
  GenericQueue<int> q(10);
  q.push(1, true);
  // A later unmarked push clears the mark, so 1 is no longer the last element.
  q.push(2, false);  // clears the mark: the stream goes on
  EXPECT_EQ(q.pop(), std::make_pair(1, false));
  q.push(3, true);
  EXPECT_EQ(q.pop(), std::make_pair(2, false));
  EXPECT_EQ(q.pop(), std::make_pair(3, true));
}

TEST(GenericQueueTest, SynchronousOutputFunctionRunsInPushOrderAndForbidsPop) {
  GenericQueue<int> q(4);
  std::vector<std::pair<int, bool>> got;
  q.set_output_function([&](int v, bool last) { got.emplace_back(v, last); }, false);
  q.push(5, false);
  q.push(6, true);
  EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{5, false}, {6, true}}));
  // Once an output function is set, pop is an Assertion.
  EXPECT_THROW((void)q.pop(), Assertion);
}

TEST(GenericQueueTest, ConsumerThreadDeliversEveryElementThenStops) {
  std::vector<int> got;
  bool saw_last = false;
  {
    GenericQueue<int> q(3);
    // True runs the function on a consumer thread, which receives all 1000 values in push order
    // and then the marked 0 with last true.
    q.set_output_function(
        [&](int v, bool last) {
          if (last)
            saw_last = true;
          else
            got.push_back(v);
        },
        true);
    for (int i = 1; i <= 1000; ++i) q.push(i, false);
    q.push(0, true);
  }  // destructor joins the consumer
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_TRUE(saw_last);
}

// Producer p pushes p×5000+1 to p×5000+5000, so the values 1 to 20000 each appear once and must
// sum to 20000×20001/2. The mark is pushed only after every producer has joined.
TEST(GenericQueueTest, ManyProducersManyConsumersLoseNothing) {
  GenericQueue<int> q(8);
  constexpr int kProducers = 4, kEach = 5000, kConsumers = 3;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      for (;;) {
        auto [v, last] = q.pop();
        // Skips the 0 that carries the end mark, and the default values returned to consumers that
        // wake up after the queue is finished.
        if (v > 0) {
          sum += v;
          ++count;
        }
        if (last) {
          // Wake the other consumers: an empty marked queue returns at once.
          return;
        }
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kEach; ++i) q.push(p * kEach + i, false);
    });
  for (auto& t : producers) t.join();
  q.push(0, true);
  for (auto& t : consumers) t.join();
  const long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
