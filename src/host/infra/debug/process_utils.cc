/*
 * Process and system helpers for the diagnostics code. They parse named numbers out of /proc-style
 * text, probe processes and the CPU, run shell commands or argument vectors with output into
 * temporary files, and print the once-per-process abort banner. Shell commands start through vfork
 * with all signals blocked around it, so the child never runs one of our handlers while sharing
 * this process's memory until execve. The argument-vector path uses posix_spawn with the same
 * signal rules. Functions returning a FILE* hand it to the caller already rewound to the start of
 * the output.
 */
#include "infra/debug/process_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "infra/debug/internal/log.h"
#include "infra/debug/system_file_reader.h"
#include "infra/public/mutex.h"

extern char** environ;

using debug_internal::LogInfo;

namespace {

// Guards g_dumpedMsg so the abort banner is printed at most once.
infra::Mutex g_mutex;
bool g_dumpedMsg GUARDED_BY(g_mutex) = false;

std::string ErrnoText(int e) { return std::strerror(e); }

// The child of vforkCmd. It shares our memory until execve, so between vfork
// and execve/_exit it makes only async-signal-safe calls on data prepared
// before the vfork: it resets caught signals to their default action (a
// handler of ours must not run in the child), restores the caller's signal
// mask, and on exec failure reports errno through the close-on-exec pipe.
__attribute__((noinline)) pid_t VforkExec(char* const* argv, int err_fd, const sigset_t* mask,
                                          const struct sigaction* dfl) {
  // The child runs on from here and must end in execve or _exit without returning, because
  // returning would unwind a stack frame the parent still uses.
  const pid_t pid = vfork();
  if (pid != 0) return pid;
  // Only caught signals are reset; ignored signals stay ignored across execve, and default ones
  // need nothing.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_IGN && cur.sa_handler != SIG_DFL)
      sigaction(sig, dfl, nullptr);
  }
  // Restores the mask the caller had before vforkCmd blocked everything.
  sigprocmask(SIG_SETMASK, mask, nullptr);
  execve(argv[0], argv, environ);
  const int e = errno;
  // A successful execve closes the close-on-exec pipe without writing, so the parent reads either
  // nothing or exactly this errno.
  if (write(err_fd, &e, sizeof e) < 0) {
    // Nothing more can be done in the child.
  }
  _exit(1);
}

}  // namespace

bool GetProcValues(const std::string& path, const ProcValueList& values) {
  SystemFileReader reader(path);
  const char* text = reader.Read();
  for (const auto& v : values) {
    // Each name is searched from the start of the whole text, and its value is the first digit run
    // after it, even on a later line. Values are stored as found, so a missing later name returns
    // false with earlier outputs already written.
    const char* at = std::strstr(text, v.first);
    if (at == nullptr) return false;
    const char* digit = std::strpbrk(at, "0123456789");
    if (digit == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(digit, &end, 10);
    // No digits converted, or a value beyond unsigned long long, fails the whole lookup.
    if (end == digit || errno == ERANGE) return false;
    *v.second = static_cast<uint64_t>(n);
  }
  return true;
}

// Both thread-name helpers do nothing.
void setThreadName(const char*) {}

void getThreadName(char*) {}

bool isProcessRunning(int pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat st;
  // Any stat error other than ENOENT, such as a permission error, counts as running.
  if (stat(path, &st) == 0) return true;
  return errno != ENOENT;
}

bool isAVX2Supported() {
  // __builtin_cpu_init must run before __builtin_cpu_supports.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool execCmd(const char* cmd, int verbose) {
  // With verbose 0 nothing is logged, and only a zero status from the shell succeeds.
  if (verbose == 0) return std::system(cmd) == 0;
  LogInfo(std::string("Executing ") + cmd);
  const int status = std::system(cmd);
  if (status == 0) return true;
  if (status == -1) {
    LogInfo(std::string(cmd) + " failed = error=" + ErrnoText(errno));
  } else {
    // The exit code sits in the second byte of the wait status: status 256 logs "failed with
    // status 1".
    LogInfo(std::string(cmd) + " failed with status " + std::to_string((status >> 8) & 0xff));
  }
  return false;
}

int vforkCmd(const char* cmd) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* const argv[4] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  // The command goes to /bin/sh -c as one argument, so shell syntax in it is interpreted. The
  // returned pid is not waited for here, so the caller reaps it.
  LogInfo(std::string("Attempting to vfork :") + sh + " " + dash_c + " " + cmd);

  int fds[2];
  // The pipe reports exec failure: execve closes the close-on-exec write end, so end-of-file with
  // no data means the shell started.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    LogInfo("vfork failed, error=" + ErrnoText(errno));
    return 0;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t all, old;
  sigfillset(&all);
  // Blocking every signal in this thread across vfork keeps handlers from running in the child
  // while it borrows our memory.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = VforkExec(argv, fds[1], &old, &dfl);
  // errno is saved before pthread_sigmask can change it.
  const int vfork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent's write end must be closed, or the read below would never see end-of-file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    LogInfo("vfork failed, error=" + ErrnoText(vfork_errno));
    return 0;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  // A full errno read means execve failed and the child exited with status 1; the pid is still
  // returned and logged as a success.
  if (n == static_cast<ssize_t>(sizeof child_errno))
    LogInfo("execvp failed = status=, -1, error=" + ErrnoText(child_errno));
  LogInfo(std::string("Success: vfork of ") + cmd + " created PID " + std::to_string(pid));
  return pid;
}

