// The hardware registry: byte layout, initialisation, clients and their
// limits, the buffer-count refresh, the timed slot lock, the slot names and
// the segment's permissions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "veva/public/veva_board.h"
#include "veva/core/veva_state.h"
#include "veva/veva_registry_support.h"

namespace {

using veva_test::kPidA;
using veva_test::kPidB;
using veva_test::kPidC;
using veva_test::RegistryTest;

// Reads the whole POSIX shared-memory segment through its /dev/shm file, so the tests can check
// raw bytes instead of the record's C++ fields; an unopenable file yields an empty string.
std::string SegmentBytes(const std::string& name) {
  std::ifstream in("/dev/shm/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies four bytes into a uint32_t in host byte order, so the offset need not be aligned; the
// caller must keep offset + 4 within the string.
uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// Measures CPU time of the calling thread only, so time spent asleep or blocked does not count,
// unlike the wall clock.
double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(RegistryTest, FreshSegmentIsClearedWithFreeStreamsAndFixedSize) {
  const std::string bytes = SegmentBytes(segmentName());
  // 36864 is nine 4096-byte pages.
  ASSERT_EQ(bytes.size(), 36864u);  // 35912 bytes of record rounded up to 4 KiB pages
  EXPECT_EQ(U32At(bytes, 384), 0xA1A17701u);
  // Every byte after the word at 384 must be zero except one byte per entry in the 128-entry table
  // of 8-byte stream entries at 35080: its byte at offset 4 starts at 255. For stream 2 that is
  // offset 35080 + 16 + 4 = 35100.
  for (size_t i = 388; i < bytes.size(); ++i) {
    const bool afuByte = i >= 35080 && i < 35080 + 128 * 8 && (i - 35080) % 8 == 4;
    ASSERT_EQ(static_cast<uint8_t>(bytes[i]), afuByte ? 255 : 0) << "offset " << i;
  }
}

TEST_F(RegistryTest, FieldsLandAtTheirByteOffsets) {
  // The count written for pool1 shows up at board 1's bufnr, so pool index maps to board index.
  Put("/sys/kernel/VARDEX/pool1/bufnr", "7\n");
  Register(kPidA);
  Register(getpid(), "progname", "bob");
  std::string msg;
  // The board list becomes a bit mask: boards 1 and 3 give 0x2 | 0x8 = 0xA, checked at client
  // offset +104.
  ASSERT_EQ(reg().UpdateBoardsUsedStatus(getpid(), {1, 3}, 1, msg), 0);
  ASSERT_EQ(reg().UpdateSingleAppStatus(getpid(), {2}, getpid(), false, msg), 0);
  ASSERT_EQ(reg().UpdateBoardsForPR(getpid(), {1}, getpid(), true, msg), 0);
  // Board 4 in the reset call sets bit 4, so the mask at 388 reads 0x10.
  ASSERT_EQ(reg().UpdateBoardsForReset(getpid(), {4}, 1, msg), 0);
  ASSERT_EQ(reg().ReserveStream(getpid(), 37, 5), 1);
  // Two requests on board 1 return buffer indexes 0 and 1. Each claims the next free bufowner
  // entry, so entry 2 stays zero.
  ASSERT_EQ(reg().RequestBuffer(getpid(), 1), 0);
  ASSERT_EQ(reg().RequestBuffer(getpid(), 1), 1);

  const std::string b = SegmentBytes(segmentName());
  // Client records are 112 bytes from 392 on, so kPidA fills slot 0 and getpid(), registered
  // second, fills slot 1.
  const size_t client1 = 392 + 112;
  EXPECT_EQ(U32At(b, 388), 0x10u);                      // reset mask
  EXPECT_EQ(U32At(b, 392), static_cast<uint32_t>(kPidA));
  EXPECT_EQ(U32At(b, client1), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(U32At(b, client1 + 4), 1u);                 // ppid
  // The name, version and user fields start 32 bytes apart, at +8, +40 and +72.
  EXPECT_EQ(std::string(b.data() + client1 + 8), "progname");
  EXPECT_EQ(std::string(b.data() + client1 + 40), "1.0");
  EXPECT_EQ(std::string(b.data() + client1 + 72), "bob");
  EXPECT_EQ(U32At(b, client1 + 104), 0xAu);             // used boards 1 and 3
  EXPECT_EQ(U32At(b, client1 + 108), 1u);               // crashing
  // Board records are 4112 bytes each from 2184, so board 1 starts at 6296 and board 2 at 10408.
  const size_t board1 = 2184 + 4112, board2 = 2184 + 2 * 4112;
  EXPECT_EQ(U32At(b, board1), static_cast<uint32_t>(getpid()));      // prpid
  EXPECT_EQ(U32At(b, board2 + 4), static_cast<uint32_t>(getpid()));  // reservepid
  EXPECT_EQ(U32At(b, board2 + 8), 1u);                               // ticket after one reservation
  // bufnr is a 16-bit little-endian field, read here byte by byte.
  EXPECT_EQ(static_cast<uint8_t>(b[board1 + 12]) | static_cast<uint8_t>(b[board1 + 13]) << 8, 7);  // bufnr
  EXPECT_EQ(U32At(b, board1 + 16), static_cast<uint32_t>(getpid()));  // bufowner[0]
  EXPECT_EQ(U32At(b, board1 + 20), static_cast<uint32_t>(getpid()));  // bufowner[1]
  EXPECT_EQ(U32At(b, board1 + 24), 0u);
  // Stream 37's entry sits at 35080 + 8 * 37 = 35376: the owning pid, then the byte given as the
  // last ReserveStream argument.
  EXPECT_EQ(U32At(b, 35080 + 8 * 37), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(static_cast<uint8_t>(b[35080 + 8 * 37 + 4]), 5);
}

TEST_F(RegistryTest, InitLogsOnceAndNeverClearsAnInitialisedRecord) {
  const std::string name = ipc_test::UniqueName("vevainit");
  ipc_test::SegmentCleanup cleanup(name, veva::kShmemMutexSlots);
  veva::SharedMemory fresh(name.c_str());
  // A segment that was never initialised logs exactly the start and done lines.
  fresh.Init();
  EXPECT_EQ(Log(), (std::vector<std::string>{"VEVA shmem init: start", "VEVA shmem init: done"}));
  Register(kPidA);
  ClearLog();
  // Init on a record that is already initialised logs nothing and keeps the registered client in
  // slot 0.
  reg().Init();
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(reg().FindClientForPid(kPidA), 0);
}

TEST_F(RegistryTest, ConcurrentFirstInitsClearTheRecordOnce) {
  // A second segment that nobody initialised yet; every child initialises
  // it and registers at once, so a late clearing would drop a client.
  const std::string name = ipc_test::UniqueName("vevainit");
  ipc_test::SegmentCleanup cleanup(name, veva::kShmemMutexSlots);
  veva::SharedMemory fresh(name.c_str());
  ipc_test::Pipe go;
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(ipc_test::Fork([&] {
      if (!go.Receive()) return 2;
      veva::SharedMemory mine(name.c_str());
      mine.Init();
      return mine.RegisterClient("child", "1", getpid(), getppid(), "u") ? 0 : 3;
    }));
  }
  // One send per child, so each child's single Receive gets its own token and all start at about
  // the same time.
  for (size_t i = 0; i < children.size(); ++i) go.Send();
  for (const pid_t c : children) EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(c), 0));
  // Every child must still be registered; an Init that cleared the record after another child
  // registered would make one missing.
  for (const pid_t c : children) EXPECT_GE(fresh.FindClientForPid(c), 0) << c;
  EXPECT_EQ(fresh.record()->magic, veva::kShmemMagic);
}

TEST_F(RegistryTest, SeventeenthClientIsRefused) {
  // Fills every one of the MAX_CLIENTS slots with distinct pids.
  for (int i = 0; i < veva::MAX_CLIENTS; ++i) Register(kPidA + 10 + i);
  EXPECT_FALSE(reg().RegisterClient("late", "2.0", kPidA, 7, "carol"));
  EXPECT_TRUE(Logged("VEVA shmem register failed for: late, version=2.0, pid=" + std::to_string(kPidA) +
                     ", ppid=7, username=carol"));
}

TEST_F(RegistryTest, DuplicatePidIsRefusedEvenBehindAFreeSlot) {
  Register(kPidA);
  Register(kPidB);
  // Frees slot 0 while kPidB stays in slot 1. Registering kPidB again must scan past the free
  // slot, find the duplicate at 1 and refuse.
  ASSERT_TRUE(reg().DeregisterClient(kPidA, false));
  const std::string out = veva_test::ExpectVevaError(
      [&] { (void)reg().RegisterClient("again", "1", kPidB, 1, "u"); }, "src/host/veva/veva_shmem",
      "Duplicate entry for PID " + std::to_string(kPidB) + ", already found at 1");
  (void)out;
  // The registry lock was given back on the way out.
  EXPECT_EQ(reg().peek(veva::kShmemRegistrySlot), 0);
}

TEST_F(RegistryTest, TextsAreCutTo31Characters) {
  const std::string longName(40, 'n');
  // The 40-character name must come back cut to 31 characters, fitting a 32-byte field with its
  // terminating zero.
  Register(kPidA, longName, "user");
  std::string name, user;
  ASSERT_TRUE(reg().GetClientInfo(kPidA, name, user));
  EXPECT_EQ(name, longName.substr(0, 31));
  EXPECT_EQ(user, "user");
  EXPECT_TRUE(Logged("VEVA get client pid " + std::to_string(kPidA) + ": cid=0, " + longName.substr(0, 31) + ", user"));
}

TEST_F(RegistryTest, DeregisterAndClientCleanup) {
  Register(kPidA);
  Register(getpid());
  std::string msg;
  // A crashing client keeps its record.
  ASSERT_EQ(reg().UpdateBoardsForReset(kPidA, {0}, 1, msg), 0);
  EXPECT_TRUE(reg().DeregisterClient(kPidA, true));
  EXPECT_TRUE(Logged("VEVA shmem deregister " + std::to_string(kPidA) + ", prog: skipped because it is crashing"));
  // Deregistering a crashing client returns true but keeps its slot, and GetCrashingProcesses
  // still lists it.
  EXPECT_EQ(reg().FindClientForPid(kPidA), 0);
  EXPECT_EQ(reg().GetCrashingProcesses(), std::vector<int>{kPidA});
  // A live client is left alone by the clean-up, an unregistered pid
  // silently, a dead one is removed.
  ClearLog();
  // Three cases in one call: this process, which is running; kPidC, which never registered; and
  // kPidA, which holds a record and is removed.
  reg().CleanupClients({getpid(), kPidC, kPidA});
  const std::vector<std::string> expected = {
      "VEVA shmem cleanup skip client pid=" + std::to_string(getpid()) + ": still running",
      "VEVA shmem cleanup client pid=" + std::to_string(kPidA), "VEVA shmem cleanup done"};
  EXPECT_EQ(Log(), expected);
  EXPECT_EQ(reg().GetClients(), std::vector<int>{getpid()});
  EXPECT_FALSE(reg().DeregisterClient(kPidA, false));
  EXPECT_TRUE(Logged("VEVA shmem deregister pid=" + std::to_string(kPidA) + ": client not found"));
}

TEST_F(RegistryTest, BufferCountsFromThePoolFiles) {
  // Three parses at once: 2000 is out of range, so it is replaced by 1024 with a warning; a count
  // without a newline is read; "1023 tail" gives its leading number. Pools with no file give 0.
  Put("/sys/kernel/VARDEX/pool0/bufnr", "2000\n");
  Put("/sys/kernel/VARDEX/pool1/bufnr", "400");
  Put("/sys/kernel/VARDEX/pool2/bufnr", "1023 tail");
  testing::internal::CaptureStdout();
  Register(kPidA);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "WARNING: found invalid buffer count 2000 in " + root() + "/sys/kernel/VARDEX/pool0/bufnr\n");
  const uint16_t expected[veva::MAX_BOARDS] = {1024, 400, 1023, 0, 0, 0, 0, 0};
  for (int b = 0; b < veva::MAX_BOARDS; ++b) EXPECT_EQ(rec().boards[b].bufnr, expected[b]) << b;

  // With huge pages the pool files no longer decide: board 0 gets 400 and every other board 200.
  veva::g_useHugePages = 1;
  Register(kPidB);
  for (int b = 0; b < veva::MAX_BOARDS; ++b) EXPECT_EQ(rec().boards[b].bufnr, b == 0 ? 400 : 200) << b;
}

TEST_F(RegistryTest, UnreadableBufferCountFailsRegistrationAndFreesTheLock) {
  // A count that is not a number makes registration throw std::invalid_argument. The registry slot
  // must still be freed and no client added.
  Put("/sys/kernel/VARDEX/pool3/bufnr", "many\n");
  EXPECT_THROW((void)reg().RegisterClient("p", "1", kPidA, 1, "u"), std::invalid_argument);
  EXPECT_EQ(reg().peek(veva::kShmemRegistrySlot), 0);
  EXPECT_LT(reg().FindClientForPid(kPidA), 0);
}

TEST_F(RegistryTest, SlotNames) {
  // Slot 0 guards the registry. Board b's four slots are 16 + 4 * b + n for n = 0..3, named FPGA
  // access, B, C and D, so board 7, n 3 is 47. Other slots take the segment name plus a two-digit
  // suffix.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "SHMEM access"},           {16, "VEVA board0 FPGA access"}, {17, "VEVA board0 B"},
      {18, "VEVA board0 C"},         {19, "VEVA board0 D"},           {44, "VEVA board7 FPGA access"},
      {47, "VEVA board7 D"},         {5, segmentName() + "_sem05"},
  };
  for (const auto& [slot, name] : cases) EXPECT_EQ(reg().getMutexStr(slot), name) << slot;
}

