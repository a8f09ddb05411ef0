/*
 * Tracks whether registered threads are alive, using one heartbeat byte per id. The bytes live in
 * 4096-id chunks that are allocated on demand and reached through a pointer table sized at
 * construction. Register takes an id, allocates its chunk under m_idMutex and sets the byte to 1.
 * Checkin stores 1 without a lock, and Deregister stores 0xFF and returns the id to the free list.
 * On each poll tick, DetectFault counts bytes at 0 as faulted and turns 1s into 0, so the next
 * tick sees only the check-ins made since. The first registration switches to ACTIVE and the last
 * deregistration to IDLE, and each switch changes the poll interval.
 */
#include "infra/debug/thread_activity_monitor.h"

#include <pthread.h>

#include <iomanip>
#include <sstream>

#include "infra/debug/internal/log.h"
#include "infra/debug/process_utils.h"
#include "infra/util/vardex_exception.h"

using debug_internal::LogInfo;

namespace {

const char kSource[] = "src/host/infra/debug/thread_activity_monitor";

}  // namespace

ThreadActivityMonitor::Chunk::Chunk() {
  // 0xFF marks every id of a new chunk as not registered, so a chunk allocated for one id leaves
  // its other 4095 ids out of DetectFault's counts.
  for (auto& b : beats) b.store(0xFF, std::memory_order_relaxed);
}

ThreadActivityMonitor::ThreadActivityMonitor(uint32_t activeTimeout, uint32_t idleTimeout, int32_t maxThreads,
                                             bool verboseLogging)
    : MonitorBase(idleTimeout, "Thread"),
      m_maxThreads(static_cast<uint32_t>(maxThreads)),
      m_activeTimeout(activeTimeout),
      m_idleTimeout(idleTimeout),
      m_chunks((static_cast<uint64_t>(m_maxThreads) + kChunkMask) >> kChunkBits),
      m_verbose(verboseLogging) {
  // A null slot means no table space: ChunkOf, Checkin and Heartbeat treat every id in it as
  // unregistered.
  for (auto& c : m_chunks) c.store(nullptr, std::memory_order_relaxed);
  LogInfo("Watchdog " + Name() + " monitor created - activeTimeout=" + std::to_string(activeTimeout) +
          " idleTimeout=" + std::to_string(idleTimeout) + " maxWatched=" + std::to_string(maxThreads) +
          " verboseLogging=" + (verboseLogging ? "1" : "0"));
}

ThreadActivityMonitor::~ThreadActivityMonitor() = default;

size_t ThreadActivityMonitor::AllocatedIds() const {
  infra::MutexLock lock(m_idMutex);
  // Counts allocated chunks only, so it grows in steps of 4096 as ids in new chunks register.
  return m_owned.size() * kChunkSize;
}

uint32_t ThreadActivityMonitor::ScanLimit() const {
  const uint32_t next = NextID();
  // Ids at or above NextID were never handed out, and ids at or above m_maxThreads never get table
  // space, so scans stop at the smaller: NextID 5001 with a maximum of 5000 gives 5000.
  return next < m_maxThreads ? next : m_maxThreads;
}

uint8_t ThreadActivityMonitor::Heartbeat(uint32_t id) const {
  if (id >= m_maxThreads) return 0xFF;
  const Chunk* c = ChunkOf(id);
  return c == nullptr ? 0xFF : c->beats[id & kChunkMask].load(std::memory_order_relaxed);
}

void ThreadActivityMonitor::EnsureChunk(uint32_t id) {
  auto& slot = m_chunks[id >> kChunkBits];
  // Callers hold m_idMutex, so this check and the allocation below cannot race with another
  // EnsureChunk for the same slot.
  if (slot.load(std::memory_order_relaxed) != nullptr) return;
  m_owned.push_back(std::make_unique<Chunk>());
  // The release store publishes a fully built chunk (all bytes 0xFF) to the acquire loads in
  // ChunkOf and Checkin, which read without the lock.
  slot.store(m_owned.back().get(), std::memory_order_release);
}

