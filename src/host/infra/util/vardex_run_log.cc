/*
 * Keeps one run log per process behind a shared state that holds the directory and the instance
 * under one mutex. Instance() builds the log on first use from the directory current at that
 * moment, so setLogDir has to come first. enableLogging opens the file once under the write mutex.
 * log() masks, stamps and appends each line with one locked write, and updateSymLink repoints the
 * last-good-run link. The two time-stamp functions at the end do not depend on the class.
 */
#include "infra/util/vardex_run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "infra/util/cmd_line_utils.h"
#include "infra/util/vardex_exception.h"

namespace {

// Directory and instance share one mutex, so changing the directory and creating the instance
// cannot interleave; the directory ends in '/' both by default and after setLogDir.
struct DirState {
  infra::Mutex mu;
  std::string logDir GUARDED_BY(mu) = "/var/log/vardex/";
  VardexRunLog* instance GUARDED_BY(mu) = nullptr;
};

// Allocated once and never freed, so the state is still usable during static destruction;
// initialising a function-local static happens once, even when the first calls run at the same
// time.
DirState& TheDirState() {
  static DirState* state = new DirState;  // the run log outlives static destructors
  return *state;
}

// Writes all of data, retrying after interruptions and short writes.
bool WriteAll(int fd, const std::string& data) {
  // done counts bytes already written; a zero return or any error other than EINTR gives false and
  // may leave part of the line in the file.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Example: "vardex_run_12_34.log" leaves middle "12_34" with sep 2 and only digits elsewhere, so
// true; "vardex_run__34.log" fails on sep 0, and "vardex_run_1_2_3.log" fails on its second '_'.
bool IsRunLogName(const std::string& name) {
  // vardex_run_<digits>_<digits>.log
  const std::string prefix = "vardex_run_";
  const std::string suffix = ".log";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t sep = middle.find('_');
  if (sep == std::string::npos || sep == 0 || sep + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i != sep && (middle[i] < '0' || middle[i] > '9')) return false;
  }
  return true;
}

}  // namespace

const std::string VardexRunLog::kDefaultLogDir = "/var/log/vardex/";

// Fast path: an existing instance is returned under the lock. Otherwise the directory is copied
// and the object is built unlocked. When two threads both build one, the later one deletes its own
// and both return the first.
VardexRunLog* VardexRunLog::Instance() {
  DirState& st = TheDirState();
  std::string dir;
  {
    infra::MutexLock lock(st.mu);
    if (st.instance != nullptr) return st.instance;
    dir = st.logDir;
  }
  // Built outside the lock: construction touches the file system.
  VardexRunLog* created = new VardexRunLog(dir);
  infra::MutexLock lock(st.mu);
  if (st.instance == nullptr) {
    st.instance = created;
  } else {
    delete created;
  }
  return st.instance;
}

// Accepted when no instance exists or the text equals the stored directory. Then a '/' is
// appended, so "logs" becomes "logs/" and "" becomes "/". The comparison is against the stored
// form, so once an instance exists, "/x" is refused while "/x/" is stored.
void VardexRunLog::setLogDir(const std::string& newDir) {
  DirState& st = TheDirState();
  {
    infra::MutexLock lock(st.mu);
    if (st.instance == nullptr || newDir == st.logDir) {
      st.logDir = newDir;
      if (st.logDir.empty() || st.logDir.back() != '/') st.logDir.push_back('/');
      return;
    }
  }
  // Reached only when an instance exists and the directory differs.
  vardex_assert_fail_(__FILE__, __LINE__, "m_Instance == NULL or newDir == VardexRunLog::m_LogDir",
                      "VardexRunLog set to path '", newDir, "' after instance was created");
}

// The instance is deleted first, so the setLogDir below always accepts. An existence check that
// errors counts as missing. The next Instance() builds a new file, with a new name, in whichever
// directory is then current.
void VardexRunLog::setLogDirOverride(const std::string& dir, bool force) {
  DirState& st = TheDirState();
  std::string current;
  {
    infra::MutexLock lock(st.mu);
    delete st.instance;
    st.instance = nullptr;
    current = st.logDir;
  }
  std::error_code ec;
  if (!std::filesystem::exists(current, ec) || force) {
    setLogDir(dir.empty() ? std::filesystem::current_path().string() : dir);
  }
}

std::string VardexRunLog::getLogDir() {
  DirState& st = TheDirState();
  infra::MutexLock lock(st.mu);
  return st.logDir;
}

// Exact text comparison against "/var/log/vardex/".
bool VardexRunLog::isDefaultLogDir() { return getLogDir() == kDefaultLogDir; }

// Uses the directory that is current when the object is constructed.
VardexRunLog::VardexRunLog() : VardexRunLog(getLogDir()) {}

// Example: dir "/tmp/x/", 123 ms since the epoch and pid 45 give "/tmp/x/vardex_run_123_45.log".
// dir must already end in '/', which setLogDir guarantees.
VardexRunLog::VardexRunLog(const std::string& dir) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  m_dirExists = std::filesystem::exists(dir);  // errors other than absence raise
  m_logFilePath = dir + "vardex_run_" + std::to_string(ms) + "_" + std::to_string(getpid()) + ".log";
  m_linkPath = dir + "vardex_last_good_run.log";
}

