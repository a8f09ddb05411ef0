// IoFile's native reading: the read initiator and services, file order for
// a reader thread and for an output function, and stopping.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "infra/public/mutex.h"
#include "vardex_api/file_io/io_file.h"
#include "vardex_api/file_io/io_service.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/file_io/vardex_options.h"

// Pools and files live on the heap: ThreadSanitizer forgets a mutex when its
// heap memory is freed, but not when another test reuses its stack slot.

namespace {

using file_io_testing::Chunk;
using file_io_testing::RandomBytes;
using file_io_testing::ReadAll;
using runfold_test::TempDir;
using runfold_test::WriteFile;

TEST(IoFileRead, ReadsInFileOrderWithAShortLastBuffer) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  const std::string data = RandomBytes(10000, 1);
  WriteFile(dir.file("in"), data);
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("in"), FileScanner::READ);
    // Registering starts native reads for the file. ReadAll then consumes buffers until the one
    // marked last, recording each chunk's size.
    IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
    std::vector<Chunk> chunks;
    EXPECT_EQ(ReadAll(file, &chunks), data);
    // 10000 bytes through 4096-byte buffers gives 4096 + 4096 + 1808.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].bytes, 4096u);
    EXPECT_EQ(chunks[1].bytes, 4096u);
    EXPECT_EQ(chunks[2].bytes, 1808u);
    EXPECT_TRUE(chunks[2].last);
    file.CloseFile();
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoFileRead, LargeFilesThroughASmallPool) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  // Sizes tested: an empty file, exactly one 4096-byte read, and 3 MiB + 4095. The largest fills
  // 48 buffers of 65536 bytes plus one of 4095, all through a pool of 3, so buffers must be
  // reused.
  for (size_t size : {size_t{0}, size_t{4096}, size_t{3 << 20} + 4095}) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
    WriteFile(dir.file("in"), data);
    // Each size gets a new pool, so the borrowed count checked below covers only that file.
    auto pool_owner = std::make_unique<BufferPool>(3, 65536);
    BufferPool& pool = *pool_owner;
    {
      auto file_owner = std::make_unique<IoFile>(&pool, false);
      IoFile& file = *file_owner;
      file.OpenFile(dir.file("in"), FileScanner::READ);
      IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
      EXPECT_EQ(ReadAll(file), data) << size;
    }
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

TEST(IoFileRead, OutputFunctionGetsBuffersInFileOrder) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  const std::string data = RandomBytes(10000, 2);
  WriteFile(dir.file("in"), data);
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  infra::Mutex mu;
  std::vector<std::pair<uint64_t, bool>> calls;
  std::string got;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("in"), FileScanner::READ);
    // With an output function set, each filled buffer goes to the callback with its length and
    // last flag, and the callback must return the buffer to the pool.
    file.SetBufferOutputFunction(
        std::make_unique<IoFile::OutputFunction>([&](u8* buf, uint64_t n, bool last) {
          infra::MutexLock lock(mu);
          calls.push_back({n, last});
          got.append(reinterpret_cast<char*>(buf), n);
          pool.replace(buf);
        }));
    // Completions arriving out of order are held until their turn.
    u8* b2 = pool.borrow(true, true);
    u8* b1 = pool.borrow(true, true);
    u8* b0 = pool.borrow(true, true);
    std::memcpy(b2, data.data() + 8192, 1808);
    std::memcpy(b1, data.data() + 4096, 4096);
    std::memcpy(b0, data.data(), 4096);
    file.UpdateFilledBuffers(8192, {b2, 1808});
    file.UpdateFilledBuffers(4096, {b1, 4096});
    {
      infra::MutexLock lock(mu);
      EXPECT_TRUE(calls.empty());
    }
    // Offset 0 releases all three in file order. The one ending at 8192 + 1808 = 10000, the file's
    // end, is marked last.
    file.UpdateFilledBuffers(0, {b0, 4096});
  }
  EXPECT_EQ(got, data);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<uint64_t, bool>{4096, false}));
  EXPECT_EQ(calls[1], (std::pair<uint64_t, bool>{4096, false}));
  EXPECT_EQ(calls[2], (std::pair<uint64_t, bool>{1808, true}));
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoFileRead, OutputFunctionThroughTheServices) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  // 1 MiB + 333 bytes makes 128 full 8192-byte buffers and one 333-byte buffer.
  const std::string data = RandomBytes((1 << 20) + 333, 3);
  WriteFile(dir.file("in"), data);
  auto pool_owner = std::make_unique<BufferPool>(6, 8192);
  BufferPool& pool = *pool_owner;
  infra::Mutex mu;
  infra::CondVar done;
  std::string got;
  bool sawLast = false;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("in"), FileScanner::READ);
    file.SetBufferOutputFunction(
        std::make_unique<IoFile::OutputFunction>([&](u8* buf, uint64_t n, bool last) {
          infra::MutexLock lock(mu);
          got.append(reinterpret_cast<char*>(buf), n);
          pool.replace(buf);
          if (last) {
            sawLast = true;
            done.NotifyAll();
          }
        }));
    IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
    infra::MutexLock lock(mu);
    // Blocks until the callback has seen the last buffer, so got is complete before the file is
    // destroyed.
    done.Wait(mu, [&]() REQUIRES(mu) { return sawLast; });
  }
  EXPECT_EQ(got, data);
  u8* buf = nullptr;
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  auto other_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& other = *other_owner;
  // A file with an output function refuses a Read from a consumer thread.
  EXPECT_VARDEX_THROW(
      {
        other.SetBufferOutputFunction(std::make_unique<IoFile::OutputFunction>([](u8*, uint64_t, bool) {}));
        (void)other.Read(&buf, 0);
      },
      Assertion,
      "m_bufferOutputFunction == 0 -- BufferQueue: m_bufferOutputFunction is set, yet a consumer thread is "
      "also "
      "trying to read from the queue");
}

