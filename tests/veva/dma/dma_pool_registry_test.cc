// The kernel-driver pool over the inter-process registry of boards (a
// segment of the test's own): Alloc claims the board's slot for this
// process, Free releases it, and a full board refuses.
#include <unistd.h>

#include "veva/dma/dma_test_support.h"
#include "veva/veva_registry_support.h"

namespace veva_test {
namespace {

class DmaPoolRegistryTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    veva::SetDmaHostForTesting(&host);
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    veva::DmaPool::Shutdown();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.LiveMappings(), 0u);
    veva::SetDmaHostForTesting(nullptr);
    RegistryTest::TearDown();
  }
  FakeDmaHost host;
};

TEST_F(DmaPoolRegistryTest, SlotsAreClaimedAndReturnedInTheSharedRegistry) {
  Put("/sys/kernel/VARDEX/pool2/bufnr", "2\n");
  Put("/sys/kernel/VARDEX/pool2/bufsize", "4096\n");
  Put("/sys/kernel/VARDEX/pool2/bufinfo", "");
  rec().boards[2].bufnr = 2;
  Register(::getpid());
  host.InstallDriverBuffers(2, 4096);
  veva::DmaPool* pool = veva::DmaPool::Instance(2, FakeDmaHost::kDriverFd);
  veva::Memory a;
  veva::Memory b;
  veva::Memory c;
  ASSERT_TRUE(pool->Alloc(a));
  ASSERT_TRUE(pool->Alloc(b));
  EXPECT_EQ(rec().boards[2].bufowner[0], ::getpid());
  EXPECT_EQ(rec().boards[2].bufowner[1], ::getpid());
  EXPECT_FALSE(pool->Alloc(c)) << "the board's two slots are held";
  pool->Free(a);
  EXPECT_EQ(rec().boards[2].bufowner[0], 0);
  pool->Free(b);
  EXPECT_EQ(rec().boards[2].bufowner[1], 0);
}

}  // namespace
}  // namespace veva_test
