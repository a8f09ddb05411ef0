/*
 * Exercises SignalCatcher, which takes over one signal's handler for its lifetime and lets a
 * sigsetjmp on its recovery point resume after the signal arrives, and SignalMasker, which sets a
 * signal to ignored for its scope. CustomAction installs a counting handler, so each test can
 * check that the catcher or masker puts back exactly what was there before. CurrentHandler and
 * IsBlocked read the live disposition and thread mask. RaiseInside must take its sigsetjmp while
 * the catcher is alive, because the handler jumps back to that point, and sigsetjmp then returns
 * the signal number.
 */
#include <pthread.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "infra/linux/infra_signal.h"
#include "support/expect_infra_error.h"

namespace {

using infra::SignalCatcher;
using infra::SignalMasker;
using runfold_test::ExpectInfraError;

// Source tag that ExpectInfraError matches against each error raised in these tests.
const char kSource[] = "infra_signal";

// Counts CustomHandler calls; volatile sig_atomic_t keeps the handler's write visible to the test
// once raise returns.
volatile sig_atomic_t g_customHits = 0;
void CustomHandler(int) { g_customHits = g_customHits + 1; }

// Installs a plain handler for the test's length and puts the default back.
class CustomAction {
 public:
  // Saves the previous action in m_old so the destructor can restore it; the empty sa_mask blocks
  // no extra signals while the handler runs.
  explicit CustomAction(int signum) : m_signum(signum) {
    struct sigaction action = {};
    action.sa_handler = CustomHandler;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, &m_old);
  }
  ~CustomAction() { sigaction(m_signum, &m_old, nullptr); }

 private:
  int m_signum;
  struct sigaction m_old;
};

// A null new action makes sigaction a pure query, so this reads SIG_DFL, SIG_IGN or a handler
// address without changing anything.
void (*CurrentHandler(int signum))(int) {
  struct sigaction action = {};
  sigaction(signum, nullptr, &action);
  return action.sa_handler;
}

// A null set leaves the mask unchanged and only copies the calling thread's current mask into
// mask.
bool IsBlocked(int signum) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signum) == 1;
}

// Raises `signum` inside a catcher's scope; returns what sigsetjmp gave back.
int RaiseInside(SignalCatcher& catcher, int signum) {
  // volatile keeps the value assigned from sigsetjmp valid after the longjmp back into this frame.
  volatile int jumped = 0;
  // Passing 1 saves the signal mask so the jump back restores it; the first pass returns 0 and
  // raises, the jump back returns the nonzero signal number and skips raise.
  if ((jumped = sigsetjmp(catcher.m_recoveryPoint, 1)) == 0) {
    raise(signum);
  }
  return jumped;
}

TEST(SignalCatcherTest, RefusedSignals) {
  const struct {
    int signum;
    const char* message;
  } cases[] = {
      {9, "Signal 9 can't be captured"},
      {19, "Signal 19 can't be captured"},
      {65, "Signal 65 invalid"},
      {-1, "Signal -1 invalid"},
      {0, "Signal handler install failed: Invalid argument"},
      // Kept by the threads library for itself.
      {32, "Signal handler install failed: Invalid argument"},
  };
  // Each refused signal must throw from the constructor with its exact message, so the catcher
  // never finishes constructing.
  for (const auto& c : cases) {
    ExpectInfraError([&] { SignalCatcher catcher(c.signum); }, kSource, c.message);
  }
  // A refused install leaves the signal free for the next catcher.
  SignalCatcher ok(SIGUSR1);
}

TEST(SignalCatcherTest, CatchesAndRestores) {
  CustomAction custom(SIGALRM);
  // Two rounds show that a catcher's restore leaves the signal ready for a second catcher on the
  // same signal.
  for (int round = 0; round < 2; ++round) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    // SIGUSR2 is blocked before the catcher, so the check after the jump proves the restored mask
    // keeps blocks made earlier.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    {
      SignalCatcher catcher(SIGALRM);
      EXPECT_EQ(RaiseInside(catcher, SIGALRM), SIGALRM);
      // The jump restored the mask of the recovery point: the alarm is not
      // left blocked, and what was blocked stays blocked.
      EXPECT_FALSE(IsBlocked(SIGALRM));
      EXPECT_TRUE(IsBlocked(SIGUSR2));
    }
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    // After the catcher's scope the counting handler is back, and one raise must call it exactly
    // once.
    EXPECT_EQ(CurrentHandler(SIGALRM), &CustomHandler);
    const int before = g_customHits;
    raise(SIGALRM);
    EXPECT_EQ(g_customHits, before + 1);
  }
}

TEST(SignalCatcherTest, OneCatcherPerSignal) {
  CustomAction custom(SIGUSR1);
  {
    SignalCatcher first(SIGUSR1);
    // A second catcher on a signal that already has one throws; the message carries the numeric
    // value of SIGUSR1.
    ExpectInfraError([] { SignalCatcher second(SIGUSR1); }, kSource, "Signal 10 already has a handler");
    // The first one still owns the signal.
    EXPECT_EQ(RaiseInside(first, SIGUSR1), SIGUSR1);
    // Another signal is unaffected.
    SignalCatcher other(SIGUSR2);
    EXPECT_EQ(RaiseInside(other, SIGUSR2), SIGUSR2);
  }
  // Once both catchers are gone, the handler from before them is restored.
  EXPECT_EQ(CurrentHandler(SIGUSR1), &CustomHandler);
}

TEST(SignalCatcherTest, HandlerWithoutCatcherRaises) {
  // Calling the static handler directly, with no catcher registered for the signal, throws instead
  // of jumping.
  ExpectInfraError([] { SignalCatcher::SignalCatcherFunc(SIGUSR1, nullptr, nullptr); }, kSource,
                   "Signal 10 has no handler");
}

TEST(SignalMaskerTest, BrokenPipeBecomesAnError) {
  // Starts from the default action, which for SIGPIPE would end the process on the write below.
  ASSERT_EQ(CurrentHandler(SIGPIPE), SIG_DFL);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the read end makes the next write to fds[1] a broken pipe.
  close(fds[0]);
  {
    SignalMasker masker(SIGPIPE);
    // With SIGPIPE ignored, the write fails with EPIPE instead of delivering the signal.
    EXPECT_EQ(CurrentHandler(SIGPIPE), SIG_IGN);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  close(fds[1]);
  EXPECT_EQ(CurrentHandler(SIGPIPE), SIG_DFL);
}

TEST(SignalMaskerTest, RestoresAHandlerAndLeavesIgnoreAlone) {
  {
    CustomAction custom(SIGUSR2);
    {
      SignalMasker masker(SIGUSR2);
      raise(SIGUSR2);  // ignored
    }
    EXPECT_EQ(CurrentHandler(SIGUSR2), &CustomHandler);
  }
  // A signal that was already ignored before the masker stays ignored after it ends, rather than
  // being reset to default.
  signal(SIGUSR2, SIG_IGN);
  {
    SignalMasker masker(SIGUSR2);
    EXPECT_EQ(CurrentHandler(SIGUSR2), SIG_IGN);
  }
  EXPECT_EQ(CurrentHandler(SIGUSR2), SIG_IGN);
  // Puts the default back so later tests see SIGUSR2 untouched.
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
