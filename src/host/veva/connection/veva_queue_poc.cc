/*
 * Implements the card-facing send and receive queues and the member receive queue of a
 * multi-stream connection. On the send side, Send takes m_mutex and either waits for room or
 * returns false. DoSend then checks the packet, builds the control word with ComputeHwFlags, fills
 * the descriptor at the write index and only then publishes the new index. Receive mirrors this:
 * it waits for a descriptor, and DoReceive copies it out, hands the slot back by advancing the
 * read index and turns the status word into packet flags with ComputeSwFlags. McReceiveQueue keeps
 * its ring in its own heap block under the bundle mutex instead of m_mutex.
 */
#include "veva/connection/veva_queue_poc.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "veva/connection/veva_connection.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"

namespace veva {

namespace {

// How often a blocked sender or receiver re-reads the card's index.
constexpr std::chrono::milliseconds kCardPollPeriod{1};

// memcpy allows the unaligned QCB and descriptor offsets without type punning; values are stored
// in host byte order.
void WriteU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint64_t ReadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes the QCB and the debug table of a freshly configured ring.
void InitRing(const Memory& control, uint8_t* qcb, uint8_t* ring, unsigned descSize, Site site,
              std::vector<Queue::dbgentry_t>& debug) {
  // N counts the whole descriptors between the ring start and the block end, and any leftover
  // bytes stay unused. For example, a 4096-byte block with the ring at offset 64 and 64-byte
  // descriptors gives (4096 - 64) / 64 = 63.
  const unsigned n = static_cast<unsigned>((control.m_va + control.m_size - ring) / descSize);
  VEVA_CHECK(site, n > 0, "No descriptor allocated in queue");
  // The card sees the ring at its offset within the block plus the block's physical base. For
  // example, offset 64 with m_pa 0x10000 gives 0x10040.
  WriteU64(qcb + PocQcb::kRingAddress, static_cast<uint64_t>(ring - control.m_va) + control.m_pa);
  WriteU32(qcb + PocQcb::kCount, n);
  // Release stores, so a reader that loads an index with acquire also sees the ring address and
  // count written above.
  StoreShared32(qcb + PocQcb::kWriteIndex, 0);
  StoreShared32(qcb + PocQcb::kReadIndex, 0);
  // One debug entry per descriptor. Each entry keeps kSlotNeverUsed until DoSend or DoReceive
  // writes the client id of the packet that used that slot.
  debug.assign(n, Queue::kSlotNeverUsed);
}

// Declared noreturn, so a switch default that calls it continues only for custom AFUs.
[[noreturn]] void UnsupportedAfu(Site site, int afu) { veva_fail(site, "send to AFU ", afu, " not supported"); }

// Both ends of the custom range are included.
bool IsCustomAfu(int afu) { return afu >= kFirstCustomAfu && afu <= kLastCustomAfu; }

void DumpDsmBase(std::ostream& os, const std::string& indent, const void* dsm) {
  os << indent << "  DSM base: 0x" << std::hex << std::setw(16) << std::setfill('0')
     << reinterpret_cast<uintptr_t>(dsm) << "\n";
}

}  // namespace

// ---------------------------------------------------------------- send

SendQueuePoc::SendQueuePoc(Connection* connection, const std::string& name, void* dsmBase)
    : SendQueue(connection, name), m_dsmBase(dsmBase) {}

SendQueuePoc::~SendQueuePoc() = default;

// Reads m_controlMem, m_qcb and m_ring, so the layout must be set before this runs.
void SendQueuePoc::QueueInit() { InitRing(m_controlMem, m_qcb, m_ring, GetDescriptorSize(), Site::kPocNoDescriptors, m_debug); }

bool SendQueuePoc::QueueIsFull() const {
  // Without a QCB the queue reports not full, empty and zero used or free. RingFull also holds
  // when N is 0, so a zero-length ring never accepts a packet.
  return m_qcb != nullptr && RingFull(PocRing::N(m_qcb), PocRing::W(m_qcb), PocRing::R(m_qcb));
}
bool SendQueuePoc::QueueIsEmpty() const { return m_qcb == nullptr || RingEmpty(PocRing::W(m_qcb), PocRing::R(m_qcb)); }
// Worked example: N=8, W=2, R=6 gives 2 + 8 - 6 = 4 used, and RingFree gives 8 - 1 - 4 = 3.
unsigned SendQueuePoc::QueueUsed() const {
  return m_qcb == nullptr ? 0 : RingUsed(PocRing::N(m_qcb), PocRing::W(m_qcb), PocRing::R(m_qcb));
}
unsigned SendQueuePoc::QueueFree() const {
  return m_qcb == nullptr ? 0 : RingFree(PocRing::N(m_qcb), PocRing::W(m_qcb), PocRing::R(m_qcb));
}

void SendQueuePoc::QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                               unsigned& bufferSize) {
  used = QueueUsed();
  size = m_qcb == nullptr ? 0 : PocRing::N(m_qcb);
  buffersTotal = m_buffPool.NumSlots();
  // In-use buffers are derived as slots minus free ones, not counted directly.
  buffersInUse = buffersTotal - m_buffPool.NumFree();
  bufferSize = m_buffPool.GetBufferSize();
}

