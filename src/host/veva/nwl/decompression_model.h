// DecompressionModel: the software model of the card's decompression engine.
//
// The data of a job are gzip members in a row (a block-gzip file, say). The
// model inflates them into 1 MiB output buffers filled one after the other
// across packet and member boundaries, emits each buffer when it is full,
// and emits the last, partly filled buffer as the job's final packet
// (lastPacket) when the job ends. The block-gzip end-of-file block that ends
// the job's data is not decoded. Output packets carry the stream number in
// bits 52-55 of statusBits and the producing packet's job id and last-job
// bit.
//
// A job must end on a member boundary: a job that ends inside a member, and
// input inflate cannot advance on (an end-of-file block in the middle of a
// job), fail instead of leaving the receiver waiting; the stream is closed
// at the job's end either way.
//
// Threads and ownership as for CompressionModel; a queued packet wakes every
// waiting receiver.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "infra/public/mutex.h"
#include "veva/nwl/dma_packet_consumer.h"
#include "veva/nwl/internal/model_output_queue.h"

namespace veva {

// The block-gzip end-of-file marker: an empty member of 28 bytes.
struct DeflateEOF {
  static const uint8_t data[28];
  static constexpr uint8_t len = 28;
};

class DecompressionModel : public nwl_internal::QueuedPacketModel {
 public:
  explicit DecompressionModel(int32_t streamId);
  ~DecompressionModel() override;

  int32_t ConsumePacket(uint8_t* data, uint64_t length, uint64_t controlWord) override;
  int32_t RecycleToken(uint64_t token) override;

 private:
  void OpenZlibStream() REQUIRES(m_queueMutex);
  void CloseZlibStream() REQUIRES(m_queueMutex);
  [[nodiscard]] bool StreamAtTerminatingNullBlock() const REQUIRES(m_queueMutex);
  // Starts the next gzip member, keeping the input and the output position.
  void ReopenInput() REQUIRES(m_queueMutex);
  // Inflates the packet's input; true when it queued the job's final packet.
  [[nodiscard]] bool Inflate(bool endOfJob, bool lastJob, uint16_t jobId) REQUIRES(m_queueMutex);
  // Closes the stream and drops the output buffer not yet queued.
  void DropStream() REQUIRES(m_queueMutex);
  void QueueOutput(uint64_t length, bool last, bool lastJob, uint16_t jobId) REQUIRES(m_queueMutex);

  z_stream m_zstream GUARDED_BY(m_queueMutex){};
  bool m_streamOpen GUARDED_BY(m_queueMutex) = false;
  // The last inflate call ended a member (the stream sits on a boundary).
  bool m_memberEnded GUARDED_BY(m_queueMutex) = false;
  // Bytes sent in the current job.
  uint64_t m_jobInput GUARDED_BY(m_queueMutex) = 0;
  uint8_t* m_outBuffer GUARDED_BY(m_queueMutex) = nullptr;
  const int32_t m_streamId;
};

}  // namespace veva
