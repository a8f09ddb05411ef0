#include "infra/linux/infra_signal.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "infra/util/vardex_exception.h"

namespace infra {

// The live catcher of each signal number. The handler reads this table, so it
// is a table of lock-free atomics rather than a mutex-guarded one: a handler
// that took a mutex would deadlock when the signal lands on a thread that holds
// it, and locking is not async-signal-safe.
std::atomic<SignalCatcher*> g_sighandlers[SignalCatcher::kMaxSignal + 1];

static_assert(std::atomic<SignalCatcher*>::is_always_lock_free, "signal registry must be lock-free");

SignalCatcher::SignalCatcher(int signum) : m_signum(signum) {
  if (signum == SIGKILL || signum == SIGSTOP) INFRA_THROW("Signal ", signum, " can't be captured");
  if (static_cast<unsigned>(signum) > static_cast<unsigned>(kMaxSignal)) INFRA_THROW("Signal ", signum, " invalid");

  std::memset(&m_action, 0, sizeof(m_action));
  std::memset(&m_previousAction, 0, sizeof(m_previousAction));
  m_action.sa_sigaction = &SignalCatcher::SignalCatcherFunc;
  m_action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&m_action.sa_mask);

  // Claim the registry entry before installing the handler: a refused catcher
  // then leaves the live catcher's action untouched, and a signal delivered
  // right after installation always finds its catcher.
  SignalCatcher* expected = nullptr;
  if (!g_sighandlers[signum].compare_exchange_strong(expected, this)) {
    INFRA_THROW("Signal ", signum, " already has a handler");
  }
  if (sigaction(signum, &m_action, &m_previousAction) == -1) {
    const int err = errno;
    g_sighandlers[signum].store(nullptr);
    INFRA_THROW("Signal handler install failed: ", std::strerror(err));
  }
  m_installed = true;
}

SignalCatcher::~SignalCatcher() {
  if (m_installed) {
    (void)sigaction(m_signum, &m_previousAction, nullptr);
    m_installed = false;
  }
  SignalCatcher* self = this;
  g_sighandlers[m_signum].compare_exchange_strong(self, nullptr);
}

void SignalCatcher::Recover() { siglongjmp(m_recoveryPoint, m_signum); }

void SignalCatcher::SignalCatcherFunc(int signum, siginfo_t* /*info*/, void* /*context*/) {
  SignalCatcher* catcher = nullptr;
  if (signum >= 0 && signum <= kMaxSignal) catcher = g_sighandlers[signum].load();
  if (catcher != nullptr) catcher->Recover();
  INFRA_THROW("Signal ", signum, " has no handler");
}

SignalMasker::SignalMasker(int signum) : m_signum(signum) {
  std::memset(&m_savedAction, 0, sizeof(m_savedAction));
  m_savedAction.sa_handler = SIG_IGN;
  if (sigaction(signum, nullptr, &m_savedAction) == -1) {
    m_savedAction.sa_handler = SIG_IGN;
    return;
  }
  if (!(m_savedAction.sa_flags & SA_SIGINFO) && m_savedAction.sa_handler == SIG_IGN) return;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(signum, &ignore, nullptr) == -1) m_savedAction.sa_handler = SIG_IGN;
}

SignalMasker::~SignalMasker() {
  if ((m_savedAction.sa_flags & SA_SIGINFO) || m_savedAction.sa_handler != SIG_IGN) {
    (void)sigaction(m_signum, &m_savedAction, nullptr);
  }
}

}  // namespace infra
