// Process utilities: commands, /proc fields, process questions, abort banner.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/process_utils.h"

namespace {

using debug_test::SyslogCapture;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// Reads the stream in 256-byte chunks until fread returns 0, at end of data or on error, so output
// of any length is collected. The stream is left open for the caller to close.
std::string ReadAll(FILE* f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Each case asks for one name in the same status-style file. The expected values show that the
// number taken is the first run of digits after the name matches, wherever it lies.
TEST(GetProcValuesTest, FindsNumbersByName) {
  SyslogCapture log;
  TempDir dir;
  const std::string f = dir.file("status");
  // The Big line holds 23 digits, more than the 20 digits of the largest 64-bit value, so that
  // lookup must fail rather than wrap. In "X2y 5" a digit sits inside the name itself.
  WriteFile(f, "Name:\ttool\nVmRSS:\t    1234 kB\nThreads:\t7\nBig:\t99999999999999999999999 kB\nX2y 5\n");
  struct Case {
    const char* name;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"VmRSS", true, 1234},
      {"Threads", true, 7},
      {"Absent", false, 0},
      {"Big", false, 0},      // does not fit in 64 bits
      {"X2y", true, 2},       // the first digit may lie inside the name
      {"Name", true, 1234},   // or in a later line
  };
  // The value is compared only on success, since a failed lookup promises nothing about what was
  // written.
  for (const auto& c : cases) {
    uint64_t v = 0;
    // For Name, the line "Name:\ttool" has no digit, so the scan carries on into the VmRSS line
    // and yields 1234.
    EXPECT_EQ(GetProcValues(f, {{c.name, &v}}), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.name;
    }
  }
  // An empty request list has nothing to find and counts as success.
  EXPECT_TRUE(GetProcValues(f, {}));
  uint64_t a = 0, b = 0;
  // One absent name fails the whole call, but outputs filled in before it are not rolled back, so
  // a still holds 7.
  EXPECT_FALSE(GetProcValues(f, {{"Threads", &a}, {"Absent", &b}}));
  EXPECT_EQ(a, 7u) << "values before the failure are kept";
  // An unreadable or absent file gives false without throwing.
  EXPECT_FALSE(GetProcValues(dir.file("missing"), {{"VmRSS", &a}}));
}

// The second argument is verbosity: 0 logs nothing even on failure, 1 logs the command before
// running it and the exit status when it is non-zero.
TEST(ExecCmdTest, StatusAndLogging) {
  SyslogCapture log;
  EXPECT_TRUE(execCmd("true", 0));
  EXPECT_FALSE(execCmd("exit 3", 0));
  EXPECT_EQ(log.Messages().size(), 0u) << "silent without verbosity";
  EXPECT_FALSE(execCmd("exit 3", 1));
  EXPECT_TRUE(log.Contains("Executing exit 3"));
  EXPECT_TRUE(log.Contains("exit 3 failed with status 3"));
}

// Both refusals return 0 without starting a child, set errno and write one log line.
TEST(VforkCmdTest, RefusalsSetErrno) {
  SyslogCapture log;
  errno = 0;
  EXPECT_EQ(vforkCmd("true", -1), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(log.Contains("vforkCmd failed: Negative file descriptor"));

  // sysconf returns -1 when the limit is indeterminate, so 4096 is used to keep both string
  // lengths positive.
  long argMax = sysconf(_SC_ARG_MAX);
  if (argMax < 1) argMax = 4096;
  // A command whose length equals the limit is refused with E2BIG. With argMax 4096, the
  // 4096-character string fails here and the 4095-character one below gets a child.
  const std::string tooLong(static_cast<size_t>(argMax), ':');
  errno = 0;
  EXPECT_EQ(vforkCmd(tooLong.c_str(), 1), 0);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_TRUE(log.Contains("vforkCmd failed: Command too big"));

  // One character shorter is accepted (the shell may then refuse it, which
  // still yields a child).
  const std::string justFits(static_cast<size_t>(argMax) - 1, ':');
  const int pid = vforkCmd(justFits.c_str(), 1);
  ASSERT_GT(pid, 0);
  // The child is reaped so it does not stay behind as a zombie.
  waitpid(pid, nullptr, 0);
}

// vforkCmd does not wait for the child; the caller must waitpid it, and the output file is checked
// only after that.
TEST(VforkCmdTest, ChildRunsAndIsLeftToTheCaller) {
  SyslogCapture log;
  TempDir dir;
  const std::string cmd = "echo hi > " + dir.file("out");
  const int pid = vforkCmd(cmd.c_str());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("out")), "hi\n");
  // The log lines show that the command string runs as the argument of /bin/sh -c.
  EXPECT_TRUE(log.Contains("Attempting to vfork :/bin/sh -c " + cmd));
  EXPECT_TRUE(log.Contains("Success: vfork of " + cmd + " created PID " + std::to_string(pid)));
}

// The exec fails inside the child, after vfork has already succeeded, so the caller still gets a
// positive pid and sees failure only as exit status 1.
TEST(VforkCmdTest, ExecFailureEndsTheChildWithStatusOne) {
  SyslogCapture log;
  // An argument the kernel refuses (above the per-argument limit) makes the
  // exec of /bin/sh itself fail.
  const std::string huge(200000, 'x');
  const int pid = vforkCmd(huge.c_str());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(log.Contains(std::string("execvp failed = status=, -1, error=") + strerror(E2BIG)));
}

