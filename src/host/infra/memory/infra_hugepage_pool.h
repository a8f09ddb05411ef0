// infra::HugePagePool: reserves a named set of huge pages for DMA and
// publishes them to other processes.
//
// A pool named N creates one file per page in the hugetlbfs mount
// ("<mount>/N.hp00000", ...), maps each page shared, locks it, learns its
// physical address and NUMA node, and lists the pages in the info file
// "/dev/shm/N.info", one line "%lx %lx %u %d\n" per page (virtual address in
// this process, physical address, page size in bytes, node or -1). Other
// processes find that file with PathForInfo and map the page files by name.
// Page files are created 0600; the info file is written under a temporary
// name (opened with O_NOFOLLOW) and renamed into place, 0644.
//
// Failures never throw: the constructor, Allocate and WriteInfoFile leave the
// text in errorText() and return false; a pool with an error text stays
// unusable. Exceptions come only from PathForPage when no hugetlbfs mount
// exists and from a malformed node number in numa_maps. Progress goes to the
// system log under the identity "vardexd_hp".
//
// Lifetime: the destructor unlocks, unmaps and deletes the pages and deletes
// the info file. One thread builds, uses and destroys a pool; pools of
// different names may live in different threads.
//
// Test seam: every machine fact (the mount, page size and counts, physical
// addresses, numa_maps, the info directory) comes from a HugePageEnvironment,
// process-wide and replaceable with SetEnvironmentForTesting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace infra {

struct hugepage_t {
  void* vaddr;
  uint64_t paddr;
  uint32_t size;
  int32_t node;  // -1 until found
};

// Letters, digits and '_' only (an empty name passes).
[[nodiscard]] bool NameIsValid(const std::string& name);

// Translates virtual addresses of this process into physical ones; 0 when
// it cannot.
class PhysAddrTranslator {
 public:
  virtual ~PhysAddrTranslator() = default;
  [[nodiscard]] virtual uint64_t PhysAddrFor(const void* vaddr) const = 0;
};

// The machine facts a pool relies on. The default reads them through the
// Linux queries (/proc/mounts, /proc/meminfo, sysfs, /proc/self/pagemap,
// /proc/self/numa_maps) and uses "/dev/shm/" for info files.
class HugePageEnvironment {
 public:
  virtual ~HugePageEnvironment() = default;
  [[nodiscard]] virtual bool GetHugePageRootInfo(std::string& mountPoint, std::string& options);
  [[nodiscard]] virtual uint32_t GetHugePageSize();
  [[nodiscard]] virtual bool GetHugePageStatus(uint32_t& total, uint32_t& free);
  [[nodiscard]] virtual std::unique_ptr<PhysAddrTranslator> OpenTranslator();
  [[nodiscard]] virtual std::string NumaMapsPath();
  // Directory of info files, ending in "/".
  [[nodiscard]] virtual std::string InfoDirectory();
};

class HugePagePool {
 public:
  // Validates the name, removes stale page files of the name, then Allocate
  // and, when that succeeds, WriteInfoFile. requestedMB < 0 takes every free
  // huge page.
  HugePagePool(const char* name, int32_t requestedMB);
  // The same without the removal of stale page files.
  HugePagePool(const std::string& name, int32_t requestedMB);
  ~HugePagePool();
  HugePagePool(const HugePagePool&) = delete;
  HugePagePool& operator=(const HugePagePool&) = delete;

  [[nodiscard]] bool Allocate();
  [[nodiscard]] bool WriteInfoFile();
  // Unlocks, unmaps and deletes every page; may run more than once.
  void Deallocate();

  [[nodiscard]] static std::string PathForInfo(const char* name);
  [[nodiscard]] std::string PathForInfo() const { return PathForInfo(m_name.c_str()); }
  // Assertion "false" -- "Huge page filesystem not found or mounted" when no
  // hugetlbfs mount exists.
  [[nodiscard]] static std::string PathForPage(const char* name, uint32_t index);
  [[nodiscard]] std::string PathForPage(uint32_t index) const { return PathForPage(m_name.c_str(), index); }
  // MiB reserved by every successful Allocate of the process (never decreases).
  [[nodiscard]] static uint32_t GetAllocatedMemMB() { return allocatedMemMB.load(); }

  const std::string& name() const { return m_name; }
  const std::string& errorText() const { return m_errorText; }
  const std::vector<hugepage_t>& pages() const { return m_pages; }

  // Replaces the process-wide environment (null restores the default).
  // Not for use while pools exist.
  static void SetEnvironmentForTesting(HugePageEnvironment* env);

 private:
  void RemoveStalePageFiles();
  void ReadNumaNodes(HugePageEnvironment& env);

  std::string m_name;
  int32_t m_requestedMB;
  int m_infoFd = -1;
  std::string m_errorText;
  std::vector<hugepage_t> m_pages;

  static std::atomic<uint32_t> allocatedMemMB;
};

}  // namespace infra
