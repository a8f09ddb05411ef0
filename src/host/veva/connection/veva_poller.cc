/*
 * Runs the process-wide polling thread that calls PollHw on registered stream connections.
 * Registration fills a slot table indexed by vstream id, sets the stream's bit in an atomic enable
 * bitmap and starts the thread on first use. Main spins through PollPass while the count is
 * non-zero and sleeps on m_cond otherwise. An exit request ends the spinning, after which Main
 * drains registrations for a bounded time. Stop joins outside the lock and clears the request, so
 * a later registration can start a fresh thread.
 */
#include "veva/connection/veva_poller.h"

#include <chrono>
#include <set>
#include <sstream>

#include "infra/util/sys_logger.h"
#include "infra/util/thread_utils.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

// Width of one enable word; vstream v sits in word v / 32, bit v % 32.
constexpr unsigned kBitsPerWord = 32;
// Draining: how long one wait lasts, how often progress is logged, and when
// the thread gives up on streams that do not leave.
constexpr unsigned kDrainStepMs = 250;
constexpr unsigned kDrainLogEveryMs = 1000;
constexpr unsigned kDrainGiveUpMs = 4000;
// An idle poller re-checks its exit request this often even without a
// notification (the crash stop signals without the lock).
constexpr std::chrono::milliseconds kIdleRecheck{100};

// Every message goes to the system logger's info level.
void Log(const std::string& line) { SysLogger::Instance()->LogInfo(line, false); }

void CheckVstreamRange(Site site, unsigned vstream) {
  if (vstream >= Poller::kMaxStreams) {
    veva_fail(site, "Invalid stream ID ", vstream, ", max is ", Poller::kMaxStreams);
  }
}

}  // namespace

Poller* Poller::Instance() {
  static Poller poller;
  return &poller;
}

void Poller::Shutdown() { Instance()->ShutdownThis(); }

Poller::~Poller() {
  try {
    ShutdownThis();
  } catch (...) {
    // A destructor never throws; joining cannot fail here in practice.
  }
}

int Poller::CheckedVstream(const Connection* conn) { return conn->GetVstreamId(); }

// Runs under m_mutex, so two concurrent first registrations cannot start two threads; m_hasThread
// is set only after the thread object exists.
void Poller::StartIfNeeded() {
  if (m_thread != nullptr) return;
  m_thread = std::make_unique<std::thread>([this] { Main(); });
  m_hasThread.store(true);
}

bool Poller::HasThread() const { return m_hasThread.load(); }

unsigned Poller::NumRegistered() {
  infra::MutexLock lock(m_mutex);
  return m_numRegistered;
}

void Poller::RegisterStream(Connection* conn) {
  infra::MutexLock lock(m_mutex);
  StartIfNeeded();
  const int id = CheckedVstream(conn);
  CheckVstreamRange(Site::kPollerRegisterId, static_cast<unsigned>(id));
  // A vstream may hold only one connection; registering an occupied slot fails rather than
  // replacing the holder.
  if (m_streams[static_cast<unsigned>(id)].load() != nullptr) {
    veva_fail(Site::kPollerAlreadyEnabled, "Stream ", id, ", already enabled");
  }
  // The slot is filled before its enable bit is set, and both happen under the lock that PollPass
  // holds, so a pass never sees the bit without a connection.
  m_streams[static_cast<unsigned>(id)].store(conn);
  SetStreamEnabled(static_cast<unsigned>(id));
  ++m_numRegistered;
  m_cond.NotifyAll();
}

void Poller::DeregisterStream(Connection* conn) {
  infra::MutexLock lock(m_mutex);
  VEVA_CHECK(Site::kPollerNoThread, m_thread);
  const int id = CheckedVstream(conn);
  CheckVstreamRange(Site::kPollerDeregisterId, static_cast<unsigned>(id));
  Connection* holder = m_streams[static_cast<unsigned>(id)].load();
  // Deregistering a stream that is not registered is a no-op, so a second call is harmless.
  if (holder == nullptr) return;
  if (holder != conn) veva_fail(Site::kPollerInstanceMismatch, "Stream ", id, ", instance mismatch");
  SetStreamDisabled(static_cast<unsigned>(id));
  m_streams[static_cast<unsigned>(id)].store(nullptr);
  VEVA_CHECK(Site::kPollerCount, m_numRegistered > 0);
  --m_numRegistered;
  // Wakes a draining thread at once instead of at its next 250 ms step.
  m_cond.NotifyAll();
}

void Poller::SetStreamEnabled(unsigned vstream) {
  CheckVstreamRange(Site::kPollerEnableId, vstream);
  // Example: vstream 37 sets bit 5 of word 1.
  m_enabled[vstream / kBitsPerWord].fetch_or(1u << (vstream % kBitsPerWord));
}

void Poller::SetStreamDisabled(unsigned vstream) {
  CheckVstreamRange(Site::kPollerEnableId, vstream);
  m_enabled[vstream / kBitsPerWord].fetch_and(~(1u << (vstream % kBitsPerWord)));
}

bool Poller::IsStreamEnabled(unsigned vstream) const {
  CheckVstreamRange(Site::kPollerEnableId, vstream);
  return (m_enabled[vstream / kBitsPerWord].load() >> (vstream % kBitsPerWord) & 1u) != 0;
}

