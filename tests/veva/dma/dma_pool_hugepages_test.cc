// The huge-page backing of the DMA pool on a stand-in for hugetlbfs: a
// folder of sparse page files under the platform root, named in the fake
// mount table, described by the info file of the huge-page pool.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "veva/dma/dma_test_support.h"
#include "veva/dma/fake_vfio_kernel.h"
#include "veva/dma/vfio/vfio_driver.h"

namespace veva_test {
namespace {

using veva::DmaPool;
using veva::Memory;

// Source path that ExpectVevaError expects in every error report raised by the pool.
const std::string kDmaFile = "src/host/veva/veva_dmapool";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Described addresses: far from anything the process maps by itself.
constexpr uint64_t kDescribedBase = 0x6000'0000'0000;
// Physical address of described page 0. Page p sits at kPhysicalBase + p * size.
constexpr uint64_t kPhysicalBase = 0x1'0000'0000;

// Turns huge pages on and writes a mount table whose second line puts hugetlbfs at /mnt/huge. It
// also creates that folder under the root. Each test then calls Describe, or writes its own info
// file, before it asks for a pool.
class HugePagePoolTest : public DmaPoolTest {
 protected:
  void SetUp() override {
    DmaPoolTest::SetUp();
    veva::g_useHugePages = 1;
    // MissingMountOrInfoFileFails drops the hugetlbfs line from this table to reach the
    // not-mounted error.
    Put("/proc/mounts", "proc /proc proc rw 0 0\nnone /mnt/huge hugetlbfs rw,pagesize=2M 0 0\n");
    MakeDirs("/mnt/huge");
  }
  std::string PageFile(unsigned page) {
    char name[32];
    // The page index is padded to five digits under root(). For example, page 405 gives
    // /mnt/huge/vardexd.hp00405.
    std::snprintf(name, sizeof name, "/mnt/huge/vardexd.hp%05u", page);
    return root() + name;
  }
  // Describes `pages` pages of `size` bytes and makes the files of pages
  // [firstFile, lastFile) (sparse: nothing is written).
  void Describe(unsigned pages, uint64_t size, unsigned firstFile, unsigned lastFile, const std::string& extra = "") {
    // The fake host returns this value from HugePageSize(), so the described size and the size the
    // pool expects agree.
    host.hugePageSize = size;
    std::string info;
    // Each line gives the described address and the physical address in hex, the size in decimal,
    // and a last field of 0. For example, with 2 MiB pages, p = 3 gives "600000600000 100600000
    // 2097152 0".
    for (unsigned p = 0; p < pages; ++p) {
      char line[96];
      std::snprintf(line, sizeof line, "%lx %lx %lu %d\n", static_cast<unsigned long>(kDescribedBase + p * size),
                    static_cast<unsigned long>(kPhysicalBase + p * size), static_cast<unsigned long>(size), 0);
      info += line;
    }
    // The extra text goes after the generated lines, so a case can follow a valid description with
    // an empty, unparsable or oddly sized line.
    Put("/dev/shm/vardexd.info", info + extra);
    // Only pages in [firstFile, lastFile) get files. The tests give files only to the run of pages
    // the requested pool uses.
    for (unsigned p = firstFile; p < lastFile; ++p) MakePageFile(p, size);
  }
  void MakePageFile(unsigned page, uint64_t size) {
    // O_TRUNC lets a later Describe recreate a file at the same sparse length.
    const int fd = ::open(PageFile(page).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the full page length without writing anything, so reads within the file
    // return zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // The first bytes of a page file, as another process would see them.
  uint32_t FileWord(unsigned page, uint64_t offset) {
    // pread goes through a descriptor of its own. A match therefore shows that the pool's mapping
    // writes into the page file.
    uint32_t word = 0;
    const int fd = ::open(PageFile(page).c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, &word, sizeof word, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof word));
    ::close(fd);
    return word;
  }
};

// There are 800 described pages, with files only for pages 400 to 799. Pool 1 uses the second run
// of 400, so buffer i is page 400 + i. For example, buffer 5 has physical address 0x100000000 +
// 405 * 2 MiB.
TEST_F(HugePagePoolTest, TwoMegabytePagesGiveFourHundredBuffersFromThePoolsOwnRun) {
  Describe(800, 2 * kMiB, 400, 800);
  DmaPool* pool = DmaPool::Instance(1, -1);
  ASSERT_EQ(pool->GetNumBuffers(), 400u);
  EXPECT_EQ(pool->GetBufferSize(), 2 * kMiB);
  // hugePages() lists all 800 described pages, yet only the 400 pages of this pool are locked.
  EXPECT_EQ(pool->hugePages().size(), 800u);
  EXPECT_EQ(host.locks, 400);
  for (unsigned i : {0u, 5u, 399u}) {
    const auto& buffer = pool->buffers()[i];
    EXPECT_EQ(buffer.pa, kPhysicalBase + (400 + i) * 2 * kMiB) << i;
  }
  // Buffer 5 is page file 405: a word written there is in that file.
  Memory m;
  // Six Allocs take slots 0 to 5 in order, so the last record is buffer 5.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool->Alloc(m));
  EXPECT_EQ(m.m_hp, 5);
  EXPECT_EQ(m.m_pa, kPhysicalBase + 405 * 2 * kMiB);
  const uint32_t marker = 0xfeedf00d;
  // Offset 64 in the buffer is offset 64 in file 405, because one 2 MiB page is one buffer.
  std::memcpy(m.m_va + 64, &marker, sizeof marker);
  EXPECT_EQ(FileWord(405, 64), marker);
  // Each record carries only the physical address. TearDown's check that no slot is left held
  // shows this is enough for Free to find each buffer.
  for (int i = 0; i < 6; ++i) pool->Free(Memory(nullptr, pool->buffers()[static_cast<size_t>(i)].pa, 0));
}

TEST_F(HugePagePoolTest, OneGigabytePageGivesFiveHundredTwelveBuffers) {
  // There are two 1 GiB pages, and only page 1 has a file. Pool 1 uses page 1 and cuts it into 1
  // GiB / 2 MiB = 512 buffers.
  Describe(2, kGiB, 1, 2);
  DmaPool* pool = DmaPool::Instance(1, -1);
  ASSERT_EQ(pool->GetNumBuffers(), 512u);
  // Buffer k sits at kPhysicalBase + 1 GiB + k * 2 MiB. For example, k = 511 gives 0x140000000 +
  // 0x3FE00000 = 0x17FE00000.
  for (unsigned k : {0u, 1u, 2u, 511u})
    EXPECT_EQ(pool->buffers()[k].pa, kPhysicalBase + kGiB + k * 2 * kMiB) << k;
  // All 512 buffers lie in one mapping of the page, so their process addresses are contiguous.
  EXPECT_EQ(pool->buffers()[511].va, pool->buffers()[0].va + 511 * 2 * kMiB);
  const uint32_t marker = 0x600dcafe;
  std::memcpy(pool->buffers()[2].va, &marker, sizeof marker);
  // Buffer 2 starts 2 * 2 MiB = 4 MiB into the page, so the marker is at that offset in file 1.
  EXPECT_EQ(FileWord(1, 4 * kMiB), marker);
}

// Describe makes no page files here. Each case must therefore fail on the description itself, and
// must leave no mapping behind.
TEST_F(HugePagePoolTest, DescriptionsThatDoNotFitFailWithTheirMessage) {
  struct Case {
    const char* what;
    int pool;
    unsigned pages;
    std::string extra;   // appended to the description
    std::string tail;
  };
  // Pool 1 needs 800 pages because its run follows pool 0's 400. In the empty-line case, the line
  // after the blank one is not counted, so only 399 pages are found.
  const std::vector<Case> cases = {
      {"too few pages", 1, 799, "", "Found 799 huge pages bit need at least 800 for pool 1"},
      {"an empty line ends the description", 0, 399, "\n7f0000000000 100000000 2097152 0\n",
       "Found 399 huge pages bit need at least 400 for pool 0"},
      {"line that does not parse", 0, 400, "7f0000000000 zz\n", "Unable to parse line: '7f0000000000 zz'"},
      {"page of 3 MiB", 0, 400, "7f0000000000 100000000 3145728 0\n",
       "huge page size 3145728 is not a multiple of the expected pool buffer size 2097152"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Describe(c.pages, 2 * kMiB, 0, 0, c.extra);
    // Each failing Instance must leave the slot empty so the next case can try again.
    ExpectVevaError([&] { (void)DmaPool::Instance(c.pool, -1); }, kDmaFile, c.tail);
    EXPECT_EQ(host.LiveMappings(), 0u);
  }
  // The page files: the first one missing.
  Describe(400, 2 * kMiB, 1, 400);
  ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                  "open " + PageFile(0) + " failed: No such file or directory");
  // A page file that is a link is not followed.
  ASSERT_EQ(::symlink(PageFile(1).c_str(), PageFile(0).c_str()), 0);
  ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                  "open " + PageFile(0) + " failed: Too many levels of symbolic links");
}

// The mount table from SetUp is present but no info file is. The second call fails on the mount
// even though the info file is still missing, so the mount is checked first.
TEST_F(HugePagePoolTest, MissingMountOrInfoFileFails) {
  ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                  "Unable to open file " + root() + "/dev/shm/vardexd.info: No such file or directory");
  Put("/proc/mounts", "proc /proc proc rw 0 0\n");
  ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                  "Huge page filsystem 'hugetlbfs' not found or not mounted");
}

