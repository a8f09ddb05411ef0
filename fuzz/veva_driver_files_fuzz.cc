// Lines the kernel DMA driver writes for the hardware layer: a board's
// "pciid" ids line and the driver's version line. Decoding must not crash or
// throw, and what decodes must read back the same: ids that print as the
// line's lower-case digits, versions of three small numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veva/internal/driver_version.h"
#include "veva/internal/platform_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint16_t vendor = 0, device = 0;
  if (veva::platform_internal::DecodePciIdLine(text, vendor, device)) {
    if (text.find(':') == std::string::npos) std::abort();
    uint16_t again = 0, againDevice = 0;
    char printed[16];
    std::snprintf(printed, sizeof printed, "%x:%x", vendor, device);
    if (!veva::platform_internal::DecodePciIdLine(printed, again, againDevice)) std::abort();
    if (again != vendor || againDevice != device) std::abort();
  }
  int major = -1, minor = -1, patch = -1;
  if (veva::state_internal::DecodeDriverVersion(text, major, minor, patch)) {
    if (major < 0 || minor < 0 || patch < 0) std::abort();
  }
  return 0;
}
