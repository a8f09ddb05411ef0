// AsyncIo reading: whole files, offsets and ranges with odd buffer sizes,
// stopping, and the failures of the read-ahead thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/testing/aio_fault_injection.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"

namespace {

using file_io_testing::Chunk;
using file_io_testing::RandomBytes;
using file_io_testing::ReadAll;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// One whole-file read: file size in bytes, size of each pool buffer, and number of buffers in the
// pool.
struct ReadCase {
  size_t fileSize;
  uint64_t bufferSize;
  uint32_t buffers;
};

class AsyncIoWholeFile : public ::testing::TestWithParam<ReadCase> {};

// Expects ceil(fileSize / bufferSize) chunks, but at least one, since even an empty file ends with
// a flagged chunk. For example 0 → 1, 4097/4096 → 2, 777777/1031 → 755. Every chunk except the
// last must be full and unflagged.
TEST_P(AsyncIoWholeFile, HandsOutTheFileInOrderWithTheLastFlagOnTheFinalBuffer) {
  const ReadCase c = GetParam();
  TempDir dir;
  const std::string data = RandomBytes(c.fileSize, static_cast<uint32_t>(c.fileSize + c.bufferSize));
  WriteFile(dir.file("in"), data);
  BufferPool pool(c.buffers, c.bufferSize);
  {
    AsyncIo io(&pool, false, false);
    io.OpenFile(dir.file("in"), FileScanner::READ);
    io.RunRead();
    std::vector<Chunk> chunks;
    EXPECT_EQ(ReadAll(io, &chunks), data);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().last);
    const size_t expectedBuffers = std::max<size_t>(1, (c.fileSize + c.bufferSize - 1) / c.bufferSize);
    EXPECT_EQ(chunks.size(), expectedBuffers);
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].bytes, c.bufferSize);
      EXPECT_FALSE(chunks[i].last);
    }
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

// The sizes cover an empty file, one byte, one below, at and above a buffer, buffer sizes that do
// not divide the file, and a buffer of 1031 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, AsyncIoWholeFile,
                         ::testing::Values(ReadCase{0, 4096, 2}, ReadCase{1, 4096, 2},
                                           ReadCase{4095, 4096, 3}, ReadCase{4096, 4096, 2},
                                           ReadCase{4097, 4096, 2}, ReadCase{10000, 4096, 4},
                                           ReadCase{10000, 5000, 2}, ReadCase{1048583, 65536, 8},
                                           ReadCase{777777, 1031, 3}));

TEST(AsyncIoRead, RangeAndOffsetReadsDeliverExactlyTheirBytes) {
  TempDir dir;
  const std::string data = RandomBytes(20000, 7);
  WriteFile(dir.file("in"), data);
  struct Range {
    uint64_t start, end;  // end 0: to the end of the file
    uint64_t bufferSize;
  };
  // The cases include the single final byte (19999–20000) and an offset at the file's end (20000,
  // end 0). The latter must deliver no bytes but still end with a flagged chunk.
  for (const Range r : {Range{1000, 6000, 4096}, Range{1000, 6000, 1000}, Range{1, 20000, 3333},
                        Range{19999, 20000, 4096}, Range{1000, 0, 4096}, Range{20000, 0, 4096}}) {
    SCOPED_TRACE(testing::Message() << r.start << "-" << r.end << " in buffers of " << r.bufferSize);
    BufferPool pool(3, r.bufferSize);
    AsyncIo io(&pool, false, false);
    if (r.end) {
      io.OpenFileForReadOfRange(dir.file("in"), r.start, r.end);
    } else {
      io.OpenFileForReadAtOffset(dir.file("in"), r.start);
    }
    io.RunRead();
    const uint64_t end = r.end ? r.end : data.size();
    std::vector<Chunk> chunks;
    EXPECT_EQ(ReadAll(io, &chunks), data.substr(r.start, end - r.start));
    EXPECT_TRUE(chunks.back().last);
  }
}

// The end may equal the file length (5000) but not exceed it, and it must lie above the start, so
// both 100 and 99 are refused.
TEST(AsyncIoRead, RangeLimitsAreChecked) {
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(5000, 1));
  BufferPool pool(2, 4096);
  {
    AsyncIo io(&pool, false, false);
    EXPECT_NO_THROW(io.OpenFileForReadOfRange(dir.file("in"), 100, 5000));
  }
  {
    AsyncIo io(&pool, false, false);
    EXPECT_VARDEX_THROW(
        io.OpenFileForReadOfRange(dir.file("in"), 100, 5001), Assertion,
        "end_at_offset <= m_fileLength -- File '" + dir.file("in") +
            "' must be truncated: tried to read bytes 100 to 5001, but file has only 5000 bytes.");
  }
  {
    // An engine made for direct I/O opens at an offset only after OpenFile.
    AsyncIo io(&pool, false, true);
    EXPECT_VARDEX_THROW(io.OpenFileForReadAtOffset(dir.file("in"), 100), Assertion, "!m_odirect -- ");
  }
  for (uint64_t end : {uint64_t{100}, uint64_t{99}}) {
    AsyncIo io(&pool, false, false);
    EXPECT_VARDEX_THROW(io.OpenFileForReadOfRange(dir.file("in"), 100, end), Assertion,
                        "open_at_offset < end_at_offset -- ");
  }
}

