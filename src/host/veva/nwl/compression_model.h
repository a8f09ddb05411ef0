// CompressionModel: the software model of the card's compression engine.
//
// Each job (its first packet carries the start-of-job bit, its last the
// end-of-job bit) is deflated into one complete zlib stream (RFC 1950,
// default level): the job's last packet is deflated with Z_FINISH and the
// stream is then closed, so the concatenated output of a job inflates on its
// own. Every sent packet yields at least one output packet (possibly of 0
// bytes while deflate holds input back); output beyond 1 MiB spills into
// further packets. Output packets carry the stream number in bits 52-55 of
// statusBits, as the decompression model's do, and the producing
// packet's job id and last-job bit; lastPacket marks the job's final output
// packet.
//
// Threads: ConsumePacket on the card's send thread, ProvidePacket and
// RecycleToken on the stream's receive thread; one mutex guards the zlib
// stream, the queues and the token counter. A queued packet wakes one
// waiting receiver. Destruction frees the buffers still queued or handed out.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "infra/public/mutex.h"
#include "veva/nwl/dma_packet_consumer.h"
#include "veva/nwl/internal/model_output_queue.h"

namespace veva {

class CompressionModel : public nwl_internal::QueuedPacketModel {
 public:
  explicit CompressionModel(int32_t streamId);
  ~CompressionModel() override;

  int32_t ConsumePacket(uint8_t* data, uint64_t length, uint64_t controlWord) override;
  int32_t RecycleToken(uint64_t token) override;

 private:
  void OpenZlibStream() REQUIRES(m_queueMutex);
  void CloseZlibStream() REQUIRES(m_queueMutex);

  z_stream m_zstream GUARDED_BY(m_queueMutex){};
  bool m_streamOpen GUARDED_BY(m_queueMutex) = false;
  const int32_t m_streamId;
};

}  // namespace veva
