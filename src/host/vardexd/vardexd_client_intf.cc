/*
 * Implements both ends of a client area. The server side (m_create) creates and initialises the
 * area, either as a named shared object or in the caller's locked buffer, and keeps its own buffer
 * tables and client records. The client side attaches to it, checks the header's counts, reads the
 * dispatcher's huge page list, maps the pages its buffers lie in and rebuilds its tables, with a
 * PA-to-VA map for results. Every exchange builds a fresh ring view; the server sends through
 * Rxp/Rxq and receives from Txq, and the client does the reverse. Each ring result passes through
 * RefuseCorrupt or WaitFailed, which throw on corruption or a lost lock and turn withdrawal or a
 * gone server into a false return.
 */
#include "vardexd/vardexd_client_intf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "infra/debug/dlog.h"
#include "infra/linux/memory_info.h"
#include "infra/memory/infra_hugepage_pool.h"
#include "infra/util/vardex_exception.h"

namespace vd {
namespace {

constexpr const char* kTag = "DCLC";

// Hands the text to VardexException::preThrowMessage, then throws Assertion with the same text;
// being [[noreturn]], it can end a branch with no return value after it.
[[noreturn]] void Fail(const std::string& text) {
  VardexException::preThrowMessage(text);
  vardex_throw<Assertion>(text);
}

// Lowercase hex without a prefix, e.g. 255 gives "ff"; callers add "0x" themselves. 24 bytes hold
// the 16 digits of any uint64_t plus the terminator.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIx64, v);
  return buf;
}

// Shared so that RefuseCorrupt and Counted raise the same text for a lost lock.
constexpr const char* kLockLostText = "client area ring lock held past its budget or left by a dead owner";

// The result of a ring operation that found its ring altered by the other
// side, or its lock kept from the server.
void RefuseCorrupt(AreaRing::Result r) {
  // Any other result, kOk, kTimeout or kFull included, returns untouched so the caller decides.
  if (r == AreaRing::kCorrupt) Fail("client area ring corrupt: capacity or indexes were changed");
  if (r == AreaRing::kLockLost) Fail(kLockLostText);
}

}  // namespace

// Corruption and lock loss throw first. The errno values serve only to print through strerror:
// kWithdrawn gives "timedwait: Operation canceled". Any result other than kOk returns true,
// including ones with no errno (such as kFull), which print nothing.
bool ClientAfuIntf::WaitFailed(AreaRing::Result r) {
  RefuseCorrupt(r);
  int err = 0;
  if (r == AreaRing::kTimeout) err = ETIMEDOUT;
  if (r == AreaRing::kWithdrawn || r == AreaRing::kServerGone) {
    TellLost(r);
    err = r == AreaRing::kWithdrawn ? ECANCELED : EOWNERDEAD;
  }
  if (err != 0) {
    std::printf("timedwait: %s\n", std::strerror(err));
    std::fflush(stdout);
  }
  return r != AreaRing::kOk;
}

void ClientAfuIntf::TellLost(AreaRing::Result r) {
  int none = AreaRing::kOk;
  // The compare-exchange from kOk makes the first reason stick: if kServerGone was recorded first,
  // a later kWithdrawn changes nothing and traces nothing, so the trace appears once per object.
  if (!m_lost.compare_exchange_strong(none, r)) return;
  if (r == AreaRing::kWithdrawn) {
    DLOG_TRACE(0, kTag, "client area withdrawn: the dispatcher no longer serves this client\n");
  } else {
    DLOG_TRACE(0, kTag, "the dispatcher process of this client area is gone\n");
  }
}

ClientAfuIntf::ClientAfuIntf(const std::string& name, const std::vector<bufinfo_t>& tx,
                             const std::vector<bufinfo_t>& rx, int afuId)
    : m_create(true), m_name(name) {
  // Named server: Attach creates the shared object sized for these buffer counts.
  Attach(tx, rx, afuId);
}

ClientAfuIntf::ClientAfuIntf(unsigned char* buffer, uint32_t size, const std::vector<bufinfo_t>& tx,
                             const std::vector<bufinfo_t>& rx, int afuId)
    : m_create(true), m_buffer(buffer), m_size(size) {
  Attach(tx, rx, afuId);
}

