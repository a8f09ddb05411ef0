// veva::Queue: one direction of a connection's data path. A block of
// DMA-capable memory is laid out into the queue control block (QCB), a ring
// of descriptors and a pool of equal data buffers; the queue lends the
// buffers to clients and takes them back, waiting when none is free.
//
// Concrete queues give the sizes of QCB and descriptor, the ring arithmetic
// and the packet operations (SendQueue::Send, ReceiveQueue::Receive).
//
// Every queue registers its name in g_queueList (names are unique while the
// queue lives) and gets its id there.
//
// Threads: m_bufMutex serialises lending and returning (any thread); every
// return wakes one waiter. m_mutex serialises Configure/Reset with the ring
// operations of the concrete queues. The two are never held together.
// InUse and Dump take no lock.
//
// Destruction resets the queue; a buffer still lent is reported once and the
// queue is released all the same (the destructor never throws).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "veva/connection/veva_memory.h"
#include "veva/connection/veva_packet.h"

namespace veva {

class Connection;

class Queue {
 public:
  using dbgentry_t = uint32_t;
  static constexpr dbgentry_t kSlotNeverUsed = 0xFFFFFFFFu;

  Queue(Connection* connection, const std::string& name);
  virtual ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  [[nodiscard]] virtual unsigned GetQcbSize() const = 0;
  [[nodiscard]] virtual unsigned GetDescriptorSize() const = 0;
  [[nodiscard]] virtual unsigned GetControlAlignSize() const = 0;
  [[nodiscard]] virtual unsigned GetDataAlignSize() const = 0;
  // Lends a buffer to client cid; pkt.size asks for at least that many bytes
  // and receives the buffer size. With the wait flag blocks until one is
  // free; without it returns false at once.
  [[nodiscard]] virtual bool GetBuffer(unsigned cid, packet_t& pkt);
  virtual void ReturnBuffer(unsigned cid, buffer_t b);
  virtual void Dump(std::ostream& os, const std::string& indent) const;
  virtual void QueueInit() = 0;
  [[nodiscard]] virtual bool QueueIsFull() const { return false; }
  [[nodiscard]] virtual bool QueueIsEmpty() const { return true; }
  [[nodiscard]] virtual unsigned QueueUsed() const = 0;
  [[nodiscard]] virtual unsigned QueueFree() const = 0;
  virtual void QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                           unsigned& bufferSize) = 0;

  // Lays `mem` out into QCB, `descnum` descriptors (negative: as many as
  // fit) and `buffnum` buffers of `bufsize` bytes (negative: as many as fit).
  void Configure(const Memory& mem, int descnum, unsigned bufsize, int buffnum);
  [[nodiscard]] bool InUse() const;
  void Reset();

  [[nodiscard]] const std::string& GetName() const { return m_name; }
  [[nodiscard]] uint32_t GetId() const { return m_id; }
  [[nodiscard]] int NumBuffers() const { return m_numBuffers; }
  [[nodiscard]] unsigned NumDescriptors() const { return m_numDescriptors; }
  [[nodiscard]] unsigned GetBufferSize() const { return m_buffPool.GetBufferSize(); }
  [[nodiscard]] const MemoryPool& Pool() const { return m_buffPool; }
  [[nodiscard]] uint8_t* Qcb() const { return m_qcb; }
  [[nodiscard]] uint8_t* Ring() const { return m_ring; }
  [[nodiscard]] const std::vector<dbgentry_t>& DebugEntries() const { return m_debug; }

  static NamedList<unsigned int> g_queueList;

 protected:
  void ResetLocked();

  Connection* m_connection;
  std::string m_name;
  uint32_t m_id = 0xFFFFFFFFu;
  int m_numBuffers = 0;
  unsigned m_numDescriptors = 0;
  infra::Mutex m_mutex;
  infra::Mutex m_bufMutex;
  infra::CondVar m_bufReturned;
  infra::CondVar m_notFull;
  infra::CondVar m_notEmpty;
  Memory m_controlMem;
  uint8_t* m_qcb = nullptr;
  uint8_t* m_ring = nullptr;
  MemoryPool m_buffPool;
  std::vector<dbgentry_t> m_debug;
};

class SendQueue : public Queue {
 public:
  using Queue::Queue;
  // Queues one packet; `eos` is set when the packet ends the stream.
  [[nodiscard]] virtual bool Send(unsigned cid, packet_t& pkt, bool& eos) = 0;
  // Blocks until the pool has a free buffer; takes none.
  void WaitForBuffer();
};

class ReceiveQueue : public Queue {
 public:
  using Queue::Queue;
  // Takes one packet; `eos` is set when it ends the stream.
  [[nodiscard]] virtual bool Receive(unsigned cid, packet_t& pkt, bool& eos) = 0;
};

}  // namespace veva
