// The board mutex table: slot names, the policy of each slot, the bounded
// try-lock, release on behalf of another process and the reset test.
#include <sys/resource.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/debug/debug_test_util.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/linux/ipc/ipc_test_util.h"
#include "infra/linux/ipc/shared_mem.h"
#include "support/assertion_matcher.h"
#include "support/quiet_system_log.h"

namespace {

using debug_test::SyslogCapture;
using ipc_test::UniqueName;
using testing::HasSubstr;

class BoardTableTest : public testing::Test {
 protected:
  // Each test gets its own table name from UniqueName, so no test sees slots that another test
  // left behind.
  BoardTableTest() : m_name(UniqueName("board")), m_cleanup(m_name, SharedMemory::SLOT_COUNT) {}
  // Slot words of a table, written directly to stage holders.
  static int32_t* Slots(SharedMemory& t) { return reinterpret_cast<int32_t*>(t.record()) - SharedMemory::SLOT_COUNT; }

  // A child that holds slot `slot` of the table until killed.
  pid_t StartHolder(int slot) {
    // The pipe makes StartHolder return only after the child has taken the slot; without it, the
    // test could look at the slot before the child wrote its id.
    ipc_test::Pipe ready;
    const pid_t pid = ipc_test::Fork([&] {
      SharedMemory t(m_name.c_str());
      t.lockMutex(slot);
      ready.Send();
      // pause keeps the child alive, so its id stays in the slot until KillAndReap ends it.
      pause();
      return 0;
    });
    EXPECT_TRUE(ready.Receive());
    return pid;
  }

