// VardexSignalHandler: the process-wide owner of signal handling for programs
// that drive accelerator cards (the conversion never starts it).
//
// Run() (on the main thread, before any other thread exists) blocks every
// asynchronous signal - all but 4, 6, 7, 8, 11 (faults and abort) and 23, 28,
// 29 - so that threads created later inherit the mask, installs a handler for
// the faults 11, 7, 8, 4 and abort 6, and starts one signal thread that takes
// the asynchronous signals with sigwait. For each signal the thread logs it,
// holds back while a mask bracket is open (MaskSignals/UnmaskSignals, at most
// 300 s), then ignores it, or ends the process: terminations (1, 2, 3, 10
// from outside, 14, 15, 26, 27) and the card monitor's alarm (12) exit with
// 128 + signal after a banner on standard error and in the run log; program
// errors (faults handed over, 5, 13, 16, 24, 25, 30, 31) report "FATAL:
// Caught signal ...", store the crash reason, dump diagnostics, mark the
// selected boards for reset and abort() (or exit with 128 + signal after
// DisableAbort). A reset action given to Run is called on the way out while
// the reset flag is set (a board lock is held).
//
// A fault on another thread is handed to the signal thread (signal 10 with the
// thread-directed flag); the faulting thread then parks until the process
// ends, and a thread that faults while the process is already ending parks as
// well, so it never re-runs the faulting instruction.
//
// The hardware layer plugs in through SetHardwareHooks (the selected boards
// and marking them for reset); until it does, the program-error path marks
// nothing. A hook that throws is logged ("ERROR: Signal handler: <step>
// failed: <what>") and the exit path goes on.
//
// Lifetime: Instance() builds the singleton on first use (and sets the
// allocator's check action to 3: heap corruption aborts with a diagnostic);
// it lives until process exit and leaves a running signal thread alone.
// Thread-safety: every operation may be called from any thread; the flags are
// guarded by the state mutex. Stop() must be called from the thread that
// called Run(); it also gives the fault signals and abort their default
// action back, so that a fault after it ends the process as usual.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/public/mutex.h"

class VardexSignalHandler {
 public:
  // Called on the way out with (exit status, abort decision).
  using ResetAction = std::function<void(int, bool)>;
  // What the signal thread asks of the hardware layer.
  struct HardwareHooks {
    // The board instances selected in this process.
    std::function<std::vector<int32_t>()> selectedBoards;
    // Stops this process's streams, marks the boards for reset and flags the
    // process as crashing; the error text is not looked at.
    std::function<void(const std::vector<int32_t>&, std::string&)> markForReset;
  };

  // Longest time the signal thread holds a signal back for open mask brackets.
  static constexpr int kUnmaskTimeoutSeconds = 300;

  static VardexSignalHandler& Instance();

  VardexSignalHandler();
  // Not virtual, like the singleton it is meant for; a running signal thread is
  // detached, never joined or terminated.
  ~VardexSignalHandler();
  VardexSignalHandler(const VardexSignalHandler&) = delete;
  VardexSignalHandler& operator=(const VardexSignalHandler&) = delete;

  virtual void Run(ResetAction resetAction);
  virtual void Stop();
  // Opens a mask bracket: blocks every signal in the calling thread; returns
  // the number of open brackets.
  virtual int32_t MaskSignals();
  // Closes one (on the thread that opened it); the last one wakes the signal
  // thread. Unblocks the fault signals only.
  virtual int32_t UnmaskSignals();
  virtual void HandleThreadDirectedSignal(int signum);
  virtual void SetReset(bool value);
  [[nodiscard]] virtual bool IsExiting();
  virtual void DisableReset();
  virtual void DisableAbort();
  virtual void SetIgnoredSignal(int signum);

  // Installed once by the hardware layer; empty functions are skipped.
  void SetHardwareHooks(HardwareHooks hooks);

  // Blocks the handled set in the calling thread, which must be the only one
  // running (Assertion "Cannot start VardexSignalHandler - <n> threads are
  // currently running but only 1 thread (main) is allowed" otherwise).
  static void BlockSignals();
  static void GetSignalSet(sigset_t& set);
  static void BlockThreadSignals();
  static void UnblockThreadSignals();

  void SetExit();
  [[nodiscard]] bool RunReset();
  void SetAbort(bool value);
  [[nodiscard]] bool IsAborting();
  [[nodiscard]] int32_t Signum();
  void SetSignum(int signum);
  void SetThreadDirectedSignal(int signum);
  [[nodiscard]] bool ThreadDirectedSignal();

  // The signal thread's body and its steps.
  void SignalHandlerThread(ResetAction resetAction);
  void HandleSignal(int sig);
  void HandleTermination(int sig);
  void HandleProgramError(int sig);
  void HandleSigusr2();
  void WaitSignalsUnmasked();
  void LogIgnoredSignalInfo(int sig);
  // Logs "  <title>:" and the text (line ends as " ** "), or the error and
  // " failed".
  void LogProcFile(const std::string& title, const std::string& path);
  void CatProcFile(const std::string& name);

 private:
  [[noreturn]] void ExitPath(int status, const ResetAction& resetAction);
  [[noreturn]] static void Park();

  std::unique_ptr<std::thread> m_thread;
  infra::CondVar m_unmaskCond;
  infra::Mutex m_mutex;
  int32_t m_signum GUARDED_BY(m_mutex) = 0;
  bool m_ignoreCurrent = false;  // the signal thread's own
  bool m_reset GUARDED_BY(m_mutex) = false;
  bool m_exit GUARDED_BY(m_mutex) = false;
  bool m_abort GUARDED_BY(m_mutex) = false;
  bool m_masked GUARDED_BY(m_mutex) = false;
  int32_t m_maskCount GUARDED_BY(m_mutex) = 0;
  bool m_resetAllowed GUARDED_BY(m_mutex) = true;
  bool m_abortAllowed GUARDED_BY(m_mutex) = true;
  std::atomic<bool> m_waiting{false};
  bool m_threadDirected GUARDED_BY(m_mutex) = false;
  std::atomic<unsigned long> m_directedThread{0};
  std::atomic<int> m_ignoredSignal{0};
  // The signal thread, so that a fault on it is not handed to itself.
  std::atomic<unsigned long> m_signalThreadId{0};

  infra::Mutex m_hookMutex;
  HardwareHooks m_hooks GUARDED_BY(m_hookMutex);
};

// The handler installed for the fault signals and abort.
extern "C" void vardex_sighandler(int signum, siginfo_t* info, void* context);
