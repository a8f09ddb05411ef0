// WatchDog: the process-wide watchdog that notices when the process stalls or
// runs short of memory.
//
// Order of use: Instance(), Configure() once (creates the monitors and
// installs the diagnostics hook), Run() once (starts the watchdog thread),
// then from any thread Register() ... Checkin() ... Deregister(), and finally
// Exit() (also done at process exit by the destructor). Registration before
// Configure, or without the "THREADS" monitor, yields id 0 and watches
// nothing.
//
// The watchdog thread wakes once per poll interval, advances its clock
// (m_elapsedSeconds, the sum of poll intervals) and runs every monitor whose
// interval divides the clock. The activity monitor faults only when the I/O
// and thread monitors both fault in the same check; the memory monitor faults
// on low free memory or an oversized process. On a fault with exit on hang it
// writes the fault text and the hang report, runs the one-time diagnostics
// dump and each monitor's diagnostics, then raises WatchDogException on the
// watchdog thread. A program that installed a fault exit (SetFaultExit) ends
// there its own way; otherwise nothing catches the exception and the process
// ends abnormally. Without exit on hang it warns on standard error and
// carries on.
//
// Thread safety: Register/Deregister are serialised by the watchdog mutex;
// Checkin is a single lock-free byte store, callable from hot loops;
// Configure/Run/Exit belong to one controlling thread. Monitors live as long
// as the watchdog; the activity monitor's members (thread and I/O monitors)
// and monitors dropped by Reset are kept until the process ends, so a late
// Checkin never touches freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/debug/dumpable.h"
#include "infra/debug/io_activity_monitor.h"
#include "infra/debug/monitor_base.h"
#include "infra/debug/thread_activity_monitor.h"
#include "infra/public/mutex.h"

class WatchDog : public Dumpable {
 public:
  static WatchDog& Instance();
  ~WatchDog() override;

  // What Configure sets up. Timing in seconds; memory in bytes.
  struct Config {
    uint32_t pollInterval = 1;   // the watchdog thread's wake-up interval
    uint32_t activeTimeout = 0;  // a watched thread or the I/O is stalled after this long
    uint32_t idleTimeout = 0;    // a registered thread not checking in is idle after this long
    // The monitor categories: a name containing "IO", else "MEMORY", else
    // "THREADS" creates that monitor; other names are ignored.
    std::vector<std::string> monitors;
    uint64_t freeMemThreshold = 0;       // free memory below this is a fault
    uint64_t maxMemLimit = UINT64_MAX;   // a process larger than this is a fault
    int32_t maxWatchDogIds = 0;          // thread ids the thread monitor can hand out
    bool exitOnHang = false;             // a fault ends the process (else a warning)
    bool verboseLogging = false;
    bool dumpProcessesOnFault = false;   // the memory monitor lists the processes on a fault
  };
  // Inconsistent time-outs are corrected with a warning on standard error and
  // in the system log.
  void Configure(const Config& config);
  // Starts the watchdog thread (nothing when it already runs).
  void Run();
  // How the process ends after a fault with exit on hang: called on the
  // watchdog thread, once the diagnostics are written, with the fault text
  // ("The VARDEX WatchDog service has detected a fault: <reason>\n") and the
  // message of the WatchDogException; it is meant not to return (when it
  // does, the exception leaves the thread as without one). Set before Run.
  using FaultExit = std::function<void(const std::string& fault, const std::string& message)>;
  void SetFaultExit(FaultExit faultExit) { m_faultExit = std::move(faultExit); }

  [[nodiscard]] uint32_t Register(const std::string& name, uint64_t threadHandle, bool isThread);
  [[nodiscard]] uint32_t RegisterNoThread(const std::string& name, uint64_t threadHandle);
  void Checkin(uint32_t id) {
    ThreadActivityMonitor* t = m_threadMon.load(std::memory_order_acquire);
    if (t != nullptr) t->Checkin(id);
  }
  void Deregister(uint32_t id);
  // Whether the heartbeat of id is 1 (false without a thread monitor).
  [[nodiscard]] bool IsAlive(uint32_t id) const;
  void IncrementIgnorableBytesRead(uint64_t bytes);

  void LogAllResources();
  [[nodiscard]] bool Exiting();
  // Stops the watchdog thread and waits for it; returns within about one
  // cycle. The stop flag stays set until Reset.
  void Exit();
  void Join();
  // Back to the initial settings; monitors are dropped (kept alive, not
  // deleted) and a running thread is forgotten (detached).
  void Reset();

  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "WatchDog"; }

  // Read-only views for reports and tests.
  uint32_t PollInterval() const { return m_pollInterval.load(); }
  uint32_t ActiveTimeout() const { return m_activeTimeout.load(); }
  uint32_t ElapsedSeconds() const { return m_elapsedSeconds.load(); }
  bool ExitOnHang() const { return m_exitOnHang.load(); }
  const std::vector<MonitorBase*>& Monitors() const { return m_monitors; }
  ThreadActivityMonitor* ThreadMonitor() const { return m_threadMon.load(); }
  IOActivityMonitor* IOMonitor() const { return m_ioMon.load(); }

 private:
  WatchDog();
  void WatchDogThread();
  void WaitForWakeup();
  void MonitorResources();
  void HandleFault(const std::string& reason);
  void Keep(std::unique_ptr<MonitorBase> m);

  std::unique_ptr<std::thread> m_thread;
  infra::Mutex m_mutex;
  infra::CondVar m_wakeCond;
  std::atomic<uint32_t> m_pollInterval{1};
  std::atomic<uint32_t> m_activeTimeout{300};
  std::atomic<bool> m_exitOnHang{true};
  // Written under m_mutex (the wake-up predicate); atomic so that the hang
  // report can print it from any thread.
  std::atomic<bool> m_exitWatchdogThread{false};
  std::vector<MonitorBase*> m_monitors;  // top level, owned (deleted by ~WatchDog)
  std::atomic<ThreadActivityMonitor*> m_threadMon{nullptr};
  std::atomic<IOActivityMonitor*> m_ioMon{nullptr};
  std::atomic<uint32_t> m_elapsedSeconds{0};
  bool m_verboseLogging = false;
  FaultExit m_faultExit;  // set before the thread starts, read by it
};

// For callers that cannot use the class.
extern "C" {
uint32_t WatchDogRegister(const char* name);
void WatchDogCheckin(uint32_t id);
void WatchDogDeregister(uint32_t id);
}
