// Send buffers of a hardware connection that belong to the streaming
// pipeline instead of the connection's own physical pool.
//
// Such a buffer's handle has bit 15 set, its manager's registry id in bits
// 0-14 and its index within the manager in bits 16-31. When the card has
// sent it, the connection's poll gives the buffer back through ReleaseBuffer,
// which drops one reference; the last one returns the buffer to its manager
// and wakes the manager's waiters.
//
// Thread-safety: ReleaseBuffer may be called from any thread.
#pragma once

#include <cstdint>

namespace veva {

// Bit 15 of a buffer handle: the buffer belongs to the streaming pipeline.
constexpr uint32_t kPipelineBufferFlag = 0x8000u;

class HwSendBufferManager {
 public:
  // Fails with "Invalid DataBuffer bufid" when bit 15 is clear, and the
  // "bufmgr" or "buf" check when no manager is registered under the id or it
  // holds no buffer at the index.
  static void ReleaseBuffer(uint32_t bufid);
};

}  // namespace veva
