/*
 * Builds every host path of the hardware layer by joining a root, held in the singleton under its
 * mutex, to a fixed absolute path. Each accessor calls Under() once, directly or through a helper
 * such as BoardInfoDir() or PciDevicesDir(), so one returned path never mixes two roots. The root
 * stays empty unless a ScopedPlatformRootForTesting object has set it. That object validates and
 * trims the new root, saves the previous path root and the infrastructure's /proc, /sys and /dev
 * roots, installs the new ones, and restores all of them in its destructor.
 */
#include "veva/public/platform_paths.h"

#include <sys/stat.h>

#include <cstdio>

#include "infra/linux/system_roots.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

// The host's own locations, as the kernel driver, the PCI subsystem, the
// image installation and the dispatcher daemon lay them out.
constexpr const char* kBoardInfoPrefix = "/proc/VARDEX";
constexpr const char* kBoardInfoName = "pciid";
constexpr const char* kDriverPoolPrefix = "/sys/kernel/VARDEX/pool";
constexpr const char* kDmaDeviceProcPrefix = "/proc/DMAD";
constexpr const char* kKernelModules = "/proc/modules";
constexpr const char* kMounts = "/proc/mounts";
constexpr const char* kPciDevices = "/sys/bus/pci/devices";
// Starts with its own separator because it is appended straight to PciDevicesDir(); domain 0, bus
// 3, device 0, function 1 gives "/0000:03:00.1".
constexpr const char* kPciDeviceFormat = "/%04x:%02x:%02x.%d";
constexpr const char* kPciRescan = "/sys/bus/pci/rescan";
// Kept with its trailing slash, so callers append a release name directly.
constexpr const char* kBitstreamDir = "/opt/talvek/bitstream/";
constexpr const char* kXrtLibDir = "/opt/xilinx/xrt/lib";
constexpr const char* kXrtAzurePluginName = "libazure_mpd_plugin.so";
constexpr const char* kXrtQueryTool = "/opt/xilinx/xrt/bin/xbutil";
constexpr const char* kCalibrationDir = "/run/vardex/";
// The directory's trailing slash lets DispatcherPidFile() glue the daemon name on without a
// separator.
constexpr const char* kDispatcherPidDir = "/var/run/vardex/";
constexpr const char* kDispatcherPidName = "vardexd";
constexpr const char* kPidSuffix = ".pid";
constexpr const char* kSharedMemoryDir = "/dev/shm";
constexpr const char* kVfioDir = "/dev/vfio";
constexpr const char* kCpuPrefix = "/sys/devices/system/cpu/cpu";
// The trees the infrastructure's system queries read.
constexpr const char* kProcRoot = "/proc";
constexpr const char* kSysRoot = "/sys";
constexpr const char* kDevRoot = "/dev";

}  // namespace

PlatformPaths& PlatformPaths::Instance() {
  // Never destroyed: exit-time code of other singletons may still ask.
  static PlatformPaths* const instance = new PlatformPaths();
  return *instance;
}

// Returns a copy taken under the lock, so a caller's path keeps this root even if a test scope
// changes it afterwards.
std::string PlatformPaths::Root() const {
  infra::MutexLock lock(m_mutex);
  return m_root;
}

// Plain concatenation with no separator added, so absolutePath must begin with '/'. With the empty
// program root the path comes back unchanged; with root "/tmp/h", "/proc/mounts" becomes
// "/tmp/h/proc/mounts".
std::string PlatformPaths::Under(const std::string& absolutePath) const { return Root() + absolutePath; }

// The number follows the prefix directly: board 2 gives "/proc/VARDEX2" under the root.
std::string PlatformPaths::BoardInfoDir(unsigned board) const {
  return Under(kBoardInfoPrefix + std::to_string(board));
}

std::string PlatformPaths::BoardInfoFile(unsigned board) const {
  return BoardInfoDir(board) + "/" + kBoardInfoName;
}

std::string PlatformPaths::BoardDriverNode(unsigned board) const { return BoardInfoDir(board) + "/driver"; }

std::string PlatformPaths::BoardMgmtNode(unsigned board) const { return BoardInfoDir(board) + "/mgmt"; }
std::string PlatformPaths::BoardPciConfigFile(unsigned board) const { return BoardInfoDir(board) + "/pciconfig"; }

