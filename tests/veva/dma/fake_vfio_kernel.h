// A VFIO kernel played in memory: the container file, groups by number (with
// their viability), PCI devices by sysfs path with their group link, region
// and interrupt records and a 256-byte configuration space, and the
// container's IOVA mappings. Every descriptor it hands out is tracked, so a
// test can check that all were closed; refusals can be injected per call.
#pragma once

#include <linux/vfio.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "veva/dma/vfio/vfio_kernel.h"
#include "veva/public/platform_paths.h"

namespace veva_test {

// A device as the fake kernel sees it: the group its link names, the region and interrupt counts
// VFIO_DEVICE_GET_INFO reports, the configuration bytes ReadAt and WriteAt work on, and two
// switches that make opening the device or reading its information fail.
struct FakeVfioDevice {
  std::string group;                 // group number, the link's last component
  unsigned numRegions = 9;
  unsigned numIrqs = 5;
  uint8_t config[256] = {};
  bool failDeviceFd = false;
  bool failDeviceInfo = false;
  // A device with a PCI Express capability at 0x40 (behind one at 0x50 of
  // id 0x01), vendor 0x10ee, Device Control 0x2850: payload code 2, read
  // request code 2.
  static FakeVfioDevice WithExpressCapability(const std::string& group) {
    FakeVfioDevice d;
    d.group = group;
    d.config[0] = 0xee;
    d.config[1] = 0x10;
    // Offset 0x34 is the PCI capability pointer, so the walk goes from 0x34 to 0x50 (id 0x01, next
    // 0x40) and then to 0x40 (id 0x10, next 0x00, which ends the list).
    d.config[0x34] = 0x50;
    d.config[0x50] = 0x01;
    d.config[0x51] = 0x40;
    d.config[0x40] = 0x10;
    d.config[0x41] = 0x00;
    // Device Control sits 8 bytes into the Express capability, 0x40 + 8 = 0x48, and is stored low
    // byte first as 0x50, 0x28.
    d.config[0x48] = 0x50;
    d.config[0x49] = 0x28;
    return d;
  }
};

// Answers opens, link reads, ioctls and configuration reads from the public maps and switches
// below; m_open records each live descriptor as "container", "group:N" or "device:PATH", and the
// ioctls find their group or device by cutting that text.
class FakeVfioKernel : public veva::VfioKernel {
 public:
  struct DmaMapping {
    uint64_t vaddr;
    uint64_t size;
  };
  static constexpr int kContainerFd = 100;
  // Region i is placed at offset i << 40, so the configuration region (index 7) starts at
  // 0x70000000000, the base that ReadAt and WriteAt subtract.
  static constexpr uint64_t kRegionShift = 40;

  // Devices are keyed by their sysfs path; groups by number.
  std::map<std::string, FakeVfioDevice> devices;
  std::map<std::string, bool> groups;   // number -> viable
  bool failContainerOpen = false;
  bool failSetIommu = false;
  bool failIommuInfo = false;
  bool failMap = false;
  // Counts every VFIO_SET_IOMMU call, refused ones included, because it is raised before the
  // checks.
  int setIommuCalls = 0;
  std::vector<std::string> opened;      // every path opened, in order
  std::map<uint64_t, DmaMapping> mappings;  // by IOVA

