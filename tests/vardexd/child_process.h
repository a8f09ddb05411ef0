// Bounded wait for a forked test process: its exit code, or -1 after it was
// killed for overrunning the budget (or died by a signal); and a pid that is
// gone.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vd::test {

inline int WaitForChild(pid_t child, int budgetMs) {
  int status = 0;
  for (int waited = 0; waited < budgetMs; waited += 20) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// A process id that no longer exists: a child that has exited and been reaped.
inline pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

}  // namespace vd::test
