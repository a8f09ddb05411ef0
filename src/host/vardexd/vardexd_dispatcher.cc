/*
 * Routes job data between registered clients and hardware engines with two threads: a sender that
 * ranks clients and pushes their queued buffers to an engine as DMA descriptors, and a receiver
 * that ranks engines, matches each incoming result to the client whose index sits in its job id,
 * and hands the result back. Clients and engines live in pointer tables guarded by m_mutex. The
 * threads work on copies of those tables and on their own ranking vectors. Callers add, suspend
 * and remove clients and engines through request/done pairs: the request asks for the change, the
 * thread passes complete it once the rings are idle, and the matching Done call polls for it.
 * Start must come before Stop, and Stop succeeds only once every client and engine is gone.
 */
#include "vardexd/vardexd_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "infra/debug/dlog.h"
#include "infra/util/vardex_exception.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

constexpr const char* kTag = "DSPC";
constexpr const char* kUnit = "src/host/vardexd/vardexd_dispatcher";
// Score given to removed clients and to parked or faulted engines, so they sort after entries
// scored from their status.
constexpr int kRemovedScore = -100;
constexpr int kFullScore = 150;
// A queue at least this full (percent) ranks ahead of every queue without
// finished jobs.
constexpr uint32_t kFullPercent = 75;
// Mask for the mode field of buffer flags; ModeDescFlags and DeliverResults translate it to and
// from descriptor flags.
constexpr uint16_t kModeBits = 0xC0;
// Mode value for which DeliverResults offers the engine no output buffers.
constexpr int kMemWriteMode = 0x80;
// The low 16 bits of a job id carry the client index (see ReceiverSelectClient) and are compared
// against kNoJob.
constexpr uint16_t kLowJobMask = 0xFFFF;

// What an engine stays bound to once its client has left.
ClientAfuIntf* RetiredClient() {
  // The address of a static object can equal no live client, so it works as a marker; this file
  // only ever compares it by pointer.
  static const int retired = 0;
  return reinterpret_cast<ClientAfuIntf*>(const_cast<int*>(&retired));
}

// Layer microseconds scaled to nanoseconds, so evaluation intervals follow the same clock as
// WaitForOkSignal.
uint64_t NowNs() { return veva::LayerNowUs() * 1000; }

// Integer percentage, truncated; zero capacity gives 0 rather than a division by zero. Example: 30
// of 40 gives 75.
uint32_t Percent(uint32_t used, uint32_t capacity) { return capacity == 0 ? 0 : used * 100u / capacity; }

// done + fill percentage with finished jobs; otherwise the fill percentage,
// or the full score from three quarters on.
int RankScore(int done, uint32_t used, uint32_t capacity) {
  // Examples: done=3 with 10 of 40 used gives 3+25=28; done=0 with 30 of 40 reaches 75, so 150;
  // done=0 with 20 of 40 gives 50.
  const uint32_t pct = Percent(used, capacity);
  if (done != 0) return done + int(pct);
  return pct < kFullPercent ? int(pct) : kFullScore;
}

// Mode 0x00 gives kDescData, 0x40 gives kDescMemRead, any other mode no flag, which DeliverResults
// maps back to 0x80 on the way in.
uint8_t ModeDescFlags(uint16_t mode) {
  switch (mode & kModeBits) {
    case 0x00:
      return kDescData;
    case 0x40:
      return kDescMemRead;
    default:
      return 0x00;
  }
}

}  // namespace

Dispatcher::Dispatcher() = default;

Dispatcher::~Dispatcher() {
  // A failure here cannot leave the destructor: it ends the process, as an
  // unfinished shutdown would leave clients and engines pointing at us.
  if (m_numClients.load() != 0) VARDEX_FAIL_AT(kUnit, 190, "AFU clients still active");
  if (m_numEngines.load() != 0) VARDEX_FAIL_AT(kUnit, 193, "AFU resources still active");
  if (m_started.load() && !m_stopped.load()) VARDEX_FAIL_AT(kUnit, 196, "Router not stopped");
  // Wakes threads sleeping in IdleWait so they see m_stopped and leave their loops before the
  // joins below.
  m_wakeCond.NotifyAll();
  // Both thread pointers are null if Start was never called.
  if (m_senderThread) {
    if (m_senderThread->joinable()) {
      DLOG_TRACE(10, kTag, "join sender thread\n");
      m_senderThread->join();
    }
    DLOG_TRACE(10, kTag, "delete sender thread\n");
    m_senderThread.reset();
  }
  if (m_receiverThread) {
    if (m_receiverThread->joinable()) {
      DLOG_TRACE(10, kTag, "join receiver thread\n");
      m_receiverThread->join();
    }
    DLOG_TRACE(10, kTag, "delete receiver thread\n");
    m_receiverThread.reset();
  }
}

// The receiver is created first, then the sender; m_started is set only after both exist, so a
// second Start hits the failure check.
bool Dispatcher::Start() {
  if (m_started.load()) VARDEX_FAIL_AT(kUnit, 120, "Router already started");
  DLOG_TRACE(10, kTag, "start receiver thread\n");
  m_receiverThread = std::make_unique<std::thread>([this] { ReceiverThread(); });
  DLOG_TRACE(10, kTag, "start sender thread\n");
  m_senderThread = std::make_unique<std::thread>([this] { SenderThread(); });
  m_started = true;
  return true;
}

bool Dispatcher::Stop() {
  if (m_stopped.load()) return true;
  // Refuses rather than blocks: both threads leave their loops only when stopped with empty
  // tables, so every client and engine must be removed first.
  if (m_numClients.load() != 0) {
    DLOG_TRACE(10, kTag, "route stop requested while clients still registered\n");
    return false;
  }
  if (m_numEngines.load() != 0) {
    DLOG_TRACE(10, kTag, "route stop requested while engines still registered\n");
    return false;
  }
  {
    // Set under the mutex so a thread inside IdleWait cannot miss it between testing its predicate
    // and sleeping.
    infra::MutexLock lock(m_mutex);
    m_stopped = true;
  }
  m_wakeCond.NotifyAll();
  return true;
}

