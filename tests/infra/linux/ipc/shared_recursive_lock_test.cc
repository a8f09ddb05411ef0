// The shared recursive lock: its 56-byte object, exclusion between processes
// and threads, recovery after a dead holder or initialiser, and Destroy,
// DumpState and GetOwningPid.
#include <pwd.h>
#include <sys/stat.h>

#include <boost/interprocess/exceptions.hpp>
#include <chrono>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/debug/debug_test_util.h"
#include "infra/linux/ipc/ipc_test_util.h"
#include "infra/linux/ipc/shared_recursive_lock.h"
#include "support/assertion_matcher.h"

namespace {

using debug_test::SyslogCapture;
using infra::SharedRecursiveLock;
using ipc_test::UniqueName;
using testing::HasSubstr;
using Data = SharedRecursiveLock::SharedMutexData;

// The 64-bit owner word holds the owner's id in the low 32 bits and the count in the high 32 bits,
// read atomically as one value.
uint64_t OwnerWord(const Data* d) { return __atomic_load_n(&d->ownerWord, __ATOMIC_SEQ_CST); }
int32_t OwnerPid(const Data* d) { return static_cast<int32_t>(static_cast<uint32_t>(OwnerWord(d))); }
int32_t OwnerCount(const Data* d) { return static_cast<int32_t>(static_cast<uint32_t>(OwnerWord(d) >> 32)); }
// Packs two halves into one word. For example, Word(-1, 0) is 0x00000000ffffffff: owner -1 with
// count 0, the free state the tests expect.
uint64_t Word(int32_t low, int32_t high) {
  return static_cast<uint32_t>(low) | (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32);
}

class RecursiveLockTest : public testing::Test {
 protected:
  RecursiveLockTest() : m_name(UniqueName("rlock")), m_cleanup(m_name) {}
  // ClearCache for the test's name runs when the fixture is destroyed, after each test body.
  ~RecursiveLockTest() override { SharedRecursiveLock::ClearCache(m_name.c_str()); }
  std::string m_name;
  ipc_test::ObjectCleanup m_cleanup;
};

TEST_F(RecursiveLockTest, FirstUseCreatesAn56ByteGroupObjectAndInitialisesItOnce) {
  SyslogCapture log;
  {
    SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
    EXPECT_TRUE(lock.IsLocked());
    // A second object on the same thread locks without blocking and raises the count to 2 under
    // the same process id.
    SharedRecursiveLock again(m_name, SharedRecursiveLock::WAIT);  // same thread: recursive
    EXPECT_TRUE(again.IsLocked());
    const Data* d = SharedRecursiveLock::GetSharedMutex(m_name);
    EXPECT_EQ(OwnerPid(d), getpid());
    EXPECT_EQ(OwnerCount(d), 2);
  }
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + m_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 56);
  // 56 bytes with group read and write, and nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  const Data* d = SharedRecursiveLock::GetSharedMutex(m_name);
  // The cast keeps only the low half of the init word, where the status sits; the high half is not
  // compared.
  EXPECT_EQ(static_cast<uint32_t>(d->initWord), SharedRecursiveLock::INIT_STATUS_DONE);
  EXPECT_EQ(OwnerWord(d), Word(-1, 0)) << "free after both objects are gone";
  // Two objects and two GetSharedMutex calls still log the initialisation only once.
  EXPECT_EQ(log.CountContaining(m_name + " initialized"), 1);
}

TEST_F(RecursiveLockTest, ProcessesExcludeEachOther) {
  auto* counter = ipc_test::SharedAnon<int64_t>();
  constexpr int kChildren = 4, kRounds = 200;
  ipc_test::Pipe go;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(ipc_test::Fork([&] {
      if (!go.Receive()) return 2;
      for (int r = 0; r < kRounds; ++r) {
        SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
        // The read, a 10 µs sleep and the write-back lose increments if two processes ever hold
        // the lock together. Only full exclusion reaches 4 × 200 = 800.
        const int64_t v = *counter;
        usleep(10);
        *counter = v + 1;
      }
      return 0;
    }));
  }
  for (int c = 0; c < kChildren; ++c) go.Send();
  for (pid_t c : children) EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(c, 60000), 0));
  EXPECT_EQ(*counter, kChildren * kRounds);
}