TEST_F(RegistryTest, BoardSystemMutexSlots) {
  EXPECT_EQ(veva::Board::GetSystemMutexForBoard(0, 0), 16);
  EXPECT_EQ(veva::Board::GetSystemMutexForBoard(7, 3), 47);
  struct Case {
    int board, n;
    std::string tail;
  };
  // Each refused case computes the slot before checking it: board 8 gives 48, past the last board
  // slot; board -1 gives 12 and board -4 gives 0, both below 16.
  const Case refused[] = {
      {8, 0, "Invalid VEVA mutex 48, board 8, n=0"},
      {0, 4, "Invalid syslock 4"},
      {0, -1, "Invalid syslock -1"},
      {-1, 0, "Invalid VEVA mutex 12, board -1, n=0"},  // would name the registry's own slots
      {-4, 0, "Invalid VEVA mutex 0, board -4, n=0"},
  };
  for (const Case& c : refused) {
    (void)veva_test::ExpectVevaError([&] { (void)veva::Board::GetSystemMutexForBoard(c.board, c.n); },
                                     "src/host/veva/veva_board", c.tail);
  }
}

TEST_F(RegistryTest, TryToLockMutexWaitsBoundedAndTakesOverTheDead) {
  ipc_test::Pipe held, release;
  // The child holds slot 5 until it is told to release it, or until 20000 passes on the pipe.
  const pid_t child = ipc_test::Fork([&] {
    reg().LockSlot(5);
    held.Send();
    (void)release.Receive(20000);
    reg().UnlockSlot(5);
    return 0;
  });
  ASSERT_TRUE(held.Receive());
  const auto start = std::chrono::steady_clock::now();
  const double cpuBefore = ThreadCpuSeconds();
  std::string what;
  try {
    // The second argument is the time-out in seconds. The holder is alive, so the call throws
    // after about one second and names the owner pid.
    reg().TryToLockMutex(5, 1);
  } catch (const VardexException& e) {
    what = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // It sleeps between attempts instead of spinning for the whole second.
  EXPECT_LT(ThreadCpuSeconds() - cpuBefore, 0.3);
  EXPECT_EQ(what, "ERROR: Could not lock " + segmentName() + "_sem05 - pid " + std::to_string(child) + " owns it\n");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  // The failed attempt leaves the child as holder.
  EXPECT_EQ(reg().peek(5), child);

  // Released while we try: taken within the time-out.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.Send();
  });
  // A five-second time-out outlasts the 200 ms release, so the lock is taken instead of throwing.
  reg().TryToLockMutex(5, 5);
  releaser.join();
  EXPECT_EQ(reg().peek(5), getpid());
  reg().UnlockSlot(5);
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));

  // A dead holder is taken over at once.
  const pid_t doomed = ipc_test::Fork([&] {
    reg().LockSlot(6);
    held.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(held.Receive());
  // The holder dies with slot 6 still marked as its own.
  ipc_test::KillAndReap(doomed);
  // Even with a zero time-out, a holder pid that is no longer running is taken over at once and
  // logged.
  reg().TryToLockMutex(6, 0);
  EXPECT_EQ(reg().peek(6), getpid());
  EXPECT_TRUE(Logged("Process " + std::to_string(doomed) + " has the " + segmentName() +
                     "_sem06 mutex but is no longer running"));
  reg().UnlockSlot(6);

  // 48 is past the last slot (47), so the call asserts.
  EXPECT_THROW(reg().TryToLockMutex(48, 1), Assertion);
}

TEST_F(RegistryTest, SegmentAndSemaphoresAre0660WhateverTheUmask) {
  const std::string name = ipc_test::UniqueName("vevamode");
  ipc_test::SegmentCleanup cleanup(name, veva::kShmemMutexSlots);
  // Umask 077 would normally give 0600; the segment and its semaphores must still come out 0660.
  const mode_t old = umask(077);
  { veva::SharedMemory fresh(name.c_str()); }
  EXPECT_EQ(umask(old), 077u);  // never changed by the registry
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(stat(("/dev/shm/sem." + name + "_sem00").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(RegistryTest, SegmentWritableByOthersAndOwnedByAnotherUserIsRefused) {
  // A planted segment: another owner, world-writable.
  const std::string name = ipc_test::UniqueName("vevaplant");
  ipc_test::SegmentCleanup cleanup(name, veva::kShmemMutexSlots);
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  // fchmod makes the mode 0666 regardless of the umask applied at creation.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  // Giving the file to another owner needs privilege, so without it the test is skipped.
  if (fchown(fd, 12345, 12345) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot give the segment to another user here";
  }
  close(fd);
  testing::internal::CaptureStdout();
  // Opening the planted segment must throw and print why.
  EXPECT_THROW(veva::SharedMemory planted(name.c_str()), infra::InfraException);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("owned by another user"));
}

}  // namespace
