/*
 * Implements the watchdog singleton. Configure corrects the time-outs and builds the monitors: the
 * activity monitor is owned by m_monitors, while the I/O and thread monitors it watches are handed
 * to a never-freed retained list. Run starts WatchDogThread, which in each cycle waits one poll
 * interval, advances the clock, lets the awake monitors look for faults and, on a fault, goes
 * through HandleFault. Exit sets the stop flag under m_mutex and joins the thread. Reset moves
 * every monitor into the retained list instead of deleting it, so pointers taken earlier stay
 * valid.
 */
#include "infra/debug/watchdog.h"

#include <iostream>
#include <sstream>

#include "infra/debug/activity_monitor.h"
#include "infra/debug/internal/log.h"
#include "infra/debug/memory_monitor.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/util/vardex_exception.h"

using debug_internal::LogInfo;

namespace {

const char kSource[] = "src/host/infra/debug/watchdog";

// Monitors that must outlive their use: the activity monitor's members and
// monitors dropped by Reset. Reachable until the process ends.
std::vector<std::unique_ptr<MonitorBase>>& Retained() {
  // Allocated with new and never deleted, so the vector and its monitors survive static
  // destruction and a late Checkin on another thread still finds live objects.
  static auto* const retained = new std::vector<std::unique_ptr<MonitorBase>>;
  return *retained;
}
// Guards the retained list; Keep is its only writer here.
infra::Mutex g_retainedMutex;

void Warn(const std::string& text) {
  std::cerr << text << std::endl;
  LogInfo(text);
}

}  // namespace

WatchDog& WatchDog::Instance() {
  static WatchDog g_wdog;
  return g_wdog;
}

WatchDog::WatchDog() { registerAsDumpableObject(); }

// Exit joins the watchdog thread before the monitors are deleted, so the thread never runs a freed
// monitor.
WatchDog::~WatchDog() {
  Exit();
  deregisterAsDumpableObject();
  for (MonitorBase* m : m_monitors) delete m;
  m_monitors.clear();
}

void WatchDog::Keep(std::unique_ptr<MonitorBase> m) {
  infra::MutexLock lock(g_retainedMutex);
  Retained().push_back(std::move(m));
}

void WatchDog::Configure(const Config& config) {
  const uint32_t pollInterval = config.pollInterval;
  uint32_t activeTimeout = config.activeTimeout;
  uint32_t idleTimeout = config.idleTimeout;
  const uint64_t freeMemThreshold = config.freeMemThreshold;
  const uint64_t maxMemLimit = config.maxMemLimit;
  const bool exitOnHang = config.exitOnHang;
  const bool verboseLogging = config.verboseLogging;
  VardexDiagnostics::Install();
  m_exitOnHang.store(exitOnHang);
  m_verboseLogging = verboseLogging;
  // The order matters: raising a time-out to the poll interval first makes it an exact multiple,
  // so the rounding below leaves it alone. Example: poll 10, active 3 becomes 10.
  if (pollInterval > activeTimeout) {
    activeTimeout = pollInterval;
    Warn(std::string("WARNING: Configuration parameter watchdog-active-timeout must be >= ") +
         "watchdog-poll-interval - setting watchdog-active-timeout to " + std::to_string(activeTimeout));
  }
  if (pollInterval > idleTimeout) {
    idleTimeout = pollInterval;
    Warn(std::string("WARNING: Configuration parameter watchdog-idle-timeout must be >= ") +
         "watchdog-metric-poll-time - setting watchdog-idle-timeout to " + std::to_string(pollInterval));
  }
  if (pollInterval != 0) {
    if (activeTimeout % pollInterval != 0) {
      // Rounds down to a multiple of the poll interval. Example: poll 5, active 12 gives 12 / 5 *
      // 5 = 10.
      activeTimeout = activeTimeout / pollInterval * pollInterval;
      Warn(std::string("WARNING: Configuration parameter watchdog-active-timeout must be a multiple ") +
           "of watchdog-metric-poll-time - setting watchdog-active-timeout to " + std::to_string(activeTimeout));
    }
    if (idleTimeout % pollInterval != 0) {
      idleTimeout = idleTimeout / pollInterval * pollInterval;
      Warn(std::string("WARNING: Configuration parameter watchdog-idle-timeout must be a multiple ") +
           "of watchdog-metric-poll-time - setting watchdog-idle-timeout to " + std::to_string(idleTimeout));
    }
  }
  m_pollInterval.store(pollInterval);
  m_activeTimeout.store(activeTimeout);
  LogInfo("WatchDog configuration - pollInterval=" + std::to_string(pollInterval) +
          " activeTimeout=" + std::to_string(activeTimeout) + ", idleTimeout=" + std::to_string(idleTimeout) +
          " freeMemThreshold=" + std::to_string(freeMemThreshold) + " maxMemLimit=" + std::to_string(maxMemLimit) +
          ", verboseLogging=" + (verboseLogging ? "1" : "0"));

  // The activity monitor receives only raw pointers to the I/O and thread monitors; Keep holds
  // their ownership for the rest of the process.
  auto* activity = new ActivityMonitor(activeTimeout);
  m_monitors.push_back(activity);
  for (const std::string& name : config.monitors) {
    // Tested in this order, so a name containing both "IO" and "MEMORY" creates only the I/O
    // monitor. A repeated "THREADS" name replaces m_threadMon, and the earlier monitor stays alive
    // in the retained list.
    if (name.find("IO") != std::string::npos) {
      auto io = std::make_unique<IOActivityMonitor>(activeTimeout);
      m_ioMon.store(io.get());
      activity->Register(io.get());
      Keep(std::move(io));
    } else if (name.find("MEMORY") != std::string::npos) {
      m_monitors.push_back(new MemoryMonitor(pollInterval, freeMemThreshold, maxMemLimit, config.dumpProcessesOnFault));
    } else if (name.find("THREADS") != std::string::npos) {
      auto t = std::make_unique<ThreadActivityMonitor>(activeTimeout, idleTimeout, config.maxWatchDogIds, verboseLogging);
      // The release store pairs with the acquire loads in Register, Deregister, IsAlive and
      // Checkin, so a thread that sees the pointer also sees a fully built monitor.
      m_threadMon.store(t.get(), std::memory_order_release);
      activity->Register(t.get());
      Keep(std::move(t));
    }
  }
}

