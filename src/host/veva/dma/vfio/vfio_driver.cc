/*
 * Drives PCI devices through the kernel's VFIO interface. VfioDriver opens one container, shared
 * by every device added with AddPciDevice; each device's group joins that container, and the
 * device gets its own IOVA window. MapMemory hands out addresses from that window by moving its
 * next-free address forward, and UnmapMemory does not move it back. VfioDevice takes the device
 * descriptor from its group, reads the region and interrupt descriptions, and keeps a 256-byte
 * copy of the configuration header; capability lookup and master enable work on that copy. Process
 * returns the test override when one is set, and otherwise a driver made once per process with the
 * environment settings applied.
 */
#include "veva/dma/vfio/vfio_driver.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "infra/linux/memory_info.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

// Region names by VFIO PCI region index, for the information lines.
const char* const g_region_names[] = {"BAR0", "BAR1", "BAR2", "BAR3", "BAR4", "BAR5", "ROM", "config", "VGA"};

// Indices past the nine named regions read as "?".
const char* RegionName(uint32_t index) {
  return index < sizeof g_region_names / sizeof g_region_names[0] ? g_region_names[index] : "?";
}

// PCI configuration header (little-endian offsets).
constexpr unsigned kPciVendorId = 0x00;
constexpr unsigned kPciCommand = 0x04;
constexpr unsigned kPciCapabilityList = 0x34;
constexpr uint16_t kPciVendorNone = 0xFFFF;
constexpr int kPciExpressCapability = 0x10;
constexpr unsigned kPciExpressDeviceControl = 8;
// Memory space enable, bus master enable, interrupt disable.
constexpr uint16_t kPciCommandMasterBits = 0x0406;
constexpr size_t kPciConfigSize = 256;
// A capability header is two bytes: id, next pointer.
constexpr unsigned kCapabilityHeader = 2;

// The container is "<vfio dir>/vfio"; a group is "<vfio dir>/<group>", prefixed "noiommu-" in
// no-IOMMU mode.
constexpr const char* kContainerName = "/vfio";
constexpr const char* kNoIommuPrefix = "noiommu-";
constexpr const char* kIommuGroupLink = "/iommu_group";

// Argument sizes given to the kernel: the records' original lengths, without
// the capability chains later kernels appended.
constexpr uint32_t kIommuInfoArgsz = 16;
constexpr uint32_t kDeviceInfoArgsz = 16;

// Yields the text when the bit is set and an empty string otherwise, so the set flags run together
// in one line.
const char* FlagText(uint32_t flags, uint32_t bit, const char* text) { return (flags & bit) ? text : ""; }

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines are cut at 511 characters.
std::string Printf(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// Set by SetProcessVfioDriverForTesting; while it is non-null, Process returns it.
VfioDriver* g_vfioDriverOverride = nullptr;

}  // namespace

// The device owns `groupfd` from the start, and each failure below closes it and any device
// descriptor before throwing. The name passed to the kernel is the path's last component:
// ".../0000:03:00.0" gives "0000:03:00.0".
VfioDevice::VfioDevice(VfioKernel& kernel, const std::string& path, int groupfd)
    : m_kernel(kernel), m_path(path), m_groupfd(groupfd) {
  const size_t slash = m_path.rfind('/');
  if (slash == std::string::npos) {
    Close();
    veva_fail(Site::kVfioDeviceName, "Failed to retrieve PCI name from ", m_path);
  }
  m_name = m_path.substr(slash + 1);
  m_devfd = m_kernel.Ioctl(m_groupfd, VFIO_GROUP_GET_DEVICE_FD, reinterpret_cast<uintptr_t>(m_name.c_str()));
  if (m_devfd == -1) {
    const std::string reason = std::strerror(errno);
    Close();
    veva_fail(Site::kVfioDeviceFd, "Failed to get VFIO fd for PCI device ", m_name, ": ", reason);
  }
  // When GET_INFO fails, the code only prints a line and leaves no regions, so later configuration
  // reads fail their region checks.
  ReadDeviceInfo();
}

