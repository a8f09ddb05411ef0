// AsyncIo writing: running offsets, buffers back to their source,
// preallocation, and the failures of the write thread (ENOSPC, short
// writes, refused submissions).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "infra/public/mutex.h"
#include "vardex_api/dma_connection.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/testing/aio_fault_injection.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/run_exit.h"

namespace {

using file_io_testing::RandomBytes;
using runfold_test::ReadFile;
using runfold_test::TempDir;

// Writes data through the engine in pool buffers of the given sizes (the
// sizes cycle until data is used up).
void WriteInPieces(AsyncIo& io, BufferPool& pool, int fd, const std::string& data,
                   const std::vector<size_t>& sizes) {
  // Each pass takes the next size in the list, wrapping with k % sizes.size(), and clips the last
  // piece to what is left of data. For example, with sizes {8192, 100, 7000} the pieces run 8192,
  // 100, 7000, 8192, and so on. The list must not be empty, and no size may exceed the pool's
  // buffer size, or the memcpy would overrun the borrowed buffer.
  size_t pos = 0;
  for (size_t k = 0; pos < data.size(); ++k) {
    const size_t n = std::min(sizes[k % sizes.size()], data.size() - pos);
    u8* buf = pool.borrow(true, false);
    std::memcpy(buf, data.data() + pos, n);
    // Write takes the borrowed buffer and does not give it back to the caller. The tests check
    // that it reaches the pool again through the engine, by expecting getTotalBorrowed() to be 0
    // after CloseFile or Exit.
    io.Write(fd, buf, n);
    pos += n;
  }
}

// A failed stat gives all ones, a size no test expects, so a missing file fails the comparison
// instead of matching a small size.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
}

TEST(AsyncIoWrite, AThousandRandomSizeBuffersGiveAnIdenticalFile) {
  TempDir dir;
  const uint64_t bufferSize = 65536;
  std::mt19937 rng(42);
  std::vector<size_t> sizes(1000);
  // The fixed seed makes the 1000 sizes, each from 1 to 65536, the same on every run. A failure
  // can therefore be replayed.
  for (auto& s : sizes) s = 1 + rng() % bufferSize;
  size_t total = 0;
  for (size_t s : sizes) total += s;
  const std::string data = RandomBytes(total, 43);
  // Only 32 buffers serve 1000 writes.
  BufferPool pool(32, bufferSize);
  {
    AsyncIo io(&pool, false, false);
    const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
    io.RunWrite();
    WriteInPieces(io, pool, fd, data, sizes);
    io.CloseFile(fd, nullptr);
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);  // every written buffer came back
  }
  EXPECT_EQ(ReadFile(dir.file("out")), data);
  struct stat st;
  ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

// The two files are written in alternating 5000-byte pieces. Neither size is a multiple of 5000: b
// ends with a 3457-byte piece after 24 full ones. Closing b while a is still open checks that each
// descriptor keeps its own running offset.
TEST(AsyncIoWrite, TwoDescriptorsKeepTheirOwnOffsets) {
  TempDir dir;
  const std::string a = RandomBytes(300000, 1), b = RandomBytes(123457, 2);
  BufferPool pool(8, 8192);
  AsyncIo io(&pool, false, false);
  const int fa = io.OpenFile(dir.file("a"), FileScanner::WRITE);
  const int fb = io.OpenFile(dir.file("b"), FileScanner::WRITE);
  io.RunWrite();
  size_t pa = 0, pb = 0;
  while (pa < a.size() || pb < b.size()) {
    // The tuple holds pointers, so *pos += n advances pa or pb itself, even though each tuple is a
    // copy.
    for (auto [fd, data, pos] : {std::tuple<int, const std::string*, size_t*>{fa, &a, &pa}, {fb, &b, &pb}}) {
      if (*pos >= data->size()) continue;
      const size_t n = std::min<size_t>(5000, data->size() - *pos);
      u8* buf = pool.borrow(true, false);
      std::memcpy(buf, data->data() + *pos, n);
      io.Write(fd, buf, n);
      *pos += n;
    }
  }
  io.CloseFile(fb, nullptr);
  EXPECT_EQ(ReadFile(dir.file("b")), b);
  io.CloseFile(fa, nullptr);
  EXPECT_EQ(ReadFile(dir.file("a")), a);
}

