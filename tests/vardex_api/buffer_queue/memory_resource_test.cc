/*
 * Tests three kinds of memory resource that hand out raw buffers. The first is a bounded resource
 * over a BufferPool, which either owns the pool or borrows one. The second is an unbounded
 * resource that allocates on demand and reuses freed buffers. The third hands out a single buffer.
 * Each test pairs get_empty_buffer and free_buffer calls and then checks the counters from
 * instrument (buffers borrowed, buffers available, bytes out) against is_empty_buffer_available
 * and are_all_buffers_returned.
 */
#include "vardex_api/memory_resource_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "infra/memory/buffer_pool.h"
#include "support/sanitized_build.h"

namespace {

// With both 4096-byte buffers out, a third request on another thread must wait. Freeing b1 must
// wake it and give it a full-size buffer.
TEST(PoolMemRes, BoundedAndInstrumented) {
  auto res = NewBufferPoolMemRes(2, 4096);
  uint8_t *b1, *e1, *b2, *e2;
  res->get_empty_buffer(&b1, &e1);
  res->get_empty_buffer(&b2, &e2);
  EXPECT_EQ(e1 - b1, 4096);
  EXPECT_FALSE(res->is_empty_buffer_available());
  EXPECT_FALSE(res->are_all_buffers_returned());
  int borrowed, available;
  uint64_t bytes;
  res->instrument(&borrowed, &available, &bytes);
  EXPECT_EQ(borrowed, 2);
  EXPECT_EQ(available, 0);
  // The byte count is 2 borrowed × 4096 = 8192.
  EXPECT_EQ(bytes, 8192u);

  std::atomic<bool> got{false};
  uint8_t *b3 = nullptr, *e3 = nullptr;
  std::thread t([&] {
    res->get_empty_buffer(&b3, &e3);  // blocks until a buffer is freed
    got = true;
  });
  // The 20 ms pause gives the waiting thread time to return too early. If it had, got would
  // already be set.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  res->free_buffer(b1);
  t.join();
  EXPECT_EQ(e3 - b3, 4096);
  res->free_buffer(b2);
  res->free_buffer(b3);
  EXPECT_TRUE(res->are_all_buffers_returned());
  EXPECT_TRUE(res->is_empty_buffer_available());
}

// The resource is built over a pool it does not own. Destroying the resource must leave the pool
// usable.
TEST(PoolMemRes, BorrowsFromAPoolItDoesNotOwn) {
  BufferPool pool(1, 4096);
  {
    auto res = NewBufferPoolMemRes(&pool);
    uint8_t *b, *e;
    res->get_empty_buffer(&b, &e);
    // getTotalBorrowed counts bytes, not buffers.
    EXPECT_EQ(pool.getTotalBorrowed(), 4096u);
    res->free_buffer(b);
  }
  // The pool survives the resource.
  uint8_t* b = pool.borrow(false, false);
  ASSERT_NE(b, nullptr);
  pool.replace(b);
}

// Buffers of 100 bytes: there is no bound on how many can be out at once.
TEST(InfiniteMemRes, RecyclesOldestFirst) {
  auto res = NewInfiniteBuffersMemRes(100);
  uint8_t *a, *ae, *b, *be, *c, *ce;
  res->get_empty_buffer(&a, &ae);
  res->get_empty_buffer(&b, &be);
  EXPECT_EQ(ae - a, 100);
  int borrowed, available;
  uint64_t bytes;
  res->instrument(&borrowed, &available, &bytes);
  EXPECT_EQ(borrowed, 2);
  // With no bound, the available count is reported as the largest int.
  EXPECT_EQ(available, 2147483647);
  EXPECT_EQ(bytes, 200u);
  res->free_buffer(a);
  res->free_buffer(b);
  EXPECT_TRUE(res->are_all_buffers_returned());
  EXPECT_TRUE(res->is_empty_buffer_available());
  res->get_empty_buffer(&c, &ce);
  // a was freed before b, so a is the buffer handed out again.
  EXPECT_EQ(c, a);
  res->free_buffer(c);
}

// The sanitizers' allocators end the process on a failed operator new
// instead of throwing; the release build checks the throw.
constexpr bool kAllocatorThrows = !runfold_test::kSanitizedBuild;

// A buffer that cannot be allocated raises bad_alloc instead of handing out
// null, and is not counted as out: the resource still reports every buffer
// home and can be destroyed.
TEST(InfiniteMemRes, FailedAllocationThrowsAndIsNotCounted) {
  if (!kAllocatorThrows) GTEST_SKIP() << "the sanitizer's allocator ends the process instead of throwing";
  // A request for 2^60 bytes, far more than can be allocated.
  auto res = NewInfiniteBuffersMemRes(uint64_t{1} << 60);
  uint8_t* b = nullptr;
  uint8_t* e = nullptr;
  EXPECT_THROW(res->get_empty_buffer(&b, &e), std::bad_alloc);
  // The output pointer is left as it was when the allocation throws.
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(res->are_all_buffers_returned());
  int borrowed, available;
  uint64_t bytes;
  res->instrument(&borrowed, &available, &bytes);
  EXPECT_EQ(borrowed, 0);
  EXPECT_EQ(bytes, 0u);
}

// Destroying the resource with one buffer still out must end the process with the named check in
// the output.
TEST(InfiniteMemResDeathTest, DestroyedWithBufferOutIsFatal) {
  auto destroyWithBufferOut = [] {
    auto res = NewInfiniteBuffersMemRes(64);
    uint8_t *b, *e;
    res->get_empty_buffer(&b, &e);
    res.reset();
  };
  EXPECT_DEATH(destroyWithBufferOut(), "num_buffers_outstanding == 0");
}

// The same checks run twice: with owned 0 over the caller's 32-byte array, and with owned 1 on a
// buffer the resource allocates itself.
TEST(SingleAllocMemRes, HandsOutOnce) {
  uint8_t storage[32];
  for (int owned = 0; owned < 2; ++owned) {
    auto res = owned ? NewSingleAllocMemRes(32) : NewSingleAllocMemRes(storage, 32);
    int borrowed, available;
    uint64_t bytes;
    res->instrument(&borrowed, &available, &bytes);
    EXPECT_EQ(borrowed, 0);
    EXPECT_EQ(available, 1);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(res->is_empty_buffer_available());
    uint8_t *b, *e;
    res->get_empty_buffer(&b, &e);
    if (!owned) {
      EXPECT_EQ(b, storage);
    }
    EXPECT_EQ(e - b, 32);
    res->instrument(&borrowed, &available, &bytes);
    EXPECT_EQ(borrowed, 1);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(bytes, 32u);
    uint8_t *b2, *e2;
    // A second request does not block. It gets a null begin and end.
    res->get_empty_buffer(&b2, &e2);
    EXPECT_EQ(b2, nullptr);
    EXPECT_EQ(e2, nullptr);
    EXPECT_FALSE(res->are_all_buffers_returned());
    res->free_buffer(b);
    EXPECT_TRUE(res->are_all_buffers_returned());
    // Once its buffer comes back, the resource has nothing more to hand out.
    EXPECT_FALSE(res->is_empty_buffer_available());
  }
}

}  // namespace
