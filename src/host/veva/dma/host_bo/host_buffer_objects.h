// What a test may ask of, and inject into, the host-memory buffer objects
// (veva_dma_host_bo): how many objects exist and are mapped, and refusals of
// the next calls. Thread-safe.
#pragma once

#include <cstddef>

namespace veva {

struct HostBoFaults {
  bool failAlloc = false;       // AllocBO answers the invalid handle
  bool failProperties = false;  // GetBOPaddr fails
  bool failMap = false;         // MapBO answers null
};

[[nodiscard]] size_t HostBufferObjectsLive();
[[nodiscard]] size_t HostBufferObjectsMapped();
void SetHostBufferObjectFaults(const HostBoFaults& faults);

}  // namespace veva
