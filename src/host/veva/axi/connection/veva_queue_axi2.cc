/*
 * Two rings of descriptors connect the packet threads to the connection's poll. Each ring's
 * indices live in one half of a shared six-word block (axi_swqcb_t), and its slots live in the
 * descriptor memory given to Configure. SendQueueAxi2::Send writes at txWrite and RemoveN reads
 * from txRead. ReceiveQueueAxi2::AddN writes at rxWrite and Receive reads from rxRead. Every index
 * advances modulo the size word. Configure must run before any other call, because it sets the
 * size and zeroes both indices. The condition variables m_notFull and m_notEmpty pair each side's
 * waiters with the call that makes room or data.
 */
#include "veva/axi/connection/veva_queue_axi2.h"

#include <algorithm>
#include <cstring>

#include "veva/connection/veva_connection.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"

namespace veva {

namespace {

// Index words of the software QCB are read without the lock by the ring
// queries, so every access is atomic.
uint32_t Load(const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void Store(uint32_t& v, uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// Valid ids are 0 to 15. An id whose table word is 0 is routed with only its stream bits set.
constexpr int kRoutedAfus = 16;
// Control words of RouteTo, indexed by AFU id; the memory AFU keeps the
// current word.
constexpr uint64_t kRouteWords[kRoutedAfus] = {
    ctrl::kMapper,        ctrl::kMapper | ctrl::kRnaBit, ctrl::kVbam,  ctrl::kLoopback,
    ctrl::kHmm,           ctrl::kUnzip,                  ctrl::kZip,   ctrl::kSmw,
    0,                    ctrl::kMapperConfigAll,        ctrl::kMapperConfigAll | ctrl::kRnaBit,
    ctrl::kRans,          0,                             ctrl::kGraph, 0,
    ctrl::kDeepKpz,
};

}  // namespace

void LineLog::Add(const std::string& line) {
  // A log with capacity zero keeps no lines at all.
  if (m_capacity == 0) return;
  // When the log is full, the oldest line goes first, so its size never rises above the capacity.
  if (m_lines.size() == m_capacity) m_lines.pop_front();
  m_lines.emplace_back(line.c_str());
}

// ---------------------------------------------------------------- send

SendQueueAxi2::SendQueueAxi2(Connection* conn, const std::string& name, axi_swqcb_t* swqcb)
    : SendQueuePoc(conn, name, nullptr), m_swqcb(swqcb) {
  VEVA_CHECK(Site::kAxi2Connection, conn != NULL);
  VEVA_CHECK(Site::kAxi2Swqcb, m_swqcb != NULL);
  registerAsDumpableObject();
}

SendQueueAxi2::~SendQueueAxi2() {
  deregisterAsDumpableObject();
  // The pool belongs to the connection, so it is only forgotten here and never released.
  m_phypool = nullptr;
  // The ring is the connection's memory, not a QCB of this queue.
  m_ring = nullptr;
}

void SendQueueAxi2::Configure(const Memory& descmem, PhyMemoryPool* phypool) {
  VEVA_CHECK(Site::kAxi2DescMem, descmem.GetSize() >= sizeof(axi_swqcb_t));
  VEVA_CHECK(Site::kAxi2PhyPool, phypool != NULL);
  m_controlMem = descmem;
  m_ring = descmem.m_va;
  // Slot count example: 4096 bytes of descriptor memory give 4096 / 32 = 128 slots.
  m_numDescriptors = descmem.GetSize() / sizeof(axi_txdesc_t);
  if (m_numDescriptors == 0) veva_fail(Site::kAxi2TxTooSmall, "TX descriptors memory too small");
  m_phypool = phypool;
  m_numBuffers = static_cast<int>(phypool->NumBuffers());
  // Zeroing both indices makes the ring empty. Anything that was in it before Configure is
  // dropped.
  Store(m_swqcb->txSize, m_numDescriptors);
  Store(m_swqcb->txWrite, 0);
  Store(m_swqcb->txRead, 0);
}

unsigned SendQueueAxi2::UsedNoLock() const {
  return RingUsed(Load(m_swqcb->txSize), Load(m_swqcb->txWrite), Load(m_swqcb->txRead));
}

bool SendQueueAxi2::QueueIsFull() const {
  return RingFull(Load(m_swqcb->txSize), Load(m_swqcb->txWrite), Load(m_swqcb->txRead));
}
bool SendQueueAxi2::QueueIsEmpty() const { return RingEmpty(Load(m_swqcb->txWrite), Load(m_swqcb->txRead)); }

unsigned SendQueueAxi2::QueueUsed() const {
  // The const query still takes the mutex, so the cast lets it lock m_mutex.
  infra::MutexLock lock(const_cast<infra::Mutex&>(m_mutex));
  return UsedNoLock();
}

unsigned SendQueueAxi2::QueueFree() const {
  infra::MutexLock lock(const_cast<infra::Mutex&>(m_mutex));
  // One slot is kept out of the count. With size 128 and 10 used, this returns 128 - 1 - 10 = 117.
  return Load(m_swqcb->txSize) - 1 - UsedNoLock();
}

void SendQueueAxi2::QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                                unsigned& bufferSize) {
  infra::MutexLock lock(m_mutex);
  used = UsedNoLock();
  size = Load(m_swqcb->txSize);
  // These queues count no pool buffers, so all three buffer figures are reported as 0.
  buffersInUse = 0;
  buffersTotal = 0;
  bufferSize = 0;
}

void SendQueueAxi2::RouteTo(int afu, int stream) {
  // Casting to unsigned turns a negative id into a large value, so -1 fails here along with 16 and
  // above.
  if (static_cast<unsigned>(afu) >= kRoutedAfus) veva_fail(Site::kAxi2RouteAfu, "Invalid AFU ID ", afu);
  uint64_t word;
  // The memory AFU keeps the current control word instead of reading one from the table, and turns
  // on memory mode.
  if (afu == kAfuMemory) {
    word = m_flags;
    m_memMode = true;
  } else {
    word = kRouteWords[afu];
    // Configuration mode is on only for the DNA and RNA configuration AFUs, and off for every
    // other table entry.
    m_cfgMode = afu == kAfuDnaConfig || afu == kAfuRnaConfig;
    m_memMode = false;
  }
  // The stream number is placed at ctrl::kStreamShift and ORed over the chosen word.
  m_flags = word | (static_cast<uint64_t>(stream) << ctrl::kStreamShift);
  m_lastJobId = -1;
}

bool SendQueueAxi2::Send(unsigned /*cid*/, packet_t& pkt, bool& eos) {
  // A packet that arrives without a valid buffer handle gets one looked up from its virtual
  // address.
  if (!buffer_t::VALID(pkt.buf)) pkt.buf = m_phypool->BufferForVA(pkt.ptr);
  // The size checks run before the lock, so a bad packet fails without blocking other senders.
  if (pkt.size == 0) veva_check_failed_(Site::kAxi2SendSize, "txpkt.size > 0", "Invalid buffer size ", pkt.size);
  const uint64_t pa = m_phypool->GetPAFor(pkt.buf);
  if (pkt.size > m_phypool->GetBufferSize()) {
    veva_check_failed_(Site::kAxi2SendTooLong, "txpkt.size <= m_phypool->GetBufferSize()", "Buffer size ", pkt.size,
                       " exceeds allocation ", m_phypool->GetBufferSize());
  }
  infra::MutexLock lock(m_mutex);
  const bool wait = (pkt.flags & kPacketWait) != 0;
  // With kPacketWait the sender sleeps until RemoveN frees a slot. Without it, a full ring returns
  // false and nothing is written.
  if (wait) {
    m_notFull.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !QueueIsFull(); });
  } else if (QueueIsFull()) {
    return false;
  }
  if (m_connection->AfuId() == kAfuMemory) {
    const bool dir1 = (pkt.flags & kPacketMemDir1) != 0;
    const bool dir0 = (pkt.flags & kPacketMemDir0) != 0;
    // With the wait flag, dir1 alone decides the direction. Without it, both dir flags set gives
    // false.
    SetMemDirection(wait ? dir1 : (dir1 && !dir0));
  }
  axi_txdesc_t desc;
  desc.addr = pa;
  desc.size = pkt.size;
  desc.flags = ComputeHwFlags(pkt.flags, eos);
  desc.mem = pkt.memaddr;
  desc.bufid = pkt.buf;
  DoSend(desc);
  return true;
}

