// What the runtime-driven board asks of the accelerator runtime's device
// library: the device count, opening and closing a device, shared contexts on
// a loaded image, register reads and writes, device information, image
// loading, and the properties and synchronisation of buffer objects.
//
// The implementation is chosen when a program is linked, paired with the DMA
// pools' buffer-object backing: veva_xrt_runtime forwards to the runtime
// library (programs, with veva_dma_runtime); veva_xrt_card answers from the
// software card (tests, with veva_dma_host_bo). A program links exactly one.
// The device count is the one the layer's detection uses
// (system_bridge::XrtDeviceCount), so both agree on whether a card exists.
//
// Every call is as thread-safe as the runtime's own; the card form locks.
// Results are the runtime's: 0 for success, another value for a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veva/internal/system_bridge.h"

namespace veva {
namespace runtime_device {

// An open device; null is "no device".
using Handle = void*;
// The 16-byte id of an image.
using ImageId = uint8_t[16];

// What the board reads of the device information.
struct DeviceInfo {
  uint16_t halMajor = 0;
  uint16_t halMinor = 0;
  uint16_t onChipTemp = 0;  // degrees Celsius
};

// Sync directions.
constexpr int kSyncToDevice = 0;
constexpr int kSyncFromDevice = 1;

[[nodiscard]] inline unsigned Probe() { return system_bridge::XrtDeviceCount(); }
// Device `index`, or null.
[[nodiscard]] Handle Open(unsigned index);
void Close(Handle device);
[[nodiscard]] int OpenContext(Handle device, const ImageId id, unsigned ipIndex, bool shared);
[[nodiscard]] int CloseContext(Handle device, const ImageId id, unsigned ipIndex);
// `value` keeps what it held when the runtime stores nothing.
[[nodiscard]] int RegRead(Handle device, unsigned ipIndex, uint32_t offset, uint32_t& value);
[[nodiscard]] int RegWrite(Handle device, unsigned ipIndex, uint32_t offset, uint32_t value);
[[nodiscard]] int GetDeviceInfo(Handle device, DeviceInfo& info);
// `image` holds a whole image file of `size` bytes.
[[nodiscard]] int LoadImage(Handle device, const void* image, size_t size);
[[nodiscard]] int GetBufferAddress(Handle device, uint32_t bo, uint64_t& paddr);
[[nodiscard]] int SyncBuffer(Handle device, uint32_t bo, int direction, size_t size, size_t offset);

}  // namespace runtime_device
}  // namespace veva
