// SharedMemory: the host's table of sixteen named board mutexes ("shmtalvek",
// semaphores "shmtalvek_sem00".."15"), through which the processes of one
// host serialise work on the accelerator boards. It is the 16-slot
// infra::SharedMemory segment (see infra_linux_shmem.h for the protocol, the
// lifetime of the shared objects and the pid-namespace requirement) with slot
// names and a locking policy per slot:
//   0 "Indirect Register", 2 "Vardex Reset" and 3..15: lockMutex waits; a dead
//     holder is taken over (slots 0 and 2 log it).
//   1 "Streaming/PR": never waited for: a running holder raises
//     MutexLockedProcessRunning, a dead one MutexLockedProcessNotRunning (the
//     slot keeps it; vardex_reset clears it).
//   2 also gives up with MutexError once the process signal handler is
//     exiting.
// Every slot is locked and unlocked with the caller's current pid (a forked
// child locks with its own id).
// tryToLockMutex bounds the wait in whole seconds and raises MutexError.
// Errors are non-fatal exceptions (MutexError family); an index outside 0..15
// raises Assertion "Invalid mutex at index <i>". No operation changes a slot
// before it throws.
//
// instance() is the process-wide table, built on first use (thread-safe) and
// destroyed at exit. Every operation may be called from any thread; the skip
// switch (letPRHaveLocks) affects only the thread that built the table.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "infra/linux/ipc/infra_linux_shmem.h"
#include "infra/util/vardex_exception.h"

// The table's record: kept for the layout of the segment, never read or
// written.
struct shmem_t {
  uint8_t reserved[1024];
};

// Board mutex errors: recoverable, logged as "Caught Non-fatal exception: "
// when constructed.
class MutexError : public NonFatalException {
 public:
  explicit MutexError(const std::string& message);
};
class MutexLockedProcessRunning : public NonFatalException {
 public:
  explicit MutexLockedProcessRunning(const std::string& message);
};
class MutexLockedProcessNotRunning : public NonFatalException {
 public:
  explicit MutexLockedProcessNotRunning(const std::string& message);
};

class SharedMemory : public infra::SharedMemory<16, shmem_t> {
 public:
  enum Slot : int { INDIRECT_REGISTER = 0, STREAMING_PR = 1, VARDEX_RESET = 2, SLOT_COUNT = 16 };
  static constexpr char kSegmentName[] = "shmtalvek";

  static SharedMemory* instance();

  explicit SharedMemory(const char* name);
  ~SharedMemory() override;

  // Waits until this process holds slot i, with the slot policies above.
  void lockMutex(int i);
  // Takes slot i within `seconds` whole seconds or raises MutexError.
  void tryToLockMutex(int i, int seconds);
  [[nodiscard]] bool takeMutex(int i, int holder);
  void unlockMutex(int i);
  // Releases slot i on behalf of pid (this process, or one that no longer
  // runs; the slot of another running process is left alone and that is
  // logged) and posts its semaphore.
  void releaseMutex(int i, int pid);
  void letPRHaveLocks();
  // Lists the held slots; true when slot 1 or 2 is held by a dead process.
  [[nodiscard]] bool needReset(bool print);

  [[nodiscard]] bool skipping() const { return m_skip.load(); }

 private:
  void CheckTableIndex(int i) const;
  [[nodiscard]] bool SkipForThisThread() const;

  pthread_t m_constructingThread;
  std::atomic<bool> m_skip{false};
};