TEST_F(RecursiveLockTest, SecondThreadCountsAndWaitsForTheFirst) {
  SharedRecursiveLock first(m_name, SharedRecursiveLock::WAIT);
  const Data* d = SharedRecursiveLock::GetSharedMutex(m_name);
  std::atomic<bool> got{false};
  std::thread second([&] {
    SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
    got.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (OwnerCount(d) != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(OwnerCount(d), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 50 ms after the count rose, the second thread must still be blocked.
  EXPECT_FALSE(got.load());
  first.Unlock();
  second.join();
  EXPECT_TRUE(got.load());
  // Once both objects have released, the word is back to pid -1, count 0.
  EXPECT_EQ(OwnerWord(d), Word(-1, 0));
  first.Unlock();  // not held: nothing happens
  EXPECT_EQ(OwnerWord(d), Word(-1, 0));
}

TEST_F(RecursiveLockTest, SecondAcquisitionThroughOneObjectIsRefused) {
  SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
  // Locking again through the same object throws, and the count the attempt added is taken back,
  // leaving 1.
  EXPECT_THROW((void)lock.Lock(SharedRecursiveLock::WAIT), boost::interprocess::lock_exception);
  EXPECT_EQ(OwnerCount(SharedRecursiveLock::GetSharedMutex(m_name)), 1) << "the count is given back";
}

TEST_F(RecursiveLockTest, LiveHolderInAnotherProcessKeepsNoWaitOut) {
  ipc_test::Pipe locked;
  const pid_t holder = ipc_test::Fork([&] {
    SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
    locked.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.Receive());
  // NO_WAIT returns without the lock while another live process holds it, and GetOwningPid names
  // that process.
  SharedRecursiveLock lock(m_name, SharedRecursiveLock::NO_WAIT);
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_EQ(SharedRecursiveLock::GetOwningPid(m_name), holder);
  ipc_test::KillAndReap(holder);
}

TEST_F(RecursiveLockTest, HolderKilledWithSigkillIsResetForEitherWaitMode) {
  // Each round's lock object ends with the round, so the next holder starts from a free lock.
  for (auto mode : {SharedRecursiveLock::WAIT, SharedRecursiveLock::NO_WAIT}) {
    ipc_test::Pipe locked;
    const pid_t holder = ipc_test::Fork([&] {
      SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
      SharedRecursiveLock nested(m_name, SharedRecursiveLock::WAIT);
      locked.Send();
      pause();
      return 0;
    });
    ASSERT_TRUE(locked.Receive());
    ipc_test::KillAndReap(holder);
    SyslogCapture log;
    SharedRecursiveLock lock(m_name, mode);
    EXPECT_TRUE(lock.IsLocked()) << mode;
    // The reset line gives the dead holder's id and its count, 2 here for its nested lock.
    EXPECT_TRUE(log.Contains(m_name + " reset from " + std::to_string(holder) + ":2")) << mode;
    EXPECT_EQ(SharedRecursiveLock::GetOwningPid(m_name), getpid());
  }
}

TEST_F(RecursiveLockTest, OwnerWordThatNamesNoProcessIsReset) {
  { SharedRecursiveLock init(m_name, SharedRecursiveLock::NO_WAIT); }
  Data* d = SharedRecursiveLock::GetSharedMutex(m_name);
  // An id of 0x7fffffff, a negative id, the free id -1 with a count of 7, and an id with a
  // negative count. Each must be reset once and then locked.
  for (uint64_t garbage : {Word(0x7fffffff, 3), Word(-9, 1), Word(-1, 7), Word(4242, -5)}) {
    d->ownerWord = garbage;
    SyslogCapture log;
    SharedRecursiveLock lock(m_name, SharedRecursiveLock::NO_WAIT);
    EXPECT_TRUE(lock.IsLocked()) << std::hex << garbage;
    EXPECT_EQ(log.CountContaining(" reset from "), 1);
  }
}

TEST_F(RecursiveLockTest, ObjectLeftHalfInitialisedByADeadProcessIsInitialisedAgain) {
  Data* d = SharedRecursiveLock::GetSharedMutex(m_name);
  // Low half IN_PROGRESS and high half an ended process's id stand for an initialisation abandoned
  // midway. Before it is redone, GetOwningPid reports -1.
  d->initWord = Word(static_cast<int32_t>(SharedRecursiveLock::INIT_STATUS_IN_PROGRESS), ipc_test::DeadPid());
  EXPECT_EQ(SharedRecursiveLock::GetOwningPid(m_name), -1);
  SyslogCapture log;
  const auto start = std::chrono::steady_clock::now();
  SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
  // The waiting constructor must not wait on the dead initialiser, so it has to finish well within
  // 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_TRUE(log.Contains(m_name + " initialized"));
}

TEST_F(RecursiveLockTest, ThreadThatDiedHoldingTheMutexDoesNotBlockTheProcess) {
  // The ended thread's lock object is never destroyed, so it never unlocks
  // (kept reachable for the leak checker).
  static SharedRecursiveLock* abandoned = nullptr;
  // The join makes sure the thread has ended while its object still holds the lock.
  std::thread([&] { abandoned = new SharedRecursiveLock(m_name, SharedRecursiveLock::WAIT); }).join();
  ASSERT_TRUE(abandoned->IsLocked());
  SharedRecursiveLock lock(m_name, SharedRecursiveLock::NO_WAIT);
  EXPECT_TRUE(lock.IsLocked());
}

TEST_F(RecursiveLockTest, DestroyResults) {
  // Destroying a name that was never created counts as success.
  EXPECT_EQ(SharedRecursiveLock::Destroy(m_name, SharedRecursiveLock::NO_FORCE), SharedRecursiveLock::SUCCESS)
      << "a missing lock";

  { SharedRecursiveLock make(m_name, SharedRecursiveLock::NO_WAIT); }
  EXPECT_EQ(SharedRecursiveLock::Destroy(m_name, SharedRecursiveLock::NO_FORCE), SharedRecursiveLock::SUCCESS);
  EXPECT_FALSE(SharedRecursiveLock::SharedLockExists(m_name));

  ipc_test::Pipe locked;
  const pid_t holder = ipc_test::Fork([&] {
    SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
    locked.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.Receive());
  // Without force, a lock held by a live process is left in place and IN_USE is returned. With
  // FORCE it is removed even though the holder is still alive.
  EXPECT_EQ(SharedRecursiveLock::Destroy(m_name, SharedRecursiveLock::NO_FORCE), SharedRecursiveLock::IN_USE);
  EXPECT_TRUE(SharedRecursiveLock::SharedLockExists(m_name));
  EXPECT_EQ(SharedRecursiveLock::Destroy(m_name, SharedRecursiveLock::FORCE), SharedRecursiveLock::SUCCESS);
  EXPECT_FALSE(SharedRecursiveLock::SharedLockExists(m_name));
  ipc_test::KillAndReap(holder);

  // A name in /dev/shm that is no removable object.
  const std::string dirName = UniqueName("rlockdir");
  // A directory under /dev/shm, where Linux keeps POSIX shared memory objects, makes removal fail
  // with REMOVE_FAILED and one line on standard error.
  ASSERT_EQ(mkdir(("/dev/shm/" + dirName).c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SharedRecursiveLock::Destroy(dirName, SharedRecursiveLock::FORCE), SharedRecursiveLock::REMOVE_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unable to remove " + dirName + "\n");
  rmdir(("/dev/shm/" + dirName).c_str());
}

TEST_F(RecursiveLockTest, DestroyOfALockThatCannotBeOpenedNeedsForce) {
  const int fd = shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  // The size is set to 56 bytes, the same as a real lock object.
  ASSERT_EQ(ftruncate(fd, 56), 0);
  if (geteuid() == 0) {
    // Root opens anything; an object planted by another user is refused.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(fchown(fd, 65534, 54321), 0);
  } else {
    ASSERT_EQ(fchmod(fd, 0), 0);
  }
  close(fd);
  testing::internal::CaptureStderr();
  // A lock this process cannot open is not removed without force. The reason goes to standard
  // error, followed by a line asking for force.
  EXPECT_EQ(SharedRecursiveLock::Destroy(m_name, SharedRecursiveLock::NO_FORCE), SharedRecursiveLock::NEED_FORCE);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::StartsWith("Error: unable to remove " + m_name + " due to "));
  EXPECT_THAT(err, testing::EndsWith("\nNeed to use force.\n"));
  // With FORCE the unopenable object is removed all the same.
  EXPECT_EQ(SharedRecursiveLock::Destroy(m_name, SharedRecursiveLock::FORCE), SharedRecursiveLock::SUCCESS);
}

TEST_F(RecursiveLockTest, DumpStateShowsOwnerUserAndTheFourteenWords) {
  std::ostringstream none;
  SharedRecursiveLock::DumpState(m_name, none);
  // A lock that does not exist prints nothing.
  EXPECT_EQ(none.str(), "");
  SharedRecursiveLock lock(m_name, SharedRecursiveLock::WAIT);
  std::ostringstream out;
  SharedRecursiveLock::DumpState(m_name, out);
  const struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  char words[64];
  // The last four words must be this process's id, the count 1 and two fixed values, all as eight
  // hex digits.
  std::snprintf(words, sizeof words, " %08x 00000001 56524458 00000000", static_cast<unsigned>(getpid()));
  EXPECT_THAT(out.str(), testing::StartsWith("   " + m_name + " (" + pw->pw_name + "):"));
  EXPECT_THAT(out.str(), testing::EndsWith(std::string(words) + "\n"));
  // Fourteen 32-bit words are the 56 bytes of the object, each printed as eight lowercase hex
  // digits after the owner and user.
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("   [^ ]+ \\([^)]+\\):( [0-9a-f]{8}){14}\n"))) << out.str();
}

TEST_F(RecursiveLockTest, NamesThatAreNoSingleFileNameAreRefused) {
  // The empty name, a lone slash, "..", an embedded slash and a leading slash with ".." are all
  // refused, with the name quoted in the assertion.
  for (const char* bad : {"", "/", "..", "a/b", "/../etc"}) {
    ExpectAssertion([&] { SharedRecursiveLock lock(bad, SharedRecursiveLock::NO_WAIT); },
                    std::string("Invalid shared lock name '") + bad + "'");
  }
}

}  // namespace