// Replaces all of m_flags, so loopback or memory-direction bits set earlier are dropped; call
// Route first and the Config/Set methods after it. Resetting m_lastJobId makes the next packet
// start a job. With checkInUse, a queue with buffers lent fails the check.
void SendQueuePoc::Route(uint64_t word, int s, bool checkInUse) {
  if (checkInUse && InUse()) {
    veva_check_failed_(Site::kPocRouteInUse, "InUse() == false", "Can't change queue settings while in use");
  }
  // For example, s=3 puts 3 << 52 into the stream field above the engine word.
  m_flags = (static_cast<uint64_t>(s) << ctrl::kStreamShift) | word;
  m_lastJobId = -1;
}

void SendQueuePoc::RouteToMapper(int s, bool rna) { Route(ctrl::kMapper | (rna ? ctrl::kRnaBit : 0), s, true); }
void SendQueuePoc::RouteToVbam(int s) { Route(ctrl::kVbam, s, true); }
void SendQueuePoc::RouteToLoopback(int s) { Route(ctrl::kLoopback, s, true); }
void SendQueuePoc::RouteToZip(int s) { Route(ctrl::kZip, s, true); }
void SendQueuePoc::RouteToUnzip(int s) { Route(ctrl::kUnzip, s, true); }
void SendQueuePoc::RouteToSmw(int s) { Route(ctrl::kSmw, s, true); }
// Memory routing starts from an empty engine word; SetMemDirection adds the route bits later.
void SendQueuePoc::RouteToMem(int s) {
  Route(0, s, true);
  m_memMode = true;
}
void SendQueuePoc::RouteToCustom(int s, uint64_t hwFlags) { Route(hwFlags, s, true); }
// Any nonzero numStreams selects kMapperConfigAll; the count itself is not used otherwise.
void SendQueuePoc::RouteToMapperConfig(int s, bool rna, int numStreams) {
  uint64_t word = ctrl::kMapperConfig;
  if (numStreams != 0) word = ctrl::kMapperConfigAll;
  Route(word | (rna ? ctrl::kRnaBit : 0), s, true);
  m_cfgMode = true;
}
// Skips the in-use check. HMM keeps a second word with the same stream field, and ComputeHwFlags
// uses it for packets flagged kPacketWord2.
void SendQueuePoc::RouteToHmm(int s) {
  Route(ctrl::kHmm, s, false);
  m_flags2 = (static_cast<uint64_t>(s) << ctrl::kStreamShift) | ctrl::kHmmWord2;
}
void SendQueuePoc::RouteToRans(int s) { Route(ctrl::kRans, s, false); }
void SendQueuePoc::RouteToGraph(int s) { Route(ctrl::kGraph, s, false); }
void SendQueuePoc::RouteToDeepKPZ(int s) { Route(ctrl::kDeepKpz, s, false); }

// Stores log2 of the multiplier in the two-bit field. For example, 4 gives code 2 << 12 = 0x2000.
// Any value other than 1, 2, 4 or 8 fails.
void SendQueuePoc::ConfigLoopback(unsigned multiplier) {
  m_flags &= ~ctrl::kLoopbackMask;
  uint64_t code = 0;
  switch (multiplier) {
    case 1: code = 0; break;
    case 2: code = 1; break;
    case 4: code = 2; break;
    case 8: code = 3; break;
    default: veva_fail(Site::kPocLoopbackParameter, "Invalid loopback parameter ", multiplier);
  }
  m_flags |= code << ctrl::kLoopbackShift;
}

// Each call ORs in the route bits; true clears the direction bit and false sets it.
void SendQueuePoc::SetMemDirection(bool direction) {
  m_flags |= ctrl::kMemRouteBits;
  if (direction) {
    m_flags &= ~ctrl::kMemDirection;
  } else {
    m_flags |= ctrl::kMemDirection;
  }
}

