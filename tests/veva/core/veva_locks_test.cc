// Board lock, registry slot lock and per-board FPGA lock, across threads and
// forked processes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "infra/debug/vardex_signal_handler.h"
#include "veva/core/veva_board_lock.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/veva_registry_support.h"

namespace {

using veva_test::RegistryTest;

// Runs in single app mode with an injected clock. Each fake sleep must be exactly one second. It
// is counted in m_sleeps and reported to m_onSleep, so a test can act at a chosen point in the
// wait.
class BoardLockTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Single app mode makes BoardLock reserve the selected boards.
    // MultiApplicationModeReservesNothing turns it off again.
    veva::g_singleAppMode = true;
    m_time = std::make_unique<veva::ScopedFakeLayerTime>();
    m_time->OnSleep([this](uint64_t us) {
      ++m_sleeps;
      EXPECT_EQ(us, 1000000u);
      if (m_onSleep) m_onSleep(m_sleeps);
    });
  }
  void TearDown() override {
    m_time.reset();
    // Clears the reset/crash flag that BoardLock turns on, so the next test starts with RunReset
    // returning false.
    VardexSignalHandler::Instance().SetReset(false);
    RegistryTest::TearDown();
  }
  // Registers this process as a client, then clears the log so later checks see only lines written
  // by the lock.
  void RegisterMe() {
    Register(getpid(), "me", "mia");
    ClearLog();
  }
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> lines;
    for (const std::string& l : Log())
      if (l.find(part) != std::string::npos) lines.push_back(l);
    return lines;
  }

  std::unique_ptr<veva::ScopedFakeLayerTime> m_time;
  int m_sleeps = 0;
  std::function<void(int)> m_onSleep;
  // Handshake with a forked holder. m_ready is sent once the holder has reserved, m_release tells
  // it to free the board, and m_released confirms it has.
  ipc_test::Pipe m_ready, m_release, m_released;
};

TEST_F(BoardLockTest, FreeBoardsAreTakenAtOnceAndGivenBack) {
  RegisterMe();
  // The lock then reserves boards 1 and 2 for this pid. The client's usedboards mask 0x6 has bits
  // 1 and 2 set, and no sleep is needed because both boards are free.
  veva::VEVA_SelectBoards(1, 2);
  const std::string me = std::to_string(getpid());
  {
    veva::BoardLock lock;
    EXPECT_EQ(lock.boards(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(rec().boards[1].reservepid, getpid());
    EXPECT_EQ(rec().boards[2].reservepid, getpid());
    EXPECT_EQ(rec().clients[0].usedboards, 0x6u);
    EXPECT_TRUE(VardexSignalHandler::Instance().RunReset());
    EXPECT_EQ(m_sleeps, 0);
    const std::vector<std::string> expected = {"Process " + me + " in single app mode, waited 0s for HW, now running",
                                               "Locking VARDEX Zyrtan Processor, enabling reset/crash"};
    EXPECT_EQ(Log(), expected);
  }
  // Leaving the scope clears the reservation and the mask, and disables reset again.
  EXPECT_EQ(rec().boards[1].reservepid, 0);
  EXPECT_EQ(rec().clients[0].usedboards, 0u);
  EXPECT_FALSE(VardexSignalHandler::Instance().RunReset());
  EXPECT_TRUE(Logged("Unlocking VARDEX Zyrtan Processor, disabling reset/crash"));
}

TEST_F(BoardLockTest, MultiApplicationModeReservesNothing) {
  RegisterMe();
  veva::g_singleAppMode = false;
  veva::VEVA_SelectBoards(0, 1);
  // The preset mask shows that the lock also clears usedboards in multi-application mode, while
  // still enabling reset.
  rec().clients[0].usedboards = 0xFF;
  {
    veva::BoardLock lock;
    EXPECT_TRUE(lock.boards().empty());
    EXPECT_EQ(rec().boards[0].reservepid, 0);
    EXPECT_EQ(rec().clients[0].usedboards, 0u);
    EXPECT_TRUE(VardexSignalHandler::Instance().RunReset());
    EXPECT_EQ(Log(), std::vector<std::string>{"Locking VARDEX Zyrtan Processor, enabling reset/crash"});
  }
}

// Without a selection the constructor fails before anything is logged or reset is enabled.
TEST_F(BoardLockTest, NoSelectionFailsBeforeTheRegistry) {
  RegisterMe();
  (void)veva_test::ExpectVevaError([] { veva::BoardLock lock; }, "src/host/veva/veva_board_lock",
                                   "BoardLock cannot be created before selecting board(s)");
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(VardexSignalHandler::Instance().RunReset());
}

TEST_F(BoardLockTest, WaitsForALiveHolderWithMinuteLines) {
  RegisterMe();
  veva::VEVA_SelectBoards(0, 1);
  // The holder reserves board 0 under its own pid, then waits up to 30 s for release and frees the
  // board.
  const pid_t holder = ipc_test::Fork([this] {
    std::string m;
    if (!reg().RegisterClient("holder", "1", getpid(), getppid(), "hank")) return 2;
    if (reg().UpdateSingleAppStatus(getpid(), {0}, getpid(), false, m) != 0) return 3;
    m_ready.Send();
    if (!m_release.Receive(30000)) return 4;
    if (reg().UpdateSingleAppStatus(getpid(), {0}, 0, false, m) != 0) return 5;
    m_released.Send();
    return 0;
  });
  ASSERT_TRUE(m_ready.Receive());
  // 150 seconds of waiting pass on the injected clock.
  m_onSleep = [this](int sleeps) {
    if (sleeps == 150) {
      m_release.Send();
      EXPECT_TRUE(m_released.Receive());
    }
  };
  {
    veva::BoardLock lock;
    EXPECT_EQ(rec().boards[0].reservepid, getpid());
  }
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(holder), 0));
  const std::string me = std::to_string(getpid());
  const std::string text = "Board 0 is reserved by pid=" + std::to_string(holder) + ", prg=holder, user=hank";
  const std::vector<std::string> expected = {
      "Process " + me + " in single app mode waiting to run: " + text,
      "Process " + me + " in single app mode waiting to run after 60s: " + text,
      "Process " + me + " in single app mode waiting to run after 120s: " + text,
      "Process " + me + " in single app mode, waited 150s for HW, now running",
  };
  EXPECT_EQ(LinesWith(" in single app mode"), expected);
  EXPECT_EQ(m_sleeps, 150);
}

