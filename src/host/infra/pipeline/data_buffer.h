// Pipeline buffers and the managers that own them.
//
// A DataBuffer is a fixed-capacity byte area with a fill count and an atomic
// reference count. It does not point to its manager: it carries the manager's
// registry id (buffer_registry.h), so whoever drops the last reference, on
// any thread, puts it back through the registry.
//
// Ownership: a manager owns all its buffers for its whole life. GetBuffer
// lends one out with reference count 1; Acquire adds a holder; Release drops
// one, and the last Release returns the buffer to its manager. A manager may
// only be destroyed once every buffer is back; destroying it earlier, or
// destroying a buffer that is still referenced, ends the process (the
// message is printed first), because a caller still holds the memory.
//
// Cancel makes every waiting and later GetBuffer return null, even when free
// buffers remain; it is never undone.
//
// Thread-safety: every operation may be called from any thread. The manager's
// mutex guards its lists; the reference count is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "infra/public/mutex.h"

namespace infra {

template <typename T>
class DataBuffer {
 public:
  DataBuffer() = default;
  virtual ~DataBuffer();
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  // Adds a reference; refused on a buffer that is not lent out
  // ("Acquire on a released buffer?").
  void Acquire();
  // Drops a reference ("Release on a released buffer?" when none is held);
  // the last one returns the buffer to the manager registered under
  // m_bufmgrId.
  virtual void Release();

  [[nodiscard]] int32_t RefCount() const { return m_refcnt.load(std::memory_order_acquire); }

  uint32_t m_bufmgrId = 0;          // registry id of the owning manager
  std::atomic<int32_t> m_refcnt{0};  // 0 while free in the manager
  T* m_data = nullptr;              // capacity: the manager's buffer size
  uint32_t m_size = 0;              // valid elements
};

using ByteDataBuffer = DataBuffer<unsigned char>;

template <typename BufPtr>
class DataBufferManager {
 public:
  DataBufferManager(std::string name, uint32_t bufferSize);
  virtual ~DataBufferManager();
  DataBufferManager(const DataBufferManager&) = delete;
  DataBufferManager& operator=(const DataBufferManager&) = delete;

  // Waits for a free buffer (oldest first) and lends it out with reference
  // count 1; null once the manager is cancelled.
  [[nodiscard]] BufPtr GetBuffer();
  // The non-waiting form: null when none is free or the manager is cancelled.
  [[nodiscard]] BufPtr TryGetBuffer();
  // Returns a lent buffer (normally through the buffer's last Release).
  void PutBuffer(BufPtr buf);
  // Wakes every waiter; from now on GetBuffer gives null.
  void Cancel();
  [[nodiscard]] bool IsCancelled();
  // True when every buffer the manager owns is free.
  [[nodiscard]] bool AllReturned();
  [[nodiscard]] size_t NumBuffers();
  [[nodiscard]] size_t NumFree();
  // The buffer the manager holds under `index` (its position among the
  // buffers added), lent out or not; null when it holds none there.
  [[nodiscard]] BufPtr BufferAt(size_t index);

  const std::string& Name() const { return m_name; }
  [[nodiscard]] int32_t Id() const { return m_id; }
  [[nodiscard]] uint32_t BufferSize() const { return m_bufferSize; }

 protected:
  // Adds a free buffer; refused while a buffer is lent out ("Adding buffers
  // while buffer manager in use").
  void AddBuffer(std::unique_ptr<std::remove_pointer_t<BufPtr>> buf);
  // Removes the manager's id from the registry (once).
  void Unregister();

  std::string m_name;
  int32_t m_id = -1;
  Mutex m_mutex;
  CondVar m_cond;
  uint32_t m_bufferSize;
  std::vector<std::unique_ptr<std::remove_pointer_t<BufPtr>>> m_buffers GUARDED_BY(m_mutex);
  std::deque<BufPtr> m_free GUARDED_BY(m_mutex);
  bool m_cancelled GUARDED_BY(m_mutex) = false;
};

using ByteDataBufferManager = DataBufferManager<ByteDataBuffer*>;

// A byte buffer that owns its array. Its id is the manager id combined with
// its index in the manager shifted left by 16 bits.
class GenericDataBuffer : public ByteDataBuffer {
 public:
  GenericDataBuffer(uint32_t managerId, uint32_t index, uint32_t size);
  ~GenericDataBuffer() override;
  [[nodiscard]] uint32_t GetBufferId() const { return m_bufferId; }

 private:
  std::unique_ptr<unsigned char[]> m_storage;
  uint32_t m_bufferId;
};

// A registered byte-buffer manager of `count` GenericDataBuffers of `size`
// bytes, all free. The memory is allocated once here and reused for the
// manager's life.
class GenericBufferManager : public ByteDataBufferManager {
 public:
  GenericBufferManager(const std::string& name, uint32_t count, uint32_t size);
  ~GenericBufferManager() override;

  [[nodiscard]] static std::shared_ptr<GenericBufferManager> Create(const std::string& name, uint32_t count,
                                                                    uint32_t size) {
    return std::make_shared<GenericBufferManager>(name, count, size);
  }

  // Adds `count` more buffers; refused while any buffer is lent out.
  void AddBuffers(uint32_t count);
};

}  // namespace infra