// Returns only after the sender has gone round its loop once more, since it clears m_okWait
// through SendOkSignal at the top of each iteration.
void Dispatcher::WaitForOkSignal() {
  {
    infra::MutexLock lock(m_mutex);
    m_okWait = true;
  }
  m_wakeCond.NotifyAll();  // an idle sender answers at once
  // Polled on the layer clock rather than a condition wait, so the wait and
  // its reports follow the layer's time, fake ones included.
  int waited = 0;
  uint64_t reportFrom = veva::LayerNowUs();
  for (;;) {
    if (!m_okWait.load()) return;
    // Traces about every kOkReportUs; reportFrom moves in fixed steps so the reports do not drift
    // with late polls.
    if (veva::LayerNowUs() - reportFrom >= kOkReportUs) {
      DLOG_TRACE(10, kTag, "Wait=%dms for OK signal from dispatcher Send thread.\n", waited);
      waited += 100;
      reportFrom += kOkReportUs;
    }
    veva::LayerSleepUs(kOkPollUs);
  }
}

void Dispatcher::SendOkSignal() {
  infra::MutexLock lock(m_mutex);
  m_okWait = false;
}

// Linear searches; every caller in this file holds m_mutex.
bool Dispatcher::FindClient(ClientAfuIntf* client) const {
  return std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end();
}

bool Dispatcher::FindEngine(EngineIntf* engine) const {
  return std::find(m_engines.begin(), m_engines.end(), engine) != m_engines.end();
}

// Runs fn under m_mutex only if the object is registered, so a request on an unknown or already
// removed object returns false without touching it.
template <typename Fn>
bool Dispatcher::WithClient(ClientAfuIntf& client, Fn fn) {
  infra::MutexLock lock(m_mutex);
  if (!FindClient(&client)) {
    DLOG_TRACE(0, kTag, "client doesn't exist\n");
    return false;
  }
  return fn();
}

template <typename Fn>
bool Dispatcher::WithEngine(EngineIntf& engine, Fn fn) {
  infra::MutexLock lock(m_mutex);
  if (!FindEngine(&engine)) {
    DLOG_TRACE(0, kTag, "engine doesn't exist\n");
    return false;
  }
  return fn();
}

// Reuses the first empty slot, else appends; the slot becomes the client index that job ids and
// buffer owners carry. Example: table [A, null, B] gives slot 1. Duplicates, clients that already
// hold an index and non-idle clients are refused before Activate, so a refusal leaves the client
// unchanged.
bool Dispatcher::AddClient(ClientAfuIntf& client) {
  infra::MutexLock lock(m_mutex);
  size_t slot = m_clients.size();
  for (size_t i = 0; i < m_clients.size(); ++i) {
    if (m_clients[i] == &client) {
      DLOG_TRACE(0, kTag, "client already added\n");
      return false;
    }
    if (m_clients[i] == nullptr && slot == m_clients.size()) slot = i;
  }
  if (client.HasValidClientIndex()) {
    DLOG_TRACE(0, kTag, "adding client with an assigned index %d\n", int(client.GetClientIndex()));
    return false;
  }
  if (client.State() != IDLE) {
    DLOG_TRACE(0, kTag, "adding client which is not idle\n");
    return false;
  }
  if (!client.Activate()) {
    DLOG_TRACE(0, kTag, "client activate failed\n");
    return false;
  }
  if (slot == m_clients.size()) {
    m_clients.push_back(&client);
  } else {
    m_clients[slot] = &client;
  }
  client.SetClientIndex(unsigned(slot));
  ++m_numClients;
  m_clientListChanged = true;
  DLOG_TRACE(10, kTag, "client added at index %d, state=%s\n", int(slot), GET_STATE_LABEL(client.State()));
  // Wakes idle threads, which wait until at least one client and one engine exist.
  m_wakeCond.NotifyAll();
  return true;
}

bool Dispatcher::SuspendClient(ClientAfuIntf& client) {
  return WithClient(client, [&] { return client.RequestSuspend(); });
}

bool Dispatcher::SuspendClientDone(ClientAfuIntf& client) {
  // Polls: true once ServeClient or ClientStatePass has moved the client to SUSPENDED.
  return WithClient(client, [&] { return client.State() == SUSPENDED; });
}

bool Dispatcher::RemoveClient(ClientAfuIntf& client) {
  return WithClient(client, [&] { return client.RequestRemove(); });
}

// True only when the client is out of the table and, if the sender has ever run a pass, its latest
// ranking postdates every removal.
bool Dispatcher::RemoveClientDone(ClientAfuIntf& client) {
  infra::MutexLock lock(m_mutex);
  // Still registered: the receiver has not yet finished the removal.
  if (FindClient(&client)) return false;
  // The sender may still hold the client in a ranking made before the
  // removal; the owner frees it only once the sender has ranked anew.
  if (m_senderRan.load() && m_senderSeen.load() < m_removals.load()) return false;
  DLOG_TRACE(10, kTag, "client removal verified\n");
  return true;
}

// Lets ClientStatePass finish a pending suspend or remove even while receive buffers are still in
// use.
void Dispatcher::CancelClient(ClientAfuIntf& client) {
  infra::MutexLock lock(m_mutex);
  if (!FindClient(&client)) {
    DLOG_TRACE(10, kTag, "client doesn't exist for cancelling\n");
    return;
  }
  client.m_cancelled = true;
}

// Test and clear, so each change is reported to only one caller.
bool Dispatcher::CheckClientListChanged() {
  infra::MutexLock lock(m_mutex);
  const bool changed = m_clientListChanged;
  if (changed) {
    DLOG_TRACE(10, kTag, "detected client list changed\n");
    m_clientListChanged = false;
  }
  return changed;
}

