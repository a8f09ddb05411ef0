// veva::InMemoryConnection: the part of a stream connection that moves
// packets through two software queues in host memory: a send queue the
// application fills and the hardware side drains, and a receive queue the
// hardware side fills and the application drains. It forwards the buffer
// and packet operations to the queues and keeps the packet and byte
// counters.
//
// It is abstract: the derived connection creates the two queues on attach,
// stores them in m_sendQueue/m_recvQueue, and deletes them on detach; this
// class never owns them. An optional redirect queue (a multi-stream
// connection's member queue) takes the received descriptors instead of the
// own receive queue; the hardware side reads RedirectQueue().
//
// Threads: no lock of its own; one thread per direction, the queues
// serialise their state. Send and receive operations rethrow, on the
// caller's thread, a failure the stream poller met in this connection's
// PollHw.
#pragma once

#include <atomic>

#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_queue.h"
#include "veva/connection/veva_queue_poc.h"

namespace veva {

class InMemoryConnection : public Connection {
 public:
  // Fails when no board holds the vstream's board index.
  InMemoryConnection(int afuid, int vstream, unsigned options);
  ~InMemoryConnection() override;

  void GetSendStatus(status_t& status) const override;
  void GetReceiveStatus(status_t& status) const override;
  [[nodiscard]] unsigned GetNumSendBuffers() const override;
  [[nodiscard]] unsigned GetNumSendDescriptors() const override;
  [[nodiscard]] unsigned GetSendBufferSize() const override;
  [[nodiscard]] bool GetSendBuffer(packet_t& pkt) override;
  [[nodiscard]] bool SendBuffer(packet_t& pkt) override;
  void ReturnSendBuffer(buffer_t b) override;
  void WaitForSendBuffer() override;
  void UseRxQueue(McReceiveQueue* queue) override;
  [[nodiscard]] unsigned GetNumReceiveBuffers() const override;
  [[nodiscard]] unsigned GetNumReceiveDescriptors() const override;
  [[nodiscard]] unsigned GetReceiveBufferSize() const override;
  [[nodiscard]] bool ReceiveBuffer(packet_t& pkt) override;
  void ReturnReceiveBuffer(buffer_t b) override;

  [[nodiscard]] McReceiveQueue* RedirectQueue() const { return m_recvQueueRedir.load(std::memory_order_acquire); }

 protected:
  SendQueue& Tx() const;
  ReceiveQueue& Rx() const;

  SendQueue* m_sendQueue = nullptr;
  ReceiveQueue* m_recvQueue = nullptr;
  // Set by UseRxQueue while the poller may already read it.
  std::atomic<McReceiveQueue*> m_recvQueueRedir{nullptr};
};

}  // namespace veva
