// veva::PlatformPaths: the one place that knows where the hardware layer's
// files live on a host: the kernel DMA driver's procfs and sysfs entries, the
// PCI device tree and its rescan file, the kernel module list and mounts, the
// FPGA image directory, the Xilinx runtime's installation, the card
// calibration folder, the dispatcher daemon's pid file, the shared-memory and
// VFIO device folders and the CPU cache description files.
//
// No other source of the hardware layer spells a platform path: each asks this
// object, so a test can lay a fake host tree in a temporary folder and move
// the root there. In the program the root is empty and every path is the
// host's own absolute path.
//
// Moving the root is a test facility only (ScopedPlatformRootForTesting): no
// environment variable or option reaches it, so a user cannot redirect the
// layer by accident.
//
// Lifetime and threads: Instance() is created on first use and never
// destroyed. Every accessor reads the root under the object's lock and
// returns a fresh string, so any thread may ask at any time; a path built
// before a root change keeps the old root.
#pragma once

#include <cstdint>
#include <string>

#include "infra/public/mutex.h"

namespace veva {

class PlatformPaths {
 public:
  static PlatformPaths& Instance();

  // The root prefixed to every absolute path below; empty in the program.
  [[nodiscard]] std::string Root() const;
  // Root() + an absolute path found at run time (for example a hugetlbfs
  // mount point read from the mount table).
  [[nodiscard]] std::string Under(const std::string& absolutePath) const;

  // Kernel DMA driver: board information "/proc/VARDEX<n>" with its "pciid"
  // file, the buffer pools "/sys/kernel/VARDEX/pool<n>" (files "bufnr",
  // "bufsize", "bufinfo", and "version" in pool 0), the per-card DMA device
  // entries "/proc/DMAD<n>".
  [[nodiscard]] std::string BoardInfoDir(unsigned board) const;
  [[nodiscard]] std::string BoardInfoFile(unsigned board) const;
  // The card's register node "/proc/VARDEX<n>/driver", mapped to reach BAR 0.
  [[nodiscard]] std::string BoardDriverNode(unsigned board) const;
  // The management node of a cloud FPGA slot, "/proc/VARDEX<n>/mgmt", whose
  // pages are the slot's mailbox window.
  [[nodiscard]] std::string BoardMgmtNode(unsigned board) const;
  // The card driver's PCIe settings of a card "/proc/VARDEX<n>/pciconfig".
  [[nodiscard]] std::string BoardPciConfigFile(unsigned board) const;
  [[nodiscard]] std::string DriverPoolDir(unsigned pool) const;
  [[nodiscard]] std::string DriverPoolFile(unsigned pool, const std::string& name) const;
  [[nodiscard]] std::string DmaDeviceProcDir(unsigned card) const;
  // "/proc/modules" and "/proc/mounts" (where the hugetlbfs mount is found).
  [[nodiscard]] std::string KernelModules() const;
  [[nodiscard]] std::string Mounts() const;

  // PCI: "/sys/bus/pci/devices", one device's directory
  // ("/sys/bus/pci/devices/%04x:%02x:%02x.%d") and "/sys/bus/pci/rescan".
  [[nodiscard]] std::string PciDevicesDir() const;
  [[nodiscard]] std::string PciDeviceDir(unsigned domain, unsigned bus, unsigned device, unsigned function) const;
  [[nodiscard]] std::string PciRescanFile() const;

  // FPGA images "/opt/talvek/bitstream/" (with its trailing slash), the
  // Xilinx runtime's library folder "/opt/xilinx/xrt/lib" and its cloud
  // management plugin in it.
  [[nodiscard]] std::string BitstreamDir() const;
  [[nodiscard]] std::string XrtLibDir() const;
  [[nodiscard]] std::string XrtAzurePlugin() const;
  // The runtime's card query tool "/opt/xilinx/xrt/bin/xbutil".
  [[nodiscard]] std::string XrtQueryTool() const;

  // Card calibration files "/run/vardex/", the dispatcher daemon's pid file
  // "/var/run/vardex/vardexd.pid".
  [[nodiscard]] std::string CalibrationDir() const;
  [[nodiscard]] std::string DispatcherPidFile() const;

  // "/dev/shm" (huge-page pool descriptions, client areas) and "/dev/vfio".
  [[nodiscard]] std::string SharedMemoryDir() const;
  [[nodiscard]] std::string VfioDir() const;

  // "/sys/devices/system/cpu/cpu<cpu>/cache/index<index>/<name>".
  [[nodiscard]] std::string CpuCacheFile(unsigned cpu, unsigned index, const std::string& name) const;

 private:
  friend class ScopedPlatformRootForTesting;
  PlatformPaths() = default;

  mutable infra::Mutex m_mutex;
  std::string m_root GUARDED_BY(m_mutex);
};

// Moves the root of PlatformPaths::Instance() into `root` (an existing
// absolute directory; anything else fails with the layer's error) for the
// object's lifetime, and with it the infrastructure's /proc, /sys and /dev
// roots (infra::SetSystemRootsForTesting) to root + "/proc", "/sys" and
// "/dev", so both read one fake host tree. All of them come back on
// destruction. Scopes nest; they must end in reverse order of creation.
class ScopedPlatformRootForTesting {
 public:
  explicit ScopedPlatformRootForTesting(const std::string& root);
  ~ScopedPlatformRootForTesting();
  ScopedPlatformRootForTesting(const ScopedPlatformRootForTesting&) = delete;
  ScopedPlatformRootForTesting& operator=(const ScopedPlatformRootForTesting&) = delete;

 private:
  std::string m_previous;
  std::string m_previousProc;
  std::string m_previousSys;
  std::string m_previousDev;
};

}  // namespace veva
