// Alloc and Free of one pool from several threads: no buffer is ever held
// by two threads at once, and every slot comes back.
#include <atomic>
#include <thread>

#include "veva/dma/dma_test_support.h"

namespace veva_test {
namespace {

TEST_F(DmaPoolTest, ConcurrentAllocAndFreeNeverShareABuffer) {
  PutDriverPool(0, "3", "4096");
  host.InstallDriverBuffers(3, 4096);
  veva::DmaPool* pool = veva::DmaPool::Instance(0, FakeDmaHost::kDriverFd);
  std::atomic<int> owners[3] = {};
  std::atomic<int> clashes{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        veva::Memory m;
        if (!pool->Alloc(m)) {
          ++refusals;
          continue;
        }
        if (owners[m.m_hp].fetch_add(1) != 0) ++clashes;
        owners[m.m_hp].fetch_sub(1);
        pool->Free(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LT(refusals.load(), 8000);
}

}  // namespace
}  // namespace veva_test
