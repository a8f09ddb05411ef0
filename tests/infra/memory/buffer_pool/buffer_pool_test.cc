#include "infra/memory/buffer_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/assertion_matcher.h"

// A buffer larger than any address space must come back as a failed
// allocation, not end the process, under the sanitizers' allocators too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// No allocator can hand out this many bytes: every borrow of a fresh buffer
// fails.
constexpr uint64_t kUnallocatableBytes = uint64_t{1} << 60;

TEST(BufferPool, ZeroBudgetIsRefused) {
  ExpectAssertion([] { BufferPool p(0, 4096); }, " -- m_totalSize > 0 -- ");
  ExpectAssertion([] { BufferPool p(4, 0); }, " -- m_totalSize > 0 -- ");
}

// A failed allocation charges nothing: the budget stays whole, so neither a
// later borrow nor the destructor's loan check sees a buffer that was never
// lent.
TEST(BufferPool, FailedAllocationLeavesTheBudgetWhole) {
  BufferPool pool(1, kUnallocatableBytes);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(pool.borrow(false, false), nullptr);
    EXPECT_EQ(pool.getTotalBorrowed(), 0u) << "attempt " << attempt;
    infra::MutexLock lock(pool.mutex());
    EXPECT_TRUE(pool.HasFreeBufferLocked());
  }
  // A waiting borrower is not put to sleep by the failed loans either.
  EXPECT_EQ(pool.borrow(true, true), nullptr);
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(BufferPool, BuffersArePageAlignedAndBudgetBounded) {
  for (bool prealloc : {false, true}) {
    BufferPool pool(3, 10000);
    EXPECT_FALSE(pool.SetPreallocation(prealloc));
    EXPECT_EQ(pool.getNumBuffers(), 3u);
    EXPECT_EQ(pool.getBufferSize(), 10000u);
    std::vector<uint8_t*> bufs;
    for (int i = 0; i < 3; ++i) {
      uint8_t* b = pool.borrow(false, false);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
      bufs.push_back(b);
    }
    EXPECT_EQ(pool.getTotalBorrowed(), 30000u);
    EXPECT_EQ(pool.borrow(false, false), nullptr);  // budget used up: no wait
    for (uint8_t* b : bufs) pool.replace(b);
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

TEST(BufferPool, ZeroFillAlsoForReusedBuffers) {
  for (bool prealloc : {false, true}) {
    BufferPool pool(1, 8192);
    (void)pool.SetPreallocation(prealloc);
    uint8_t* b = pool.borrow(false, false);
    std::memset(b, 0xab, 8192);
    pool.replace(b);
    b = pool.borrow(false, true);
    std::vector<uint8_t> zeros(8192, 0);
    EXPECT_EQ(std::memcmp(b, zeros.data(), 8192), 0);
    pool.replace(b);
  }
}

TEST(BufferPool, PreallocationIsFifoAndAllocatesNothingMore) {
  BufferPool pool(3, 4096);
  ASSERT_FALSE(pool.SetPreallocation(true));
  uint8_t* a = pool.borrow(false, false);
  uint8_t* b = pool.borrow(false, false);
  uint8_t* c = pool.borrow(false, false);
  pool.replace(b);
  pool.replace(c);
  pool.replace(a);
  // Comes back in the order returned: the same three addresses, no new ones.
  EXPECT_EQ(pool.borrow(false, false), b);
  EXPECT_EQ(pool.borrow(false, false), c);
  EXPECT_EQ(pool.borrow(false, false), a);
  pool.replace(a);
  pool.replace(b);
  pool.replace(c);
  EXPECT_TRUE(pool.SetPreallocation(false));
}

TEST(BufferPool, SetPreallocationRules) {
  BufferPool pool(2, 4096);
  EXPECT_FALSE(pool.SetPreallocation(false));  // same value: nothing changes
  uint8_t* b = pool.borrow(false, false);
  ExpectAssertion([&] { (void)pool.SetPreallocation(true); }, " -- m_totalBorrowed == 0 -- ");
  // The mutex was released as the error left.
  pool.replace(b);
  EXPECT_FALSE(pool.SetPreallocation(true));
  EXPECT_TRUE(pool.SetPreallocation(true));
  ExpectAssertion(
      [&] {
        infra::MutexLock lock(pool.mutex());
        pool.ActivatePreallocation();
      },
      " -- m_preallocatedBuffers.size() == 0 -- ");
}

TEST(BufferPool, ReplacingMoreThanLentFails) {
  BufferPool pool(2, 4096);
  uint8_t* b = pool.borrow(false, false);
  pool.replace(b);
  // Preallocation is off, so the pool would free the address: hand back one
  // from its own allocator instead.
  void* extra = nullptr;
  ASSERT_EQ(posix_memalign(&extra, 4096, 4096), 0);
  ExpectAssertion([&] { pool.replace(static_cast<uint8_t*>(extra)); },
                  " -- m_totalBorrowed >= m_bufferSize -- total borrowed: 0, buffer size: 4096");
}

TEST(BufferPool, WaitingBorrowerIsReleasedByReplace) {
  BufferPool pool(1, 4096);
  uint8_t* held = pool.borrow(true, false);
  std::atomic<bool> got{false};
  std::thread t([&] {
    uint8_t* b = pool.borrow(true, true);
    got = true;
    pool.replace(b);
  });
  // A replace of null wakes the waiter, which finds the budget still used up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool.replace(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(pool.getTotalBorrowed(), 4096u);
  pool.replace(held);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(BufferPool, ExitMarkReleasesEngineWaits) {
  BufferPool pool(1, 4096);
  uint8_t* held = pool.borrow(true, false);
  std::thread t([&] {
    infra::MutexLock lock(pool.mutex());
    pool.cond().Wait(pool.mutex(),
                     [&]() REQUIRES(pool.mutex()) { return pool.ExitMarkLocked() || pool.HasFreeBufferLocked(); });
  });
  pool.SetExitMark();
  t.join();
  {
    infra::MutexLock lock(pool.mutex());
    EXPECT_TRUE(pool.ExitMarkLocked());
  }
  pool.replace(held);
}

// Many threads borrow and replace through a pool smaller than their number;
// the budget is never exceeded and every buffer comes back.
TEST(BufferPoolStress, ConcurrentBorrowReplace) {
  for (bool prealloc : {false, true}) {
    BufferPool pool(3, 4096);
    (void)pool.SetPreallocation(prealloc);
    std::atomic<int> inUse{0};
    std::atomic<int> maxInUse{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          uint8_t* b = pool.borrow(true, (i & 7) == 0);
          ASSERT_NE(b, nullptr);
          int n = ++inUse;
          int m = maxInUse.load();
          while (n > m && !maxInUse.compare_exchange_weak(m, n)) {
          }
          b[0] = static_cast<uint8_t>(t);
          --inUse;
          pool.replace(b);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(maxInUse.load(), 3);
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

}  // namespace