// The base word is copied before kStartOfJob is cleared from m_flags, so a start bit in m_flags
// reaches only the first packet built from it.
uint64_t SendQueuePoc::ComputeHwFlags(unsigned flags, bool& eos) {
  const uint32_t job = PacketJobId(flags);
  const bool e = (flags & kPacketEndMarkA) != 0;
  const bool l = (flags & kPacketEndMarkB) != 0;
  const bool s = m_stopAfterNextSend;
  uint64_t base;
  if ((flags & kPacketWord2) != 0) {
    base = m_flags2;
  } else {
    base = m_flags;
    m_flags &= ~ctrl::kStartOfJob;
  }
  // A change of job id marks a new job. After Route, m_lastJobId is -1, so a first packet with job
  // 5 gets the start bit and stores 5; a second packet with job 5 does not get it from here.
  if (static_cast<int32_t>(job) != m_lastJobId) {
    m_lastJobId = static_cast<int32_t>(job);
    base = (base & ~ctrl::kJobIdBits) | ctrl::kStartOfJob;
  }
  uint64_t word = base | (static_cast<uint64_t>(job) << kJobIdShift);
  // Sets the end-of-job bit and reports end of stream to the caller in one step.
  const auto endOfJob = [&](bool when) {
    if (when) {
      word |= ctrl::kEndOfJob;
      eos = true;
    }
  };
  const int afu = m_connection->AfuId();
  // The connection's AFU type chooses which packet mark ends the job and which one sets bit 31;
  // StopAfterNextSend also ends the job for every known type.
  switch (afu) {
    case kAfuDnaMapper:
    case kAfuRnaMapper:
      endOfJob(e || s);
      if (l) word |= ctrl::kBit31;
      break;
    case kAfuVbamLoopback:
      endOfJob(e || s);
      // Bit 31 is always set outside test mode; in test mode only mark B sets it.
      if (!m_testMode || l) word |= ctrl::kBit31;
      break;
    case kAfuSimpleLoopback:
    case kAfuUnzip:
    case kAfuZip:
      endOfJob(l || s);
      if (e) word |= ctrl::kBit31;
      break;
    case kAfuHmm:
    case kAfuSmw:
    case kAfuMemory:
    case kAfuDnaConfig:
    case kAfuRnaConfig:
    case kAfuRans:
    case kAfuDeepKpz:
      endOfJob(e || s);
      word |= ctrl::kBit31;
      break;
    case kAfuGraph:
      endOfJob(e || s);
      word |= ctrl::kBit31;
      if ((flags & kPacketGraphBit) != 0) word |= ctrl::kGraphBit;
      break;
    default:
      // A non-custom unknown AFU fails here. A custom AFU gets the end-of-job bit but leaves eos
      // untouched.
      if (!IsCustomAfu(afu)) UnsupportedAfu(Site::kPocSendAfu, afu);
      if (e || s) word |= ctrl::kEndOfJob;
      break;
  }
  return word;
}

bool SendQueuePoc::Send(unsigned cid, packet_t& pkt, bool& eos) {
  // A caller may pass only the pointer; the handle is then looked up in the pool, and an address
  // outside the pool stays invalid until DoSend checks it.
  if (!buffer_t::VALID(pkt.buf)) pkt.buf = m_buffPool.BufferForVA(pkt.ptr);
  if (pkt.size == 0) veva_check_failed_(Site::kPocSendSize, "txpkt.size > 0", "Invalid buffer size ", pkt.size);
  infra::MutexLock lock(m_mutex);
  // Each timed wait lasts at most kCardPollPeriod, and its predicate re-reads the card's read
  // index. m_mutex is held between the check and DoSend, so the free slot found cannot be taken by
  // another sender.
  if ((pkt.flags & kPacketWait) != 0) {
    while (QueueIsFull()) {
      (void)m_notFull.WaitFor(m_mutex, kCardPollPeriod, [&]() { return !QueueIsFull(); });
    }
  } else if (QueueIsFull()) {
    return false;
  }
  DoSend(cid, pkt, eos);
  return true;
}

