/*
 * Builds the host's board mutex table as one process-wide object over the 16-slot segment, in
 * which a slot holds its holder's pid, or 0 when free. lockMutex tries to claim a free slot with
 * Cas under the caller's pid. If that fails, it judges the holder: depending on the slot it
 * raises, logs, or takes over a dead holder, then blocks on the slot's Wait and tries again.
 * unlockMutex and releaseMutex clear a slot only from the expected pid, and always Post so that
 * waiters check again. letPRHaveLocks turns lockMutex and unlockMutex into logged no-ops, but only
 * on the thread that built the table.
 */
#include "infra/linux/ipc/shared_mem.h"

#include <chrono>
#include <iostream>

#include "infra/debug/process_utils.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/util/sys_logger.h"

namespace {

// The unit and line of the invalid-index assertion (fixed texts users see).
constexpr char kSource[] = "src/host/infra/linux/shared_mem";
constexpr int kIndexLine = 62;

// Sleep between the polls of tryToLockMutex.
constexpr int kTryLockPollMs = 2;

// Wait notice of slot 2: logged once per process.
std::atomic<bool> g_resetWaitNotice{true};

void Log(const std::string& message) { SysLogger::Instance()->LogInfo(message); }

// Prints the pthread_t value itself, not a kernel thread id.
std::string ThreadIdText(pthread_t t) { return std::to_string(static_cast<unsigned long>(t)); }

}  // namespace

MutexError::MutexError(const std::string& message) : NonFatalException(message) { m_classname = "MutexError"; }

MutexLockedProcessRunning::MutexLockedProcessRunning(const std::string& message) : NonFatalException(message) {
  m_classname = "MutexLockedProcessRunning";
}

MutexLockedProcessNotRunning::MutexLockedProcessNotRunning(const std::string& message)
    : NonFatalException(message) {
  m_classname = "MutexLockedProcessNotRunning";
}

// Gives the static array the out-of-class definition that pre-C++17 rules need when it is
// odr-used; from C++17 on this is a redundant redeclaration.
constexpr char SharedMemory::kSegmentName[];

SharedMemory* SharedMemory::instance() {
  // A function-local static: built on the first call, with its initialisation serialised by the
  // language, and destroyed at exit.
  static SharedMemory table(kSegmentName);
  return &table;
}

SharedMemory::SharedMemory(const char* name) : infra::SharedMemory<16, shmem_t>(name) {
  // Recorded so that the skip switch applies only to this thread.
  m_constructingThread = pthread_self();
  m_mutexNames[INDIRECT_REGISTER] = "Indirect Register";
  m_mutexNames[STREAMING_PR] = "Streaming/PR";
  m_mutexNames[VARDEX_RESET] = "Vardex Reset";
  m_mutexNames[3] = "Reserved";
  // Slot 7, for example, is named "UNUSED7".
  for (int i = 4; i < SLOT_COUNT; ++i) m_mutexNames[static_cast<size_t>(i)] = "UNUSED" + std::to_string(i);
}

SharedMemory::~SharedMemory() = default;

void SharedMemory::CheckTableIndex(int i) const {
  // Valid indices are 0..15; -1 or 16 raise before any slot is touched.
  if (i < 0 || i >= SLOT_COUNT) vardex_assert_fail_(kSource, kIndexLine, "false", "Invalid mutex at index ", i);
}

bool SharedMemory::SkipForThisThread() const {
  return m_skip.load() && pthread_equal(pthread_self(), m_constructingThread) != 0;
}

void SharedMemory::lockMutex(int i) {
  if (SkipForThisThread()) {
    Log("Skipping lockMutex for " + getMutexStr(i) + " mutex, thread " + ThreadIdText(m_constructingThread));
    return;
  }
  // A child forked after the table was built locks under its own id, or the
  // slot would pass for free once its parent ends.
  m_pid.store(getpid());
  CheckTableIndex(i);
  for (;;) {
    // Succeeds only while the slot reads 0, and writes the pid that was just stored.
    if (Cas(i, 0, m_pid.load())) return;
    const int32_t holder = Load(i);
    if (holder != 0) {
      if (infra::shmem_detail::HolderRunning(holder)) {
        // Streaming/PR is never waited for: a running holder ends the attempt at once.
        if (i == STREAMING_PR) {
          vardex_throw<MutexLockedProcessRunning>("The VARDEX Zyrtan processor is in use by process " +
                                                  std::to_string(holder) + " -- exiting...");
        }
        if (i == VARDEX_RESET) {
          if (VardexSignalHandler::Instance().IsExiting()) {
            Log("WARNING: Signal handler is exiting - aborting vardex reset lock");
            vardex_throw<MutexError>(
                "The application is aborting - not locking the board for partial reconfiguration");
          }
          // exchange returns true only to the first caller, so the notice appears once per process
          // even when several threads wait.
          if (g_resetWaitNotice.exchange(false)) {
            const std::string notice = "Process ID " + std::to_string(holder) +
                                       " is currently running and either configuring or resetting the VARDEX "
                                       "Zyrtan processor -- waiting...";
            Log(notice);
            if (m_verbose) std::cerr << notice << "\n";
          }
        }
      } else {
        if (i == STREAMING_PR) {
          vardex_throw<MutexLockedProcessNotRunning>(
              "Process " + std::to_string(holder) +
              " was using the VARDEX Zyrtan processor and did not shutdown properly - please run vardex_reset");
        }
        if (i == INDIRECT_REGISTER || i == VARDEX_RESET) {
          Log("Process " + std::to_string(holder) + " is no longer running but is holding the " + getMutexStr(i) +
              " mutex - taking it");
        }
        // The holder read above is passed as the expected value. If the slot changed meanwhile,
        // the takeover returns false and the loop waits and tries again.
        if (TakeMutexUnchecked(i, holder)) return;
      }
    }
    Wait(i);
  }
}

