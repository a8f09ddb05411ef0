/*
 * Keeps a model's output packets: Push stamps each with the next token and queues it, TakeReady
 * hands out the oldest and keeps it in flight, and Recycle frees it by token.
 */
#include "veva/nwl/internal/model_output_queue.h"

#include <cstdlib>
#include <new>

#include "veva/public/veva_error.h"

namespace veva {
namespace nwl_internal {

ModelOutputQueue::~ModelOutputQueue() {
  for (auto& p : m_ready) std::free(p.data);
  for (auto& p : m_inFlight) std::free(p.data);
}

uint8_t* ModelOutputQueue::NewBuffer() {
  void* p = nullptr;
  if (::posix_memalign(&p, kBufferAlignment, kBufferSize) != 0) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void ModelOutputQueue::Push(DmaPacketConsumer::Buffer_t packet) {
  // Tokens count up from 0 per queue: the first packet gets 0, the next 1.
  packet.tokenId = m_nextToken++;
  packet.reserved = 0;
  m_ready.push_back(packet);
}

DmaPacketConsumer::Buffer_t ModelOutputQueue::TakeReady() {
  DmaPacketConsumer::Buffer_t p = m_ready.front();
  m_ready.pop_front();
  m_inFlight.push_back(p);
  return p;
}

// Linear search of the in-flight packets; a token recycled twice, or never handed out, finds
// nothing and returns false.
bool ModelOutputQueue::Recycle(uint64_t token) {
  for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
    if (it->tokenId == token) {
      std::free(it->data);
      m_inFlight.erase(it);
      return true;
    }
  }
  return false;
}

DmaPacketConsumer::Buffer_t QueuedPacketModel::ProvidePacket() {
  infra::MutexLock lock(m_queueMutex);
  m_packetReady.Wait(m_queueMutex, [&]() REQUIRES(m_queueMutex) { return !m_queue.Empty() || m_shutDown; });
  // Only reached empty after Shutdown: the empty Buffer_t tells the receiver to stop, while
  // packets still queued are handed out first.
  if (m_queue.Empty()) return Buffer_t{};
  return m_queue.TakeReady();
}

void QueuedPacketModel::Shutdown() {
  infra::MutexLock lock(m_queueMutex);
  m_shutDown = true;
  m_packetReady.NotifyAll();
}

int32_t QueuedPacketModel::RecycleOrFail(uint64_t token, Site site, const char* text) {
  infra::MutexLock lock(m_queueMutex);
  if (!m_queue.Recycle(token)) veva_fail(site, text, token);
  return 0;
}

}  // namespace nwl_internal
}  // namespace veva
