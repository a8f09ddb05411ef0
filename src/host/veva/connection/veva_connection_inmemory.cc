/*
 * Forwards the Connection buffer operations to the send and receive queues that the derived class
 * creates, always on queue index 0. Each call first checks that the queue exists, and send and
 * receive also rethrow a failure the poller reported. Send and receive carry the end-of-stream
 * flags between queue and connection and count each packet actually moved; the status calls fill a
 * status_t from the queue and those counters. UseRxQueue installs or clears the redirect queue the
 * hardware side reads.
 */
#include "veva/connection/veva_connection_inmemory.h"

#include "veva/internal/console.h"
#include "veva/public/veva_error.h"

namespace veva {

InMemoryConnection::InMemoryConnection(int afuid, int vstream, unsigned options)
    : Connection(afuid, vstream, options) {
  // The base constructor resolved m_board from the lookup; a vstream whose board index has no
  // board is refused here.
  VEVA_CHECK(Site::kInMemNoBoard, m_board != NULL);
}

// Clears the redirect so RedirectQueue() reads null from here on.
InMemoryConnection::~InMemoryConnection() { m_recvQueueRedir.store(nullptr, std::memory_order_release); }

// Fails before the derived class has created the queue on attach, or after it has deleted it on
// detach.
SendQueue& InMemoryConnection::Tx() const {
  VEVA_CHECK(Site::kInMemNoSendQueue, m_sendQueue != NULL, "Send queue not allocated");
  return *m_sendQueue;
}

ReceiveQueue& InMemoryConnection::Rx() const {
  VEVA_CHECK(Site::kInMemNoRecvQueue, m_recvQueue != NULL, "Receive queue not allocated");
  return *m_recvQueue;
}

unsigned InMemoryConnection::GetSendBufferSize() const { return Tx().GetBufferSize(); }
unsigned InMemoryConnection::GetReceiveBufferSize() const { return Rx().GetBufferSize(); }
unsigned InMemoryConnection::GetNumSendBuffers() const { return static_cast<unsigned>(Tx().NumBuffers()); }
unsigned InMemoryConnection::GetNumSendDescriptors() const { return Tx().NumDescriptors(); }
unsigned InMemoryConnection::GetNumReceiveBuffers() const { return static_cast<unsigned>(Rx().NumBuffers()); }
unsigned InMemoryConnection::GetNumReceiveDescriptors() const { return Rx().NumDescriptors(); }

void InMemoryConnection::WaitForSendBuffer() { Tx().WaitForBuffer(); }

bool InMemoryConnection::GetSendBuffer(packet_t& pkt) {
  SendQueue& q = Tx();
  ThrowIfPollFailed();
  return q.GetBuffer(0, pkt);
}

// eos goes in as the current end-of-transmit flag and is read back after Send, which may change
// it; it is stored whether or not the packet went out, and bytes are counted only for a packet
// actually sent.
bool InMemoryConnection::SendBuffer(packet_t& pkt) {
  SendQueue& q = Tx();
  ThrowIfPollFailed();
  bool eos = m_endOfTx.load();
  const bool sent = q.Send(0, pkt, eos);
  m_endOfTx.store(eos);
  if (sent) CountSent(pkt.size);
  return sent;
}

void InMemoryConnection::ReturnSendBuffer(buffer_t b) { Tx().ReturnBuffer(0, b); }

// Once end of stream has been seen, every later call returns false without touching the queue,
// until ClearEndOfStream resets the flag.
bool InMemoryConnection::ReceiveBuffer(packet_t& pkt) {
  ReceiveQueue& q = Rx();
  ThrowIfPollFailed();
  if (m_endOfRx.load()) {
    PrintLine("## InMemoryConnection::ReceiveBuffer: skip because EOF");
    return false;
  }
  bool eos = false;
  const bool received = q.Receive(0, pkt, eos);
  if (eos) m_endOfRx.store(true);
  if (received) CountReceived(pkt.size);
  return received;
}

void InMemoryConnection::ReturnReceiveBuffer(buffer_t b) { Rx().ReturnBuffer(0, b); }

// Setting a redirect while one is set fails; null always clears it, so replacing one needs a null
// in between.
void InMemoryConnection::UseRxQueue(McReceiveQueue* queue) {
  if (queue != nullptr && m_recvQueueRedir.load(std::memory_order_acquire) != nullptr)
    veva_check_failed_(Site::kInMemRedirectSet, "!m_recvQueueRedir");
  m_recvQueueRedir.store(queue, std::memory_order_release);
}

void InMemoryConnection::GetSendStatus(status_t& status) const {
  SendQueue& q = Tx();
  unsigned used = 0;
  unsigned buffers = 0;
  // buffers takes both buffer-count outputs and is then discarded. queueFree is derived: size 64
  // with 10 used gives 54. The hardware-queue fields are not written here.
  q.QueueStatus(used, status.queueSize, buffers, buffers, status.bufferSize);
  status.queueFree = status.queueSize - used;
  status.packets = m_txPackets.load();
  status.bytes = m_txBytes.load();
}

void InMemoryConnection::GetReceiveStatus(status_t& status) const {
  ReceiveQueue& q = Rx();
  unsigned used = 0;
  unsigned buffers = 0;
  q.QueueStatus(used, status.queueSize, buffers, buffers, status.bufferSize);
  status.queueFree = status.queueSize - used;
  status.packets = m_rxPackets.load();
  status.bytes = m_rxBytes.load();
}

}  // namespace veva
