#include "vardex_api/file_io/bcl/generic_reorderer.h"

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