ClientAfuIntf::ClientAfuIntf(unsigned char* buffer, uint32_t size) : m_create(false), m_buffer(buffer), m_size(size) {
  // Buffer client: unlike the named client, it reads no huge page list and builds no buffer tables
  // here.
  Attach({}, {}, -1);
}

ClientAfuIntf::ClientAfuIntf(const std::string& name, int openBudgetMs) : m_create(false), m_name(name) {
  // The steps must keep this order. Size exists only after Open, and Attach sets m_ntx, m_nrx and
  // m_layout, which MapClientBuffers reads. Mapping must precede CreateClientBuffers because mmap
  // may move a page's va. Each failing step leaves only its text in m_error.
  m_error = m_shared.Open(name, openBudgetMs);
  if (!m_error.empty()) return;
  m_size = uint32_t(m_shared.Size());
  Attach({}, {}, -1);
  if (!m_error.empty()) return;
  ReadHugePageInfo("vardexd");
  MapClientBuffers();
  CreateClientBuffers();
}

ClientAfuIntf::~ClientAfuIntf() {
  try {
    // The area is ready until its object is removed; a client still waiting
    // in it learns that nobody will answer.
    if (m_create && !m_name.empty() && m_hdr != nullptr) Withdraw();
    // Only a client maps huge pages; a server never called MapClientHP.
    if (!m_create) UnmapClientHPs();
    // m_buffer is set only by the buffer forms, so named forms skip this.
    if (m_buffer && m_size) munlock(m_buffer, m_size);
  } catch (...) {
    // Nothing here may leave a destructor.
  }
}

void ClientAfuIntf::Attach(const std::vector<bufinfo_t>& tx, const std::vector<bufinfo_t>& rx, int afuId) {
  if (m_create) {
    // Checked before anything is created, so a refused count leaves no shared object behind.
    if (tx.size() > kMaxBuffersPerDirection || rx.size() > kMaxBuffersPerDirection) {
      m_error = "ntx and nrx are limited to " + std::to_string(kMaxBuffersPerDirection);
      return;
    }
    m_txBuffers = tx;
    m_rxBuffers = rx;
    m_ntx = uint32_t(tx.size());
    m_nrx = uint32_t(rx.size());
    // Kept as the server's own record; GetAfuId answers from it and not from the header.
    m_afuId = uint32_t(afuId);
    const size_t need = AreaSize(m_ntx, m_nrx);
    if (!m_name.empty()) {
      m_error = m_shared.Create(m_name, need);
      if (!m_error.empty()) return;
      m_hdr = m_shared.Data();
      m_size = uint32_t(need);
    } else {
      // A buffer smaller than AreaSize fails, e.g. "Required 4096B, but only 1024 allocated".
      if (m_size < need) {
        m_error = "Required " + std::to_string(need) + "B, but only " + std::to_string(m_size) + " allocated";
        return;
      }
      // The caller's memory is locked so the area's pages stay resident.
      if (mlock(m_buffer, m_size) != 0) {
        m_error = std::string("mlock: ") + std::strerror(errno);
        return;
      }
      m_hdr = m_buffer;
    }
    // The flag says whether the area is shared between processes (named) or private to this one
    // (buffer).
    InitServerArea(m_hdr, m_size, !m_name.empty(), uint32_t(afuId), getpid(), tx, rx);
    m_layout = LayoutFor(m_ntx, m_nrx);
    DLOG_TRACE(5, kTag, "CLJOB: ClientAfuIntf::ClientAfuInit(): Init complete for clientafu=%p\n",
               static_cast<void*>(this));
    std::fflush(stdout);
    return;
  }
  m_hdr = m_name.empty() ? m_buffer : m_shared.Data();
  // Only the caller's buffer is locked here; a named area comes from m_shared.
  if (m_name.empty() && mlock(m_buffer, m_size) != 0) {
    m_error = std::string("mlock: ") + std::strerror(errno);
    m_hdr = nullptr;
    return;
  }
  m_error = AttachClientArea(m_hdr, m_size, !m_name.empty(), getpid());
  // The header must agree with itself: a TxDepth of 8 against a TxCount of 16, or any count above
  // the limit, gives "mismatching ClientAfuIntf size".
  if (m_error.empty() && (Hdr(kHdrTxDepth) != Hdr(kHdrTxCount) || Hdr(kHdrRxDepth) != Hdr(kHdrRxCount) ||
                          Hdr(kHdrTxCount) > kMaxBuffersPerDirection || Hdr(kHdrRxCount) > kMaxBuffersPerDirection)) {
    m_error = "mismatching ClientAfuIntf size";
  }
  if (!m_error.empty()) {
    // On any failure m_hdr is reset, so Ring asserts instead of reading an unchecked area.
    m_hdr = nullptr;
    return;
  }
  // The counts are taken only after the checks, so ring capacities come from a header that passed
  // them.
  m_ntx = Hdr(kHdrTxCount);
  m_nrx = Hdr(kHdrRxCount);
  m_layout = LayoutFor(m_ntx, m_nrx);
}

