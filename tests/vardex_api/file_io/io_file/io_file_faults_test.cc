// Failures of the native services, injected between the services and the
// kernel. The services and their partial-transfer counts live for the whole
// process, so these tests have a program of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/io_file.h"
#include "vardex_api/file_io/io_service.h"
#include "vardex_api/file_io/testing/aio_fault_injection.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/file_io/vardex_options.h"

// Pools and files live on the heap: ThreadSanitizer forgets a mutex when its
// heap memory is freed, but not when another test reuses its stack slot.

namespace {

using file_io_testing::RandomBytes;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// Copies data into pool buffers of at most block bytes each and hands each one to file.Write. The
// last piece may be short: 20 * 8192 + 10 bytes with block 8192 makes 20 full buffers and one of
// 10. The tests expect every such buffer to be back in the pool once the file is closed.
void WriteBlocks(IoFile& file, BufferPool& pool, const std::string& data, size_t block) {
  for (size_t pos = 0; pos < data.size(); pos += block) {
    const size_t n = std::min(block, data.size() - pos);
    u8* buf = pool.borrow(true, true);
    std::memcpy(buf, data.data() + pos, n);
    file.Write(buf, n);
  }
}

// Stands in for io_setup and always refuses with EAGAIN, the error the expected message reports as
// "Resource temporarily unavailable".
long RefusedIoSetup(unsigned, aio_context_t*) { return -EAGAIN; }

// First in this program: the services do not exist yet.
TEST(IoServiceFaults, ARefusedContextIsAClearErrorAndALaterWriteTriesAgain) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  auto file_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& file = *file_owner;
  file.OpenFile(dir.file("out"), FileScanner::WRITE);
  u8* buf = pool.borrow(true, true);
  {
    // Starts from the system operations and replaces only setup, so every other call still reaches
    // the kernel. It is reset to nullptr before the retry so that the next write finds the real
    // io_setup.
    file_io_internal::NativeAioOps refusing = file_io_internal::SystemNativeAio();
    refusing.setup = RefusedIoSetup;
    file_io_internal::SetNativeAioForTesting(&refusing);
    EXPECT_VARDEX_THROW(
        file.Write(buf, 4096), Assertion,
        "err == 0 -- io_service: could not create a native asynchronous I/O context (io_setup), "
        "error: Resource temporarily unavailable. The system's limit /proc/sys/fs/aio-max-nr may be "
        "exhausted; run without shared-thread direct output or raise the limit.");
    file_io_internal::SetNativeAioForTesting(nullptr);
  }
  file.Write(buf, 4096);  // the services come into being now
  file.CloseFile();
  EXPECT_EQ(ReadFile(dir.file("out")), std::string(4096, '\0'));
  // buf, handed to Write in both attempts, is back in the pool.
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoServiceFaults, AFailedWriteIsRaisedByTheFileAndItsBufferComesBack) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  file_io_testing::ScopedAioFaults faults;
  // The next completion reports an I/O error, which appears as err=5 in the message.
  faults.native.errorResults = 1;
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    const int fd = file.OpenFile(dir.file("out"), FileScanner::WRITE);
    testing::internal::CaptureStdout();
    WriteBlocks(file, pool, RandomBytes(4096, 1), 4096);
    try {
      // The failed write surfaces here at CloseFile, not at Write.
      file.CloseFile();
      ADD_FAILURE() << "no failure";
    } catch (const Assertion& e) {
      const std::string msg = e.whatmsg();
      const std::string head = "err == 0 -- IoWriteService error on file " + dir.file("out") +
                               ": Input/output error err=5 i=0 fd = " + std::to_string(fd) + " aio_buf = ";
      EXPECT_EQ(msg.substr(0, head.size()), head);
      EXPECT_NE(msg.find(" aio_nbytes = 4096 aio_offset = 0"), std::string::npos) << msg;
    }
    // The service also prints the index of the failed control block.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "An error has occurred for control block 0\n");
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoServiceFaults, SixShortWritesOnOneServiceOverTwoFilesFailTheSixth) {
  file_io_testing::ScopedOutputMode native(1);
  file_io_testing::TestRunLogPath();
  TempDir dir;
  file_io_testing::ScopedAioFaults faults;
  auto pool_owner = std::make_unique<BufferPool>(64, 8192);
  BufferPool& pool = *pool_owner;
  auto a_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& a = *a_owner;
  const int fa = a.OpenFile(dir.file("a"), FileScanner::WRITE);
  // Take descriptors until the next one lands on a's service.
  std::vector<int> spacers;
  // The loop holds descriptors until the next free one has the same value modulo 16 as fa; the
  // tests pick the write service by fd & 15. For example, if fa is 5 and descriptors 6..20 are
  // held, b opens as 21, and 21 & 15 == 5.
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    spacers.push_back(fd);
    if ((fd + 1) % 16 == fa % 16) break;
  }
  auto b_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& b = *b_owner;
  const int fb = b.OpenFile(dir.file("b"), FileScanner::WRITE);
  for (int fd : spacers) close(fd);
  ASSERT_EQ(fa & 15, fb & 15);
  // fa and fb map to this same service, whose count of partial transfers lasts for the whole
  // process.
  IoWriteService& service = IoWriteService::GetIoWriteService()[fa & 15];
  ASSERT_EQ(service.PartialIos(), 0);

  const std::string warning =
      "WARNING: Incomplete write.  Wrote 4096 bytes instead of expected 8192 bytes of file: ";
  const size_t before = file_io_testing::RunLogCount(warning);
  const std::string da = RandomBytes(3 * 8192, 2), db = RandomBytes(2 * 8192, 3);
  // The next three completions transfer only 4096 of 8192 bytes. Each of those blocks is written
  // again whole, and a's three plus b's two add up to the five partial I/Os counted below.
  faults.native.shortResults = 3;
  WriteBlocks(a, pool, da, 8192);
  a.CloseFile();
  faults.native.shortResults = 2;
  WriteBlocks(b, pool, db, 8192);
  b.CloseFile();
  // Five short transfers: each block was written again whole.
  EXPECT_EQ(ReadFile(dir.file("a")), da);
  EXPECT_EQ(ReadFile(dir.file("b")), db);
  EXPECT_EQ(service.PartialIos(), 5);
  EXPECT_EQ(file_io_testing::RunLogCount(warning), before + 5);

  auto c_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& c = *c_owner;
  int fc = -1;
  std::vector<int> spacers2;
  // Each probe that lands elsewhere is held. When a probe lands on fa's service it is closed and c
  // opens at once, so c reuses that descriptor number.
  for (;;) {
    // Same service again for the sixth.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    if ((probe & 15) == (fa & 15)) {
      close(probe);
      fc = c.OpenFile(dir.file("c"), FileScanner::WRITE);
      break;
    }
    spacers2.push_back(probe);
  }
  for (int fd : spacers2) close(fd);
  ASSERT_EQ(fc & 15, fa & 15);
  faults.native.shortResults = 1;
  WriteBlocks(c, pool, RandomBytes(8192, 4), 8192);
  // The sixth partial transfer on that service aborts with AioReturnFailed instead of being
  // retried, even though it is c's first.
  EXPECT_VARDEX_THROW(c.CloseFile(), AioReturnFailed,
                      "IoService: Wrote 4096 bytes instead of expected 8192 bytes of file: " + dir.file("c") +
                          ".  Check disk space. Aborted on 6th partial I/O");
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoServiceFaults, RefusedSubmissionsAreRetried) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  file_io_testing::ScopedAioFaults faults;
  // The first five submissions are refused. A counter of 0 afterwards shows every refusal was used
  // up, and the equal file contents show each refused submission was retried.
  faults.native.refusedSubmits = 5;
  auto pool_owner = std::make_unique<BufferPool>(8, 8192);
  BufferPool& pool = *pool_owner;
  const std::string data = RandomBytes(20 * 8192 + 10, 5);
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("out"), FileScanner::WRITE);
    WriteBlocks(file, pool, data, 8192);
    file.CloseFile();
  }
  EXPECT_EQ(ReadFile(dir.file("out")), data);
  EXPECT_EQ(faults.native.refusedSubmits.load(), 0);
}

TEST(IoServiceFaults, AFailedNativeReadReachesTheReader) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(100000, 6));
  file_io_testing::ScopedAioFaults faults;
  // The next read completes with an error. The message reports it as -5 bytes read.
  faults.native.errorResults = 1;
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("in"), FileScanner::READ);
    IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
    try {
      file_io_testing::ReadAll(file);
      ADD_FAILURE() << "no failure";
    } catch (const AioReadFailed& e) {
      const std::string msg = e.whatmsg();
      const std::string head =
          "IoService::ProcessFinishedReads: An error occurred during aio_read in file '" + dir.file("in") +
          "'.  errno: 0(Input/output error), thread " + std::to_string(file.id()) + ", file offset: ";
      EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
      EXPECT_NE(msg.find(", -5 bytes read on call."), std::string::npos) << msg;
    }
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

}  // namespace
