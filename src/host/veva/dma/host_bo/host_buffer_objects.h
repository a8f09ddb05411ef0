// What a test may ask of, and inject into, the host-memory buffer objects
// (veva_dma_host_bo): how many objects exist and are mapped, and refusals of
// the next calls. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veva {

struct HostBoFaults {
  bool failAlloc = false;       // AllocBO answers the invalid handle
  bool failProperties = false;  // GetBOPaddr fails
  bool failMap = false;         // MapBO answers null
};

[[nodiscard]] size_t HostBufferObjectsLive();
[[nodiscard]] size_t HostBufferObjectsMapped();
void SetHostBufferObjectFaults(const HostBoFaults& faults);
// The process address of [cardAddress, cardAddress + size) when that range
// lies inside one live buffer object; null otherwise. What a software card
// reads and writes in place of DMA.
[[nodiscard]] uint8_t* HostBufferObjectMemory(uint64_t cardAddress, uint32_t size);

}  // namespace veva
