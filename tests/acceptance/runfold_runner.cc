/*
 * Runs a program as a child process and collects its exit status, terminating signal, captured
 * stdout and stderr, and optionally its peak memory. The child's stdin comes from /dev/null, and
 * its stdout and stderr go to stdout.txt and stderr.txt in scratchDir, which later calls
 * overwrite. The parent polls every 20 ms for exit. It sends SIGKILL on timeout, or once the
 * polled peak resident size passes the memory limit.
 */
#include "acceptance/runfold_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/test_support.h"

// Passed to execve so the child inherits this process's environment.
extern char** environ;

namespace runfold_acceptance {

// RUNFOLD_BINARY_DIR names the build tree, and the current directory is used when it is unset.
std::string RunfoldBinary() {
  const char* dir = std::getenv("RUNFOLD_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/host/vardex_api/file_io/bcl/runfold";
}

namespace {

// VmHWM of /proc/<pid>/status in bytes: the peak resident set so far, so that
// growth between two polls is not missed. 0 once the process is gone.
long long PeakResidentBytes(pid_t pid) {
  // VmHWM is reported in kB, so "VmHWM:   2048 kB" gives 2048 * 1024 = 2097152 bytes. A missing
  // file or missing line yields 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  // Uses <= so the last entry, which has no trailing colon, is still tried. Empty entries are
  // skipped by the end > at test, and an empty string means no executable was found.
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string candidate = all.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& scratchDir,
                     const RunOptions& options) {
  const std::string outPath = scratchDir + "/stdout.txt";
  const std::string errPath = scratchDir + "/stderr.txt";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  RunResult r;
  const pid_t pid = fork();
  // If fork fails, the result is returned as default-constructed, with no output read.
  if (pid < 0) return r;
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    // Exits with 126 if the capture files or /dev/null cannot be opened, and 127 below if execve
    // fails.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.fileSizeLimit >= 0) {
      // An ignored SIGXFSZ stays ignored across exec, so a write past the limit fails with an
      // error the program must report rather than killing it.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  int wstatus = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    // On a waitpid error the function returns without reading any output.
    if (done < 0) return r;
    if (options.memoryLimit >= 0) {
      // Taking the max keeps the last nonzero reading, because the probe returns 0 once the
      // process is gone.
      r.peakMemory = std::max(r.peakMemory, PeakResidentBytes(pid));
      if (r.peakMemory > options.memoryLimit) r.memoryExceeded = true;
    }
    if (r.memoryExceeded || std::chrono::steady_clock::now() > deadline) {
      // A kill caused by the memory limit is not also counted as a timeout.
      r.timedOut = !r.memoryExceeded;
      kill(pid, SIGKILL);
      // Reaps the killed child so that wstatus holds its signal status.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  // The captured files are read even after a kill, so partial output stays available.
  r.out = runfold_test::ReadFile(outPath);
  r.err = runfold_test::ReadFile(errPath);
  return r;
}

RunResult RunRunfold(const std::vector<std::string>& args, const std::string& scratchDir, const RunOptions& options) {
  return RunProgram(RunfoldBinary(), args, scratchDir, options);
}

}  // namespace runfold_acceptance
