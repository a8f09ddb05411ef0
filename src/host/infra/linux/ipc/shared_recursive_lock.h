// infra::SharedRecursiveLock: a named lock shared by all threads of all
// processes of the host, recursive for the thread that holds it, and
// recovered when the process that held it died.
//
// The lock lives in the 56-byte POSIX shared-memory object "/" + name
// (/dev/shm/<name>, mode 0660, see shared_object.h):
//   0  40 bytes  process-shared, recursive, robust pthread mutex
//   40 int32     owner pid (-1 free)      } one 64-bit owner word, changed
//   44 int32     owner count (-1: reset)  } only by compare-and-swap
//   48 uint32    init status: 0x56524458 done, 0x76726478 in progress
//   52 int32     pid of the process initialising the object
// Ownership has two levels: the owner word names the process and how many of
// its threads hold or are committed to the lock; the mutex orders the threads.
// A process that finds the owner dead resets the object (mutex initialised
// again, owner free) and logs "<name> reset from <pid>:<count>"; an object
// left half-initialised by a process that died is initialised again. Values
// read from the object are range-checked: an owner word that names no valid
// process counts as a dead owner. Waiting polls every millisecond.
//
// All processes that share a lock must run in one pid namespace: an owner in
// another namespace looks dead and its lock would be taken over.
//
// One lock object is for one thread at a time (a second acquisition through
// the same object raises boost::interprocess::lock_exception); several objects
// of one name in one process share one mapping (at most 128 names per
// process, kept until ClearCache or exit). Failures of the shared-memory calls
// raise boost::interprocess::interprocess_exception; broken invariants raise
// Assertion. Destruction releases what the object holds; the shared object
// stays until Destroy.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "infra/public/mutex.h"

namespace infra {

class SharedRecursiveLock {
 public:
  enum WaitForLock { NO_WAIT = 0, WAIT = 1 };
  enum Force { NO_FORCE = 0, FORCE = 1 };
  enum Status { SUCCESS = 0, IN_USE = 1, NEED_FORCE = 2, REMOVE_FAILED = 3 };

  static constexpr uint32_t INIT_STATUS_DONE = 0x56524458;         // "VRDX"
  static constexpr uint32_t INIT_STATUS_IN_PROGRESS = 0x76726478;  // "vrdx"

  struct SharedMutexData {
    pthread_mutex_t mutex;
    uint64_t ownerWord;  // pid in the low half, count in the high half
    uint64_t initWord;   // init status in the low half, initialiser pid in the high half
  };

  static const char m_shmPath[];  // "/dev/shm/"

  SharedRecursiveLock(const std::string& name, WaitForLock wait);
  virtual ~SharedRecursiveLock();
  SharedRecursiveLock(const SharedRecursiveLock&) = delete;
  SharedRecursiveLock& operator=(const SharedRecursiveLock&) = delete;

  // True when this object now holds the lock.
  [[nodiscard]] virtual bool Lock(WaitForLock wait);
  // Releases the lock if this object holds it.
  virtual void Unlock();
  [[nodiscard]] virtual bool IsLocked();
  void SetLocked(bool value);
  [[nodiscard]] bool AttemptThreadLock(WaitForLock wait);
  void DecrementProcessOwnership();
  void InitSharedMutexData(SharedMutexData& data) const;

  [[nodiscard]] static SharedMutexData* GetSharedMutex(const std::string& name);
  // Releases the cached mapping of name (of every name when null).
  static void ClearCache(const char* name);
  [[nodiscard]] static bool SharedLockExists(const std::string& name);
  // The owner pid, -1 when free or not initialised.
  [[nodiscard]] static int32_t GetOwningPid(const std::string& name);
  [[nodiscard]] static Status Destroy(const std::string& name, Force force);
  // One line: the name, the owner of the file and its 14 words in hexadecimal.
  static void DumpState(const std::string& name, std::ostream& out);

 private:
  enum class Attempt { kAcquired, kFailed, kFailedSlept };
  [[nodiscard]] Attempt AttemptOnce(WaitForLock wait);
  // Waits (at most 10 s) until the object is initialised, initialising it
  // when nobody is or the initialiser died.
  void WaitForInit();
  void ResetAfterDeadOwner(uint64_t deadWord);

  struct ThreadLock {
    pthread_mutex_t* mutex;
    bool owns = false;
  };

  std::string m_name;
  int32_t m_pid;
  SharedMutexData* m_data;
  std::unique_ptr<ThreadLock> m_threadLock;
  infra::Mutex m_flagGuard;
  bool m_locked GUARDED_BY(m_flagGuard) = false;
};

}  // namespace infra
