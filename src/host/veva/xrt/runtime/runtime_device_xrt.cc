// The runtime-device calls over the accelerator runtime library.
#include <xrt/experimental/xrt-next.h>
#include <xrt/xrt.h>

#include "veva/xrt/runtime_device.h"

namespace veva {
namespace runtime_device {

// Opens device index with the runtime's quiet verbosity setting; the runtime's handle, null
// included, is returned as is.
Handle Open(unsigned index) { return xclOpen(index, nullptr, XCL_QUIET); }

void Close(Handle device) { xclClose(device); }

int OpenContext(Handle device, const ImageId id, unsigned ipIndex, bool shared) {
  return xclOpenContext(device, id, ipIndex, shared);
}

int CloseContext(Handle device, const ImageId id, unsigned ipIndex) { return xclCloseContext(device, id, ipIndex); }

int RegRead(Handle device, unsigned ipIndex, uint32_t offset, uint32_t& value) {
  return xclRegRead(device, ipIndex, offset, &value);
}

int RegWrite(Handle device, unsigned ipIndex, uint32_t offset, uint32_t value) {
  return xclRegWrite(device, ipIndex, offset, value);
}

int GetDeviceInfo(Handle device, DeviceInfo& info) {
  xclDeviceInfo2 raw{};
  const int rc = xclGetDeviceInfo2(device, &raw);
  if (rc == 0) {
    // Only the HAL version and on-chip temperature are copied, and only on success. On failure,
    // info keeps what it held.
    info.halMajor = raw.mHALMajorVersion;
    info.halMinor = raw.mHALMinorVersion;
    info.onChipTemp = raw.mOnChipTemp;
  }
  return rc;
}

int LoadImage(Handle device, const void* image, size_t) {
  // The buffer is passed as the runtime's image-file header type; size is not passed on.
  return xclLoadXclBin(device, static_cast<const axlf*>(image));
}

int GetBufferAddress(Handle device, uint32_t bo, uint64_t& paddr) {
  xclBOProperties properties{};
  const int rc = xclGetBOProperties(device, bo, &properties);
  if (rc == 0) paddr = properties.paddr;
  return rc;
}

int SyncBuffer(Handle device, uint32_t bo, int direction, size_t size, size_t offset) {
  // kSyncToDevice maps to the to-device flag; any other direction maps to from-device.
  return xclSyncBO(device, bo, direction == kSyncToDevice ? XCL_BO_SYNC_BO_TO_DEVICE : XCL_BO_SYNC_BO_FROM_DEVICE,
                   size, offset);
}

}  // namespace runtime_device
}  // namespace veva
