/*
 * Holds the scratch directory, whole-file helpers, scoped environment variables and a
 * memory-limited runner. RunWithMemoryLimit forks and caps the child's data segment at its current
 * size plus the allowed growth. The child sends back a result tagged with one letter through a
 * pipe, while the parent reads it against a deadline. StepsWithMemoryLimit runs its steps through
 * that runner and packs each step's answer and captured output into separator-ended fields.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace runfold_test {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/runfold_test_XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  m_path = pattern;
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  boost::filesystem::remove_all(m_path, ec);
}

const char* PythonInterpreter() { return RUNFOLD_PYTHON3; }

std::string TempDir::file(const std::string& name) const { return m_path + "/" + name; }

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The data memory the kernel counts for this process (VmData), in bytes.
uint64_t DataBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmData is given in kB, so a value of 20480 gives 20971520 bytes. strtoull skips the leading
    // spaces and stops at the unit.
    if (line.compare(0, 7, "VmData:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  // When the line is absent the result is 0, and the limit then becomes just maxGrowthBytes.
  return 0;
}

}  // namespace

LimitedRun RunWithMemoryLimit(const std::function<std::string()>& body, uint64_t maxGrowthBytes,
                              std::chrono::milliseconds budget) {
  LimitedRun run;
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any program the body starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.stopped = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The limit is measured in the child after fork, so it covers what the process already holds.
    // For example, 200 MiB in use plus the default 1 GiB gives a cap of about 1.2 GiB.
    const uint64_t limit = DataBytes() + maxGrowthBytes;
    const rlimit data = {limit, limit};
    // Exit status 3 with nothing written means the limit could not be set, and the parent reports
    // it as an exit status.
    if (::setrlimit(RLIMIT_DATA, &data) != 0) ::_exit(3);
    std::string result;
    int status = 0;
    try {
      // R marks a returned result and S a reason for stopping, and the parent tells them apart by
      // this first byte.
      result = "R" + body();
    } catch (const std::bad_alloc&) {
      result = "Sout of memory (more than the limit)";
      status = 1;
    } catch (const std::exception& e) {
      result = std::string("Sthrew ") + e.what();
      status = 1;
    }
    // write may take only part of the text, so the loop keeps writing until all of it is sent.
    for (size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    run.stopped = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  // poll waits at most the time left. A timeout or interrupt loops back to check the deadline, and
  // a read of 0 means the child has closed its end by exiting.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::string text;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child has gone
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timedOut) {
    run.stopped = "ran longer than " + std::to_string(budget.count()) + " ms";
  } else if (!text.empty() && text[0] == 'R' && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.returned = true;
    run.result = text.substr(1);
  } else if (!text.empty() && text[0] == 'S') {
    run.stopped = text.substr(1);
  } else {
    run.stopped = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                      : "exited with status " + std::to_string(WEXITSTATUS(status)) +
                                            " (out of memory, when a sanitizer reports it)";
  }
  return run;
}

std::vector<std::string> StepsWithMemoryLimit(const std::vector<std::function<bool()>>& steps) {
  // Fields end with a record separator, which no output holds.
  const LimitedRun run = RunWithMemoryLimit([&] {
    std::string text;
    for (const auto& step : steps) {
      testing::internal::CaptureStdout();
      const bool answer = step();
      // Each step adds two fields, its answer and then its output, each ended by the record
      // separator.
      text += (answer ? "true" : "false") + std::string(1, '\x1e') + testing::internal::GetCapturedStdout() +
              '\x1e';
    }
    return text;
  });
  std::vector<std::string> fields;
  if (!run.returned) {
    ADD_FAILURE() << run.stopped;
    return fields;
  }
  size_t begin = 0;
  // Text after the last separator is dropped. Every field ends with one, so two steps give exactly
  // four fields.
  for (size_t end; (end = run.result.find('\x1e', begin)) != std::string::npos; begin = end + 1) {
    fields.push_back(run.result.substr(begin, end - begin));
  }
  return fields;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  // The old value is copied into m_old, so the destructor can restore it even after the
  // environment changes.
  if (const char* old = getenv(name)) {
    m_old = old;
    m_had = true;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_had) {
    setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

}  // namespace runfold_test