int vforkCmd(const char* cmd, int fd) {
  if (fd < 0) {
    LogInfo("vforkCmd failed: Negative file descriptor");
    errno = EBADF;
    return 0;
  }
  long arg_max = sysconf(_SC_ARG_MAX);
  // When sysconf gives no usable limit, 4096 bytes bounds the command.
  if (arg_max < 1) arg_max = 4096;
  const size_t len = strnlen(cmd, static_cast<size_t>(arg_max));
  if (len >= static_cast<size_t>(arg_max)) {
    LogInfo("vforkCmd failed: Command too big");
    errno = E2BIG;
    return 0;
  }
  // " >&", up to ten digits and the terminator.
  std::vector<char> buf(len + 14, '\0');
  // The shell redirects standard output to fd: cmd "ps -ef" with fd 7 becomes "ps -ef >&7".
  const int n = std::snprintf(buf.data(), buf.size(), "%s%s%d", cmd, " >&", fd);
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    LogInfo("vformCmd failed: Failed to assemble command");
    errno = ENOBUFS;
    return 0;
  }
  return vforkCmd(buf.data());
}

FILE* vforkCmdToFile(const char* cmd) {
  // The temporary file has no name on disk and disappears when closed; the caller owns the
  // returned stream and must fclose it.
  FILE* f = std::tmpfile();
  if (f == nullptr) return nullptr;
  const int fd = fileno(f);
  if (fd < 0) {
    std::fclose(f);
    return nullptr;
  }
  const int pid = vforkCmd(cmd, fd);
  // vforkCmd returns 0 on failure, so only a positive pid is waited for, and EINTR restarts the
  // wait.
  if (pid > 0) {
    pid_t w;
    do {
      w = waitpid(pid, nullptr, 0);
    } while (w < 0 && errno == EINTR);
    // The stream is rewound so the caller reads the output from its start; the child's exit status
    // is not checked.
    if (w == pid && std::fseek(f, 0, SEEK_SET) == 0) return f;
  }
  std::fclose(f);
  return nullptr;
}

