// veva::VfioDriver: one VFIO container of the process, with the boards' PCI
// devices added to it through their IOMMU groups, and the IOVA windows in
// which DMA memory is made visible to the cards.
//
// The device added as number k owns the IOVA window [(k + 4) GiB, (k + 5)
// GiB). MapMemory hands out the window's next free IOVA and advances it;
// unmapping gives no space back. A mapping that would run past the end of
// its device's window is refused like a kernel refusal (warning, IOVA 0), so
// one device's buffers never alias another's.
//
// The kernel's unsafe no-IOMMU mode (devices reach all of memory) is used
// only when the owner allowed it with AllowNoIommu(true); otherwise a device
// is refused in that mode. The process's driver takes that permission from
// the environment setting VFIO_ALLOW_NOIOMMU=1 (ApplySettings), and says so
// in a warning line. When the mode is used, every added device prints a
// warning.
//
// veva::VfioDevice: one added device: its descriptor, region and interrupt
// records, a copy of its PCI configuration header, bus mastering.
//
// Failures: AddPciDevice and PciGetReadCapability return false with the
// reason in m_lastError; a device that cannot be opened, a bad device number
// and configuration access without a configuration region are the layer's
// errors (veva_error.h). Information and warning lines go to standard output.
//
// Threads: no lock. Devices are added while boards are built and memory is
// mapped while DMA pools are built or torn down (under the pools' mutex);
// every other use must likewise be one thread at a time.
//
// Lifetime: devices are never removed singly; the destructor closes them and
// the container. g_vfioDriver is the process's driver (created on first
// use of VfioDriver::Process, kept until exit); tests substitute their own
// with SetProcessVfioDriverForTesting.
#pragma once

#include <linux/vfio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veva/dma/vfio/vfio_kernel.h"
#include "veva/internal/error_sites.h"

namespace veva {

// First IOVA window starts at 4 GiB; each device's window is 1 GiB long.
constexpr uint64_t kVfioIovaWindowSize = uint64_t{1} << 30;
constexpr uint64_t kVfioFirstWindow = 4;

class VfioDevice {
 public:
  // Opens the device `path` (a sysfs PCI device path) through `groupfd`, which
  // the device then owns, and reads its information.
  VfioDevice(VfioKernel& kernel, const std::string& path, int groupfd);
  ~VfioDevice();
  VfioDevice(const VfioDevice&) = delete;
  VfioDevice& operator=(const VfioDevice&) = delete;

  void ReadDeviceInfo();
  void ReadRegionsInfo(uint32_t count);
  void ReadIrqsInfo(uint32_t count);
  void ReadPciConfig(bool force);
  // Offset of the capability `id` in the configuration copy, or -1.
  [[nodiscard]] int PciFindCapability(int id) const;
  // Maximum payload size code and maximum read request size code of the PCI
  // Express capability; false (outputs untouched) when the device has none.
  [[nodiscard]] bool PciGetReadCapability(uint32_t& maxPayload, uint32_t& maxReadRequest);
  [[nodiscard]] bool PciEnableMaster();

  const std::string& name() const { return m_name; }
  const std::vector<vfio_region_info>& regions() const { return m_regions; }
  const std::vector<vfio_irq_info>& irqs() const { return m_irqs; }
  [[nodiscard]] uint16_t CommandRegister() const;

 private:
  void ReadConfigChecked();
  [[nodiscard]] uint16_t VendorId() const;
  void Close();

  VfioKernel& m_kernel;
  std::string m_path;
  std::string m_name;
  int m_groupfd;
  int m_devfd = -1;
  std::vector<vfio_region_info> m_regions;
  std::vector<vfio_irq_info> m_irqs;
  bool m_configRead = false;
  uint8_t m_config[256] = {};
};

class VfioDriver {
 public:
  explicit VfioDriver(VfioKernel& kernel = SystemVfioKernel());
  ~VfioDriver();
  VfioDriver(const VfioDriver&) = delete;
  VfioDriver& operator=(const VfioDriver&) = delete;

  // The process's driver.
  static VfioDriver& Process();

  // Allows the kernel's unsafe no-IOMMU mode for devices added afterwards.
  void AllowNoIommu(bool allow) { m_allowNoIommu = allow; }
  // Reads the process's VFIO settings from the environment: with
  // VFIO_ALLOW_NOIOMMU=1 allows no-IOMMU mode and prints a warning line.
  void ApplySettings();
  static constexpr const char* kAllowNoIommuVariable = "VFIO_ALLOW_NOIOMMU";

  [[nodiscard]] bool AddPciDevice(const std::string& path);
  // IOVA at which [address, address + size) is mapped for device d; 0 when
  // the kernel refuses or the device's window has no room.
  [[nodiscard]] uint64_t MapMemory(unsigned d, const void* address, unsigned long size);
  void UnmapMemory(unsigned d, uint64_t iova, unsigned long size);
  [[nodiscard]] bool PciGetReadCapability(const std::string& name, uint32_t& maxPayload, uint32_t& maxReadRequest);

  [[nodiscard]] size_t NumDevices() const { return m_devices.size(); }
  [[nodiscard]] bool ContainerOpen() const { return m_containerfd >= 0; }

  std::string m_lastError;

 private:
  void CheckDevice(Site site, Site sizesSite, unsigned d) const;

  VfioKernel& m_kernel;
  int m_containerfd = -1;
  bool m_allowNoIommu = false;
  std::vector<uint64_t> m_iovas;
  std::vector<uint64_t> m_windowEnds;
  std::vector<std::unique_ptr<VfioDevice>> m_devices;
};

// Replaces the driver Process() returns (null restores the process's own).
void SetProcessVfioDriverForTesting(VfioDriver* driver);

}  // namespace veva
