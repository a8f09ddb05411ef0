// The DMA pool table and the kernel pool driver's backing over a fake host
// tree, and the runtime's buffer objects over host memory.
#include <cstring>

#include "veva/dma/dma_test_support.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_boardmanager.h"

namespace veva_test {
namespace {

using veva::DmaPool;
using veva::Memory;

// Source path that ExpectVevaError expects in every error report raised by the pool.
const std::string kDmaFile = "src/host/veva/veva_dmapool";
// Two 4096-byte kernel pages, a valid buffer size for the kernel pool.
constexpr uint32_t kSize = 8192;

// Indexes 0 to 7 are accepted. A handle combined with an index or descriptor of 0 or more is
// refused.
TEST_F(DmaPoolTest, InstanceRefusesBadIndexesAndHandles) {
  // Static, so its address stays valid as a handle for as long as any pool can hold it.
  static int device;
  struct Case {
    int index;
    int fd;
    void* handle;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {8, 3, nullptr, "Invalid pool index 8, max is 8"},
      {-1, 3, nullptr, "Invalid pool index -1, max is 8"},
      {0, -1, &device, "DmaPool index not compatible with DmaPool handle"},
      {-1, 0, &device, "DmaPool index not compatible with DmaPool handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ExpectVevaError([&] { (void)DmaPool::Instance(c.index, c.fd, c.handle); }, kDmaFile, c.tail);
  }
}

// The fake's sequence has records 0 to 3 plus an end record at 4. Starting at 2, resynchronising
// reads 2, 3 and the end, then one record per buffer.
TEST_F(DmaPoolTest, KernelPoolMapsEveryBufferAfterResynchronisingTheSequence) {
  PutDriverPool(3, "4\n", "8192\n");
  // Another reader left the driver's sequence at its third buffer.
  host.InstallDriverBuffers(4, kSize, 2);
  DmaPool* pool = DmaPool::Instance(3, FakeDmaHost::kDriverFd);
  ASSERT_NE(pool, nullptr);
  // The same index returns the pool already built, without reading bufinfo again.
  EXPECT_EQ(DmaPool::Instance(3, FakeDmaHost::kDriverFd), pool);
  EXPECT_EQ(pool->GetNumBuffers(), 4u);
  EXPECT_EQ(pool->GetBufferSize(), kSize);
  EXPECT_EQ(pool->GetInstance(), 3);
  EXPECT_EQ(pool->GetPath(), root() + "/sys/kernel/VARDEX/pool3");
  // Resync read records 2, 3 and the end record, then the four buffers; a
  // second Instance read nothing.
  EXPECT_EQ(host.infoReads, 3 + 4);
  for (uint32_t i = 0; i < 4; ++i) {
    // The fake maps the buffer of the record read last. Addresses therefore match per index only
    // if each buffer is mapped right after its record is read.
    EXPECT_EQ(pool->buffers()[i].va, host.MemoryOf(i)) << i;
    EXPECT_EQ(pool->buffers()[i].pa, host.PhysicalOf(i)) << i;
  }
  // One page as the offset, whatever the index.
  EXPECT_THAT(host.driverOffsets, testing::Each(4096));
  EXPECT_EQ(host.driverOffsets.size(), 4u);
}

TEST_F(DmaPoolTest, AllocHandsOutSlotsAndFreeGivesThemBack) {
  PutDriverPool(0, "3", "8192");
  host.InstallDriverBuffers(3, kSize);
  DmaPool* pool = DmaPool::Instance(0, FakeDmaHost::kDriverFd);
  Memory a;
  Memory b;
  ASSERT_TRUE(pool->Alloc(a));
  ASSERT_TRUE(pool->Alloc(b));
  EXPECT_EQ(a.m_va, host.MemoryOf(0));
  EXPECT_EQ(a.m_pa, host.PhysicalOf(0));
  // The fake's physical addresses start at 0x2'4000'0000, apart from the aligned_alloc memory.
  EXPECT_NE(reinterpret_cast<uint64_t>(a.m_va), a.m_pa);
  EXPECT_EQ(a.m_size, kSize);
  EXPECT_EQ(a.m_hp, 0);
  // A kernel-pool buffer has no buffer object, so m_bo stays all ones.
  EXPECT_EQ(a.m_bo, 0xFFFFFFFFu);
  EXPECT_EQ(b.m_hp, 1);
  EXPECT_EQ(b.m_pa, host.PhysicalOf(1));
  // The buffer is the driver's memory: what the process writes is there.
  std::memset(b.m_va, 0x5a, kSize);
  EXPECT_EQ(static_cast<uint8_t*>(host.MemoryOf(1))[kSize - 1], 0x5a);

  pool->Free(a);
  EXPECT_FALSE(registry.held[0]);
  Memory again;
  ASSERT_TRUE(pool->Alloc(again));
  // The fake registry hands out its lowest free slot, so the freed slot 0 comes back first.
  EXPECT_EQ(again.m_hp, 0);
  // A record the pool does not know is ignored; one it knows but this
  // process does not hold fails naming the buffer.
  pool->Free(Memory(nullptr, 0x1234, kSize));
  Memory third;
  // Slots 0 and 1 are held by `again` and b, so this Alloc gets slot 2.
  ASSERT_TRUE(pool->Alloc(third));
  pool->Free(third);
  ExpectVevaError([&] { pool->Free(third); }, kDmaFile, "m_bufs[i].allocated -- Buffer 2 not previously allocated");

  // Deinit with buffers held is refused and names the directory.
  ExpectVevaError([&] { pool->Deinit(); }, kDmaFile,
                  "Delete DMA buffer pool " + root() + "/sys/kernel/VARDEX/pool0 while in use");
  pool->Free(again);
  pool->Free(b);
  // Once every buffer is freed, Deinit succeeds and unmaps all of them.
  pool->Deinit();
  EXPECT_EQ(pool->GetBufferSize(), 0u);
  EXPECT_EQ(host.LiveMappings(), 0u);
}

// The registry's third free slot is 2, but the pool has only two buffers. Alloc returns that slot
// and reports failure.
TEST_F(DmaPoolTest, RegistrySlotsBeyondThePoolAreGivenBackNotUsed) {
  PutDriverPool(1, "2", "8192");
  host.InstallDriverBuffers(2, kSize);
  DmaPool* pool = DmaPool::Instance(1, FakeDmaHost::kDriverFd);
  Memory a;
  Memory b;
  ASSERT_TRUE(pool->Alloc(a));
  ASSERT_TRUE(pool->Alloc(b));
  // The registry still has slots (it counts 1024), the pool has none.
  Memory c(reinterpret_cast<uint8_t*>(0x1), 0x2, 3);
  EXPECT_FALSE(pool->Alloc(c));
  EXPECT_EQ(c.m_pa, 0x2u) << "a refused Alloc leaves the record untouched";
  EXPECT_EQ(registry.Held(), 2u) << "slot 2 was given back";
  pool->Free(a);
  pool->Free(b);
}

TEST_F(DmaPoolTest, FullRegistryMakesAllocReturnFalse) {
  // A one-slot registry with its slot held, so RequestBuffer returns -1 at once.
  registry.held.assign(1, true);
  PutDriverPool(0, "2", "8192");
  host.InstallDriverBuffers(2, kSize);
  DmaPool* pool = DmaPool::Instance(0, FakeDmaHost::kDriverFd);
  Memory m;
  EXPECT_FALSE(pool->Alloc(m));
  EXPECT_EQ(m.m_va, nullptr);
  // Released so that TearDown finds no held slot.
  registry.held.assign(1, false);
}

TEST_F(DmaPoolTest, BrokenDriverPoolsFailAndReleaseWhatWasMapped) {
  struct Case {
    const char* what;
    std::string bufnr;
    std::string bufsize;
    uint32_t driverBuffers;
    int failInfoReadAt;
    int failMapAt;
    std::string tail;
    std::string printed;
  };
  // In the early-end case, the end record's two fields are printed first in hex, then in decimal.
  // In the unreadable case, the first three reads resynchronise, read 4 gives buffer 0, and read 5
  // fails on buffer 1.
  const std::vector<Case> cases = {
      {"no bufnr", "", "8192", 2, -1, -1, "Unable to read buffer count from pool 2", ""},
      {"no bufsize", "2", "", 2, -1, -1, "Unable to read buffer size from pool 2", ""},
      {"size not a page multiple", "2", "6000", 2, -1, -1,
       "Buffer size 6000 is not a multiple of kernel page size 4096", ""},
      {"no buffers", "0", "8192", 2, -1, -1, "pool 2 has no buffer in it", ""},
      // The driver has two buffers but claims three: the end record comes
      // where the third was expected.
      {"end record early", "3", "8192", 2, -1, -1, "Invalid buffer received",
       "Received invalid buffer #2: 0xbadcafe, 195939070\n"},
      {"record unreadable", "2", "8192", 2, 4, -1, "Unable to read buffer 1 info from pool 2", ""},
      {"mapping refused", "2", "8192", 2, -1, 1, "Unable to mmap buffer 1: Cannot allocate memory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Destroying and rebuilding the host in place resets its buffers, counters and fault settings
    // for each case.
    host.~FakeDmaHost();
    new (&host) FakeDmaHost();
    const std::string dir = root() + "/sys/kernel/VARDEX/pool2";
    // PutDriverPool skips empty contents, so these stale files are removed to make a case truly
    // lack them.
    std::remove((dir + "/bufnr").c_str());
    std::remove((dir + "/bufsize").c_str());
    PutDriverPool(2, c.bufnr, c.bufsize);
    host.InstallDriverBuffers(c.driverBuffers, kSize);
    host.failInfoReadAt = c.failInfoReadAt;
    host.failDriverMapAt = c.failMapAt;
    const std::string printed =
        ExpectVevaError([&] { (void)DmaPool::Instance(2, FakeDmaHost::kDriverFd); }, kDmaFile, c.tail);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(host.LiveMappings(), 0u) << "a failed pool unmaps what it mapped";
    // The cleanup after a failure must never release a mapping twice or release one that was not
    // made.
    EXPECT_EQ(host.badUnmaps, 0);
  }
  // The slot stayed empty: a working driver now gives a pool.
  host.~FakeDmaHost();
  new (&host) FakeDmaHost();
  PutDriverPool(2, "2", "8192");
  host.InstallDriverBuffers(2, kSize);
  EXPECT_EQ(DmaPool::Instance(2, FakeDmaHost::kDriverFd)->GetNumBuffers(), 2u);
}

TEST_F(DmaPoolTest, ShutdownWithABufferHeldLeavesItsMappingToTheHolder) {
  PutDriverPool(4, "2", "8192");
  host.InstallDriverBuffers(2, kSize);
  Memory held;
  ASSERT_TRUE(DmaPool::Instance(4, FakeDmaHost::kDriverFd)->Alloc(held));
  testing::internal::CaptureStdout();
  DmaPool::Shutdown();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("while in use"));
  // The held buffer keeps every mapping of its pool alive after Shutdown.
  EXPECT_EQ(host.LiveMappings(), 2u) << "the holder still uses the buffers";
  std::memset(held.m_va, 0, held.m_size);
  // What the holder gives back by itself.
  for (uint32_t i = 0; i < 2; ++i) host.Unmap(host.MemoryOf(i), kSize);
  registry.ReturnBuffer(4, held.m_hp);
}

TEST_F(DmaPoolTest, PoolFilesAreReadAndWrittenInTheDirectory) {
  PutDriverPool(0, "1", "4096");
  host.InstallDriverBuffers(1, 4096);
  DmaPool* pool = DmaPool::Instance(0, FakeDmaHost::kDriverFd);
  ASSERT_TRUE(pool->WritePoolFile("bufnr", "7"));
  uint32_t value = 0;
  ASSERT_TRUE(pool->ReadPoolFile("bufnr", value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(pool->ReadPoolFile("missing", value));
  // ResetAll leaves the pool's buffer count unchanged.
  DmaPool::ResetAll();
  EXPECT_EQ(pool->GetNumBuffers(), 1u);
}

TEST_F(DmaPoolTest, FirstPoolInstallsItsResetAsTheBoardManagersHook) {
  static int device;
  (void)veva::SetDmaPoolResetHook(nullptr);
  (void)DmaPool::Instance(&device);
  // Board resets (BoardManager::ResetBoards) call this hook.
  const veva::DmaPoolResetHook hook = veva::SetDmaPoolResetHook(nullptr);
  // The hook that the first Instance installed is ResetAll.
  EXPECT_EQ(hook, &DmaPool::ResetAll);
  (void)veva::SetDmaPoolResetHook(hook);
}

TEST_F(DmaPoolTest, RuntimePoolMakesOneBufferObjectPerAlloc) {
  static int first;
  static int second;
  // Given a handle, Instance builds a runtime pool of 400 buffers of 2 MiB as instance 0, which
  // has no directory path.
  DmaPool* pool = DmaPool::Instance(&first);
  EXPECT_EQ(DmaPool::Instance(&second), pool) << "the first handle's pool stays";
  EXPECT_EQ(pool->GetNumBuffers(), 400u);
  EXPECT_EQ(pool->GetBufferSize(), 0x200000u);
  EXPECT_EQ(pool->GetInstance(), 0);
  ExpectVevaError([&] { (void)pool->GetPath(); }, kDmaFile,
                  "m_xclDeviceHandle == XRT_NULL_HANDLE -- Not compatible with XRT");
  Memory a;
  Memory b;
  ASSERT_TRUE(pool->Alloc(a));
  ASSERT_TRUE(pool->Alloc(b));
  // Runtime buffers have no slot index; each Alloc makes its own buffer object.
  EXPECT_EQ(a.m_hp, -1);
  EXPECT_NE(a.m_bo, b.m_bo);
  EXPECT_NE(a.m_pa, b.m_pa);
  EXPECT_NE(reinterpret_cast<uint64_t>(a.m_va), a.m_pa);
  EXPECT_EQ(a.m_size, 0x200000u);
  std::memset(a.m_va, 1, a.m_size);
  EXPECT_EQ(veva::HostBufferObjectsLive(), 2u);
  EXPECT_EQ(registry.Held(), 0u) << "runtime buffers bypass the registry";
  pool->Free(a);
  pool->Free(b);
  EXPECT_EQ(veva::HostBufferObjectsLive(), 0u);
}

// Each fault setting fails a different step of Alloc: the first makes Alloc return false, and the
// other two raise errors. In every case the buffer object is freed, leaving none live.
TEST_F(DmaPoolTest, RuntimeRefusalsFreeTheObject) {
  static int device;
  DmaPool* pool = DmaPool::Instance(&device);
  Memory m;
  veva::SetHostBufferObjectFaults({true, false, false});
  EXPECT_FALSE(pool->Alloc(m));
  veva::SetHostBufferObjectFaults({false, true, false});
  ExpectVevaError([&] { (void)pool->Alloc(m); }, kDmaFile, "Unable to get buffer object properties");
  veva::SetHostBufferObjectFaults({false, false, true});
  ExpectVevaError([&] { (void)pool->Alloc(m); }, kDmaFile, "Unable to map buffer object");
  veva::SetHostBufferObjectFaults({});
  EXPECT_EQ(veva::HostBufferObjectsLive(), 0u);
}

}  // namespace
}  // namespace veva_test