// Each message quotes the failed check, the path and the system's error text.
TEST(AsyncIoRead, OpenFailuresNameTheFileAndTheSystemError) {
  TempDir dir;
  BufferPool pool(2, 4096);
  const std::string missing = dir.file("missing");
  {
    AsyncIo io(&pool, false, false);
    EXPECT_VARDEX_THROW(io.OpenFile(missing, FileScanner::READ), Assertion,
                        "m_fd != -1 -- AsyncIo: could not open file " + missing +
                            " for reading, error: No such file or directory");
  }
  {
    AsyncIo io(&pool, false, false);
    EXPECT_VARDEX_THROW(io.OpenFile(dir.file("no/such/dir"), FileScanner::WRITE), Assertion,
                        "m_fd != -1 -- AsyncIo: could not open file " + dir.file("no/such/dir") +
                            " for writing, error: No such file or directory");
  }
  {
    AsyncIo io(&pool, false, false);
    EXPECT_VARDEX_THROW(
        io.OpenFileForReadAtOffset(missing, 10), Assertion,
        "m_fd != -1 -- Open failed on file " + missing + ", error: No such file or directory");
  }
}

// A one-buffer pool is refused. maxIos follows the pool's buffer count up to 1024 (3000 → 1024, 2
// → 2), and ids rise by one with each engine built.
TEST(AsyncIoRead, ConstructionLimits) {
  BufferPool one(1, 4096);
  EXPECT_VARDEX_THROW(
      AsyncIo(&one, false, false), Assertion,
      "!m_bufferPool || m_bufferPool->getNumBuffers() > 1 -- AsyncIO requires at least 2 buffers in "
      "the buffer pool");
  BufferPool many(3000, 4096);
  BufferPool two(2, 4096);
  AsyncIo a(&many, false, false);
  AsyncIo b(&two, false, false);
  EXPECT_EQ(a.maxIos(), 1024u);
  EXPECT_EQ(b.maxIos(), 2u);
  EXPECT_EQ(b.id(), a.id() + 1);
}

// With SetLastRead called before RunRead, the first full buffer already carries the last flag, and
// the next Read returns 0.
TEST(AsyncIoRead, SetLastReadEndsWithTheNextBuffer) {
  TempDir dir;
  const std::string data = RandomBytes(50000, 3);
  WriteFile(dir.file("in"), data);
  BufferPool pool(4, 4096);
  {
    AsyncIo io(&pool, false, false);
    io.OpenFile(dir.file("in"), FileScanner::READ);
    io.SetLastRead();
    io.RunRead();
    u8* buf = nullptr;
    bool last = false;
    EXPECT_EQ(io.Read(&buf, last, 0), 4096);
    EXPECT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4096), data.substr(0, 4096));
    io.ReplaceBuffer(buf);
    EXPECT_EQ(io.Read(&buf, last, 0), 0);  // stopped
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

