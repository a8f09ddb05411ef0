/*
 * Drives one engine's DMA stream from the host side. Send writes descriptors into the card's input
 * ring and records which client buffer each slot carries. SupplyOutputBuffer lists output buffers
 * in both the card's buffer ring and a software list in the same order. Receive takes results from
 * the output ring, pairing each data result with the oldest listed buffer and each end-of-job with
 * the oldest recorded job. LocalCheckSendReturns retires finished input slots, handing their
 * buffer ids to the SendBufferReturns sink or dropping them once the engine is abandoned. Flushing
 * and draining restart the stream to reclaim posted buffers, and a stream that will not stop marks
 * the engine faulted for good.
 */
#include "vardexd/vardexd_engine_intf.h"

#include <algorithm>

#include "infra/debug/dlog.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {
constexpr const char* kTag = "SWQC";
constexpr const char* kUnit = "src/host/vardexd/vardexd_swqueue";
}  // namespace

namespace {
// Prints one descriptor at trace level 10, splitting saddr into its low and high 32-bit words.
void DumpDesc(const char* dir, const char* ring, uint32_t stream, uint32_t slot, const dmadesc_t& d) {
  DLOG_TRACE(10, "SWQH", "%s %s[%02d:%02d] flags = %x, size = %d, cmdrsp = %d, jobid = %d, saddr: 0x%08x 0x%08x\n\n", dir,
             ring, int(stream), int(slot), unsigned(d.flags), int(d.size), int(d.cmdrsp), int(d.jobid),
             unsigned(d.saddr & 0xFFFFFFFF), unsigned(d.saddr >> 32));
}
}  // namespace

// Read only by the constructor, indexed by afuId.
const uint16_t g_afucmds[16] = {0, 0, 0, 0, 0, 0x9000, 0x0005, 0, 0, 0, 0, 0, 0, 0, 0, 0};

EngineIntf::EngineIntf(int afuId, uint8_t engineType, uint32_t obufSize, PhysicalStream* stream,
                       const std::shared_ptr<DmaQueue>& queue)
    : m_afuId(afuId), m_engineType(engineType) {
  // An afuId outside 0..15 leaves m_afuCmd at 0 instead of indexing past the table.
  if (afuId >= 0 && afuId < 16) m_afuCmd = g_afucmds[afuId];
  // Finds the largest power of two not above obufSize: 4096 stops at 12 and passes the assertion,
  // while 6000 also stops at 12 and fails it because 4096 != 6000; 0 yields 0 and fails since 1 !=
  // 0.
  uint32_t obSizeLog2 = 0;
  while (obSizeLog2 < 31 && (uint64_t(1) << (obSizeLog2 + 1)) <= obufSize) ++obSizeLog2;
  VARDEX_ASSERT_AT(kUnit, 95, (obufSize == (uint32_t)(1 << obSizeLog2)), "ERROR: obufSize not a power of 2\n");
  m_obSizeLog2 = obSizeLog2;
  // One entry per input slot, indexed by IQTP & iqMask in Send and IQLP & iqMask when the slot is
  // retired.
  m_sendBufIds.assign(256, bufid_t{0, 0});
  m_stream = new LogicalStream;
  m_stream->queue = queue;
  m_stream->active = true;
  m_stream->physical = stream;
  stream->EnableStream(engineType, 8, 8, 8, obSizeLog2);
  // The local copy starts from the positions the stream holds just after enabling; every later
  // ring operation works on this copy.
  m_stream->qptrs = *stream->qptrs;
  auto& v = queue->logicalStreams;
  // Adds the logical stream to the queue's list only once.
  if (std::find(v.begin(), v.end(), m_stream) == v.end()) v.push_back(m_stream);
}

EngineIntf::~EngineIntf() {
  try {
    DLOG_TRACE(5, kTag, "EngineIntf::~EngineIntf()");
    DLOG_TRACE(5, kTag, "        m_rxjobids: size = %d, used = %d, free = %d\n", 256, int(m_rxjobids.Used()),
               256 - int(m_rxjobids.Used()));
    DLOG_TRACE(5, kTag, "        m_obufswqueue: size = %d, used = %d, free = %d\n", 256, int(m_obufswqueue.Used()),
               256 - int(m_obufswqueue.Used()));
    // The lists are cleared and the stream released under the same lock every ring operation
    // holds.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_obufswqueue.Clear();
    m_rxjobids.Clear();
    if (m_stream) {
      (void)ReleaseStream(m_stream, kReleaseBudgetUs);
      m_stream = nullptr;
    }
  } catch (...) {
    // A destructor never throws.
  }
}