uint32_t ThreadActivityMonitor::Register(const std::string& name, uint64_t pthreadId, bool isThread) {
  uint32_t id;
  {
    infra::MutexLock lock(m_idMutex);
    // Freed ids are reused last-in first-out before the counter grows, which keeps ScanLimit low.
    if (m_freeIDs.empty()) {
      id = m_nextID.fetch_add(1);
    } else {
      id = m_freeIDs.back();
      m_freeIDs.pop_back();
    }
  }
  // The suggested setting in the message is double the current maximum, e.g. 1024 gives 2048.
  if (id >= m_maxThreads) {
    std::ostringstream details;
    details << "WatchDog: Could not register " << name << "\n"
            << "The VARDEX hang detection service is configured to monitor up to " << m_maxThreads << " threads, "
            << "which has been exceeded" << "\n"
            << "Please add the following to the \"Host Software Configuration\""
            << "section of your VARDEX configuration file to support more threads:" << "\n"
            << "\twatchdog-max-threads = " << static_cast<uint32_t>(2 * m_maxThreads) << "\n"
            << "\n";
    vardex_raise_<ThreadActivityMonitorException>(kSource, 84, details.str());
  }
  const std::string threadName = name.empty() ? "Thread" + std::to_string(id) : name;
  // pthread_self names the registering thread, so a non-zero pthreadId, or isThread false, keeps
  // the caller's value.
  if (pthreadId == 0 && isThread) pthreadId = static_cast<uint64_t>(pthread_self());
  {
    infra::MutexLock lock(m_idMutex);
    EnsureChunk(id);
    Chunk* c = ChunkOf(id);
    Entry& e = c->entries[id & kChunkMask];
    // Name and thread id are written before the byte becomes 1, all under m_idMutex, so
    // DumpHangInfo's copy under the same lock never pairs a registered byte with an older name.
    e.name = threadName;
    e.pthreadId = pthreadId;
    c->beats[id & kChunkMask].store(1, std::memory_order_relaxed);
  }
  if (isThread) setThreadName(threadName.c_str());
  // fetch_add returns the old count, so active is the new one; only the 0-to-1 step switches to
  // ACTIVE.
  const int32_t active = m_numActive.fetch_add(1) + 1;
  if (active == 1) {
    m_state.store(ACTIVE);
    // m_stateChanged makes the next due DetectFault tick skip its verdict, so the new interval
    // runs a full period before a fault can be reported.
    m_stateChanged.store(true);
    SetPollInterval(m_activeTimeout);
    LogInfo("WatchDog " + Name() + ": State changed to ACTIVE (interval=" + std::to_string(PollInterval()) + ")");
  }
  if (m_verbose) {
    LogInfo("WatchDog " + Name() + ": Registered " + threadName + " (wid=" + std::to_string(id) +
            ", m_numActive=" + std::to_string(active) + ", nextID=" + std::to_string(NextID()) + ")");
  }
  return id;
}

void ThreadActivityMonitor::Deregister(uint32_t id) {
  if (id >= NextID() || id >= m_maxThreads) {
    vardex_assert_fail_(kSource, 132, "m_nextID > id", "Cannot Deregister WatchDogID ", id, " -- not running");
  }
  std::string entryName;
  Chunk* c = nullptr;
  {
    infra::MutexLock lock(m_idMutex);
    c = ChunkOf(id);
    if (c != nullptr) entryName = c->entries[id & kChunkMask].name;
  }
  // An id handed out but not yet given table space by its registering thread
  // has nothing to deregister.
  if (c == nullptr || c->beats[id & kChunkMask].load(std::memory_order_relaxed) == 0xFF) {
    LogInfo("WatchDog: " + entryName + " (wid=" + std::to_string(id) + ") already deregistered");
    return;
  }
  // The id returns to the free list only after this store and the count update, so a Register that
  // reuses it cannot have its byte of 1 overwritten by this 0xFF.
  c->beats[id & kChunkMask].store(0xFF, std::memory_order_relaxed);
  if (m_verbose) {
    LogInfo("WatchDog " + Name() + ": Deregistered " + entryName + " (wid=" + std::to_string(id) +
            ", m_numActive=" + std::to_string(NumActive()) + ", nextID=" + std::to_string(NextID()) + ")");
  }
  // fetch_sub returns the old count; reaching zero switches to IDLE and the idle poll interval.
  if (m_numActive.fetch_sub(1) - 1 == 0) {
    m_state.store(IDLE);
    m_stateChanged.store(true);
    SetPollInterval(m_idleTimeout);
    LogInfo("WatchDog " + Name() + ": State changed to IDLE (interval=" + std::to_string(PollInterval()) + ")");
  }
  infra::MutexLock lock(m_idMutex);
  m_freeIDs.push_back(id);
}

