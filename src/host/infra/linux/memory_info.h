// Memory facts for code that pins buffers for DMA: kernel page size and
// page arithmetic, huge-page size and counts (whole machine or one NUMA
// node), the hugetlbfs mount, physical addresses of virtual ones, and the
// VFIO driver's state.
//
// Files are read under the roots of system_roots.h. Every query reports
// failure through its result (0, false or an empty string); the one
// exception is a huge-page size whose unit is not b, kB or MB, which is an
// infrastructure error (infra::InfraException). The free functions keep no
// state and are thread-safe; one AddressTranslator may be used by several
// threads (each translation is a single positioned read).
#pragma once

#include <cstdint>
#include <string>

namespace infra {

[[nodiscard]] int64_t GetKernelPageSize();
// size rounded up to the next page multiple (modulo 2^32 in the 32-bit form).
[[nodiscard]] uint32_t RoundupToKernelPageSize(uint32_t size);
[[nodiscard]] uint64_t RoundupToKernelPageSize(uint64_t size);

// Physical addresses from <proc>/self/pagemap. Owns the descriptor.
class AddressTranslator {
 public:
  AddressTranslator();
  ~AddressTranslator();
  AddressTranslator(const AddressTranslator&) = delete;
  AddressTranslator& operator=(const AddressTranslator&) = delete;

  // 0 when the page map is not open, the page is not present, or frame
  // numbers are hidden from this process.
  [[nodiscard]] uint64_t PhysAddrFor(const void* virtualAddress) const;

 private:
  int m_fd = -1;
  uint32_t m_pageSize = 0;
};

// Huge page size in bytes from meminfo, or 0.
[[nodiscard]] uint32_t GetHugePageSize();
// Total and free huge pages of node (negative: the whole machine); true when
// both counts were found (an output found before a false result keeps its
// value).
[[nodiscard]] bool GetHugePageStatusForNode(int node, uint32_t& total, uint32_t& free);
[[nodiscard]] bool GetHugePageStatus(uint32_t& total, uint32_t& free);
// Mount point and options of the first hugetlbfs mount.
[[nodiscard]] bool GetHugePageRootInfo(std::string& mountPoint, std::string& options);

[[nodiscard]] bool VfioDriverPresent();
[[nodiscard]] std::string VfioDriverVersion();
[[nodiscard]] bool VfioDriverNoIommuMode();

}  // namespace infra
