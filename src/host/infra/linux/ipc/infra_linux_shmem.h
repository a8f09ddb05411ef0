// infra::SharedMemory<N, T>: a named POSIX shared-memory segment that the
// processes of one host map at the same time: N owner slots (32-bit process
// ids, 0 = free) followed by a record T that belongs to the derived class
// (this template never touches it). Each slot has a named semaphore
// ("<name>_semNN") on which a process that finds the slot held sleeps until a
// release posts it.
//
// Protocol (shared by every process that opens the segment): a slot is taken
// by a compare-and-swap from 0 to the taker's pid and released by a swap back
// to 0 and one post of its semaphore; a slot whose holder no longer runs
// (/proc/<pid> is gone) is taken over by compare-and-swap from that pid. A
// slot value outside the range of process ids counts as a dead holder.
// Locks are held by processes, not threads: a second thread of the holding
// process waits like any other process, and any thread of the holder may
// release.
//
// All processes sharing a segment must run in one pid namespace: a holder in
// another namespace looks dead and would be taken over.
//
// Ownership and lifetime: the object maps the segment and opens the N
// semaphores on construction and closes them on destruction; the segment and
// the semaphores themselves persist (nothing removes them). They are created
// with mode 0660 (see shared_object.h); an existing segment of another length
// is resized. Construction failures raise "Could not attach to shared memory
// /<name>: ...", "Could not map shared memory <name>: ..." or "ERROR: sem_open
// of <sem> failed for pid <pid>: ..." the infrastructure way (an "INFRA
// error: " line on standard output, then infra::InfraException); an index
// outside 0..N-1 raises "Invalid mutex at index <i>".
//
// Blocking: lock() waits until the slot is this process's; it re-examines the
// holder at least every 10 ms, so a holder killed while others wait is taken
// over without anybody posting. Every release posts, waited for or not, and
// the semaphores outlive the processes: a waiter takes all pending posts
// before it sleeps, so old posts cannot turn its sleep into a spin. Thread-safety: all operations may be called
// from any thread; the object itself changes only its recorded pid.
#pragma once

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace infra {

namespace shmem_detail {

// Maps the segment "/" + name, creating and sizing it; raises on failure.
// *fd receives the descriptor.
[[nodiscard]] int32_t* AttachSegment(const std::string& name, uint32_t length, int* fd);
void DetachSegment(int32_t* mapping, uint32_t length, int fd);
// "<name>_semNN".
[[nodiscard]] std::string SlotSemaphoreName(const std::string& name, int slot);
// Opens (creating) one slot semaphore; logs and raises on failure.
[[nodiscard]] sem_t* OpenSlotSemaphore(const std::string& semName, int pid);
// Waits for a post, at most 10 ms; interruptions and time-outs just return.
void WaitSlotSemaphore(sem_t* sem);
// Takes every pending post without blocking.
void DrainSlotSemaphore(sem_t* sem);
[[noreturn]] void RaiseInvalidIndex(int i);
[[nodiscard]] const std::string& UnknownSlotName();
// True when holder is a process id that runs (out-of-range values do not).
[[nodiscard]] bool HolderRunning(int32_t holder);
void LogInfo(const std::string& message);
// Segment length for a record of recordSize bytes after slotBytes of slots.
[[nodiscard]] uint32_t SegmentLength(size_t slotBytes, size_t recordSize);

}  // namespace shmem_detail

template <int N, typename T>
class SharedMemory {
 public:
  explicit SharedMemory(const char* name);
  virtual ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Returns once slot i holds the recorded pid.
  void lock(int i);
  // Frees slot i if the recorded pid holds it; posts its semaphore in any case.
  void unlock(int i);
  // Takes slot i over from holder (from whoever holds it when holder is 0).
  // A lost race is logged and answered false.
  [[nodiscard]] bool takeMutex(int i, int holder);
  // The holder stored in slot i, 0 when free.
  [[nodiscard]] int peek(int i) const;
  // Display name of slot i; "?" outside 0..N-1.
  [[nodiscard]] const std::string& getMutexStr(int i) const;
  // Logs (and with echo also writes to out) one line per held slot.
  void DumpStatus(std::ostream& out, bool echo) const;

  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] uint32_t length() const { return m_length; }
  // Start of the record T in the mapping.
  [[nodiscard]] T* record() const { return reinterpret_cast<T*>(m_mapping + N); }

 protected:
  void CheckIndex(int i) const {
    if (i < 0 || i >= N) shmem_detail::RaiseInvalidIndex(i);
  }
  [[nodiscard]] int32_t Load(int i) const { return __atomic_load_n(&m_mapping[i], __ATOMIC_SEQ_CST); }
  [[nodiscard]] bool Cas(int i, int32_t expected, int32_t desired) {
    return __atomic_compare_exchange_n(&m_mapping[i], &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
  }
  void Post(int i) { sem_post(m_semaphores[static_cast<size_t>(i)]); }
  // Sleeps until slot i is posted (at most 10 ms), after dropping the posts
  // of releases nobody waited for.
  void Wait(int i) {
    sem_t* sem = m_semaphores[static_cast<size_t>(i)];
    shmem_detail::DrainSlotSemaphore(sem);
    // A release between the caller's look at the slot and the drain took its
    // post with it: look again instead of sleeping.
    if (Load(i) == 0) return;
    shmem_detail::WaitSlotSemaphore(sem);
  }
  // The slot/takeover steps without the index test (the derived table raises
  // its own invalid-index error).
  [[nodiscard]] bool TakeMutexUnchecked(int i, int holder);

  std::string m_name;
  int m_fd = -1;
  uint32_t m_length;
  int32_t* m_mapping = nullptr;
  // The holder id that lock and unlock use; the board table refreshes it.
  std::atomic<int> m_pid;
  std::vector<sem_t*> m_semaphores;
  std::vector<std::string> m_mutexNames;
  bool m_verbose = false;
};

template <int N, typename T>
SharedMemory<N, T>::SharedMemory(const char* name)
    : m_name(name),
      m_length(shmem_detail::SegmentLength(sizeof(int32_t) * N, sizeof(T))),
      m_pid(getpid()),
      m_semaphores(N, nullptr),
      m_mutexNames(N) {
  static_assert(N > 0 && N < 100, "slot semaphores are numbered with two digits");
  m_mapping = shmem_detail::AttachSegment(m_name, m_length, &m_fd);
  try {
    for (int i = 0; i < N; ++i) {
      const std::string semName = shmem_detail::SlotSemaphoreName(m_name, i);
      m_mutexNames[static_cast<size_t>(i)] = semName;
      m_semaphores[static_cast<size_t>(i)] = shmem_detail::OpenSlotSemaphore(semName, m_pid.load());
    }
  } catch (...) {
    for (sem_t* s : m_semaphores)
      if (s != nullptr) sem_close(s);
    shmem_detail::DetachSegment(m_mapping, m_length, m_fd);
    throw;
  }
}

template <int N, typename T>
SharedMemory<N, T>::~SharedMemory() {
  for (sem_t*& s : m_semaphores) {
    if (s != nullptr) sem_close(s);
    s = nullptr;
  }
  shmem_detail::DetachSegment(m_mapping, m_length, m_fd);
  m_mapping = nullptr;
  m_fd = -1;
}

template <int N, typename T>
bool SharedMemory<N, T>::TakeMutexUnchecked(int i, int holder) {
  const int me = getpid();
  if (holder == 0) holder = Load(i);
  if (Cas(i, holder, me)) {
    if (holder != 0 && m_verbose) {
      shmem_detail::LogInfo("Process " + std::to_string(me) + " took " + getMutexStr(i) + " mutex from pid " +
                            std::to_string(holder));
    }
    return true;
  }
  shmem_detail::LogInfo("Process " + std::to_string(me) + " could *not* take " + getMutexStr(i) +
                        " mutex from pid " + std::to_string(holder));
  return false;
}

template <int N, typename T>
bool SharedMemory<N, T>::takeMutex(int i, int holder) {
  CheckIndex(i);
  return TakeMutexUnchecked(i, holder);
}

template <int N, typename T>
void SharedMemory<N, T>::lock(int i) {
  CheckIndex(i);
  for (;;) {
    if (Cas(i, 0, m_pid.load())) return;
    const int32_t holder = Load(i);
    if (holder != 0 && !shmem_detail::HolderRunning(holder) && TakeMutexUnchecked(i, holder)) return;
    Wait(i);
  }
}

template <int N, typename T>
void SharedMemory<N, T>::unlock(int i) {
  CheckIndex(i);
  (void)Cas(i, m_pid.load(), 0);
  Post(i);
}

template <int N, typename T>
int SharedMemory<N, T>::peek(int i) const {
  CheckIndex(i);
  return Load(i);
}

template <int N, typename T>
const std::string& SharedMemory<N, T>::getMutexStr(int i) const {
  if (i < 0 || i >= N) return shmem_detail::UnknownSlotName();
  return m_mutexNames[static_cast<size_t>(i)];
}

template <int N, typename T>
void SharedMemory<N, T>::DumpStatus(std::ostream& out, bool echo) const {
  for (int i = 0; i < N; ++i) {
    const int holder = peek(i);
    if (holder == 0) continue;
    const std::string line = getMutexStr(i) + " mutex is currently held by pid " + std::to_string(holder);
    shmem_detail::LogInfo(line);
    if (echo) out << line << std::endl;
  }
}

}  // namespace infra
