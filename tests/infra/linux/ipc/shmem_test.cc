// The shared-memory mutex segment: layout, modes, the slot protocol between
// processes, takeover from dead holders, and the bounded waits.
#include <grp.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/debug/debug_test_util.h"
#include "infra/linux/ipc/infra_linux_shmem.h"
#include "infra/linux/ipc/shared_object.h"
#include "infra/linux/ipc/ipc_test_util.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"

namespace {

using debug_test::SyslogCapture;
using ipc_test::SegmentCleanup;
using ipc_test::UniqueName;

// The record is 208 bytes, placed right after the four int32 slot words. The segment is still
// expected to be 4096 bytes long.
struct Record {
  int64_t counter;
  char pad[200];
};
using Segment = infra::SharedMemory<4, Record>;
// kSlots must equal the 4 given to Segment, since the tests index the slot words in front of
// record() with it.
constexpr int kSlots = 4;

// The source prefix expected in every infrastructure error that the segment raises.
const char kSource[] = "src/host/infra/public/infra_linux_shmem";

// Returns 07777, a mode no test expects, when stat fails, so a missing object fails each mode
// comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

class SegmentTest : public testing::Test {
 protected:
  SegmentTest() : m_name(UniqueName("seg")), m_cleanup(m_name, kSlots) {}
  std::string m_name;
  SegmentCleanup m_cleanup;
};

TEST_F(SegmentTest, FirstAttachCreatesZeroedSegmentAndSemaphoresWithGroupModeAndKeepsTheUmask) {
  // Umask 022 would strip group write from created objects. 0660 on the segment and semaphores
  // shows the modes are set despite the umask.
  const mode_t before = umask(022);
  {
    Segment seg(m_name.c_str());
    EXPECT_EQ(seg.length(), 4096u);
    EXPECT_EQ(ModeOf("/dev/shm/" + m_name), 0660u);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + m_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    for (int i = 0; i < kSlots; ++i) {
      EXPECT_EQ(seg.peek(i), 0);
      const std::string sem = infra::shmem_detail::SlotSemaphoreName(m_name, i);
      EXPECT_EQ(seg.getMutexStr(i), sem);
      EXPECT_EQ(ModeOf(infra::SemaphoreFilePath("/" + sem)), 0660u) << sem;
      sem_t* s = sem_open(("/" + sem).c_str(), 0);
      ASSERT_NE(s, SEM_FAILED);
      int value = -1;
      sem_getvalue(s, &value);
      // Value 1 is a free slot; every semaphore starts there.
      EXPECT_EQ(value, 1);
      sem_close(s);
    }
    EXPECT_EQ(seg.record()->counter, 0);
  }
  // umask returns the mask in force, which must still be 022 after attaching, so the segment left
  // the process umask as it found it.
  EXPECT_EQ(umask(before), 022u);
}

TEST_F(SegmentTest, SegmentOfAnotherSizeIsResizedKeepingItsBytes) {
  // An existing segment of 8192 bytes is created, and the 4242 written at byte offset 4 lands in
  // slot 1 of the four int32 slot words.
  const int fd = shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  const int32_t slot1 = 4242;
  ASSERT_EQ(pwrite(fd, &slot1, sizeof slot1, 4), 4);
  close(fd);
  Segment seg(m_name.c_str());
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + m_name).c_str(), &st), 0);
  // Attaching cut the segment to 4096 bytes and left the bytes of slot 1 in place.
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(seg.peek(1), 4242);
}

TEST_F(SegmentTest, SecondProcessSeesTheSlotsAndWaitsForTheHolder) {
  Segment seg(m_name.c_str());
  seg.lock(2);
  auto* order = ipc_test::SharedAnon<std::atomic<int>>();
  const pid_t child = ipc_test::Fork([&] {
    Segment other(m_name.c_str());
    // The child must see the parent's id in slot 2 before it starts waiting; otherwise it returns
    // 1.
    if (other.peek(2) != getppid()) return 1;
    other.lock(2);
    order->store(2);
    other.unlock(2);
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms the child must still be blocked in lock, so order is still 0.
  EXPECT_EQ(order->load(), 0) << "the child took a held slot";
  // The parent sets 1 before unlocking. A final value of 2 shows the child set order only after
  // the unlock let it in.
  order->store(1);
  seg.unlock(2);
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));
  EXPECT_EQ(order->load(), 2);
  EXPECT_EQ(seg.peek(2), 0);
}