// Called by the receiver after the client's Remove succeeded. The table is checked under the
// mutex, but the engine flushes below run with it released, since CopyEngines and the
// ReturnClientReceiveBuffer callback take it themselves.
bool Dispatcher::DoRemoveClient(ClientAfuIntf* client) {
  const unsigned index = client->GetClientIndex();
  {
    infra::MutexLock lock(m_mutex);
    if (index >= m_clients.size()) {
      DLOG_TRACE(0, kTag, "WARNING: client index %d invalid\n", int(index));
      return false;
    }
    if (m_clients[index] != client) {
      DLOG_TRACE(0, kTag, "WARNING: invalid client at index %d\n", int(index));
      return false;
    }
  }
  if (client->State() != REMOVED) {
    DLOG_TRACE(0, kTag, "WARNING: trying to delete client in wrong state at index %d\n", int(index));
    return false;
  }
  // An engine the client leaves idle, with its buffers taken back from the
  // card, is free for the next client. One still holding work or buffers
  // stays bound, but to nothing a later client could be mistaken for: the
  // owner may free this client and a new one may be built at its address.
  // The receiver drains such an engine and frees it once the card is done.
  std::vector<EngineIntf*> released;
  for (EngineIntf* e : CopyEngines()) {
    if (e->m_txClient.load() != client) continue;
    // With no buffer posted there is nothing to flush, yet the card may
    // still hold the input of a job the client never ended: that engine is
    // not idle either.
    if (e->FlushOutputBuffers([this](bufid_t id) { ReturnClientReceiveBuffer(id); }) && !e->TxInUse() &&
        !e->RxInUse()) {
      released.push_back(e);
    } else {
      e->Abandon();
    }
  }
  // Under the lock each engine bound to this client is swapped to null or to the retired marker;
  // the compare-exchange leaves engines bound to other clients untouched.
  infra::MutexLock lock(m_mutex);
  for (EngineIntf* e : m_engines) {
    ClientAfuIntf* expected = client;
    const bool free = std::find(released.begin(), released.end(), e) != released.end();
    e->m_txClient.compare_exchange_strong(expected, free ? nullptr : RetiredClient());
    // The owner may free the client once it is out of the table.
    if (e->m_rxClient == client) e->m_rxClient = nullptr;
  }
  client->ClearClientIndex();
  // Emptied rather than erased, so other clients keep their indexes; AddClient reuses the slot.
  m_clients[index] = nullptr;
  m_clientListChanged = true;
  // Counted after the list-changed flag is set, which the sender's pass and RemoveClientDone rely
  // on.
  ++m_removals;
  --m_numClients;
  return true;
}

// Counts registered clients whose m_jobState is 0 and returns false as soon as a second one is
// found; with none or one it returns true. The argument is not used.
bool Dispatcher::LastValidClient(ClientAfuIntf* /*client*/) {
  infra::MutexLock lock(m_mutex);
  int running = 0;
  for (ClientAfuIntf* c : m_clients) {
    if (c && c->m_jobState.load() == 0 && ++running > 1) return false;
  }
  return true;
}

// Engines are appended and later erased, never left as holes, and m_numEngines mirrors the table
// size.
bool Dispatcher::AddEngine(EngineIntf& engine) {
  infra::MutexLock lock(m_mutex);
  if (FindEngine(&engine)) return false;
  if (!engine.Activate()) {
    DLOG_TRACE(0, kTag, "engine activation failed, state=%s\n", GET_STATE_LABEL(engine.State()));
    return false;
  }
  // Back pointer, cleared again by VisitEngine once the engine is removed.
  engine.m_dispatcher = this;
  m_engines.push_back(&engine);
  m_numEngines = m_engines.size();
  DLOG_TRACE(10, kTag, "add engine %p, now %s\n", static_cast<void*>(&engine), GET_STATE_LABEL(engine.State()));
  m_wakeCond.NotifyAll();
  return true;
}

bool Dispatcher::SuspendEngine(EngineIntf& engine) {
  return WithEngine(engine, [&] { return engine.RequestSuspend(); });
}

bool Dispatcher::SuspendEngineDone(EngineIntf& engine) {
  return WithEngine(engine, [&] { return engine.State() == SUSPENDED; });
}

bool Dispatcher::ResumeEngine(EngineIntf& engine) {
  return WithEngine(engine, [&] { return engine.Resume(); });
}

bool Dispatcher::RemoveEngine(EngineIntf& engine) {
  DLOG_TRACE(10, kTag, "RemoveEngine %p\n", static_cast<void*>(&engine));
  return WithEngine(engine, [&] { return engine.RequestRemove(); });
}

bool Dispatcher::RemoveEngineDone(EngineIntf& engine) {
  infra::MutexLock lock(m_mutex);
  // Only VisitEngine erases engines, and only after a successful Remove.
  if (FindEngine(&engine)) return false;
  DLOG_TRACE(10, kTag, "engine removal verified\n");
  return true;
}

// The threads iterate over these copies so they need not hold m_mutex while calling into clients
// and engines; an entry may be removed from the table meanwhile.
std::vector<ClientAfuIntf*> Dispatcher::CopyClients() {
  infra::MutexLock lock(m_mutex);
  return m_clients;
}

std::vector<EngineIntf*> Dispatcher::CopyEngines() {
  infra::MutexLock lock(m_mutex);
  return m_engines;
}

// True only with at least one engine and every engine faulted; an empty table gives false, so no
// client is refused just because no engine was added yet.
bool Dispatcher::NoEngineInService() {
  infra::MutexLock lock(m_mutex);
  return !m_engines.empty() &&
         std::all_of(m_engines.begin(), m_engines.end(), [](EngineIntf* e) { return e->Faulted(); });
}

// Nothing can be routed while either table is empty.
bool Dispatcher::Idle() const { return m_numClients.load() == 0 || m_numEngines.load() == 0; }

// Sleeps up to kIdleSleepMs, waking early on stop, on an OK request, or once both tables are
// non-empty.
void Dispatcher::IdleWait() {
  infra::MutexLock lock(m_mutex);
  (void)m_wakeCond.WaitFor(m_mutex, std::chrono::milliseconds(kIdleSleepMs), [this] {
    return m_stopped.load() || m_okWait.load() || (m_numClients.load() != 0 && m_numEngines.load() != 0);
  });
}

