// Buffer objects of the Xilinx runtime library.
#include <xrt/xrt.h>

#include "veva/dma/runtime_buffer_objects.h"

namespace veva {
namespace runtime_bo {

// Forwards to the runtime with 0 as xclAllocBO's third argument; the handle is passed back
// unchanged.
uint32_t AllocBO(void* device, size_t size, unsigned flags) { return xclAllocBO(device, size, 0, flags); }

int GetBOPaddr(void* device, uint32_t bo, uint64_t& paddr) {
  xclBOProperties properties{};
  const int result = xclGetBOProperties(device, bo, &properties);
  // `paddr` is written only on success, so after a failed call the caller's value is left as it
  // was.
  if (result == 0) paddr = properties.paddr;
  return result;
}

void* MapBO(void* device, uint32_t bo, bool write) { return xclMapBO(device, bo, write); }

int UnmapBO(void* device, uint32_t bo, void* address) { return xclUnmapBO(device, bo, address); }

void FreeBO(void* device, uint32_t bo) { xclFreeBO(device, bo); }

}  // namespace runtime_bo
}  // namespace veva
