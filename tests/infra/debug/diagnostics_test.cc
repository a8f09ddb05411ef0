// The one-time diagnostics dump: ordering, one dump per process with
// concurrent callers, step time-outs, failing tools and the exception hook.
#include <thread>

#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/dumpable.h"
#include "infra/debug/stack_dump.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/linux/system_info.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"

namespace {

using debug_test::ChildResult;
using debug_test::FilesWithPrefix;
using debug_test::RunInChild;
using runfold_test::ReadFile;
using runfold_test::TempDir;

// Each test gets a fresh fixture, so the temporary directory, the log directory inside it and both
// fake tools are new for every test. A test that needs another tool overwrites the file before
// calling Run.
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    // The fake register tool echoes its first argument, so the file it produces shows the level
    // that was passed, for example "registers -Z3".
    debug_test::WriteTool(regTool, "echo \"registers $1\"\n");
    debug_test::WriteTool(stackTool, "echo \"#0 thread stacks of $1\"\n");
  }
  // Runs body in a child after pointing the dump at the temporary directory
  // and at the fake tools.
  ChildResult Run(const std::function<void(VardexDiagnostics&)>& body) {
    // The lambda captures the fixture by reference and runs only in the child, so it reads logDir
    // as the member stands when Run is called. The child exits with 0 unless body ends the process
    // itself.
    return RunInChild([&] {
      VardexRunLog::setLogDirOverride(logDir, true);
      VardexDiagnostics& d = VardexDiagnostics::Instance();
      d.SetRegisterToolForTesting(regTool);
      SetStackToolForTesting(stackTool);
      body(d);
      return 0;
    });
  }
  // Counts only in the fixture's own directory, not in any directory logDir was later pointed at.
  size_t Count(const std::string& prefix) { return FilesWithPrefix(dir.path(), prefix).size(); }

  TempDir dir;
  std::string logDir = dir.path() + "/";
  std::string regTool = dir.file("regs");
  std::string stackTool = dir.file("stack");
};

