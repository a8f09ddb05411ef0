// The output side shared by the software engine models: packets queued for
// the receiver, packets handed out and not yet recycled, the token counter,
// and the 1 MiB output buffers they own.
//
// Not synchronised on its own: the owning model holds its queue mutex around
// every call (Provide waits on the model's condition variable under it).
// Buffers still queued or in flight when the queue is destroyed are freed.
#pragma once

#include <cstdint>
#include <deque>
#include <list>

#include "infra/public/mutex.h"
#include "veva/internal/error_sites.h"
#include "veva/nwl/dma_packet_consumer.h"

namespace veva {
namespace nwl_internal {

class ModelOutputQueue {
 public:
  // Output buffer of a model: 1 MiB, aligned to 512 bytes like the card's
  // DMA buffers.
  static constexpr uint64_t kBufferSize = 1048576;
  static constexpr uint64_t kBufferAlignment = 512;

  ModelOutputQueue() = default;
  ~ModelOutputQueue();
  ModelOutputQueue(const ModelOutputQueue&) = delete;
  ModelOutputQueue& operator=(const ModelOutputQueue&) = delete;

  // A fresh output buffer; throws std::bad_alloc when none can be had.
  [[nodiscard]] static uint8_t* NewBuffer();
  // Queues a packet; its token is the next one of the counter.
  void Push(DmaPacketConsumer::Buffer_t packet);
  [[nodiscard]] bool Empty() const { return m_ready.empty(); }
  // Moves the oldest ready packet to the in-flight list and returns it.
  [[nodiscard]] DmaPacketConsumer::Buffer_t TakeReady();
  // Frees the in-flight packet of the token; false when none has it.
  [[nodiscard]] bool Recycle(uint64_t token);

 private:
  std::deque<DmaPacketConsumer::Buffer_t> m_ready;
  std::list<DmaPacketConsumer::Buffer_t> m_inFlight;
  uint64_t m_nextToken = 0;
};

// The hand-out side both models share: ProvidePacket waits for a ready
// packet under the queue mutex (or for Shutdown); RecycleOrFail frees a
// handed-out packet or reports the model's failure for a token it never
// handed out.
class QueuedPacketModel : public DmaPacketConsumer {
 public:
  Buffer_t ProvidePacket() override;
  void Shutdown() override;

 protected:
  // `text` is followed by the token in the failure.
  int32_t RecycleOrFail(uint64_t token, Site site, const char* text);

  infra::Mutex m_queueMutex;
  infra::CondVar m_packetReady;
  ModelOutputQueue m_queue GUARDED_BY(m_queueMutex);
  bool m_shutDown GUARDED_BY(m_queueMutex) = false;
};

}  // namespace nwl_internal
}  // namespace veva
