/*
 * Tests generic_segment_queue, a bounded queue that moves ownership of segments from producers to
 * a consumer. A producer appends a whole pass of segments under one order number, and each slot it
 * passed in is left null. The consumer takes one segment at a time, in append order, together with
 * that order number. finish() makes consume_segment return false once the queue is empty, wakes
 * blocked threads, and makes later produce_segments calls return at once and destroy what they
 * were given.
 */
#include "vardex_api/generic_segment_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A value shaped like the converter's record segments: a lane and sample
// numbers shared between the values of one batch.
struct SegmentData {
  // Shared between the segments of one pass, so use_count shows whether the queue still holds any
  // of them.
  std::shared_ptr<std::vector<int32_t>> sampleNumbers;
  int32_t lane = 0;
};
using SegmentQueue = generic_segment_queue<SegmentData, 32>;

// Builds an owned segment whose lane identifies it when it is consumed.
std::unique_ptr<SegmentData> Segment(int32_t lane) {
  auto s = std::make_unique<SegmentData>();
  s->lane = lane;
  return s;
}

TEST(GenericSegmentQueue, OnePassIsAppendedTogetherAndConsumedInOrder) {
  SegmentQueue q;
  auto shared = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{-1, 0, 2});
  std::unique_ptr<SegmentData> pass[3] = {Segment(1), Segment(2), Segment(3)};
  for (auto& s : pass) s->sampleNumbers = shared;
  // All three segments get order 7; the loop below checks that the queue took each one and nulled
  // its slot.
  q.produce_segments(pass, 3, 7);
  for (auto& s : pass) EXPECT_EQ(s, nullptr);
  // A default segment with lane 0 and no sample numbers still counts as an entry, under order 8.
  std::unique_ptr<SegmentData> empty[1] = {std::make_unique<SegmentData>()};
  q.produce_segments(empty, 1, 8);
  EXPECT_EQ(q.size(), 4u);
  // Finishing before consuming lets the loop below stop at empty instead of blocking.
  q.finish();

  std::vector<std::pair<int64_t, int32_t>> got;
  int64_t order = -1;
  std::unique_ptr<SegmentData> seg;
  while (q.consume_segment(order, seg)) got.emplace_back(order, seg->lane);
  // Segments of one pass come out in slot order and keep the pass's order number.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int32_t>>{{7, 1}, {7, 2}, {7, 3}, {8, 0}}));
  // The last consumed segments still hold the shared sample numbers only
  // through what the consumer kept.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(GenericSegmentQueue, AFinishedQueueRefusesAndFreesWithoutBlocking) {
  SegmentQueue q;
  // Fills the queue to maxEntries with one-segment passes whose order is the loop index.
  for (int i = 0; i < SegmentQueue::maxEntries; ++i) {
    std::unique_ptr<SegmentData> s[1] = {Segment(1)};
    q.produce_segments(s, 1, i);
  }
  q.finish();
  auto shared = std::make_shared<std::vector<int32_t>>(4, 0);
  std::unique_ptr<SegmentData> late[2] = {Segment(5), Segment(5)};
  late[0]->sampleNumbers = shared;
  q.produce_segments(late, 2, 99);  // full and finished: returns at once
  // A count of 1 means the refused segment and its reference were destroyed rather than kept.
  EXPECT_EQ(shared.use_count(), 1);
  // The refused pass did not change the size.
  EXPECT_EQ(q.size(), static_cast<size_t>(SegmentQueue::maxEntries));
  int64_t order;
  std::unique_ptr<SegmentData> seg;
  int n = 0;
  while (q.consume_segment(order, seg)) EXPECT_EQ(order, n++);
  EXPECT_EQ(n, SegmentQueue::maxEntries);
}

// One producer appending passes of T segments, one consumer: the consumer
// sees every entry in append order, and the queue never holds more than
// maxEntries + T - 1 entries.
TEST(GenericSegmentQueue, ProducerIsBoundedAndConsumerSeesAppendOrder) {
  constexpr int kTiles = 400;
  constexpr int kThreads = 5;
  SegmentQueue q;
  // The highest size the producer observed right after one of its passes.
  std::atomic<size_t> maxSeen{0};
  std::thread producer([&] {
    for (int tile = 0; tile < kTiles; ++tile) {
      std::unique_ptr<SegmentData> pass[kThreads];
      for (int t = 0; t < kThreads; ++t) pass[t] = Segment(t);
      q.produce_segments(pass, kThreads, tile);
      size_t sz = q.size();
      size_t prev = maxSeen.load();
      // compare_exchange_weak reloads prev on failure, so the loop ends once the stored maximum is
      // at least sz.
      while (sz > prev && !maxSeen.compare_exchange_weak(prev, sz)) {
      }
    }
    q.finish();
  });
  int64_t order;
  std::unique_ptr<SegmentData> seg;
  int64_t expectedOrder = 0;
  int expectedLane = 0;
  int taken = 0;
  while (q.consume_segment(order, seg)) {
    ASSERT_EQ(order, expectedOrder);
    ASSERT_EQ(seg->lane, expectedLane);
    // Within one order the lanes run 0 to 4, then the next order starts at lane 0.
    if (++expectedLane == kThreads) {
      expectedLane = 0;
      ++expectedOrder;
    }
    ++taken;
    // Yielding now and then lets the producer fill the queue, so the bound below is actually
    // reached.
    if (taken % 97 == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(taken, kTiles * kThreads);
  // A pass of 5 may be accepted while only one slot is free, so the size can exceed maxEntries by
  // at most 4.
  EXPECT_LE(maxSeen.load(), static_cast<size_t>(SegmentQueue::maxEntries + kThreads - 1));
}

TEST(GenericSegmentQueue, FinishWakesAWaitingConsumerAndAProducerBlockedOnAFullQueue) {
  SegmentQueue consumerSide;
  std::thread consumer([&] {
    int64_t order;
    std::unique_ptr<SegmentData> seg;
    EXPECT_FALSE(consumerSide.consume_segment(order, seg));
  });
  // The pause makes it likely that the consumer is already waiting when finish() is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  consumerSide.finish();
  consumer.join();

  SegmentQueue full;
  for (int i = 0; i < SegmentQueue::maxEntries; ++i) {
    std::unique_ptr<SegmentData> s[1] = {Segment(1)};
    full.produce_segments(s, 1, i);
  }
  std::thread producer([&] {
    std::unique_ptr<SegmentData> s[1] = {Segment(2)};
    full.produce_segments(s, 1, 100);  // blocks until the early stop
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  full.finish();
  producer.join();
  // The blocked pass was dropped, not appended.
  EXPECT_EQ(full.size(), static_cast<size_t>(SegmentQueue::maxEntries));
}

}  // namespace