void Poller::RequestExit() {
  // The flag is stored before the lock is taken, so the thread sees it at its next loop test even
  // while spinning; the notify under the lock wakes an idle or draining wait.
  m_exit.store(true, std::memory_order_seq_cst);
  infra::MutexLock lock(m_mutex);
  m_cond.NotifyAll();
}

void Poller::Stop() {
  // The thread handle is moved out under the lock, but the join happens outside it, because Main
  // takes m_mutex and joining while holding it would deadlock.
  std::unique_ptr<std::thread> thread;
  {
    infra::MutexLock lock(m_mutex);
    m_cond.NotifyAll();
    thread = std::move(m_thread);
  }
  if (thread != nullptr) {
    thread->join();
    m_hasThread.store(false);
  }
  // Clearing the request lets a later RegisterStream start a new thread that does not end at once.
  m_exit.store(false, std::memory_order_seq_cst);
}

void Poller::ShutdownThis() {
  RequestExit();
  Stop();
}

void Poller::PollPass() {
  for (unsigned w = 0; w < m_enabled.size(); ++w) {
    uint32_t bits = m_enabled[w].load(std::memory_order_relaxed);
    while (bits != 0) {
      // Visits only the set bits: ctz picks the lowest one, and bits & (bits - 1) clears it; for
      // example 0b1010 yields bit 1 and leaves 0b1000.
      const unsigned b = static_cast<unsigned>(__builtin_ctz(bits));
      bits &= bits - 1;
      const unsigned vstream = w * kBitsPerWord + b;
      Connection* conn = m_streams[vstream].load(std::memory_order_relaxed);
      // A set bit whose slot is empty is skipped.
      if (conn == nullptr) continue;
      try {
        conn->PollHw();
      } catch (const std::exception& e) {
        // The failure belongs to the connection's caller, not to this
        // thread: stop polling the stream and hand the failure over.
        SetStreamDisabled(vstream);
        Log(gen_string_("veva poller: polling stream ", vstream, " failed: ", e.what()));
        conn->ReportPollFailure(std::current_exception());
      } catch (...) {
        SetStreamDisabled(vstream);
        Log(gen_string_("veva poller: polling stream ", vstream, " failed"));
        conn->ReportPollFailure(std::current_exception());
      }
    }
  }
}

void Poller::Main() {
  infra::force_thread_affinity(static_cast<int>(infra::hardware_concurrency()) - 1);
  while (!m_exit.load(std::memory_order_seq_cst)) {
    // The lock is taken anew for each pass, so registrations and deregistrations slip in between
    // passes.
    infra::MutexLock lock(m_mutex);
    if (m_numRegistered == 0) {
      // Nothing to poll: sleep until a registration or an exit request.
      (void)m_cond.WaitFor(m_mutex, kIdleRecheck,
                           [&]() REQUIRES(m_mutex) { return m_numRegistered > 0 || m_exit.load(); });
      continue;
    }
    PollPass();
  }
  infra::MutexLock lock(m_mutex);
  Log("veva poller main: exiting");
  unsigned waited = 0;
  // Drain phase: each wait ends early when the count changes, but each wake still adds a full 250
  // ms step, so progress is logged at 1000, 2000 and 3000 and the thread gives up after 16 wakes.
  while (m_numRegistered != 0) {
    const unsigned before = m_numRegistered;
    (void)m_cond.WaitFor(m_mutex, std::chrono::milliseconds(kDrainStepMs),
                         [&]() REQUIRES(m_mutex) { return m_numRegistered != before; });
    if (m_numRegistered == 0) break;
    waited += kDrainStepMs;
    if (waited % kDrainLogEveryMs == 0) {
      Log(gen_string_("veva poller main: waiting for ", m_numRegistered, " client(s)"));
    }
    if (waited == kDrainGiveUpMs) {
      Log(gen_string_("veva poller main: give up waiting after ", kDrainGiveUpMs, "ms"));
      break;
    }
  }
  // The final log runs without the lock.
  lock.Unlock();
  Log("veva poller main: exit done");
}

// Reads the slot table without m_mutex, because the crash path may be entered while the lock is
// held.
void Poller::StopForCrash() {
  std::ostringstream opened;
  opened << "veva poller crash: opened vstreams";
  // A set keeps each board once, even when several of its streams are open.
  std::set<Board*> boards;
  for (unsigned id = 0; id < kMaxStreams; ++id) {
    Connection* conn = m_streams[id].load();
    if (conn == nullptr) continue;
    opened << " " << conn->GetVstreamId();
    boards.insert(conn->GetBoard(0));
  }
  Log(opened.str());
  std::ostringstream disabled;
  disabled << "veva poller crash: disable streams for boards";
  for (Board* board : boards) {
    if (board == nullptr) continue;
    disabled << " " << board->GetInstance();
    board->ConfigDisableAllStreams();
  }
  Log(disabled.str());
  // The notify is sent without the lock; an idle thread that misses it still sees m_exit within
  // kIdleRecheck.
  m_exit.store(true, std::memory_order_seq_cst);
  m_cond.NotifyAll();
}

}  // namespace veva
