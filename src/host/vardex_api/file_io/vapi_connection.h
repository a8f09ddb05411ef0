// vapi::Connection and vd::bufdesc_t: what the file engine needs of a
// dispatcher-client connection (the DMA dispatcher's client side): free send
// buffers described by buffer descriptors. AsyncIo's dispatcher variant
// reads file data straight into such send buffers and hands the client each
// buffer's descriptor unchanged (AsyncIo::ReadBuffer).
//
// The dispatcher client implements this interface; a connection over a
// hardware veva::Connection waits for a free send buffer in
// WaitForSendBuffer, while the dispatcher itself does not support waiting.
// Implementations are thread-safe.
#pragma once

#include <cstdint>

namespace vd {

// A buffer of the dispatcher client. The file engine reads the address and
// the size and keeps the rest of the record as it is.
struct bufdesc_t {
  void* va = nullptr;
  uint32_t size = 0;
  uint32_t index = 0;
  uint64_t token = 0;
};

}  // namespace vd

namespace vapi {

class Connection {
 public:
  virtual ~Connection() = default;
  // Fills desc with a free send buffer; false when none is free now.
  [[nodiscard]] virtual bool GetSendBuffer(vd::bufdesc_t& desc) = 0;
  // Blocks until a send buffer is free (or raises where waiting is not
  // supported).
  virtual void WaitForSendBuffer() = 0;
};

}  // namespace vapi