TEST_F(BoardLockTest, DeadHolderOrMissingClientEndsTheWait) {
  RegisterMe();
  veva::VEVA_SelectBoards(0, 1);
  // The holder is gone but one of its streams is still recorded.
  const pid_t holder = ipc_test::Fork([this] {
    if (!reg().RegisterClient("holder", "1", getpid(), getppid(), "hank")) return 2;
    (void)reg().ReserveStream(getpid(), 2, 0);
    m_ready.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(m_ready.Receive());
  ipc_test::KillAndReap(holder);
  std::string what;
  try {
    veva::BoardLock lock;
  } catch (const VardexException& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "Process " + std::to_string(holder) + " has crashed, please run vardex_reset manually");
  EXPECT_EQ(rec().boards[0].reservepid, 0);
  EXPECT_FALSE(VardexSignalHandler::Instance().RunReset());

  // With this process deregistered, the same constructor throws the generic "Some process" message
  // instead.
  ASSERT_TRUE(reg().DeregisterClient(getpid(), false));
  what.clear();
  try {
    veva::BoardLock lock;
  } catch (const VardexException& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "Some process has crashed, please run vardex_reset manually");
}

// Two forked children and two threads each do 100 read-yield-write increments under the registry
// slot lock. Any overlap would lose updates, so a count of 400 and no overlap show that the lock
// excludes both threads and processes.
TEST_F(RegistryTest, SharedMutexLockExcludesThreadsAndProcesses) {
  struct Shared {
    int counter;
    int inside;
    int overlap;
  };
  Shared* shared = ipc_test::SharedAnon<Shared>();
  const auto work = [shared] {
    for (int i = 0; i < 100; ++i) {
      veva::SharedMutexLock lock(veva::kShmemRegistrySlot);
      // inside counts the current holders, so a value other than 1 right after incrementing means
      // two holders were inside at once.
      if (__atomic_add_fetch(&shared->inside, 1, __ATOMIC_SEQ_CST) != 1) __atomic_add_fetch(&shared->overlap, 1, __ATOMIC_SEQ_CST);
      const int seen = __atomic_load_n(&shared->counter, __ATOMIC_RELAXED);
      std::this_thread::yield();
      __atomic_store_n(&shared->counter, seen + 1, __ATOMIC_RELAXED);
      __atomic_sub_fetch(&shared->inside, 1, __ATOMIC_SEQ_CST);
    }
  };
  ipc_test::Pipe go;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    children.push_back(ipc_test::Fork([&] {
      if (!go.Receive()) return 2;
      work();
      return 0;
    }));
  }
  // One Send per child releases both children to run alongside the two threads.
  for (size_t c = 0; c < children.size(); ++c) go.Send();
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  for (const pid_t c : children) EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(c), 0));
  EXPECT_EQ(shared->counter, 400);
  EXPECT_EQ(shared->overlap, 0);
  // peek gives the pid that owns a slot, and 0 means free.
  EXPECT_EQ(reg().peek(veva::kShmemRegistrySlot), 0);
}

