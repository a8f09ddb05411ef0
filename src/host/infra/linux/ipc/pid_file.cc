#include "infra/linux/ipc/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "infra/debug/process_utils.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

namespace {

// The unit and line of the missing-directory error (fixed texts users see).
constexpr char kSource[] = "src/host/infra/linux/pid_file";
constexpr int kDirectoryLine = 49;

constexpr mode_t kPidFileMode = 0644;
// The id is read from the first bytes only.
constexpr size_t kMaxPidText = 100;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

PidFile::~PidFile() {
  if (m_remove && m_held && m_fd >= 0) {
    // Only the file this object holds: a refused object holds none, and the
    // path may name another owner's file by now. The lock is kept until the
    // name is gone, so nobody takes the file over in between.
    struct stat held;
    struct stat named;
    if (fstat(m_fd, &held) == 0 && lstat(m_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      unlink(m_path.c_str());
    }
  }
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool PidFile::GetPid(int& pid) const {
  struct stat st;
  if (lstat(m_path.c_str(), &st) != 0) return false;
  pid = 0;
  // A FIFO or device would block or answer anything, and a link may lead
  // anywhere: only a regular file is read.
  const int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kMaxPidText + 1] = {};
  ssize_t got = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = read(fd, text, kMaxPidText);
  close(fd);
  text[got > 0 ? got : 0] = '\0';
  const long long value = std::strtoll(text, nullptr, 10);
  pid = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
  return pid != 0;
}

bool PidFile::OpenAndLock() {
  if (m_fd >= 0) close(m_fd);
  m_held = false;
  m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, kPidFileMode);
  if (m_fd < 0) return false;
  // The umask may have narrowed the mode; readers need the read bits.
  (void)fchmod(m_fd, kPidFileMode);
  m_held = flock(m_fd, LOCK_EX | LOCK_NB) == 0;
  return m_held;
}

bool PidFile::TakeOverStale() {
  const int fd = open(m_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Removed meanwhile: whoever comes first creates it again.
    return errno == ENOENT && OpenAndLock();
  }
  struct stat held;
  struct stat current;
  // A lock held by someone else means a live owner after all; a path that no
  // longer names the locked file was replaced meanwhile by a new owner.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      stat(m_path.c_str(), &current) != 0 || current.st_ino != held.st_ino || current.st_dev != held.st_dev ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
  m_held = true;
  return true;
}

void PidFile::WritePid() {
  const std::string digits = std::to_string(getpid());
  // A failed write is not looked at: the lock is what marks the owner.
  (void)!write(m_fd, digits.data(), digits.size());
}

bool PidFile::SavePidFile() {
  const std::string dir = DirectoryOf(m_path);
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) != 0) {
    infra::infra_raise_(kSource, kDirectoryLine, "Directory ", dir, " does not exist");
  }
  if (!OpenAndLock()) {
    int pid = 0;
    (void)GetPid(pid);
    if (isProcessRunning(pid)) {
      SysLogger::Instance()->LogInfo("Cannot save pid file - process " + std::to_string(pid) +
                                     " has locked the pid file and is still running");
      return false;
    }
    if (!TakeOverStale()) return false;
  }
  WritePid();
  return true;
}
