// Packet queues whose queue control block (QCB) and descriptor ring lie in
// DMA memory the card reads and writes, and the receive queue of a
// multi-stream connection's member.
//
// QCB (24 bytes, little-endian): ring card address (8), N (4), write index
// (4), read index (4), 4 bytes the host does not write. The host advances
// only its own index (write index of a send queue, read index of a receive
// queue); the card advances the other. A ring of N holds at most N - 1
// descriptors. Descriptors are 64 bytes: buffer card address (8), length
// (4), 4 unused, control/status word (8), 40 unused.
//
// SendQueuePoc routes packets to an engine (the RouteTo family) and builds
// each descriptor's control word (ComputeHwFlags); ReceiveQueuePoc turns a
// status word back into packet flags (ComputeSwFlags). Both rules depend on
// the AFU type of the queue's connection.
//
// Waiting: a blocking Send/Receive holds m_mutex and re-reads the card's
// index at least every millisecond (nothing signals the card's progress);
// NotifyCardProgress wakes the waiters at once.
//
// McReceiveQueue: a software ring (32-byte entries) filled by a member
// connection's poll and drained by the multi-stream connection. All member
// queues of one multi-connection share its receive mutex and condition
// variable: every Add wakes all waiters.
#pragma once

#include <cstdint>
#include <string>

#include "infra/public/mutex.h"
#include "veva/connection/veva_queue.h"

