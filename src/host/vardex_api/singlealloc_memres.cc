// Single-allocation kind of memory resource: one buffer handed out once.
#include <atomic>
#include <memory>

#include "vardex_api/memory_resource_interface.h"

namespace {

class singlealloc_memres_t final : public memory_resource_interface_t {
 public:
  singlealloc_memres_t(uint8_t* buf, uint64_t size) : m_buf(buf), m_size(size) {}
  // Owning form: the memory lives as long as the resource, also after it was
  // handed out (its queue, and so its consumer, ends before the resource).
  explicit singlealloc_memres_t(uint64_t size)
      : m_storage(new uint8_t[size]), m_buf(m_storage.get()), m_size(size) {}

  void get_empty_buffer(uint8_t** begin, uint8_t** end) override {
    uint8_t* buf = m_buf.exchange(nullptr, std::memory_order_acq_rel);
    if (buf == nullptr) {
      *begin = nullptr;
      *end = nullptr;
      return;
    }
    m_handedOut.fetch_add(1, std::memory_order_acq_rel);
    *begin = buf;
    *end = buf + m_size;
  }
  void free_buffer(uint8_t*) override { m_handedOut.fetch_sub(1, std::memory_order_acq_rel); }
  bool is_empty_buffer_available() override { return m_buf.load(std::memory_order_acquire) != nullptr; }
  bool are_all_buffers_returned() override { return m_handedOut.load(std::memory_order_acquire) == 0; }
  void instrument(int* borrowed, int* available, uint64_t* bytes) override {
    *borrowed = m_handedOut.load(std::memory_order_acquire);
    const bool held = m_buf.load(std::memory_order_acquire) != nullptr;
    *available = held ? 1 : 0;
    *bytes = held ? 0 : m_size;
  }

 private:
  std::unique_ptr<uint8_t[]> m_storage;  // set in the owning form
  std::atomic<uint8_t*> m_buf;
  const uint64_t m_size;
  std::atomic<int32_t> m_handedOut{0};
};

}  // namespace

std::unique_ptr<memory_resource_interface_t> NewSingleAllocMemRes(uint8_t* buf, uint64_t size) {
  return std::make_unique<singlealloc_memres_t>(buf, size);
}

std::unique_ptr<memory_resource_interface_t> NewSingleAllocMemRes(uint64_t size) {
  return std::make_unique<singlealloc_memres_t>(size);
}