TEST_F(SegmentTest, ProcessesExcludeEachOther) {
  Segment seg(m_name.c_str());
  constexpr int kChildren = 4, kRounds = 200;
  ipc_test::Pipe go;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(ipc_test::Fork([&] {
      // Each child attaches its own Segment after the fork.
      Segment mine(m_name.c_str());
      if (!go.Receive()) return 2;
      for (int r = 0; r < kRounds; ++r) {
        mine.lock(0);
        // A torn read-modify-write shows up as a lost increment.
        const int64_t v = mine.record()->counter;
        usleep(10);
        mine.record()->counter = v + 1;
        mine.unlock(0);
      }
      return 0;
    }));
  }
  for (int c = 0; c < kChildren; ++c) go.Send();
  for (pid_t c : children) EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(c, 60000), 0));
  // Four children times 200 rounds must give exactly 800.
  EXPECT_EQ(seg.record()->counter, kChildren * kRounds);
}

TEST_F(SegmentTest, HolderKilledWithSigkillIsTakenOverByWaiterAndByNextLocker) {
  Segment seg(m_name.c_str());
  ipc_test::Pipe locked;
  const pid_t holder = ipc_test::Fork([&] {
    Segment mine(m_name.c_str());
    mine.lock(1);
    locked.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.Receive());
  EXPECT_EQ(seg.peek(1), holder);
  // A waiter that sleeps while the holder dies gets the slot without a post.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ipc_test::KillAndReap(holder);
  });
  const auto start = std::chrono::steady_clock::now();
  // The holder is killed about 100 ms into this wait and never posts. lock must still return
  // within 3 seconds with the slot recorded under this process.
  seg.lock(1);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(seg.peek(1), getpid());
  seg.unlock(1);

  // A slot left by an ended process is taken at once.
  int32_t* slots = reinterpret_cast<int32_t*>(seg.record()) - kSlots;
  // An ended process's id written straight into slot 3 copies a holder that died before anyone
  // waited.
  slots[3] = ipc_test::DeadPid();
  const auto again = std::chrono::steady_clock::now();
  seg.lock(3);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
  EXPECT_EQ(seg.peek(3), getpid());
}

TEST_F(SegmentTest, SlotValueThatIsNoProcessIdCountsAsDeadHolder) {
  Segment seg(m_name.c_str());
  int32_t* slots = reinterpret_cast<int32_t*>(seg.record()) - kSlots;
  // A negative value, one above kMaxPid and the largest int32 cannot be process ids, so each is
  // treated as a dead holder and taken.
  for (int32_t garbage : {-5, infra::kMaxPid + 1, 0x7fffffff}) {
    slots[0] = garbage;
    seg.lock(0);
    EXPECT_EQ(seg.peek(0), getpid()) << garbage;
    seg.unlock(0);
  }
}

TEST_F(SegmentTest, TakeMutexTable) {
  Segment seg(m_name.c_str());
  int32_t* slots = reinterpret_cast<int32_t*>(seg.record()) - kSlots;
  const int me = getpid();
  const std::string name1 = seg.getMutexStr(1);
  struct Case {
    int32_t before;
    int holder;
    bool taken;
    int32_t after;
    std::string log;
  };
  // Slot free: taken. Slot equal to the given holder 4242: taken. Slot 4343 with holder 0: taken.
  // Slot 4444 while the caller names 4545: refused, with exactly one log line. Only the refusal
  // logs.
  const std::vector<Case> cases = {
      {0, 0, true, me, ""},
      {4242, 4242, true, me, ""},
      {4343, 0, true, me, ""},
      {4444, 4545, false, 4444,
       "Process " + std::to_string(me) + " could *not* take " + name1 + " mutex from pid 4545"},
  };
  for (const Case& c : cases) {
    SyslogCapture log;
    slots[1] = c.before;
    EXPECT_EQ(seg.takeMutex(1, c.holder), c.taken) << c.before << " " << c.holder;
    EXPECT_EQ(seg.peek(1), c.after);
    if (c.log.empty()) {
      EXPECT_TRUE(log.Messages().empty()) << c.before;
    } else {
      EXPECT_THAT(log.Messages(), testing::ElementsAre(c.log));
    }
  }
}

