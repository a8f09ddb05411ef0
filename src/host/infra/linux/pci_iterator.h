// infra::PciIterator: walks the PCI functions the kernel lists under a sysfs
// directory (infra::PCIDEV_ROOT, "/sys/bus/pci/devices", unless the iterator
// is given another root) and yields those whose vendor and device ids match a
// filter, one infra::pcidev_t at a time.
//
// Select() adds (vendor, device) pairs to the filter (0xFFFF matches any
// value); an iterator without a Select yields nothing. Next() skips, with a
// line on standard output, every entry it cannot read: no config file, no
// vendor/device/numa_node number, or a name that is no "dddd:bb:dd.f"
// address; non-endpoint headers (bridges) are skipped silently. A sysfs file
// whose first word is not a number makes Next throw std::invalid_argument
// (std::out_of_range for a number too long). The listing is opened by the
// first Next and closed by Stop or destruction; the iterator cannot be
// rewound. Not thread-safe: one iterator belongs to one thread.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace infra {

extern const std::string PCIDEV_ROOT;

struct pcidev_t {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t module = 0;  // PCI domain
  uint8_t bus = 0;
  uint8_t dev = 0;
  uint8_t func = 0;
  uint64_t bar0 = 0;  // bus address of base address register 0
  uint8_t numa = 0;   // 0xFF: no node
};

class PciIterator {
 public:
  // Matches any vendor or device id in a filter pair.
  static constexpr uint16_t kAnyId = 0xFFFF;

  explicit PciIterator(std::string root = PCIDEV_ROOT);
  ~PciIterator();
  PciIterator(const PciIterator&) = delete;
  PciIterator& operator=(const PciIterator&) = delete;

  // Adds a pair to the filter; always true.
  bool Select(uint16_t vendor, uint16_t device);
  // The next matching device; false at the end or when the listing cannot be
  // opened. After Stop the walk starts again from the first entry.
  [[nodiscard]] bool Next(pcidev_t& record);
  [[nodiscard]] bool MatchDevice(uint16_t vendor, uint16_t device) const;
  // Reads the device directory `name` under the root into record.
  [[nodiscard]] bool ReadDevice(const std::string& name, pcidev_t& record);
  // First word of a sysfs file as a number ("0x" prefix: hexadecimal), low
  // 32 bits.
  [[nodiscard]] static bool ReadSys(const std::string& path, uint32_t& value);
  void Stop();

 private:
  std::string m_root;
  std::vector<std::pair<uint16_t, uint16_t>> m_filter;
  DIR* m_dir = nullptr;
  std::string m_entry;
};

}  // namespace infra
