// Stand-ins under the DMA pool tests: a host (FakeDmaHost) that plays the
// kernel pool driver - buffers of ordinary aligned memory whose physical
// addresses differ from their process addresses, the "bufinfo" record
// sequence with its end record, the mapping of the buffer read last - and
// counts every mapping and lock so that a test can check all were released;
// a slot registry (FakeSlotRegistry) with a table as large as a test asks;
// and the fixture that installs both inside a fake host tree.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "veva/dma/dma_host.h"
#include "veva/dma/dma_pool.h"
#include "veva/veva_test_support.h"

namespace veva_test {

class FakeDmaHost : public veva::DmaHost {
 public:
  // The board driver's descriptor as the tests give it to the pool.
  static constexpr int kDriverFd = 77;
  // Physical addresses of the driver's buffers start here.
  static constexpr uint64_t kFirstPhysical = 0x2'4000'0000;
  // The driver's first word of a record (an address of its own).
  static constexpr uint64_t kDriverWord = 0xffff'8880'0000'0000;

  ~FakeDmaHost() override {
    for (void* b : m_buffers) std::free(b);
  }

  // The driver keeps `count` buffers of `size` bytes; its sequence stands at
  // record `position` (count is the end record).
  void InstallDriverBuffers(uint32_t count, uint32_t size, uint32_t position = 0) {
    for (uint32_t i = 0; i < count; ++i) {
      void* b = std::aligned_alloc(4096, size);
      m_buffers.push_back(b);
      m_physical.push_back(kFirstPhysical + uint64_t{i} * size);
    }
    m_position = position;
  }
  uint64_t PhysicalOf(uint32_t i) const { return m_physical[i]; }
  void* MemoryOf(uint32_t i) const { return m_buffers[i]; }

  bool ReadTextFile(const std::string& path, std::string& text) override {
    // Every file must exist in the tree, "bufinfo" too.
    if (!DmaHost::ReadTextFile(path, text)) return false;
    if (path.size() < 8 || path.compare(path.size() - 8, 8, "/bufinfo") != 0) return true;
    ++infoReads;
    if (failInfoReadAt >= 0 && infoReads == failInfoReadAt + 1) return false;
    const uint32_t records = static_cast<uint32_t>(m_buffers.size()) + 1;
    char line[64];
    if (m_position == m_buffers.size())
      std::snprintf(line, sizeof line, "badcafe badcafe\n");
    else
      std::snprintf(line, sizeof line, "%lx %lx\n", static_cast<unsigned long>(kDriverWord + m_position),
                    static_cast<unsigned long>(m_physical[m_position]));
    m_last = m_position;
    m_position = (m_position + 1) % records;
    text = line;
    return true;
  }

  void* Map(void* hint, size_t length, int flags, int fd, off_t offset) override {
    if (fd == kDriverFd) {
      driverOffsets.push_back(offset);
      if (failDriverMapAt >= 0 && static_cast<int>(driverOffsets.size()) == failDriverMapAt + 1) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
      if (m_last >= m_buffers.size() || (flags & MAP_SHARED) == 0) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      ++m_mapped[m_buffers[m_last]];
      return m_buffers[m_last];
    }
    void* address = DmaHost::Map(hint, length, flags, fd, offset);
    if (address != MAP_FAILED) ++m_mapped[address];
    return address;
  }

  int Unmap(void* address, size_t length) override {
    auto it = m_mapped.find(address);
    if (it == m_mapped.end()) {
      ++badUnmaps;
      return -1;
    }
    if (--it->second == 0) m_mapped.erase(it);
    bool driverBuffer = false;
    for (void* b : m_buffers) driverBuffer |= b == address;
    return driverBuffer ? 0 : DmaHost::Unmap(address, length);
  }

  // Locks are counted, not taken: the tests map hundreds of pages.
  int Lock(const void* address, size_t) override {
    if (failLockAt >= 0 && locks == failLockAt) {
      errno = ENOMEM;
      return -1;
    }
    ++locks;
    ++m_locked[address];
    return 0;
  }
  int Unlock(const void* address, size_t) override {
    auto it = m_locked.find(address);
    if (it == m_locked.end()) {
      ++badUnmaps;
      return -1;
    }
    if (--it->second == 0) m_locked.erase(it);
    return 0;
  }

  uint64_t HugePageSize() override { return hugePageSize; }
  uint64_t PremappedBytes() override { return premappedBytes; }

  size_t LiveMappings() const { return m_mapped.size(); }
  size_t LiveLocks() const { return m_locked.size(); }

  std::vector<off_t> driverOffsets;
  int infoReads = 0;
  int failInfoReadAt = -1;
  int failDriverMapAt = -1;
  int failLockAt = -1;
  int locks = 0;
  int badUnmaps = 0;
  uint64_t hugePageSize = 2 << 20;
  uint64_t premappedBytes = 0;

 private:
  std::vector<void*> m_buffers;
  std::vector<uint64_t> m_physical;
  uint32_t m_position = 0;
  uint32_t m_last = ~0u;
  std::map<const void*, int> m_mapped;
  std::map<const void*, int> m_locked;
};

class FakeSlotRegistry : public veva::DmaSlotRegistry {
 public:
  explicit FakeSlotRegistry(size_t slots = 1024) : held(slots, false) {}
  int RequestBuffer(int) override {
    for (size_t i = 0; i < held.size(); ++i) {
      if (!held[i]) {
        held[i] = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void ReturnBuffer(int, int slot) override {
    if (slot < 0 || static_cast<size_t>(slot) >= held.size() || !held[static_cast<size_t>(slot)]) {
      ++badReturns;
      return;
    }
    held[static_cast<size_t>(slot)] = false;
  }
  size_t Held() const {
    size_t n = 0;
    for (bool h : held) n += h ? 1 : 0;
    return n;
  }
  std::vector<bool> held;
  int badReturns = 0;
};

// Installs the fake host and registry; after each test shuts every pool down
// and checks that every mapping, lock and slot came back.
class DmaPoolTest : public HardwareLayerTest {
 protected:
  void SetUp() override {
    HardwareLayerTest::SetUp();
    veva::SetDmaHostForTesting(&host);
    veva::SetDmaSlotRegistry(&registry);
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    veva::DmaPool::Shutdown();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.LiveMappings(), 0u) << "mappings left";
    EXPECT_EQ(host.LiveLocks(), 0u) << "locks left";
    EXPECT_EQ(host.badUnmaps, 0) << "releases of what was not held";
    EXPECT_EQ(registry.Held(), 0u) << "slots left";
    EXPECT_EQ(registry.badReturns, 0);
    veva::SetDmaSlotRegistry(nullptr);
    veva::SetDmaHostForTesting(nullptr);
    HardwareLayerTest::TearDown();
  }
  // A kernel pool directory for `pool` with these files.
  void PutDriverPool(unsigned pool, const std::string& bufnr, const std::string& bufsize) {
    const std::string dir = "/sys/kernel/VARDEX/pool" + std::to_string(pool);
    if (!bufnr.empty()) Put(dir + "/bufnr", bufnr);
    if (!bufsize.empty()) Put(dir + "/bufsize", bufsize);
    Put(dir + "/bufinfo", "");
  }

  FakeDmaHost host;
  FakeSlotRegistry registry;
};

}  // namespace veva_test