AreaRing ClientAfuIntf::Ring(size_t block, AreaRing::Kind kind, size_t entryBytes, uint32_t cap) const {
  VARDEX_ASSERT(m_hdr != nullptr, "client interface not attached: ", m_error);
  // A view is built on every call, so each operation sees the current m_hdr and m_layout.
  AreaRing ring(m_hdr + block, kind, entryBytes, cap);
  if (m_create) {
    // The server ring shares m_ringLockLost, where a lock lost to the client is recorded; the
    // client ring is instead given the header to watch.
    ring.Guard(&m_ringLockLost);
  } else {
    ring.Watch(m_hdr);
  }
  return ring;
}

uint32_t ClientAfuIntf::Counted(AreaRing ring) {
  const uint32_t n = ring.Count();
  // The flag is checked after Count, so a count taken while the flag was set is never returned.
  if (m_ringLockLost.load()) Fail(kLockLostText);
  return n;
}

void ClientAfuIntf::Withdraw() {
  // Only an attached server can withdraw; on a client this does nothing.
  if (!m_create || m_hdr == nullptr) return;
  WithdrawArea(m_hdr);
  // Every ring the client may wait on: a free transmit buffer, room in its
  // transmit or return queue, a result.
  Txp().WakeAll();
  Txq().WakeAll();
  Rxq().WakeAll();
  Retq().WakeAll();
}
// Queues carry bufdesc_t and pools carry bufid_t. Transmit rings hold m_ntx entries; receive rings
// and the return queue hold m_nrx.
AreaRing ClientAfuIntf::Txq() const { return Ring(m_layout.txq, AreaRing::kQueue, sizeof(bufdesc_t), m_ntx); }
AreaRing ClientAfuIntf::Txp() const { return Ring(m_layout.txp, AreaRing::kPool, sizeof(bufid_t), m_ntx); }
AreaRing ClientAfuIntf::Rxq() const { return Ring(m_layout.rxq, AreaRing::kQueue, sizeof(bufdesc_t), m_nrx); }
AreaRing ClientAfuIntf::Rxp() const { return Ring(m_layout.rxp, AreaRing::kPool, sizeof(bufid_t), m_nrx); }
AreaRing ClientAfuIntf::Retq() const { return Ring(m_layout.retq, AreaRing::kQueue, sizeof(bufid_t), m_nrx); }

void ClientAfuIntf::CheckIndex(uint16_t index, uint32_t count) const {
  if (index >= count) {
    // The int64_t cast keeps an empty table's limit readable: a count of 0 prints "-1", not
    // 4294967295.
    Fail("Buffer index " + std::to_string(index) + " exceeds limit " + std::to_string(int64_t(count) - 1));
  }
}

