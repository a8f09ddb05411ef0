/*
 * Checks that range_for_thread splits count items into n contiguous half-open shares, gives the
 * first count % n shares one extra item and returns the end. For 10 over 4: 10 / 4 = 2 with
 * remainder 2, so the shares hold 3, 3, 2, 2.
 */
#include "vardex_api/range_for_thread.h"

#include <vector>

#include <gtest/gtest.h>

TEST(RangeForThreadTest, SharesAreContiguousAndCoverAll) {
  struct Case {
    uint64_t count;
    int n;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  };
  const Case cases[] = {
      {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
      {3, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {7, 1, {{0, 7}}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.n; ++i) {
      // The 99 sentinels show that both outputs are written, even for empty shares.
      uint64_t b = 99, e = 99;
      EXPECT_EQ(range_for_thread(c.count, c.n, i, &b, &e), e);
      EXPECT_EQ(std::make_pair(b, e), c.want[i]) << c.count << " over " << c.n << ", thread " << i;
    }
  }
  // Large counts: the union is exactly [0, count).
  uint64_t prev = 0;
  for (int i = 0; i < 13; ++i) {
    uint64_t b, e;
    range_for_thread(1000003, 13, i, &b, &e);
    EXPECT_EQ(b, prev);
    prev = e;
  }
  EXPECT_EQ(prev, 1000003u);
}