VfioDevice::~VfioDevice() { Close(); }

// Also clears the region and interrupt lists; the descriptors become -1, so a second call closes
// nothing.
void VfioDevice::Close() {
  m_regions.clear();
  m_irqs.clear();
  if (m_devfd >= 0) m_kernel.Close(m_devfd);
  if (m_groupfd >= 0) m_kernel.Close(m_groupfd);
  m_devfd = -1;
  m_groupfd = -1;
}

void VfioDevice::ReadDeviceInfo() {
  VEVA_CHECK(Site::kVfioInfoFd, m_devfd >= 0, "VFIO FD not opened");
  vfio_device_info info{};
  info.argsz = kDeviceInfoArgsz;
  if (m_kernel.Ioctl(m_devfd, VFIO_DEVICE_GET_INFO, reinterpret_cast<uintptr_t>(&info)) != 0) {
    PrintLine(Printf("Failed to get VFIO device info: %s", std::strerror(errno)));
    return;
  }
  ReadRegionsInfo(info.num_regions);
  ReadIrqsInfo(info.num_irqs);
}

// Every region is stored, even a failed or empty one, so that m_regions[i] is region i. That is
// how the configuration region is found by its index; only regions with a size are printed.
void VfioDevice::ReadRegionsInfo(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    vfio_region_info region{};
    region.argsz = sizeof region;
    region.index = i;
    (void)m_kernel.Ioctl(m_devfd, VFIO_DEVICE_GET_REGION_INFO, reinterpret_cast<uintptr_t>(&region));
    m_regions.push_back(region);
    if (region.size == 0) continue;
    PrintLine(Printf("  region %d (%s): flags=%x (%s%s%s), index=%x, size=%llx, offset=%llx", static_cast<int>(i),
                     RegionName(region.index), region.flags, FlagText(region.flags, VFIO_REGION_INFO_FLAG_READ, " read"),
                     FlagText(region.flags, VFIO_REGION_INFO_FLAG_WRITE, " write"),
                     FlagText(region.flags, VFIO_REGION_INFO_FLAG_MMAP, " mmap"), region.index,
                     static_cast<unsigned long long>(region.size), static_cast<unsigned long long>(region.offset)));
  }
}

// Every interrupt is printed and stored in index order, whether or not its query succeeded.
void VfioDevice::ReadIrqsInfo(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    vfio_irq_info irq{};
    irq.argsz = sizeof irq;
    irq.index = i;
    (void)m_kernel.Ioctl(m_devfd, VFIO_DEVICE_GET_IRQ_INFO, reinterpret_cast<uintptr_t>(&irq));
    PrintLine(Printf("  irq %d: flags=%x (%s%s%s%s), index=%d, count=%d", static_cast<int>(i), irq.flags,
                     FlagText(irq.flags, VFIO_IRQ_INFO_EVENTFD, " eventfd"),
                     FlagText(irq.flags, VFIO_IRQ_INFO_MASKABLE, " maskable"),
                     FlagText(irq.flags, VFIO_IRQ_INFO_AUTOMASKED, " automasked"),
                     FlagText(irq.flags, VFIO_IRQ_INFO_NORESIZE, " noresize"), static_cast<int>(irq.index),
                     static_cast<int>(irq.count)));
    m_irqs.push_back(irq);
  }
}

// Copies the first 256 bytes of the configuration region, read at that region's offset, into
// m_config, and marks the copy as present.
void VfioDevice::ReadConfigChecked() {
  VEVA_CHECK(Site::kVfioConfigFd, m_devfd >= 0, "VFIO device not opened");
  VEVA_CHECK(Site::kVfioConfigRegions, VFIO_PCI_CONFIG_REGION_INDEX < m_regions.size(),
             "PCI configuration information not available");
  (void)m_kernel.ReadAt(m_devfd, m_config, kPciConfigSize, m_regions[VFIO_PCI_CONFIG_REGION_INDEX].offset);
  m_configRead = true;
}

// Reads only once unless `force` asks for a fresh copy.
void VfioDevice::ReadPciConfig(bool force) {
  if (force || !m_configRead) ReadConfigChecked();
}