// The exchange lets only the first fault per client trace and withdraw it; later calls return at
// once.
void Dispatcher::Fault(ClientAfuIntf* client, const char* what) {
  if (!client->m_faulted.exchange(true)) {
    DLOG_TRACE(0, kTag, "WARNING: client %p refused and no longer served: %s\n", static_cast<void*>(client), what);
    // The application learns it too: its waits end instead of lasting for ever.
    client->Withdraw();
  }
}

// ---- Sender ---------------------------------------------------------------

bool Dispatcher::NeedSenderClientEval(uint64_t& evalTimeNs) {
  // kNeverUs forces the first evaluation; afterwards at most one per kEvalIntervalNs, and the
  // stamp moves only when true is returned.
  const uint64_t now = NowNs();
  if (evalTimeNs != kNeverUs && now - evalTimeNs <= kEvalIntervalNs) return false;
  evalTimeNs = now;
  return true;
}

bool Dispatcher::NeedReceiverEngineEval(uint64_t& evalTimeNs) { return NeedSenderClientEval(evalTimeNs); }

// Leaves the loop only once stopped with no clients and no engines left.
void Dispatcher::SenderThread() {
  dlog::SetThreadName("tDspSend");
  m_senderEvalNs = kNeverUs;
  for (;;) {
    if (m_stopped.load() && m_numClients.load() == 0 && m_numEngines.load() == 0) break;
    // Answers WaitForOkSignal on every iteration, idle or busy.
    if (m_okWait.load()) SendOkSignal();
    if (Idle()) {
      // No client is touched until the next pass ranks them anew.
      m_senderSeen = m_removals.load();
      IdleWait();
      continue;
    }
    SenderPass();
  }
}

void Dispatcher::SenderPass() {
  // Every removal counted here set the list-changed flag first, so the
  // ranking below no longer names those clients.
  const uint64_t removals = m_removals.load();
  m_senderRan = true;
  // Ranks anew at least every kEvalIntervalNs and in between whenever the client table changed;
  // otherwise the previous ranking is reused.
  if (NeedSenderClientEval(m_senderEvalNs)) {
    SenderClientEval();
  } else if (CheckClientListChanged()) {
    SenderClientEval();
  }
  m_senderSeen = removals;
  // Serves in rank order; faulted clients are skipped, and an exception from one client faults
  // only that client.
  for (ClientAfuIntf* client : m_txClientRank) {
    if (client == nullptr) VARDEX_FAIL_AT(kUnit, 268, "Invalid client pointer");
    if (client->m_faulted.load()) continue;
    try {
      ServeClient(client);
    } catch (const std::exception& e) {
      Fault(client, e.what());
    }
  }
}

// Moves as much of one client's queued data to its engine as free descriptors allow, binding it to
// an engine first when needed. A SUSPEND_REQD client is suspended only with no job pending and no
// transmit buffers in use; until then it is still served so its job can end.
void Dispatcher::ServeClient(ClientAfuIntf* client) {
  const int state = client->State();
  if (state == SUSPEND_REQD) {
    if ((client->m_pendingTxJob & kLowJobMask) == kNoJob && !client->TxInUse()) {
      DLOG_TRACE(10, kTag, "move client to suspended state\n");
      (void)client->Suspend();
      return;
    }
  } else if (state == SUSPENDED || state == REMOVE_REQD || state == REMOVED) {
    return;
  }
  EngineIntf* engine = client->m_txEngine.load();
  if (engine != nullptr && engine->Faulted()) {
    // Between jobs the client moves to another engine; a job already begun
    // there cannot finish and fails where the owner sees it.
    if ((client->m_pendingTxJob & kLowJobMask) != kNoJob) {
      Fault(client, "its engine went out of service during a job");
      return;
    }
    DLOG_TRACE(0, kTag, "WARNING: engine %p out of service, client %p leaves it\n", static_cast<void*>(engine),
               static_cast<void*>(client));
    // Only the client side of the route is cleared; SenderSelectEngine skips the faulted engine
    // anyway.
    client->m_txEngine = nullptr;
    engine = nullptr;
  }
  // Finds or binds an engine; null when every usable engine is bound to another client.
  if (engine == nullptr) engine = SenderSelectEngine(client);
  if (engine == nullptr) {
    int done = 0;
    unsigned queued = 0, capacity = 0;
    client->GetSendStatus(done, queued, capacity);
    // Only queued work with every engine faulted is refused; with busy engines the client waits
    // for a later pass.
    if (queued != 0 && NoEngineInService()) Fault(client, "job refused: no engine in service");
    return;
  }
  uint64_t previous = client->GetPendingTxJob() & kLowJobMask;
  bufdesc_t b{};
  while (engine->GetSendFreeCount() != 0 && client->ReceiveBuffer(b, 0)) {
    // The first buffer since the receiver last reset m_mode to -1 fixes the mode that
    // DeliverResults uses for results.
    if (m_mode.load() < 0) {
      m_mode = b.flags & kModeBits;
      DLOG_TRACE(10, kTag, "set mode %d\n", m_mode.load());
    }
    DLOG_TRACE(10, kTag, "check send ret for cl=%p and eng=%p\n", static_cast<void*>(client),
               static_cast<void*>(engine));
    engine->CheckSendReturns();
    DLOG_TRACE(10, kTag, "sender: get bufid %08x, flags %04x_%04x, va %x_%x, pa %x_%x, size %u  ;; %s%s\n",
               b.bufid.Value(), b.jobid, b.flags, unsigned(b.va >> 32), unsigned(b.va), unsigned(b.pa >> 32),
               unsigned(b.pa), b.size, (b.flags & kFlagEoj) ? " eoj" : "", (b.flags & kFlagLast) ? " last" : "");
    const xjobid_t job = client->GetPendingTxJob();
    // Swaps the two 16-bit halves of the job id's low word: low word 0x12340005 gives route
    // 0x00051234; pt1 takes the high word.
    const uint32_t route = uint32_t(((job & 0xFFFF) << 16) | ((job >> 16) & 0xFFFF));
    DLOG_TRACE(10, kTag, "sender: curjobid %x_%08x\n", route, unsigned(job >> 32));
    dmadesc_t d{};
    // Only the low 24 bits of the size fit the descriptor.
    d.size = b.size & 0xFFFFFF;
    uint8_t flags = ModeDescFlags(b.flags);
    // Start of job when no job was pending before this piece.
    const bool soj = previous == kNoJob;
    if (soj) flags |= kDescSoj;
    if (b.flags & kFlagEoj) flags |= kDescEoj;
    d.flags = flags;
    d.cmdrsp = soj ? engine->AfuCmd() : 0;
    d.jobid = 0;
    d.saddr = b.pa;
    d.pt0 = route;
    d.pt1 = uint32_t(job >> 32);
    // A parameter address accompanies only non-data modes.
    d.maddr = (b.flags & kModeBits) ? b.param : 0;
    DLOG_TRACE(10, kTag, "sender: %02x_%06x %04x_%04x x=%08x_%08x__%08x_%08x  ;; %s%s\n", unsigned(d.flags),
               unsigned(d.size), d.jobid, d.cmdrsp, d.pt0, d.pt1, unsigned(d.maddr), unsigned(d.maddr >> 32),
               (d.flags & kDescSoj) ? " soj" : "", (d.flags & kDescEoj) ? " eoj" : "");
    if (!engine->Send(d, b.bufid)) {
      // The job cannot be completed without this piece: the buffer goes home
      // and the job fails visibly rather than lose data.
      DLOG_TRACE(10, kTag, "WARNING: send DMA descriptor failed\n");
      ReturnToOwner(b.bufid, true);
      Fault(client, engine->Faulted() ? "job refused: its engine is out of service" : "send DMA descriptor failed");
      return;
    }
    if (d.flags & kDescEoj) {
      // Only the pending job is reset; client and engine stay bound, so the client's next job goes
      // to the same engine.
      ClearTxRoute(client, engine);
      return;
    }
    // Later pieces in this pass continue the started job and carry neither the start flag nor the
    // engine command.
    previous = job & kLowJobMask;
  }
}

