// memory_resource_interface_t: the source of empty buffers behind one
// BufferQueue. The producer takes buffers from it, the consumer gives them
// back, and the queue asks it whether every buffer has come home before it
// declares the consumer finished.
//
// Kinds (one file each):
//   pool             over a BufferPool: bounded, page-aligned, contents not
//                    cleared (a producer passes on only the bytes it wrote),
//                    get_empty_buffer blocks while the budget is used up;
//   unbounded        allocated on demand, recycled through a free list and
//                    kept until destruction; never blocks, contents not
//                    cleared; destroying it with buffers out is an assertion;
//   single alloc     one buffer handed out once; a second get gives nulls.
//
// Thread safety: the pool and unbounded kinds may be used from any threads
// (the pool locks itself, the unbounded kind has its own mutex, taken only
// for list operations). The single-allocation kind is for one producer that
// takes its one buffer once. are_all_buffers_returned may be called while the
// owning queue's mutex is held; no kind waits there.
#pragma once

#include <cstdint>
#include <memory>

class BufferPool;

class memory_resource_interface_t {
 public:
  virtual ~memory_resource_interface_t() = default;
  // Hands out one buffer: [*begin, *end).
  virtual void get_empty_buffer(uint8_t** begin, uint8_t** end) = 0;
  virtual void free_buffer(uint8_t* buf) = 0;
  [[nodiscard]] virtual bool is_empty_buffer_available() = 0;
  [[nodiscard]] virtual bool are_all_buffers_returned() = 0;
  // For the status report: buffers lent out, buffers that could be had
  // (2147483647 means unbounded), bytes lent out. Numbers are hints.
  virtual void instrument(int* borrowed, int* available, uint64_t* bytes) = 0;
};

// A new BufferPool of count buffers of size bytes, owned by the resource.
std::unique_ptr<memory_resource_interface_t> NewBufferPoolMemRes(uint32_t count, uint64_t size);
// The given pool, not owned: it must outlive the resource.
std::unique_ptr<memory_resource_interface_t> NewBufferPoolMemRes(BufferPool* pool);
// Unbounded buffers of size bytes.
std::unique_ptr<memory_resource_interface_t> NewInfiniteBuffersMemRes(uint64_t size);
// One buffer over the caller's memory (not owned).
std::unique_ptr<memory_resource_interface_t> NewSingleAllocMemRes(uint8_t* buf, uint64_t size);
// One buffer of size bytes allocated and owned by the resource.
std::unique_ptr<memory_resource_interface_t> NewSingleAllocMemRes(uint64_t size);