// Configuration words are little-endian, so the low byte comes first.
uint16_t VfioDevice::VendorId() const {
  return static_cast<uint16_t>(m_config[kPciVendorId] | (m_config[kPciVendorId + 1] << 8));
}

uint16_t VfioDevice::CommandRegister() const {
  return static_cast<uint16_t>(m_config[kPciCommand] | (m_config[kPciCommand + 1] << 8));
}

// Follows the chain that starts at offset 0x34. For example, if byte 0x34 holds 0x40 and byte 0x40
// holds id 0x10, the lookup returns 0x40. The step limit is 128.
int VfioDevice::PciFindCapability(int id) const {
  // Every visit moves to a new header inside the copy; a list that loops or
  // points outside the copy ends after at most as many steps as headers fit.
  unsigned pointer = m_config[kPciCapabilityList];
  for (size_t steps = 0; pointer != 0 && steps < kPciConfigSize / kCapabilityHeader; ++steps) {
    // The header's two bytes, id and next pointer, must lie inside the copy.
    if (pointer + kCapabilityHeader > kPciConfigSize) return -1;
    if (m_config[pointer] == id) return static_cast<int>(pointer);
    pointer = m_config[pointer + 1];
  }
  return -1;
}

bool VfioDevice::PciGetReadCapability(uint32_t& maxPayload, uint32_t& maxReadRequest) {
  ReadPciConfig(false);
  // A vendor id of 0xFFFF means the device did not answer the configuration read.
  if (VendorId() == kPciVendorNone)
    veva_fail(Site::kVfioBadState, Printf("Unable to read PCI config space, device %s in bad state", m_name.c_str()));
  const int p = PciFindCapability(kPciExpressCapability);
  // The Device Control word must lie inside the copied header.
  if (p < 0 || p + kPciExpressDeviceControl + 4 > kPciConfigSize) {
    PrintLine(Printf("WARNING: PCIe capabilities not found for device %s", m_name.c_str()));
    return false;
  }
  uint32_t control = 0;
  std::memcpy(&control, m_config + p + kPciExpressDeviceControl, sizeof control);
  // These are the raw three-bit codes from Device Control bits 5 to 7 and 12 to 14, not byte
  // counts.
  maxPayload = (control >> 5) & 0x7;
  maxReadRequest = (control >> 12) & 0x7;
  return true;
}

// Sets the three command bits in the copy, writes the two command bytes to the device, then reads
// them back, so the copy holds what the device kept. The result is always true, because failures
// throw.
bool VfioDevice::PciEnableMaster() {
  if (!m_configRead) ReadConfigChecked();
  if (VendorId() == kPciVendorNone)
    veva_fail(Site::kVfioBadState, Printf("Unable to read PCI config space, device %s in bad state", m_name.c_str()));
  VEVA_CHECK(Site::kVfioMasterRegions, VFIO_PCI_CONFIG_REGION_INDEX < m_regions.size(),
             "PCI configuration information not available");
  const uint16_t command = CommandRegister() | kPciCommandMasterBits;
  m_config[kPciCommand] = static_cast<uint8_t>(command);
  m_config[kPciCommand + 1] = static_cast<uint8_t>(command >> 8);
  const uint64_t at = m_regions[VFIO_PCI_CONFIG_REGION_INDEX].offset + kPciCommand;
  (void)m_kernel.WriteAt(m_devfd, m_config + kPciCommand, 2, at);
  (void)m_kernel.ReadAt(m_devfd, m_config + kPciCommand, 2, at);
  return true;
}

VfioDriver::VfioDriver(VfioKernel& kernel) : m_kernel(kernel) {}

// Nothing was opened when the container never was. Devices go first, closing their own
// descriptors, and the container closes last.
VfioDriver::~VfioDriver() {
  if (m_containerfd < 0) return;
  m_devices.clear();
  m_iovas.clear();
  m_windowEnds.clear();
  m_kernel.Close(m_containerfd);
  m_containerfd = -1;
}

