#include "infra/linux/ipc/infra_linux_shmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "infra/debug/process_utils.h"
#include "infra/linux/ipc/shared_object.h"
#include "infra/linux/memory_info.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

namespace infra {
namespace shmem_detail {

namespace {

// The unit and lines the segment's messages name (fixed, so that moving code
// does not change what users and their scripts see).
constexpr char kSource[] = "src/host/infra/public/infra_linux_shmem";
constexpr int kAttachLine = 83;
constexpr int kMapLine = 97;
constexpr int kSemaphoreLine = 112;
constexpr int kIndexLine = 135;

// How long a waiter sleeps on a slot semaphore before it looks at the holder
// again (a holder killed while others wait never posts).
constexpr long kSlotWaitNs = 10 * 1000 * 1000;

}  // namespace

uint32_t SegmentLength(size_t slotBytes, size_t recordSize) {
  const uint64_t length = RoundupToKernelPageSize(static_cast<uint64_t>(recordSize));
  // The page multiple of the record must also hold the slots in front of it;
  // with another page size it may not, and the segment grows by a page.
  const uint64_t needed = slotBytes + recordSize;
  return static_cast<uint32_t>(length >= needed ? length : RoundupToKernelPageSize(needed));
}

int32_t* AttachSegment(const std::string& name, uint32_t length, int* fd) {
  const std::string objectName = "/" + name;
  bool created = false;
  *fd = OpenSharedObject(objectName, &created);
  if (*fd < 0) {
    const int e = errno;
    infra_raise_(kSource, kAttachLine, "Could not attach to shared memory ", objectName, ": ",
                 e == EPERM ? std::string("owned by another user") : std::string(std::strerror(e)));
  }
  struct stat st;
  if (fstat(*fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != length) {
    // A segment left by a build with another record size.
    (void)ftruncate(*fd, static_cast<off_t>(length));
  }
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (base == MAP_FAILED) {
    const int e = errno;
    close(*fd);
    *fd = -1;
    infra_raise_(kSource, kMapLine, "Could not map shared memory ", name, ": ", std::strerror(e));
  }
  return static_cast<int32_t*>(base);
}

void DetachSegment(int32_t* mapping, uint32_t length, int fd) {
  if (mapping != nullptr) munmap(mapping, length);
  if (fd >= 0) close(fd);
}

std::string SlotSemaphoreName(const std::string& name, int slot) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", slot);
  return name + "_sem" + digits;
}

sem_t* OpenSlotSemaphore(const std::string& semName, int pid) {
  sem_t* sem = OpenSharedSemaphore("/" + semName);
  if (sem != nullptr) return sem;
  const int e = errno;
  const std::string message = "ERROR: sem_open of " + semName + " failed for pid " + std::to_string(pid) + ": " +
                              (e == EPERM ? std::string("owned by another user") : std::string(std::strerror(e)));
  LogInfo(message);
  infra_raise_(kSource, kSemaphoreLine, message);
}

void WaitSlotSemaphore(sem_t* sem) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += kSlotWaitNs;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  (void)sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
}

void DrainSlotSemaphore(sem_t* sem) {
  while (sem_trywait(sem) == 0) {
  }
}

void RaiseInvalidIndex(int i) { infra_raise_(kSource, kIndexLine, "Invalid mutex at index ", i); }

const std::string& UnknownSlotName() {
  static const std::string* const unknown = new std::string("?");
  return *unknown;
}

bool HolderRunning(int32_t holder) { return IsValidPid(holder) && isProcessRunning(holder); }

void LogInfo(const std::string& message) { SysLogger::Instance()->LogInfo(message); }

}  // namespace shmem_detail
}  // namespace infra