  // Paths outside VfioDir() + "/" get ENOENT; "vfio" is the container and is always descriptor
  // 100, so reopening it records the same entry again; any other name, with a leading "noiommu-"
  // dropped, must be a known group and gets the next number from 200 up. For example,
  // ".../noiommu-17" opens group "17".
  int Open(const std::string& path) override {
    opened.push_back(path);
    const std::string dir = veva::PlatformPaths::Instance().VfioDir() + "/";
    if (path.compare(0, dir.size(), dir) != 0) return Refuse(ENOENT);
    const std::string name = path.substr(dir.size());
    if (name == "vfio") {
      if (failContainerOpen) return Refuse(EACCES);
      return Track(kContainerFd, "container");
    }
    std::string group = name;
    if (group.compare(0, 8, "noiommu-") == 0) group = group.substr(8);
    if (!groups.count(group)) return Refuse(ENOENT);
    return Track(m_nextFd++, "group:" + group);
  }
  // Closing a descriptor that is not open, or closing one twice, adds to badCloses instead of
  // failing.
  void Close(int fd) override {
    if (!m_open.erase(fd)) ++badCloses;
  }
  // The device key is the path with its last 12 characters, the length of "/iommu_group", cut off;
  // the relative target ends in the group number.
  bool ReadLink(const std::string& path, std::string& target) override {
    const std::string suffix = "/iommu_group";
    if (path.size() < suffix.size()) return false;
    auto it = devices.find(path.substr(0, path.size() - suffix.size()));
    if (it == devices.end()) return false;
    target = "../../../../kernel/iommu_groups/" + it->second.group;
    return true;
  }
  int Ioctl(int fd, unsigned long request, uintptr_t arg) override {
    auto* p = reinterpret_cast<void*>(arg);
    switch (request) {
      case VFIO_GROUP_GET_STATUS: {
        auto* status = static_cast<vfio_group_status*>(p);
        // Each structure ioctl accepts only one exact argsz and answers EINVAL to any other.
        if (status->argsz != 8) return Refuse(EINVAL);
        // Viability is looked up by the group number cut from the descriptor's "group:N" record.
        status->flags = groups[GroupOf(fd)] ? VFIO_GROUP_FLAGS_VIABLE : 0;
        return 0;
      }
      case VFIO_GROUP_SET_CONTAINER:
        return *static_cast<int*>(p) == kContainerFd ? 0 : Refuse(EBADF);
      case VFIO_SET_IOMMU:
        ++setIommuCalls;
        // The IOMMU type arrives in arg itself, not through a pointer; only the container with
        // VFIO_TYPE1_IOMMU succeeds.
        return (fd == kContainerFd && arg == VFIO_TYPE1_IOMMU && !failSetIommu) ? 0 : Refuse(EINVAL);
      case VFIO_IOMMU_GET_INFO: {
        auto* info = static_cast<vfio_iommu_type1_info*>(p);
        if (failIommuInfo || info->argsz != 16 || info->flags != VFIO_IOMMU_INFO_PGSIZES) return Refuse(EINVAL);
        info->iova_pgsizes = 0x40201000;
        return 0;
      }
      case VFIO_GROUP_GET_DEVICE_FD: {
        const std::string name = static_cast<const char*>(p);
        for (auto& [path, device] : devices) {
          // A device is found only through a descriptor of its own group: the last component of
          // its path must equal the requested name, e.g. "0000:03:00.0", and "group:" plus its
          // group must equal the descriptor's record.
          if (path.substr(path.rfind('/') + 1) != name || "group:" + device.group != m_open[fd]) continue;
          if (device.failDeviceFd) return Refuse(ENODEV);
          const int dfd = Track(m_nextFd++, "device:" + path);
          return dfd;
        }
        return Refuse(ENODEV);
      }
      case VFIO_DEVICE_GET_INFO: {
        FakeVfioDevice& d = DeviceOf(fd);
        auto* info = static_cast<vfio_device_info*>(p);
        if (d.failDeviceInfo || info->argsz != 16) return Refuse(EIO);
        info->num_regions = d.numRegions;
        info->num_irqs = d.numIrqs;
        return 0;
      }
      case VFIO_DEVICE_GET_REGION_INFO: {
        auto* region = static_cast<vfio_region_info*>(p);
        if (region->argsz != 32) return Refuse(EINVAL);
        const uint32_t i = region->index;
        // BAR1, BAR3 and BAR5 are absent (size 0); the config region is 256 bytes.
        region->size = (i == 1 || i == 3 || i == 5) ? 0 : i == VFIO_PCI_CONFIG_REGION_INDEX ? 256 : 0x100000;
        // For example, index 7 gives offset 7 << 40 = 0x70000000000; only region 0 also reports
        // mmap.
        region->offset = uint64_t{i} << kRegionShift;
        region->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE |
                        (i == 0 ? VFIO_REGION_INFO_FLAG_MMAP : 0);
        return 0;
      }
      case VFIO_DEVICE_GET_IRQ_INFO: {
        auto* irq = static_cast<vfio_irq_info*>(p);
        if (irq->argsz != 16) return Refuse(EINVAL);
        irq->flags = VFIO_IRQ_INFO_EVENTFD | (irq->index == 0 ? VFIO_IRQ_INFO_MASKABLE : 0);
        irq->count = irq->index == 2 ? 32 : 1;
        return 0;
      }
      case VFIO_IOMMU_MAP_DMA: {
        auto* map = static_cast<vfio_iommu_type1_dma_map*>(p);
        // Flags 3 is VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE, the only combination
        // accepted.
        if (fd != kContainerFd || map->argsz != 32 || map->flags != 3) return Refuse(EINVAL);
        if (failMap) return Refuse(ENOSPC);
        for (const auto& [iova, m] : mappings)
          if (map->iova < iova + m.size && iova < map->iova + map->size) return Refuse(EEXIST);
        mappings[map->iova] = DmaMapping{map->vaddr, map->size};
        return 0;
      }
      case VFIO_IOMMU_UNMAP_DMA: {
        auto* unmap = static_cast<vfio_iommu_type1_dma_unmap*>(p);
        auto it = mappings.find(unmap->iova);
        // An unmap must name a mapping's exact IOVA and size; part of a mapping, or a second
        // unmap, gets EINVAL.
        if (fd != kContainerFd || unmap->argsz != 24 || it == mappings.end() || it->second.size != unmap->size)
          return Refuse(EINVAL);
        mappings.erase(it);
        return 0;
      }
      default:
        return Refuse(ENOTTY);
    }
  }
  ssize_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset) override {
    FakeVfioDevice& d = DeviceOf(fd);
    // At is relative to the configuration region, so for example offset base + 0xFE with size 4
    // reaches 0x102 > 256 and is refused.
    const uint64_t at = offset - (uint64_t{VFIO_PCI_CONFIG_REGION_INDEX} << kRegionShift);
    if (at + size > sizeof d.config) return Refuse(EINVAL);
    std::memcpy(buffer, d.config + at, size);
    return static_cast<ssize_t>(size);
  }
  ssize_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset) override {
    FakeVfioDevice& d = DeviceOf(fd);
    const uint64_t at = offset - (uint64_t{VFIO_PCI_CONFIG_REGION_INDEX} << kRegionShift);
    if (at + size > sizeof d.config) return Refuse(EINVAL);
    std::memcpy(d.config + at, buffer, size);
    return static_cast<ssize_t>(size);
  }

  // Counts descriptors handed out and not yet closed; a container opened twice counts once.
  size_t OpenDescriptors() const { return m_open.size(); }
  int badCloses = 0;

 private:
  // Sets errno and returns -1, the convention of failing system calls, so callers see strerror
  // texts such as "No such device".
  int Refuse(int error) {
    errno = error;
    return -1;
  }
  int Track(int fd, const std::string& what) {
    m_open[fd] = what;
    return fd;
  }
  // "group:" is 6 characters and "device:" is 7, so these cut the record down to the group number
  // or the sysfs path.
  std::string GroupOf(int fd) { return m_open[fd].substr(6); }
  FakeVfioDevice& DeviceOf(int fd) { return devices[m_open[fd].substr(7)]; }

  std::map<int, std::string> m_open;
  int m_nextFd = 200;
};

}  // namespace veva_test