// Applies a state transition only from one of the listed states; otherwise traces the refusal with
// the current state's label and changes nothing.
bool EngineIntf::Move(std::initializer_list<int> from, int to, const char* refusal) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (TryMoveState(m_state, from, to)) return true;
  DLOG_TRACE(0, kTag, refusal, GET_STATE_LABEL(m_state));
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Transitions: IDLE to ACTIVE; IDLE or ACTIVE to SUSPEND_REQD, then SUSPENDED; SUSPENDED back to
// ACTIVE, or to REMOVE_REQD and then REMOVED.
bool EngineIntf::Activate() { return Move({IDLE}, ACTIVE, "invalid engine activate from state %s\n"); }
bool EngineIntf::RequestSuspend() {
  return Move({IDLE, ACTIVE}, SUSPEND_REQD, "invalid engine suspend request from state %s\n");
}
bool EngineIntf::Suspend() { return Move({SUSPEND_REQD}, SUSPENDED, "invalid engine suspend from state %s\n"); }
bool EngineIntf::Resume() { return Move({SUSPENDED}, ACTIVE, "invalid engine resume from state %s\n"); }
bool EngineIntf::RequestRemove() {
  return Move({SUSPENDED}, REMOVE_REQD, "invalid engine remove request from state %s\n");
}
bool EngineIntf::Remove() { return Move({REMOVE_REQD}, REMOVED, "invalid engine remove from state %s\n"); }
#pragma GCC diagnostic pop

int EngineIntf::State() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_state;
}

bool EngineIntf::Send(const dmadesc_t& d, bufid_t bufid) {
  // Checked before a job is recorded, so a faulted engine gains no job entry that no result would
  // ever pop.
  if (m_faulted.load()) {
    DLOG_TRACE(0, kTag, "EngineIntf::Send(%p) refused: engine out of service\n", static_cast<void*>(this));
    return false;
  }
  if (d.flags & kDescSoj) {
    // The job id puts pt1 in the high word and swaps pt0's halves: pt1 = 1, pt0 = 0x00020003 gives
    // 0x0000000100030002.
    const xjobid_t job = (uint64_t(d.pt1) << 32) | (uint64_t(d.pt0 & 0xFFFF) << 16) | (d.pt0 >> 16);
    // m_rxJobMutex is released between tries so Receive or DrainAbandoned can pop jobs and make
    // room.
    for (int attempt = 0; attempt < 10; ++attempt) {
      {
        std::lock_guard<std::mutex> lock(m_rxJobMutex);
        if (!m_rxjobids.full) {
          m_rxjobids.Push(job);
          break;
        }
      }
      DLOG_TRACE(5, kTag, "Rx Job ID Queue full -- wait=%dms \n", attempt * 10);
      veva::LayerSleepMs(10);
    }
  }
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // Checked again under the queue lock, because a restart on another thread may have faulted the
  // engine since the first check.
  if (m_faulted.load()) {
    DLOG_TRACE(0, kTag, "EngineIntf::Send(%p) refused: engine out of service\n", static_cast<void*>(this));
    return false;
  }
  qptrs_t& q = m_stream->qptrs;
  Refresh(q);
  // One slot always stays free: with iqSize 256, a descriptor is refused once 255 are in use.
  if (q.iqSize - InputInUse(q) == 1) {
    DLOG_TRACE(0, kTag, "EngineIntf::Send() error: IQ full");
    return false;
  }
  DLOG_TRACE(5, kTag, "EngineIntf::Send(%p) : %02d  %s %s\n", static_cast<void*>(this), int(q.IQTP),
             (d.flags & kDescSoj) ? "SOJ" : "", (d.flags & kDescEoj) ? "EOJ" : "");
  PhysicalStream* ps = m_stream->physical;
  // When the ring is unmapped, only the bookkeeping below advances.
  if (ps->iq && ps->iq->va) {
    static_cast<dmadesc_t*>(ps->iq->va)[q.IQTP & q.iqMask] = d;
    DumpDesc("W: ", "IQ", ps->index, q.IQTP, d);
  }
  // Remembered so LocalCheckSendReturns can return this client buffer once the card finishes the
  // slot.
  m_sendBufIds[q.IQTP & q.iqMask] = bufid;
  DLOG_TRACE(5, kTag, "EngineIntf::S(%p)             h = %02d, bufIndex = %d, bufId = 0x%05x\n",
             static_cast<void*>(this), int(q.IQTP), int(bufid.index), bufid.Value());
  q.IQTP = uint16_t((q.IQTP + 1) & q.iqMask);
  Publish(q);
  // Finished slots are retired in the same locked pass, freeing input room and returning buffers
  // early.
  LocalCheckSendReturns();
  return true;
}