  std::string m_name;
  ipc_test::SegmentCleanup m_cleanup;
};

// Slots 0 to 2 have fixed names, unnamed slots read "UNUSED" plus their index, and index 16, past
// the last slot 15, reads "?".
TEST_F(BoardTableTest, SlotNames) {
  SharedMemory t(m_name.c_str());
  EXPECT_EQ(t.getMutexStr(0), "Indirect Register");
  EXPECT_EQ(t.getMutexStr(1), "Streaming/PR");
  EXPECT_EQ(t.getMutexStr(2), "Vardex Reset");
  EXPECT_EQ(t.getMutexStr(4), "UNUSED4");
  EXPECT_EQ(t.getMutexStr(15), "UNUSED15");
  EXPECT_EQ(t.getMutexStr(16), "?");
}

// The streaming slot never waits. A live holder gives MutexLockedProcessRunning. Once the holder
// is dead it gives MutexLockedProcessNotRunning, and the dead id is left in place rather than
// taken over as on other slots.
TEST_F(BoardTableTest, StreamingSlotIsNeverWaitedFor) {
  SharedMemory t(m_name.c_str());
  const pid_t holder = StartHolder(SharedMemory::STREAMING_PR);
  try {
    t.lockMutex(SharedMemory::STREAMING_PR);
    ADD_FAILURE() << "no exception";
  } catch (const MutexLockedProcessRunning& e) {
    EXPECT_EQ(std::string(e.what()),
              "The VARDEX Zyrtan processor is in use by process " + std::to_string(holder) + " -- exiting...");
    EXPECT_EQ(e.classname(), "MutexLockedProcessRunning");
  }
  ipc_test::KillAndReap(holder);
  // The capture starts after the kill, so it holds only what the second lockMutex logs.
  SyslogCapture log;
  try {
    t.lockMutex(SharedMemory::STREAMING_PR);
    ADD_FAILURE() << "no exception";
  } catch (const MutexLockedProcessNotRunning& e) {
    const std::string msg = "Process " + std::to_string(holder) +
                            " was using the VARDEX Zyrtan processor and did not shutdown properly - please run "
                            "vardex_reset";
    EXPECT_EQ(std::string(e.what()), msg);
    EXPECT_EQ(e.classname(), "MutexLockedProcessNotRunning");
    EXPECT_TRUE(log.Contains("Caught Non-fatal exception: " + msg));
  }
  EXPECT_EQ(t.peek(SharedMemory::STREAMING_PR), holder) << "the dead holder stays for vardex_reset";
}

TEST_F(BoardTableTest, HolderKilledWithSigkillIsTakenOverAndOnlyNamedSlotsLogIt) {
  SharedMemory t(m_name.c_str());
  struct Case {
    int slot;
    bool logged;
  };
  // Slots 0 and 2 log the takeover of a dead holder's slot. Slot 5, named UNUSED5, takes it over
  // without a log line.
  for (const Case& c : {Case{0, true}, Case{2, true}, Case{5, false}}) {
    const pid_t dead = StartHolder(c.slot);
    ipc_test::KillAndReap(dead);  // SIGKILL: no release, the slot keeps its id
    ASSERT_EQ(t.peek(c.slot), dead);
    SyslogCapture log;
    t.lockMutex(c.slot);
    EXPECT_EQ(t.peek(c.slot), getpid());
    const std::string line = "Process " + std::to_string(dead) + " is no longer running but is holding the " +
                             t.getMutexStr(c.slot) + " mutex - taking it";
    EXPECT_EQ(log.Contains(line), c.logged) << c.slot;
    // The slot is given back, so the table ends the loop with this process holding nothing.
    t.unlockMutex(c.slot);
  }
}

TEST_F(BoardTableTest, ResetSlotWaitsWithOneNoticeAndGivesUpWhenTheHandlerExits) {
  const pid_t holder = StartHolder(SharedMemory::VARDEX_RESET);
  // The test runs in a child because SetExit changes the handler returned by Instance(), and fork
  // keeps that change out of the test process.
  const auto r = debug_test::RunInChild([&] {
    SharedMemory t(m_name.c_str());
    std::thread exiting([] {
      // After 300 ms the handler's exit flag is set while lockMutex is still waiting for the live
      // holder.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      VardexSignalHandler::Instance().SetExit();
    });
    int rc = 1;
    try {
      t.lockMutex(SharedMemory::VARDEX_RESET);
    } catch (const MutexError& e) {
      rc = std::string(e.what()) ==
                   "The application is aborting - not locking the board for partial reconfiguration"
               ? 0
               : 2;
    }
    exiting.join();
    // The child returns 3 if the wait changed the slot; it must still name the holder after giving
    // up.
    return t.peek(SharedMemory::VARDEX_RESET) == holder ? rc : 3;
  });
  ipc_test::KillAndReap(holder);
  EXPECT_TRUE(r.ExitedWith(0)) << r.status << r.err;
  // While waiting, lockMutex prints the waiting notice once, not once per poll.
  EXPECT_EQ(r.CountContaining("is currently running and either configuring or resetting"), 1);
  EXPECT_GE(r.IndexOf("Process ID " + std::to_string(holder) +
                      " is currently running and either configuring or resetting the VARDEX Zyrtan processor -- "
                      "waiting..."),
            0);
  EXPECT_GE(r.IndexOf("WARNING: Signal handler is exiting - aborting vardex reset lock"), 0);
}

TEST_F(BoardTableTest, ResetSlotIsLockedWithTheForkedChildsOwnId) {
  SharedMemory t(m_name.c_str());
  const pid_t child = ipc_test::Fork([&] {
    t.lockMutex(SharedMemory::VARDEX_RESET);
    // The child's peek must show its own getpid, not the parent's id, even though the table was
    // built before the fork.
    return t.peek(SharedMemory::VARDEX_RESET) == getpid() ? 0 : 1;
  });
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));
}

TEST_F(BoardTableTest, EverySlotIsLockedAndUnlockedWithTheForkedChildsOwnId) {
  // The table is built before the fork, as a board process does; a slot
  // recorded under the parent's id would pass for free once the parent ends
  // and be taken while the child still holds it.
  SharedMemory t(m_name.c_str());
  // Slot 1 is the streaming slot; with no holder, a forked child can lock it like any other slot.
  for (int slot : {0, 1, 3, 7, 15}) {
    const pid_t child = ipc_test::Fork([&] {
      t.lockMutex(slot);
      if (t.peek(slot) != getpid()) return 1;
      t.unlockMutex(slot);
      return t.peek(slot) == 0 ? 0 : 2;
    });
    EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0)) << "slot " << slot;
    // The parent reads 0 afterwards, so the child's unlock cleared the shared slot and not a
    // private copy.
    EXPECT_EQ(t.peek(slot), 0) << "slot " << slot;
  }
}

