/*
 * Runs a command found on PATH with posix_spawnp, with stdin from /dev/null. Its stdout is either
 * captured through a pipe up to a byte limit or sent to a descriptor the caller gives. Both entry
 * points share Spawn and WaitExit, then report whether the command started, the errno of a
 * failure, and its exit status.
 */
#include "infra/linux/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Passed to the child, so it inherits this process's environment.
extern char** environ;

namespace infra {
namespace {

// Starts argv with stdout on out_fd; returns the child pid or -1 (errno set).
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int close_fd) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the caller's strings, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // No dup2 is needed when the output is already descriptor 1.
  if (out_fd != 1) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, so it is copied there for callers.
    errno = rc;
    return -1;
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Death by a signal gives -1, the same as a waitpid failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult RunCommandCapture(const std::vector<std::string>& argv, std::string* output, size_t max_output) {
  CommandResult result;
  output->clear();
  int fds[2];
  // O_CLOEXEC keeps both ends out of other spawned children; dup2 onto descriptor 1 gives the
  // child a copy without the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.errno_value = errno;
    return result;
  }
  const pid_t pid = Spawn(argv, fds[1], fds[0]);
  // Saved before close can overwrite errno.
  const int spawnErrno = errno;
  // With the parent's write end closed, read sees end of file once the child side closes its
  // stdout.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    result.errno_value = spawnErrno;
    return result;
  }
  result.started = true;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past max_output is still read and discarded so the child never blocks on a full pipe.
    // With max 10000, after 8192 bytes a 4096-byte read appends only 1808.
    if (output->size() < max_output) output->append(buf, std::min(static_cast<size_t>(n), max_output - output->size()));
  }
  close(fds[0]);
  result.exit_status = WaitExit(pid);
  return result;
}

CommandResult RunCommandToFd(const std::vector<std::string>& argv, int out_fd) {
  CommandResult result;
  // Passing -1 as close_fd means there is no pipe end to close in the child.
  const pid_t pid = Spawn(argv, out_fd, -1);
  if (pid < 0) {
    result.errno_value = errno;
    return result;
  }
  result.started = true;
  result.exit_status = WaitExit(pid);
  return result;
}

}  // namespace infra
