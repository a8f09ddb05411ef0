/*
 * Tests a pool that lends `int*` resources to one borrower at a time. The lent pointers are the
 * addresses of `int`s owned by a local `Slots`. The pool lends the most recently released resource
 * first. `Acquire` on an empty pool blocks until a `Release`, or returns null once
 * `StreamingCancel` has run. `ShutdownAndWait(n)` blocks until all `n` resources are back, hands
 * them all out and leaves the pool empty. After that, `Acquire` trips an assertion. Eight threads
 * hammering four resources check that no resource is ever held twice at once.
 */
#include "object_transfer/resource_manager.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/assertion_matcher.h"

namespace {

using Pool = Aws::Utils::ExclusiveOwnershipResourceManager<int*>;

// A borrower that would block shows it by not finishing within this time.
constexpr auto kBlockedFor = std::chrono::milliseconds(150);

// Owns the ints whose addresses become the pool's resources. `values` is sized once and never
// grows, so the pointers stay valid while lent.
struct Slots {
  explicit Slots(size_t n) : values(n) {}
  void Fill(Pool& pool) {
    for (auto& v : values) pool.PutResource(&v);
  }
  std::vector<int> values;
};

TEST(ResourceManagerTest, LendsLastReleasedFirst) {
  Pool pool;
  Slots slots(2);
  slots.Fill(pool);
  int* a = pool.Acquire();
  int* b = pool.Acquire();
  EXPECT_NE(a, b);
  pool.Release(a);
  pool.Release(b);
  // Last in, first out: `b` was released after `a`, so `b` comes back first.
  EXPECT_EQ(pool.Acquire(), b);
  EXPECT_EQ(pool.Acquire(), a);
  pool.Release(a);
  pool.Release(b);
  EXPECT_EQ(pool.ShutdownAndWait(2).size(), 2u);
}

TEST(ResourceManagerTest, EmptyPoolBlocksUntilARelease) {
  Pool pool;
  Slots slots(10);
  slots.Fill(pool);
  std::set<int*> lent;
  for (int i = 0; i < 10; ++i) lent.insert(pool.Acquire());
  EXPECT_EQ(lent.size(), 10u);

  // All ten are lent, so this `Acquire` must block; running it on its own thread lets the test
  // observe that it has not finished.
  auto eleventh = std::async(std::launch::async, [&] { return pool.Acquire(); });
  // Still pending after the timeout counts as blocked; the release below is what lets it through.
  EXPECT_EQ(eleventh.wait_for(kBlockedFor), std::future_status::timeout);
  int* back = *lent.begin();
  lent.erase(lent.begin());
  pool.Release(back);
  EXPECT_EQ(eleventh.get(), back);
  lent.insert(back);
  for (int* r : lent) pool.Release(r);
  EXPECT_EQ(pool.ShutdownAndWait(10).size(), 10u);
}

TEST(ResourceManagerTest, StreamingCancelEndsWaitsButStillLendsFreeResources) {
  Pool pool;
  Slots slots(1);
  slots.Fill(pool);
  int* only = pool.Acquire();
  auto waiter = std::async(std::launch::async, [&] { return pool.Acquire(); });
  EXPECT_EQ(waiter.wait_for(kBlockedFor), std::future_status::timeout);
  // Ends the blocked wait: the waiter gets null instead of a resource.
  pool.StreamingCancel();
  EXPECT_EQ(waiter.get(), nullptr);

  pool.Release(only);
  EXPECT_EQ(pool.Acquire(), only) << "a free resource is lent after the cancel";
  const auto start = std::chrono::steady_clock::now();
  // With no free resource after the cancel, `Acquire` returns null at once instead of blocking;
  // the elapsed time must stay under `kBlockedFor`.
  EXPECT_EQ(pool.Acquire(), nullptr) << "an empty pool answers at once after the cancel";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBlockedFor);
  pool.Release(only);
  EXPECT_EQ(pool.ShutdownAndWait(1).size(), 1u);
}

TEST(ResourceManagerTest, ShutdownWaitsForEveryLentResource) {
  Pool pool;
  Slots slots(3);
  slots.Fill(pool);
  int* lent = pool.Acquire();
  // One of three resources is still lent, so the shutdown stays blocked until the `Release` below.
  auto drained = std::async(std::launch::async, [&] { return pool.ShutdownAndWait(3); });
  EXPECT_EQ(drained.wait_for(kBlockedFor), std::future_status::timeout);
  pool.Release(lent);
  std::vector<int*> all = drained.get();
  EXPECT_EQ(std::set<int*>(all.begin(), all.end()).size(), 3u);
  EXPECT_EQ(pool.FreeCount(), 0u);
  // After shutdown the pool refuses to lend; the assertion text names the shutdown flag.
  ExpectAssertion([&] { (void)pool.Acquire(); }, "!m_shutdown.load() -- ");
}

TEST(ResourceManagerTest, ManyBorrowersNeverShareAResource) {
  Pool pool;
  Slots slots(4);
  slots.Fill(pool);
  std::vector<std::atomic<int>> inUse(4);
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int* r = pool.Acquire();
        // Turns the pointer back into its slot index, 0 to 3, by subtracting the start of
        // `values`.
        auto& flag = inUse[static_cast<size_t>(r - slots.values.data())];
        // A count already above zero means another thread holds the same resource right now.
        if (flag.fetch_add(1) != 0) shared = true;
        flag.fetch_sub(1);
        pool.Release(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(shared.load());
  EXPECT_EQ(pool.ShutdownAndWait(4).size(), 4u);
}

}  // namespace