namespace veva {

// Layout of the POC QCB.
struct PocQcb {
  static constexpr unsigned kRingAddress = 0;
  static constexpr unsigned kCount = 8;
  static constexpr unsigned kWriteIndex = 12;
  static constexpr unsigned kReadIndex = 16;
  static constexpr unsigned kSize = 24;
};
// Layout of a 64-byte POC descriptor.
struct PocDescriptor {
  static constexpr unsigned kAddress = 0;
  static constexpr unsigned kLength = 8;
  static constexpr unsigned kWord = 16;
  static constexpr unsigned kSize = 64;
};

// Bits of the control word of a send descriptor.
namespace ctrl {
constexpr uint64_t kLoopbackShift = 12;
constexpr uint64_t kLoopbackMask = 3ull << kLoopbackShift;
constexpr uint64_t kJobIdBits = 0x7FFFull << 16;
constexpr uint64_t kBit31 = 1ull << 31;
constexpr uint64_t kGraphBit = 1ull << 32;
constexpr uint64_t kRnaBit = 1ull << 47;
constexpr unsigned kStreamShift = 52;
constexpr uint64_t kMemDirection = 1ull << 60;
constexpr uint64_t kEndOfJob = 1ull << 61;
constexpr uint64_t kStartOfJob = 1ull << 62;
constexpr uint64_t kMemRouteBits = (1ull << 0) | (1ull << 2) | (1ull << 31) | (1ull << 62);
constexpr uint64_t kMapper = 0xC000000000000005ull;
constexpr uint64_t kVbam = 0xC001000000000005ull;
constexpr uint64_t kLoopback = 0xC008000000000005ull;
constexpr uint64_t kZip = 0xC00A000000000005ull;
constexpr uint64_t kUnzip = 0xC009900000000005ull;
constexpr uint64_t kSmw = 0xC00C000080000005ull;
constexpr uint64_t kMapperConfig = 0xC000000080000002ull;
constexpr uint64_t kMapperConfigAll = 0xC0F0000080000002ull;
constexpr uint64_t kHmm = 0xC003000080000005ull;
constexpr uint64_t kHmmWord2 = 0x4000000080000005ull;
constexpr uint64_t kRans = 0xC005000080000005ull;
constexpr uint64_t kGraph = 0xC001000000000005ull;
constexpr uint64_t kDeepKpz = 0xC001000000000005ull;
}  // namespace ctrl

// Bits of the status word of a received descriptor.
namespace status {
constexpr uint64_t kBit31 = 1ull << 31;
constexpr unsigned kCodeShift = 32;
constexpr uint64_t kCodeMask = 0xFFFFull;
constexpr uint64_t kNoData = 1ull << 60;
constexpr uint64_t kBit61 = 1ull << 61;
constexpr uint32_t kCodeDone = 0x1000;
}  // namespace status

// Ring arithmetic on N, write index W and read index R.
[[nodiscard]] inline unsigned RingUsed(unsigned n, unsigned w, unsigned r) { return w >= r ? w - r : w + n - r; }
[[nodiscard]] inline bool RingEmpty(unsigned w, unsigned r) { return w == r; }
[[nodiscard]] inline bool RingFull(unsigned n, unsigned w, unsigned r) { return n == 0 || (w + 1) % n == r; }
[[nodiscard]] inline unsigned RingFree(unsigned n, unsigned w, unsigned r) { return n - 1 - RingUsed(n, w, r); }

// Reads and writes of words shared with the card (or another thread).
[[nodiscard]] inline uint32_t LoadShared32(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
inline void StoreShared32(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }

// The QCB and ring operations both POC queues share.
class PocRing {
 public:
  [[nodiscard]] static unsigned N(const uint8_t* qcb) { return LoadShared32(qcb + PocQcb::kCount); }
  [[nodiscard]] static unsigned W(const uint8_t* qcb) { return LoadShared32(qcb + PocQcb::kWriteIndex); }
  [[nodiscard]] static unsigned R(const uint8_t* qcb) { return LoadShared32(qcb + PocQcb::kReadIndex); }
};

class SendQueuePoc : public SendQueue {
 public:
  SendQueuePoc(Connection* connection, const std::string& name, void* dsmBase);
  ~SendQueuePoc() override;

  [[nodiscard]] unsigned GetQcbSize() const override { return PocQcb::kSize; }
  [[nodiscard]] unsigned GetDescriptorSize() const override { return PocDescriptor::kSize; }
  [[nodiscard]] unsigned GetControlAlignSize() const override { return 64; }
  [[nodiscard]] unsigned GetDataAlignSize() const override { return 64; }
  void Dump(std::ostream& os, const std::string& indent) const override;
  void QueueInit() override;
  [[nodiscard]] bool QueueIsFull() const override;
  [[nodiscard]] bool QueueIsEmpty() const override;
  [[nodiscard]] unsigned QueueUsed() const override;
  [[nodiscard]] unsigned QueueFree() const override;
  void QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                   unsigned& bufferSize) override;
  [[nodiscard]] bool Send(unsigned cid, packet_t& pkt, bool& eos) override;
  virtual void Restart() { m_lastJobId = -1; }
  [[nodiscard]] virtual bool GetMemMode() const { return m_memMode; }
  [[nodiscard]] virtual bool GetCfgMode() const { return m_cfgMode; }

  void RouteToMapper(int s, bool rna);
  void RouteToVbam(int s);
  void RouteToLoopback(int s);
  void RouteToZip(int s);
  void RouteToUnzip(int s);
  void RouteToSmw(int s);
  void RouteToMem(int s);
  void RouteToCustom(int s, uint64_t hwFlags);
  void RouteToMapperConfig(int s, bool rna, int numStreams);
  void RouteToHmm(int s);
  void RouteToRans(int s);
  void RouteToGraph(int s);
  void RouteToDeepKPZ(int s);
  void ConfigLoopback(unsigned multiplier);
  void SetMemDirection(bool direction);
  void ConfigTestMode(bool on) { m_testMode = on; }
  void StopAfterNextSend() { m_stopAfterNextSend = true; }

  // The control word of one packet; advances the job state. Caller holds
  // m_mutex.
  [[nodiscard]] uint64_t ComputeHwFlags(unsigned flags, bool& eos) REQUIRES(m_mutex);
  // Fills one descriptor at the write index. Caller holds m_mutex.
  void DoSend(unsigned cid, const packet_t& pkt, bool& eos) REQUIRES(m_mutex);
  // Wakes senders waiting for room after the card moved its read index.
  void NotifyCardProgress();

  [[nodiscard]] uint64_t Flags() const { return m_flags; }
  [[nodiscard]] uint64_t Flags2() const { return m_flags2; }

 protected:
  void Route(uint64_t word, int s, bool checkInUse);

  uint64_t m_flags = ctrl::kHmm;
  uint64_t m_flags2 = ctrl::kHmmWord2;
  void* m_dsmBase;
  bool m_testMode = false;
  int32_t m_lastJobId = -1;
  bool m_stopAfterNextSend = false;
  bool m_memMode = false;
  bool m_cfgMode = false;
};

class ReceiveQueuePoc : public ReceiveQueue {
 public:
  ReceiveQueuePoc(Connection* connection, const std::string& name, void* dsmBase);
  ~ReceiveQueuePoc() override;

