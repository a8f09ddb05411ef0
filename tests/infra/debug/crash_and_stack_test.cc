// Crash function, stack dumps by an external tool, and print_stacktrace.
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/crash_func.h"
#include "infra/debug/stack_dump.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"

namespace {

using debug_test::FilesWithPrefix;
using debug_test::RunInChild;
using debug_test::SyslogCapture;
using runfold_test::TempDir;

// These are atomic because the crash function also runs on threads other than the test's own.
std::atomic<int> g_calls{0};
std::atomic<bool> g_release{false};
void CountingCrash() { ++g_calls; }
// Stays inside the crash function until the test sets g_release, so a second caller finds it still
// running.
void SlowCrash() {
  ++g_calls;
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(CrashFuncTest, RunsTheRegisteredFunctionEachTime) {
  testing::internal::CaptureStdout();
  // With nothing registered, invoking does nothing and prints nothing.
  invoke_crash_func();  // none registered
  register_crash_func(&SlowCrash);
  register_crash_func(&CountingCrash);  // replaces
  // Reset after registering, so only the two calls below are counted.
  g_calls = 0;
  invoke_crash_func();
  invoke_crash_func();
  EXPECT_EQ(g_calls.load(), 2);
  // CountingCrash is the registered function, yet passing SlowCrash still clears it, so the third
  // call adds nothing.
  deregister_crash_func(&SlowCrash);  // any argument removes it
  invoke_crash_func();
  EXPECT_EQ(g_calls.load(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CrashFuncTest, ConcurrentCrashWaitsForTheRunningFunction) {
  g_calls = 0;
  g_release = false;
  register_crash_func(&SlowCrash);
  testing::internal::CaptureStdout();
  std::thread first([] { invoke_crash_func(); });
  while (g_calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second([] { invoke_crash_func(); });
  // Over two seconds of waiting gives the second caller time to print a countdown line, which must
  // read 19 seconds left.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  g_release = true;
  second.join();
  first.join();
  deregister_crash_func(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // One call only: the second caller waited for the first to finish and never ran the function.
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_NE(out.find("waiting for crash to finish (19 seconds left)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("waiting for crash to finish: done\n"), std::string::npos) << out;
}

class StackDumpTest : public ::testing::Test {
 protected:
  // Clears the tool set by each test, so the next test starts without it.
  void TearDown() override { SetStackToolForTesting(""); }
  TempDir dir;
};

// Callback for dump_pstack; user is the vector that collects each line.
void Collect(const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); }

TEST_F(StackDumpTest, ToolOutputReachesTheCallbackInPieces) {
  const std::string tool = dir.file("stack");
  debug_test::WriteTool(tool,
                        "echo \"Thread 1 (pid $1)\"\n"
                        "echo '#0  0x1 in main ()'\n"
                        "printf '#%0299d\\n' 0\n");
  SetStackToolForTesting(tool);
  std::vector<std::string> lines;
  dump_pstack(&Collect, &lines);
  ASSERT_EQ(lines.size(), 5u);
  // The script prints its first argument, so the tool is given this process's id. The #0 line gets
  // a two-space indent and the header line gets none.
  EXPECT_EQ(lines[0], "Thread 1 (pid " + std::to_string(getpid()) + ")");
  EXPECT_EQ(lines[1], "  #0  0x1 in main ()");
  // A 300-character line arrives as pieces of 127, 127 and 46 characters.
  EXPECT_EQ(lines[2], "  #" + std::string(126, '0'));
  EXPECT_EQ(lines[3], std::string(127, '0'));
  EXPECT_EQ(lines[4], std::string(46, '0'));

  std::ostringstream os;
  dump_pstack(&dump_pstack_stream_line_output, &os);
  EXPECT_EQ(os.str().substr(0, 14), "Thread 1 (pid ");
  // The stream callback needs a stream as its user pointer; a null pointer fails an assertion.
  EXPECT_THROW(dump_pstack_stream_line_output("x", nullptr), Assertion);
}

TEST_F(StackDumpTest, DumpToLogRunsOncePerProcess) {
  const std::string tool = dir.file("stack");
  debug_test::WriteTool(tool, "echo \"#0 stack of $1\"\n");
  const std::string logDir = dir.path() + "/";
  // Runs in a child process, so the once-per-process state stays out of the other tests.
  const auto r = RunInChild([&] {
    VardexRunLog::setLogDirOverride(logDir, true);
    SetStackToolForTesting(tool);
    dump_pstack_to_log();
    dump_pstack_to_log();
    return 0;
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  const auto files = FilesWithPrefix(dir.path(), "pstack_");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find(".log"), std::string::npos);
  EXPECT_NE(runfold_test::ReadFile(dir.file(files[0])).find("#0 stack of "), std::string::npos);
  // The second call adds neither a second file nor a second saved line on stderr.
  EXPECT_EQ(r.err, "pstack saved to " + logDir + files[0] + "\n");
  EXPECT_GE(r.IndexOf("Dumping pstack to " + logDir + files[0]), 0);
  EXPECT_GE(r.IndexOf("pstack saved to " + logDir + files[0]), 0);
}

TEST_F(StackDumpTest, DisabledOrFailingToolWritesNoSuccessLine) {
  const std::string logDir = dir.path() + "/";
  // After disable_pstack, the dump writes no file and nothing to stderr.
  const auto disabled = RunInChild([&] {
    VardexRunLog::setLogDirOverride(logDir, true);
    disable_pstack();
    dump_pstack_to_log();
    return 0;
  });
  EXPECT_TRUE(disabled.ExitedWith(0));
  EXPECT_EQ(disabled.err, "");
  EXPECT_TRUE(FilesWithPrefix(dir.path(), "pstack_").empty());

  const std::string tool = dir.file("broken");
  debug_test::WriteTool(tool, "exit 4\n");
  const auto failed = RunInChild([&] {
    VardexRunLog::setLogDirOverride(logDir, true);
    SetStackToolForTesting(tool);
    dump_pstack_to_log();
    return 0;
  });
  EXPECT_TRUE(failed.ExitedWith(0));
  EXPECT_EQ(failed.err, "Could not generate pstack\n");
  // The tool's exit status 4 is reported exactly once, and stderr gets only the failure line.
  EXPECT_EQ(failed.CountContaining("failed with status 4"), 1);
  EXPECT_GE(failed.IndexOf("Could not generate pstack"), 0);
}

TEST_F(StackDumpTest, RealDebuggerDumpsThisProcess) {
  const auto commands = StackToolCommands(getpid());
  bool any = false;
  // The first element of each command is the program to run; if none of them can be run, the test
  // is skipped.
  for (const auto& c : commands) any = any || access(c[0].c_str(), X_OK) == 0;
  if (!any) GTEST_SKIP() << "no stack tool installed";
  const std::string logDir = dir.path() + "/";
  const auto r = RunInChild([&] {
    VardexRunLog::setLogDirOverride(logDir, true);
    dump_pstack_to_log();
    return 0;
  });
  ASSERT_TRUE(r.ExitedWith(0)) << r.err;
  const auto files = FilesWithPrefix(dir.path(), "pstack_");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(runfold_test::ReadFile(dir.file(files[0])).find("#0"), std::string::npos);
}

TEST(PrintStacktraceTest, FramesAreSplitAndDemangled) {
  struct Case {
    const char* symbol;
    const char* line;
  } cases[] = {
      {"./prog(_ZN3foo3barEv+0x1f) [0x4005d6]", " ./prog : foo::bar()+0x1f"},
      {"./prog(plain_c+0x10) [0x4005d6]", " ./prog : plain_c()+0x10"},
      {"./prog(+0x1234) [0x4005d6]", " ./prog : ()+0x1234"},
      {"[0x4005d6]", "[0x4005d6]"},
      {"/lib/libc.so.6(__libc_start_main+0xf3", " /lib/libc.so.6 : __libc_start_main()+0xf3"},
  };
  // Mangled names are demangled, and a plain C name gains "()". A frame without a name keeps only
  // its offset after "()". A bare address passes through unchanged, and a frame without its
  // closing parenthesis is still split.
  for (const auto& c : cases) EXPECT_EQ(FormatStackFrame(c.symbol), c.line) << c.symbol;
}

TEST(PrintStacktraceTest, WritesDemangledFramesToStreamAndSyslog) {
  SyslogCapture log;
  std::ostringstream os;
  // Asks for at most 8 frames; each line written is also sent to syslog as one message.
  print_stacktrace(os, 8);
  const std::string out = os.str();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("print_stacktrace"), std::string::npos) << "its own frame is skipped";
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_LE(lines, 8u);
  EXPECT_EQ(static_cast<size_t>(log.Messages().size()), lines);
}

}  // namespace
