// The part of a hardware DMA connection that the buffer layer uses: free send
// buffers and the token recyclers that hand consumed buffers back.
//
// The hardware layer's connections implement this interface; the record
// bufferizer and the file engines only see it. A connection's two recyclers
// live as long as the connection. Implementations are thread-safe.
#pragma once

#include <cstdint>

namespace veva {

// One packet exchanged with a connection; only these fields are touched here.
struct packet_t {
  int32_t bufferHandle = -1;  // -1: none
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t flags = 0;
  uint64_t user = 0;
};

// Hands a consumed buffer back to its connection by its token.
class TokenRecycler {
 public:
  virtual ~TokenRecycler() = default;
  virtual void RecycleToken(uint64_t token) = 0;
};

class Connection {
 public:
  // flags bit 0 of GetSendBuffer's packet: wait until a send buffer is free.
  static constexpr uint32_t kWaitForBuffer = 1;

  virtual ~Connection() = default;
  // Fills packet.data and packet.length with a free send buffer. With
  // kWaitForBuffer set it waits for one; otherwise it returns false at once
  // when none is free.
  [[nodiscard]] virtual bool GetSendBuffer(packet_t& packet) = 0;
  // Blocks until a send buffer is free.
  virtual void WaitForSendBuffer() = 0;
  // Returns receive buffers (used by writers).
  virtual TokenRecycler& RxTokenRecycler() = 0;
  // Returns send buffers (used by readers).
  virtual TokenRecycler& TxTokenRecycler() = 0;
};

}  // namespace veva