FILE* vforkArgvToFile(const std::vector<std::string>& argv) {
  // argv[0] is used as given: posix_spawn does not search PATH, so it must name the executable
  // file.
  if (argv.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = std::tmpfile();
  if (f == nullptr) return nullptr;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child's standard output goes to the temporary file.
  posix_spawn_file_actions_adddup2(&actions, fileno(f), STDOUT_FILENO);
  // A handler of ours must not run in the child, and the child starts with
  // no signal blocked whatever the calling thread masks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, so the code is copied to errno
  // for the caller below.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    LogInfo("Failed to start " + argv[0] + ", error=" + ErrnoText(rc));
    std::fclose(f);
    errno = rc;
    return nullptr;
  }
  pid_t w;
  do {
    w = waitpid(pid, nullptr, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid && std::fseek(f, 0, SEEK_SET) == 0) return f;
  // errno is saved so that fclose cannot overwrite the reason for the failure.
  const int e = errno;
  std::fclose(f);
  errno = e;
  return nullptr;
}

bool runCmd(const std::string& cmd, std::string& output) {
  // popen runs cmd through the shell and reads its standard output.
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    output = ErrnoText(errno);
    return false;
  }
  std::string collected;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf - 1, pipe)) > 0) collected.append(buf, n);
  // Output keeps what was collected even when the command exits nonzero; only a pclose failure
  // replaces it with the error text. True only for a zero exit status.
  output = collected;
  const int status = pclose(pipe);
  if (status == -1) {
    output = ErrnoText(errno);
    return false;
  }
  return status == 0;
}

std::string getProcessExecutablePath(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  int c;
  while ((c = std::fgetc(f)) != EOF && std::isprint(c)) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

std::string getProcessExecutableName(int pid) {
  const std::string path = getProcessExecutablePath(pid);
  const size_t slash = path.rfind('/');
  // "/usr/bin/foo" gives "foo"; a path without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void dumpAbortMsg() {
  {
    infra::MutexLock lock(g_mutex);
    // The flag is set under the lock before printing, so any concurrent or later caller returns at
    // once and only one banner appears.
    if (g_dumpedMsg) return;
    g_dumpedMsg = true;
  }
  char host[256] = "hostname";
  // On failure the default name is restored; the last byte is forced to zero because a truncated
  // name need not be terminated.
  if (gethostname(host, sizeof host) != 0) std::strcpy(host, "hostname");
  host[sizeof host - 1] = '\0';
  char stamp[32] = "00000000000000";
  const time_t now = time(nullptr);
  struct tm tm;
  // Fourteen digits of local time, year first; the zero default stays when localtime_r fails.
  if (localtime_r(&now, &tm) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);

  const std::string stars(87, '*');
  std::ostringstream b;
  b << "\n"
    << stars << "\n"
    << "Please run sosreport to collect diagnostic and configuration information:\n"
    << "\n"
    << "   sudo sosreport --batch\n"
    << "\n"
    << "This requires root privileges and may take several minutes to execute.  When "
    << "completed,\n"
    << "sosreport generates a compressed file in /tmp or /var/tmp.  The location of "
    << "this file\n"
    << "is given in the script output.  For example:\n"
    << "\n"
    << "  Your sosreport has been generated and saved in:\n"
    << "    /tmp/sosreport-" << host << "-" << stamp << ".tar.xz\n"
    << "\n"
    << "Please send this report to your Orbrey support representative.\n"
    << stars << "\n"
    << "\n"
    << "Aborting the application - it may take several minutes to dump the core "
    << "file";
  const std::string banner = b.str();
  // The banner goes both to standard error and, one record per line, to the system log.
  std::cerr << banner << std::endl;
  debug_internal::LogInfoLines(banner);
}

int getNumRunningThreads() {
  // Our own status file, read directly: a child shell would report its own
  // thread count, not ours.
  static const char kStatus[] = "/proc/self/status";
  std::ifstream in(kStatus);
  std::string line;
  while (in && std::getline(in, line)) {
    // Only the first "Threads:" line is used; whitespace around its value is trimmed.
    if (line.compare(0, 8, "Threads:") != 0) continue;
    std::string value = line.substr(8);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // The remainder must be a whole number in int range: "Threads:\t12" gives 12, while "12x"
    // gives -1 with a warning.
    if (!value.empty() && *end == '\0' && errno != ERANGE && n >= INT32_MIN && n <= INT32_MAX)
      return static_cast<int>(n);
    LogInfo(std::string("WARNING: could not get number of threads; file \"") + kStatus + "\" returned " + value);
    return -1;
  }
  // Reached when the file cannot be opened or has no Threads line.
  LogInfo(std::string("WARNING: could not get number of threads from \"") + kStatus + "\"");
  return -1;
}
