/*
 * Provides a lock that is shared between processes and recursive within one. Each name has a
 * 56-byte shared-memory object in /dev/shm, which each process maps once and caches. The object
 * holds a process-shared, robust, recursive pthread mutex for threads, plus two 64-bit words. The
 * owner word packs the owning pid (low half) with that process's hold count (high half). The init
 * word packs an initialisation status with the initialiser's pid. Locking first waits for
 * initialisation or performs it, then claims the owner word by compare-and-swap, then takes the
 * pthread mutex. Unlocking undoes these in reverse. A word naming a dead or impossible owner makes
 * the next locker reinitialise the object.
 */
#include "infra/linux/ipc/shared_recursive_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/interprocess/exceptions.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "infra/debug/process_utils.h"
#include "infra/linux/ipc/shared_object.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

namespace infra {

namespace {

// The unit and lines of the lock's assertions (fixed texts users see).
constexpr char kSource[] = "src/host/infra/linux/shared_recursive_lock";
constexpr int kNameLine = 54;
constexpr int kCacheLine = 88;
constexpr int kMapLine = 121;
constexpr int kInitLine = 176;
constexpr int kOwnershipLine = 289;

constexpr size_t kObjectSize = 56;
// At most 128 distinct names can be mapped per process; the 129th raises an assertion.
constexpr int SHARED_RECURSIVE_LOCK_CACHE_LIMIT = 128;
// Longest wait for another process to finish initialising an object.
constexpr int kInitTimeoutMs = 10000;
// Sleep between polls of a lock held by another live process, or of an
// initialisation in progress.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// An owner count above this is no count of threads but garbage.
constexpr int32_t kMaxOwnerCount = 1 << 20;

// Every process that maps the object reads the same bytes, so the layout is pinned; DumpState
// prints these 56 bytes as 14 words.
static_assert(sizeof(SharedRecursiveLock::SharedMutexData) == kObjectSize, "the shared object is 56 bytes");
static_assert(offsetof(SharedRecursiveLock::SharedMutexData, ownerWord) == 40, "owner word at byte 40");
static_assert(offsetof(SharedRecursiveLock::SharedMutexData, initWord) == 48, "init status at byte 48");

// Each half goes through uint32_t so that a negative low half cannot sign-extend into the high
// half. For example, Pack(1234, 2) has 1234 in the low half and 2 in the high half, and Pack(-1,
// 0) is 0x00000000ffffffff.
constexpr uint64_t Pack(int32_t low, int32_t high) {
  return static_cast<uint64_t>(static_cast<uint32_t>(low)) | (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32);
}
constexpr int32_t Low(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }
constexpr int32_t High(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w >> 32)); }
// Free means pid -1 with count 0; IsValidPid rejects -1, so no real owner produces this word.
constexpr uint64_t kFreeWord = Pack(-1, 0);

uint64_t Load(const uint64_t* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
// expected is a local copy, so on failure the caller must load the word again to see what it now
// holds.
bool Cas(uint64_t* w, uint64_t expected, uint64_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The range check runs first, so garbage read from shared memory never reaches isProcessRunning.
bool ProcessRuns(int32_t pid) { return IsValidPid(pid) && isProcessRunning(pid); }

void Log(const std::string& message) { SysLogger::Instance()->LogInfo(message); }

// Turns an errno into a boost interprocess exception, which Destroy catches.
[[noreturn]] void ThrowSystem(int err) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(err));
}

// Lock names become /dev/shm file names: one path component, nothing else.
void CheckName(const std::string& name) {
  // "/a" and "a" pass; "", "/", "..", and "a/b" fail.
  const std::string bare = !name.empty() && name[0] == '/' ? name.substr(1) : name;
  const bool ok = !bare.empty() && bare != "." && bare != ".." && bare.find('/') == std::string::npos;
  if (!ok) vardex_assert_fail_(kSource, kNameLine, "valid lock name", "Invalid shared lock name '", name, "'");
}

// Requires a non-empty name (CheckName has run) and adds the leading slash that shm_open names
// need.
std::string ObjectName(const std::string& name) { return name[0] == '/' ? name : "/" + name; }

