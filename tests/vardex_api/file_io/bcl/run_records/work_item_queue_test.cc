// Concurrent consumers of one work-item queue: every item is handed out once,
// and its order number is its list position counted from the first number.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/work_items.h"

namespace {

TEST(WorkItemQueue, ConcurrentConsumersGetConsecutiveOrderNumbers) {
  constexpr int kItems = 2000;
  constexpr int kThreads = 6;
  constexpr int64_t kFirst = 40;
  std::vector<WorkItem> items;
  for (int i = 0; i < kItems; ++i) add_workitem(items, 1 + i / 1000, 1, 1, i % 1000, -2, i, -1);
  workitems_queue* q = wiq_init(items, kFirst);
  // Per thread: (order number, numClusters) of every item it took.
  std::vector<std::vector<std::pair<int64_t, int>>> taken(kThreads);
  std::vector<int64_t> emptyOrder(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        WorkItem wi;
        const int64_t order = wiq_consume_next(q, &wi);
        if (wi.lane == -2) {
          emptyOrder[static_cast<size_t>(t)] = order;
          return;
        }
        taken[static_cast<size_t>(t)].emplace_back(order, wi.numClusters);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<int> seen(kItems, 0);
  for (const auto& list : taken) {
    int64_t last = -1;
    for (const auto& [order, index] : list) {
      EXPECT_EQ(order, kFirst + index);  // numbered in list order
      EXPECT_GT(order, last);            // each consumer sees increasing numbers
      last = order;
      ++seen[static_cast<size_t>(index)];
    }
  }
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << i;
  for (int64_t order : emptyOrder) EXPECT_EQ(order, kFirst + kItems);
  EXPECT_EQ(wiq_deinit(q), kFirst + kItems);
}

}  // namespace