// The ring index is only read and written here. Send and the poll call this with m_mutex already
// held.
void SendQueueAxi2::DoSend(const axi_txdesc_t& desc) {
  const uint32_t w = Load(m_swqcb->txWrite);
  // The slot offset is w * 32 bytes. The release store after the copy means any thread that
  // acquire-loads the new index also sees the copied descriptor.
  std::memcpy(m_ring + static_cast<std::size_t>(w) * sizeof(axi_txdesc_t), &desc, sizeof desc);
  // The index wraps modulo the size word. With size 128, index 127 becomes 0.
  Store(m_swqcb->txWrite, (w + 1) % Load(m_swqcb->txSize));
}

unsigned SendQueueAxi2::RemoveN(unsigned n, axi_txdesc_t* out) {
  unsigned k = 0;
  {
    infra::MutexLock lock(m_mutex);
    // The poll never takes more than is queued. With n = 16 and 5 used, k = 5.
    k = std::min(n, UsedNoLock());
    const uint32_t size = Load(m_swqcb->txSize);
    for (unsigned i = 0; i < k; ++i) {
      const uint32_t r = Load(m_swqcb->txRead);
      std::memcpy(&out[i], m_ring + static_cast<std::size_t>(r) * sizeof(axi_txdesc_t), sizeof(axi_txdesc_t));
      Store(m_swqcb->txRead, (r + 1) % size);
    }
    // Blocked senders are woken only when at least one slot was freed.
    if (k > 0) m_notFull.NotifyAll();
  }
  return k;
}