std::string PlatformPaths::DriverPoolDir(unsigned pool) const {
  return Under(kDriverPoolPrefix + std::to_string(pool));
}

// The name is appended as given: pool 0 and "version" give ".../pool0/version".
std::string PlatformPaths::DriverPoolFile(unsigned pool, const std::string& name) const {
  return DriverPoolDir(pool) + "/" + name;
}

std::string PlatformPaths::DmaDeviceProcDir(unsigned card) const {
  return Under(kDmaDeviceProcPrefix + std::to_string(card));
}

std::string PlatformPaths::KernelModules() const { return Under(kKernelModules); }

std::string PlatformPaths::Mounts() const { return Under(kMounts); }

std::string PlatformPaths::PciDevicesDir() const { return Under(kPciDevices); }

// The widest arguments format to about 40 characters, so 64 bytes hold them. snprintf truncates
// rather than overruns, and the function is passed as int to match the %d in the format.
std::string PlatformPaths::PciDeviceDir(unsigned domain, unsigned bus, unsigned device, unsigned function) const {
  char name[64];
  std::snprintf(name, sizeof name, kPciDeviceFormat, domain, bus, device, static_cast<int>(function));
  return PciDevicesDir() + name;
}

std::string PlatformPaths::PciRescanFile() const { return Under(kPciRescan); }

std::string PlatformPaths::BitstreamDir() const { return Under(kBitstreamDir); }

std::string PlatformPaths::XrtLibDir() const { return Under(kXrtLibDir); }

std::string PlatformPaths::XrtAzurePlugin() const { return XrtLibDir() + "/" + kXrtAzurePluginName; }

std::string PlatformPaths::XrtQueryTool() const { return Under(kXrtQueryTool); }

std::string PlatformPaths::CalibrationDir() const { return Under(kCalibrationDir); }

std::string PlatformPaths::DispatcherPidFile() const {
  // Under the root this gives ".../var/run/vardex/vardexd.pid".
  return Under(std::string(kDispatcherPidDir) + kDispatcherPidName + kPidSuffix);
}

std::string PlatformPaths::SharedMemoryDir() const { return Under(kSharedMemoryDir); }

std::string PlatformPaths::VfioDir() const { return Under(kVfioDir); }

std::string PlatformPaths::CpuCacheFile(unsigned cpu, unsigned index, const std::string& name) const {
  // cpu 3, index 2 and "size" give ".../cpu/cpu3/cache/index2/size" after the
  // "/sys/devices/system" part.
  return Under(kCpuPrefix + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/" + name);
}

ScopedPlatformRootForTesting::ScopedPlatformRootForTesting(const std::string& root) {
  struct stat st;
  // The root must be non-empty, begin with '/', and name an existing directory according to
  // stat(); this check comes before any shared state is touched.
  const bool usable = !root.empty() && root[0] == '/' && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!usable) veva_fail(Site::kPlatformRoot, "Platform root '", root, "' is not an existing absolute directory");
  PlatformPaths& paths = PlatformPaths::Instance();
  // A trailing slash would double the separator of every path.
  const std::string trimmed = root.back() == '/' ? root.substr(0, root.find_last_not_of('/') + 1) : root;
  {
    // The previous root is saved and the new one installed under one lock hold, so no reader sees
    // a half-done swap. Saving the old value, not assuming the empty root, is what lets scopes
    // nest.
    infra::MutexLock lock(paths.m_mutex);
    m_previous = paths.m_root;
    paths.m_root = trimmed;
  }
  // The infrastructure's system queries read the same fake host tree.
  m_previousProc = infra::ProcRoot();
  m_previousSys = infra::SysRoot();
  m_previousDev = infra::DevRoot();
  infra::SetSystemRootsForTesting(trimmed + kProcRoot, trimmed + kSysRoot, trimmed + kDevRoot);
}

ScopedPlatformRootForTesting::~ScopedPlatformRootForTesting() {
  // Undoes the constructor's two changes in the opposite order, putting back exactly the values
  // saved, which may belong to an enclosing scope.
  infra::SetSystemRootsForTesting(m_previousProc, m_previousSys, m_previousDev);
  PlatformPaths& paths = PlatformPaths::Instance();
  infra::MutexLock lock(paths.m_mutex);
  paths.m_root = m_previous;
}

}  // namespace veva
