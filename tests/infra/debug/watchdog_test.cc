// The watchdog: configuration, registration, its thread, and faults in a
// child process with short time-outs (poll 1 s, active 2 s).
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/activity_monitor.h"
#include "infra/debug/stack_dump.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/debug/watchdog.h"
#include "infra/linux/system_info.h"
#include "infra/util/vardex_run_log.h"

namespace {

using debug_test::FilesWithPrefix;
using debug_test::RunInChild;
using debug_test::SyslogCapture;
using runfold_test::TempDir;

// Polled every second, with both time-outs `timeout` seconds; the rest as
// each test sets it.
WatchDog::Config Watching(std::vector<std::string> monitors, uint32_t timeout) {
  // Only the two time-outs and the monitor list are set here. pollInterval keeps the Config
  // default, which the configuration log checked below expects to be 1.
  WatchDog::Config config;
  config.activeTimeout = timeout;
  config.idleTimeout = timeout;
  config.monitors = std::move(monitors);
  return config;
}

// WatchDog is one process-wide instance, so each test starts from Reset. TearDown calls Exit
// before Reset so that a thread started with Run stops before its state is cleared.
class WatchDogTest : public ::testing::Test {
 protected:
  void SetUp() override { WatchDog::Instance().Reset(); }
  void TearDown() override {
    WatchDog::Instance().Exit();
    WatchDog::Instance().Reset();
  }
};

TEST_F(WatchDogTest, ConfigureCorrectsInconsistentTimeouts) {
  // Each case gives poll, active and idle in seconds, the active time-out Configure should settle
  // on, and the warnings expected in order on stderr and in syslog.
  struct Case {
    uint32_t poll, active, idle;
    uint32_t wantActive;
    std::vector<std::string> warnings;
  } cases[] = {
      {5, 12, 3, 10,
       {"WARNING: Configuration parameter watchdog-idle-timeout must be >= watchdog-metric-poll-time - setting "
        "watchdog-idle-timeout to 5",
        "WARNING: Configuration parameter watchdog-active-timeout must be a multiple of watchdog-metric-poll-time - "
        "setting watchdog-active-timeout to 10"}},
      {5, 3, 10, 5,
       {"WARNING: Configuration parameter watchdog-active-timeout must be >= watchdog-poll-interval - setting "
        "watchdog-active-timeout to 5"}},
      {4, 8, 6, 8,
       {"WARNING: Configuration parameter watchdog-idle-timeout must be a multiple of watchdog-metric-poll-time - "
        "setting watchdog-idle-timeout to 4"}},
      {0, 7, 3, 7, {}},
  };
  // Worked cases: with poll 5, idle 3 is raised to 5 and active 12 rounds down to 10. With poll 5,
  // active 3 is raised to 5. With poll 4, idle 6 rounds down to 4 and active 8 is kept. With poll
  // 0, no correction is expected at all.
  for (const auto& c : cases) {
    // Reset in each case so one case's corrected values do not carry into the next.
    WatchDog::Instance().Reset();
    SyslogCapture log;
    // Stderr is captured around Configure only, so err holds exactly what it printed.
    testing::internal::CaptureStderr();
    WatchDog::Config config;
    config.pollInterval = c.poll;
    config.activeTimeout = c.active;
    config.idleTimeout = c.idle;
    // Memory and id limits are fixed here; they play no part in the time-out corrections.
    config.freeMemThreshold = 1;
    config.maxMemLimit = 2;
    config.maxWatchDogIds = 8;
    config.exitOnHang = true;
    WatchDog::Instance().Configure(config);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    for (const auto& w : c.warnings) {
      want += w + "\n";
      EXPECT_TRUE(log.Contains(w)) << w;
    }
    // Exact equality means each warning appears once, newline-terminated, in the listed order,
    // with nothing else on stderr.
    EXPECT_EQ(err, want) << c.poll << "/" << c.active << "/" << c.idle;
    EXPECT_EQ(WatchDog::Instance().ActiveTimeout(), c.wantActive);
  }
  // With verboseLogging the whole configuration is logged. The unset maxMemLimit shows as
  // 18446744073709551615, the largest uint64_t, and freeMemThreshold appears as given.
  SyslogCapture log;
  WatchDog::Instance().Reset();
  WatchDog::Config config = Watching({}, 600);
  config.freeMemThreshold = 2147483648ull;
  config.maxWatchDogIds = 8;
  config.exitOnHang = true;
  config.verboseLogging = true;
  WatchDog::Instance().Configure(config);
  EXPECT_TRUE(log.Contains("WatchDog configuration - pollInterval=1 activeTimeout=600, idleTimeout=600 "
                           "freeMemThreshold=2147483648 maxMemLimit=18446744073709551615, verboseLogging=1"));
}

TEST_F(WatchDogTest, MonitorNamesChooseTheMonitors) {
  WatchDog& wd = WatchDog::Instance();
  // OTHER matches no monitor and adds nothing. THREADS and IO are folded into one activity monitor
  // ahead of the memory monitor, so exactly two monitors result.
  WatchDog::Config config = Watching({"THREADS", "IO", "MEMORY", "OTHER"}, 600);
  config.maxWatchDogIds = 8;
  config.exitOnHang = true;
  wd.Configure(config);
  ASSERT_EQ(wd.Monitors().size(), 2u);
  auto* activity = dynamic_cast<ActivityMonitor*>(wd.Monitors()[0]);
  ASSERT_NE(activity, nullptr);
  ASSERT_EQ(activity->Members().size(), 2u);
  EXPECT_EQ(activity->Members()[0], wd.ThreadMonitor());
  EXPECT_EQ(activity->Members()[1], wd.IOMonitor());
  EXPECT_EQ(wd.Monitors()[1]->Name(), "Memory");
  // The memory monitor's own /proc reads were counted already.
  const uint64_t before = wd.IOMonitor()->IgnorableBytes();
  EXPECT_GT(before, 0u);
  // The increments add to the IO monitor's counter, so 5 + 7 raises it by 12 from whatever the
  // memory monitor's reads had already added.
  wd.IncrementIgnorableBytesRead(5);
  wd.IncrementIgnorableBytesRead(7);
  EXPECT_EQ(wd.IOMonitor()->IgnorableBytes(), before + 12);

  // Reset lets the same instance be configured again with another monitor list.
  wd.Reset();
  config = Watching({"IO_THREADS"}, 600);
  config.maxWatchDogIds = 8;
  config.exitOnHang = true;
  wd.Configure(config);
  EXPECT_NE(wd.IOMonitor(), nullptr) << "IO wins over THREADS";
  EXPECT_EQ(wd.ThreadMonitor(), nullptr);

  wd.Reset();
  // An empty monitor list still yields a first monitor; with no members it reports no fault even
  // at the full 600 s.
  config = Watching({}, 600);
  config.maxWatchDogIds = 8;
  config.exitOnHang = true;
  wd.Configure(config);
  EXPECT_FALSE(wd.Monitors()[0]->DetectFault(600)) << "an activity monitor without members never faults";
}

TEST_F(WatchDogTest, RegistrationWithoutAThreadMonitorWatchesNothing) {
  WatchDog& wd = WatchDog::Instance();
  // Before Configure there is no thread monitor: Register returns 0, Checkin and Deregister have
  // no visible effect, and the id is not alive.
  EXPECT_EQ(wd.Register("early", 0, true), 0u);
  wd.Checkin(0);
  wd.Deregister(0);
  EXPECT_FALSE(wd.IsAlive(0));

  WatchDog::Config config = Watching({"THREADS"}, 600);
  config.maxWatchDogIds = 8;
  config.exitOnHang = true;
  wd.Configure(config);
  // Ids are handed out in registration order from 0, whether through the free functions or through
  // RegisterNoThread.
  const uint32_t a = WatchDogRegister("a");
  const uint32_t b = wd.RegisterNoThread("b", 77);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_TRUE(wd.IsAlive(b));
  WatchDogCheckin(a);
  WatchDogDeregister(a);
  EXPECT_FALSE(wd.IsAlive(a));
  // A null name is rejected with std::logic_error instead of being registered.
  EXPECT_THROW((void)WatchDogRegister(nullptr), std::logic_error);
}

TEST_F(WatchDogTest, ExitStopsTheThreadWithinACycle) {
  SyslogCapture log;
  WatchDog& wd = WatchDog::Instance();
  wd.Exit();  // before Run: just sets the flag
  wd.Exit();
  // Reset comes between the two Exit calls and Configure/Run, so the thread starts from a fresh
  // state.
  wd.Reset();
  WatchDog::Config config = Watching({"THREADS"}, 2);
  config.maxWatchDogIds = 8;
  wd.Configure(config);
  wd.Run();
  // 1.5 s is past one 1 s poll, so the thread has counted at least one elapsed second when Exit is
  // called.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  wd.Exit();
  // Exit is expected to return in under 900 ms, less than one poll interval, so it does not wait
  // out the thread's next poll.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(wd.Exiting());
  EXPECT_GE(wd.ElapsedSeconds(), 1u);
  EXPECT_TRUE(log.Contains("WatchDog thread started"));
  EXPECT_TRUE(log.Contains("WatchDog thread notified to exit"));
  EXPECT_TRUE(log.Contains("Exiting WatchDogThread"));
}

TEST_F(WatchDogTest, HangReportDescribesTheWatchdogAndItsMonitors) {
  WatchDog& wd = WatchDog::Instance();
  WatchDog::Config config = Watching({"THREADS", "IO", "MEMORY"}, 2);
  config.maxWatchDogIds = 8;
  config.exitOnHang = true;
  wd.Configure(config);
  (void)wd.Register("worker", 0, true);
  std::ostringstream os;
  // Register was called but Run never was, so the report is expected to show m_elapsedSeconds 0.
  wd.DumpHangInfo(os);
  const std::string r = os.str();
  // rfind with position 0 can only match at the start, so this checks the report begins with this
  // header. The indentation shows nesting: the activity monitor's members sit at six spaces and
  // the memory monitor at four.
  EXPECT_EQ(r.rfind("WatchDog debug: \n  poll interval: 1\n  active interval: 2\n  exit watchdog thread: 0\n"
                    "  exit on hang: 1\n  WatchDog resources monitored:\n    ActivityMonitor debug: \n",
                    0),
            0u)
      << r;
  for (const char* part : {"      ThreadActivityMonitor debug: ", "      IOActivityMonitor debug: ",
                           "    MemoryMonitor debug: ", "worker", "  m_threadMon: 0x", "  m_ioMon: 0x",
                           "  m_elapsedSeconds: 0\n"}) {
    EXPECT_NE(r.find(part), std::string::npos) << part;
  }
}

TEST_F(WatchDogTest, ManyThreadsCheckInWhileTheWatchdogRuns) {
  WatchDog& wd = WatchDog::Instance();
  WatchDog::Config config = Watching({"THREADS"}, 2);
  config.maxWatchDogIds = 8388608;
  wd.Configure(config);
  wd.Run();
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    // Each thread checks in without pause for 2.5 s, longer than the 2 s active time-out, so only
    // these check-ins keep the thread monitor from seeing a hang. An empty name is accepted.
    ts.emplace_back([&wd] {
      const uint32_t id = wd.Register("", 0, true);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
      while (std::chrono::steady_clock::now() < end) wd.Checkin(id);
      wd.Deregister(id);
    });
  }
  for (auto& t : ts) t.join();
  wd.Exit();
  // Once every thread has deregistered, the thread monitor counts no active ids.
  EXPECT_EQ(wd.ThreadMonitor()->NumActive(), 0);
}

