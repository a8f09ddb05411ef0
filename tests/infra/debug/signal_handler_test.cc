// The process signal handler and its signal thread. Every case that starts
// the handler runs in a forked child (the handler blocks signals for the whole
// process and ends it), which reports through its exit status, standard
// output and error, and its system-log records.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/debug/debug_test_util.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/util/crash_reason.h"
#include "infra/util/vardex_run_log.h"
#include "support/assertion_matcher.h"

namespace {

using debug_test::ChildResult;
using debug_test::RunInChild;
using testing::HasSubstr;

// 58 stars frame the termination and card banners printed to standard error.
const std::string kStars(58, '*');

// Expected log and banner text is built from strsignal, so the test does not depend on the wording
// of the C library.
std::string Describe(int sig) { return strsignal(sig); }

// Child set-up: the diagnostics dump runs no tools, the run log writes into
// dir.
void PrepareChild(const std::string& dir) {
  VardexDiagnostics::Instance().Configure(0, false, false, false, false, false, dir);
  VardexRunLog::setLogDir(dir);
  VardexRunLog::Instance()->enableLogging();
}

// Sleeps on the main thread until the signal thread ends the process; a
// child that gets back from here failed.
int WaitForTheEnd() {
  // Waits 100 × 100 ms = 10 s; exit status 77 then marks a handler that never ended the process.
  for (int i = 0; i < 100; ++i) usleep(100 * 1000);
  return 77;
}

// Returns the first vardex_run_ file in dir, or "" when there is none, which makes the HasSubstr
// checks fail.
std::string RunLogOf(const runfold_test::TempDir& dir) {
  const auto files = debug_test::FilesWithPrefix(dir.path(), "vardex_run_");
  return files.empty() ? std::string() : runfold_test::ReadFile(dir.file(files.front()));
}

// Indexes of the messages, in the order given, must rise.
void ExpectInOrder(const ChildResult& r, const std::vector<std::string>& messages) {
  // Starting at -1 means the first message only has to be present. max keeps a missing message,
  // whose index is -1, from lowering the bar for the ones after it.
  int last = -1;
  for (const auto& m : messages) {
    const int at = r.IndexOf(m);
    EXPECT_GT(at, last) << "missing or out of order: " << m;
    last = std::max(last, at);
  }
}

// A termination signal ends the process with 128 + the signal number; SIGTERM (15) gives 143.
TEST(SignalThread, TerminationSignalsExitWith128PlusTheSignalAfterTheBanner) {
  struct Case {
    int sig;
    std::string reason;
  };
  // SIGINT and SIGUSR1 have fixed wording in the banner; the others use the strsignal text.
  const Case cases[] = {{SIGTERM, Describe(SIGTERM) + " signal"},
                        {SIGINT, "interrupt signal"},
                        {SIGHUP, Describe(SIGHUP) + " signal"},
                        {SIGUSR1, "termination request from vardex_reset"}};
  for (const Case& c : cases) {
    runfold_test::TempDir dir;
    const ChildResult r = RunInChild(
        [&] {
          PrepareChild(dir.path());
          VardexSignalHandler::Instance().Run(nullptr);
          // The handler thread receives the signal because the handler has blocked it for the rest
          // of the process.
          kill(getpid(), c.sig);
          return WaitForTheEnd();
        },
        30);
    const int status = 128 + c.sig;
    EXPECT_TRUE(r.ExitedWith(status)) << c.sig << " status " << r.status;
    // Standard error must hold exactly this banner and nothing else.
    const std::string banner =
        "\n\n" + kStars + "\n**     Received " + c.reason + ", aborting.\n" + kStars + "\n\n";
    EXPECT_EQ(r.err, banner) << c.sig;
    EXPECT_THAT(RunLogOf(dir), HasSubstr("**     Received " + c.reason + ", aborting.")) << c.sig;
    ExpectInOrder(r, {"Signal handler thread started",
                      "Caught " + Describe(c.sig) + "(" + std::to_string(c.sig) + ") ***********************************",
                      "HandleTermination", "Signal handler: Got exit",
                      "vardex_reset is disabled - exiting with error code " + std::to_string(status) +
                          " in signal handler"});
    // Only the SIGUSR1 path logs that the reset was disabled.
    EXPECT_EQ(r.IndexOf("Disabled vardex_reset") >= 0, c.sig == SIGUSR1) << c.sig;
  }
}

// SIGUSR2 is treated as a card alarm and always ends the process with status 140.
TEST(SignalThread, CardMonitorAlarmExitsWith140) {
  runfold_test::TempDir dir;
  const ChildResult r = RunInChild([&] {
    PrepareChild(dir.path());
    VardexSignalHandler::Instance().Run(nullptr);
    kill(getpid(), SIGUSR2);
    return WaitForTheEnd();
  });
  EXPECT_TRUE(r.ExitedWith(140)) << r.status;
  const std::string banner = "\n\n" + kStars +
                             "\n"
                             "**  Received external signal -- aborting vardex.        **\n"
                             "**  An issue has been detected with the vardex card.    **\n"
                             "**  Check /var/log/vardex_mond.log for details.         **\n" +
                             kStars + "\n\n\n";
  EXPECT_EQ(r.err, banner);
  EXPECT_THAT(RunLogOf(dir), HasSubstr("**  An issue has been detected with the vardex card.    **"));
  ExpectInOrder(r, {"HandleSigusr2",
                    "****** vardex_mond alarm triggered  - check /var/log/vardex_mond.log for details",
                    "vardex_reset is disabled - exiting with error code 140 in signal handler"});
}

// SIGPIPE (13) is a program error. With abort allowed, the boards are marked and the process
// aborts; with abort disabled, it exits with 128 + 13 = 141 and skips the marking.
TEST(SignalThread, ProgramErrorSignalAbortsUnlessAbortIsDisabled) {
  for (bool abortAllowed : {true, false}) {
    runfold_test::TempDir dir;
    const ChildResult r = RunInChild([&] {
      PrepareChild(dir.path());
      if (!abortAllowed) VardexSignalHandler::Instance().DisableAbort();
      VardexSignalHandler::Instance().Run(nullptr);
      kill(getpid(), SIGPIPE);
      return WaitForTheEnd();
    });
    EXPECT_THAT(r.err, HasSubstr("FATAL: Caught signal " + Describe(SIGPIPE) + " (13)\n"));
    EXPECT_GE(r.IndexOf("HandleProgramError"), 0);
    if (abortAllowed) {
      EXPECT_TRUE(r.Signaled() && WTERMSIG(r.status) == SIGABRT) << r.status;
      ExpectInOrder(r, {"vsh mark for reset:", "Signal handler: Got exit", "vardex_reset is disabled - aborting"});
    } else {
      EXPECT_TRUE(r.ExitedWith(141)) << r.status;
      EXPECT_EQ(r.IndexOf("vsh mark for reset:"), -1);
      EXPECT_GE(r.IndexOf("vardex_reset is disabled - exiting with error code 141 in signal handler"), 0);
    }
  }
}

// Faults on two workers: the first is handed to the signal thread, which
// marks the boards, calls the reset action (slowly) and aborts; the second
// faults meanwhile. Neither worker ever gets past its fault.
TEST(SignalThread, FaultOnAWorkerIsReportedAndAbortsWhileFaultingThreadsPark) {
  runfold_test::TempDir dir;
  const ChildResult r = RunInChild([&] {
    PrepareChild(dir.path());
    auto& handler = VardexSignalHandler::Instance();
    VardexSignalHandler::HardwareHooks hooks;
    // Two boards are selected, so the marking hook must print "marked 2".
    hooks.selectedBoards = [] { return std::vector<int32_t>{3, 5}; };
    hooks.markForReset = [](const std::vector<int32_t>& boards, std::string&) {
      std::printf("marked %zu\n", boards.size());
      std::fflush(stdout);
    };
    handler.SetHardwareHooks(hooks);
    // The reset action gets status 139 (128 + SIGSEGV 11) and the abort flag set, and by then the
    // crash reason has been filled in.
    handler.Run([](int status, bool abortFlag) {
      const char* reason = get_crash_reason();
      std::printf("reset action %d %d [%s]\n", status, abortFlag ? 1 : 0, reason ? reason : "");
      std::fflush(stdout);
      // The 800 ms sleep keeps the signal thread busy while the second worker faults 200 ms after
      // the first.
      usleep(800 * 1000);
    });
    auto fault = [](const char* name) {
      // The faulting thread is parked by the handler and never returns from raise, so "resumed"
      // must never appear.
      raise(SIGSEGV);
      std::printf("resumed %s\n", name);
      std::fflush(stdout);
    };
    std::thread first(fault, "first");
    usleep(200 * 1000);
    std::thread second(fault, "second");
    // Both workers are detached because they never end and cannot be joined.
    first.detach();
    second.detach();
    return WaitForTheEnd();
  });
  EXPECT_TRUE(r.Signaled() && WTERMSIG(r.status) == SIGABRT) << r.status;
  EXPECT_THAT(r.err, HasSubstr("FATAL: Caught signal " + Describe(SIGSEGV) + " (11)\n"));
  EXPECT_THAT(r.out, HasSubstr("marked 2\n"));
  EXPECT_THAT(r.out, HasSubstr("reset action 139 1 [Caught signal " + Describe(SIGSEGV) + " (11)]\n"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("resumed")));
  // Only one thread-directed fault is handed to the signal thread; the second worker parks without
  // being reported.
  EXPECT_EQ(r.CountContaining("Signal handler thread: handling thread directed signal " + Describe(SIGSEGV) +
                              " generated by thread 0x"),
            1);
  ExpectInOrder(r, {"HandleProgramError", "vsh mark for reset: 3 5", "Signal handler: Got exit",
                    "vardex_reset is disabled - aborting"});
}

// A hardware hook that throws: the error is logged and the exit path with
// the reset action still runs (no end through terminate()).
TEST(SignalThread, ThrowingHardwareHookIsLoggedAndTheExitPathStillRuns) {
  struct Case {
    bool selectThrows;
    const char* logged;
  };
  const Case cases[] = {
      {true, "ERROR: Signal handler: selecting the boards failed: no board table"},
      {false, "ERROR: Signal handler: marking the boards for reset failed: no board table"},
  };
  for (const Case& c : cases) {
    runfold_test::TempDir dir;
    const ChildResult r = RunInChild([&] {
      PrepareChild(dir.path());
      auto& handler = VardexSignalHandler::Instance();
      VardexSignalHandler::HardwareHooks hooks;
      // c is captured by reference and stays valid, because RunInChild returns only after the
      // child has ended.
      hooks.selectedBoards = [&]() -> std::vector<int32_t> {
        if (c.selectThrows) throw std::runtime_error("no board table");
        return {4};
      };
      hooks.markForReset = [](const std::vector<int32_t>&, std::string&) {
        throw std::runtime_error("no board table");
      };
      handler.SetHardwareHooks(hooks);
      handler.Run([](int status, bool abortFlag) {
        std::printf("reset action %d %d\n", status, abortFlag ? 1 : 0);
        std::fflush(stdout);
      });
      kill(getpid(), SIGPIPE);
      return WaitForTheEnd();
    });
    EXPECT_TRUE(r.Signaled() && WTERMSIG(r.status) == SIGABRT) << r.status;
    // Whichever hook throws, the reset action still runs exactly once, with 141 and the abort flag
    // set.
    EXPECT_EQ(r.out, "reset action 141 1\n") << c.logged;
    EXPECT_THAT(r.err, testing::Not(HasSubstr("terminate called")));
    ExpectInOrder(r, {"HandleProgramError", c.logged, "Signal handler: Got exit", "vardex_reset is disabled - aborting"});
  }
}

// With the reset flag set, SIGHUP (1) runs the reset action with status 129 and the abort flag
// clear, and the process still aborts.
TEST(SignalThread, ResetFlagRunsTheResetActionThenAborts) {
  const ChildResult r = RunInChild([&] {
    runfold_test::TempDir dir;
    PrepareChild(dir.path());
    auto& handler = VardexSignalHandler::Instance();
    handler.Run([](int status, bool abortFlag) {
      std::printf("reset action %d %d\n", status, abortFlag ? 1 : 0);
      std::fflush(stdout);
    });
    handler.SetReset(true);
    kill(getpid(), SIGHUP);
    return WaitForTheEnd();
  });
  EXPECT_TRUE(r.Signaled() && WTERMSIG(r.status) == SIGABRT) << r.status;
  EXPECT_EQ(r.out, "reset action 129 0\n");
  EXPECT_GE(r.IndexOf("Signal handler: Running vardex_reset with abort set to 0"), 0);
}

// SIGCHLD and signal 40 are logged and ignored, each followed by a reset to 0. Only the SIGTERM
// afterwards ends the process, with status 143.
TEST(SignalThread, IgnoredSignalsLeaveTheProcessRunning) {
  const ChildResult r = RunInChild([&] {
    runfold_test::TempDir dir;
    PrepareChild(dir.path());
    VardexSignalHandler::Instance().Run(nullptr);
    // Pauses long enough for each signal to be taken before the next one
    // (pending signals are taken lowest number first).
    kill(getpid(), SIGCHLD);
    usleep(300 * 1000);
    kill(getpid(), 40);
    usleep(300 * 1000);
    std::printf("alive\n");
    std::fflush(stdout);
    kill(getpid(), SIGTERM);
    return WaitForTheEnd();
  });
  EXPECT_TRUE(r.ExitedWith(143)) << r.status;
  EXPECT_EQ(r.out, "alive\n");
  ExpectInOrder(r, {"Ignoring signal " + Describe(SIGCHLD), "Resetting signal to 0", "Ignoring signal " + Describe(40),
                    "HandleTermination"});
  // One reset line is logged for each ignored signal.
  EXPECT_EQ(r.CountContaining("Resetting signal to 0"), 2);
}

TEST(SignalThread, SignalTheUserChoseToIgnoreIsLoggedWithTheParentsProcessEntries) {
  const ChildResult r = RunInChild([&] {
    runfold_test::TempDir dir;
    PrepareChild(dir.path());
    auto& handler = VardexSignalHandler::Instance();
    // A signal the user chose to ignore is logged along with details of the parent process instead
    // of ending the process. The later SIGINT then exits with 130.
    handler.SetIgnoredSignal(SIGTERM);
    handler.Run(nullptr);
    kill(getpid(), SIGTERM);
    usleep(300 * 1000);
    kill(getpid(), SIGINT);
    return WaitForTheEnd();
  });
  EXPECT_TRUE(r.ExitedWith(130)) << r.status;
  // The child's parent is this test process, so its pid is the expected parent pid.
  const std::string ppid = std::to_string(getpid());
  ExpectInOrder(r, {"User has configured vardex to ignoring signal 15",
                    "Signal 15 has been configured to be ignored by the user", "  Parent pid is " + ppid,
                    "  Parent pid process info:", "  cmdline:", "Resetting signal to 0", "HandleTermination"});
  const int info = r.IndexOf("  Parent pid process info:");
  ASSERT_GE(info, 0);
  // The record after the info header begins with the parent pid and an opening parenthesis.
  EXPECT_THAT(r.syslog.at(static_cast<size_t>(info) + 1), testing::StartsWith("  " + ppid + " ("));
  const int cmdline = r.IndexOf("  cmdline:");
  ASSERT_GE(cmdline, 0);
  EXPECT_THAT(r.syslog.at(static_cast<size_t>(cmdline) + 1), HasSubstr("infra_debug_signal_handler_test"));
  EXPECT_EQ(r.CountContaining("HandleTermination"), 1) << "only the interrupt ends the process";
}

TEST(SignalThread, OpenMaskBracketsHoldTheSignalBack) {
  const ChildResult r = RunInChild([&] {
    runfold_test::TempDir dir;
    PrepareChild(dir.path());
    auto& handler = VardexSignalHandler::Instance();
    handler.Run(nullptr);
    // MaskSignals returns the nesting depth, here 1 and then 2. A SIGTERM caught while the depth
    // is above zero is held back until the last UnmaskSignals, and only then does termination run
    // with status 143.
    const int outer = handler.MaskSignals();
    const int inner = handler.MaskSignals();
    kill(getpid(), SIGTERM);
    usleep(300 * 1000);
    const int stillOpen = handler.UnmaskSignals();
    usleep(200 * 1000);
    std::printf("alive %d %d %d\n", outer, inner, stillOpen);
    std::fflush(stdout);
    (void)handler.UnmaskSignals();
    return WaitForTheEnd();
  });
  EXPECT_TRUE(r.ExitedWith(143)) << r.status;
  EXPECT_EQ(r.out, "alive 1 2 1\n");
  ExpectInOrder(r, {"Caught " + Describe(SIGTERM) + "(15) ***********************************",
                    "Signal handler: Signals are masked", "Signal handler: Signals are unmasked", "HandleTermination"});
}

TEST(SignalThread, StopEndsTheThreadWithoutEndingTheProcess) {
  const ChildResult r = RunInChild([&] {
    VardexSignalHandler::Instance().Run(nullptr);
    // Stop makes the thread catch SIGUSR1 with the exit flag set and return without taking the
    // exit path, so the process goes on and IsExiting reports true.
    VardexSignalHandler::Instance().Stop();
    return VardexSignalHandler::Instance().IsExiting() ? 0 : 1;
  });
  EXPECT_TRUE(r.ExitedWith(0)) << r.status;
  ExpectInOrder(r, {"Caught " + Describe(SIGUSR1) + "(10) ***********************************",
                    "Caught SIGUSR1 and exit is true - Exiting signal handler thread"});
  EXPECT_EQ(r.IndexOf("Signal handler: Got exit"), -1);
}

TEST(SignalThread, FaultAfterStopEndsTheProcessWithTheSignal) {
  // After Stop, a fault raised on a worker ends the process with that same signal instead of
  // parking the thread.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    const ChildResult r = RunInChild(
        [&] {
          VardexSignalHandler::Instance().Run(nullptr);
          VardexSignalHandler::Instance().Stop();
          // On a worker, as a fault would come: with the handler left in place
          // it would park there for ever.
          std::thread worker([sig] { raise(sig); });
          worker.join();
          return 0;
        },
        10);
    EXPECT_TRUE(r.Signaled() && WTERMSIG(r.status) == sig) << Describe(sig) << " status " << r.status;
  }
}