// Rebuilds m_txClientRank from a copy of the client table. Removed clients stay in it with
// kRemovedScore; a client whose status query throws is faulted and scored from whatever values the
// query left.
void Dispatcher::SenderClientEval() {
  m_txClientRank.clear();
  const std::vector<ClientAfuIntf*> clients = CopyClients();
  m_txClientRank.reserve(clients.size());
  for (ClientAfuIntf* c : clients) {
    if (c == nullptr) continue;
    if (c->State() == REMOVED) {
      c->m_score = kRemovedScore;
    } else {
      int done = 0;
      unsigned queued = 0, capacity = 0;
      try {
        c->GetSendStatus(done, queued, capacity);
      } catch (const std::exception& e) {
        Fault(c, e.what());
      }
      c->m_score = RankScore(done, queued, capacity);
    }
    m_txClientRank.push_back(c);
  }
  // Descending by score, so clients with finished jobs or fuller queues are served first;
  // std::sort is not stable, so equal scores have no fixed order.
  std::sort(m_txClientRank.begin(), m_txClientRank.end(),
            [](const ClientAfuIntf* a, const ClientAfuIntf* b) { return a->m_score > b->m_score; });
}

// Ranks engines by send fill, then takes the first non-faulted engine that is unbound or already
// bound to this client; a free engine is bound on both sides by SetTxRoute.
EngineIntf* Dispatcher::SenderSelectEngine(ClientAfuIntf* client) {
  const std::vector<EngineIntf*> engines = CopyEngines();
  if (engines.empty()) return nullptr;
  m_txEngineRank.clear();
  for (EngineIntf* e : engines) {
    uint32_t used = 0, capacity = 0;
    e->GetSendStatus(used, capacity);
    m_txEngineRank.emplace_back(e, int(Percent(used, capacity)));
  }
  auto parked = [](EngineIntf* e) {
    const int s = e->State();
    return s == SUSPENDED || s == REMOVED;
  };
  std::sort(m_txEngineRank.begin(), m_txEngineRank.end(), [&](const auto& a, const auto& b) {
    const bool pa = parked(a.first), pb = parked(b.first);
    // a goes first when only b is suspended or removed; otherwise the less full engine goes first.
    if (pa != pb) return pb;
    return a.second < b.second;
  });
  for (const auto& [engine, score] : m_txEngineRank) {
    if (engine->Faulted()) continue;
    ClientAfuIntf* bound = engine->m_txClient.load();
    if (bound == nullptr) {
      SetTxRoute(client, engine);
      return engine;
    }
    if (bound == client) {
      DLOG_TRACE(10, kTag, "SetTxRoute already establised (%p, %p)\n", static_cast<void*>(client),
                 static_cast<void*>(engine));
      return engine;
    }
  }
  return nullptr;
}

// Writing both sides makes SenderSelectEngine pass this engine over for other clients and lets the
// client skip selection next time.
void Dispatcher::SetTxRoute(ClientAfuIntf* client, EngineIntf* engine) {
  DLOG_TRACE(10, kTag, "SetTxRoute(%p, %p)\n", static_cast<void*>(client), static_cast<void*>(engine));
  client->m_txEngine = engine;
  engine->m_txClient = client;
}

void Dispatcher::ClearTxRoute(ClientAfuIntf* client, EngineIntf* /*engine*/) { client->m_pendingTxJob = kNoJob; }

// ---- Receiver -------------------------------------------------------------

void Dispatcher::ReceiverThread() {
  dlog::SetThreadName("tDspRecv");
  m_receiverEvalNs = kNeverUs;
  for (;;) {
    if (m_stopped.load() && m_numClients.load() == 0 && m_numEngines.load() == 0) break;
    if (!m_stopped.load() && m_numClients.load() == 0 && m_numEngines.load() == 0) {
      // Lets the next sent buffer set the mode anew.
      m_mode = -1;
      IdleWait();
      continue;
    }
    ReceiverPass();
  }
}

