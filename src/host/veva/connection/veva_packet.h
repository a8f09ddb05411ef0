// The records every connection, queue and memory pool of the hardware layer
// exchanges: the buffer handle buffer_t, the packet packet_t with its flag
// bits and job id, the buffer configuration rxtx_config_t handed to a
// connection's attach, and the split of an engine id.
//
// Terms: a vstream id is board instance x 16 + stream index (0..15); an
// engine id is cluster x 16 + engine; a token is a buffer handle widened to
// 64 bits.
//
// All of these are plain values: copy them freely, from any thread.
#pragma once

#include "veva/public/veva_streams.h"

#include <cstdint>
#include <ostream>

#include "veva/public/veva_streams.h"

namespace veva {

// A 32-bit handle of one DMA buffer: pool id in bits 0-15 (pools compare
// bits 0-14 only), buffer index in bits 16-31; bit 15 is free for a holder's
// own mark. 0xFFFFFFFF is the invalid handle.
class buffer_t {
 public:
  constexpr buffer_t() = default;
  constexpr buffer_t(uint32_t value) : m_value(value) {}  // NOLINT: handles convert both ways
  constexpr operator uint32_t() const { return m_value; }  // NOLINT

  static const buffer_t INVALID;
  [[nodiscard]] static constexpr bool VALID(buffer_t b) { return b.m_value != kInvalidValue; }

  // Handle of slot `index` of pool `mid` (low 16 bits of the id).
  [[nodiscard]] static constexpr buffer_t Make(uint32_t mid, uint32_t index) {
    return buffer_t((mid & 0xFFFFu) | (index << kIndexShift));
  }
  [[nodiscard]] constexpr uint32_t PoolBits() const { return m_value & 0xFFFFu; }
  [[nodiscard]] constexpr uint32_t Index() const { return m_value >> kIndexShift; }

  // "buffer_t[mid=<bits 0-15>,bid=<bits 16-31>]", decimal, no end of line.
  void Dump(std::ostream& os) const;

  static constexpr uint32_t kInvalidValue = 0xFFFFFFFFu;
  static constexpr uint32_t kIndexShift = 16;
  // Bit a holder may set on its own handles (pipeline send buffers).
  static constexpr uint32_t kHolderMark = 1u << 15;

 private:
  uint32_t m_value = kInvalidValue;
};

// Pool id of a handle as the pools compare it: bits 0-14.
[[nodiscard]] constexpr uint32_t BUFFER2MID(buffer_t b) { return static_cast<uint32_t>(b) & 0x7FFFu; }

// Flag bits of packet_t::flags.
enum PacketFlag : uint32_t {
  kPacketWait = 1u << 0,         // block until a buffer or packet is available
  kPacketEndMarkA = 1u << 2,     // end mark (meaning per AFU type)
  kPacketEndMarkB = 1u << 3,     // the other end mark; both together end the stream
  kPacketStatus4096 = 1u << 4,   // compression engine status was 4096
  kPacketStatusOther = 1u << 5,  // any other non-zero compression engine status
  kPacketMemDir0 = 1u << 6,      // card-memory transfer direction bits
  kPacketMemDir1 = 1u << 7,
  kPacketWord2 = 1u << 8,        // send with the queue's second control word
  kPacketGraphBit = 1u << 9,     // graph engine extra bit (descriptor bit 32)
};
constexpr uint32_t kPacketEndOfStream = kPacketEndMarkA | kPacketEndMarkB;
constexpr uint32_t kJobIdShift = 16;
constexpr uint32_t kJobIdMask = 0x7FFFu;

[[nodiscard]] constexpr uint32_t PacketJobId(uint32_t flags) { return (flags >> kJobIdShift) & kJobIdMask; }
[[nodiscard]] constexpr uint32_t JobIdFlags(uint32_t jobId) { return (jobId & kJobIdMask) << kJobIdShift; }

struct packet_t {
  buffer_t buf = buffer_t::INVALID;  // handle; INVALID when only ptr is known
  uint8_t* ptr = nullptr;            // data in this process
  uint32_t size = 0;                 // data bytes; a buffer request receives its capacity
  uint32_t flags = 0;                // PacketFlag bits and the job id in bits 16-30
  uint32_t status = 0;               // engine status of a received packet
  uint64_t memaddr = 0;              // carried into the send descriptor unchanged
  int32_t vstream = 0;               // stream a received packet came from
};

struct rxtx_config_t {
  uint32_t rxPacketSize = 0;
  uint32_t rxHwBuffers = 0;
  uint32_t rxBufferSize = 0;
  uint32_t rxNumBuffers = 0;
  uint32_t txPacketSize = 0;
  uint32_t txHwBuffers = 0;
  uint32_t txBufferSize = 0;
  uint32_t txNumBuffers = 0;
  uint32_t flags = 0;  // bit 0: use the buffer counts unchanged
};

// Engine configurations; their fields belong to the engine set-up that
// consumes them. The connection interface only passes them on.
struct hmm_config_t;
struct hwgraph_config_t;

constexpr int kStreamIndexBits = 4;
[[nodiscard]] constexpr int VstreamId(int boardInstance, int stream) {
  return (boardInstance << kStreamIndexBits) | (stream & (kStreamsPerBoard - 1));
}

// For an engine id below 256: cluster = id >> 4, engine = id & 15, true.
// Otherwise false with both outputs unchanged.
[[nodiscard]] bool SPLIT_ENGINEID(unsigned engineId, unsigned& cluster, unsigned& engine);

}  // namespace veva
