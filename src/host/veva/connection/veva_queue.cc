/*
 * Lays out one memory block as a queue control block, a descriptor ring and a buffer pool, and
 * lends the pool's buffers to callers. Configure and Reset run under m_mutex and refuse to act
 * while descriptors or lent buffers are outstanding; GetBuffer and ReturnBuffer use m_bufMutex and
 * the m_bufReturned condition so that a waiting caller blocks until a buffer comes back. Each
 * queue registers its name in the global queue list for its lifetime.
 */
#include "veva/connection/veva_queue.h"

#include <iomanip>

#include "veva/connection/veva_connection.h"
#include "veva/public/veva_error.h"

namespace veva {

NamedList<unsigned int> Queue::g_queueList("Queue list");

namespace {

// Rounds up to the next multiple of align; for example 0x1003 with align 0x100 becomes 0x1100.
uint8_t* AlignUp(uint8_t* p, uint64_t align) {
  const uint64_t v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<uint8_t*>((v + align - 1) / align * align);
}

}  // namespace

Queue::Queue(Connection* connection, const std::string& name) : m_connection(connection), m_name(name) {
  m_id = g_queueList.Register(m_name);
  VEVA_CHECK(Site::kQueueConnection, m_connection != NULL);
}

Queue::~Queue() {
  try {
    infra::MutexLock lock(m_mutex);
    // By now the concrete queue is gone: only a lent buffer counts.
    VEVA_CHECK(Site::kQueueDestroyInUse, m_buffPool.InUse() == false, "Queue ", m_name,
               " destroyed with buffers lent; releasing it anyway");
  } catch (const VevaException&) {
    // Reported on standard output; the queue is released all the same.
  }
  m_controlMem = Memory();
  m_qcb = nullptr;
  m_ring = nullptr;
  // A queue that never got a list id is not unregistered.
  if (m_id != 0xFFFFFFFFu) {
    try {
      g_queueList.Unregister(m_id);
    } catch (const VevaException&) {
    }
  }
}

void Queue::Configure(const Memory& mem, int descnum, unsigned bufsize, int buffnum) {
  infra::MutexLock lock(m_mutex);
  // The first Configure has no QCB yet and skips the in-use test.
  if (m_qcb != nullptr && InUse()) {
    veva_check_failed_(Site::kQueueConfigureInUse, "InUse() == false", "Can't reconfigure queue ", m_name,
                       " when in use");
  }
  // The descriptor-to-buffer rule applies only to a connection with its own board.
  if (m_connection->OwnBoard() != nullptr) {
    VEVA_CHECK(Site::kQueueDescriptorsBuffers, descnum <= buffnum, "Need at least as many buffers as descriptors");
  }
  uint8_t* const blockEnd = mem.m_va + mem.m_size;
  m_qcb = AlignUp(mem.m_va, GetControlAlignSize());
  if (m_qcb + GetQcbSize() > blockEnd) veva_fail(Site::kQueueNoQcbRoom, "Out of memory for QCB");
  m_ring = AlignUp(m_qcb + GetQcbSize(), GetControlAlignSize());
  long n = descnum;
  // A negative count takes as many descriptors as fit between the ring start and the block end.
  if (descnum < 0) n = (blockEnd - m_ring) / static_cast<long>(GetDescriptorSize());
  m_numBuffers = buffnum;
  uint8_t* const ringEnd = m_ring + n * static_cast<long>(GetDescriptorSize());
  // The ring must end strictly before the block end.
  if (ringEnd >= blockEnd) veva_fail(Site::kQueueNoRingRoom, "Out of memory for ", n, " descriptors");
  // The control memory runs from the block start, including alignment padding, to the ring end.
  m_controlMem = Memory(mem.m_va, mem.m_pa, static_cast<uint32_t>(ringEnd - mem.m_va));
  Memory buffers;
  // With a buffer size of zero the buffers start right after the ring; otherwise at the next
  // multiple of the buffer size.
  uint8_t* const bufStart = bufsize == 0 ? ringEnd : AlignUp(ringEnd, bufsize);
  if (bufStart < blockEnd) {
    buffers = Memory(bufStart, mem.m_pa + static_cast<uint64_t>(bufStart - mem.m_va),
                     static_cast<uint32_t>(blockEnd - bufStart));
  } else {
    // When no room is left the pool gets a zero-length region at the buffer start.
    buffers = Memory(bufStart, mem.m_pa + static_cast<uint64_t>(bufStart - mem.m_va), 0);
  }
  m_buffPool.Configure(m_name + " memory pool", buffers, bufsize, buffnum, GetDataAlignSize());
  m_numDescriptors = static_cast<unsigned>(n);
  // QueueInit runs last, after the layout and the descriptor count are set.
  QueueInit();
}

bool Queue::GetBuffer(unsigned cid, packet_t& pkt) {
  infra::MutexLock lock(m_bufMutex);
  for (;;) {
    // The request size is copied afresh on each try because the pool takes it by reference.
    uint32_t size = pkt.size;
    pkt.buf = m_buffPool.GetBuffer(cid, size);
    if (buffer_t::VALID(pkt.buf)) break;
    if ((pkt.flags & kPacketWait) == 0) return false;
    // After a wake the loop asks the pool again, since another caller may have taken the returned
    // buffer first.
    m_bufReturned.Wait(m_bufMutex, [&]() REQUIRES(m_bufMutex) { return m_buffPool.NumFree() > 0; });
  }
  pkt.ptr = m_buffPool.GetVAFor(pkt.buf);
  // The caller receives the pool's full buffer size, not the size it asked for.
  pkt.size = m_buffPool.GetBufferSize();
  return true;
}

void Queue::ReturnBuffer(unsigned cid, buffer_t b) {
  infra::MutexLock lock(m_bufMutex);
  m_buffPool.ReturnBuffer(cid, b);
  // One return frees one buffer, so one waiter is woken.
  m_bufReturned.NotifyOne();
}

void SendQueue::WaitForBuffer() {
  infra::MutexLock lock(m_bufMutex);
  m_bufReturned.Wait(m_bufMutex, [&]() REQUIRES(m_bufMutex) { return m_buffPool.NumFree() > 0; });
}

bool Queue::InUse() const { return !QueueIsEmpty() || m_buffPool.InUse(); }

void Queue::Reset() {
  infra::MutexLock lock(m_mutex);
  ResetLocked();
}

// The caller must hold m_mutex; Reset is the locking wrapper.
void Queue::ResetLocked() {
  if (InUse()) {
    veva_check_failed_(Site::kQueueResetInUse, "InUse() == false", "Can't reset queue ", m_name, " when in use");
  }
  m_controlMem = Memory();
  m_qcb = nullptr;
  m_ring = nullptr;
  m_buffPool.Reset();
}

void Queue::Dump(std::ostream& os, const std::string& indent) const {
  // Maps a host address to its card address through its offset from the control memory start; for
  // example VA 0x1040 with start VA 0x1000 and PA 0x80000 gives 0x80040.
  const auto cardAddress = [&](const uint8_t* p) -> const void* {
    if (p == nullptr) return nullptr;
    return reinterpret_cast<const void*>(
        static_cast<uintptr_t>(static_cast<uint64_t>(p - m_controlMem.m_va) + m_controlMem.m_pa));
  };
  os << indent << "[ Queue" << ": " << m_name << ", id=" << std::dec << m_id << "\n";
  os << indent << "  QCB VA=" << static_cast<const void*>(m_qcb) << ", PA=" << cardAddress(m_qcb) << "\n";
  os << indent << "  queue VA=" << static_cast<const void*>(m_ring) << ", PA=" << cardAddress(m_ring) << "\n";
  os << indent << "  Control memory: ";
  m_controlMem.Dump(os, "");
  os << indent << "  Buffer memory:\n";
  m_buffPool.Dump(os, indent + "  ");
  os << indent << "  debug: [";
  // A slot that was never used prints as a dot, any other entry as a two-wide decimal.
  for (dbgentry_t e : m_debug) {
    if (e == kSlotNeverUsed) {
      os << " .";
    } else {
      os << " " << std::dec << std::setw(2) << std::setfill(' ') << e;
    }
  }
  os << " ]\n";
}

}  // namespace veva
