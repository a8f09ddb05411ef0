#include "veva/internal/system_bridge.h"

#include <atomic>
#include <exception>
#include <string>

#include <xrt/xrt.h>

#include "infra/linux/ipc/pid_file.h"
#include "infra/linux/pci_iterator.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"

namespace veva {
namespace system_bridge {

namespace {

std::atomic<XrtProbe> g_probeOverride{nullptr};

}  // namespace

bool ReadPidFile(const std::string& path, int& pid) {
  const PidFile file(path);
  return file.GetPid(pid);
}

std::vector<PciFunction> FindPciFunctions(uint16_t vendor, uint16_t device) {
  std::vector<PciFunction> found;
  infra::PciIterator it(PlatformPaths::Instance().PciDevicesDir());
  (void)it.Select(vendor, device);
  infra::pcidev_t record;
  for (;;) {
    bool more = false;
    try {
      more = it.Next(record);
    } catch (const std::exception& e) {
      // A sysfs file that holds no number spoils its own entry only: the
      // listing has moved past it, and cards listed after it still count.
      PrintLine(std::string("WARNING: skipping a PCI device whose sysfs files hold no number: ") + e.what());
      continue;
    }
    if (!more) break;
    // The iterator's filter takes 0xFFFF as "any id"; the table's
    // placeholder ids must match exactly.
    if (record.vendor != vendor || record.device != device) continue;
    PciFunction f;
    f.vendor = record.vendor;
    f.device = record.device;
    f.domain = record.module;
    f.bus = record.bus;
    f.slot = record.dev;
    f.function = record.func;
    found.push_back(f);
  }
  return found;
}

unsigned XrtDeviceCount() {
  if (const XrtProbe probe = g_probeOverride.load()) return probe();
  return xclProbe();
}

XrtProbe SetXrtProbeForTesting(XrtProbe probe) { return g_probeOverride.exchange(probe); }

}  // namespace system_bridge
}  // namespace veva