TEST_F(SegmentTest, UnlockByNonHolderLeavesSlotButPostsSemaphore) {
  Segment seg(m_name.c_str());
  int32_t* slots = reinterpret_cast<int32_t*>(seg.record()) - kSlots;
  slots[2] = 4242;
  sem_t* s = sem_open(("/" + seg.getMutexStr(2)).c_str(), 0);
  int before = 0, after = 0;
  sem_getvalue(s, &before);
  // unlock by a process that does not hold the slot leaves 4242 in it but still posts the
  // semaphore, so its value rises by exactly 1.
  seg.unlock(2);
  sem_getvalue(s, &after);
  sem_close(s);
  EXPECT_EQ(seg.peek(2), 4242);
  EXPECT_EQ(after, before + 1);
}

TEST_F(SegmentTest, DumpStatusListsOnlyHeldSlots) {
  Segment seg(m_name.c_str());
  {
    SyslogCapture log;
    std::ostringstream out;
    // With no slot held, nothing is written to the stream or the log.
    seg.DumpStatus(out, true);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(log.Messages().empty());
  }
  seg.lock(3);
  SyslogCapture log;
  std::ostringstream out, quiet;
  seg.DumpStatus(out, true);
  seg.DumpStatus(quiet, false);
  const std::string line = seg.getMutexStr(3) + " mutex is currently held by pid " + std::to_string(getpid());
  EXPECT_EQ(out.str(), line + "\n");
  EXPECT_EQ(quiet.str(), "");
  // The flag decides only whether the stream gets the line; both calls log it, so it appears
  // twice.
  EXPECT_THAT(log.Messages(), testing::ElementsAre(line, line));
}

TEST_F(SegmentTest, IndexOutsideTheSlotsIsRefused) {
  Segment seg(m_name.c_str());
  // getMutexStr answers "?" for an index outside the slots, while peek, unlock, takeMutex and lock
  // raise an infrastructure error naming the index.
  EXPECT_EQ(seg.getMutexStr(kSlots), "?");
  EXPECT_EQ(seg.getMutexStr(-1), "?");
  for (int bad : {-1, kSlots}) {
    const std::string tail = "Invalid mutex at index " + std::to_string(bad);
    runfold_test::ExpectInfraError([&] { (void)seg.peek(bad); }, kSource, tail);
    runfold_test::ExpectInfraError([&] { seg.unlock(bad); }, kSource, tail);
    runfold_test::ExpectInfraError([&] { (void)seg.takeMutex(bad, 0); }, kSource, tail);
    runfold_test::ExpectInfraError([&] { seg.lock(bad); }, kSource, tail);
  }
}

TEST(SharedObjectTrust, OwnerGroupAndModeDecide) {
  const uid_t me = geteuid();
  // When running as root, me is 0, so a different fixed id stands for the other user.
  const uid_t stranger = me == 0 ? 65534 : me + 1;
  const gid_t ourGroup = getegid();
  const gid_t foreignGroup = 54321;  // a group id no test account is in
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool trusted;
  };
  // The table is trusted when this user or root owns the object, unless others may write (0666 and
  // 0662 fail). An object owned by another user is trusted only through this process's effective
  // group, and then only without write access for others.
  const Case cases[] = {
      {me, foreignGroup, 0660, true},        {me, foreignGroup, 0600, true},
      {0, foreignGroup, 0660, true},         {me, foreignGroup, 0666, false},
      {0, foreignGroup, 0666, false},        {0, foreignGroup, 0662, false},
      {stranger, ourGroup, 0660, true},      {stranger, ourGroup, 0666, false},
      {stranger, foreignGroup, 0660, false}, {stranger, foreignGroup, 0600, false},
  };
  for (const Case& c : cases) {
    struct stat st = {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    // S_IFREG makes the built stat describe a regular file; only the owner, group and mode bits
    // vary.
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(infra::SharedObjectTrusted(st), c.trusted) << c.uid << " " << c.gid << " " << std::oct << c.mode;
  }
}

TEST(SharedObjectTrust, ASupplementaryGroupIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the process a supplementary group";
  // setgroups changes the whole process, so it runs in a forked child.
  const pid_t child = ipc_test::Fork([] {
    const gid_t extra = 54321;
    if (setgroups(1, &extra) != 0) return 2;
    struct stat st = {};
    st.st_uid = 65534;
    st.st_mode = S_IFREG | 0660;
    st.st_gid = extra;
    // With the extra group only as a supplementary group, the object is not trusted. The same
    // object under the effective group is trusted.
    if (infra::SharedObjectTrusted(st)) return 1;
    st.st_gid = getegid();
    return infra::SharedObjectTrusted(st) ? 0 : 3;
  });
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));
}