// The skip switch plays no part here, and the caller's pid comes straight from getpid. With
// seconds <= 0 the polling loop never runs, so the call raises at once unless a dead holder was
// taken over.
void SharedMemory::tryToLockMutex(int i, int seconds) {
  Log("Trying to lock " + getMutexStr(i) + " mutex ");
  CheckTableIndex(i);
  const int32_t holder = Load(i);
  // A dead holder is looked for only once, before polling; a running holder is only ever waited
  // out.
  if (holder != 0 && !infra::shmem_detail::HolderRunning(holder)) {
    Log("Process " + std::to_string(holder) + " has the " + getMutexStr(i) + " mutex but is no longer running");
    if (TakeMutexUnchecked(i, holder)) return;
  }
  const int me = getpid();
  const auto start = std::chrono::steady_clock::now();
  long elapsed = 0;
  while (elapsed < seconds) {
    if (Cas(i, 0, me)) {
      Log("Success!  Locked " + getMutexStr(i) + " mutex after " + std::to_string(elapsed) + " seconds");
      return;
    }
    usleep(kTryLockPollMs * 1000);
    // Truncated to whole seconds: 2.9 s counts as 2, so seconds = 3 polls about every 2 ms for up
    // to 3 s.
    elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  }
  Log("ERROR: Could not lock " + getMutexStr(i) + " mutex - pid " + std::to_string(Load(i)) + " owns it");
  vardex_throw<MutexError>(
      "Could not lock board for reset - please stop all processes using the VARDEX Zyrtan processor and run "
      "vardex_reset again");
}

bool SharedMemory::takeMutex(int i, int holder) {
  CheckTableIndex(i);
  return TakeMutexUnchecked(i, holder);
}

void SharedMemory::unlockMutex(int i) {
  if (SkipForThisThread()) {
    Log("Skipping unlockMutex for " + getMutexStr(i) + " mutex, thread " + ThreadIdText(m_constructingThread));
    return;
  }
  CheckTableIndex(i);
  // The Cas below clears the slot only when it holds this process's current pid; otherwise the
  // slot is left as it is.
  m_pid.store(getpid());
  (void)Cas(i, m_pid.load(), 0);
  // Posted in both cases, so that a waiter wakes and looks at the slot again.
  Post(i);
}

void SharedMemory::releaseMutex(int i, int pid) {
  CheckTableIndex(i);
  // This process's own pid is always cleared, and so is a dead pid; even then the Cas leaves the
  // slot alone if it no longer holds pid.
  if (pid != getpid() && infra::shmem_detail::HolderRunning(pid)) {
    Log("Process " + std::to_string(pid) + " is still running - not releasing the " + getMutexStr(i) + " mutex");
  } else {
    (void)Cas(i, pid, 0);
  }
  Post(i);
}

void SharedMemory::letPRHaveLocks() {
  // Only the building thread can turn skipping on; a call from any other thread turns it off
  // again.
  if (pthread_equal(pthread_self(), m_constructingThread) != 0) {
    Log("WARNING - letPRHaveLocks enabled\n");
    m_skip.store(true);
  } else {
    Log(ThreadIdText(pthread_self()) + " -- vardexResetSkipLockForPR ignored");
    m_skip.store(false);
  }
}

// peek reads each slot without CheckTableIndex, since i stays within 0..15. Dead holders of slots
// 0 and 3..15 are listed but do not set the result, because lockMutex takes them over.
bool SharedMemory::needReset(bool print) {
  bool result = false;
  for (int i = 0; i < SLOT_COUNT; ++i) {
    const int32_t holder = peek(i);
    if (holder == 0) continue;
    const std::string line = getMutexStr(i) + " mutex is currently held by pid " + std::to_string(holder);
    Log(line);
    if (print) std::cout << line << "\n";
    if ((i == STREAMING_PR || i == VARDEX_RESET) && !infra::shmem_detail::HolderRunning(holder)) result = true;
  }
  if (result) {
    Log("Need vardex_reset");
    if (print) std::cout << "Need vardex_reset\n";
  }
  return result;
}