TEST_F(HugePagePoolTest, InfoFileThatIsALinkIsNotFollowed) {
  // A valid description and its page files, reachable only through a link.
  Describe(400, 2 * kMiB, 0, 400);
  const std::string info = root() + "/dev/shm/vardexd.info";
  // The contents stay valid, but the info file's own path is now a link.
  ASSERT_EQ(::rename(info.c_str(), (info + ".elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((info + ".elsewhere").c_str(), info.c_str()), 0);
  ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                  "Unable to open file " + info + ": Too many levels of symbolic links");
  EXPECT_EQ(host.LiveMappings(), 0u);
}

// Lock fails once three locks have succeeded, so page #3 fails. The three pages already locked
// must be unlocked and every page unmapped.
TEST_F(HugePagePoolTest, LockFailureReleasesThePagesMappedSoFar) {
  Describe(400, 2 * kMiB, 0, 400);
  host.failLockAt = 3;
  ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                  "Failed to lock huge page #3: Cannot allocate memory");
  EXPECT_EQ(host.LiveMappings(), 0u);
  EXPECT_EQ(host.LiveLocks(), 0u);
}

TEST_F(HugePagePoolTest, PageMappedElsewhereIsUsedAtItsNewAddress) {
  // Page 0 is described at an address this process already uses.
  void* taken = ::mmap(nullptr, 2 * kMiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(taken, MAP_FAILED);
  Describe(400, 2 * kMiB, 0, 400);
  std::string info = runfold_test::ReadFile(root() + "/dev/shm/vardexd.info");
  char first[32];
  std::snprintf(first, sizeof first, "%lx", static_cast<unsigned long>(kDescribedBase));
  char moved[32];
  std::snprintf(moved, sizeof moved, "%lx", reinterpret_cast<unsigned long>(taken));
  // Only the first line starts with kDescribedBase's hex text, so just page 0's address is
  // rewritten.
  info.replace(0, std::strlen(first), moved);
  Put("/dev/shm/vardexd.info", info);
  DmaPool* pool = DmaPool::Instance(0, -1);
  // The pool cannot have page 0 at the taken address. It records the address it got in
  // hugePages()[0], and buffer 0 uses it.
  EXPECT_NE(pool->buffers()[0].va, taken);
  EXPECT_EQ(pool->hugePages()[0].va, pool->buffers()[0].va);
  const uint32_t marker = 0x12345678;
  std::memcpy(pool->buffers()[0].va, &marker, sizeof marker);
  EXPECT_EQ(FileWord(0, 0), marker);
  ::munmap(taken, 2 * kMiB);
}

// Unlike Describe, each line here gives the address where this process has already mapped the
// page, and a last field of -1.
TEST_F(HugePagePoolTest, PremappedPagesStayWithTheirOwnerAfterDeinit) {
  // This process's own huge-page pool holds the pages: they are mapped here
  // at the described addresses.
  host.hugePageSize = 2 * kMiB;
  std::vector<void*> own;
  std::string info;
  for (unsigned p = 0; p < 400; ++p) {
    MakePageFile(p, 2 * kMiB);
    const int fd = ::open(PageFile(p).c_str(), O_RDWR);
    void* va = ::mmap(nullptr, 2 * kMiB, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(va, MAP_FAILED);
    own.push_back(va);
    char line[96];
    std::snprintf(line, sizeof line, "%lx %lx %lu %d\n", reinterpret_cast<unsigned long>(va),
                  static_cast<unsigned long>(kPhysicalBase + p * 2 * kMiB), static_cast<unsigned long>(2 * kMiB), -1);
    info += line;
  }
  Put("/dev/shm/vardexd.info", info);

  // The pool needs 400 pages * 2 MiB = 838860800 bytes. The host reports only 512 MiB = 536870912,
  // so the pool refuses and prints both sizes.
  host.premappedBytes = 512 * kMiB;
  std::string out = ExpectVevaError([&] { (void)DmaPool::Instance(0, -1); }, kDmaFile,
                                    "allocsize <= premappedSize -- ERROR: Pre-allocated HP Buffers insufficient to "
                                    "match required size!");
  EXPECT_EQ(out, "premappedSize = 536870912, allocsize = 838860800\n");

  // 4 GiB covers 800 MiB. The pool then takes the premapped addresses as they are and locks
  // nothing.
  host.premappedBytes = 4 * kGiB;
  // Captures what the pool prints so it stays out of the test output.
  testing::internal::CaptureStdout();
  DmaPool* pool = DmaPool::Instance(0, -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool->buffers()[7].va, own[7]);
  EXPECT_EQ(host.locks, 0);
  // After Shutdown, a write through the owner's address still reaches file 399, so the pool
  // unmapped none of the owner's pages.
  DmaPool::Shutdown();
  // The owner's mappings are intact.
  const uint32_t marker = 0xabad1dea;
  std::memcpy(own[399], &marker, sizeof marker);
  EXPECT_EQ(FileWord(399, 0), marker);
  for (void* va : own) ::munmap(va, 2 * kMiB);
}

// Two devices, in groups 30 and 31, are added to a fake VFIO kernel. The pool then runs with this
// driver installed.
TEST_F(HugePagePoolTest, UnderVfioBuffersCarryIovasOfTheirDevicesWindow) {
  FakeVfioKernel kernel;
  veva::VfioDriver vfio(kernel);
  testing::internal::CaptureStdout();
  for (int d = 0; d < 2; ++d) {
    const std::string path = root() + "/sys/bus/pci/devices/0000:0" + std::to_string(d + 3) + ":00.0";
    kernel.devices[path] = FakeVfioDevice::WithExpressCapability(std::to_string(30 + d));
    kernel.groups[std::to_string(30 + d)] = true;
    ASSERT_TRUE(vfio.AddPciDevice(path)) << vfio.m_lastError;
  }
  (void)testing::internal::GetCapturedStdout();
  veva::SetProcessVfioDriverForTesting(&vfio);
  veva::g_useVfioDriver = 1;

  Describe(2, kGiB, 1, 2);
  DmaPool* pool = DmaPool::Instance(1, -1);
  ASSERT_EQ(pool->GetNumBuffers(), 512u);
  // Device 1's window starts at 5 GiB; only the pool's own page is mapped.
  EXPECT_EQ(pool->buffers()[0].pa, 5 * kGiB);
  EXPECT_EQ(pool->buffers()[3].pa, 5 * kGiB + 6 * kMiB);
  // A single VFIO mapping covers the whole 1 GiB page. Its process address is that of buffer 0,
  // the page's start.
  ASSERT_EQ(kernel.mappings.size(), 1u);
  EXPECT_EQ(kernel.mappings.begin()->second.vaddr, reinterpret_cast<uint64_t>(pool->buffers()[0].va));
  DmaPool::Shutdown();
  // Shutdown removes the VFIO mapping.
  EXPECT_TRUE(kernel.mappings.empty());

  // IOVA space is never given back, so the device's window is now used up:
  // a new pool fails instead of handing out buffers outside the window.
  const std::string printed = ExpectVevaError([&] { (void)DmaPool::Instance(1, -1); }, kDmaFile,
                                              "Failed to map huge page #0 for DMA through VFIO");
  // The pool prints why the mapping failed before it raises its error.
  EXPECT_THAT(printed, testing::HasSubstr("WARNING: VFIO memory map failed, IOVA window of device 1 is full\n"));
  EXPECT_TRUE(kernel.mappings.empty());
  veva::SetProcessVfioDriverForTesting(nullptr);
}

}  // namespace
}  // namespace veva_test