bool ThreadActivityMonitor::DetectFault(uint32_t seconds) {
  SetFaultReason("");
  const uint32_t interval = PollInterval();
  // Scans only on multiples of the poll interval: interval 30 scans at seconds 0, 30, 60 and so
  // on. An interval of 0 scans on every call.
  if (interval != 0 && seconds % interval != 0) return false;
  uint32_t faulted = 0;
  bool activity = false;
  const uint32_t limit = ScanLimit();
  for (uint32_t base = 0; base < limit; base += kChunkSize) {
    Chunk* c = ChunkOf(base);
    if (c == nullptr) continue;
    // The last chunk is cut at the limit: limit 5000 scans 4096 ids in chunk 0 and 904 in chunk 1.
    const uint32_t end = limit - base < kChunkSize ? limit - base : kChunkSize;
    for (uint32_t i = 0; i < end; ++i) {
      uint8_t b = c->beats[i].load(std::memory_order_relaxed);
      // 0 is a registered thread silent since the previous scan; 0xFF bytes count as neither
      // faulted nor active.
      if (b == 0) {
        ++faulted;
      } else if (b == 1) {
        // Turning 1 into 0 with a compare-exchange keeps a check-in that
        // lands during the scan instead of wiping it.
        c->beats[i].compare_exchange_strong(b, 0, std::memory_order_relaxed);
        activity = true;
      }
    }
  }
  m_numFaulted.store(faulted);
  // exchange clears the flag as it reads it, so only one tick per state change is skipped. The
  // faulted count is zeroed because that scan spanned two states.
  if (m_stateChanged.exchange(false)) {
    LogInfo("WatchDog " + Name() + ": State change detected -- current state is " +
            (GetState() == IDLE ? "IDLE" : "ACTIVE"));
    m_numFaulted.store(0);
    return false;
  }
  // One check-in from any thread clears the whole monitor. In IDLE no byte is 1, so every due tick
  // reports a missing registration.
  if (activity) return false;
  const std::string reason = std::string("No thread ") +
                             (GetState() == ACTIVE ? "activity for " : "registrations for ") +
                             std::to_string(interval) + " seconds";
  SetFaultReason(reason);
  LogInfo("WatchDog " + Name() + ": " + reason);
  return true;
}

void ThreadActivityMonitor::Log() const {
  if (GetState() == IDLE) {
    LogInfo("WatchDog " + Name() + ": state is IDLE");
  } else {
    LogInfo("WatchDog " + Name() + ": " + std::to_string(NumActive()) + " threads registered, " +
            std::to_string(NumFaulted()) + " did not checkin");
  }
}

void ThreadActivityMonitor::DumpHangInfo(std::ostream& os) {
  os << "      ThreadActivityMonitor debug: " << std::endl;
  DumpHangBase(os, 8);
  os << "        max threads that may register: " << m_maxThreads << "\n";
  os << "        active timeout: " << m_activeTimeout << std::endl;
  os << "        idle timeout: " << m_idleTimeout << std::endl;
  os << std::endl;
  os << "        number of active threads: " << NumActive() << std::endl;
  os << "        number of faulted threads: " << NumFaulted() << std::endl;
  os << "        state: " << (GetState() == IDLE ? "Idle" : "Active") << std::endl;
  os << "        state change: " << (m_stateChanged.load() ? 1 : 0) << std::endl;
  os << std::endl;
  os << "        next WatchDogID to assign: " << NextID() << std::endl;
  os << "        All threads: " << std::endl;
  os << "          ID  Registered   Checkin   Name                     Pthread ID" << std::endl;
  // The table is copied under the id lock and written without it: a report
  // going to a slow stream must not hold up threads that register meanwhile.
  struct Row {
    uint8_t beat;
    std::string name;
    uint64_t tid;
  };
  std::vector<Row> rows;
  const uint32_t limit = ScanLimit();
  // Reserving before taking the lock keeps the vector from reallocating while the lock is held.
  rows.reserve(limit);
  {
    infra::MutexLock lock(m_idMutex);
    for (uint32_t id = 0; id < limit; ++id) {
      const Chunk* c = ChunkOf(id);
      if (c == nullptr) {
        // Ids without table space print as not registered, with an empty name and thread id 0.
        rows.push_back({0xFF, "", 0});
      } else {
        const Entry& e = c->entries[id & kChunkMask];
        rows.push_back({c->beats[id & kChunkMask].load(std::memory_order_relaxed), e.name, e.pthreadId});
      }
    }
  }
  for (uint32_t id = 0; id < rows.size(); ++id) {
    const Row& r = rows[id];
    const bool registered = r.beat != 0xFF;
    // 0xFF prints Registered NO and Checkin N/A, 1 prints YES/YES, and 0 prints YES/NO (silent
    // since the last scan).
    const char* checkin = !registered ? "N/A" : (r.beat != 0 ? "YES" : "NO");
    os << "          " << std::left << std::setw(8) << id << std::setw(11) << (registered ? "YES" : "NO")
       << std::setw(8) << checkin << std::setw(25) << r.name << "0x" << std::hex << r.tid << std::dec << std::endl;
  }
  os << std::endl;
}
