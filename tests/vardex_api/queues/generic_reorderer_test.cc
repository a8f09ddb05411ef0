#include "vardex_api/generic_reorderer.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(GenericReordererTest, ReleasesInSequenceOrderAsGapsFill) {
  std::vector<int> got;
  int ends = 0;
  generic_reorderer_mt<int> r(2, [&](int v) { got.push_back(v); }, [&] { ++ends; });
  r.put(101, 1);
  EXPECT_TRUE(got.empty());
  r.put(100, 0);
  EXPECT_EQ(got, (std::vector<int>{100, 101}));
  r.put(102, 2);
  EXPECT_EQ(got, (std::vector<int>{100, 101, 102}));
  r.producer_done();
  EXPECT_EQ(ends, 0);
  r.producer_done();
  EXPECT_EQ(ends, 1);
  r.producer_done();  // beyond the producer count: nothing visible
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(r.drained());
}

TEST(GenericReordererTest, NegativeNumberAndEndWithHeldValuesAreAssertions) {
  auto r = std::make_unique<generic_reorderer_mt<int>>(1, [](int) {}, [] {});
  EXPECT_THROW(r->put(1, -1), Assertion);
  r->put(7, 3);  // held: 0 never arrives
  EXPECT_THROW(r->producer_done(), Assertion);
  EXPECT_FALSE(r->drained());
  // Destroying it still holding a value is an assertion failure too.
  generic_reorderer_mt<int>* raw = r.release();
  EXPECT_THROW(delete raw, Assertion);
}

// Parts of the next number go out as soon as they are next in part order;
// parts of later numbers wait for every part of the earlier ones, up to the
// one marked last.
TEST(GenericReordererTest, PartsOfTheNextNumberAreReleasedAtOnce) {
  std::vector<int> got;
  generic_reorderer_mt<int> r(1, [&](int v) { got.push_back(v); }, [] {});
  r.put_part(10, 0, 0, false);
  EXPECT_EQ(got, (std::vector<int>{10}));
  r.put_part(20, 1, 0, false);  // number 1 waits for number 0's last part
  r.put_part(12, 0, 2, true);   // part 2 waits for part 1
  EXPECT_EQ(got, (std::vector<int>{10}));
  r.put_part(11, 0, 1, false);
  EXPECT_EQ(got, (std::vector<int>{10, 11, 12, 20}));
  r.put(30, 2);  // not yet: number 1 has not ended
  EXPECT_EQ(got.size(), 4u);
  r.put_part(21, 1, 1, true);
  EXPECT_EQ(got, (std::vector<int>{10, 11, 12, 20, 21, 30}));
  EXPECT_THROW(r.put_part(40, 3, -1, true), Assertion);
  r.producer_done();
  EXPECT_TRUE(r.drained());
}

TEST(GenericReordererTest, ManyProducersShuffledPartsComeOutInOrder) {
  // Number n has n % 4 + 1 parts; every producer owns whole numbers, sends
  // their parts in a shuffled order and the numbers out of order.
  constexpr int kProducers = 4, kNumbers = 500;
  std::vector<int64_t> expected;
  for (int n = 0; n < kNumbers; ++n)
    for (int p = 0; p <= n % 4; ++p) expected.push_back(n * 10 + p);
  std::vector<int64_t> got;
  {
    generic_reorderer_mt<int64_t> r(kProducers, [&](int64_t v) { got.push_back(v); }, [] {});
    std::vector<std::thread> ts;
    for (int w = 0; w < kProducers; ++w)
      ts.emplace_back([&, w] {
        std::mt19937 rng(static_cast<uint32_t>(w + 7));
        std::vector<int> mine;
        for (int n = w; n < kNumbers; n += kProducers) mine.push_back(n);
        std::shuffle(mine.begin(), mine.end(), rng);
        for (int n : mine) {
          std::vector<int> parts(static_cast<size_t>(n % 4 + 1));
          std::iota(parts.begin(), parts.end(), 0);
          std::shuffle(parts.begin(), parts.end(), rng);
          for (int p : parts) r.put_part(n * 10 + p, n, p, p == n % 4);
        }
        r.producer_done();
      });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(got, expected);
}

TEST(GenericReordererTest, ManyProducersShuffledNumbersComeOutInOrder) {
  constexpr int kProducers = 4, kTotal = 4000;
  std::vector<int64_t> seq(kTotal);
  std::iota(seq.begin(), seq.end(), 0);
  std::shuffle(seq.begin(), seq.end(), std::mt19937(42));
  std::vector<int64_t> got;
  bool ended = false;
  {
    generic_reorderer_mt<int64_t> r(kProducers, [&](int64_t v) { got.push_back(v); }, [&] { ended = true; });
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p)
      ts.emplace_back([&, p] {
        for (int i = p; i < kTotal; i += kProducers) r.put(seq[i] * 10, seq[i]);
        r.producer_done();
      });
    for (auto& t : ts) t.join();
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], i * 10);
  EXPECT_TRUE(ended);
}

}  // namespace