// The client is refused while suspended or being removed, and once its area is withdrawn or lost.
// Both sides then take a free id from their own pool, fill the address and size from their own
// table, and stamp the owner with OwnIndex's low 16 bits (0x10003 gives owner 3).
bool ClientAfuIntf::GetSendBuffer(bufdesc_t& desc, int timeoutSec) {
  if (!m_create) {
    const int s = State();
    if (s == SUSPENDED || s == REMOVE_REQD || s == REMOVED) {
      DLOG_TRACE(10, kTag, "get send buffer denied because of suspended/removed state\n");
      return false;
    }
    // A job begun on a withdrawn area, or once a wait found the server gone,
    // would never be served. (Whether the server lives is asked only where
    // a wait begins: not on every buffer.)
    const AreaRing::Result lost = m_hdr != nullptr && AreaWithdrawn(m_hdr) ? AreaRing::kWithdrawn
                                                                         : AreaRing::Result(m_lost.load());
    if (lost != AreaRing::kOk) {
      TellLost(lost);
      return false;
    }
  }
  AreaRing pool = m_create ? Rxp() : Txp();
  if (WaitFailed(pool.Take(&desc.bufid, timeoutSec))) return false;
  const std::vector<bufinfo_t>& bufs = m_create ? m_rxBuffers : m_txBuffers;
  CheckIndex(desc.bufid.index, m_create ? m_nrx : m_ntx);
  VARDEX_ASSERT(desc.bufid.index < bufs.size(), "no buffer table for index ", desc.bufid.index);
  const bufinfo_t& b = bufs[desc.bufid.index];
  desc.va = b.va;
  desc.pa = b.pa;
  desc.size = b.size;
  // ReturnSendBuffer later checks the returned id against this stamp.
  desc.bufid.owner = uint16_t(OwnIndex() & 0xFFFF);
  return true;
}

bool ClientAfuIntf::SendBuffer(bufdesc_t& desc) {
  if (!m_create) {
    // The client's own index check and capacity check stop an overflow before the descriptor
    // enters the ring.
    CheckIndex(desc.bufid.index, m_ntx);
    VARDEX_ASSERT(desc.bufid.index < m_txBuffers.size(), "no buffer table for index ", desc.bufid.index);
    const bufinfo_t& b = m_txBuffers[desc.bufid.index];
    desc.pa = b.pa;
    if (desc.size > b.size) {
      Fail("TX buffer #" + std::to_string(desc.bufid.index) + " overflowed with " + std::to_string(desc.size) +
           " bytes, capacity is " + std::to_string(b.size) + ".");
    }
  }
  AreaRing q = m_create ? Rxq() : Txq();
  // The server never waits for room: only the client makes room in its
  // receive queue, and the dispatcher delivers only into free slots, so a
  // full one was made full by the client.
  if (WaitFailed(q.Put(&desc, m_create ? 0 : -1))) return false;
  // The server counts each end of job it delivers in EojSent. The client subtracts one from
  // EojBalance per end it sends, and ReceiveBuffer adds one per end it receives, so the word
  // returns to its start once as many ends came back as went out.
  const bool eoj = desc.flags & kFlagEoj;
  if (eoj) {
    if (m_create) {
      AddToWord(m_hdr, kHdrEojSent, 1);
    } else {
      AddToWord(m_hdr, kHdrEojBalance, -1);
      DLOG_TRACE(10, kTag, "Client send end of job.");
    }
  }
  DLOG_TRACE(10, kTag, "%s OK, va %p, pa %lx, bufid %08x, size %u, %04x_%04x%s%s\n", m_create ? "hw2cl" : "cl2hw",
             reinterpret_cast<void*>(desc.va), static_cast<unsigned long>(desc.pa), desc.bufid.Value(), desc.size,
             desc.jobid, desc.flags, eoj ? " eoj" : "", (desc.flags & kFlagLast) ? " last" : "");
  // Set only when the server delivers a descriptor flagged both end of job and last; ReceiveBuffer
  // moves -1 to 0 on the first transmit.
  if (m_create && eoj && (desc.flags & kFlagLast)) m_jobState = 1;
  return true;
}

bool ClientAfuIntf::ReturnSendBuffer(bufid_t id) {
  CheckIndex(id.index, m_create ? m_nrx : m_ntx);
  // The owner was stamped with the low 16 bits only, so an index above 0xFFFF is refused even when
  // those bits match.
  if (id.owner != (OwnIndex() & 0xFFFF) || OwnIndex() > 0xFFFF) {
    Fail("Invalid client index whiel returning " + Hex(id.Value()));
  }
  AreaRing pool = m_create ? Rxp() : Txp();
  // Owner 0 marks a free slot. TryPut never waits, and a full pool yields false instead of an
  // exception.
  const bufid_t free{0, id.index};
  const AreaRing::Result r = pool.TryPut(&free);
  RefuseCorrupt(r);
  return r == AreaRing::kOk;
}

