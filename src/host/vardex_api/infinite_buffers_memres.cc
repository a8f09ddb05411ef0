// Unbounded kind of memory resource: the first allocation of each buffer is
// the only heap allocation it ever needs; afterwards get and free are a list
// operation under a short lock.
#include <deque>
#include <memory>
#include <new>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/memory_resource_interface.h"

namespace {

class infinite_buffers_memres_t final : public memory_resource_interface_t {
 public:
  explicit infinite_buffers_memres_t(uint64_t size) : m_bufferSize(size) {}
  // Buffers still out would be freed under their users' hands: a fatal
  // assertion (raised from a destructor, it ends the process).
  ~infinite_buffers_memres_t() override {
    infra::MutexLock lock(m_mutex);
    for (uint8_t* b : m_free) ::operator delete(b);
    m_free.clear();
    VARDEX_ASSERT(num_buffers_outstanding == 0);
  }

  void get_empty_buffer(uint8_t** begin, uint8_t** end) override {
    uint8_t* buf = nullptr;
    {
      infra::MutexLock lock(m_mutex);
      if (!m_free.empty()) {
        buf = m_free.front();
        m_free.pop_front();
      }
      ++num_buffers_outstanding;
    }
    if (buf == nullptr) {
      try {
        // Throws std::bad_alloc rather than handing out a null buffer.
        buf = static_cast<uint8_t*>(::operator new(m_bufferSize));
      } catch (...) {
        infra::MutexLock lock(m_mutex);
        --num_buffers_outstanding;
        throw;
      }
    }
    *begin = buf;
    *end = buf + m_bufferSize;
  }
  void free_buffer(uint8_t* buf) override {
    infra::MutexLock lock(m_mutex);
    m_free.push_back(buf);
    --num_buffers_outstanding;
  }
  bool is_empty_buffer_available() override { return true; }
  bool are_all_buffers_returned() override {
    infra::MutexLock lock(m_mutex);
    return num_buffers_outstanding == 0;
  }
  void instrument(int* borrowed, int* available, uint64_t* bytes) override {
    infra::MutexLock lock(m_mutex);
    *borrowed = num_buffers_outstanding;
    *available = 2147483647;
    *bytes = static_cast<uint64_t>(num_buffers_outstanding) * m_bufferSize;
  }

 private:
  const uint64_t m_bufferSize;
  infra::Mutex m_mutex;
  std::deque<uint8_t*> m_free GUARDED_BY(m_mutex);
  int32_t num_buffers_outstanding GUARDED_BY(m_mutex) = 0;
};

}  // namespace

std::unique_ptr<memory_resource_interface_t> NewInfiniteBuffersMemRes(uint64_t size) {
  return std::make_unique<infinite_buffers_memres_t>(size);
}