TEST_F(DiagnosticsTest, DumpWritesEveryFileInOrderWithOneTimestamp) {
  const auto r = Run([](VardexDiagnostics& d) {
    // Every step is enabled at level 3. The replay, register and hang files must then share one
    // "<ts>_<pid>" stamp.
    d.Configure(3, false, true, true, true, true, "");
    d.Dump();
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  const auto replay = FilesWithPrefix(dir.path(), "vardex_replay_");
  const auto regs = FilesWithPrefix(dir.path(), "vardex_info_");
  const auto hang = FilesWithPrefix(dir.path(), "hang_diag_");
  ASSERT_EQ(replay.size(), 1u);
  ASSERT_EQ(regs.size(), 1u);
  ASSERT_EQ(hang.size(), 1u);
  // Drops the 14-character "vardex_replay_" prefix and a 5-character suffix, leaving the stamp
  // that the other files of this dump must carry.
  const std::string stamp = replay[0].substr(14, replay[0].size() - 14 - 5);  // "<ts>_<pid>"
  EXPECT_EQ(regs[0], "vardex_info_" + stamp + ".log");
  EXPECT_EQ(hang[0], "hang_diag_" + stamp + ".txt");
  EXPECT_EQ(ReadFile(dir.file(replay[0])), "{\n}\n");
  EXPECT_EQ(ReadFile(dir.file(regs[0])), "registers -Z3\n");

  const char* order[] = {"Starting diagnostic dump", "Starting register dump", "Register dump finished",
                         "Starting hang diagnostic", "Hang diagnostic finished", "Starting pstack",
                         "pstack finished", "Dump finished"};
  // Each step's first record must come after the previous step's. A step missing from the log
  // gives -1 and fails the comparison.
  int last = -1;
  for (const char* step : order) {
    int at = -1;
    for (size_t i = 0; i < r.syslog.size(); ++i)
      if (r.syslog[i].find(": ") != std::string::npos && r.syslog[i].substr(r.syslog[i].find(": ") + 2) == step) {
        at = static_cast<int>(i);
        break;
      }
    // Under Docker the pstack steps are skipped before last is updated, so the remaining steps are
    // still checked against each other.
    if (std::string(step).find("pstack") != std::string::npos && infra::RunningInDocker()) continue;
    EXPECT_GT(at, last) << step;
    last = at;
  }
  // The very first record must begin with the thread prefix, which shows that progress lines name
  // their thread.
  EXPECT_EQ(r.syslog[0].rfind("Thread 0x", 0), 0u) << "progress lines name the thread";
  // Standard error must begin with the banner, followed by the replay line built from logDir and
  // the file name.
  EXPECT_EQ(r.err.rfind("Dumping diagnostics....\nVARDEX replay file saved to " + logDir + replay[0] + "\n", 0), 0u)
      << r.err;
}

TEST_F(DiagnosticsTest, OneDumpPerProcessWithThreeConcurrentCallers) {
  // The one-second sleep keeps the first dump running while the other two callers arrive. They
  // therefore take the waiting path, not the already-finished one.
  debug_test::WriteTool(regTool, "sleep 1\necho slow\n");
  const auto r = Run([](VardexDiagnostics& d) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&d] { d.Dump(); });
    for (auto& t : callers) t.join();
    d.Dump();  // after the end: returns at once
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  EXPECT_EQ(Count("vardex_replay_"), 1u);
  EXPECT_EQ(Count("vardex_info_"), 1u);
  EXPECT_EQ(Count("hang_diag_"), 1u);
  // Of the three concurrent callers one dumps and two wait. The fourth call, made after the end,
  // gives the single "already finished" record.
  EXPECT_EQ(r.CountContaining(": Dump finished"), 1);
  EXPECT_EQ(r.CountContaining(": Dump - duplicate dump - waiting for dump to finish"), 2);
  EXPECT_EQ(r.CountContaining(": Duplicate dump - exiting"), 2);
  EXPECT_EQ(r.CountContaining(": Dump already finished"), 1);
  // The waiters were released only after the dump had finished.
  int finished = -1, firstExit = -1;
  // Finds the first finish record and the first waiter release. The release must come later, so
  // waiters cannot leave before the dump ends.
  for (size_t i = 0; i < r.syslog.size(); ++i) {
    if (finished < 0 && r.syslog[i].find(": Dump finished") != std::string::npos) finished = static_cast<int>(i);
    if (firstExit < 0 && r.syslog[i].find(": Duplicate dump - exiting") != std::string::npos)
      firstExit = static_cast<int>(i);
  }
  EXPECT_LT(finished, firstExit);
  size_t banners = 0;
  // Advancing p by one past each match counts every banner once. Each of the four Dump calls
  // prints one.
  for (size_t p = 0; (p = r.err.find("Dumping diagnostics....", p)) != std::string::npos; ++p) ++banners;
  EXPECT_EQ(banners, 4u);
}

TEST_F(DiagnosticsTest, SleepingToolHitsItsStepTimeoutAndTheDumpGoesOn) {
  // The tool outlives the step's time-out, so Dump should return once that time-out passes and
  // well before the tool's 30 seconds.
  debug_test::WriteTool(regTool, "sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  const auto r = Run([](VardexDiagnostics& d) { d.Dump(); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  // The window of 5 to 20 seconds shows that the step was cut off by its time-out and that the
  // remaining steps then ran.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_NE(r.err.find("Could not generate register dump \n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("VARDEX registers saved to"), std::string::npos);
  EXPECT_GE(r.CountContaining(": Register dump timed out"), 1);
  EXPECT_NE(r.err.find("Hang diagnostic saved to "), std::string::npos) << "the next steps still run";
  EXPECT_EQ(r.CountContaining(": Dump finished"), 1);
}

TEST_F(DiagnosticsTest, MissingOrFailingToolsAreNotReportedAsSaved) {
  // A tool path that does not exist makes the register step fail, and the level -4 reaches the
  // tool's command line as -Z0.
  const auto r = Run([this](VardexDiagnostics& d) {
    d.SetRegisterToolForTesting(dir.file("absent_tool"));
    d.Configure(-4, false, false, true, true, true, "");
    d.Dump();
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  EXPECT_NE(r.err.find("Could not generate register dump \n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("VARDEX registers saved to"), std::string::npos);
  EXPECT_GE(r.CountContaining(dir.file("absent_tool") + " -Z0 > "), 1) << "a negative level becomes 0";
  // Here the third argument is false, and no pstack step starts.
  EXPECT_EQ(r.CountContaining("Starting pstack"), 0);
}

TEST_F(DiagnosticsTest, StepSelectionAndOrder) {
  // With the sixth argument false, the pstack result is reported before the hang diagnostic's,
  // which is the reverse of the order the first test checks.
  const auto late = Run([](VardexDiagnostics& d) {
    d.Configure(0, false, true, true, true, false, "");
    d.Dump();
  });
  ASSERT_TRUE(late.ExitedWith(0)) << late.err;
  if (!infra::RunningInDocker()) {
    EXPECT_LT(late.err.find("pstack saved to "), late.err.find("Hang diagnostic saved to ")) << late.err;
    EXPECT_EQ(Count("pstack_"), 1u);
  }
  // Moving pstack earlier must not make the hang diagnostic run a second time.
  EXPECT_EQ(late.CountContaining(": Starting hang diagnostic"), 1) << "only once";

  TempDir other;
  // Run's child reads logDir through the fixture, so this second dump writes into the other
  // directory and its counts start from zero.
  logDir = other.path() + "/";
  const auto minimal = Run([](VardexDiagnostics& d) {
    // With the third and fourth arguments false, neither a hang file nor a pstack file appears,
    // while the replay and register files are still written.
    d.Configure(0, false, false, false, true, true, "");
    d.Dump();
  });
  ASSERT_TRUE(minimal.ExitedWith(0)) << minimal.err;
  EXPECT_EQ(FilesWithPrefix(other.path(), "vardex_replay_").size(), 1u);
  EXPECT_EQ(FilesWithPrefix(other.path(), "vardex_info_").size(), 1u);
  EXPECT_TRUE(FilesWithPrefix(other.path(), "hang_diag_").empty());
  EXPECT_TRUE(FilesWithPrefix(other.path(), "pstack_").empty());
}

TEST_F(DiagnosticsTest, ProcessListBeforeAnyDumpCarriesStampZero) {
  // No dump has started, so the stamp is 0 and the process list's file name begins with
  // "processes_0_".
  const auto r = Run([](VardexDiagnostics& d) { d.DumpProcessesThread(); });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  const std::string file = "processes_0_" + std::to_string(0);
  const auto procs = FilesWithPrefix(dir.path(), "processes_0_");
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_NE(r.err.find("All processes saved to " + logDir + procs[0]), std::string::npos);
  EXPECT_GE(r.CountContaining(": Finished process dump"), 1);
}

TEST_F(DiagnosticsTest, RegisterDumpWithoutTimestampUsesTheCurrentTime) {
  const auto r = Run([](VardexDiagnostics& d) {
    // A register dump run on its own names its file by the current time and must leave the
    // timestamp at 0. Otherwise the child exits with 7 and ExitedWith(0) fails.
    d.DumpRegistersThread();
    if (d.Timestamp() != 0) _exit(7);
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  const auto regs = FilesWithPrefix(dir.path(), "vardex_info_");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_NE(regs[0].rfind("vardex_info_0_", 0), 0u);
}

// A dumpable whose report always throws, used to exercise how a step handles an exception.
class Thrower : public Dumpable {
 public:
  void DumpHangInfo(std::ostream&) override { throw std::runtime_error("boom"); }
  std::string GetDumpableClass() const override { return "Thrower"; }
};

TEST_F(DiagnosticsTest, AThrowingStepIsCaughtAndTreatedAsOverrun) {
  const auto r = Run([](VardexDiagnostics& d) {
    d.Configure(0, false, false, true, false, true, "");
    // The step never reports its end, so it is waited for up to its time-out:
    // 2 s instead of 15 leave its thread ample time to log what it caught.
    d.SetStepTimeoutLimitForTesting(std::chrono::seconds(2));
    auto* t = new Thrower;  // left registered: the process ends with _exit
    t->registerAsDumpableObject();
    d.Dump();
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  EXPECT_GE(r.CountContaining(": Caught exception boom"), 1);
  // The exception inside the hang step is logged as caught. Because the step never signals its
  // end, it is then reported as timed out.
  EXPECT_GE(r.CountContaining(": Hang diagnostic timed out"), 1);
  EXPECT_NE(r.err.find("Hang diagnostic did not finish\n"), std::string::npos);
}

TEST_F(DiagnosticsTest, ApplicationExceptionStartsTheDumpThroughTheHook) {
  const auto r = Run([](VardexDiagnostics&) {
    // Once Install has run, throwing an application exception starts the dump: its message is
    // printed, then the banner, even though the exception is caught at once.
    VardexDiagnostics::Install();
    try {
      VARDEX_THROW(CompressionError, "deflate failed");
    } catch (const CompressionError&) {
    }
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  EXPECT_NE(r.err.find("deflate failed\nDumping diagnostics....\n"), std::string::npos) << r.err;
  EXPECT_EQ(Count("vardex_replay_"), 1u);
  EXPECT_EQ(Count("hang_diag_"), 1u);
}

TEST_F(DiagnosticsTest, SpinAnnouncesThePidAndWaits) {
  // Calls RunInChild directly with a 3-second limit. With the second Configure argument true, the
  // dump announces the pid and spins, so the child must be killed and writes no replay file.
  const auto r = RunInChild(
      [&] {
        VardexRunLog::setLogDirOverride(logDir, true);
        VardexDiagnostics::Instance().Configure(0, true, false, true, true, true, "");
        VardexDiagnostics::Instance().Dump();
        return 0;
      },
      3);
  EXPECT_TRUE(r.timedOut);
  EXPECT_NE(r.err.find(" -- run vardex_reset when this process terminates\nSpinning."), std::string::npos) << r.err;
  EXPECT_EQ(Count("vardex_replay_"), 0u);
}

}  // namespace