void SendQueuePoc::DoSend(unsigned cid, const packet_t& pkt, bool& eos) {
  if (pkt.size > m_buffPool.GetBufferSize()) {
    veva_check_failed_(Site::kPocDoSendSize, "txpkt.size <= m_buffPool.GetBufferSize()", "Buffer size exceeds allocation");
  }
  if (!buffer_t::VALID(pkt.buf)) {
    veva_check_failed_(Site::kPocDoSendBuffer, "buffer_t::VALID(txpkt.buf)", "Invalid buffer passed to DoSend()");
  }
  // The control word is computed before the descriptor is touched, so an unsupported AFU fails
  // with nothing written.
  const uint64_t word = ComputeHwFlags(pkt.flags, eos);
  const uint64_t pa = m_buffPool.GetPAFor(pkt.buf);
  const unsigned w = PocRing::W(m_qcb);
  // The descriptor lives at W * 64 bytes from the ring start.
  uint8_t* desc = m_ring + static_cast<std::size_t>(w) * PocDescriptor::kSize;
  WriteU64(desc + PocDescriptor::kAddress, pa);
  WriteU32(desc + PocDescriptor::kLength, pkt.size);
  WriteU64(desc + PocDescriptor::kWord, word);
  // The index moves only after the descriptor is complete.
  StoreShared32(m_qcb + PocQcb::kWriteIndex, (w + 1) % PocRing::N(m_qcb));
  // The debug entry is recorded after publishing; only the host writes m_debug.
  m_debug[w] = cid;
}

void SendQueuePoc::NotifyCardProgress() {
  // Notifying under m_mutex means a sender is either already waiting or has not yet checked the
  // ring.
  infra::MutexLock lock(m_mutex);
  m_notFull.NotifyAll();
}

void SendQueuePoc::Dump(std::ostream& os, const std::string& indent) const {
  Queue::Dump(os, indent);
  os << indent << "  flags: 0x" << std::hex << std::setw(16) << std::setfill('0') << m_flags << "\n";
  DumpDsmBase(os, indent, m_dsmBase);
  os << std::dec;
}

// ---------------------------------------------------------------- receive

ReceiveQueuePoc::ReceiveQueuePoc(Connection* connection, const std::string& name, void* dsmBase)
    : ReceiveQueue(connection, name), m_dsmBase(dsmBase) {}

ReceiveQueuePoc::~ReceiveQueuePoc() = default;

void ReceiveQueuePoc::QueueInit() {
  InitRing(m_controlMem, m_qcb, m_ring, GetDescriptorSize(), Site::kPocNoDescriptors, m_debug);
}

bool ReceiveQueuePoc::QueueIsFull() const {
  return m_qcb != nullptr && RingFull(PocRing::N(m_qcb), PocRing::W(m_qcb), PocRing::R(m_qcb));
}
bool ReceiveQueuePoc::QueueIsEmpty() const {
  return m_qcb == nullptr || RingEmpty(PocRing::W(m_qcb), PocRing::R(m_qcb));
}
unsigned ReceiveQueuePoc::QueueUsed() const {
  return m_qcb == nullptr ? 0 : RingUsed(PocRing::N(m_qcb), PocRing::W(m_qcb), PocRing::R(m_qcb));
}
unsigned ReceiveQueuePoc::QueueFree() const {
  return m_qcb == nullptr ? 0 : RingFree(PocRing::N(m_qcb), PocRing::W(m_qcb), PocRing::R(m_qcb));
}

void ReceiveQueuePoc::QueueStatus(unsigned& used, unsigned& size, unsigned& buffersInUse, unsigned& buffersTotal,
                                  unsigned& bufferSize) {
  used = QueueUsed();
  size = m_qcb == nullptr ? 0 : PocRing::N(m_qcb);
  buffersTotal = m_buffPool.NumSlots();
  buffersInUse = buffersTotal - m_buffPool.NumFree();
  bufferSize = m_buffPool.GetBufferSize();
}