bool EngineIntf::Receive(dmadesc_t& d, bufdesc_t& b) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  qptrs_t& q = m_stream->qptrs;
  Refresh(q);
  if (ResultsWaiting(q) == 0) return false;
  PhysicalStream* ps = m_stream->physical;
  // The memory-write case is judged from the flags the caller left in b before the call. Such a
  // result consumes no listed output buffer.
  const bool memWrite = (b.flags & 0xC0) == 0x80;
  // A data result needs its listed buffer; without one it stays in the ring.
  if (!memWrite && m_obufswqueue.Empty()) return false;
  DLOG_TRACE(5, kTag, "EngineIntf::Receive(%p) : %02d, client = %p\n", static_cast<void*>(this), int(q.OQHP),
             static_cast<void*>(m_rxClient));
  if (ps->oq && ps->oq->va) {
    d = static_cast<const dmadesc_t*>(ps->oq->va)[q.OQHP & q.oqMask];
    DumpDesc("R: ", "OQ", ps->index, q.OQHP, d);
  }
  q.OQHP = uint16_t((q.OQHP + 1) & q.oqMask);
  if (!memWrite) {
    b = m_obufswqueue.Pop();
  } else {
    DLOG_TRACE(5, kTag, "memwrite detected, skipping obufsw update");
  }
  // Each end-of-job result pops the oldest recorded job, keeping the job list in step with the
  // results.
  if (d.flags & kDescEoj) {
    std::lock_guard<std::mutex> jobs(m_rxJobMutex);
    if (m_rxjobids.Empty()) {
      // The advanced head is published before raising, so the entry just read counts as consumed.
      Publish(q);
      VardexException::preThrowMessage("RX jobid queue is empty");
      vardex_throw<Assertion>("RX jobid queue is empty");
    }
    (void)m_rxjobids.Pop();
    DLOG_TRACE(5, kTag, "EngineIntf::Receive(%p) EOJ obuf swq now %u, rxjobids q now %u\n", static_cast<void*>(this),
               m_obufswqueue.Used(), m_rxjobids.Used());
  }
  Publish(q);
  LocalCheckSendReturns();
  return true;
}

bool EngineIntf::SupplyOutputBuffer(const bufdesc_t& b) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  qptrs_t& q = m_stream->qptrs;
  Refresh(q);
  // Both the card ring and the software list are checked before either is written, so they stay
  // the same length. Receive then pops buffers in the order they were posted here.
  if (OutputFull(q)) {
    DLOG_TRACE(0, kTag, "put on buffer queue failed");
    return false;
  }
  if (m_obufswqueue.full) {
    DLOG_TRACE(0, kTag, "put on output buffer SW queue failed");
    return false;
  }
  DLOG_TRACE(5, kTag, "EngineIntf::SupplyOutputBuffer(%p)\n", static_cast<void*>(this));
  PhysicalStream* ps = m_stream->physical;
  if (ps->bq && ps->bq->va) {
    static_cast<bqentry_t*>(ps->bq->va)[q.BQTP & q.bqMask] = bqentry_t{b.pa | 1, {0, 0, 0}};
    DLOG_TRACE(10, "SWQH", "%s [%02d:%02d]  0x%016lx  0x%016lx  0x%016lx  0x%016lx\n\n", "OB_W: ", int(ps->index),
               int(q.BQTP), static_cast<unsigned long>(b.pa | 1), 0ul, 0ul, 0ul);
  }
  q.BQTP = uint16_t((q.BQTP + 1) & q.bqMask);
  m_obufswqueue.Push(b);
  Publish(q);
  return true;
}