bool ClientAfuIntf::ReceiveBuffer(bufdesc_t& desc, int timeoutSec) {
  AreaRing q = m_create ? Txq() : Rxq();
  if (WaitFailed(q.Take(&desc, timeoutSec))) return false;
  // A result with pa 0 keeps the va as written; any other pa must be one of this client's receive
  // buffers.
  if (!m_create && desc.pa != 0) desc.va = reinterpret_cast<uint64_t>(GetReceiveBufferVaFromPa(desc.pa));
  DLOG_TRACE(10, kTag, "%s OK, va %p, pa %lx, bufid %08x, size %u, %04x_%04x\n", m_create ? "txclient" : "rxclient",
             reinterpret_cast<void*>(desc.va), static_cast<unsigned long>(desc.pa), desc.bufid.Value(), desc.size,
             desc.jobid, desc.flags);
  if (!m_create) {
    CheckIndex(desc.bufid.index, m_nrx);
    if (desc.flags & kFlagEoj) AddToWord(m_hdr, kHdrEojBalance, 1);
    return true;
  }
  CheckIndex(desc.bufid.index, m_ntx);
  // What the client wrote says which of its buffers it filled and how much;
  // where that buffer lies comes from this side's own table.
  const bufinfo_t& b = m_txBuffers[desc.bufid.index];
  // The overflowing buffer is put back in the client's pool before the failure, so the pool does
  // not lose it.
  if (desc.size > b.size) {
    const bufid_t back{0, desc.bufid.index};
    (void)Txp().TryPut(&back);
    Fail("TX buffer #" + std::to_string(desc.bufid.index) + " overflowed with " + std::to_string(desc.size) +
         " bytes, capacity is " + std::to_string(b.size) + ".");
  }
  desc.va = b.va;
  desc.pa = b.pa;
  desc.bufid.owner = uint16_t(OwnIndex() & 0xFFFF);
  // Kept for GetPendingTxJob.
  m_pendingTxJob = GetJobIdFor(desc);
  // The traced id puts OwnIndex in bits 48 up, the AFU id in bits 32 to 47 and the job's high half
  // below, e.g. index 2 and AFU 1 give 0x00020001........
  DLOG_TRACE(10, kTag, "txclient OK, tx xjobid %lx\n",
             static_cast<unsigned long>((uint64_t(OwnIndex()) << 48) + (uint64_t(GetAfuId()) << 32) +
                                        (m_pendingTxJob >> 32)));
  if (m_jobState == -1) m_jobState = 0;
  return true;
}

bool ClientAfuIntf::ReturnReceiveBuffer(bufid_t id) {
  // A buffer of another client goes to the return queue, waiting without limit, so the server can
  // pass it on through HasOutputBufferToReturn.
  if (!m_create && id.owner != (OwnIndex() & 0xFFFF)) {
    if (WaitFailed(Retq().Put(&id, -1, false))) return false;
    DLOG_TRACE(0, kTag, "return other client's buffer %08x\n", id.Value());
    return true;
  }
  CheckIndex(id.index, m_create ? m_ntx : m_nrx);
  AreaRing pool = m_create ? Txp() : Rxp();
  const bufid_t free{0, id.index};
  const AreaRing::Result r = pool.TryPut(&free);
  RefuseCorrupt(r);
  // A full pool here fails outright, with the id in hex.
  if (r == AreaRing::kFull) Fail("return buffer 0x" + Hex(id.Value()) + " failed");
  return true;
}

bool ClientAfuIntf::HasOutputBufferToReturn(bufid_t& id) {
  // Never waits: any result other than kOk, an empty queue included, gives false.
  const AreaRing::Result r = Retq().TryTake(&id);
  RefuseCorrupt(r);
  if (r != AreaRing::kOk) return false;
  DLOG_TRACE(10, kTag, "retq get %08x\n", id.Value());
  return true;
}