// Takes the write mutex so that no log() call is writing while the descriptor closes.
VardexRunLog::~VardexRunLog() {
  infra::MutexLock lock(m_writeMutex);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// A missing directory leaves m_enabled false, so every later log call returns at once. The open
// happens under the mutex, so concurrent callers open the file only once; the exception is raised
// after the lock is released.
void VardexRunLog::enableLogging() {
  if (!m_dirExists) return;
  int fd;
  {
    infra::MutexLock lock(m_writeMutex);
    if (m_fd < 0) m_fd = ::open(m_logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    fd = m_fd;
  }
  if (fd < 0) VARDEX_THROW(VardexRunLogException, "Could not open log file ", m_logFilePath);
  m_enabled.store(true);
}

// strftime returns 0 when the text does not fit in 80 bytes, leaving the buffer contents
// unspecified.
int VardexRunLog::getTimestamp(char* buf) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return static_cast<int>(std::strftime(buf, 80, "%b %d %T", &local));
}

// Stamp, masking and string building happen before the lock, so the lock covers only the echo and
// the single file write. The echo carries no time stamp, and stdout takes precedence over stderr.
void VardexRunLog::log(const char* text, bool echoStdout, bool echoStderr) {
  if (!m_enabled.load()) return;
  bool written = false;
  try {
    char stamp[80];
    getTimestamp(stamp);
    const std::string masked = CmdLineUtils::MaskUrlSecrets(text ? text : "");
    const std::string line = std::string(stamp) + " " + masked + "\n";
    const std::string echo = masked + "\n";
    infra::MutexLock lock(m_writeMutex);
    if (echoStdout) {
      std::fwrite(echo.data(), 1, echo.size(), stdout);
      std::fflush(stdout);
    } else if (echoStderr) {
      std::fwrite(echo.data(), 1, echo.size(), stderr);
      std::fflush(stderr);
    }
    // A failed write is not reported: the run log must never stop the run.
    if (m_fd >= 0) (void)WriteAll(m_fd, line);
    written = true;
  } catch (const std::exception&) {
  }
  // Any std::exception from masking, stamping or allocation becomes a VardexRunLogException naming
  // the file.
  if (!written) VARDEX_THROW(VardexRunLogException, "Could not write to log file ", m_logFilePath);
}

// The current directory is read with an error code, so a failure leaves "CWD: " empty instead of
// throwing.
void VardexRunLog::logStartOfRun(int argc, const char* const* argv) {
  if (!m_enabled.load()) return;
  std::string text = "Command Line: ";
  for (const std::string& arg : CmdLineUtils().GetMasked(argc, argv)) text += arg + " ";
  std::error_code ec;
  text += "\nCWD: " + std::filesystem::current_path(ec).string();
  text += "\nPID: " + std::to_string(getpid());
  text += "\nPPID: " + std::to_string(getppid());
  // Zeroed, and gethostname may write at most size-1 bytes, so the text stays terminated even when
  // truncated; a failure logs an empty host.
  char host[1024] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  text += "\nHost: " + std::string(host);
  log(text.c_str(), false, false);
}

// Example: dir "/var/log/vardex/" and target "/var/log/vardex/vardex_run_12_34.log" match prefix,
// contain no further '/', have a run-log name and are a regular file, so the target is deleted.
// "/var/log/vardex/sub/vardex_run_12_34.log" is kept. Failures to remove or create the link are
// ignored.
void VardexRunLog::updateSymLink(bool keepPrevious) {
  if (!m_enabled.load()) return;
  if (!keepPrevious) {
    // readlink does not terminate its result, so one byte is kept back for the '\0'; a target too
    // long for the buffer comes back truncated.
    char target[1024];
    const ssize_t n = readlink(m_linkPath.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      target[n] = '\0';
      const std::string t(target);
      const std::string dir = getLogDir();
      struct stat st {};
      // Only a previous run log of ours is deleted: a link pointing anywhere
      // else (planted or stale) must not make us delete that file.
      if (t.compare(0, dir.size(), dir) == 0 && t.find('/', dir.size()) == std::string::npos &&
          IsRunLogName(t.substr(dir.size())) && lstat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)::unlink(t.c_str());
      }
    }
  }
  (void)::unlink(m_linkPath.c_str());
  (void)::symlink(m_logFilePath.c_str(), m_linkPath.c_str());
}

// Example: 9:05:03 with tv_usec 123456 gives "09:05:03.123".
std::string time_stamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  const time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%02ld:%02ld:%02ld.%03ld", static_cast<long>(local.tm_hour),
                static_cast<long>(local.tm_min), static_cast<long>(local.tm_sec),
                static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

// 21 bytes hold the 20 characters "YYYY-MM-DDTHH:MM:SSZ" plus the terminator; any other length,
// such as a year beyond four digits, frees the buffer and yields nullptr.
char* iso8601_time_stamp() {
  char* buf = static_cast<char*>(std::malloc(21));
  if (buf == nullptr) return nullptr;
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  if (std::strftime(buf, 21, "%FT%TZ", &utc) != 20) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}
