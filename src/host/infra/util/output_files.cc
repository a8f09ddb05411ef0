#include "infra/util/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace infra {

namespace {

std::string SystemText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CloseKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

// OpenOutputFile for name in the folder dirFd (or AT_FDCWD).
int OpenOutputFileAt(int dirFd, const char* name, int extraFlags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO without a reader from blocking the open; it is
  // refused below and means nothing for a regular file.
  const int fd =
      ::openat(dirFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, mode);
  if (fd < 0) {
    // A FIFO without a reader (or a socket) refuses a non-blocking open.
    if (errno == ENXIO) errno = EINVAL;
    return -1;
  }
  struct stat st;
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int err = stated ? EINVAL : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

const char OutputFolderLock::kFileName[] = ".runfold.lock";

int OpenOutputFile(const std::string& path, int extraFlags, mode_t mode) {
  return OpenOutputFileAt(AT_FDCWD, path.c_str(), extraFlags, mode);
}

int OpenOutputFileBelow(const std::string& folder, const std::string& relative, int extraFlags, mode_t mode) {
  // Each folder on the way is opened from the one before it without
  // following a link, so what is judged is what the file lands in, however
  // the names change meanwhile.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  size_t begin = 0;
  for (size_t slash; (slash = relative.find('/', begin)) != std::string::npos; begin = slash + 1) {
    const std::string name = relative.substr(begin, slash - begin);
    if (name.empty() || name == "." || name == "..") {
      ::close(dir);
      errno = EINVAL;
      return -1;
    }
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      CloseKeepingErrno(dir);
      return -1;
    }
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link to a folder is refused as "not a folder": named as the link it is.
    struct stat st;
    if (next < 0 && errno == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      errno = ELOOP;
    CloseKeepingErrno(dir);
    if (next < 0) return -1;
    dir = next;
  }
  const std::string name = relative.substr(begin);
  int fd = -1;
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
  } else {
    fd = OpenOutputFileAt(dir, name.c_str(), extraFlags, mode);
  }
  CloseKeepingErrno(dir);
  return fd;
}

FILE* OpenOutputStream(const std::string& path, bool append) {
  const int fd = OpenOutputFile(path, append ? O_APPEND : O_TRUNC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

std::string OutputErrorText(int err) {
  if (err == ELOOP) return "it is a symbolic link (output is never written through a link)";
  if (err == EINVAL) return "it is not a regular file";
  return SystemText(err);
}

std::string CopyToOutputFile(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return source + " cannot be read: " + SystemText(errno);
  struct stat from;
  struct stat to;
  if (fstat(in, &from) != 0) {
    const int err = errno;
    ::close(in);
    return source + " cannot be read: " + SystemText(err);
  }
  // Truncating the target would empty the source.
  if (::stat(target.c_str(), &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
    ::close(in);
    return std::string();
  }
  const mode_t bits = from.st_mode & 0777;
  const int out = OpenOutputFile(target, O_TRUNC, bits);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return target + " cannot be created: " + OutputErrorText(err);
  }
  std::string error;
  if (fstat(out, &to) == 0 && (to.st_mode & 0777 & ~bits) != 0 && fchmod(out, to.st_mode & bits) != 0)
    error = target + " cannot be restricted to the permissions of " + source + ": " + SystemText(errno);
  char buffer[1 << 16];
  while (error.empty()) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = source + " cannot be read: " + SystemText(errno);
    if (n <= 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) error = target + " cannot be written: " + SystemText(errno);
  }
  ::close(in);
  if (::close(out) != 0 && error.empty()) error = target + " cannot be written: " + SystemText(errno);
  return error;
}

std::string CheckOwnedFolder(const std::string& path) {
  // A trailing "/" would make lstat follow a link.
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st;
  if (lstat(bare.c_str(), &st) != 0) return SystemText(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != geteuid()) return "is owned by another user";
  return std::string();
}

OutputFolderLock::OutputFolderLock(OutputFolderLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

OutputFolderLock& OutputFolderLock::operator=(OutputFolderLock&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

OutputFolderLock::~OutputFolderLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing the descriptor releases the lock
}

bool OutputFolderLock::Acquire(const std::string& folder, std::string* why) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  const std::string path = folder + "/" + kFileName;
  // The file stays in the folder after the run: removing it would let a
  // later run lock a new file while a waiting one holds the old.
  const int fd = OpenOutputFile(path, 0, 0600);
  if (fd < 0) {
    if (why) *why = "the lock file " + path + " cannot be created: " + OutputErrorText(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (why) {
      *why = err == EWOULDBLOCK ? "it is in use by another conversion (lock file " + path + ")"
                                : "the lock file " + path + " cannot be locked: " + SystemText(err);
    }
    return false;
  }
  m_fd = fd;
  return true;
}

}  // namespace infra
