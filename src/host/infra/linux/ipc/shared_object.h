// Opening the objects that processes share through /dev/shm: POSIX
// shared-memory objects and named semaphores.
//
// Objects are created with an explicit mode (kSharedObjectMode, 0660: the
// processes of one user or one group share them) set with fchmod/chmod after
// creation, so the process umask is never changed (it is process-wide and
// other threads create files meanwhile). An object that already exists is
// used only when it can be trusted (SharedObjectTrusted): never when others
// may write to it, and otherwise when owned by this effective user or by root,
// or by another user with this process's effective group as its group.
// Everything else could have been planted by another user to steer the locks.
// A world-writable object of this user is narrowed to kSharedObjectMode (and
// a warning logged) before it is used. The judgement is made on the opened
// descriptor (links are not followed), never by path after the use.
//
// Process ids stored in shared objects are only meaningful within one pid
// namespace: all processes that share an object must run in the same one (a
// holder in another namespace looks dead and is taken over).
//
// All functions are thread-safe and report failures through their results
// (errno is left set); none of them throws.
#pragma once

#include <semaphore.h>
#include <sys/stat.h>

#include <functional>
#include <string>

namespace infra {

// Mode of every shared-memory object and semaphore this layer creates.
constexpr mode_t kSharedObjectMode = 0660;

// Largest process id the kernel hands out on 64-bit Linux (PID_MAX_LIMIT,
// 4 Mi); a value read from shared memory outside 1..kMaxPid is no process.
constexpr int kMaxPid = 4 * 1024 * 1024;

[[nodiscard]] inline bool IsValidPid(long long pid) { return pid > 0 && pid <= kMaxPid; }

// Whether an existing object with this status may be used (see above).
[[nodiscard]] bool SharedObjectTrusted(const struct stat& st);

// Opens the shared-memory object objectName ("/name") read-write, creating it
// with kSharedObjectMode when it does not exist. *created tells which
// happened. Returns the descriptor, or -1 with errno set; an untrusted
// existing object gives -1 with errno EPERM.
[[nodiscard]] int OpenSharedObject(const std::string& objectName, bool* created);

// Opens the named semaphore semName ("/name"), creating it with value 1 and
// kSharedObjectMode when it does not exist. Returns nullptr with errno set on
// failure; an untrusted existing semaphore gives nullptr with errno EPERM.
[[nodiscard]] sem_t* OpenSharedSemaphore(const std::string& semName);

// Test seam: runs right after an existing object (or a semaphore's file) has
// been opened and before it is judged. Empty to remove.
void SetSharedObjectOpenedHookForTesting(std::function<void()> hook);

// Where the system keeps the semaphore semName ("/name") as a file.
[[nodiscard]] std::string SemaphoreFilePath(const std::string& semName);

}  // namespace infra