// ---- Faults in a child process -------------------------------------------

struct FaultSetup {
  // dir is declared first so it exists when the following members build paths from it. logDir ends
  // in '/' because the expected messages join it directly to file prefixes.
  TempDir dir;
  std::string logDir = dir.path() + "/";
  std::string regTool = dir.file("regs");
  std::string stackTool = dir.file("stack");
  FaultSetup() {
    // Both tools are small scripts that echo their first argument, so the diagnostics that run
    // them finish at once with known output.
    debug_test::WriteTool(regTool, "echo \"registers $1\"\n");
    debug_test::WriteTool(stackTool, "echo \"#0 thread stacks of $1\"\n");
  }
  // This is called inside the child, so the log directory and tool overrides change only the child
  // process.
  void Prepare() const {
    VardexRunLog::setLogDirOverride(logDir, true);
    VardexDiagnostics::Instance().SetRegisterToolForTesting(regTool);
    SetStackToolForTesting(stackTool);
  }
};

TEST(WatchDogFaultTest, HangWithExitOnHangEndsTheProcessAfterTheDiagnostics) {
  FaultSetup s;
  // The child sleeps 30 s, and the watchdog is expected to end it by a signal long before;
  // timedOut would mean it never did.
  const auto r = RunInChild([&] {
    s.Prepare();
    WatchDog& wd = WatchDog::Instance();
    WatchDog::Config config = Watching({"THREADS"}, 2);
    config.maxWatchDogIds = 64;
    config.exitOnHang = true;
    wd.Configure(config);
    wd.Run();
    (void)wd.Register("stuck", 0, true);  // never checks in
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  });
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(r.Signaled()) << "ends abnormally; stderr:\n" << r.err;
  const std::string fault =
      "The VARDEX WatchDog service has detected a fault: Hang detected - there has been no system activity for 2 "
      "seconds\n    No thread activity for 2 seconds\n";
  // The fault text must stand on its own lines. Each later search starts from the previous match,
  // which enforces the order: fault, dump, hang file, exception.
  const size_t faultAt = r.err.find("\n" + fault + "\n");
  ASSERT_NE(faultAt, std::string::npos) << r.err;
  const size_t dumpAt = r.err.find("Dumping diagnostics....\n", faultAt);
  const size_t hangAt = r.err.find("Hang diagnostic saved to " + s.logDir + "hang_diag_", dumpAt);
  const size_t throwAt = r.err.find(
      "Exception thrown in src/host/infra/debug/watchdog line 284 -- The VARDEX WatchDog service is resetting VARDEX\n",
      hangAt);
  EXPECT_NE(dumpAt, std::string::npos);
  EXPECT_NE(hangAt, std::string::npos);
  EXPECT_NE(throwAt, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("VARDEX registers saved to " + s.logDir + "vardex_info_"), std::string::npos);

  // One replay file, one info file and one hang report are expected for the single fault.
  EXPECT_EQ(FilesWithPrefix(s.dir.path(), "vardex_replay_").size(), 1u);
  EXPECT_EQ(FilesWithPrefix(s.dir.path(), "vardex_info_").size(), 1u);
  const auto hang = FilesWithPrefix(s.dir.path(), "hang_diag_");
  ASSERT_EQ(hang.size(), 1u);
  const std::string report = runfold_test::ReadFile(s.dir.file(hang[0]));
  EXPECT_NE(report.find("\nDumping WatchDog\nWatchDog debug: "), std::string::npos) << report;
  EXPECT_NE(report.find("stuck"), std::string::npos);
  // The stack dump file is checked only outside Docker.
  if (!infra::RunningInDocker()) {
    EXPECT_EQ(FilesWithPrefix(s.dir.path(), "pstack_").size(), 1u);
  }
  // The diagnostics run while exceptions are only logged, then the fault is
  // raised and reported normally.
  EXPECT_GE(r.IndexOf("WatchDog thread started"), 0);
  EXPECT_GE(r.IndexOf("The VARDEX WatchDog service has detected a fault: Hang detected - there has been no system "
                      "activity for 2 seconds"),
            0);
  EXPECT_GE(r.CountContaining("Dump finished"), 1);
}

