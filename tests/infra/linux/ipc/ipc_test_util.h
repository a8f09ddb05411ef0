// Helpers of the inter-process lock tests: names unique to one test run (other
// test runs on the host use /dev/shm at the same time), removal of what a test
// created there, forked children bounded in time, and pipes to step them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ipc_test {

// "rfipc_<tag>_<pid>_<counter>_<ns>": never shared with another test run.
inline std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter{0};
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return "rfipc_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(ns % 1000000007);
}

// Removes a segment "/<name>" and its slot semaphores "<name>_semNN" when the
// test ends.
class SegmentCleanup {
 public:
  SegmentCleanup(std::string name, int slots) : m_name(std::move(name)), m_slots(slots) {}
  ~SegmentCleanup() {
    shm_unlink(("/" + m_name).c_str());
    for (int i = 0; i < m_slots; ++i) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%02d", i);
      sem_unlink(("/" + m_name + "_sem" + digits).c_str());
    }
  }

 private:
  std::string m_name;
  int m_slots;
};

// Removes the shared-memory object "/<name>" when the test ends.
class ObjectCleanup {
 public:
  explicit ObjectCleanup(std::string name) : m_name(std::move(name)) {}
  ~ObjectCleanup() { shm_unlink(("/" + m_name).c_str()); }

 private:
  std::string m_name;
};

// A one-byte message pipe between a test and its children.
class Pipe {
 public:
  Pipe() {
    if (pipe(m_fds) != 0) ADD_FAILURE() << "pipe";
  }
  ~Pipe() {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  void Send(char c = 'x') { (void)!write(m_fds[1], &c, 1); }
  // Waits for one byte at most timeoutMs; false on time-out.
  bool Receive(int timeoutMs = 10000) {
    pollfd p = {m_fds[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    return read(m_fds[0], &c, 1) == 1;
  }

 private:
  int m_fds[2] = {-1, -1};
};

// Runs fn in a forked child that ends with fn's result (97 when it throws).
// The child is killed when the test process ends, so a test that fails
// half-way leaves no holder behind.
inline pid_t Fork(const std::function<int()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(96);
    int rc = 97;
    try {
      rc = fn();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

// Waits for a child at most timeoutMs, then kills it; returns the wait status
// (-1 when it had to be killed).
inline int Wait(pid_t pid, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool ExitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Kills a child with SIGKILL and reaps it.
inline void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

// The id of a process that has ended (a child already reaped).
inline int DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

// Memory shared with forked children (anonymous, gone with the last user).
template <typename T>
T* SharedAnon() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (p) T();
}

}  // namespace ipc_test
