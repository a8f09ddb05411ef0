/*
 * Implements the reference-counted buffer and its manager. A manager keeps every buffer it created
 * in m_buffers and the lendable ones in the FIFO m_free. It lends them with count 1 and takes them
 * back in PutBuffer, which a buffer's last Release reaches through the registry by id.
 * GenericBufferManager registers itself first, so each GenericDataBuffer it creates afterwards
 * carries that id. The manager's destructor and each buffer's destructor end the process when
 * something is still lent or referenced.
 */
#include "infra/pipeline/data_buffer.h"

#include "infra/pipeline/buffer_registry.h"
#include "infra/pipeline/internal/checks.h"

namespace infra {

using pipeline_internal::FatalInDestructor;
using pipeline_internal::kPublicBufferUnit;

template <typename T>
DataBuffer<T>::~DataBuffer() {
  if (m_refcnt.load() != 0) {
    FatalInDestructor(kPublicBufferUnit, 61, "DataBuffer destructor called with non-zero reference count");
  }
}

template <typename T>
void DataBuffer<T>::Acquire() {
  // A previous count of 0 or less means the buffer sits free in its manager; the increment is
  // undone and the call fails, so a free buffer cannot come back to 1 without GetBuffer.
  const int32_t before = m_refcnt.fetch_add(1, std::memory_order_acq_rel);
  if (before <= 0) {
    m_refcnt.fetch_sub(1, std::memory_order_acq_rel);
    PIPE_FAIL(kPublicBufferUnit, 74, "Acquire on a released buffer?");
  }
}

template <typename T>
void DataBuffer<T>::Release() {
  // Example: two holders at count 2; the first Release sees 2 and only lowers the count, the
  // second sees 1 and puts the buffer back. An underflow is undone before failing, so the count
  // keeps its old value.
  const int32_t before = m_refcnt.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) {
    m_refcnt.fetch_add(1, std::memory_order_acq_rel);
    PIPE_FAIL(kPublicBufferUnit, 83, "Release on a released buffer?");
  }
  if (before == 1) DataBufferManagerForId(m_bufmgrId)->PutBuffer(this);
}

template class DataBuffer<unsigned char>;

template <typename BufPtr>
DataBufferManager<BufPtr>::DataBufferManager(std::string name, uint32_t bufferSize)
    : m_name(std::move(name)), m_bufferSize(bufferSize) {}

template <typename BufPtr>
DataBufferManager<BufPtr>::~DataBufferManager() {
  bool inUse;
  {
    MutexLock lock(m_mutex);
    // The lists are read under the lock, but the fatal report and the unregistration run without
    // it.
    inUse = m_free.size() != m_buffers.size();
  }
  if (inUse) FatalInDestructor(kPublicBufferUnit, 140, "Deleting DataBufferManager while in use");
  Unregister();
}

template <typename BufPtr>
void DataBufferManager<BufPtr>::Unregister() {
  // m_id is cleared before the registry call, so a second Unregister returns at once.
  if (m_id < 0) return;
  const auto id = static_cast<uint32_t>(m_id);
  m_id = -1;
  DataBufferManagerUnregister(id);
}

template <typename BufPtr>
BufPtr DataBufferManager<BufPtr>::GetBuffer() {
  MutexLock lock(m_mutex);
  // Cancel is checked before the free list, so after Cancel no buffer is lent even while some are
  // free.
  m_cond.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return m_cancelled || !m_free.empty(); });
  if (m_cancelled) return nullptr;
  BufPtr buf = m_free.front();
  m_free.pop_front();
  // The count is stored, not incremented, because a buffer in the free list sits at 0.
  buf->m_refcnt.store(1, std::memory_order_release);
  return buf;
}

template <typename BufPtr>
BufPtr DataBufferManager<BufPtr>::TryGetBuffer() {
  MutexLock lock(m_mutex);
  if (m_cancelled || m_free.empty()) return nullptr;
  BufPtr buf = m_free.front();
  m_free.pop_front();
  buf->m_refcnt.store(1, std::memory_order_release);
  return buf;
}