TEST(SignalBlocking, OnlyTheMainThreadMayBlockTheHandledSet) {
  const ChildResult r = RunInChild([] {
    std::thread other([] { usleep(500 * 1000); });
    // BlockSignals asserts that only one thread runs, and it leaves the mask unchanged when the
    // assertion fails.
    ExpectAssertion([] { VardexSignalHandler::BlockSignals(); },
                    "-- getNumRunningThreads() == 1 -- Cannot start VardexSignalHandler - 2 threads are currently "
                    "running but only 1 thread (main) is allowed");
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    const bool nothingBlocked = sigismember(&mask, SIGTERM) == 0;
    other.join();
    // Exit code 2 reports a failed expectation inside the child, and 1 reports SIGTERM blocked
    // despite the assertion.
    return testing::Test::HasFailure() ? 2 : (nothingBlocked ? 0 : 1);
  });
  EXPECT_TRUE(r.ExitedWith(0)) << r.status << r.err;
}

TEST(SignalBlocking, HandledSetLeavesFaultsAbortAndThreeQuietSignalsUnblocked) {
  const ChildResult r = RunInChild([] {
    VardexSignalHandler::BlockSignals();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // The child's exit code names the wrong signal: the signal itself when it is wrongly blocked,
    // and 100 + the signal when it is wrongly left open.
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGURG, SIGWINCH, SIGIO})
      if (sigismember(&mask, sig) == 1) return sig;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGXCPU,
                    SIGPROF, SIGPWR, SIGSYS, 40, 64})
      if (sigismember(&mask, sig) != 1) return 100 + sig;
    return 0;
  });
  EXPECT_TRUE(r.ExitedWith(0)) << "wrongly masked or unmasked signal: " << WEXITSTATUS(r.status);
}