  [[nodiscard]] unsigned GetQcbSize() const override { return PocQcb::kSize; }
  [[nodiscard]] unsigned GetDescriptorSize() const override { return PocDescriptor::kSize; }
  [[nodiscard]] unsigned GetControlAlignSize() const override { return 64; }
  [[nodiscard]] unsigned GetDataAlignSize() const override { return 64; }
  void Dump(std::ostream& os, const std::string& indent) const override;
  void QueueInit() override;
  [[nodiscard]] bool QueueIsFull() const override;
  [[nodiscard]] bool QueueIsEmpty() const override;
  [[nodiscard]] unsigned QueueUsed() const override;
  [[nodiscard]] unsigned QueueFree() const override;
  void QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                   unsigned& bufferSize) override;
  [[nodiscard]] bool Receive(unsigned cid, packet_t& pkt, bool& eos) override;
  virtual void SetMemMode(bool on) { m_memMode = on; }
  virtual void SetCfgMode(bool on) { m_cfgMode = on; }
  [[nodiscard]] virtual bool GetMemMode() const { return m_memMode; }
  [[nodiscard]] virtual bool GetCfgMode() const { return m_cfgMode; }

  // Packet flags of one status word for the connection's AFU type; `code`
  // receives the completion code of the unzip and zip engines (0 otherwise).
  [[nodiscard]] uint32_t ComputeSwFlags(uint64_t status, bool& eos, unsigned& code) const;
  // Takes the descriptor at the read index. Caller holds m_mutex.
  void DoReceive(unsigned cid, packet_t& pkt, bool& eos) REQUIRES(m_mutex);
  // Wakes receivers waiting for a descriptor after the card wrote one.
  void NotifyCardProgress();

 protected:
  void* m_dsmBase;
  int32_t m_unused = -1;
  bool m_memMode = false;
  bool m_cfgMode = false;
};

// One received descriptor as a member connection hands it to its member
// queue (32 bytes).
struct rxdesc_t {
  uint64_t va;        // received data in this process
  uint64_t hwstatus;  // status word as the card reported it
  uint32_t size;
  buffer_t buf;
  uint32_t vstream;
  uint32_t pad = 0;
};
static_assert(sizeof(rxdesc_t) == 32, "member queue entries are 32 bytes");

class McReceiveQueue : public ReceiveQueuePoc {
 public:
  McReceiveQueue(Connection* connection, const std::string& name, infra::Mutex& bundleMutex,
                 infra::CondVar& bundleCond);
  ~McReceiveQueue() override;

  [[nodiscard]] unsigned GetDescriptorSize() const override { return sizeof(rxdesc_t); }
  // Allocates the host block (QCB + alignment + descnum entries, page
  // aligned) and configures the ring; once per queue. bufsize is only
  // reported by QueueStatus.
  void Configure(int descnum, unsigned bufsize);
  // Appends one record and wakes every waiter of the bundle.
  void Add(const rxdesc_t& desc) EXCLUDES(m_bundleMutex);
  // Under the bundle mutex: with the wait flag blocks until a record is
  // there; without it returns false on an empty ring.
  [[nodiscard]] bool Receive(unsigned cid, packet_t& pkt, bool& eos) override EXCLUDES(m_bundleMutex);
  void DoReceiveEntry(unsigned cid, packet_t& pkt, bool& eos) REQUIRES(m_bundleMutex);
  [[nodiscard]] bool HasEntryLocked() const REQUIRES(m_bundleMutex) { return !QueueIsEmpty(); }

 private:
  infra::Mutex& m_bundleMutex;
  infra::CondVar& m_bundleCond;
  uint8_t* m_rxqueueMem = nullptr;
};

}  // namespace veva