TEST(AsyncIoWrite, ExitLetsEveryWriteCompleteFirst) {
  TempDir dir;
  // 4 MiB in 64 KiB pieces makes 64 writes through a pool of 16 buffers.
  const std::string data = RandomBytes(4 << 20, 3);
  BufferPool pool(16, 65536);
  int fd;
  {
    AsyncIo io(&pool, false, false);
    fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
    io.RunWrite();
    WriteInPieces(io, pool, fd, data, {65536});
    io.Exit();  // the destructor joins the thread, which ends only when nothing is in flight
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  EXPECT_EQ(FileSize(dir.file("out")), data.size());
  // CloseFile was never called here, so the test closes the descriptor itself.
  close(fd);
}

TEST(AsyncIoWrite, CallerErrors) {
  TempDir dir;
  BufferPool pool(2, 4096);
  AsyncIo io(&pool, false, false);
  const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
  io.RunWrite();
  u8 byte = 0;
  // Each misuse must raise an Assertion with the exact text given, including the expression that
  // failed.
  EXPECT_VARDEX_THROW(io.Write(-1, &byte, 1), Assertion, "fd != -1 -- ");
  EXPECT_VARDEX_THROW(io.Write(fd, nullptr, 1), Assertion, "buf && n -- Null write.");
  EXPECT_VARDEX_THROW(io.Write(fd, &byte, 0), Assertion, "buf && n -- Null write.");
  EXPECT_VARDEX_THROW(
      io.Write(fd + 100, &byte, 1), Assertion,
      "ptr != m_fd2offset.end() -- AsyncIo::Write(): Found no offset available for given file "
      "descriptor");
  // SyncWrite is refused once RunWrite has started the write thread.
  EXPECT_VARDEX_THROW(io.SyncWrite(fd, &byte, 1), Assertion, "!m_threadRunner -- ");
  io.CloseFile(fd, nullptr);
}

// No RunWrite here, so SyncWrite is allowed. The second call lands right after the first, which
// shows that the running offset advances by the bytes written.
TEST(AsyncIoWrite, SyncWriteWritesAtTheRunningOffset) {
  TempDir dir;
  BufferPool pool(2, 4096);
  AsyncIo io(&pool, false, false);
  const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
  const std::string a = "first part|", b = "second part";
  io.SyncWrite(fd, reinterpret_cast<const u8*>(a.data()), a.size());
  io.SyncWrite(fd, reinterpret_cast<const u8*>(b.data()), b.size());
  io.CloseFile(fd, nullptr);
  EXPECT_EQ(ReadFile(dir.file("out")), a + b);
}

TEST(AsyncIoWrite, SyncWriteGivesUpOnAFullDevice) {
  BufferPool pool(2, 4096);
  AsyncIo io(&pool, false, false);
  // Every write to /dev/full fails with ENOSPC. This lets the test reach the failure path without
  // filling a disk.
  const int fd = io.OpenFile("/dev/full", FileScanner::WRITE);
  const std::string data(100, 'x');
  EXPECT_VARDEX_THROW(
      io.SyncWrite(fd, reinterpret_cast<const u8*>(data.data()), data.size()), Assertion,
      "keepTrying -- AsyncIo::SyncWrite(): write failed on file /dev/full after 0 of 100 bytes, "
      "error: No space left on device");
  io.CloseFile(fd, nullptr);
}

// Collects the buffers (or tokens) a recycler-variant engine gives back.
class CollectingScanner : public FileScanner {
 public:
  int OpenFile(std::string, Mode) override { return -1; }
  void CloseFile() override {}
  int64_t Read(u8**, bool&, int) override { return 0; }
  void ReplaceBuffer(u8* buf) override {
    // The mutex lets returned() be read from the test while returns are still being recorded.
    infra::MutexLock lock(m_mutex);
    m_returned.push_back(buf);
  }
  void Exit() override {}
  void Resume() override {}
  void SetLastRead() override {}
  size_t returned() {
    infra::MutexLock lock(m_mutex);
    return m_returned.size();
  }

 private:
  infra::Mutex m_mutex;
  std::vector<u8*> m_returned GUARDED_BY(m_mutex);
};

class CollectingRecycler : public veva::TokenRecycler {
 public:
  void RecycleToken(uint64_t token) override {
    infra::MutexLock lock(m_mutex);
    m_tokens.push_back(token);
  }
  // A copy is returned under the lock, so the caller can sort it without holding the mutex.
  std::vector<uint64_t> tokens() {
    infra::MutexLock lock(m_mutex);
    return m_tokens;
  }

 private:
  infra::Mutex m_mutex;
  std::vector<uint64_t> m_tokens GUARDED_BY(m_mutex);
};

TEST(AsyncIoWrite, PreallocationDoublesAheadAndIsCutBackAtClose) {
  TempDir dir;
  const uint64_t MiB = 1 << 20;
  std::vector<std::string> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(RandomBytes(MiB, 100 + i));
  CollectingScanner scanner;
  // The engine is built around the scanner instead of a pool. The buffers written are the test's
  // own strings, handed back to the scanner after writing.
  AsyncIo io(nullptr, &scanner, 4, false, true);
  const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
  io.RunWrite();
  // The test expects the file size after each 1 MiB write in MiB units. After the first write the
  // file is 1; after the second, 2. The third write needs 3, so the size doubles to 4. The fourth
  // fits in 4. The fifth needs 5, so the size doubles to 8.
  const uint64_t expected[] = {1, 2, 4, 4, 8};
  for (int i = 0; i < 5; ++i) {
    io.Write(fd, reinterpret_cast<const u8*>(blocks[i].data()), MiB);
    EXPECT_EQ(FileSize(dir.file("out")), expected[i] * MiB) << "after write " << i + 1;
  }
  io.CloseFile(fd, nullptr);
  // Closing cuts the file back from the 8 MiB reserved to the 5 MiB actually written.
  EXPECT_EQ(FileSize(dir.file("out")), 5 * MiB);
  EXPECT_EQ(scanner.returned(), 5u);
  std::string all;
  for (auto& b : blocks) all += b;
  EXPECT_EQ(ReadFile(dir.file("out")), all);
}

TEST(AsyncIoWrite, TokensOfWrittenBuffersGoBackToTheRecycler) {
  TempDir dir;
  CollectingRecycler recycler;
  AsyncIo io(&recycler, nullptr, 4, false, false);
  const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
  io.RunWrite();
  const std::string a = RandomBytes(1000, 1), b = RandomBytes(1000, 2);
  // Each write carries a token. The recycler gets the token back once that buffer has been
  // written.
  io.Write(fd, reinterpret_cast<const u8*>(a.data()), a.size(), uint64_t{11});
  io.Write(fd, reinterpret_cast<const u8*>(b.data()), b.size(), uint64_t{22});
  const std::string unwritten = "never written";
  // RecycleWrite hands a token back without writing anything, so "never written" must not appear
  // in the file.
  io.RecycleWrite(reinterpret_cast<const u8*>(unwritten.data()), 33);
  io.RecycleWrite(reinterpret_cast<const u8*>(unwritten.data()), AsyncIo::kNoToken);  // nothing to hand back
  io.CloseFile(fd, nullptr);
  std::vector<uint64_t> tokens = recycler.tokens();
  // Tokens are sorted before comparing because the order they come back in is not part of the
  // check.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<uint64_t>{11, 22, 33}));
  EXPECT_EQ(ReadFile(dir.file("out")), a + b);
}

TEST(AsyncIoWrite, RecyclerVariantNeedsExactlyOneDestination) {
  CollectingScanner scanner;
  CollectingRecycler recycler;
  // Having both a recycler and a scanner is refused, and so is a limit of 0 I/Os.
  EXPECT_VARDEX_THROW(
      AsyncIo(&recycler, &scanner, 4, false, false), Assertion,
      "!m_dma || !m_fileScanner -- When writing with AsyncIo, can recycle either via FileScanner or "
      "via DMA interface");
  EXPECT_VARDEX_THROW(AsyncIo(nullptr, nullptr, 0, false, false), Assertion, "m_maxIos > 0 -- ");
  TempDir dir;
  // With neither destination the engine can be built, and it accepts writes. The failure comes
  // only at CloseFile, when the written buffer has nowhere to go.
  AsyncIo io(nullptr, nullptr, 2, false, false);
  const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
  io.RunWrite();
  const std::string a = "abc";
  io.Write(fd, reinterpret_cast<const u8*>(a.data()), a.size());
  EXPECT_VARDEX_THROW(io.CloseFile(fd, nullptr), Assertion,
                      "false -- ERROR: Receive buffer recycler is not configured!");
}

TEST(AsyncIoWriteFaults, AFullDeviceFailsTheWriteAndTheBufferComesBack) {
  BufferPool pool(2, 4096);
  AsyncIo io(&pool, false, false);
  const int fd = io.OpenFile("/dev/full", FileScanner::WRITE);
  io.RunWrite();
  u8* buf = pool.borrow(true, true);
  io.Write(fd, buf, 4096);
  // A full disk is no fault of the program: the run ends with the file,
  // its folder and the reason, without an assertion.
  try {
    // The write error is raised at CloseFile, where the test waits for the engine, as a RunExit
    // naming the file, its folder and the system's reason.
    io.CloseFile(fd, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const RunExit& e) {
    EXPECT_STREQ(e.what(), "Could not write output file 'full' in folder '/dev': No space left on device");
  }
  // The failed buffer was still returned to the pool.
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  u8* again = pool.borrow(true, true);
  // After the failure, any later Write throws RunExit again.
  EXPECT_THROW(io.Write(fd, again, 10), RunExit);  // the engine stays failed
  pool.replace(again);
}

TEST(AsyncIoWriteFaults, FiveShortWritesAreRewrittenAndTheSixthFails) {
  file_io_testing::TestRunLogPath();
  TempDir dir;
  const std::string data = RandomBytes(40000, 12);
  const std::string warning =
      "WARNING: Incomplete write.  Wrote 2048 bytes instead of expected 4096 bytes.  Possibly due to low "
      "disk space.";
  {
    // ScopedAioFaults makes the next five writes complete only half of their 4096 bytes. The
    // engine rewrites each one, so the file still matches, partialIos() counts 5 and the run log
    // gains one warning for each short write.
    file_io_testing::ScopedAioFaults faults;
    faults.posix.shortResults = 5;
    // The count is taken before the run because the run log may already hold this warning from
    // other tests.
    const size_t before = file_io_testing::RunLogCount(warning);
    BufferPool pool(4, 4096);
    AsyncIo io(&pool, false, false);
    const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
    io.RunWrite();
    WriteInPieces(io, pool, fd, data, {4096});
    io.CloseFile(fd, nullptr);
    EXPECT_EQ(ReadFile(dir.file("out")), data);
    EXPECT_EQ(io.partialIos(), 5);
    EXPECT_EQ(file_io_testing::RunLogCount(warning), before + 5);
  }
  {
    file_io_testing::ScopedAioFaults faults;
    // Six short writes of one block go past the limit. The sixth raises AioReturnFailed, whose
    // message names the count and the index of the I/O.
    faults.posix.shortResults = 6;
    BufferPool pool(1000, 4096);  // room for every block: the writer never waits
    AsyncIo io(&pool, false, false);
    const int fd = io.OpenFile(dir.file("out2"), FileScanner::WRITE);
    io.RunWrite();
    u8* buf = pool.borrow(true, true);
    io.Write(fd, buf, 4096);  // a single block, shortened six times in a row
    try {
      io.CloseFile(fd, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const AioReturnFailed& e) {
      EXPECT_EQ(std::string(e.whatmsg()),
                "Wrote 2048 bytes instead of expected 4096 bytes.  Check disk space. Aborted on 6th "
                "partially-complete I/O.  i=0");
    }
    // The buffer still comes back to the pool after that failure.
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

// A block larger than the room left on its file system is written short
// each time it is submitted again: the sixth short write ends the run with
// the file, its folder and the system's reason. Needs a tiny tmpfs (root in
// a build container).
TEST(AsyncIoWriteFaults, ShortWritesOnAFullFileSystemNameTheFileAndTheReason) {
  TempDir dir;
  const std::string small = dir.file("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // Mounting needs privileges. Without them the test is skipped, not failed.
  if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  {
    BufferPool pool(2, 65536);
    AsyncIo io(&pool, false, false);
    const int fd = io.OpenFile(small + "/out.fastq.gz", FileScanner::WRITE);
    io.RunWrite();
    // A 64 KiB block cannot fit in a 16k tmpfs, so every resubmission is written short. The sixth
    // ends the run, which is why partialIos() must be 6.
    io.Write(fd, pool.borrow(true, true), 65536);
    try {
      io.CloseFile(fd, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const RunExit& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not write output file 'out.fastq.gz' in folder '" + small + "': No space left on device");
    }
    EXPECT_EQ(io.partialIos(), 6);
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
  // MNT_DETACH unmounts even if the mount is still busy, so TempDir can remove the folder
  // afterwards.
  umount2(small.c_str(), MNT_DETACH);
}

TEST(AsyncIoWriteFaults, RefusedSubmissionsAreRetried) {
  TempDir dir;
  const std::string data = RandomBytes(300000, 13);
  file_io_testing::ScopedAioFaults faults;
  // Nine submissions are refused before they are taken.
  faults.posix.refusedSubmits = 9;
  BufferPool pool(4, 8192);
  AsyncIo io(&pool, false, false);
  const int fd = io.OpenFile(dir.file("out"), FileScanner::WRITE);
  io.RunWrite();
  // The sizes cycle through 8192, 100 and 7000, mixing full and tiny buffers.
  WriteInPieces(io, pool, fd, data, {8192, 100, 7000});
  io.CloseFile(fd, nullptr);
  EXPECT_EQ(ReadFile(dir.file("out")), data);
  // A counter of 0 shows that every injected refusal was hit and retried, and the file still
  // matches.
  EXPECT_EQ(faults.posix.refusedSubmits.load(), 0);
}

}  // namespace