// The override is checked on every call; the process driver is built once, on first use, and is
// never deleted.
VfioDriver& VfioDriver::Process() {
  if (g_vfioDriverOverride != nullptr) return *g_vfioDriverOverride;
  static VfioDriver* const g_vfioDriver = [] {
    auto* driver = new VfioDriver();
    driver->ApplySettings();
    return driver;
  }();
  return *g_vfioDriver;
}

// Only a value of exactly "1" allows no-IOMMU mode.
void VfioDriver::ApplySettings() {
  const char* allow = std::getenv(kAllowNoIommuVariable);
  if (allow == nullptr || std::string(allow) != "1") return;
  AllowNoIommu(true);
  PrintLine(gen_string_("WARNING: ", kAllowNoIommuVariable,
                        "=1: VFIO may use the kernel's unsafe no-IOMMU mode, in which cards reach all memory of "
                        "the machine"));
}

void SetProcessVfioDriverForTesting(VfioDriver* driver) { g_vfioDriverOverride = driver; }

// The container is opened on the first call and kept open even when a later step refuses the
// device.
bool VfioDriver::AddPciDevice(const std::string& path) {
  const std::string vfioDir = PlatformPaths::Instance().VfioDir();
  if (m_containerfd < 0) {
    const std::string container = vfioDir + kContainerName;
    m_containerfd = m_kernel.Open(container);
    if (m_containerfd < 0) {
      m_lastError = gen_string_("Failed to open ", container, ", ", std::strerror(errno));
      return false;
    }
  }
  const bool noIommu = infra::VfioDriverNoIommuMode();
  if (noIommu && !m_allowNoIommu) {
    m_lastError = "VFIO runs in unsafe no-IOMMU mode, which was not allowed for this process";
    return false;
  }
  std::string target;
  if (!m_kernel.ReadLink(path + kIommuGroupLink, target) || target.empty()) {
    m_lastError = "No iommu_group for device";
    return false;
  }
  // The group number is the last component of the link target: "../../kernel/iommu_groups/12"
  // gives "12".
  const std::string group = target.substr(target.rfind('/') + 1);
  const std::string groupPath = vfioDir + "/" + (noIommu ? kNoIommuPrefix : "") + group;
  const int groupfd = m_kernel.Open(groupPath);
  if (groupfd < 0) {
    m_lastError = gen_string_("Failed to open ", groupPath, ", ", std::strerror(errno));
    return false;
  }
  // The group is closed again when it cannot join the container, so a refused
  // device leaves nothing open but the container.
  auto refuse = [&](std::string text) {
    m_kernel.Close(groupfd);
    m_lastError = std::move(text);
    return false;
  };
  vfio_group_status status{};
  status.argsz = sizeof status;
  if (m_kernel.Ioctl(groupfd, VFIO_GROUP_GET_STATUS, reinterpret_cast<uintptr_t>(&status)) != 0)
    return refuse(gen_string_("VFIO get status failed, ", std::strerror(errno)));
  if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE))
    return refuse("VFIO group not viable, are all devices attached to vfio?");
  int container = m_containerfd;
  if (m_kernel.Ioctl(groupfd, VFIO_GROUP_SET_CONTAINER, reinterpret_cast<uintptr_t>(&container)) != 0)
    return refuse("Failed to set VFIO group container");
  // In no-IOMMU mode no IOMMU type is set. Otherwise the type is set once, when the first device
  // joins, and later groups share it. A failed info query only records m_lastError; the device is
  // still added.
  if (noIommu) {
    PrintLine(gen_string_("WARNING: VFIO device ", path,
                          " is used in unsafe no-IOMMU mode: the card can reach all memory of the machine"));
  } else if (m_devices.empty()) {
    if (m_kernel.Ioctl(m_containerfd, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0) return refuse("Failed to set IOMMU");
    vfio_iommu_type1_info info{};
    info.argsz = kIommuInfoArgsz;
    info.flags = VFIO_IOMMU_INFO_PGSIZES;
    if (m_kernel.Ioctl(m_containerfd, VFIO_IOMMU_GET_INFO, reinterpret_cast<uintptr_t>(&info)) != 0)
      m_lastError = "Failed to get IOMMU info";
    else
      PrintLine(Printf("IOMMU page sizes = %llx", static_cast<unsigned long long>(info.iova_pgsizes)));
  }
  m_devices.push_back(std::make_unique<VfioDevice>(m_kernel, path, groupfd));
  // Device n, counted from 0, gets the window from (n + kVfioFirstWindow) × kVfioIovaWindowSize to
  // one window size further, so the windows never overlap.
  const uint64_t window = (m_devices.size() - 1 + kVfioFirstWindow) * kVfioIovaWindowSize;
  m_iovas.push_back(window);
  m_windowEnds.push_back(window + kVfioIovaWindowSize);
  // If master enable throws, the device and its window are removed; destroying the device closes
  // its group and device descriptors.
  try {
    (void)m_devices.back()->PciEnableMaster();
  } catch (...) {
    // A device that cannot be driven is not kept.
    m_devices.pop_back();
    m_iovas.pop_back();
    m_windowEnds.pop_back();
    throw;
  }
  return true;
}

