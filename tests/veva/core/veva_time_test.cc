// The layer's sleep and clock seam: a fake time moves only by the layer's
// sleeps, records them, runs its hook, and gives the time before back when
// it ends (nested fakes included); the real time really waits.
#include "veva/core/veva_time.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(LayerTimeTest, FakeTimeMovesOnlyBySleepsAndRestoresTheTimeBefore) {
  const uint64_t realBefore = veva::LayerNowUs();
  {
    veva::ScopedFakeLayerTime outer;
    outer.Advance(5);
    veva::LayerSleepMs(2);
    EXPECT_EQ(veva::LayerNowUs(), 2005u);
    {
      veva::ScopedFakeLayerTime inner;
      uint64_t hooked = 0;
      inner.OnSleep([&](uint64_t us) { hooked += us; });
      veva::LayerSleepUs(7);
      veva::LayerSleepUs(0);
      EXPECT_EQ(inner.Sleeps(), (std::vector<uint64_t>{7, 0}));
      EXPECT_EQ(hooked, 7u);
      EXPECT_EQ(veva::LayerNowUs(), 7u);
    }
    veva::LayerSleepUs(1);
    EXPECT_EQ(outer.Sleeps(), (std::vector<uint64_t>{2000, 1}));
    EXPECT_EQ(outer.SleptUs(), 2001u);
    EXPECT_EQ(veva::LayerNowUs(), 2006u);
  }
  const uint64_t start = veva::LayerNowUs();
  EXPECT_GE(start, realBefore) << "the real clock is back";
  veva::LayerSleepUs(2000);
  EXPECT_GE(veva::LayerNowUs() - start, 2000u);
}

TEST(LayerTimeTest, SleepsFromSeveralThreadsAreAllCounted) {
  veva::ScopedFakeLayerTime time;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) veva::LayerSleepUs(3);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(time.SleptUs(), 1200u);
  EXPECT_EQ(time.NowUs(), 1200u);
}

}  // namespace
