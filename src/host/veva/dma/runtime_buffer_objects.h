// The runtime's buffer-object calls the runtime-backed DMA pool makes: make
// a buffer object on a device, read its card address, map it into the
// process, unmap and free it.
//
// The implementation is chosen when a program is linked: the target
// veva_dma_runtime forwards to the Xilinx runtime library (programs), the
// target veva_dma_host_bo keeps buffer objects in ordinary host memory with
// card addresses of their own (tests). A program links exactly one of them.
// Each call is as thread-safe as the runtime's own; the host form locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veva {
namespace runtime_bo {

// The runtime's "no buffer object" handle.
constexpr uint32_t kInvalidBo = 0xFFFFFFFFu;
// Host-only buffer objects (bit 29) in memory bank 8.
constexpr unsigned kHostOnlyBankFlags = 0x20000008u;

[[nodiscard]] uint32_t AllocBO(void* device, size_t size, unsigned flags);
// 0 with the card address of the object in `paddr`; another value when the
// properties cannot be read.
[[nodiscard]] int GetBOPaddr(void* device, uint32_t bo, uint64_t& paddr);
// Null when the object cannot be mapped.
[[nodiscard]] void* MapBO(void* device, uint32_t bo, bool write);
int UnmapBO(void* device, uint32_t bo, void* address);
void FreeBO(void* device, uint32_t bo);

}  // namespace runtime_bo
}  // namespace veva
