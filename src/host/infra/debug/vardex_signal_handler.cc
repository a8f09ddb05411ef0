/*
 * Routes the process's signals to one dedicated thread. Run checks that only the main thread
 * exists and blocks the handled set, so threads created later inherit that mask. It then installs
 * vardex_sighandler for the faults and SIGABRT and starts SignalHandlerThread, which sigwaits on
 * the set. A fault in another thread is recorded as thread-directed, SIGUSR1 wakes the signal
 * thread, and the faulting thread parks. The signal thread waits out MaskSignals sections,
 * classifies the signal, dumps diagnostics for program errors, runs the hardware hooks when
 * aborting, and ends the process in ExitPath.
 */
#include "infra/debug/vardex_signal_handler.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "infra/debug/process_utils.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/util/crash_reason.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"

namespace {

// The unit and line of the start-up assertion (fixed texts users see).
constexpr char kSource[] = "src/host/infra/debug/vardex_signal_handler";
constexpr int kBlockSignalsLine = 93;

// Signals the handled set leaves out: the faults and abort (delivered to the
// thread that caused them) and urgent data, window change and I/O possible.
constexpr int kUnhandledSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGURG, SIGWINCH, SIGIO};
// Faults handed over to the signal thread, in the order they are installed.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

constexpr char kStars[] = "**********************************************************";  // 58

void Log(const std::string& message) { SysLogger::Instance()->LogInfo(message); }

std::string Describe(int sig) {
  const char* d = strsignal(sig);
  // A null result from strsignal falls back to a text built from the number.
  return d != nullptr ? d : "Unknown signal " + std::to_string(sig);
}

void SleepSeconds(int s) {
  struct timespec ts = {s, 0};
  // nanosleep writes the unslept time back into ts, so after an interruption it sleeps only the
  // rest; any other error ends the wait early.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void ToStderrAndRunLog(const std::string& text) {
  std::cerr << text << std::flush;
  VardexRunLog::Instance()->log(text.c_str(), false, false);
}

// Runs a hardware hook on the signal thread; what it throws is logged.
void RunHook(const char* what, const std::function<void()>& hook) {
  try {
    hook();
  } catch (const std::exception& e) {
    Log(std::string("ERROR: Signal handler: ") + what + " failed: " + e.what());
  } catch (...) {
    Log(std::string("ERROR: Signal handler: ") + what + " failed");
  }
}

}  // namespace

VardexSignalHandler& VardexSignalHandler::Instance() {
  // A function-local static is built on first use and destroyed at exit, which is why the
  // destructor detaches the thread.
  static VardexSignalHandler g_vsh;
  return g_vsh;
}

// M_CHECK_ACTION 3 makes glibc malloc print a message and abort when it detects heap corruption,
// so that abort reaches the SIGABRT handler installed in Run.
VardexSignalHandler::VardexSignalHandler() { mallopt(M_CHECK_ACTION, 3); }

VardexSignalHandler::~VardexSignalHandler() {
  // At exit (also exit() on the signal thread itself) the thread is left to
  // the end of the process.
  if (m_thread && m_thread->joinable()) m_thread->detach();
}

void VardexSignalHandler::GetSignalSet(sigset_t& set) {
  // The set holds every signal except kUnhandledSignals; SIGKILL and SIGSTOP can be neither
  // blocked nor waited for in any case.
  sigfillset(&set);
  for (int sig : kUnhandledSignals) sigdelset(&set, sig);
}