void WatchDog::Run() {
  // After Exit the stop flag stays set, so a thread started again here returns from its first wait
  // and ends at once.
  if (m_thread) return;
  m_thread = std::make_unique<std::thread>(&WatchDog::WatchDogThread, this);
}

uint32_t WatchDog::Register(const std::string& name, uint64_t threadHandle, bool isThread) {
  ThreadActivityMonitor* t = m_threadMon.load(std::memory_order_acquire);
  // Without a thread monitor the id is 0 and nothing is watched.
  if (t == nullptr) return 0;
  infra::MutexLock lock(m_mutex);
  return t->Register(name, threadHandle, isThread);
}

uint32_t WatchDog::RegisterNoThread(const std::string& name, uint64_t threadHandle) {
  return Register(name, threadHandle, false);
}

void WatchDog::Deregister(uint32_t id) {
  ThreadActivityMonitor* t = m_threadMon.load(std::memory_order_acquire);
  if (t == nullptr) return;
  infra::MutexLock lock(m_mutex);
  t->Deregister(id);
}

bool WatchDog::IsAlive(uint32_t id) const {
  ThreadActivityMonitor* t = m_threadMon.load(std::memory_order_acquire);
  return t != nullptr && t->IsAlive(id);
}

void WatchDog::IncrementIgnorableBytesRead(uint64_t bytes) {
  IOActivityMonitor* io = m_ioMon.load();
  if (io != nullptr) io->AddIgnorableBytes(bytes);
}

void WatchDog::LogAllResources() {
  for (MonitorBase* m : m_monitors) m->Log();
}

bool WatchDog::Exiting() {
  infra::MutexLock lock(m_mutex);
  return m_exitWatchdogThread.load();
}

void WatchDog::Exit() {
  {
    // Setting the flag and notifying under the mutex means the waiting thread either sees the flag
    // in its predicate or gets the notification; it cannot miss both.
    infra::MutexLock lock(m_mutex);
    m_exitWatchdogThread.store(true);
    m_wakeCond.NotifyAll();
  }
  Join();
}

void WatchDog::Join() {
  if (!m_thread) return;
  m_thread->join();
  m_thread.reset();
}

void WatchDog::Reset() {
  m_pollInterval.store(1);
  m_activeTimeout.store(300);
  m_exitOnHang.store(true);
  {
    infra::MutexLock lock(m_mutex);
    m_exitWatchdogThread.store(false);
  }
  // The monitors are moved to the retained list rather than deleted, because other threads may
  // still hold pointers to them.
  for (MonitorBase* m : m_monitors) Keep(std::unique_ptr<MonitorBase>(m));
  m_monitors.clear();
  m_threadMon.store(nullptr);
  m_ioMon.store(nullptr);
  m_elapsedSeconds.store(0);
  m_verboseLogging = false;
  m_faultExit = nullptr;
  if (m_thread) {
    if (m_thread->joinable()) m_thread->detach();
    m_thread.reset();
  }
}

void WatchDog::WatchDogThread() {
  LogInfo("WatchDog thread started");
  for (;;) {
    WaitForWakeup();
    if (Exiting()) break;
    MonitorResources();
    const uint32_t active = m_activeTimeout.load();
    // Logs only when the clock is a multiple of the active time-out. Example: poll 5 and active 30
    // log every sixth cycle. A time-out of 0 logs every cycle and avoids a modulo by zero.
    if (active == 0 || m_elapsedSeconds.load() % active == 0) LogAllResources();
  }
  LogInfo("Exiting WatchDogThread");
}

