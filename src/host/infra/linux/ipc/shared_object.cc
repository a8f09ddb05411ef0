#include "infra/linux/ipc/shared_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace infra {

namespace {

bool InOurGroups(gid_t gid) {
  if (gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

}  // namespace

bool SharedObjectTrusted(const struct stat& st) {
  if (st.st_uid == geteuid() || st.st_uid == 0) return true;
  return (st.st_mode & S_IWOTH) == 0 && InOurGroups(st.st_gid);
}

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
    fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed between the two opens
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (!SharedObjectTrusted(st)) {
      close(fd);
      errno = EPERM;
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
      (void)chmod(file.c_str(), kSharedObjectMode);
      return sem;
    }
    if (errno != EEXIST) return nullptr;
    sem = sem_open(semName.c_str(), 0);
    if (sem == SEM_FAILED) {
      if (errno == ENOENT) continue;
      return nullptr;
    }
    // A semaphore has no descriptor to fstat; its file is looked at instead.
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !SharedObjectTrusted(st)) {
      sem_close(sem);
      errno = EPERM;
      return nullptr;
    }
    return sem;
  }
}

}  // namespace infra