TEST_F(RegistryTest, SharedMutexLockTakesOverFromAKilledOwnerAndChecksTheSlot) {
  ipc_test::Pipe held;
  const pid_t owner = ipc_test::Fork([&] {
    veva::SharedMutexLock lock(3);
    held.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(held.Receive());
  // Killing the owner while it holds slot 3 must not block the next locker. The slot then shows
  // this pid, and 0 after release.
  ipc_test::KillAndReap(owner);
  {
    veva::SharedMutexLock lock(3);
    EXPECT_EQ(reg().peek(3), getpid());
  }
  EXPECT_EQ(reg().peek(3), 0);
  testing::internal::CaptureStdout();
  // Index 48 is refused with an InfraException and a printed "Invalid mutex" line.
  EXPECT_THROW(veva::SharedMutexLock lock(48), infra::InfraException);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("Invalid mutex at index 48"));
}

// Each test uses its own base name for the FPGA lock objects. Tear-down unlinks the objects for
// instances 0 through kDumpedInstances inclusive.
class FpgaLockTest : public testing::Test {
 protected:
  void SetUp() override {
    m_base = ipc_test::UniqueName("fpga") + ".";
    m_scope = std::make_unique<veva::ScopedFpgaLockNameForTesting>(m_base);
  }
  void TearDown() override {
    m_scope.reset();
    for (int i = 0; i <= veva::FpgaLock::kDumpedInstances; ++i) shm_unlink(("/" + m_base + std::to_string(i)).c_str());
  }
  std::string m_base;
  std::unique_ptr<veva::ScopedFpgaLockNameForTesting> m_scope;
};

TEST(FpgaLockNameTest, NamesPerInstance) {
  // Without a test scope a name is the fixed prefix plus the instance. A negative instance sets
  // the output to empty, overwriting "x".
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "shmtalvek.FpgaLock0"}, {3, "shmtalvek.FpgaLock3"}, {12, "shmtalvek.FpgaLock12"}, {-1, ""}};
  for (const auto& [instance, expected] : cases) {
    std::string name = "x";
    veva::FpgaLock::GetName(instance, name);
    EXPECT_EQ(name, expected) << instance;
  }
}

// Both the constructor and Destroy check that the instance is not negative.
TEST_F(FpgaLockTest, NegativeInstanceLocksNothing) {
  (void)veva_test::ExpectVevaError([] { veva::FpgaLock lock(-1, infra::SharedRecursiveLock::WAIT); },
                                   "src/host/veva/veva_fpga_lock", "boardInstance >= 0 -- ");
  (void)veva_test::ExpectVevaError(
      [] { (void)veva::FpgaLock::Destroy(-1, infra::SharedRecursiveLock::FORCE); }, "src/host/veva/veva_fpga_lock",
      "boardInstance >= 0 -- ");
}

