// veva::FpgaLock: serialises all access to one board's FPGA across the
// threads of a process and across processes. A scoped lock, recursive for the
// holding thread, kept in the named shared recursive lock
// "shmtalvek.FpgaLock<instance>" (infra::SharedRecursiveLock: mode 0660, a
// dead holder is recovered). Locks of different boards are independent.
//
// Construction takes the lock with the given policy (WAIT blocks until held;
// NO_WAIT takes it only when free at once - IsLocked tells); destruction
// releases what the object holds. A negative board instance fails the
// layer's check "boardInstance >= 0". The named objects outlive the
// processes; Destroy removes one.
//
// The base name is fixed for the process; tests move it to names of their
// own with ScopedFpgaLockNameForTesting. An object is used by one thread.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "infra/linux/ipc/shared_recursive_lock.h"

namespace veva {

class FpgaLock {
 public:
  static constexpr char kBaseName[] = "shmtalvek.FpgaLock";
  // The instances DumpState reports.
  static constexpr int kDumpedInstances = 8;

  FpgaLock(int boardInstance, infra::SharedRecursiveLock::WaitForLock wait);
  virtual ~FpgaLock();
  FpgaLock(const FpgaLock&) = delete;
  FpgaLock& operator=(const FpgaLock&) = delete;

  [[nodiscard]] virtual bool Lock(infra::SharedRecursiveLock::WaitForLock wait);
  virtual void Unlock();
  [[nodiscard]] virtual bool IsLocked();

  // The lock name of a board instance; empty for a negative instance.
  static void GetName(int boardInstance, std::string& name);
  // "-- FpgaLock" and the state of instances 0 to 7.
  static void DumpState(std::ostream& out);
  [[nodiscard]] static infra::SharedRecursiveLock::Status Destroy(int boardInstance,
                                                                  infra::SharedRecursiveLock::Force force);

 private:
  std::shared_ptr<infra::SharedRecursiveLock> m_lock;
};

// While it lives, FpgaLock names its locks from `baseName` instead of
// kBaseName. Scopes must not nest; no FpgaLock may be built meanwhile on
// another thread while one begins or ends.
class ScopedFpgaLockNameForTesting {
 public:
  explicit ScopedFpgaLockNameForTesting(const std::string& baseName);
  ~ScopedFpgaLockNameForTesting();
  ScopedFpgaLockNameForTesting(const ScopedFpgaLockNameForTesting&) = delete;
  ScopedFpgaLockNameForTesting& operator=(const ScopedFpgaLockNameForTesting&) = delete;
};

}  // namespace veva