TEST(WatchDogFaultTest, HangWithoutExitOnHangWarnsAndGoesOn) {
  FaultSetup s;
  const auto r = RunInChild([&] {
    s.Prepare();
    WatchDog& wd = WatchDog::Instance();
    WatchDog::Config config = Watching({"THREADS", "IO"}, 2);
    config.maxWatchDogIds = 64;
    wd.Configure(config);
    wd.Run();
    (void)wd.Register("stuck", 0, true);
    // 7.5 s spans several 2 s time-outs after the thread starts, so the hang is detected at least
    // once and the watchdog keeps running until Exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    wd.Exit();
    return 0;
  });
  // Without exitOnHang the child ends normally. The fault is only printed as a WARNING, naming
  // both the thread and the I/O inactivity.
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  EXPECT_NE(r.err.find("WARNING: The VARDEX WatchDog service has detected a fault: Hang detected - there has been no "
                       "system activity for 2 seconds\n    No thread activity for 2 seconds\n    No I/O activity "
                       "detected for 2 seconds\n"),
            std::string::npos)
      << r.err;
  // No diagnostics are dumped and no hang report file is written when the process is not reset.
  EXPECT_EQ(r.err.find("Dumping diagnostics"), std::string::npos);
  EXPECT_TRUE(FilesWithPrefix(s.dir.path(), "hang_diag_").empty());
  EXPECT_GE(r.CountContaining("WatchDog Thread: 1 threads registered, 1 did not checkin"), 1);
}