void WatchDog::WaitForWakeup() {
  const uint32_t poll = m_pollInterval.load();
  // A poll interval of 0 keeps every monitor awake in every cycle; the thread
  // still pauses a second between cycles instead of spinning.
  const auto wait = std::chrono::seconds(poll == 0 ? 1 : poll);
  // The clock advances by the configured interval, not by the time actually waited, so a wait that
  // ends early still counts a full interval. With poll 0 the clock stays at 0, which every
  // interval divides.
  m_elapsedSeconds.fetch_add(poll);
  infra::MutexLock lock(m_mutex);
  // Only the stop flag ends the wait early: a spurious wake-up of the
  // condition variable goes back to waiting.
  if (m_wakeCond.WaitFor(m_mutex, wait, [this]() REQUIRES(m_mutex) { return m_exitWatchdogThread.load(); })) {
    LogInfo("WatchDog thread notified to exit");
  }
}

void WatchDog::MonitorResources() {
  const uint32_t s = m_elapsedSeconds.load();
  IOActivityMonitor* io = m_ioMon.load();
  // The bytes reported by all monitors replace the I/O monitor's ignorable count through Set
  // rather than adding to it.
  if (io != nullptr && io->IsAwake(s)) {
    int64_t sum = 0;
    for (MonitorBase* m : m_monitors) {
      const int64_t n = m->GetSysBytesReadAndReset();
      if (n > 0) sum += n;  // a failed read leaves a negative count
    }
    io->SetIgnorableBytes(static_cast<uint64_t>(sum));
  }
  for (MonitorBase* m : m_monitors) {
    // Every awake monitor is checked, so several faults in one cycle each go through HandleFault.
    if (m->IsAwake(s) && m->DetectFault(s)) HandleFault(m->FaultReason());
  }
}

void WatchDog::HandleFault(const std::string& reason) {
  const std::string text = "The VARDEX WatchDog service has detected a fault: " + reason + "\n";
  debug_internal::LogInfoLines(text);
  LogAllResources();
  // Without exit on hang the fault is logged and the resources are listed, then the thread carries
  // on after a warning on standard error.
  if (!m_exitOnHang.load()) {
    std::cerr << "WARNING: " << text << std::flush;
    return;
  }
  std::cerr << std::endl << text << std::endl;
  std::ostringstream hang;
  DumpHangInfo(hang);
  debug_internal::LogInfoLines(hang.str());
  // The flag is set only while the diagnostics dumps run and is cleared before the exception is
  // raised.
  VardexException::g_watchdogFault = true;
  VardexDiagnostics::Instance().Dump();
  for (MonitorBase* m : m_monitors) m->DumpDiagnostics();
  std::cerr << std::endl;
  VardexException::g_watchdogFault = false;
  if (m_exitOnHang.load()) {
    try {
      // Raised and caught at once so that the fault exit receives the exception's message;
      // rethrowing sends it out of the watchdog thread.
      vardex_raise_<WatchDogException>(kSource, 284, "The VARDEX WatchDog service is resetting VARDEX");
    } catch (const WatchDogException& e) {
      if (m_faultExit) m_faultExit(text, e.what());
      // Without a fault exit it leaves the watchdog thread uncaught: the
      // process ends here.
      throw;
    }
  }
}

void WatchDog::DumpHangInfo(std::ostream& os) {
  os << "WatchDog debug: " << "\n";
  os << "  poll interval: " << m_pollInterval.load() << "\n";
  os << "  active interval: " << m_activeTimeout.load() << "\n";
  os << "  exit watchdog thread: " << (m_exitWatchdogThread.load() ? 1 : 0) << "\n";
  os << "  exit on hang: " << (m_exitOnHang.load() ? 1 : 0) << "\n";
  os << "  WatchDog resources monitored:" << "\n";
  for (MonitorBase* m : m_monitors) m->DumpHangInfo(os);
  // The monitor pointers are printed in hex, and the stream is switched back to decimal for the
  // fields after them.
  os << "  m_threadMon: 0x" << std::hex << reinterpret_cast<uintptr_t>(m_threadMon.load()) << std::dec << "\n";
  os << "  m_ioMon: 0x" << std::hex << reinterpret_cast<uintptr_t>(m_ioMon.load()) << std::dec << "\n";
  os << "  m_elapsedSeconds: " << m_elapsedSeconds.load() << "\n";
}

extern "C" {

// Registers a real thread with handle 0; it returns 0 when no thread monitor is configured.
uint32_t WatchDogRegister(const char* name) { return WatchDog::Instance().Register(name, 0, true); }

void WatchDogCheckin(uint32_t id) { WatchDog::Instance().Checkin(id); }

void WatchDogDeregister(uint32_t id) { WatchDog::Instance().Deregister(id); }

}  // extern "C"