// Only ever sets eos, never clears it, so the caller must reset it between packets. For a mapper,
// status bit 61 alone yields mark B, and bits 61 and 31 together yield both marks plus eos.
uint32_t ReceiveQueuePoc::ComputeSwFlags(uint64_t st, bool& eos, unsigned& code) const {
  code = 0;
  const uint32_t job = static_cast<uint32_t>((st >> kJobIdShift) & kJobIdMask);
  const bool b31 = (st & status::kBit31) != 0;
  const bool b61 = (st & status::kBit61) != 0;
  uint32_t flags = job << kJobIdShift;
  const int afu = m_connection->AfuId();
  switch (afu) {
    case kAfuDnaMapper:
    case kAfuRnaMapper:
      if (b61 && b31) flags |= kPacketEndMarkA;
      if (b61) flags |= kPacketEndMarkB;
      if (b61 && b31) eos = true;
      break;
    case kAfuVbamLoopback:
    case kAfuSimpleLoopback:
    case kAfuHmm:
    case kAfuSmw:
    case kAfuMemory:
      if (b61 && b31) {
        flags |= kPacketEndMarkA;
        eos = true;
      }
      break;
    case kAfuUnzip:
    case kAfuZip:
      if (b31) flags |= kPacketEndMarkA;
      if (b61) flags |= kPacketEndMarkB;
      if (b61 && b31) eos = true;
      // For zip and unzip, a code equal to kCodeDone maps to kPacketStatus4096 and any other
      // nonzero code maps to kPacketStatusOther.
      code = static_cast<unsigned>((st >> status::kCodeShift) & status::kCodeMask);
      if (code == status::kCodeDone) {
        flags |= kPacketStatus4096;
      } else if (code != 0) {
        flags |= kPacketStatusOther;
      }
      break;
    case kAfuRans:
      if (b31) flags |= kPacketEndMarkA;
      if (b61) flags |= kPacketEndMarkB;
      if (b61 && b31) eos = true;
      break;
    case kAfuGraph:
    case kAfuDeepKpz:
      if (b61) {
        flags |= kPacketEndMarkA;
        eos = true;
      }
      break;
    default:
      if (!IsCustomAfu(afu)) UnsupportedAfu(Site::kPocReceiveAfu, afu);
      if (b61 && b31) {
        flags |= kPacketEndMarkA;
        eos = true;
      }
      break;
  }
  return flags;
}

bool ReceiveQueuePoc::Receive(unsigned cid, packet_t& pkt, bool& eos) {
  infra::MutexLock lock(m_mutex);
  // Same bounded polling as Send, but here it waits for the card's write index to move.
  if ((pkt.flags & kPacketWait) != 0) {
    while (QueueIsEmpty()) {
      (void)m_notEmpty.WaitFor(m_mutex, kCardPollPeriod, [&]() { return !QueueIsEmpty(); });
    }
  } else if (QueueIsEmpty()) {
    return false;
  }
  DoReceive(cid, pkt, eos);
  return true;
}

void ReceiveQueuePoc::DoReceive(unsigned cid, packet_t& pkt, bool& eos) {
  const unsigned r = PocRing::R(m_qcb);
  const uint8_t* desc = m_ring + static_cast<std::size_t>(r) * PocDescriptor::kSize;
  // Address, length and status are copied out before the read index moves, because after that the
  // card may reuse the slot. An address outside the pool gives an invalid handle, which is checked
  // below.
  pkt.buf = m_buffPool.BufferForPA(ReadU64(desc + PocDescriptor::kAddress));
  pkt.size = ReadU32(desc + PocDescriptor::kLength);
  const uint64_t word = ReadU64(desc + PocDescriptor::kWord);
  StoreShared32(m_qcb + PocQcb::kReadIndex, (r + 1) % PocRing::N(m_qcb));
  m_debug[r] = cid;
  unsigned code = 0;
  pkt.flags = ComputeSwFlags(word, eos, code);
  if (pkt.size > m_buffPool.GetBufferSize()) {
    veva_check_failed_(Site::kPocDoReceiveSize, "rxpkt.size <= m_buffPool.GetBufferSize()", "Buffer size ", pkt.size,
                       " exceeds allocation of ", m_buffPool.GetBufferSize());
  }
  if (!buffer_t::VALID(pkt.buf)) {
    veva_check_failed_(Site::kPocDoReceiveBuffer, "buffer_t::VALID(rxpkt.buf)", "Invalid PA received from HW");
  }
  // The pointer comes from the pool's mapping of the handle, not from the descriptor.
  pkt.ptr = m_buffPool.GetVAFor(pkt.buf);
}

void ReceiveQueuePoc::NotifyCardProgress() {
  infra::MutexLock lock(m_mutex);
  m_notEmpty.NotifyAll();
}

void ReceiveQueuePoc::Dump(std::ostream& os, const std::string& indent) const {
  Queue::Dump(os, indent);
  DumpDsmBase(os, indent, m_dsmBase);
}

// ---------------------------------------------------------------- member queue

McReceiveQueue::McReceiveQueue(Connection* connection, const std::string& name, infra::Mutex& bundleMutex,
                               infra::CondVar& bundleCond)
    : ReceiveQueuePoc(connection, name, nullptr), m_bundleMutex(bundleMutex), m_bundleCond(bundleCond) {}

