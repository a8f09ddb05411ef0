// Helpers of the diagnostics tests: system-log capture, fake tools, and
// running a scenario in a forked child (one-time state, process exits and
// watchdog faults stay out of the test process).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "infra/util/sys_logger.h"
#include "support/test_support.h"

namespace debug_test {

// The message part of a sink record "(prog|user) message".
inline std::string MessageOf(const std::string& record) {
  const size_t p = record.find(") ");
  return p == std::string::npos ? record : record.substr(p + 2);
}

// Collects the system-log records written while it lives.
class SyslogCapture {
 public:
  SyslogCapture() {
    SysLogger::SetSinkForTesting([this](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(MessageOf(record));
    });
  }
  ~SyslogCapture() { SysLogger::SetSinkForTesting(nullptr); }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  bool Contains(const std::string& msg) { return IndexOf(msg) >= 0; }
  // Index of the first message equal to msg, or -1.
  int IndexOf(const std::string& msg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_messages.size(); ++i)
      if (m_messages[i] == msg) return static_cast<int>(i);
    return -1;
  }
  // Number of messages that contain part.
  int CountContaining(const std::string& part) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& m : m_messages) n += m.find(part) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

// Writes an executable shell script.
inline void WriteTool(const std::string& path, const std::string& body) {
  runfold_test::WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Names of the files in dir that start with prefix.
inline std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
  }
  closedir(d);
  return out;
}

struct ChildResult {
  int status = 0;
  std::string out;                  // standard output
  std::string err;                  // standard error
  std::vector<std::string> syslog;  // system-log messages, in order
  bool timedOut = false;
  bool ExitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool Signaled() const { return WIFSIGNALED(status); }
  int IndexOf(const std::string& msg) const {
    for (size_t i = 0; i < syslog.size(); ++i)
      if (syslog[i] == msg) return static_cast<int>(i);
    return -1;
  }
  int CountContaining(const std::string& part) const {
    int n = 0;
    for (const auto& m : syslog) n += m.find(part) != std::string::npos;
    return n;
  }
};

// Runs fn in a forked child whose standard output and error go to files and
// whose system-log records go to shared memory (so logging is no I/O the
// watchdog would see). The child ends with fn's result; it is killed after
// timeoutSeconds.
inline ChildResult RunInChild(const std::function<int()>& fn, int timeoutSeconds = 60) {
  runfold_test::TempDir tmp;
  const std::string outPath = tmp.file("stdout"), errPath = tmp.file("stderr");
  constexpr size_t kShm = size_t{8} << 20;
  void* mem = mmap(nullptr, kShm, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  char* shm = static_cast<char*>(mem);
  std::memset(shm, 0, 64);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    static std::mutex* shmMutex = new std::mutex;
    SysLogger::SetSinkForTesting([shm](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(*shmMutex);
      size_t used;
      std::memcpy(&used, shm, sizeof used);
      const std::string msg = MessageOf(record) + '\x1e';
      if (64 + used + msg.size() > kShm) return;
      std::memcpy(shm + 64 + used, msg.data(), msg.size());
      used += msg.size();
      std::memcpy(shm, &used, sizeof used);
    });
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
      rc = 98;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const pid_t w = waitpid(pid, &r.status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.out = runfold_test::ReadFile(outPath);
  r.err = runfold_test::ReadFile(errPath);
  size_t used;
  std::memcpy(&used, shm, sizeof used);
  std::string all(shm + 64, used);
  size_t start = 0;
  for (size_t p; (p = all.find('\x1e', start)) != std::string::npos; start = p + 1)
    r.syslog.push_back(all.substr(start, p - start));
  munmap(mem, kShm);
  return r;
}

}  // namespace debug_test