TEST_F(SegmentTest, OwnWorldWritableObjectsAreNarrowedWithAWarning) {
  const int fd = shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  // shm_open's mode is reduced by the umask, so fchmod sets 0666 explicitly. The semaphore file
  // gets chmod for the same reason.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  const std::string sem = "/" + infra::shmem_detail::SlotSemaphoreName(m_name, 1);
  sem_t* s = sem_open(sem.c_str(), O_CREAT | O_EXCL, 0666, 1u);
  ASSERT_NE(s, SEM_FAILED);
  sem_close(s);
  ASSERT_EQ(chmod(infra::SemaphoreFilePath(sem).c_str(), 0666), 0);
  SyslogCapture log;
  Segment seg(m_name.c_str());
  EXPECT_EQ(ModeOf("/dev/shm/" + m_name), 0660u);
  EXPECT_EQ(ModeOf(infra::SemaphoreFilePath(sem)), 0660u);
  // Each of this user's own objects that others could write is narrowed to 0660, with one warning
  // line each.
  EXPECT_THAT(log.Messages(),
              testing::IsSupersetOf({"WARNING: shared object /" + m_name +
                                         " was writable by every user - narrowed to mode 0660",
                                     "WARNING: shared object " + sem +
                                         " was writable by every user - narrowed to mode 0660"}));
}

TEST_F(SegmentTest, WorldWritableSegmentOfRootIsRefusedToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a root object and act as another user";
  const int fd = shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  auto* refused = ipc_test::SharedAnon<std::atomic<int>>();
  const pid_t child = ipc_test::Fork([&] {
    // Groups are cleared first and the group ids are changed before the user id, because once the
    // user id is no longer root the process may not change its groups or group ids.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return 2;
    try {
      Segment seg(m_name.c_str());
    } catch (const infra::InfraException& e) {
      // 1 means the attach threw with the expected reason, 3 means it threw with another reason,
      // and 0 means nothing was thrown.
      refused->store(std::string(e.what()).find(": owned by another user") != std::string::npos ? 1 : 3);
    }
    return 0;
  });
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));
  EXPECT_EQ(refused->load(), 1);
  // The refusing process must not narrow an object it does not own.
  EXPECT_EQ(ModeOf("/dev/shm/" + m_name), 0666u) << "somebody else's object is left as it is";
}

TEST_F(SegmentTest, SemaphoreIsJudgedByTheFileThatWasOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a semaphore owned by another user";
  // A semaphore of another user, swapped for a link to a trusted file right
  // after it was opened: judging by the path would see the trusted file.
  const std::string sem = "/" + infra::shmem_detail::SlotSemaphoreName(m_name, 0);
  const std::string file = infra::SemaphoreFilePath(sem);
  sem_t* s = sem_open(sem.c_str(), O_CREAT | O_EXCL, 0660, 1u);
  ASSERT_NE(s, SEM_FAILED);
  sem_close(s);
  ASSERT_EQ(chown(file.c_str(), 65534, 54321), 0);
  const std::string trusted = "/dev/shm/" + m_name + "_trusted";
  // The trusted file is owned by root and has mode 0660, which the trust table accepts.
  runfold_test::WriteFile(trusted, std::string(64, '\0'));
  ASSERT_EQ(chmod(trusted.c_str(), 0660), 0);
  infra::SetSharedObjectOpenedHookForTesting([&] {
    const std::string link = file + ".link";
    // symlink followed by rename replaces the semaphore file's name in one step.
    if (symlink(trusted.c_str(), link.c_str()) == 0) (void)rename(link.c_str(), file.c_str());
  });
  std::string out;
  const std::string what = runfold_test::CaptureInfraError([&] { Segment seg(m_name.c_str()); }, &out);
  // The hook is cleared right after the attach, so later attaches run without it.
  infra::SetSharedObjectOpenedHookForTesting(nullptr);
  unlink(trusted.c_str());
  EXPECT_THAT(what, testing::HasSubstr("ERROR: sem_open of " + sem.substr(1) + " failed for pid " +
                                       std::to_string(getpid()) + ": owned by another user"));
}