void VardexSignalHandler::BlockSignals() {
  // -1 means the count is unknown and only warns. Any other count but 1 fails, because threads
  // already running keep their unblocked masks.
  if (getNumRunningThreads() == -1) {
    Log("WARNING: Could not determine the number of running threads for signal handler");
    Log("Starting VardexSignalHandler thread anyway");
  } else if (getNumRunningThreads() != 1) {
    vardex_assert_fail_(kSource, kBlockSignalsLine, "getNumRunningThreads() == 1",
                        "Cannot start VardexSignalHandler - ", getNumRunningThreads(),
                        " threads are currently running but only 1 thread (main) is allowed");
  }
  sigset_t set;
  GetSignalSet(set);
  // Threads created after this inherit the mask, so the handled signals stay pending until the
  // signal thread's sigwait collects them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void VardexSignalHandler::BlockThreadSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

void VardexSignalHandler::UnblockThreadSignals() {
  sigset_t faults;
  sigemptyset(&faults);
  for (int sig : kFaultSignals) sigaddset(&faults, sig);
  // Only the four faults are unblocked again; other signals blocked by MaskSignals stay blocked in
  // this thread.
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

void VardexSignalHandler::Run(ResetAction resetAction) {
  BlockSignals();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = vardex_sighandler;
  // SA_SIGINFO selects the three-argument handler; the empty sa_mask blocks nothing extra while it
  // runs.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : kFaultSignals) sigaction(sig, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  // Created after BlockSignals, so the new thread starts with the blocked set it sigwaits on.
  m_thread = std::make_unique<std::thread>([this, resetAction] { SignalHandlerThread(resetAction); });
}

void VardexSignalHandler::Stop() {
  if (!m_thread) return;
  SetExit();
  // With exit set, the SIGUSR1 makes the signal thread return instead of taking the termination
  // path.
  kill(getpid(), SIGUSR1);
  m_thread->join();
  m_thread.reset();
  // The handler hands faults to the thread that has just ended: a later fault
  // would park its thread for ever instead of ending the process.
  for (int sig : kFaultSignals) signal(sig, SIG_DFL);
  signal(SIGABRT, SIG_DFL);
}

int32_t VardexSignalHandler::MaskSignals() {
  int32_t count;
  {
    infra::MutexLock lock(m_mutex);
    // Masks nest: only the first call sets m_masked and only the matching last unmask clears it.
    // Two masks and one unmask leave the count at 1, with handling still held back.
    count = ++m_maskCount;
    if (count == 1) m_masked = true;
  }
  BlockThreadSignals();
  return count;
}

int32_t VardexSignalHandler::UnmaskSignals() {
  int32_t count;
  {
    infra::MutexLock lock(m_mutex);
    count = --m_maskCount;
    if (count == 0) {
      m_masked = false;
      // Wakes the signal thread waiting in WaitSignalsUnmasked.
      m_unmaskCond.NotifyOne();
    }
  }
  UnblockThreadSignals();
  return count;
}

void VardexSignalHandler::Park() {
  // The faulting thread sleeps here until the signal thread ends the process.
  for (;;) SleepSeconds(1);
}

void VardexSignalHandler::HandleThreadDirectedSignal(int signum) {
  if (m_signalThreadId.load() == static_cast<unsigned long>(pthread_self())) {
    // The signal thread cannot hand a signal to itself. Its abort() of the
    // exit path continues with the default action once this returns; a real
    // fault here re-runs and ends the process with the signal's default.
    if (signum != SIGABRT) signal(signum, SIG_DFL);
    return;
  }
  for (;;) {
    // A thread claims the signal slot when no signal is being handled; otherwise it retries every
    // second, and parks once exit is set.
    if (Signum() == 0) {
      SetThreadDirectedSignal(signum);
      m_directedThread.store(static_cast<unsigned long>(pthread_self()));
      // The full fence orders the stores above before the SIGUSR1 that wakes the signal thread.
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      kill(getpid(), SIGUSR1);
      // The signal thread ends the process; returning would only run the
      // faulting instruction again.
      Park();
    }
    if (IsExiting()) Park();
    SleepSeconds(1);
  }
}

void VardexSignalHandler::SetReset(bool value) {
  infra::MutexLock lock(m_mutex);
  // Once DisableReset clears m_resetAllowed, this has no effect, so reset cannot be turned back
  // on; SetAbort follows the same rule.
  if (m_resetAllowed) m_reset = value;
}

bool VardexSignalHandler::IsExiting() {
  infra::MutexLock lock(m_mutex);
  return m_exit;
}

void VardexSignalHandler::DisableReset() {
  Log("Signal handler: disabling vardex_reset");
  infra::MutexLock lock(m_mutex);
  m_resetAllowed = false;
}

void VardexSignalHandler::DisableAbort() {
  Log("Signal handler: disabling aborting");
  infra::MutexLock lock(m_mutex);
  m_abortAllowed = false;
}

void VardexSignalHandler::SetIgnoredSignal(int signum) {
  m_ignoredSignal.store(signum);
  Log("User has configured vardex to ignoring signal " + std::to_string(signum));
}

void VardexSignalHandler::SetHardwareHooks(HardwareHooks hooks) {
  infra::MutexLock lock(m_hookMutex);
  m_hooks = std::move(hooks);
}

void VardexSignalHandler::SetExit() {
  infra::MutexLock lock(m_mutex);
  m_exit = true;
}

bool VardexSignalHandler::RunReset() {
  infra::MutexLock lock(m_mutex);
  return m_reset;
}

void VardexSignalHandler::SetAbort(bool value) {
  infra::MutexLock lock(m_mutex);
  if (m_abortAllowed) m_abort = value;
}

bool VardexSignalHandler::IsAborting() {
  infra::MutexLock lock(m_mutex);
  return m_abort;
}

int32_t VardexSignalHandler::Signum() {
  infra::MutexLock lock(m_mutex);
  return m_signum;
}

void VardexSignalHandler::SetSignum(int signum) {
  infra::MutexLock lock(m_mutex);
  m_signum = signum;
}

void VardexSignalHandler::SetThreadDirectedSignal(int signum) {
  infra::MutexLock lock(m_mutex);
  m_signum = signum;
  m_threadDirected = true;
  // Exit is set too, so the signal thread takes the exit path after handling this signal.
  m_exit = true;
}

bool VardexSignalHandler::ThreadDirectedSignal() {
  infra::MutexLock lock(m_mutex);
  return m_threadDirected;
}

void VardexSignalHandler::SignalHandlerThread(ResetAction resetAction) {
  m_signalThreadId.store(static_cast<unsigned long>(pthread_self()));
  Log("Signal handler thread started");
  sigset_t set;
  GetSignalSet(set);
  for (;;) {
    // Only this thread uses m_ignoreCurrent; it is cleared for each signal.
    m_ignoreCurrent = false;
    m_waiting.store(true);
    int sig = 0;
    // sigwait returns an error number instead of setting errno; a failed wait is retried.
    if (sigwait(&set, &sig) != 0) continue;
    m_waiting.store(false);

    if (ThreadDirectedSignal()) {
      // The SIGUSR1 that woke the thread is replaced by the fault the faulting thread recorded, so
      // HandleSignal sees, for example, SIGSEGV.
      sig = Signum();
      std::ostringstream line;
      line << "Signal handler thread: handling thread directed signal " << Describe(sig)
           << " generated by thread 0x" << std::hex << m_directedThread.load() << "*********";
      Log(line.str());
    } else {
      SetSignum(sig);
      Log("Caught " + Describe(sig) + "(" + std::to_string(sig) + ") ***********************************");
    }
    // Handling waits while any thread is inside a MaskSignals section, for at most
    // kUnmaskTimeoutSeconds.
    WaitSignalsUnmasked();
    if (sig == SIGUSR1 && !ThreadDirectedSignal()) {
      if (IsExiting()) {
        Log("Caught SIGUSR1 and exit is true - Exiting signal handler thread");
        return;
      }
      // From outside: the card reset tool asks this process to go.
      SetReset(false);
      Log("Disabled vardex_reset");
    }
    HandleSignal(sig);
    // After handling, SIGABRT goes back to its default action, so a later abort() on this thread
    // ends the process at once.
    if (sig == SIGABRT) signal(SIGABRT, SIG_DFL);
    if (IsAborting()) {
      HardwareHooks hooks;
      {
        // The hooks are copied under m_hookMutex and run without it, so SetHardwareHooks cannot
        // change them while they run.
        infra::MutexLock lock(m_hookMutex);
        hooks = m_hooks;
      }
      // A hook that throws must not end the process through terminate():
      // the exit path (and the reset action) still has to run.
      std::vector<int32_t> boards;
      // A missing or throwing selection leaves boards empty, and the log line then lists none.
      if (hooks.selectedBoards) RunHook("selecting the boards", [&] { boards = hooks.selectedBoards(); });
      std::string line = "vsh mark for reset:";
      for (int32_t b : boards) line += " " + std::to_string(b);
      Log(line);
      if (hooks.markForReset) {
        std::string error;
        RunHook("marking the boards for reset", [&] { hooks.markForReset(boards, error); });
      }
    }
    // The exit status is 128 plus the signal number: SIGTERM (15) gives 143. An ignored signal, or
    // one that set no exit, goes back to waiting.
    if (IsExiting() && !m_ignoreCurrent) ExitPath(128 + sig, resetAction);
    Log("Resetting signal to 0");
    // Clearing the number lets a faulting thread's HandleThreadDirectedSignal claim the slot.
    SetSignum(0);
  }
}

void VardexSignalHandler::ExitPath(int status, const ResetAction& resetAction) {
  Log("Signal handler: Got exit");
  const bool abortFlag = IsAborting();
  const bool resetFlag = RunReset();
  // Reset comes first: with a reset action it runs and then aborts. Without an action the code
  // falls through to the abort-or-exit choice.
  if (resetFlag) {
    Log(std::string("Signal handler: Running vardex_reset with abort set to ") + (abortFlag ? "1" : "0"));
    if (resetAction) {
      resetAction(status, abortFlag);
      abort();
    }
  }
  if (abortFlag) {
    Log("vardex_reset is disabled - aborting");
    dumpAbortMsg();
    // Even with reset disabled, an abort still passes the status to the reset action, with abort
    // true.
    if (resetAction) resetAction(status, true);
    abort();
  }
  Log("vardex_reset is disabled - exiting with error code " + std::to_string(status) + " in signal handler");
  exit(status);
}

void VardexSignalHandler::HandleSignal(int sig) {
  // The configured ignored signal takes precedence over every class below.
  if (sig == m_ignoredSignal.load()) {
    m_ignoreCurrent = true;
    LogIgnoredSignalInfo(sig);
    return;
  }
  // Termination signals set exit and print a banner. SIGUSR2 reports an external card alarm.
  // Program errors record the crash reason, set abort and run the diagnostics dump. Any other
  // handled signal is ignored, and the thread keeps waiting.
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGUSR1:
    case SIGALRM:
    case SIGTERM:
    case SIGVTALRM:
    case SIGPROF:
      HandleTermination(sig);
      return;
    case SIGUSR2:
      HandleSigusr2();
      return;
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGPIPE:
    case SIGSTKFLT:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGPWR:
    case SIGSYS:
      HandleProgramError(sig);
      return;
    default:
      m_ignoreCurrent = true;
      Log("Ignoring signal " + Describe(sig));
  }
}

void VardexSignalHandler::HandleTermination(int sig) {
  SetExit();
  Log("HandleTermination");
  std::string reason;
  if (sig == SIGINT) {
    reason = "interrupt signal";
  } else if (sig == SIGUSR1) {
    reason = "termination request from vardex_reset";
  } else {
    reason = Describe(sig) + " signal";
  }
  ToStderrAndRunLog(std::string("\n\n") + kStars + "\n**     Received " + reason + ", aborting.\n" + kStars + "\n\n");
}

void VardexSignalHandler::HandleProgramError(int sig) {
  SetExit();
  Log("HandleProgramError");
  // The buffer size comes from the crash-reason module; snprintf cuts the text to fit it.
  std::vector<char> reason(static_cast<size_t>(get_crash_buffer_size()));
  std::snprintf(reason.data(), reason.size(), "Caught signal %s (%d)", Describe(sig).c_str(), sig);
  std::cerr << "FATAL: " << reason.data() << "\n" << std::flush;
  set_crash_reason(reason.data());
  SetAbort(true);
  // Clearing hangDiagFirst makes Dump run the stack dump before the hang report.
  VardexDiagnostics::Instance().SetHangDiagFirst(false);
  // Runs on the signal thread; if a dump is already running on another thread, this call waits for
  // it to finish.
  VardexDiagnostics::Instance().Dump();
}

void VardexSignalHandler::HandleSigusr2() {
  SetExit();
  Log("HandleSigusr2");
  ToStderrAndRunLog(std::string("\n\n") + kStars + "\n" +
                    "**  Received external signal -- aborting vardex.        **\n"
                    "**  An issue has been detected with the vardex card.    **\n"
                    "**  Check /var/log/vardex_mond.log for details.         **\n" +
                    kStars + "\n\n\n");
  Log("****** vardex_mond alarm triggered  - check /var/log/vardex_mond.log for details");
}

void VardexSignalHandler::WaitSignalsUnmasked() {
  infra::MutexLock lock(m_mutex);
  while (m_masked) {
    Log("Signal handler: Signals are masked");
    const bool unmasked = m_unmaskCond.WaitFor(m_mutex, std::chrono::seconds(kUnmaskTimeoutSeconds),
                                               [this]() REQUIRES(m_mutex) { return !m_masked; });
    if (!unmasked) {
      Log("Timeout expired waiting for signals to become unmasked - aborting");
      m_exit = true;
      // Exit is always forced here; abort only if DisableAbort has not cleared it.
      if (m_abortAllowed) m_abort = true;
      return;
    }
    Log("Signal handler: Signals are unmasked");
  }
}

void VardexSignalHandler::LogIgnoredSignalInfo(int sig) {
  const int ppid = getppid();
  Log("Signal " + std::to_string(sig) + " has been configured to be ignored by the user");
  Log("  Parent pid is " + std::to_string(ppid));
  // Logs the parent process's stat line and command line.
  LogProcFile("Parent pid process info", "/proc/" + std::to_string(ppid) + "/stat");
  CatProcFile("cmdline");
}

void VardexSignalHandler::LogProcFile(const std::string& title, const std::string& path) {
  Log("  " + title + ":");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Log("  " + path + ": " + std::strerror(errno) + " failed");
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // cmdline separates its arguments with NUL bytes.
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  std::string joined;
  for (char c : text) {
    if (c == '\n') {
      joined += " ** ";
    } else {
      joined += c;
    }
  }
  Log("  " + joined);
}

void VardexSignalHandler::CatProcFile(const std::string& name) {
  LogProcFile(name, "/proc/" + std::to_string(getppid()) + "/" + name);
}

extern "C" void vardex_sighandler(int signum, siginfo_t* /*info*/, void* /*context*/) {
  // Runs in the faulting thread's signal context for the faults and SIGABRT; all the work happens
  // in HandleThreadDirectedSignal.
  VardexSignalHandler::Instance().HandleThreadDirectedSignal(signum);
}
