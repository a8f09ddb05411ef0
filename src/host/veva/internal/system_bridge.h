// The hardware layer's few calls into the host: the dispatcher daemon's pid
// file, the PCI device listing and the Xilinx runtime's device probe.
//
// They sit behind this narrow header so that the layer's detection code does
// not depend on how the infrastructure provides them: the pid-file reader and
// the PCI iterator of the inter-process services, and the runtime library.
// Every path comes from PlatformPaths. Stateless apart from the probe seam;
// any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veva {
namespace system_bridge {

// Reads the process id stored in a pid file: the leading decimal number of
// its first 100 bytes. False when the file does not exist or the number is 0;
// `pid` is written whenever the file exists. The file is never locked or
// changed.
[[nodiscard]] bool ReadPidFile(const std::string& path, int& pid);

// One PCI function found in the device listing.
struct PciFunction {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t domain = 0;
  uint8_t bus = 0;
  uint8_t slot = 0;
  uint8_t function = 0;
};

// The functions of PlatformPaths::PciDevicesDir() whose vendor and device ids
// are exactly these, in the listing's order. Unreadable entries are skipped,
// and so is an entry whose sysfs files hold no number (with a warning line on
// standard output); an unreadable listing gives none.
[[nodiscard]] std::vector<PciFunction> FindPciFunctions(uint16_t vendor, uint16_t device);

// Number of devices the Xilinx runtime reports (its probe call).
[[nodiscard]] unsigned XrtDeviceCount();

// Test seam: replaces the runtime's probe; null restores it. Returns the
// previous replacement.
using XrtProbe = unsigned (*)();
XrtProbe SetXrtProbeForTesting(XrtProbe probe);

}  // namespace system_bridge
}  // namespace veva