// Each pass re-ranks engines when due, takes back output buffers clients have released, visits
// every ranked engine to deliver results or finish its suspend or removal, then completes pending
// client suspends and removals.
void Dispatcher::ReceiverPass() {
  const uint64_t before = NowNs();
  uint64_t evalTime = m_receiverEvalNs;
  if (NeedReceiverEngineEval(evalTime)) {
    ReceiverEngineEval();
    // Stamped with the time read before the evaluation.
    m_receiverEvalNs = before;
  }
  for (ClientAfuIntf* c : CopyClients()) {
    if (c == nullptr || c->m_faulted.load()) continue;
    try {
      bufid_t id{};
      while (c->HasOutputBufferToReturn(id)) {
        // No client is ever lent another's buffer, so whatever a client hands
        // back here that it does not own is a forgery.
        if (id.owner != (c->GetClientIndex() & 0xFFFF)) {
          DLOG_TRACE(0, kTag, "WARNING: client %x returned buffer %x it was never lent\n", c->GetClientIndex(),
                     id.Value());
          continue;
        }
        ReturnClientReceiveBuffer(id);
      }
    } catch (const std::exception& e) {
      Fault(c, e.what());
    }
  }
  // VisitEngine advances position itself, except when it erases the current entry.
  for (size_t position = 0; position < m_rxEngineRank.size();) VisitEngine(position);
  ClientStatePass();
}

// Faulted, suspended and removed engines stay in the rank with kRemovedScore, so they are visited
// last but still drained or removed when due.
void Dispatcher::ReceiverEngineEval() {
  m_rxEngineRank = CopyEngines();
  for (EngineIntf* e : m_rxEngineRank) {
    const int s = e->State();
    if (s == SUSPENDED || s == REMOVED || e->Faulted()) {
      e->m_score = kRemovedScore;
      continue;
    }
    int done = 0;
    uint32_t used = 0, capacity = 0;
    e->GetReceiveStatus(done, used, capacity);
    e->m_score = RankScore(done, used, capacity);
  }
  std::sort(m_rxEngineRank.begin(), m_rxEngineRank.end(),
            [](const EngineIntf* a, const EngineIntf* b) { return a->m_score > b->m_score; });
}

// The next result's job id names its client in the low 16 bits; the route is set only if that slot
// holds a client whose own index agrees.
ClientAfuIntf* Dispatcher::ReceiverSelectClient(EngineIntf* engine) {
  if (m_numClients.load() == 0) return nullptr;
  const xjobid_t job = engine->PeekNextRxDescriptor();
  if ((job & kLowJobMask) == kNoJob) return nullptr;
  const unsigned index = unsigned(job & kLowJobMask);
  ClientAfuIntf* client = nullptr;
  {
    infra::MutexLock lock(m_mutex);
    if (index >= m_clients.size()) {
      DLOG_TRACE(0, kTag, "WARNING: client %x not found\n", index);
      return nullptr;
    }
    client = m_clients[index];
    // A slot emptied while the engine still expects a job of its client.
    if (client == nullptr) return nullptr;
    if (client->GetClientIndex() != index) {
      DLOG_TRACE(0, kTag, "WARNING: client index %x mismatch with %lx\n", index,
                 static_cast<unsigned long>((uint64_t(index) << 48) | (((job >> 16) & 0xFFFF) << 32) | (job >> 32)));
      return nullptr;
    }
  }
  SetRxRoute(engine, client);
  return client;
}

void Dispatcher::SetRxRoute(EngineIntf* engine, ClientAfuIntf* client) {
  engine->m_rxClient = client;
  client->m_rxEngine = engine;
}

void Dispatcher::ClearRxRoute(EngineIntf* engine, ClientAfuIntf* client) {
  engine->m_rxClient = nullptr;
  if (client) client->m_rxEngine = nullptr;
}

// A retired engine is drained until DrainAbandoned reports it done, then freed, and its results
// never reach a client. With no client, the engine may finish a requested suspend or removal once
// both its rings are idle.
void Dispatcher::VisitEngine(size_t& position) {
  EngineIntf* engine = m_rxEngineRank[position];
  try {
    // The jobs of a retired engine name a client that has left, whose index
    // a newer client may hold: they are never matched, only drained.
    bool retired = engine->m_txClient.load() == RetiredClient();
    if (retired && engine->DrainAbandoned()) {
      ClientAfuIntf* expected = RetiredClient();
      engine->m_txClient.compare_exchange_strong(expected, nullptr);
      DLOG_TRACE(10, kTag, "engine %p drained after its client left, free again\n", static_cast<void*>(engine));
      retired = false;
    }
    ClientAfuIntf* client = retired ? nullptr : engine->m_rxClient;
    if (client == nullptr && !retired) client = ReceiverSelectClient(engine);
    if (client == nullptr) {
      const int s = engine->State();
      if (s == SUSPEND_REQD && !engine->TxInUse() && !engine->RxInUse()) {
        if (!engine->Suspend()) DLOG_TRACE(0, kTag, "WARNING: engine suspend failed\n");
      } else if (s == REMOVE_REQD && !engine->TxInUse() && !engine->RxInUse()) {
        if (!engine->Remove()) {
          DLOG_TRACE(0, kTag, "WARNING: engine remove failed\n");
        } else {
          // Cleared before the table erase; the engine no longer belongs to this dispatcher.
          engine->m_dispatcher = nullptr;
          infra::MutexLock lock(m_mutex);
          const auto it = std::find(m_engines.begin(), m_engines.end(), engine);
          if (it == m_engines.end()) {
            DLOG_TRACE(0, kTag, "WARNING: engine removed but not found in list\n");
          } else {
            m_engines.erase(it);
            m_numEngines = m_engines.size();
            DLOG_TRACE(10, kTag, "dispatcher removed engine %p\n", static_cast<void*>(engine));
          }
          // The next engine moves into this position and is visited next.
          m_rxEngineRank.erase(m_rxEngineRank.begin() + long(position));
          return;
        }
      }
      ++position;
      return;
    }
    DeliverResults(engine, client);
  } catch (const std::exception& e) {
    // The failure is traced and the engine is still passed over, so one failing engine does not
    // stop the pass.
    DLOG_TRACE(0, kTag, "WARNING: engine %p visit failed: %s\n", static_cast<void*>(engine), e.what());
  }
  ++position;
}