// With no buffer left with the card, the software list is simply emptied without a restart.
bool EngineIntf::FlushOutputBuffers(const std::function<void(bufid_t)>& giveBack) {
  std::vector<bufid_t> back;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    LocalCheckSendReturns();
    qptrs_t& q = m_stream->qptrs;
    Refresh(q);
    if (BuffersWithCard(q) != 0) {
      // The card still holds entries naming these buffers and would fill them
      // with a later client's results. The stream is restarted to take them
      // back, which is only safe with no work in flight: otherwise the
      // buffers stay listed and keep matching the results that use them.
      bool jobsOpen = false;
      {
        std::lock_guard<std::mutex> jobs(m_rxJobMutex);
        jobsOpen = !m_rxjobids.Empty();
      }
      if (jobsOpen || InputInUse(q) != 0 || ResultsWaiting(q) != 0) {
        DLOG_TRACE(0, kTag, "EngineIntf::FlushOutputBuffers(%p) stream busy, %u buffers stay posted\n",
                   static_cast<void*>(this), BuffersWithCard(q));
        return false;
      }
      // A failed restart, including one that faults the engine, returns false with every buffer
      // still listed.
      if (!RestartStream()) return false;
    }
    while (!m_obufswqueue.Empty()) back.push_back(m_obufswqueue.Pop().bufid);
  }
  // The callback runs after m_queueMutex is released, so it never executes under the engine's
  // queue lock.
  for (const bufid_t id : back) {
    DLOG_TRACE(5, kTag, "EngineIntf::FlushOutputBuffers(%p) bufid %08x\n", static_cast<void*>(this), id.Value());
    giveBack(id);
  }
  return true;
}

bool EngineIntf::RestartStream() {
  PhysicalStream* ps = m_stream->physical;
  // A faulted engine is never restarted again.
  if (m_faulted.load()) return false;
  if (!StopStream(*ps, kReleaseBudgetUs)) {
    // The stream is left disabled with the card's words unknown: nothing may
    // be queued on it again, or it would wait for ever.
    m_faulted = true;
    DLOG_TRACE(0, kTag, "EngineIntf(%p) out of service: stream %u did not stop\n", static_cast<void*>(this),
               ps->index);
    SysLogger::Instance(SysLogger::VARDEXD)
        ->LogError("engine on stream " + std::to_string(ps->index) + " out of service: the stream did not stop");
    return false;
  }
  // Re-enabled with the same ring depths and output size as the constructor, then the local
  // pointer copy is reset from the fresh stream.
  ps->EnableStream(m_engineType, 8, 8, 8, m_obSizeLog2);
  m_stream->qptrs = *ps->qptrs;
  return true;
}

void EngineIntf::Abandon() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // Set under the queue lock, which LocalCheckSendReturns also runs under, so a retirement pass
  // sees the flag either entirely before or entirely after.
  m_abandoned = true;
}

bool EngineIntf::DrainAbandoned() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // An engine that was never abandoned has nothing to drain.
  if (!m_abandoned) return true;
  if (m_faulted.load()) return false;
  LocalCheckSendReturns();
  qptrs_t& q = m_stream->qptrs;
  PhysicalStream* ps = m_stream->physical;
  uint32_t dropped = 0;
  // q was refreshed by LocalCheckSendReturns just above, because m_abandoned is true here.
  while (ResultsWaiting(q) != 0) {
    dmadesc_t d{};
    if (ps->oq && ps->oq->va) d = static_cast<const dmadesc_t*>(ps->oq->va)[q.OQHP & q.oqMask];
    q.OQHP = uint16_t((q.OQHP + 1) & q.oqMask);
    // Pops one job per end-of-job, as Receive does; an empty job list is tolerated here instead of
    // raising.
    if (d.flags & kDescEoj) {
      std::lock_guard<std::mutex> jobs(m_rxJobMutex);
      if (!m_rxjobids.Empty()) (void)m_rxjobids.Pop();
    }
    ++dropped;
  }
  Publish(q);
  if (dropped != 0) {
    DLOG_TRACE(5, kTag, "EngineIntf::DrainAbandoned(%p) dropped %u results nobody waits for\n",
               static_cast<void*>(this), dropped);
  }
  if (InputInUse(q) != 0) {
    // An input that needs an output buffer while the card holds none would
    // wait for ever: the buffers of a client that left are never posted.
    bool stalled = BuffersWithCard(q) == 0 && (uint16_t(q.IQTP - q.IQHP) & q.iqMask) != 0;
    if (stalled && ps->iq && ps->iq->va) {
      const dmadesc_t& next = static_cast<const dmadesc_t*>(ps->iq->va)[q.IQHP & q.iqMask];
      stalled = (next.flags & (kDescData | kDescMemRead)) != 0;
    }
    // Inputs still progressing are left alone; the caller retries later and gets false until then.
    if (!stalled) return false;
  }
  // A restart happens only when something is still in flight or posted; an already idle stream is
  // reused as it stands.
  if ((InputInUse(q) != 0 || BuffersWithCard(q) != 0) && !RestartStream()) return false;
  m_obufswqueue.Clear();
  {
    std::lock_guard<std::mutex> jobs(m_rxJobMutex);
    m_rxjobids.Clear();
  }
  m_abandoned = false;
  DLOG_TRACE(5, kTag, "EngineIntf::DrainAbandoned(%p) clean\n", static_cast<void*>(this));
  return true;
}