McReceiveQueue::~McReceiveQueue() {
  // The ring's QCB lives in the block: forget it before the block goes, so
  // the base destructor does not read freed memory.
  m_qcb = nullptr;
  m_ring = nullptr;
  // free of a null pointer does nothing, so an unconfigured queue is also destroyed without harm.
  std::free(m_rxqueueMem);
}

// May run once per queue, and descnum must be at least 0. For example, 16 entries with 64-byte
// alignment need 24 + 64 + 32 * 16 = 600 bytes, rounded to a page-aligned allocation.
void McReceiveQueue::Configure(int descnum, unsigned bufsize) {
  VEVA_CHECK(Site::kMcQueueConfigured, !m_rxqueueMem, "Queue memory already allocated");
  VEVA_CHECK(Site::kMcQueueDescriptors, descnum >= 0, "Invalid descriptor count ", descnum);
  constexpr std::size_t kPage = 4096;
  const std::size_t size = PocQcb::kSize + GetControlAlignSize() + sizeof(rxdesc_t) * static_cast<std::size_t>(descnum);
  void* mem = nullptr;
  if (::posix_memalign(&mem, kPage, size) != 0 || mem == nullptr) {
    veva_fail(Site::kMcQueueAllocation, "MultiConnection allocation failed for ", size, " bytes");
  }
  m_rxqueueMem = static_cast<uint8_t*>(mem);
  std::memset(m_rxqueueMem, 0, size);
  // No buffers of its own: the pool only keeps bufsize as its element size,
  // which QueueStatus reports.
  Queue::Configure(Memory(m_rxqueueMem, 0, static_cast<uint32_t>(size)), descnum, bufsize, 0);
}

// This is the producer side. A full ring fails instead of waiting, and a ring of n holds n - 1
// entries.
void McReceiveQueue::Add(const rxdesc_t& desc) {
  infra::MutexLock lock(m_bundleMutex);
  const unsigned n = PocRing::N(m_qcb);
  const unsigned w = PocRing::W(m_qcb);
  if (RingFull(n, w, PocRing::R(m_qcb))) veva_fail(Site::kMcQueueFull, "Too many descriptors added");
  std::memcpy(m_ring + static_cast<std::size_t>(w) * sizeof(rxdesc_t), &desc, sizeof(rxdesc_t));
  StoreShared32(m_qcb + PocQcb::kWriteIndex, (w + 1) % n);
  // The condition variable is shared by every member queue of the bundle, so waiters on other
  // queues wake too and re-check their own ring.
  m_bundleCond.NotifyAll();
}

bool McReceiveQueue::Receive(unsigned cid, packet_t& pkt, bool& eos) {
  infra::MutexLock lock(m_bundleMutex);
  if ((pkt.flags & kPacketWait) != 0) {
    // The wait has no timeout: every Add notifies under the same mutex, and the predicate looks
    // only at this queue's ring.
    m_bundleCond.Wait(m_bundleMutex, [&]() REQUIRES(m_bundleMutex) { return HasEntryLocked(); });
  } else if (QueueIsEmpty()) {
    return false;
  }
  DoReceiveEntry(cid, pkt, eos);
  return true;
}

void McReceiveQueue::DoReceiveEntry(unsigned cid, packet_t& pkt, bool& eos) {
  const unsigned r = PocRing::R(m_qcb);
  rxdesc_t entry;
  // The entry is copied out before the read index moves, so Add can refill the slot at once.
  std::memcpy(&entry, m_ring + static_cast<std::size_t>(r) * sizeof(rxdesc_t), sizeof(rxdesc_t));
  // The pointer is taken from the entry itself, because this queue's pool lends no buffers.
  pkt.ptr = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry.va));
  pkt.buf = entry.buf;
  pkt.size = entry.size;
  pkt.vstream = static_cast<int32_t>(entry.vstream);
  StoreShared32(m_qcb + PocQcb::kReadIndex, (r + 1) % PocRing::N(m_qcb));
  m_debug[r] = cid;
  unsigned code = 0;
  // The status word follows the same per-AFU rules as descriptors read from the card.
  pkt.flags = ComputeSwFlags(entry.hwstatus, eos, code);
  if (!buffer_t::VALID(pkt.buf)) {
    veva_check_failed_(Site::kMcQueueInvalidBuffer, "buffer_t::VALID(rxpkt.buf)", "Invalid PA received from HW");
  }
}

}  // namespace veva