// Drains an engine's results into its receive client, rebuilding each client-side buffer
// descriptor from the DMA descriptor. m_rxBuf is both input and output of Receive: it is seeded
// with the mode flags and gets them again after each non-final piece. The loop ends at end of job,
// which also clears the receive route, or when either side has no room.
void Dispatcher::DeliverResults(EngineIntf* engine, ClientAfuIntf* client) {
  const int mode = m_mode.load();
  // In this mode no output buffers are offered; the seed carries only the mode flag.
  if (mode == kMemWriteMode) {
    m_rxBuf = bufdesc_t{};
    m_rxBuf.flags = 0x0080;
  } else {
    if (!client->m_faulted.load()) SupplyOutputBuffers(client, engine);
    m_rxBuf = bufdesc_t{};
    if (mode < 0) DLOG_TRACE(10, kTag, "mode not set!\n");
    m_rxBuf.flags = uint16_t(mode & 0xFFFF);
  }
  m_rxDma = dmadesc_t{};
  // A faulted client's results are taken off the engine and dropped, so the
  // engine can serve on.
  auto mayReceive = [&] {
    if (client->m_faulted.load()) return true;
    try {
      return client->GetReceiveFreeCount() != 0;
    } catch (const std::exception& e) {
      Fault(client, e.what());
      return true;
    }
  };
  while (mayReceive() && engine->Receive(m_rxDma, m_rxBuf)) {
    const dmadesc_t& d = m_rxDma;
    bufdesc_t& b = m_rxBuf;
    DLOG_TRACE(10, kTag, "receiver: %02x_%06x (%04x)_%04x pt=%08x_%08x %s%s  ;;  va %p, pa %lx, size %u, %04x_%04x\n",
               unsigned(d.flags), unsigned(d.size), d.jobid, d.cmdrsp, d.pt0, d.pt1,
               (d.flags & kDescSoj) ? " soj" : "", (d.flags & kDescEoj) ? " eoj" : "", reinterpret_cast<void*>(b.va),
               static_cast<unsigned long>(b.pa), b.size, b.flags, b.jobid);
    // The job tag comes from pt1's low half, which the sender filled from the job id's high word.
    b.jobid = uint16_t(d.pt1 & 0xFFFF);
    uint16_t flags = b.flags;
    // This bit of pt1 is passed on to the client as the last-piece flag.
    if (d.pt1 & 0x08000000) flags |= kFlagLast;
    if (d.flags & kDescEoj) {
      flags |= kFlagEoj;
      // At end of job the descriptor's cmdrsp word reaches the client in spare.
      b.spare = d.cmdrsp;
    }
    // Mode bits are rebuilt from the descriptor: none for data, 0x40 for memory reads, 0x80
    // otherwise, the reverse of ModeDescFlags.
    flags = uint16_t(flags & ~kModeBits);
    if (!(d.flags & kDescData)) {
      flags |= (d.flags & kDescMemRead) ? 0x40 : 0x80;
      b.param = d.maddr;
    }
    b.flags = flags;
    b.size = d.size;
    DLOG_TRACE(10, kTag, "receiver: get bufid %08x, flags %04x_%04x, va %x_%x, pa %x_%x, size %u  ;; %s%s\n",
               b.bufid.Value(), b.jobid, b.flags, unsigned(b.va >> 32), unsigned(b.va), unsigned(b.pa >> 32),
               unsigned(b.pa), b.size, (b.flags & kFlagEoj) ? " eoj" : "", (b.flags & kFlagLast) ? " last" : "");
    bool delivered = false;
    // A zero physical address means no buffer travelled with this result, so nothing needs
    // returning.
    const bool hasBuffer = b.pa != 0;
    if (client->m_faulted.load()) {
      if (hasBuffer) ReturnToOwner(b.bufid, false);
    } else if (hasBuffer && b.bufid.owner != (client->GetClientIndex() & 0xFFFF)) {
      // A result written into another client's buffer is never shown to this
      // one: the buffer goes home and the job fails where it can be seen.
      ReturnToOwner(b.bufid, false);
      Fault(client, "result landed in a buffer of another client");
    } else {
      try {
        delivered = client->SendBuffer(b);
      } catch (const std::exception& e) {
        if (hasBuffer) ReturnToOwner(b.bufid, false);
        Fault(client, e.what());
      }
      if (!delivered && !client->m_faulted.load()) {
        DLOG_TRACE(0, kTag, "WARNING: send buffer failed\n");
        if (hasBuffer) ReturnToOwner(b.bufid, false);
        Fault(client, "result delivery refused");
      }
    }
    // Runs after every delivery while the client's m_jobState is positive.
    if (delivered && client->m_jobState.load() > 0) LastJobHandling(client);
    if (d.flags & kDescEoj) {
      // Freeing the route lets ReceiverSelectClient match the engine's next job to whichever
      // client it names.
      ClearRxRoute(engine, client);
      return;
    }
    if (mode >= 0) b.flags = uint16_t(b.flags | (mode & 0xFFFF));
  }
}