void EngineIntf::LocalCheckSendReturns() {
  SendBufferReturns* const dispatcher = m_dispatcher.load();
  // With no sink and no abandonment, finished slots are left unretired (IQLP does not move) and
  // are handled on a later pass once a sink is set.
  if (!dispatcher && !m_abandoned) return;
  qptrs_t& q = m_stream->qptrs;
  Refresh(q);
  PhysicalStream* ps = m_stream->physical;
  // Walks IQLP up to the card's completion point, one finished input slot per step.
  while (InputFinished(q) != 0) {
    DLOG_TRACE(5, kTag, "EngineIntf::LocalCheckSendReturns(%p): (%d - %d = %d)\n", static_cast<void*>(this),
               int(q.RSVD), int(q.IQLP), int(InputFinished(q)));
    if (ps->iq && ps->iq->va) DumpDesc("R: ", "IQ", ps->index, q.IQLP, static_cast<const dmadesc_t*>(ps->iq->va)[q.IQLP & q.iqMask]);
    const bufid_t id = m_sendBufIds[q.IQLP & q.iqMask];
    DLOG_TRACE(5, kTag, "EngineIntf::L(%p)             t = %02d, bufIndex = %d, bufId = 0x%05x\n",
               static_cast<void*>(this), int(q.IQLP), int(id.index), id.Value());
    // An abandoned engine, or one with no sink, drops the buffer id so a later client at the same
    // index never receives it.
    if (m_abandoned || !dispatcher) {
      DLOG_TRACE(5, kTag, "EngineIntf::L(%p)             bufId = 0x%05x dropped, its client has left\n",
                 static_cast<void*>(this), id.Value());
    } else {
      dispatcher->ReturnClientSendBuffer(id);
    }
    q.IQLP = uint16_t((q.IQLP + 1) & q.iqMask);
  }
  Publish(q);
}

void EngineIntf::CheckSendReturns() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  DLOG_TRACE(5, kTag, "EngineIntf::CheckSendReturns(%p)\n", static_cast<void*>(this));
  LocalCheckSendReturns();
}

void EngineIntf::GetSendStatus(uint32_t& used, uint32_t& size) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  Refresh(m_stream->qptrs);
  used = InputInUse(m_stream->qptrs);
  size = m_stream->qptrs.iqSize;
}

unsigned EngineIntf::GetSendFreeCount() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  Refresh(m_stream->qptrs);
  return FreeInput(m_stream->qptrs);
}

// Counts end-of-job results waiting in the output ring without consuming any; with no mapped ring
// the count stays 0.
void EngineIntf::GetReceiveStatus(int& eojCount, uint32_t& used, uint32_t& size) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  qptrs_t& q = m_stream->qptrs;
  Refresh(q);
  used = ResultsWaiting(q);
  size = q.oqSize;
  eojCount = 0;
  PhysicalStream* ps = m_stream->physical;
  if (!ps->oq || !ps->oq->va) return;
  const auto* oq = static_cast<const dmadesc_t*>(ps->oq->va);
  for (uint32_t i = 0; i < used; ++i) {
    const dmadesc_t& d = oq[(q.OQHP + i) & q.oqMask];
    if (d.flags & kDescEoj) {
      ++eojCount;
      DumpDesc("R: ", "OQ", ps->index, (q.OQHP + i) & q.oqMask, d);
    }
  }
}

unsigned EngineIntf::GetOutputBuffersCount() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  Refresh(m_stream->qptrs);
  return BuffersWithCard(m_stream->qptrs);
}

// Gives the oldest job still awaiting its end-of-job result, or kNoJob when none is recorded.
xjobid_t EngineIntf::PeekNextRxDescriptor() {
  std::lock_guard<std::mutex> lock(m_rxJobMutex);
  return m_rxjobids.Empty() ? kNoJob : m_rxjobids.Front();
}

bool EngineIntf::TxInUse() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // An engine out of service holds nothing that will ever come back.
  if (!m_stream || m_faulted.load()) return false;
  Refresh(m_stream->qptrs);
  return InputInUse(m_stream->qptrs) != 0;
}

bool EngineIntf::RxInUse() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  if (!m_stream || m_faulted.load()) return false;
  Refresh(m_stream->qptrs);
  return ResultsWaiting(m_stream->qptrs) != 0;
}

}  // namespace vd
