// The software rings of an AXI (second architecture) connection: one per
// direction between the threads that send and receive packets and the
// connection's poll, which moves descriptors to and from the card's hardware
// queues through registers.
//
// A sender puts a 32-byte input descriptor into the send ring (Send); the
// poll takes as many as the card has room for (RemoveN). The poll appends
// the card's 24-byte output descriptors to the receive ring (AddN); a
// receiver takes them out as packets (Receive). Both rings keep their
// indices in one software QCB (axi_swqcb_t) owned by the connection; each
// queue uses its half. Data buffers come from the connection's physical
// pools (not owned), not from the queue's own pool.
//
// Routing, control words and status words are those of the POC queues.
// Each queue keeps a circular log of text lines (1000 send, 256 receive) and
// shows it in the hang report.
//
// Threads: Send/RemoveN/Receive/AddN/StopReceiver and the counting queries
// take the queue's m_mutex; senders blocked on a full ring are woken by
// RemoveN, receivers on an empty ring by AddN and StopReceiver (all
// waiters). QueueIsFull/QueueIsEmpty, DoSend/DoReceive and the log take no
// lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "infra/debug/dumpable.h"
#include "veva/connection/veva_memory.h"
#include "veva/connection/veva_queue_poc.h"

namespace veva {

struct axi_swqcb_t {
  uint32_t txSize;
  uint32_t txWrite;
  uint32_t txRead;
  uint32_t rxSize;
  uint32_t rxWrite;
  uint32_t rxRead;
};
static_assert(sizeof(axi_swqcb_t) == 24, "software QCB is six 32-bit words");

struct __attribute__((packed)) axi_txdesc_t {
  uint64_t addr;   // card address of the data buffer
  uint32_t size;   // data bytes
  uint64_t flags;  // control word
  uint64_t mem;    // the packet's memaddr
  uint32_t bufid;  // buffer handle
};
static_assert(sizeof(axi_txdesc_t) == 32, "input descriptor is 32 bytes");

struct __attribute__((packed)) axi_rxdesc_t {
  uint64_t addr;
  uint32_t size;
  uint64_t flags;  // status word; bit 60: no data
  uint32_t bufid;
};
static_assert(sizeof(axi_rxdesc_t) == 24, "output descriptor is 24 bytes");

// A bounded log of text lines; the oldest goes when it is full.
class LineLog {
 public:
  explicit LineLog(std::size_t capacity) : m_capacity(capacity) {}
  // Keeps `line` up to its first NUL character.
  void Add(const std::string& line);
  [[nodiscard]] const std::deque<std::string>& Lines() const { return m_lines; }

 private:
  std::size_t m_capacity;
  std::deque<std::string> m_lines;
};

class SendQueueAxi2 : public SendQueuePoc, public Dumpable {
 public:
  static constexpr std::size_t kLogLines = 1000;

  SendQueueAxi2(Connection* conn, const std::string& name, axi_swqcb_t* swqcb);
  ~SendQueueAxi2() override;

  [[nodiscard]] unsigned GetQcbSize() const override { return sizeof(axi_swqcb_t); }
  [[nodiscard]] unsigned GetDescriptorSize() const override { return sizeof(axi_txdesc_t); }
  [[nodiscard]] unsigned GetControlAlignSize() const override { return 128; }
  [[nodiscard]] unsigned GetDataAlignSize() const override { return 128; }
  [[nodiscard]] bool QueueIsFull() const override;
  [[nodiscard]] bool QueueIsEmpty() const override;
  [[nodiscard]] unsigned QueueUsed() const override;
  [[nodiscard]] unsigned QueueFree() const override;
  void QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                   unsigned& bufferSize) override;
  [[nodiscard]] bool Send(unsigned cid, packet_t& pkt, bool& eos) override;

  // Lays the ring over descmem (N = size / 32) and binds the send pool.
  void Configure(const Memory& descmem, PhyMemoryPool* phypool);
  // Table-driven routing for AFUs 0..15 (no in-use check).
  void RouteTo(int afu, int stream);
  // Takes up to n descriptors, oldest first; wakes blocked senders.
  [[nodiscard]] unsigned RemoveN(unsigned n, axi_txdesc_t* out);
  void DoSend(const axi_txdesc_t& desc);
  void LogSend(const std::string& line) { m_log.Add(line); }
  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "SendQueueAxi2"; }

 private:
  [[nodiscard]] unsigned UsedNoLock() const;

  axi_swqcb_t* m_swqcb;
  PhyMemoryPool* m_phypool = nullptr;
  LineLog m_log{kLogLines};
};

class ReceiveQueueAxi2 : public ReceiveQueuePoc, public Dumpable {
 public:
  static constexpr std::size_t kLogLines = 256;

  ReceiveQueueAxi2(Connection* conn, const std::string& name, axi_swqcb_t* swqcb);
  ~ReceiveQueueAxi2() override;

  [[nodiscard]] unsigned GetQcbSize() const override { return sizeof(axi_swqcb_t); }
  [[nodiscard]] unsigned GetDescriptorSize() const override { return sizeof(axi_rxdesc_t); }
  [[nodiscard]] unsigned GetControlAlignSize() const override { return 128; }
  [[nodiscard]] unsigned GetDataAlignSize() const override { return 128; }
  [[nodiscard]] bool QueueIsFull() const override;
  [[nodiscard]] bool QueueIsEmpty() const override;
  [[nodiscard]] unsigned QueueUsed() const override;
  [[nodiscard]] unsigned QueueFree() const override;
  void QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                   unsigned& bufferSize) override;
  // Stopped: false (with the wait flag also sets eos). Empty: false without
  // the wait flag; with it waits for AddN or StopReceiver.
  [[nodiscard]] bool Receive(unsigned cid, packet_t& pkt, bool& eos) override;

  // Lays the ring over descmem (N = size / 24) and binds the receive pool.
  void Configure(const Memory& descmem, PhyMemoryPool* phypool);
  // Appends up to the free room of the first n descriptors; wakes receivers
  // (also when none fitted). Returns how many were taken.
  [[nodiscard]] unsigned AddN(unsigned n, const axi_rxdesc_t* in);
  void DoReceive(axi_rxdesc_t& desc);
  // For good: every later Receive returns false; waiting ones wake.
  void StopReceiver();
  void LogRecv(const std::string& line) { m_log.Add(line); }
  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "ReceiveQueueAxi2"; }

 private:
  [[nodiscard]] unsigned UsedNoLock() const;

  axi_swqcb_t* m_swqcb;
  PhyMemoryPool* m_phypool = nullptr;
  bool m_stopped = false;
  LineLog m_log{kLogLines};
};

}  // namespace veva