TEST_F(BoardTableTest, TryLockWithZeroSecondsMakesNoAttempt) {
  SharedMemory t(m_name.c_str());
  SyslogCapture log;
  try {
    // With 0 seconds no lock is attempted: MutexError is thrown and slot 3 stays 0. The error line
    // names "pid 0" because it reports the slot's current value, and the slot is free.
    t.tryToLockMutex(3, 0);
    ADD_FAILURE() << "no exception";
  } catch (const MutexError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not lock board for reset - please stop all processes using the VARDEX Zyrtan processor and "
              "run vardex_reset again");
    EXPECT_EQ(e.classname(), "MutexError");
  }
  EXPECT_EQ(t.peek(3), 0);
  // Index 0 means the "Trying to lock" notice is the first thing logged.
  EXPECT_EQ(log.IndexOf("Trying to lock " + t.getMutexStr(3) + " mutex "), 0);
  EXPECT_GE(log.IndexOf("ERROR: Could not lock " + t.getMutexStr(3) + " mutex - pid 0 owns it"), 0);
}

TEST_F(BoardTableTest, TryLockTimesOutInWholeSecondsWithoutSpinningACore) {
  SharedMemory t(m_name.c_str());
  const pid_t holder = StartHolder(SharedMemory::VARDEX_RESET);
  struct rusage before, after;
  // RUSAGE_THREAD counts only this thread's processor time, so the holder child and other threads
  // are not included.
  getrusage(RUSAGE_THREAD, &before);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(t.tryToLockMutex(SharedMemory::VARDEX_RESET, 1), MutexError);
  const auto waited = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_THREAD, &after);
  ipc_test::KillAndReap(holder);
  // A 1-second try must wait at least about a second, and must not take much longer.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  // Seconds and microseconds of user and system time are summed into one difference in seconds.
  // Under 0.3 s over a one-second wait means the thread slept instead of polling.
  const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                     (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                     (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
  EXPECT_LT(cpu, 0.3) << "the wait polled a core";
}

TEST_F(BoardTableTest, TryLockTakesADeadHoldersSlotAndAFreedOneWhileWaiting) {
  SharedMemory t(m_name.c_str());
  const int dead = ipc_test::DeadPid();
  // An ended process's id is written straight into slot 6, as SIGKILL would leave it.
  Slots(t)[6] = dead;
  SyslogCapture log;
  t.tryToLockMutex(6, 1);
  EXPECT_EQ(t.peek(6), getpid());
  EXPECT_TRUE(log.Contains("Process " + std::to_string(dead) + " has the UNUSED6 mutex but is no longer running"));

  const pid_t holder = StartHolder(7);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ipc_test::KillAndReap(holder);
    // KillAndReap alone would leave the dead id in the slot. Zeroing it copies an orderly release,
    // so the waiter takes a freed slot rather than a dead holder's.
    __atomic_store_n(&Slots(t)[7], 0, __ATOMIC_SEQ_CST);  // as its release would
  });
  t.tryToLockMutex(7, 5);
  release.join();
  EXPECT_EQ(t.peek(7), getpid());
  // The slot is freed about 200 ms into the wait and reported as "after 0 seconds", so the elapsed
  // time is logged in whole seconds.
  EXPECT_TRUE(log.Contains("Success!  Locked UNUSED7 mutex after 0 seconds"));
}

TEST_F(BoardTableTest, IndexOutsideTheTableFailsTheAssertion) {
  SharedMemory t(m_name.c_str());
  SyslogCapture log;
  // -1 and 16 both lie outside slots 0 to 15, and every entry point must fail with the same
  // assertion tail.
  for (int bad : {-1, 16}) {
    const std::string tail = "-- false -- Invalid mutex at index " + std::to_string(bad);
    ExpectAssertion([&] { t.lockMutex(bad); }, tail);
    ExpectAssertion([&] { t.unlockMutex(bad); }, tail);
    ExpectAssertion([&] { t.releaseMutex(bad, 1); }, tail);
    ExpectAssertion([&] { (void)t.takeMutex(bad, 0); }, tail);
    ExpectAssertion([&] { t.tryToLockMutex(bad, 1); }, tail);
  }
  // tryToLockMutex logs its notice with the name "?" before the index check fails.
  EXPECT_TRUE(log.Contains("Trying to lock ? mutex "));
}

