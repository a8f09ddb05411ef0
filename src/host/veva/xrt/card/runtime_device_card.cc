/*
 * Implements a software card for tests. A RuntimeCard registers itself in a process-wide atomic
 * pointer when built and clears it when destroyed, and the free runtime_device functions at the
 * end look that pointer up and forward each call to the card's methods. Fault settings and
 * counters are fields guarded by the object's mutex: the fault setters change what the forwarded
 * calls answer, and the query methods read back counts, the last image, the last context id and
 * the sync calls. Register reads and writes go straight to the SimCard, while buffer addresses
 * come from the buffer-object module instead of the card.
 */
#include "veva/xrt/card/runtime_device_card.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "veva/dma/runtime_buffer_objects.h"
#include "veva/sim_board/sim_card.h"

namespace veva {
namespace {

// The one live card, or null. Open reads it directly; every other forwarded call goes through
// CardOf.
std::atomic<RuntimeCard*> g_card{nullptr};

RuntimeCard* CardOf(runtime_device::Handle device) {
  RuntimeCard* card = g_card.load();
  // Open hands out the RuntimeCard's own address as the handle, so any other handle, or any call
  // made when no card exists, throws.
  if (card == nullptr || device != card) throw std::logic_error("runtime device call on a device that is not open");
  return card;
}

}  // namespace

RuntimeCard::RuntimeCard(SimCard& card) : m_card(card) {
  RuntimeCard* none = nullptr;
  // The exchange only succeeds from null, so a second card built while one lives throws instead of
  // replacing the first.
  if (!g_card.compare_exchange_strong(none, this)) throw std::logic_error("one RuntimeCard at a time");
}

// Clears the pointer unconditionally, so later calls through handles this card gave out throw in
// CardOf.
RuntimeCard::~RuntimeCard() { g_card.store(nullptr); }

void RuntimeCard::RefuseOpen(bool refuse) {
  infra::MutexLock lock(m_mutex);
  m_refuseOpen = refuse;
}

void RuntimeCard::RefuseContexts(int code) {
  infra::MutexLock lock(m_mutex);
  m_contextCode = code;
}

void RuntimeCard::FailContextClose(int code) {
  infra::MutexLock lock(m_mutex);
  m_contextCloseCode = code;
}

void RuntimeCard::FailRegisterCalls(int code) {
  infra::MutexLock lock(m_mutex);
  m_registerCode = code;
}

void RuntimeCard::SetDeviceInfo(const runtime_device::DeviceInfo& info, int code) {
  infra::MutexLock lock(m_mutex);
  m_info = info;
  m_infoCode = code;
}

void RuntimeCard::FailLoads(int times, int code) {
  infra::MutexLock lock(m_mutex);
  m_loadFailures = times;
  m_loadCode = code;
}

void RuntimeCard::OnLoad(std::function<void()> hook) {
  infra::MutexLock lock(m_mutex);
  m_onLoad = std::move(hook);
}

int RuntimeCard::OpenDevices() const {
  infra::MutexLock lock(m_mutex);
  // Devices open now are opens minus closes; for example, 3 opens and 1 close give 2.
  return m_opens - m_closes;
}

int RuntimeCard::Closes() const {
  infra::MutexLock lock(m_mutex);
  return m_closes;
}

int RuntimeCard::LoadCalls() const {
  infra::MutexLock lock(m_mutex);
  return m_loads;
}

std::vector<uint8_t> RuntimeCard::LastImage() const {
  infra::MutexLock lock(m_mutex);
  return m_lastImage;
}

int RuntimeCard::ContextsHeld() const {
  infra::MutexLock lock(m_mutex);
  return m_contexts;
}

int RuntimeCard::ContextOpens() const {
  infra::MutexLock lock(m_mutex);
  return m_contextOpens;
}

int RuntimeCard::ContextCloses() const {
  infra::MutexLock lock(m_mutex);
  return m_contextCloses;
}

std::array<uint8_t, 16> RuntimeCard::LastContextId() const {
  infra::MutexLock lock(m_mutex);
  return m_lastId;
}

std::vector<RuntimeCard::Sync> RuntimeCard::Syncs() const {
  infra::MutexLock lock(m_mutex);
  return m_syncs;
}

runtime_device::Handle RuntimeCard::Open() {
  infra::MutexLock lock(m_mutex);
  // A refused open returns null and is not counted in m_opens.
  if (m_refuseOpen) return nullptr;
  ++m_opens;
  return this;
}

void RuntimeCard::Close() {
  infra::MutexLock lock(m_mutex);
  ++m_closes;
}

int RuntimeCard::OpenContext(const runtime_device::ImageId id) {
  infra::MutexLock lock(m_mutex);
  ++m_contextOpens;
  // The id is recorded and the open is counted even when m_contextCode refuses the context; only
  // the held count depends on acceptance.
  std::memcpy(m_lastId.data(), id, m_lastId.size());
  if (m_contextCode != 0) return m_contextCode;
  ++m_contexts;
  return 0;
}

int RuntimeCard::CloseContext() {
  infra::MutexLock lock(m_mutex);
  ++m_contextCloses;
  // The held count never drops below zero, but every close is counted and answers the configured
  // close code.
  if (m_contexts > 0) --m_contexts;
  return m_contextCloseCode;
}

int RuntimeCard::RegRead(uint32_t offset, uint32_t& value) {
  // Only the fault code is read under the lock. The SimCard access runs outside the lock and still
  // happens when a nonzero code is returned.
  int code = 0;
  {
    infra::MutexLock lock(m_mutex);
    code = m_registerCode;
  }
  value = m_card.Read(offset);
  return code;
}

int RuntimeCard::RegWrite(uint32_t offset, uint32_t value) {
  int code = 0;
  {
    infra::MutexLock lock(m_mutex);
    code = m_registerCode;
  }
  m_card.Write(offset, value);
  return code;
}

int RuntimeCard::GetDeviceInfo(runtime_device::DeviceInfo& info) {
  infra::MutexLock lock(m_mutex);
  if (m_infoCode != 0) return m_infoCode;
  info = m_info;
  return 0;
}

int RuntimeCard::LoadImage(const void* image, size_t size) {
  // The hook is copied under the lock and run after the lock is released, so it never runs while
  // this object's mutex is held.
  std::function<void()> hook;
  {
    infra::MutexLock lock(m_mutex);
    hook = m_onLoad;
  }
  if (hook) hook();
  infra::MutexLock lock(m_mutex);
  ++m_loads;
  const auto* bytes = static_cast<const uint8_t*>(image);
  // Every load is counted and its image bytes are kept, whether it then succeeds or fails.
  m_lastImage.assign(bytes, bytes + size);
  // kForEver (-1) fails every load without counting down. A positive count fails that many loads;
  // for example, FailLoads(2, 5) makes loads answer 5, 5, then 0.
  if (m_loadFailures == kForEver) return m_loadCode;
  if (m_loadFailures > 0) {
    --m_loadFailures;
    return m_loadCode;
  }
  return 0;
}

int RuntimeCard::SyncBuffer(uint32_t bo, int direction, size_t size, size_t offset) {
  infra::MutexLock lock(m_mutex);
  // Every sync is logged in order and always succeeds.
  m_syncs.push_back(Sync{bo, direction, size, offset});
  return 0;
}

namespace runtime_device {

// With no card, opening gives null instead of throwing. The index is ignored.
Handle Open(unsigned) {
  RuntimeCard* card = g_card.load();
  return card == nullptr ? nullptr : card->Open();
}

void Close(Handle device) { CardOf(device)->Close(); }

// The image id is forwarded, but the ip index and shared flag are dropped: the card keeps a single
// context count.
int OpenContext(Handle device, const ImageId id, unsigned, bool) { return CardOf(device)->OpenContext(id); }

int CloseContext(Handle device, const ImageId, unsigned) { return CardOf(device)->CloseContext(); }

int RegRead(Handle device, unsigned, uint32_t offset, uint32_t& value) { return CardOf(device)->RegRead(offset, value); }

int RegWrite(Handle device, unsigned, uint32_t offset, uint32_t value) {
  return CardOf(device)->RegWrite(offset, value);
}

int GetDeviceInfo(Handle device, DeviceInfo& info) { return CardOf(device)->GetDeviceInfo(info); }

int LoadImage(Handle device, const void* image, size_t size) { return CardOf(device)->LoadImage(image, size); }

// Buffer addresses skip the card and come from runtime_bo, looked up by the handle.
int GetBufferAddress(Handle device, uint32_t bo, uint64_t& paddr) { return runtime_bo::GetBOPaddr(device, bo, paddr); }

int SyncBuffer(Handle device, uint32_t bo, int direction, size_t size, size_t offset) {
  return CardOf(device)->SyncBuffer(bo, direction, size, offset);
}

}  // namespace runtime_device
}  // namespace veva