// Fails for an index of a device never added, and checks that the device and window lists still
// line up.
void VfioDriver::CheckDevice(Site site, Site sizesSite, unsigned d) const {
  if (d >= m_devices.size())
    veva_fail(site, "Invalid device ", d, ", max is ", static_cast<uint64_t>(m_devices.size()) - 1);
  VEVA_CHECK(sizesSite, m_devices.size() == m_iovas.size());
}

// Hands out the window's next free IOVA and moves it forward by `size`: at window start W, two
// maps of 2 MiB return W and W + 2 MiB. A result of 0 means the window was full or the kernel
// refused.
uint64_t VfioDriver::MapMemory(unsigned d, const void* address, unsigned long size) {
  CheckDevice(Site::kVfioMapDevice, Site::kVfioMapSizes, d);
  const uint64_t iova = m_iovas[d];
  // Compares against the room left, not iova + size, so a huge size cannot wrap around and pass
  // the check.
  if (size > m_windowEnds[d] - iova) {
    PrintLine(gen_string_("WARNING: VFIO memory map failed, IOVA window of device ", d, " is full"));
    return 0;
  }
  vfio_iommu_type1_dma_map map{};
  map.argsz = sizeof map;
  map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
  map.vaddr = reinterpret_cast<uintptr_t>(address);
  map.iova = iova;
  map.size = size;
  if (m_kernel.Ioctl(m_containerfd, VFIO_IOMMU_MAP_DMA, reinterpret_cast<uintptr_t>(&map)) != 0) {
    PrintLine(Printf("WARNING: VFIO memory map failed, %s", std::strerror(errno)));
    return 0;
  }
  m_iovas[d] += size;
  return iova;
}

// Space freed here is not handed out again; the window's next free address stays where it is.
void VfioDriver::UnmapMemory(unsigned d, uint64_t iova, unsigned long size) {
  CheckDevice(Site::kVfioUnmapDevice, Site::kVfioUnmapSizes, d);
  vfio_iommu_type1_dma_unmap unmap{};
  unmap.argsz = sizeof unmap;  // 24 bytes: no trailing data
  unmap.iova = iova;
  unmap.size = size;
  if (m_kernel.Ioctl(m_containerfd, VFIO_IOMMU_UNMAP_DMA, reinterpret_cast<uintptr_t>(&unmap)) != 0)
    PrintLine(Printf("WARNING: VFIO memory unmap failed, %s", std::strerror(errno)));
}

// True means a device of that name was found; the outputs are set only when that device also found
// its PCI Express capability.
bool VfioDriver::PciGetReadCapability(const std::string& name, uint32_t& maxPayload, uint32_t& maxReadRequest) {
  for (const auto& device : m_devices) {
    if (device->name() != name) continue;
    (void)device->PciGetReadCapability(maxPayload, maxReadRequest);
    return true;
  }
  m_lastError = gen_string_("No device ", name, " found");
  return false;
}

}  // namespace veva
