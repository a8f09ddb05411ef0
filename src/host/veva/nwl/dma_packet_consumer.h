// veva::DmaPacketConsumer: a software engine model fed by the software
// packet-DMA driver. The driver hands it every packet sent on its stream and
// asks it for every packet the stream receives.
//
// A model hands out Buffer_t records whose data it owns: each output buffer
// stays valid until the receiver gives its token back with RecycleToken.
// ConsumePacket runs on the card's send thread and must take or copy the
// data before it returns; ProvidePacket and RecycleToken run on the stream's
// receive thread. Implementations are thread-safe across those threads.
// Shutdown runs on whichever thread shuts the stream's packet mode down.
#pragma once

#include <cstdint>

namespace veva {

class DmaPacketConsumer {
 public:
  struct Buffer_t {
    uint8_t* data = nullptr;  // may be null when length is 0
    uint64_t statusBits = 0;  // status word bits besides job id and flags
    uint64_t length = 0;
    uint64_t tokenId = 0;
    uint64_t reserved = 0;
    bool lastPacket = false;    // ends the job's output
    bool lastInStream = false;  // bit 31 of the producing packet's control word
    uint16_t jobId = 0;         // bits 16-30 of that control word
  };

  virtual ~DmaPacketConsumer() = default;
  // One packet sent on the stream with its send control word; returns 0.
  virtual int32_t ConsumePacket(uint8_t* data, uint64_t length, uint64_t controlWord) = 0;
  // Waits until an output packet is ready and hands it out.
  virtual Buffer_t ProvidePacket() = 0;
  // The receiver is done with the packet of that token; returns 0.
  virtual int32_t RecycleToken(uint64_t token) = 0;
  // The stream's receive engine left packet mode: a ProvidePacket waiting
  // now or later returns at once (with an empty record when nothing is
  // ready), as a receive on the card ends when its engine stops.
  virtual void Shutdown() {}
};

}  // namespace veva