void SendQueueAxi2::DumpHangInfo(std::ostream& os) {
  os << " SendQueueAxi2 " << m_name << " Descriptors" << "\n";
  // Lines are written exactly as stored, with no separator, so each logged line must carry its own
  // newline.
  for (const std::string& line : m_log.Lines()) os << line;
  os << "\n";
}

// ---------------------------------------------------------------- receive

ReceiveQueueAxi2::ReceiveQueueAxi2(Connection* conn, const std::string& name, axi_swqcb_t* swqcb)
    : ReceiveQueuePoc(conn, name, nullptr), m_swqcb(swqcb) {
  VEVA_CHECK(Site::kAxi2Connection, conn != NULL);
  VEVA_CHECK(Site::kAxi2Swqcb, m_swqcb != NULL);
  registerAsDumpableObject();
}

ReceiveQueueAxi2::~ReceiveQueueAxi2() {
  deregisterAsDumpableObject();
  m_phypool = nullptr;
  m_ring = nullptr;
}

void ReceiveQueueAxi2::Configure(const Memory& descmem, PhyMemoryPool* phypool) {
  VEVA_CHECK(Site::kAxi2DescMem, descmem.GetSize() >= sizeof(axi_swqcb_t));
  VEVA_CHECK(Site::kAxi2PhyPool, phypool != NULL);
  m_controlMem = descmem;
  m_ring = descmem.m_va;
  // Slot count example: 4800 bytes give 4800 / 24 = 200 slots.
  m_numDescriptors = descmem.GetSize() / sizeof(axi_rxdesc_t);
  m_phypool = phypool;
  m_numBuffers = static_cast<int>(phypool->NumBuffers());
  Store(m_swqcb->rxSize, m_numDescriptors);
  Store(m_swqcb->rxWrite, 0);
  Store(m_swqcb->rxRead, 0);
}

unsigned ReceiveQueueAxi2::UsedNoLock() const {
  return RingUsed(Load(m_swqcb->rxSize), Load(m_swqcb->rxWrite), Load(m_swqcb->rxRead));
}

bool ReceiveQueueAxi2::QueueIsFull() const {
  return RingFull(Load(m_swqcb->rxSize), Load(m_swqcb->rxWrite), Load(m_swqcb->rxRead));
}
bool ReceiveQueueAxi2::QueueIsEmpty() const { return RingEmpty(Load(m_swqcb->rxWrite), Load(m_swqcb->rxRead)); }

unsigned ReceiveQueueAxi2::QueueUsed() const {
  infra::MutexLock lock(const_cast<infra::Mutex&>(m_mutex));
  return UsedNoLock();
}

unsigned ReceiveQueueAxi2::QueueFree() const {
  infra::MutexLock lock(const_cast<infra::Mutex&>(m_mutex));
  return Load(m_swqcb->rxSize) - 1 - UsedNoLock();
}