void* ClientAfuIntf::GetReceiveBufferVaFromPa(uint64_t pa) {
  // Only this client's own receive buffers are ever mapped here: a result
  // naming any other address would let one client read another's pages.
  const auto known = m_rxPa2Va.find(pa);
  if (known == m_rxPa2Va.end()) Fail("ERROR: address 0x" + Hex(pa) + " is not one of this client's receive buffers");
  return known->second;
}

void ClientAfuIntf::GetSendStatus(int& done, unsigned& waiting, unsigned& capacity) {
  if (!m_create) Fail("Invalid API call from client");
  // done is the EojSent count, waiting the entries in the client's transmit queue, capacity its
  // size.
  done = int(LoadCounter(m_hdr, kHdrEojSent));
  waiting = Counted(Txq());
  capacity = m_ntx;
}

unsigned ClientAfuIntf::GetReceiveFreeCount() {
  if (!m_create) Fail("Invalid API call from client");
  // Free slots in the client's receive queue: 8 buffers with 3 queued leave 5.
  return m_nrx - Counted(Rxq());
}

unsigned ClientAfuIntf::NextHwJobId() {
  if (m_create) {
    DLOG_TRACE(0, kTag, "WARNING: not a client API");
    return 0;
  }
  return AddToWord(m_hdr, kHdrJobCounter, 1);
}

xjobid_t ClientAfuIntf::GetJobIdFor(const bufdesc_t& desc) const {
  return MakeJobId(OwnIndex(), uint32_t(GetAfuId()), desc.jobid, desc.flags);
}

xjobid_t ClientAfuIntf::GetPendingTxJob() const {
  if (!m_create) {
    DLOG_TRACE(0, kTag, "WARNING: not a client API");
    return kNoJob;
  }
  return m_pendingTxJob;
}

// In use while any buffer is out of the pool or queued: a pool holding 7 of 8 gives true.
bool ClientAfuIntf::TxInUse() { return Counted(Txp()) < m_ntx || Counted(Txq()) != 0; }
bool ClientAfuIntf::RxInUse() { return Counted(Rxp()) < m_nrx || Counted(Rxq()) != 0; }

bool ClientAfuIntf::Move(std::initializer_list<int> from, int to, bool clearCancelled, const char* refusal) {
  // The lock makes check and change one step against concurrent transitions and State.
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (TryMoveState(m_state, from, to)) {
    // Only Activate and Remove clear m_cancelled on success.
    if (clearCancelled) m_cancelled = false;
    return true;
  }
  // The refusal text is a format taking the object pointer and the state label; a null text
  // (Remove) refuses silently.
  if (refusal) DLOG_TRACE(0, kTag, refusal, static_cast<void*>(this), GET_STATE_LABEL(m_state));
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Transitions: IDLE to ACTIVE; IDLE or ACTIVE to SUSPEND_REQD, then SUSPENDED; from there back to
// ACTIVE, or to REMOVE_REQD and then REMOVED.
bool ClientAfuIntf::Activate() { return Move({IDLE}, ACTIVE, true, "invalid client %p activate from state %s\n"); }
bool ClientAfuIntf::RequestSuspend() {
  return Move({IDLE, ACTIVE}, SUSPEND_REQD, false, "invalid client %p suspend request from state %s\n");
}
bool ClientAfuIntf::Suspend() {
  return Move({SUSPEND_REQD}, SUSPENDED, false, "invalid client %p suspend from state %s\n");
}
bool ClientAfuIntf::Resume() { return Move({SUSPENDED}, ACTIVE, false, "invalid client %p resume from state %s\n"); }
bool ClientAfuIntf::RequestRemove() {
  return Move({SUSPENDED}, REMOVE_REQD, false, "invalid client %p remove request from state %s\n");
}
bool ClientAfuIntf::Remove() { return Move({REMOVE_REQD}, REMOVED, true, nullptr); }
#pragma GCC diagnostic pop

int ClientAfuIntf::State() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_state;
}