// With 2 or 8 buffers, the client keeps two. After Exit, the engine must return every buffer it
// held, leaving exactly the client's 2 × 4096 bytes borrowed.
TEST(AsyncIoRead, ExitWhileTheClientHoldsBuffersLosesNone) {
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(1 << 20, 4));
  for (uint32_t buffers : {2u, 8u}) {
    BufferPool pool(buffers, 4096);
    std::vector<u8*> held;
    {
      AsyncIo io(&pool, false, false);
      io.OpenFile(dir.file("in"), FileScanner::READ);
      io.RunRead();
      for (int i = 0; i < 2; ++i) {
        u8* buf = nullptr;
        bool last = false;
        ASSERT_EQ(io.Read(&buf, last, 0), 4096);
        held.push_back(buf);
      }
      // Let the read-ahead fill (or wait on) the rest of the pool.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      io.Exit();
      u8* buf = nullptr;
      bool last = false;
      EXPECT_EQ(io.Read(&buf, last, 0), 0);  // stopped: nothing more, without waiting
    }
    EXPECT_EQ(pool.getTotalBorrowed(), 2 * 4096u);  // only the client's own
    for (u8* b : held) pool.replace(b);
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

TEST(AsyncIoRead, AnEngineThatExitsDoesNotStopOthersOnTheSamePool) {
  // The pool's exit mark stays set after one engine's Exit; the other
  // engines must still wait for (and get) buffers.
  TempDir dir;
  const std::string a = RandomBytes(300000, 5), b = RandomBytes(200000, 6);
  WriteFile(dir.file("a"), a);
  WriteFile(dir.file("b"), b);
  BufferPool pool(4, 4096);
  // The quitter is started and stopped without ever being read from.
  AsyncIo quitter(&pool, false, false);
  quitter.OpenFile(dir.file("a"), FileScanner::READ);
  quitter.RunRead();
  quitter.Exit();
  AsyncIo io(&pool, false, false);
  io.OpenFile(dir.file("b"), FileScanner::READ);
  io.RunRead();
  EXPECT_EQ(ReadAll(io), b);
}

// The injected faults make reads return half the request. Five such reads are each logged once and
// reissued, and the data still arrives whole. A sixth fails with AioReturnFailed on the client,
// and the pool is fully returned after the engine is destroyed.
TEST(AsyncIoReadFaults, FiveShortReadsAreRetriedAndTheSixthFails) {
  const std::string logPath = file_io_testing::TestRunLogPath();
  TempDir dir;
  const std::string data = RandomBytes(40000, 8);
  WriteFile(dir.file("in"), data);
  const std::string warning = "WARNING: Incomplete read.  Read 2048 bytes instead of expected 4096 bytes.";
  {
    file_io_testing::ScopedAioFaults faults;
    faults.posix.shortResults = 5;
    BufferPool pool(4, 4096);
    // The count is taken as a baseline, so warnings logged earlier in the run do not count.
    const size_t before = file_io_testing::RunLogCount(warning);
    AsyncIo io(&pool, false, false);
    io.OpenFile(dir.file("in"), FileScanner::READ);
    io.RunRead();
    EXPECT_EQ(ReadAll(io), data);  // every request was read again whole
    EXPECT_EQ(io.partialIos(), 5);
    EXPECT_EQ(file_io_testing::RunLogCount(warning), before + 5);
  }
  {
    file_io_testing::ScopedAioFaults faults;
    faults.posix.shortResults = 6;
    BufferPool pool(4, 4096);
    {
      AsyncIo io(&pool, false, false);
      io.OpenFile(dir.file("in"), FileScanner::READ);
      io.RunRead();
      EXPECT_VARDEX_THROW(
          ReadAll(io), AioReturnFailed,
          "Read 2048 bytes instead of expected 4096 bytes.  Aborted on 6th partially-complete I/O.");
    }
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

// One injected error result reaches the client as AioReadFailed, with errno 5 and the engine's id.
// rfind(..., 0) == 0 checks that the message starts with the expected text.
TEST(AsyncIoReadFaults, AFailedReadIsRaisedOnTheClientAndNoBufferIsLost) {
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(100000, 9));
  file_io_testing::ScopedAioFaults faults;
  faults.posix.errorResults = 1;
  BufferPool pool(4, 4096);
  {
    AsyncIo io(&pool, false, false);
    io.OpenFile(dir.file("in"), FileScanner::READ);
    io.RunRead();
    try {
      ReadAll(io);
      ADD_FAILURE() << "no failure";
    } catch (const AioReadFailed& e) {
      const std::string msg = e.whatmsg();
      EXPECT_EQ(
          msg.rfind("ProcessFinishedReads: An error occurred during aio_read in file '" + dir.file("in") +
                        "'.  errno: 5, thread " + std::to_string(io.id()) + ", file offset: ",
                    0),
          0u)
          << msg;
      EXPECT_NE(msg.find(", -1 bytes read on call."), std::string::npos) << msg;
    }
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

// Seven refused submissions are retried until the fault counter runs out at 0, with the data
// intact.
TEST(AsyncIoReadFaults, RefusedSubmissionsAreRetried) {
  TempDir dir;
  const std::string data = RandomBytes(100000, 10);
  WriteFile(dir.file("in"), data);
  file_io_testing::ScopedAioFaults faults;
  faults.posix.refusedSubmits = 7;
  BufferPool pool(4, 4096);
  AsyncIo io(&pool, false, false);
  io.OpenFile(dir.file("in"), FileScanner::READ);
  io.RunRead();
  EXPECT_EQ(ReadAll(io), data);
  EXPECT_EQ(faults.posix.refusedSubmits.load(), 0);
}

// The engine sized the file at 100000 bytes when it opened it. Truncating to 50000 afterwards
// makes the later reads come back short, and the run fails with AioReturnFailed.
TEST(AsyncIoReadFaults, AFileThatShrinksUnderTheReaderFails) {
  // A real short read: the file loses its tail after the engine sized it.
  file_io_testing::TestRunLogPath();
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(100000, 11));
  BufferPool pool(4, 4096);
  {
    AsyncIo io(&pool, false, false);
    io.OpenFile(dir.file("in"), FileScanner::READ);
    ASSERT_EQ(truncate(dir.file("in").c_str(), 50000), 0);
    io.RunRead();
    EXPECT_THROW(ReadAll(io), AioReturnFailed);
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

}  // namespace