void ReceiveQueueAxi2::QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                                   unsigned& bufferSize) {
  infra::MutexLock lock(m_mutex);
  used = UsedNoLock();
  size = Load(m_swqcb->rxSize);
  buffersInUse = 0;
  buffersTotal = 0;
  bufferSize = 0;
}

bool ReceiveQueueAxi2::Receive(unsigned /*cid*/, packet_t& pkt, bool& eos) {
  const bool wait = (pkt.flags & kPacketWait) != 0;
  axi_rxdesc_t desc;
  {
    infra::MutexLock lock(m_mutex);
    // A stopped queue is checked before anything else. eos is raised only for a caller that asked
    // to wait.
    if (m_stopped) {
      if (wait) eos = true;
      return false;
    }
    if (QueueIsEmpty()) {
      if (!wait) return false;
      // The wait also ends on m_stopped, so StopReceiver releases every blocked receiver.
      m_notEmpty.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_stopped || !QueueIsEmpty(); });
      if (m_stopped) {
        eos = true;
        return false;
      }
    }
    // Only the ring copy happens under the lock. Decoding the descriptor into the packet happens
    // after the lock is released.
    DoReceive(desc);
  }
  unsigned code = 0;
  pkt.flags = ComputeSwFlags(desc.flags, eos, code);
  const int afu = m_connection->AfuId();
  // The code from the status word is passed on only for the unzip and zip AFUs. Every other AFU
  // gets status 0.
  pkt.status = (afu == kAfuUnzip || afu == kAfuZip) ? code : 0;
  // When the no-data bit is set, the packet is empty whatever size the descriptor holds.
  pkt.size = (desc.flags & status::kNoData) != 0 ? 0 : desc.size;
  pkt.vstream = m_connection->GetVstreamId();
  // Memory-mode and empty packets get no host pointer. Their buffer handle is taken straight from
  // the descriptor.
  if (GetMemMode() || pkt.size == 0) {
    pkt.ptr = nullptr;
    pkt.buf = desc.bufid;
    return true;
  }
  // Other packets get their buffer from the descriptor's card address, and their pointer from that
  // buffer.
  pkt.buf = m_phypool->BufferForPA(desc.addr);
  pkt.ptr = m_phypool->GetVAFor(pkt.buf);
  if (pkt.size > m_phypool->GetBufferSize()) {
    veva_check_failed_(Site::kAxi2RecvTooLong, "rxpkt.size <= m_phypool->GetBufferSize()",
                       "Buffer size exceeds allocation");
  }
  return true;
}

void ReceiveQueueAxi2::DoReceive(axi_rxdesc_t& desc) {
  const uint32_t r = Load(m_swqcb->rxRead);
  std::memcpy(&desc, m_ring + static_cast<std::size_t>(r) * sizeof(axi_rxdesc_t), sizeof desc);
  Store(m_swqcb->rxRead, (r + 1) % Load(m_swqcb->rxSize));
}

unsigned ReceiveQueueAxi2::AddN(unsigned n, const axi_rxdesc_t* in) {
  unsigned k = 0;
  {
    infra::MutexLock lock(m_mutex);
    const uint32_t size = Load(m_swqcb->rxSize);
    // Only the free room is filled. With size 200 and 197 used, room is 200 - 1 - 197 = 2, so n =
    // 5 gives k = 2.
    k = std::min(n, size - 1 - UsedNoLock());
    for (unsigned i = 0; i < k; ++i) {
      const uint32_t w = Load(m_swqcb->rxWrite);
      std::memcpy(m_ring + static_cast<std::size_t>(w) * sizeof(axi_rxdesc_t), &in[i], sizeof(axi_rxdesc_t));
      Store(m_swqcb->rxWrite, (w + 1) % size);
    }
    // Receivers are woken even when nothing was added.
    m_notEmpty.NotifyAll();
  }
  return k;
}

void ReceiveQueueAxi2::StopReceiver() {
  infra::MutexLock lock(m_mutex);
  // Nothing shown here clears m_stopped, so the queue stays stopped for the rest of its life.
  m_stopped = true;
  m_notEmpty.NotifyAll();
}

void ReceiveQueueAxi2::DumpHangInfo(std::ostream& os) {
  os << " RecvQueueAxi2 " << m_name << " Descriptors" << "\n";
  for (const std::string& line : m_log.Lines()) os << line;
  os << "\n";
}

}  // namespace veva