TEST(WatchDogFaultTest, LowMemoryEndsTheProcessWithTheProcessList) {
  FaultSetup s;
  const auto r = RunInChild([&] {
    s.Prepare();
    WatchDog& wd = WatchDog::Instance();
    // A threshold far above any machine's free memory.
    WatchDog::Config config = Watching({"MEMORY"}, 2);
    // 2^60 bytes is reported as 2^60 / 2^20 = 1099511627776 MB in the fault message checked below.
    config.freeMemThreshold = uint64_t{1} << 60;
    config.maxWatchDogIds = 64;
    config.exitOnHang = true;
    // This asks for the process listing that is expected in a processes_ file.
    config.dumpProcessesOnFault = true;
    wd.Configure(config);
    wd.Run();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  });
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(r.Signaled()) << r.err;
  EXPECT_NE(r.err.find("The VARDEX WatchDog service has detected a fault: Available free system memory ("),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" MB) is below minimum threshold (1099511627776 MB) required by VARDEX\n"), std::string::npos);
  EXPECT_NE(r.err.find("All processes saved to " + s.logDir + "processes_"), std::string::npos) << r.err;
  const auto procs = FilesWithPrefix(s.dir.path(), "processes_");
  ASSERT_EQ(procs.size(), 1u);
  // The listing's header line includes COMMAND.
  EXPECT_NE(runfold_test::ReadFile(s.dir.file(procs[0])).find("COMMAND"), std::string::npos);
  EXPECT_GE(r.CountContaining(": Finished process dump"), 1);
}

}  // namespace
