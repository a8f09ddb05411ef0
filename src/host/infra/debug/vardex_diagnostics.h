// VardexDiagnostics: the one-time diagnostics dump of a failing process.
//
// Dump() collects, at most once per process, into the run-log directory
// (VardexRunLog::getLogDir()): the replay record ("vardex_replay_<ts>_<pid>
// .json"), the board-register dump of the vardex_info tool ("vardex_info_
// <ts>_<pid>.log"), the hang report of every Dumpable ("hang_diag_<ts>_<pid>
// .txt") and a stack dump ("pstack_<ms>_<pid>.log", see stack_dump.h). The
// memory monitor adds the process list ("processes_<ts>_<pid>.txt") with
// DumpProcessesThread. Each step but the replay record runs in a thread of its
// own under a time-out (registers 5 s, hang report 15 s, stack 25 s, process
// list 5 s); an overrunning step is reported, detached and left running, and
// the dump goes on. A step whose tool is missing or fails reports "Could not
// generate ..." instead of "... saved to ...".
//
// Start-up: the entry calls Install() (WatchDog::Configure does too) so that
// every application exception reaches Dump through the error framework's
// diagnostics hook.
//
// Thread safety: Dump may be entered from any thread at once: exactly one
// caller runs the steps, the others wait for the end of that dump (or return
// at once when it has finished). The object is never destroyed, so detached
// step threads may outlive the dump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "infra/public/mutex.h"

class VardexDiagnostics {
 public:
  static VardexDiagnostics& Instance();
  // Routes the error framework's diagnostics hook to Instance().Dump().
  static void Install();

  void Configure(int level, bool spin, bool pstack, bool hangDiag, bool registers, bool hangDiagFirst,
                 const std::string& outputDir);
  void Dump();
  void SetTimestamp();
  void SetFinished();

  // Step runners: each runs its step body in a thread under its time-out.
  void DumpRegistersThread();
  void DumpHangDiagThread();
  void DumpPstackThread();
  void DumpProcessesThread();

  // Step bodies; each signals its completion as its last action.
  void DumpRegisters();
  void DumpHangDiag();
  void DumpPstack();
  void DumpProcesses();
  // Runs in the calling thread, without time-out.
  void DumpReplayFile();

  // The body of every step thread: runs step and logs what it throws.
  void RunDiagnostic(const std::function<void()>& step);

  // After a fatal signal the stack dump should come first; the signal handler
  // clears this before it calls Dump.
  void SetHangDiagFirst(bool first) { m_hangDiagFirst.store(first); }
  int64_t Timestamp() const { return m_timestamp.load(); }

  // Where the register tool is looked for: next to the executable
  // (readlink /proc/self/exe), else "/opt/talvek/bin/vardex_info".
  static std::string DefaultRegisterTool();
  // Test seam: run this program as the register tool instead.
  void SetRegisterToolForTesting(const std::string& path);
  // Test seam: no step waits longer than limit for its thread (zero: each
  // step's own time-out), so an overrun is seen without its full wait.
  void SetStepTimeoutLimitForTesting(std::chrono::milliseconds limit);

 private:
  VardexDiagnostics();
  struct StepState {
    std::atomic<bool> done{false};
  };
  struct StepDesc {
    void (VardexDiagnostics::*body)();
    std::chrono::seconds timeout;
    const char* startLine;  // null when the runner logged it already
    const char* finishedLine;
    const char* stderrOnTimeout;  // may be null
    const char* logOnTimeout;
    bool stderrFirst;  // the order of the two overrun lines
  };
  void RunStep(const StepDesc& desc);
  void SignalStepDone();
  std::string FileName(const char* prefix, int64_t stamp, const char* suffix) const;
  std::string RegisterTool() const;

  mutable infra::Mutex m_mutex;
  infra::CondVar m_stepCond;
  infra::CondVar m_finishedCond;
  std::atomic<int32_t> m_registerLevel{0};
  std::atomic<bool> m_spin{false};
  bool m_started GUARDED_BY(m_mutex) = false;
  bool m_finished GUARDED_BY(m_mutex) = false;
  // The thread running the steps; a dump requested again from that thread
  // (an exception raised by a step it runs itself) must not wait for itself.
  std::thread::id m_dumper GUARDED_BY(m_mutex);
  std::atomic<bool> m_dumpRegisters{true};
  std::atomic<bool> m_dumpPstack{true};
  std::atomic<bool> m_dumpHangDiag{true};
  std::atomic<bool> m_hangDiagFirst{true};
  std::atomic<int64_t> m_timestamp{0};
  std::atomic<int64_t> m_stepTimeoutLimitMs{0};
  std::string m_outputDir GUARDED_BY(m_mutex);
  std::string m_registerToolOverride GUARDED_BY(m_mutex);
  bool m_inContainer = false;

  static thread_local std::shared_ptr<StepState> t_step;
};

// Writes "Thread 0x<handle in hex>: " + message to the system log.
void logThreadInfo(std::string message);