// The server answers from its own records: the header words are the
// client's to read, and a client may have written anything there.
int ClientAfuIntf::GetAfuId() const { return m_create ? int(m_afuId) : int(Hdr(kHdrAfuId)); }
// The server's m_index is atomic because SetClientIndex and ClearClientIndex may change it while
// exchanges read it.
unsigned ClientAfuIntf::OwnIndex() const { return m_create ? m_index.load() : Hdr(kHdrClientIndex); }
// The own record is written first; the header copy only informs the client.
void ClientAfuIntf::SetClientIndex(unsigned index) {
  m_index = index;
  StoreWord(m_hdr, kHdrClientIndex, index);
}
void ClientAfuIntf::ClearClientIndex() {
  m_index = kNoIndex;
  StoreWord(m_hdr, kHdrClientIndex, kNoIndex);
}
unsigned ClientAfuIntf::GetClientIndex() const { return OwnIndex(); }
bool ClientAfuIntf::HasValidClientIndex() const { return OwnIndex() != kNoIndex; }
pid_t ClientAfuIntf::GetClientPid() const { return pid_t(Hdr(kHdrClientPid)); }
unsigned ClientAfuIntf::GetReceiveBuffersCount() const { return m_nrx; }
void ClientAfuIntf::GetTxBufferInfo(unsigned& count, unsigned& firstSize) const {
  count = unsigned(m_txBuffers.size());
  firstSize = m_txBuffers.empty() ? 0 : m_txBuffers[0].size;
}

