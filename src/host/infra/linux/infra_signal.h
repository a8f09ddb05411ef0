// Scope-bound signal utilities of the infrastructure layer.
//
// infra::SignalCatcher turns one asynchronous signal into a jump back to a
// recovery point set by its owner, so that a blocking call can be abandoned
// when the signal arrives:
//
//   infra::SignalCatcher catcher(SIGALRM);
//   if (sigsetjmp(catcher.m_recoveryPoint, 1) != 0) { ... signal arrived ... }
//   ... guarded work ...
//
// Only one catcher per signal number may be alive in the process; a second one
// is refused with an infrastructure error. While the catcher lives, its handler
// is installed for the signal (all signals blocked while it runs); destruction
// puts the previous action back and frees the signal for the next catcher. The
// jump is only valid on the thread that set the recovery point and while that
// thread is still inside the catcher's scope.
//
// infra::SignalMasker makes the process ignore one signal for the length of a
// scope and restores the previous action at its end. It changes the
// process-wide disposition without a lock: two maskers of the same signal on
// different threads at once may restore in the wrong order.
//
// Errors are raised the infrastructure way ("INFRA error: " line on standard
// output, then infra::InfraException).
#pragma once

#include <csetjmp>
#include <csignal>

namespace infra {

class SignalCatcher {
 public:
  // Highest signal number a catcher can be registered for.
  static constexpr int kMaxSignal = 64;

  explicit SignalCatcher(int signum);
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Jumps to the recovery point with the signal number as sigsetjmp's result.
  [[noreturn]] void Recover();

  // Installed as the handler; information and context are not used.
  static void SignalCatcherFunc(int signum, siginfo_t* info, void* context);

  int signum() const { return m_signum; }

  // Set by the owner right after construction with sigsetjmp(..., 1), so that
  // the jump also restores the signal mask in force at that point.
  sigjmp_buf m_recoveryPoint;

 private:
  int m_signum;
  bool m_installed = false;
  struct sigaction m_action;
  struct sigaction m_previousAction;
};

class SignalMasker {
 public:
  explicit SignalMasker(int signum);
  ~SignalMasker();
  SignalMasker(const SignalMasker&) = delete;
  SignalMasker& operator=(const SignalMasker&) = delete;

 private:
  int m_signum;
  // Handler SIG_IGN means: nothing to restore.
  struct sigaction m_savedAction;
};

}  // namespace infra