TEST_F(FpgaLockTest, RecursiveInOneThreadExclusiveElsewhere) {
  // Forks a child that tries instance with NO_WAIT. It returns true only if the child got the
  // lock.
  const auto otherProcessGets = [](int instance) {
    const pid_t child = ipc_test::Fork([instance] {
      veva::FpgaLock lock(instance, infra::SharedRecursiveLock::NO_WAIT);
      return lock.IsLocked() ? 0 : 1;
    });
    return ipc_test::ExitedWith(ipc_test::Wait(child), 0);
  };
  {
    veva::FpgaLock outer(0, infra::SharedRecursiveLock::WAIT);
    ASSERT_TRUE(outer.IsLocked());
    {
      // A second lock of the same instance in the same thread succeeds at once.
      veva::FpgaLock inner(0, infra::SharedRecursiveLock::WAIT);  // does not block
      EXPECT_TRUE(inner.IsLocked());
    }
    EXPECT_FALSE(otherProcessGets(0));
    EXPECT_TRUE(otherProcessGets(1));  // boards are independent
    bool threadGot = true;
    // Another thread of the same process is refused, so the recursion holds only within one
    // thread.
    std::thread([&] {
      veva::FpgaLock lock(0, infra::SharedRecursiveLock::NO_WAIT);
      threadGot = lock.IsLocked();
    }).join();
    EXPECT_FALSE(threadGot);
  }
  EXPECT_TRUE(otherProcessGets(0));

  // Lock and Unlock on one object.
  veva::FpgaLock lock(2, infra::SharedRecursiveLock::WAIT);
  // Unlock frees the instance while the object lives on, and Lock with NO_WAIT takes it back and
  // reports true.
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(otherProcessGets(2));
  EXPECT_TRUE(lock.Lock(infra::SharedRecursiveLock::NO_WAIT));
  EXPECT_FALSE(otherProcessGets(2));
}

TEST_F(FpgaLockTest, WaitingProcessGetsTheLockWhenTheHolderEnds) {
  ipc_test::Pipe held, release;
  const pid_t holder = ipc_test::Fork([&] {
    // The holder keeps instance 4 until release arrives or 20 s pass, then returns and the lock is
    // freed.
    veva::FpgaLock lock(4, infra::SharedRecursiveLock::WAIT);
    held.Send();
    (void)release.Receive(20000);
    return 0;
  });
  ASSERT_TRUE(held.Receive());
  {
    veva::FpgaLock attempt(4, infra::SharedRecursiveLock::NO_WAIT);
    EXPECT_FALSE(attempt.IsLocked());
  }
  release.Send();
  // WAIT blocks here until the holder child has returned and released instance 4.
  veva::FpgaLock lock(4, infra::SharedRecursiveLock::WAIT);
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(holder), 0));
}

TEST_F(FpgaLockTest, DumpStateLooksAtInstancesZeroToSeven) {
  { veva::FpgaLock lock(1, infra::SharedRecursiveLock::WAIT); }
  { veva::FpgaLock lock(7, infra::SharedRecursiveLock::WAIT); }
  { veva::FpgaLock lock(8, infra::SharedRecursiveLock::WAIT); }
  std::ostringstream out;
  // The dump is a header plus one line per existing lock object among instances 0 to 7. So
  // instances 1 and 7 give three lines, and instance 8 is created but never listed.
  veva::FpgaLock::DumpState(out);
  const std::string dump = out.str();
  EXPECT_EQ(dump.rfind("-- FpgaLock\n", 0), 0u);
  // Instances without a lock object have no line; 8 is past the dump.
  EXPECT_THAT(dump, testing::HasSubstr("   " + m_base + "1 ("));
  EXPECT_THAT(dump, testing::HasSubstr("   " + m_base + "7 ("));
  EXPECT_THAT(dump, testing::Not(testing::HasSubstr(m_base + "8")));
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 3);
  // Destroy with NO_FORCE succeeds on unlocked instances, including 8, and removes the shared lock
  // so its name no longer exists.
  EXPECT_EQ(veva::FpgaLock::Destroy(1, infra::SharedRecursiveLock::NO_FORCE), infra::SharedRecursiveLock::SUCCESS);
  EXPECT_EQ(veva::FpgaLock::Destroy(8, infra::SharedRecursiveLock::NO_FORCE), infra::SharedRecursiveLock::SUCCESS);
  std::string name;
  veva::FpgaLock::GetName(1, name);
  EXPECT_FALSE(infra::SharedRecursiveLock::SharedLockExists(name));
}

}  // namespace