// Processes send returns on every engine, then hands the unused output buffers of the client's
// transmit engine back; the rest only traces.
void Dispatcher::LastJobHandling(ClientAfuIntf* client) {
  for (EngineIntf* e : CopyEngines()) e->CheckSendReturns();
  DLOG_TRACE(10, kTag, "receiver: Last job complete for client=%p, attempt to flush obuff's\n",
             static_cast<void*>(client));
  if (FlushOutputBuffers(client)) {
    DLOG_TRACE(10, kTag, "receiver: obuffs flush OK\n");
  } else {
    DLOG_TRACE(0, kTag, "receiver: obuffs flush failed\n");
  }
  DLOG_TRACE(10, kTag, "Current client list:\n");
  DLOG_TRACE(10, kTag, "====================\n");
  {
    infra::MutexLock lock(m_mutex);
    for (ClientAfuIntf* c : m_clients) {
      if (c == nullptr || c->m_faulted.load()) continue;
      try {
        DLOG_TRACE(10, kTag, "cl=%p: txuse=%d, rxuse=%d\n", static_cast<void*>(c), int(c->TxInUse()), int(c->RxInUse()));
      } catch (const std::exception&) {
        // Only a trace: the client's next exchange reports what is wrong.
      }
    }
  }
  DLOG_TRACE(10, kTag, "====================\n");
  std::fflush(stdout);
}

// Completes suspend and remove requests once the rings allow: a faulted client is always ready,
// others need transmit idle and receive idle unless cancelled. A removal calls the client's
// Remove, then unlinks it with DoRemoveClient.
void Dispatcher::ClientStatePass() {
  for (ClientAfuIntf* c : CopyClients()) {
    if (c == nullptr) continue;
    const int s = c->State();
    if (s != SUSPEND_REQD && s != REMOVE_REQD) continue;
    // A faulted client's rings say nothing reliable; it may leave as it is.
    bool txInUse = false, rxInUse = false;
    if (!c->m_faulted.load()) {
      try {
        txInUse = c->TxInUse();
        rxInUse = c->RxInUse();
      } catch (const std::exception& e) {
        Fault(c, e.what());
      }
    }
    DLOG_TRACE(10, kTag, "CLJOB: %s  TxInUse = %d, RxInUse = %d, cancelled = %d\n",
               s == SUSPEND_REQD ? "SUSPEND_REQD" : "REMOVE_REQD", int(txInUse), int(rxInUse), int(c->m_cancelled.load()));
    const bool ready = c->m_faulted.load() || (!txInUse && (!rxInUse || c->m_cancelled.load()));
    if (!ready) continue;
    if (s == SUSPEND_REQD) {
      if (c->Suspend()) {
        DLOG_TRACE(10, kTag, "client suspended OK\n");
      } else {
        DLOG_TRACE(0, kTag, "client suspend failed\n");
      }
    } else if (!c->Remove()) {
      DLOG_TRACE(0, kTag, "client remove failed\n");
    } else if (DoRemoveClient(c)) {
      DLOG_TRACE(10, kTag, "client removed OK\n");
    } else {
      DLOG_TRACE(0, kTag, "failed to remove client\n");
    }
  }
}

// Tops the engine's output buffers up to the client's wanted count. Example: wanted 8, held 5
// gives up to 3; the loop stops early when the client has none left, and a buffer the engine
// refuses goes back to the client.
void Dispatcher::SupplyOutputBuffers(ClientAfuIntf* client, EngineIntf* engine) {
  if (client == nullptr || engine == nullptr) VARDEX_FAIL_AT(kUnit, 560, "Invalid client or engine pointer");
  const unsigned wanted = client->GetReceiveBuffersCount();
  const unsigned held = engine->GetOutputBuffersCount();
  if (held >= wanted) return;
  for (unsigned i = 0; i < wanted - held; ++i) {
    bufdesc_t b{};
    if (!client->GetSendBuffer(b, 0)) break;
    if (!engine->SupplyOutputBuffer(b)) {
      DLOG_TRACE(10, kTag, "Failure to supply obuff, return to client rxpool.\n");
      (void)client->ReturnSendBuffer(b.bufid);
    }
  }
}

// Flushes through the client's transmit engine; without one nothing is flushed and false is
// returned.
bool Dispatcher::FlushOutputBuffers(ClientAfuIntf* client) {
  ClientAfuIntf* const cl = client;
  VARDEX_ASSERT_AT(kUnit, 600, cl);
  EngineIntf* engine = client->m_txEngine.load();
  if (engine == nullptr) {
    DLOG_TRACE(0, kTag, "obuffs flush skipped because client has to target engine\n");
    return false;
  }
  if (engine->FlushOutputBuffers([this](bufid_t id) { ReturnClientReceiveBuffer(id); })) {
    DLOG_TRACE(10, kTag, "obuffs flush OK\n");
    return true;
  }
  DLOG_TRACE(0, kTag, "obuffs flush failed\n");
  return false;
}

// The owner field of the buffer id picks the client; out of range, an empty slot or an index
// mismatch only traces. toTransmitPool selects ReturnReceiveBuffer, otherwise ReturnSendBuffer,
// and an exception faults the owner.
void Dispatcher::ReturnToOwner(bufid_t id, bool toTransmitPool) {
  const std::vector<ClientAfuIntf*> clients = CopyClients();
  if (id.owner >= clients.size()) {
    DLOG_TRACE(0, kTag, "WARNING: invalid bufid %x\n", id.Value());
    return;
  }
  ClientAfuIntf* owner = clients[id.owner];
  if (owner == nullptr) {
    DLOG_TRACE(0, kTag, "WARNING: no client at index %x\n", unsigned(id.owner));
    return;
  }
  if (owner->GetClientIndex() != id.owner) {
    DLOG_TRACE(0, kTag, "WARNING: invalid bufid %x for client %x\n", id.Value(), owner->GetClientIndex());
    return;
  }
  try {
    if (toTransmitPool) {
      (void)owner->ReturnReceiveBuffer(id);
    } else {
      (void)owner->ReturnSendBuffer(id);
    }
  } catch (const std::exception& e) {
    Fault(owner, e.what());
  }
}

void Dispatcher::ReturnClientSendBuffer(bufid_t id) { ReturnToOwner(id, true); }
void Dispatcher::ReturnClientReceiveBuffer(bufid_t id) { ReturnToOwner(id, false); }

}  // namespace vd