TEST(IoFileRead, ExitReturnsFilledBuffersAndStopsReading) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(1 << 20, 4));
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  u8* held = nullptr;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("in"), FileScanner::READ);
    IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
    bool last = false;
    // The test keeps this buffer borrowed until the end.
    ASSERT_EQ(file.Read(&held, last, 0), 4096);
    // Gives the services time to fill more buffers before Exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exit returns the filled buffers waiting in the file to the pool and stops further reads, so
    // the next Read returns 0 bytes.
    file.Exit();
    u8* buf = nullptr;
    EXPECT_EQ(file.Read(&buf, last, 0), 0);
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 4096u);  // only the client's own
  pool.replace(held);
}

TEST(IoFileRead, SetLastReadEndsWithTheNextBuffer) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  const std::string data = RandomBytes(50000, 5);
  WriteFile(dir.file("in"), data);
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("in"), FileScanner::READ);
    // Called before registering: the first buffer delivered is marked last, although 50000 bytes
    // remain in the file.
    file.SetLastRead();
    IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
    u8* buf = nullptr;
    bool last = false;
    EXPECT_EQ(file.Read(&buf, last, 0), 4096);
    EXPECT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4096), data.substr(0, 4096));
    file.ReplaceBuffer(buf);
  }
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoFileRead, RegisteringNothingIsRefused) {
  // A null reader fails the ioFile assertion.
  EXPECT_VARDEX_THROW(IoReadInitiator::GetIoReadInitiator()->RegisterReader(nullptr), Assertion,
                      "ioFile -- ");
}

TEST(IoFileRead, ManyReadersAtOnce) {
  file_io_testing::ScopedOutputMode native(1);
  TempDir dir;
  constexpr int kReaders = 6;
  std::vector<std::string> data;
  for (int r = 0; r < kReaders; ++r) {
    // Each file has a different length, 300000 + 4096 * r + r, so the files end at different
    // points within a buffer, and each has its own seed.
    data.push_back(RandomBytes(300000 + 4096 * r + r, 20 + r));
    WriteFile(dir.file("in" + std::to_string(r)), data[r]);
  }
  auto pool_owner = std::make_unique<BufferPool>(8, 16384);
  BufferPool& pool = *pool_owner;  // shared: the readers compete for buffers
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      auto file_owner = std::make_unique<IoFile>(&pool, false);
      IoFile& file = *file_owner;
      file.OpenFile(dir.file("in" + std::to_string(r)), FileScanner::READ);
      IoReadInitiator::GetIoReadInitiator()->RegisterReader(&file);
      got[r] = ReadAll(file);
    });
  }
  for (auto& t : threads) t.join();
  // Each reader got its own file's bytes unmixed, even though all of them drew buffers from one
  // pool.
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(got[r], data[r]) << r;
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

}  // namespace
