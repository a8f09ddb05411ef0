// Pool kind of memory resource: all bookkeeping is the BufferPool's.
#include <memory>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/memory_resource_interface.h"

namespace {

// Adapts a BufferPool to the memory resource interface. With m_owned the destructor deletes the
// pool; otherwise the pool must outlive this object.
class buffer_pool_memres_t final : public memory_resource_interface_t {
 public:
  buffer_pool_memres_t(BufferPool* pool, bool owned) : m_pool(pool), m_owned(owned) {}
  ~buffer_pool_memres_t() override {
    if (m_owned) delete m_pool;
  }

  void get_empty_buffer(uint8_t** begin, uint8_t** end) override {
    // Waits for a free buffer and leaves its bytes as they are. If borrow returns null, both ends
    // are null, so the caller sees an empty range.
    uint8_t* buf = m_pool->borrow(/*wait=*/true, /*zero=*/false);
    *begin = buf;
    *end = buf == nullptr ? nullptr : buf + m_pool->getBufferSize();
  }
  void free_buffer(uint8_t* buf) override { m_pool->replace(buf); }
  bool is_empty_buffer_available() override {
    infra::MutexLock lock(m_pool->mutex());
    return m_pool->HasFreeBufferLocked();
  }
  bool are_all_buffers_returned() override { return m_pool->getTotalBorrowed() == 0; }
  void instrument(int* borrowed, int* available, uint64_t* bytes) override {
    infra::MutexLock lock(m_pool->mutex());
    const uint64_t lent = m_pool->getTotalBorrowed();
    const uint64_t size = m_pool->getBufferSize();
    // Free buffers are (total bytes − lent bytes) / buffer size. Example: total 4096, size 1024,
    // lent 2048 gives 2 free, 4 − 2 = 2 borrowed and 2048 bytes.
    const uint64_t free = (m_pool->getTotalSize() - lent) / size;
    *borrowed = static_cast<int>(m_pool->getTotalSize() / size - free);
    *available = static_cast<int>(free);
    *bytes = lent;
  }

 private:
  BufferPool* const m_pool;
  const bool m_owned;
};

}  // namespace

std::unique_ptr<memory_resource_interface_t> NewBufferPoolMemRes(uint32_t count, uint64_t size) {
  auto pool = std::make_unique<BufferPool>(count, size);
  auto res = std::make_unique<buffer_pool_memres_t>(pool.get(), true);
  // The resource already holds the pointer and will delete it. Releasing only after it exists
  // means a throwing make_unique above still frees the pool.
  pool.release();
  return res;
}

std::unique_ptr<memory_resource_interface_t> NewBufferPoolMemRes(BufferPool* pool) {
  return std::make_unique<buffer_pool_memres_t>(pool, false);
}