bool ClientAfuIntf::PeerIsClient(int connFd) const {
  if (!m_create || m_hdr == nullptr) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  // A reply shorter than ucred is treated as no credentials.
  if (getsockopt(connFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  const uint32_t claimed = Hdr(kHdrClientPid);
  // A pid still equal to kNoIndex counts as never written, and pid 0 or below never matches.
  return claimed != kNoIndex && cred.pid > 0 && uint32_t(cred.pid) == claimed;
}

// Each line holds va and pa in hex, then size and node in decimal. Reading stops at end of file or
// the first empty line, and the line number k is the page index. An entry read again closes the
// file it had open.
void ClientAfuIntf::ReadHugePageInfo(const std::string& name) {
  std::string options;
  if (!infra::GetHugePageRootInfo(m_hpMount, options)) Fail("Huge page filsystem 'hugetlbfs' not found or not mounted");
  const std::string path = infra::HugePagePool::PathForInfo(name.c_str());
  std::ifstream in(path);
  if (!in) Fail("Unable to read huge page information from " + path + ": " + std::strerror(errno));
  std::string line;
  for (int k = 0; std::getline(in, line) && !line.empty(); ++k) {
    std::istringstream words(line);
    hpinfo_t hp{};
    words >> std::hex >> hp.va >> hp.pa >> std::dec >> hp.size >> hp.node;
    if (!words) Fail("Unable to parse line: '" + line + "'");
    // Page files are opened only when one of this client's buffers lies in
    // them (MapClientHP): the other clients' pages stay closed.
    hp.fd = -1;
    hp.index = k;
    hp.mapped = false;
    const auto old = m_idx2HP.find(k);
    if (old != m_idx2HP.end() && old->second.fd >= 0) close(old->second.fd);
    m_idx2HP[k] = hp;
  }
}

// Mapping a page twice returns its recorded va. The page file's name comes from the mount and the
// index, e.g. index 7 gives "/vardexd.hp00007".
uint64_t ClientAfuIntf::MapClientHP(int hpIdx) {
  VARDEX_ASSERT(hpIdx >= 0, "ERROR: Invalid hpIdx value!");
  VARDEX_ASSERT(m_idx2HP.count(hpIdx) != 0, "ERROR: HP index could not be found!");
  hpinfo_t& hp = m_idx2HP[hpIdx];
  if (hp.mapped) {
    VARDEX_ASSERT(m_usedHP.count(hpIdx) != 0, "ERROR: HP wasn't accounted for in saved set!");
    return hp.va;
  }
  if (hp.fd < 0) {
    char file[32];
    std::snprintf(file, sizeof file, "/vardexd.hp%05d", hpIdx);
    const std::string page = m_hpMount + file;
    hp.fd = open(page.c_str(), O_RDWR | O_CLOEXEC);
    if (hp.fd < 0) Fail("Unable to open file " + page + ": " + std::strerror(errno));
  }
  // The recorded va is only a hint; when the kernel places the page elsewhere, hp.va is updated so
  // buffer addresses built later use the new place.
  void* mappedVA = mmap(reinterpret_cast<void*>(hp.va), hp.size, PROT_READ | PROT_WRITE, MAP_SHARED, hp.fd, 0);
  VARDEX_ASSERT(mappedVA != MAP_FAILED, "Unable to map buffer with VA 0x", Hex(hp.va), ": ", std::strerror(errno));
  if (reinterpret_cast<uint64_t>(mappedVA) != hp.va) {
    DLOG_TRACE(10, kTag, "INFO: HP %d mmap changed VA: %p => %p\n", hpIdx, reinterpret_cast<void*>(hp.va), mappedVA);
    std::fflush(stdout);
    hp.va = reinterpret_cast<uint64_t>(mappedVA);
  }
  hp.mapped = true;
  m_usedHP.insert(hpIdx);
  if (mlock(mappedVA, hp.size) != 0) Fail("Unable to lock buffer with VA 0x" + Hex(hp.va) + ": " + std::strerror(errno));
  return hp.va;
}

void ClientAfuIntf::MapClientBuffers() {
  const auto* recs = m_hdr + m_layout.txRecs;
  // Each record is 12 bytes: page index, offset, size. Transmit records come first, then receive
  // ones. A page shared by several buffers is mapped once.
  for (uint32_t i = 0; i < m_ntx + m_nrx; ++i) (void)MapClientHP(int(LoadWord(recs, 12 * i)));
}

void ClientAfuIntf::CreateClientBuffers() {
  VARDEX_ASSERT(m_txBuffers.empty(), "Tx Bufs already created!");
  VARDEX_ASSERT(m_rxBuffers.empty(), "Rx Bufs already created!");
  for (uint32_t i = 0; i < m_ntx + m_nrx; ++i) {
    const unsigned char* rec = m_hdr + m_layout.txRecs + 12 * size_t(i);
    const int hpIdx = int(LoadWord(rec, 0));
    const uint32_t offset = LoadWord(rec, 4);
    const uint32_t size = LoadWord(rec, 8);
    const hpinfo_t& hp = m_idx2HP.at(hpIdx);
    // The sum is taken in 64 bits so a large offset cannot wrap past the check: 0xFFFFF000 plus
    // 0x2000 would wrap in 32.
    VARDEX_ASSERT(uint64_t(offset) + size <= hp.size, "buffer record outside its huge page: ", i);
    // Addresses are page base plus offset: a page at va 0x7f0000000000 with offset 0x1000 gives
    // 0x7f0000001000.
    const bufinfo_t b{hp.va + offset, hp.pa + offset, size, -1, hpIdx, offset};
    if (i < m_ntx) {
      m_txBuffers.push_back(b);
    } else {
      const uint64_t calcPA = b.pa;
      // Two receive buffers resolving to one PA would make translation ambiguous, so the second
      // fails.
      VARDEX_ASSERT(m_rxPa2Va.count(calcPA) == 0, "ERROR: Calculated PA already exists in map table!");
      m_rxPa2Va[calcPA] = reinterpret_cast<void*>(b.va);
      m_rxBuffers.push_back(b);
    }
  }
}

void ClientAfuIntf::UnmapClientHPs() {
  // Pages are unlocked before they are unmapped; pages never mapped are skipped.
  for (int idx : m_usedHP) {
    hpinfo_t& hp = m_idx2HP[idx];
    if (!hp.mapped) continue;
    munlock(reinterpret_cast<void*>(hp.va), hp.size);
    munmap(reinterpret_cast<void*>(hp.va), hp.size);
    hp.mapped = false;
  }
  m_usedHP.clear();
  m_txBuffers.clear();
  m_rxBuffers.clear();
  // Every open page file is closed, including any opened for a mapping that then failed.
  for (auto& [idx, hp] : m_idx2HP) {
    if (hp.fd >= 0) close(hp.fd);
    hp.fd = -1;
  }
}

}  // namespace vd
