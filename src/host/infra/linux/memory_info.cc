/*
 * Answers memory questions by reading kernel files under the roots from system_roots.h: page size
 * from sysconf, huge-page size and counts from meminfo (machine-wide or per NUMA node), the first
 * hugetlbfs line of mounts, VFIO presence and parameters, and physical addresses through the page
 * map. Each free function opens its file, scans it and returns. AddressTranslator alone keeps
 * state: a page-map descriptor opened in its constructor and closed in its destructor.
 */
#include "infra/linux/memory_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "infra/linux/system_roots.h"
#include "infra/util/string_utils.h"
#include "infra/util/vardex_exception.h"

namespace infra {
namespace {

// Bits 0-54 of a page-map entry hold the page frame number.
constexpr uint64_t kPfnMask = (uint64_t{1} << 55) - 1;

}  // namespace

int64_t GetKernelPageSize() { return sysconf(_SC_PAGESIZE); }

uint32_t RoundupToKernelPageSize(uint32_t size) {
  const auto p = static_cast<uint32_t>(GetKernelPageSize());
  // The mask trick needs a power-of-two page size. With p = 4096 and size = 5000, 5000 + 4095 =
  // 9095, and clearing the low 12 bits gives 8192; a size of 0 stays 0.
  return (size + p - 1) & ~(p - 1);
}

uint64_t RoundupToKernelPageSize(uint64_t size) {
  const auto p = static_cast<uint64_t>(GetKernelPageSize());
  return (size + p - 1) & ~(p - 1);
}

AddressTranslator::AddressTranslator() {
  m_pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // A failed open leaves m_fd at -1, which makes every PhysAddrFor return 0 rather than fail here.
  m_fd = ::open((ProcRoot() + "/self/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
}

AddressTranslator::~AddressTranslator() {
  if (m_fd >= 0) ::close(m_fd);
}

uint64_t AddressTranslator::PhysAddrFor(const void* virtualAddress) const {
  if (m_fd < 0 || m_pageSize == 0) return 0;
  const auto v = reinterpret_cast<uint64_t>(virtualAddress);
  uint64_t entry = 0;
  // The page map holds one 8-byte entry per virtual page; with 4096-byte pages, address 0x5123 is
  // page 5, read at byte offset 40.
  const off_t offset = static_cast<off_t>((v / m_pageSize) * sizeof(entry));
  if (::pread(m_fd, &entry, sizeof(entry), offset) != static_cast<ssize_t>(sizeof(entry))) return 0;
  const uint64_t frame = entry & kPfnMask;
  if (frame == 0) return 0;
  // The frame number gives the page's physical start and the low bits carry over; frame 0x1a with
  // offset 0x123 gives 0x1a123.
  return frame * m_pageSize + v % m_pageSize;
}

uint32_t GetHugePageSize() {
  std::ifstream in(ProcRoot() + "/meminfo");
  if (!in) return 0;
  static const std::string kKey = "hugepagesize:";
  std::string line;
  while (std::getline(in, line)) {
    if (!StringUtils::StartsWithIcmp(line, kKey)) continue;
    const std::string rest = line.substr(kKey.size());
    std::istringstream fields(rest);
    uint32_t number = 0;
    std::string unit;
    // A line such as "Hugepagesize: 2048 kB" gives 2048 and "kB", hence 2048 << 10 = 2097152; a
    // line missing either field yields 0 rather than an exception.
    if (!(fields >> number) || !(fields >> unit)) return 0;
    if (StringUtils::Iequals(unit, "b")) return number;
    if (StringUtils::Iequals(unit, "kb")) return number << 10;
    if (StringUtils::Iequals(unit, "mb")) return number << 20;
    INFRA_THROW("Huge page size not recognized in '", rest, "'");
  }
  return 0;
}

bool GetHugePageStatusForNode(int node, uint32_t& total, uint32_t& free) {
  std::string path = ProcRoot() + "/meminfo";
  std::string prefix;
  if (node >= 0) {
    path = SysRoot() + "/devices/system/node/node" + std::to_string(node) + "/meminfo";
    // Per-node meminfo lines begin with "Node <n> ", which is stripped so the same keys match, as
    // in "Node 0 HugePages_Total: 16".
    prefix = "node " + std::to_string(node) + " ";
  }
  std::ifstream in(path);
  if (!in) return false;
  static const std::string kTotal = "hugepages_total:";
  static const std::string kFree = "hugepages_free:";
  bool seenTotal = false;
  bool seenFree = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!prefix.empty()) {
      if (!StringUtils::StartsWithIcmp(line, prefix)) continue;
      line.erase(0, prefix.size());
    }
    if (StringUtils::StartsWithIcmp(line, kTotal)) {
      // The flag is set once the key is seen, even if no number follows it.
      std::istringstream(line.substr(kTotal.size())) >> total;
      seenTotal = true;
    } else if (StringUtils::StartsWithIcmp(line, kFree)) {
      std::istringstream(line.substr(kFree.size())) >> free;
      seenFree = true;
    }
    // Returns as soon as both counts are seen, without reading the rest of the file.
    if (seenTotal && seenFree) return true;
  }
  return false;
}

bool GetHugePageStatus(uint32_t& total, uint32_t& free) { return GetHugePageStatusForNode(-1, total, free); }

bool GetHugePageRootInfo(std::string& mountPoint, std::string& options) {
  std::ifstream in(ProcRoot() + "/mounts");
  if (!in) return false;
  std::string line;
  // Scanning ends at end of file or at the first empty line.
  while (std::getline(in, line) && !line.empty()) {
    std::istringstream words(line);
    std::string device;
    std::string type;
    // mountPoint is overwritten for every line parsed, so a false result can leave it holding a
    // non-hugetlbfs mount point.
    if (!(words >> device >> mountPoint >> type)) continue;
    if (type != "hugetlbfs") continue;
    // The options are the fourth field; they are cleared when that field is missing.
    if (!(words >> options)) options.clear();
    return true;
  }
  return false;
}

bool VfioDriverPresent() {
  // Being able to open the VFIO container device is the whole test; the descriptor is closed at
  // once.
  const int fd = ::open((DevRoot() + "/vfio/vfio").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string VfioDriverVersion() {
  std::ifstream in(SysRoot() + "/bus/pci/drivers/vfio-pci/module/version");
  std::string word;
  if (in) in >> word;
  return word;
}

bool VfioDriverNoIommuMode() {
  std::ifstream in(SysRoot() + "/module/vfio/parameters/enable_unsafe_noiommu_mode");
  if (!in) return false;
  char c = 0;
  if (!(in >> c)) return false;
  // The module parameter file reads Y or N; an empty or missing file counts as off.
  return c == 'Y' || c == 'y';
}

}  // namespace infra