TEST(SignalHandlerFlags, MaskCountsAndPolicies) {
  // A local instance is used without Run, so only its flags and counters are exercised.
  VardexSignalHandler handler;
  std::thread([&] {
    EXPECT_EQ(handler.MaskSignals(), 1);
    EXPECT_EQ(handler.MaskSignals(), 2);
    EXPECT_EQ(handler.UnmaskSignals(), 1);
    EXPECT_EQ(handler.UnmaskSignals(), 0);
  }).join();

  handler.SetReset(true);
  handler.DisableReset();
  handler.SetReset(false);
  // Once SetReset(true) has been called before DisableReset, a later SetReset(false) does not
  // clear the flag.
  EXPECT_TRUE(handler.RunReset()) << "a set reset flag stays after DisableReset";
  handler.SetAbort(true);
  EXPECT_TRUE(handler.IsAborting());
  VardexSignalHandler other;
  // After DisableAbort, SetAbort(true) has no effect.
  other.DisableAbort();
  other.SetAbort(true);
  EXPECT_FALSE(other.IsAborting());

  VardexSignalHandler never;
  never.Stop();
  // Stop on an instance that never ran does not set the exiting flag.
  EXPECT_FALSE(never.IsExiting()) << "Stop without Run does nothing";
  EXPECT_EQ(&VardexSignalHandler::Instance(), &VardexSignalHandler::Instance());
}

}  // namespace