TEST_F(BoardTableTest, ReleaseOnBehalfOfAnotherProcessOnlyWhenItIsGone) {
  SharedMemory t(m_name.c_str());
  const pid_t holder = StartHolder(8);
  SyslogCapture log;
  // The holder is alive, so releasing on its behalf only logs and leaves its id.
  t.releaseMutex(8, holder);
  EXPECT_EQ(t.peek(8), holder);
  EXPECT_TRUE(log.Contains("Process " + std::to_string(holder) + " is still running - not releasing the UNUSED8 mutex"));
  ipc_test::KillAndReap(holder);
  // With the holder gone, the release clears the slot to 0.
  t.releaseMutex(8, holder);
  EXPECT_EQ(t.peek(8), 0);
  t.lockMutex(9);
  // Releasing under the caller's own id also clears the slot, even though that process is running.
  t.releaseMutex(9, getpid());
  EXPECT_EQ(t.peek(9), 0);
}

TEST_F(BoardTableTest, UnlockByNonHolderLeavesTheSlot) {
  SharedMemory t(m_name.c_str());
  // 4242 stands for a holder other than this process; unlockMutex must leave it unchanged.
  Slots(t)[4] = 4242;
  t.unlockMutex(4);
  EXPECT_EQ(t.peek(4), 4242);
}

TEST_F(BoardTableTest, SkipSwitchAffectsOnlyTheConstructingThread) {
  SharedMemory t(m_name.c_str());
  SyslogCapture log;
  // letPRHaveLocks on the thread that built the table makes lockMutex(0) skip locking, so the slot
  // stays 0, and a warning is logged.
  t.letPRHaveLocks();
  EXPECT_TRUE(t.skipping());
  t.lockMutex(0);
  EXPECT_EQ(t.peek(0), 0) << "skipped";
  EXPECT_TRUE(log.Contains("WARNING - letPRHaveLocks enabled\n"));
  std::thread other([&] {
    t.lockMutex(3);  // not skipped on another thread
    t.unlockMutex(3);
    // On another thread, lockMutex works normally and letPRHaveLocks is only logged as ignored,
    // exactly once.
    t.letPRHaveLocks();
  });
  other.join();
  // After the join, skipping() reads false on the constructing thread, and the next lockMutex(0)
  // records this process's id.
  EXPECT_FALSE(t.skipping());
  EXPECT_EQ(log.CountContaining(" -- vardexResetSkipLockForPR ignored"), 1);
  t.lockMutex(0);
  EXPECT_EQ(t.peek(0), getpid());
}

TEST_F(BoardTableTest, NeedResetTable) {
  struct Case {
    std::vector<int> deadSlots;
    bool need;
  };
  // Dead ids in slot 1 or 2 need a reset; dead ids only in slot 0 or slot 5 do not. Either way,
  // every dead slot is listed on standard output.
  const Case cases[] = {{{}, false}, {{0}, false}, {{1}, true}, {{2}, true}, {{0, 5}, false}};
  for (const Case& c : cases) {
    SharedMemory t(m_name.c_str());
    // Every case reopens the same named table, so all slots are cleared first and no case sees
    // dead ids written by an earlier one.
    for (int i = 0; i < SharedMemory::SLOT_COUNT; ++i) Slots(t)[i] = 0;
    for (int s : c.deadSlots) Slots(t)[s] = ipc_test::DeadPid();
    SyslogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.needReset(true), c.need);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.Contains("Need vardex_reset"), c.need);
    EXPECT_EQ(out.find("Need vardex_reset") != std::string::npos, c.need);
    for (int s : c.deadSlots) EXPECT_THAT(out, HasSubstr(t.getMutexStr(s) + " mutex is currently held by pid "));
  }
}

}  // namespace