// The returned stream carries the command's standard output; the caller reads it and must fclose
// it.
TEST(VforkCmdToFileTest, CapturesStandardOutput) {
  SyslogCapture log;
  FILE* f = vforkCmdToFile("echo abc");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "abc\n");
  fclose(f);
  f = vforkCmdToFile("true");
  // A command with no output still yields a valid stream that reads as empty.
  ASSERT_NE(f, nullptr) << "empty output is a stream, not null";
  EXPECT_EQ(ReadAll(f), "");
  fclose(f);
}

TEST(VforkArgvToFileTest, RunsTheProgramWithoutAShell) {
  SyslogCapture log;
  // A shell would expand the variable and run the second command.
  FILE* f = vforkArgvToFile({"/bin/echo", "$HOME; echo injected", "b"});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "$HOME; echo injected b\n");
  fclose(f);
  // The program's exit status is not reported through the stream; only its output is.
  f = vforkArgvToFile({"/bin/sh", "-c", "echo partial; exit 3"});
  ASSERT_NE(f, nullptr) << "a failing program still gives its output";
  EXPECT_EQ(ReadAll(f), "partial\n");
  fclose(f);
  errno = 0;
  // An exec failure is reported as nullptr with errno from the exec attempt, and an empty argv as
  // nullptr with EINVAL.
  EXPECT_EQ(vforkArgvToFile({"/nonexistent/tool", "query"}), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vforkArgvToFile({}), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// runCmd replaces out rather than appending to it, and returns false for a non-zero exit while
// still filling out.
TEST(RunCmdTest, CollectsOutputAndStatus) {
  std::string out = "old";
  EXPECT_FALSE(runCmd("echo one; echo two; exit 1", out));
  EXPECT_EQ(out, "one\ntwo\n");
  const std::string longLine(600, 'z');
  // The 600-byte line is longer than a single read, so it arrives in several pieces that runCmd
  // must join in order.
  EXPECT_TRUE(runCmd("printf '%s' " + longLine, out));
  EXPECT_EQ(out, longLine) << "chunks are joined";
}

// A copy of /bin/sleep is installed as dir/bin/tool and started through a relative path, so
// argument zero differs from the resolved executable path.
TEST(ProcessQueriesTest, ExecutablePathNameAndRunning) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  mkdir(bin.c_str(), 0755);
  WriteFile(bin + "/tool", runfold_test::ReadFile("/bin/sleep"));
  chmod((bin + "/tool").c_str(), 0755);
  const pid_t pid = fork();
  // The child uses _exit when chdir or execl fails, so it does not run the test framework's exit
  // handlers.
  if (pid == 0) {
    if (chdir(dir.path().c_str()) == 0) execl("./bin/tool", "./bin/tool", "5", (char*)nullptr);
    _exit(127);
  }
  // Wait until the child has exec'd the tool.
  std::string path;
  // Polls for up to 500 × 10 ms = 5 s, because until the exec completes the child still reports
  // the test binary's path.
  for (int i = 0; i < 500 && path != "./bin/tool"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    path = getProcessExecutablePath(pid);
  }
  EXPECT_EQ(path, "./bin/tool") << "argument zero as started, not the resolved path";
  EXPECT_EQ(getProcessExecutableName(pid), "tool");
  EXPECT_TRUE(isProcessRunning(pid));
  // After kill and waitpid the process no longer exists, so both queries must report it as gone.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(isProcessRunning(pid));
  EXPECT_EQ(getProcessExecutablePath(pid), "");

  // For the test process itself the name is only the last path component of its executable.
  EXPECT_EQ(getProcessExecutableName(getpid()), "infra_debug_process_utils_test");
}

TEST(ProcessQueriesTest, CountsOwnThreads) {
  const int before = getNumRunningThreads();
  ASSERT_GE(before, 1);
  // The threads spin on stop so that all three are alive while they are counted.
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  // Exactly three more are expected, which holds only if nothing else starts a thread in between.
  EXPECT_EQ(getNumRunningThreads(), before + 3);
  stop.store(true);
  for (auto& t : ts) t.join();
  (void)isAVX2Supported();
}

// dumpAbortMsg runs in a child so that its standard error and system-log output can be captured
// and compared.
TEST(DumpAbortMsgTest, BannerOnceToStderrAndSyslog) {
  const auto r = debug_test::RunInChild([] {
    dumpAbortMsg();
    dumpAbortMsg();
    return 0;
  });
  ASSERT_TRUE(r.ExitedWith(0));
  const std::string stars(87, '*');
  // rfind with position 0 is a prefix check: the banner must be the very start of standard error.
  EXPECT_EQ(r.err.rfind("\n" + stars + "\nPlease run sosreport to collect diagnostic and configuration information:\n\n"
                        "   sudo sosreport --batch\n\n"
                        "This requires root privileges and may take several minutes to execute.  When completed,\n"
                        "sosreport generates a compressed file in /tmp or /var/tmp.  The location of this file\n"
                        "is given in the script output.  For example:\n\n"
                        "  Your sosreport has been generated and saved in:\n    /tmp/sosreport-",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(".tar.xz\n\nPlease send this report to your Orbrey support representative.\n" + stars +
                       "\n\nAborting the application - it may take several minutes to dump the core file\n"),
            std::string::npos);
  // Finding no star line after "core file" shows that the second call printed nothing.
  EXPECT_EQ(r.err.find(stars + "\n", r.err.find("core file")), std::string::npos) << "printed once";
  // The banner is logged as 17 separate records, the first being the empty line that opens it.
  ASSERT_EQ(r.syslog.size(), 17u);
  EXPECT_EQ(r.syslog[0], "");
  EXPECT_EQ(r.syslog[16], "Aborting the application - it may take several minutes to dump the core file");
}

}  // namespace