// Opens (creating) the object and gives it its size.
int OpenObject(const std::string& name) {
  bool created = false;
  const int fd = OpenSharedObject(ObjectName(name), &created);
  if (fd < 0) ThrowSystem(errno);
  struct stat st;
  // Only a fresh object (size 0) or one of another size is resized; the bytes that ftruncate adds
  // read as zero.
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != kObjectSize) {
    if (ftruncate(fd, static_cast<off_t>(kObjectSize)) != 0) {
      const int e = errno;
      close(fd);
      ThrowSystem(e);
    }
  }
  return fd;
}

struct CacheEntry {
  std::string name;
  void* base = nullptr;
};

// The mappings of this process, one per lock name. They are not unmapped at
// exit: lock objects with static storage may still use them then, and the
// process's end releases them anyway.
infra::Mutex g_mappedRegionMutex;
// The thread-safety annotation requires callers to hold g_mappedRegionMutex. The array is
// allocated and never deleted, so it survives static destruction.
std::array<CacheEntry, SHARED_RECURSIVE_LOCK_CACHE_LIMIT>& MappedRegions() REQUIRES(g_mappedRegionMutex) {
  static auto* const regions = new std::array<CacheEntry, SHARED_RECURSIVE_LOCK_CACHE_LIMIT>;
  return *regions;
}

void Release(CacheEntry& e) {
  if (e.base != nullptr) munmap(e.base, kObjectSize);
  e.base = nullptr;
  e.name.clear();
}

}  // namespace

const char SharedRecursiveLock::m_shmPath[] = "/dev/shm/";

SharedRecursiveLock::SharedMutexData* SharedRecursiveLock::GetSharedMutex(const std::string& name) {
  CheckName(name);
  infra::MutexLock lock(g_mappedRegionMutex);
  auto& regions = MappedRegions();
  int regionIndex = -1;
  // A single pass either returns the existing mapping for the name or notes the first empty entry.
  for (int i = 0; i < SHARED_RECURSIVE_LOCK_CACHE_LIMIT; ++i) {
    CacheEntry& e = regions[static_cast<size_t>(i)];
    if (!e.name.empty() && e.name == name) return static_cast<SharedMutexData*>(e.base);
    if (e.name.empty() && regionIndex < 0) regionIndex = i;
  }
  if (!(regionIndex >= 0 && regionIndex < SHARED_RECURSIVE_LOCK_CACHE_LIMIT)) {
    vardex_assert_fail_(kSource, kCacheLine, "regionIndex >= 0 && regionIndex < SHARED_RECURSIVE_LOCK_CACHE_LIMIT",
                        "No room to cache SharedRecursiveLock");
  }
  const int fd = OpenObject(name);
  void* base = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // errno is saved before close can change it; the mapping stays valid after its descriptor is
  // closed.
  const int mapErrno = errno;
  close(fd);
  if (base == MAP_FAILED) ThrowSystem(mapErrno);
  if (base == nullptr) vardex_assert_fail_(kSource, kMapLine, "smd");
  CacheEntry& e = regions[static_cast<size_t>(regionIndex)];
  e.name = name;
  e.base = base;
  return static_cast<SharedMutexData*>(base);
}

// A null name releases every entry; otherwise only the first entry with that name is released.
void SharedRecursiveLock::ClearCache(const char* name) {
  infra::MutexLock lock(g_mappedRegionMutex);
  for (CacheEntry& e : MappedRegions()) {
    if (name == nullptr) {
      Release(e);
    } else if (!e.name.empty() && e.name == name) {
      Release(e);
      return;
    }
  }
}

// Looks only at the path, so nothing is opened or created.
bool SharedRecursiveLock::SharedLockExists(const std::string& name) {
  struct stat st;
  return stat((m_shmPath + name).c_str(), &st) == 0;
}

// The constructor maps the object and locks it. With NO_WAIT the result of Lock is dropped, so
// callers learn the outcome from IsLocked.
SharedRecursiveLock::SharedRecursiveLock(const std::string& name, WaitForLock wait)
    : m_name(name), m_pid(getpid()), m_data(GetSharedMutex(name)) {
  (void)Lock(wait);
}