TEST_F(SegmentTest, SemaphoreReplacedAfterItsFileWasJudgedIsRefused) {
  // The file judged is this user's own; right after, another semaphore file
  // (no link: the name alone is swapped) takes its name, so the semaphore
  // opened by name is not the one judged.
  const struct {
    const char* name;
    const char* suffix;  // of the segment's name
    bool otherUser;
  } cases[] = {{"of another user", "_other", true}, {"of this user", "_own", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case with another user's semaphore needs root; the own-user case runs for any user.
    if (c.otherUser && geteuid() != 0) continue;  // needs root to plant it
    const std::string name = m_name + c.suffix;
    // The suffixed name gets its own SegmentCleanup, since the fixture's was built from m_name
    // alone.
    SegmentCleanup cleanup(name, kSlots);
    const std::string sem = "/" + infra::shmem_detail::SlotSemaphoreName(name, 0);
    const std::string file = infra::SemaphoreFilePath(sem);
    sem_t* s = sem_open(sem.c_str(), O_CREAT | O_EXCL, 0660, 1u);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    const std::string plantedSem = "/" + name + "_planted";
    s = sem_open(plantedSem.c_str(), O_CREAT | O_EXCL, 0660, 1u);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    const std::string planted = infra::SemaphoreFilePath(plantedSem);
    if (c.otherUser) {
      ASSERT_EQ(chown(planted.c_str(), 65534, 54321), 0);
    }
    bool swapped = false;
    infra::SetSharedObjectOpenedHookForTesting([&] {
      // The guard keeps the rename to a single one: once it succeeds the planted file is gone, and
      // a later call's failed rename would otherwise reset swapped to false.
      if (!swapped) swapped = rename(planted.c_str(), file.c_str()) == 0;
    });
    std::string out;
    const std::string what = runfold_test::CaptureInfraError([&] { Segment seg(name.c_str()); }, &out);
    infra::SetSharedObjectOpenedHookForTesting(nullptr);
    // The planted file is removed in case the rename never took it.
    unlink(planted.c_str());
    EXPECT_TRUE(swapped);
    // Even when the planted semaphore belongs to this user, opening one other than the judged file
    // is refused with the same reason.
    EXPECT_THAT(what, testing::HasSubstr("ERROR: sem_open of " + sem.substr(1) + " failed for pid " +
                                         std::to_string(getpid()) + ": owned by another user"));
  }
}

TEST_F(SegmentTest, PostsOfReleasesNobodyWaitedForDoNotMakeAWaiterSpin) {
  Segment seg(m_name.c_str());
  seg.lock(1);
  // What a long-lived host collects: every release posts, and the
  // semaphores outlive the processes.
  sem_t* s = sem_open(("/" + infra::shmem_detail::SlotSemaphoreName(m_name, 1)).c_str(), 0);
  ASSERT_NE(s, SEM_FAILED);
  // 300000 posts pile up on a slot that this process still holds.
  for (int i = 0; i < 300000; ++i) sem_post(s);
  sem_close(s);
  // The child's processor time comes back through shared anonymous memory, because a forked
  // child's ordinary memory is separate from the parent's.
  auto* cpuNs = ipc_test::SharedAnon<std::atomic<long long>>();
  ipc_test::Pipe waiting;
  const pid_t child = ipc_test::Fork([&] {
    Segment mine(m_name.c_str());
    waiting.Send();
    timespec before, after;
    // CLOCK_PROCESS_CPUTIME_ID measures only the child, and it covers the whole of its lock call.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    mine.lock(1);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    cpuNs->store((after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec));
    mine.unlock(1);
    return 0;
  });
  ASSERT_TRUE(waiting.Receive());
  // The holder keeps the slot for a while; a waiter that sleeps uses next to
  // no processor time meanwhile. Clearing the stale posts costs a fixed share
  // (over 60 ms in a sanitizer build on two busy cores); a spinning waiter
  // costs in proportion to the 1.5 s held, even when it gets only a quarter
  // of a core.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  seg.unlock(1);
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));
  // The limit is 200 ms of processor time across the 1.5 s wait.
  EXPECT_LT(cpuNs->load(), 200LL * 1000 * 1000) << "nanoseconds of processor time spent waiting";
}

TEST_F(SegmentTest, SegmentPlantedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant an object owned by another user";
  const int fd = shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  // Root gives the planted object another user and group, so the attach has to judge an object it
  // does not own.
  ASSERT_EQ(fchown(fd, 65534, 54321), 0);
  close(fd);
  std::string out;
  const std::string what = runfold_test::CaptureInfraError([&] { Segment seg(m_name.c_str()); }, &out);
  // Attaching to another user's world-writable segment fails with the reason at the end of the
  // message.
  EXPECT_THAT(what, testing::EndsWith("Could not attach to shared memory /" + m_name + ": owned by another user"));
}

}  // namespace
