#include "infra/linux/ipc/shared_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "infra/util/sys_logger.h"

namespace infra {

namespace {

std::function<void()>& OpenedHook() {
  static auto* const hook = new std::function<void()>;
  return *hook;
}

void RunOpenedHook() {
  if (OpenedHook()) OpenedHook()();
}

void CloseKeepingErrno(int fd) {
  const int e = errno;
  close(fd);
  errno = e;
}

// Decides about an existing object through its open descriptor, so what is
// judged is what will be used. A world-writable object of this user is
// narrowed before use, so that nobody else can open it for writing from then
// on; a world-writable one of anybody else is refused. Returns false with
// errno set.
bool TrustOpenedObject(int fd, const std::string& name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0 && st.st_uid == geteuid()) {
    if (fchmod(fd, kSharedObjectMode) != 0 || fstat(fd, &st) != 0) return false;
    SysLogger::Instance()->LogInfo("WARNING: shared object " + name +
                                   " was writable by every user - narrowed to mode 0660");
  }
  if (!SharedObjectTrusted(st)) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

bool SharedObjectTrusted(const struct stat& st) {
  // Anybody may have written into a world-writable object, whoever owns it.
  if ((st.st_mode & S_IWOTH) != 0) return false;
  if (st.st_uid == geteuid() || st.st_uid == 0) return true;
  // Objects are created with the creator's effective group; a supplementary
  // group would also let in every other member of a group this process
  // merely belongs to.
  return st.st_gid == getegid();
}

void SetSharedObjectOpenedHookForTesting(std::function<void()> hook) { OpenedHook() = std::move(hook); }

int OpenSharedObject(const std::string& objectName, bool* created) {
  *created = false;
  for (;;) {
    int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSharedObjectMode);
    if (fd >= 0) {
      // The umask may have narrowed the creation mode.
      (void)fchmod(fd, kSharedObjectMode);
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(objectName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed between the two opens
      if (errno == ELOOP) errno = EPERM;
      return -1;
    }
    RunOpenedHook();
    if (!TrustOpenedObject(fd, objectName)) {
      CloseKeepingErrno(fd);
      return -1;
    }
    return fd;
  }
}

std::string SemaphoreFilePath(const std::string& semName) {
  // glibc keeps "/name" as /dev/shm/sem.name.
  const std::string bare = !semName.empty() && semName[0] == '/' ? semName.substr(1) : semName;
  return "/dev/shm/sem." + bare;
}

sem_t* OpenSharedSemaphore(const std::string& semName) {
  const std::string file = SemaphoreFilePath(semName);
  for (;;) {
    sem_t* sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, kSharedObjectMode, 1u);
    if (sem != SEM_FAILED) {
      // The umask may have narrowed the creation mode.
      const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        (void)fchmod(fd, kSharedObjectMode);
        close(fd);
      }
      return sem;
    }
    if (errno != EEXIST) return nullptr;
    // A semaphore has no descriptor of its own: its file is opened without
    // following links and judged through that descriptor first. /dev/shm is
    // sticky, so nobody but the trusted owner can replace a trusted file
    // while the descriptor is held; the semaphore opened by name afterwards
    // must still be that file.
    const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP) errno = EPERM;
      return nullptr;
    }
    RunOpenedHook();
    if (!TrustOpenedObject(fd, semName)) {
      CloseKeepingErrno(fd);
      return nullptr;
    }
    sem = sem_open(semName.c_str(), 0);
    if (sem == SEM_FAILED) {
      CloseKeepingErrno(fd);
      if (errno == ENOENT) continue;
      return nullptr;
    }
    struct stat held;
    struct stat named;
    const bool same = fstat(fd, &held) == 0 && lstat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                      held.st_dev == named.st_dev;
    close(fd);
    if (!same) {
      sem_close(sem);
      errno = EPERM;
      return nullptr;
    }
    return sem;
  }
}

}  // namespace infra