// The thread mutex is released first. The process count is lowered only when this object was
// locked, which is read and cleared in one step under m_flagGuard.
SharedRecursiveLock::~SharedRecursiveLock() {
  if (m_threadLock && m_threadLock->owns) {
    pthread_mutex_unlock(m_threadLock->mutex);
    m_threadLock->owns = false;
  }
  m_threadLock.reset();
  bool wasLocked;
  {
    infra::MutexLock lock(m_flagGuard);
    wasLocked = m_locked;
    m_locked = false;
  }
  if (!wasLocked) return;
  try {
    // An ownership assertion is already reported when raised, and a destructor cannot pass it on.
    DecrementProcessOwnership();
  } catch (const Assertion&) {
    // Reported when it was raised; a destructor cannot pass it on.
  }
}

// Overwrites the mutex in place and marks the owner word free. Callers run this only while holding
// the init word as in progress, or the owner word as (own pid, -1), so no other process uses the
// object meanwhile.
void SharedRecursiveLock::InitSharedMutexData(SharedMutexData& data) const {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // A thread that dies holding the mutex hands the next locker EOWNERDEAD
  // instead of a mutex locked for ever.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(&data.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) ThrowSystem(rc);
  __atomic_store_n(&data.ownerWord, kFreeWord, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Returns once the status is done. Otherwise it claims initialisation when the status is anything
// other than in progress (a freshly zeroed object, for instance), or when the recorded initialiser
// is dead. The claim stores this pid, so others can take over if this process dies mid-way. After
// 10 s without success it raises an assertion.
void SharedRecursiveLock::WaitForInit() {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const uint64_t word = Load(&m_data->initWord);
    const uint32_t status = static_cast<uint32_t>(Low(word));
    if (status == INIT_STATUS_DONE) return;
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (elapsedMs > kInitTimeoutMs) {
      vardex_assert_fail_(kSource, kInitLine, "initStatus == INIT_STATUS_DONE",
                          "Error: timeout waiting for initialized shared mutex ", m_name);
    }
    bool mayClaim = true;
    if (status == INIT_STATUS_IN_PROGRESS) {
      // Claimed by another process; take over only from one that died (an
      // initialiser that left no pid cannot be judged and is waited for).
      const int32_t initialiser = High(word);
      mayClaim = initialiser != 0 && !ProcessRuns(initialiser);
    }
    if (mayClaim && Cas(&m_data->initWord, word, Pack(static_cast<int32_t>(INIT_STATUS_IN_PROGRESS), m_pid))) {
      InitSharedMutexData(*m_data);
      SysLogger::Instance()->LogInfo(m_name + " initialized");
      // Done is published with pid 0 only after the mutex and owner word are written.
      __atomic_store_n(&m_data->initWord, Pack(static_cast<int32_t>(INIT_STATUS_DONE), 0), __ATOMIC_SEQ_CST);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Logs the dead word as unsigned halves; pid 4321 with count 2 logs "<name> reset from 4321:2".
void SharedRecursiveLock::ResetAfterDeadOwner(uint64_t deadWord) {
  // Holding the object open keeps it in place while it is repaired.
  const int fd = OpenObject(m_name);
  try {
    InitSharedMutexData(*m_data);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  Log(m_name + " reset from " + std::to_string(static_cast<uint32_t>(Low(deadWord))) + ":" +
      std::to_string(static_cast<uint32_t>(High(deadWord))));
}

SharedRecursiveLock::Attempt SharedRecursiveLock::AttemptOnce(WaitForLock wait) {
  WaitForInit();
  const uint64_t word = Load(&m_data->ownerWord);
  const int32_t pid = Low(word);
  const int32_t count = High(word);
  // A word is valid when it is free, or when its pid is in 1..kMaxPid and its count is between -1
  // (the repair marker) and 2^20 - 1.
  const bool valid = word == kFreeWord || (IsValidPid(pid) && count >= -1 && count < kMaxOwnerCount);
  // Claimed when the word is free, or already owned by this process with a real count; a free word
  // becomes (pid, 1), and (pid, 3) becomes (pid, 4).
  if (valid && (word == kFreeWord || (pid == m_pid && count >= 0))) {
    const int32_t newCount = word == kFreeWord ? 1 : count + 1;
    if (!Cas(&m_data->ownerWord, word, Pack(m_pid, newCount))) return Attempt::kFailed;
    // The process count is raised before the thread mutex is taken. If that fails or throws, the
    // count is lowered again so that the word matches the holds.
    bool got = false;
    try {
      got = AttemptThreadLock(wait);
    } catch (...) {
      DecrementProcessOwnership();
      throw;
    }
    if (got) return Attempt::kAcquired;
    DecrementProcessOwnership();
    return Attempt::kFailed;
  }
  // Covers another live owner, and also this process while its own repair marker (count -1) is in
  // place.
  if (valid && isProcessRunning(pid)) {
    std::this_thread::sleep_for(kPollInterval);
    return Attempt::kFailedSlept;
  }
  // The owner is gone (or the word names no process at all): reset the lock.
  if (Load(&m_data->ownerWord) != word) return Attempt::kFailed;
  if (!Cas(&m_data->ownerWord, word, Pack(m_pid, -1))) return Attempt::kFailed;
  ResetAfterDeadOwner(word);
  // NO_WAIT claims the repaired lock straight away with a count of 1.
  if (wait != NO_WAIT) return Attempt::kFailed;  // WAIT: the next attempt finds it free
  if (!Cas(&m_data->ownerWord, kFreeWord, Pack(m_pid, 1))) return Attempt::kFailed;
  if (AttemptThreadLock(NO_WAIT)) return Attempt::kAcquired;
  DecrementProcessOwnership();
  return Attempt::kFailed;
}

// WAIT retries until acquired. NO_WAIT returns after one attempt, so losing a Cas race gives false
// even when the lock was free.
bool SharedRecursiveLock::Lock(WaitForLock wait) {
  for (;;) {
    if (AttemptOnce(wait) == Attempt::kAcquired) return true;
    if (wait != WAIT) return false;
  }
}

bool SharedRecursiveLock::AttemptThreadLock(WaitForLock wait) {
  // A second Lock on the same object without Unlock throws. Recursion comes from separate lock
  // objects sharing one recursive mutex.
  if (m_threadLock && m_threadLock->owns) throw boost::interprocess::lock_exception();
  if (!m_threadLock) {
    m_threadLock = std::make_unique<ThreadLock>();
    m_threadLock->mutex = &m_data->mutex;
  }
  int rc = wait == WAIT ? pthread_mutex_lock(m_threadLock->mutex) : pthread_mutex_trylock(m_threadLock->mutex);
  if (rc == EOWNERDEAD) {
    // A thread of this process died holding it; the process-level word is
    // what protects the shared state, so the mutex is simply usable again.
    pthread_mutex_consistent(m_threadLock->mutex);
    rc = 0;
  }
  // EBUSY can only come from trylock; under WAIT any non-zero rc throws.
  if (rc == EBUSY && wait != WAIT) return false;
  if (rc != 0) throw boost::interprocess::lock_exception();
  m_threadLock->owns = true;
  SetLocked(true);
  return true;
}

// Does nothing when not locked; the thread mutex is released before the process count.
void SharedRecursiveLock::Unlock() {
  if (!IsLocked()) return;
  if (!m_threadLock || !m_threadLock->owns) throw boost::interprocess::lock_exception();
  pthread_mutex_unlock(m_threadLock->mutex);
  m_threadLock->owns = false;
  SetLocked(false);
  DecrementProcessOwnership();
}

bool SharedRecursiveLock::IsLocked() {
  infra::MutexLock lock(m_flagGuard);
  return m_locked;
}

void SharedRecursiveLock::SetLocked(bool value) {
  infra::MutexLock lock(m_flagGuard);
  m_locked = value;
}

// Retries only when the word changed concurrently: (pid, 2) becomes (pid, 1), and (pid, 1) becomes
// free. Each listed inconsistency raises an assertion instead.
void SharedRecursiveLock::DecrementProcessOwnership() {
  for (;;) {
    const uint32_t status = static_cast<uint32_t>(Low(Load(&m_data->initWord)));
    const uint64_t word = Load(&m_data->ownerWord);
    const int32_t pid = Low(word);
    const int32_t count = High(word);
    if (status != INIT_STATUS_DONE) vardex_assert_fail_(kSource, kOwnershipLine, "0", "ERROR: ", m_name, " is not initialized");
    if (pid != m_pid) {
      vardex_assert_fail_(kSource, kOwnershipLine, "0", "ERROR: ", m_name, " is owned by ", pid, " instead of ", m_pid);
    }
    if (count <= 0) vardex_assert_fail_(kSource, kOwnershipLine, "0", "ERROR: ", m_name, " ownership underflow by ", m_pid);
    const uint64_t next = count == 1 ? kFreeWord : Pack(m_pid, count - 1);
    if (Cas(&m_data->ownerWord, word, next)) return;
  }
}

// Maps, and so creates, the object when it is missing. Returns -1 when the object is not
// initialised, and also when it is free, since the free word's low half is -1.
int32_t SharedRecursiveLock::GetOwningPid(const std::string& name) {
  SharedMutexData* data = GetSharedMutex(name);
  if (static_cast<uint32_t>(Low(Load(&data->initWord))) != INIT_STATUS_DONE) return -1;
  return Low(Load(&data->ownerWord));
}

// A missing object is a success and only its mapping is dropped. FORCE unlinks whatever holds it.
// Otherwise the object is removed only when a NO_WAIT lock is held once by this object. Processes
// that already mapped it keep their mapping.
SharedRecursiveLock::Status SharedRecursiveLock::Destroy(const std::string& name, Force force) {
  if (!SharedLockExists(name)) {
    ClearCache(name.c_str());
    return SUCCESS;
  }
  if (force == FORCE) {
    if (shm_unlink(ObjectName(name).c_str()) == 0) {
      ClearCache(name.c_str());
      return SUCCESS;
    }
    std::cerr << "Error: unable to remove " << name << "\n";
    return REMOVE_FAILED;
  }
  try {
    SharedRecursiveLock lock(name, NO_WAIT);
    // A lock that was not acquired reads as not sole, and then Unlock is a no-op.
    const bool sole = lock.IsLocked() && High(Load(&lock.m_data->ownerWord)) == 1;
    if (!sole) {
      lock.Unlock();
      return IN_USE;
    }
    if (shm_unlink(ObjectName(name).c_str()) != 0) {
      std::cerr << "Error: unable to remove " << name << "\n";
      lock.Unlock();
      return REMOVE_FAILED;
    }
    lock.Unlock();
    ClearCache(name.c_str());
    return SUCCESS;
  } catch (const boost::interprocess::interprocess_exception& e) {
    std::cerr << "Error: unable to remove " << name << " due to " << e.what() << "\n"
              << "Need to use force." << "\n";
    return NEED_FORCE;
  }
}

// Prints one line such as "   name (owner): 0000..."; the file is read by path, not through the
// mapping.
void SharedRecursiveLock::DumpState(const std::string& name, std::ostream& out) {
  if (!SharedLockExists(name)) return;
  const std::string path = m_shmPath + name;
  out << "   " << name;
  struct stat st;
  const bool haveStat = stat(path.c_str(), &st) == 0;
  if (haveStat) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // A zero or negative sysconf result means no fixed limit, so 16384 bytes are used.
    if (size <= 0) size = 16384;
    std::vector<char> buf;
    try {
      buf.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
    }
    if (buf.empty()) {
      out << " (Error: Memory)";
    } else {
      struct passwd pwd;
      struct passwd* found = nullptr;
      const int rc = getpwuid_r(st.st_uid, &pwd, buf.data(), buf.size(), &found);
      if (found != nullptr) {
        out << " (" << pwd.pw_name << ")";
      } else if (rc != 0) {
        out << " (Error: " << rc << ")";
      } else {
        out << " (Error: Not found)";
      }
    }
  }
  if (haveStat && static_cast<size_t>(st.st_size) == kObjectSize) {
    std::ifstream in(path, std::ios::binary);
    uint32_t words[kObjectSize / 4];
    // Words are printed only when all 56 bytes were read.
    if (in.read(reinterpret_cast<char*>(words), sizeof words)) {
      out << ":";
      char hex[16];
      for (uint32_t w : words) {
        std::snprintf(hex, sizeof hex, " %08x", w);
        out << hex;
      }
    }
  }
  out << std::endl;
}

}  // namespace infra
