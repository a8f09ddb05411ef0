/*
 * Checks SingleUseAllocator, which hands out pieces of fixed-size chunks back to back and starts a
 * new chunk when the current one can't fit a request. It also checks that concurrent callers get
 * disjoint pieces.
 */
#include "infra/memory/single_use_allocator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SingleUseAllocator, PacksBackToBackAndStartsNewChunks) {
  SingleUseAllocator a(1024);
  EXPECT_EQ(a.curCapacityLeft(), 0);
  EXPECT_EQ(a.getTotalMemoryUsed(), 0);
  uint8_t* p1 = a.alloc(1000);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(a.curCapacityLeft(), 24);
  uint8_t* p2 = a.alloc(10);
  EXPECT_EQ(p2, p1 + 1000);  // no alignment padding
  // 1000 + 10 leaves 14 of the 1024 bytes, too few for 100, so a new chunk is taken and 924 of it
  // remain.
  uint8_t* p3 = a.alloc(100);  // 14 bytes left: a second chunk
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(a.getTotalMemoryUsed(), 2048);
  EXPECT_EQ(a.curCapacityLeft(), 924);
  // A request larger than a chunk returns null and takes no memory.
  EXPECT_EQ(a.alloc(1025), nullptr);
  EXPECT_EQ(a.getTotalMemoryUsed(), 2048);
  EXPECT_NE(a.alloc(1024), nullptr);  // exactly one chunk is served
  EXPECT_EQ(a.getTotalMemoryUsed(), 3072);
  EXPECT_EQ(a.curCapacityLeft(), 0);
  EXPECT_EQ(a.chunkSize(), 1024u);
}

TEST(SingleUseAllocator, ConcurrentAllocationsNeverOverlap) {
  SingleUseAllocator a(4096);
  std::vector<std::vector<uint8_t*>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        uint8_t* p = a.alloc(48);
        // Each thread fills its pieces with its own index, so any overlap would show up as another
        // thread's byte in the check below.
        std::fill(p, p + 48, static_cast<uint8_t>(t));
        got[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint8_t*> all;
  for (int t = 0; t < 4; ++t) {
    for (uint8_t* p : got[t]) {
      all.insert(p);
      for (int k = 0; k < 48; ++k) ASSERT_EQ(p[k], t);
    }
  }
  // 4000 distinct addresses means no piece was handed out twice.
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