template <typename BufPtr>
void DataBufferManager<BufPtr>::PutBuffer(BufPtr buf) {
  PIPE_ASSERT(kPublicBufferUnit, 168, buf != nullptr, "buf != NULL");
  MutexLock lock(m_mutex);
  // When every owned buffer is already free, one more put cannot be a matching return.
  if (m_free.size() >= m_buffers.size()) {
    lock.Unlock();
    PIPE_FAIL(kPublicBufferUnit, 171, "Unbalanced buffer get/put calls");
  }
  // Both ids are widened to 64 bits so that an unregistered manager's -1 cannot equal any unsigned
  // buffer id.
  if (static_cast<int64_t>(buf->m_bufmgrId) != static_cast<int64_t>(m_id)) {
    lock.Unlock();
    PIPE_FAIL(kPublicBufferUnit, 174, "Buffer returned to the wrong buffer manager");
  }
  m_free.push_back(buf);
  // Every GetBuffer waiter wakes and rechecks the predicate under the lock, so only as many
  // proceed as there are free buffers.
  m_cond.NotifyAll();
}

template <typename BufPtr>
void DataBufferManager<BufPtr>::Cancel() {
  MutexLock lock(m_mutex);
  m_cancelled = true;
  m_cond.NotifyAll();
}

template <typename BufPtr>
bool DataBufferManager<BufPtr>::IsCancelled() {
  MutexLock lock(m_mutex);
  return m_cancelled;
}

template <typename BufPtr>
bool DataBufferManager<BufPtr>::AllReturned() {
  MutexLock lock(m_mutex);
  return m_free.size() == m_buffers.size();
}

template <typename BufPtr>
size_t DataBufferManager<BufPtr>::NumBuffers() {
  MutexLock lock(m_mutex);
  return m_buffers.size();
}

template <typename BufPtr>
size_t DataBufferManager<BufPtr>::NumFree() {
  MutexLock lock(m_mutex);
  return m_free.size();
}

template <typename BufPtr>
BufPtr DataBufferManager<BufPtr>::BufferAt(size_t index) {
  MutexLock lock(m_mutex);
  return index < m_buffers.size() ? m_buffers[index].get() : nullptr;
}

template <typename BufPtr>
void DataBufferManager<BufPtr>::AddBuffer(std::unique_ptr<std::remove_pointer_t<BufPtr>> buf) {
  MutexLock lock(m_mutex);
  // New buffers are only added while all existing ones are free, so the owned and free counts stay
  // equal across the add.
  if (m_free.size() != m_buffers.size()) {
    lock.Unlock();
    PIPE_FAIL(kPublicBufferUnit, 190, "Adding buffers while buffer manager in use");
  }
  m_free.push_back(buf.get());
  m_buffers.push_back(std::move(buf));
}

template class DataBufferManager<ByteDataBuffer*>;

namespace {
// The index sits above the 16 bits of the manager id.
constexpr unsigned kBufferIndexShift = 16;
}  // namespace

// Example: manager id 16384 and index 3 give 16384 | (3 << 16) = 212992.
GenericDataBuffer::GenericDataBuffer(uint32_t managerId, uint32_t index, uint32_t size)
    : m_storage(new unsigned char[size]), m_bufferId(managerId | (index << kBufferIndexShift)) {
  m_bufmgrId = managerId;
  m_data = m_storage.get();
}

GenericDataBuffer::~GenericDataBuffer() = default;

GenericBufferManager::GenericBufferManager(const std::string& name, uint32_t count, uint32_t size)
    : ByteDataBufferManager(name, size) {
  // Registering before AddBuffers gives the new buffers a valid manager id to carry.
  m_id = static_cast<int32_t>(DataBufferManagerRegister(this));
  AddBuffers(count);
}

GenericBufferManager::~GenericBufferManager() = default;

void GenericBufferManager::AddBuffers(uint32_t count) {
  // Indices continue after the buffers already held: after three buffers, AddBuffers(2) numbers
  // the new ones 3 and 4.
  const auto first = static_cast<uint32_t>(NumBuffers());
  for (uint32_t i = 0; i < count; ++i) {
    AddBuffer(std::make_unique<GenericDataBuffer>(static_cast<uint32_t>(m_id), first + i, m_bufferSize));
  }
}

}  // namespace infra
