// AsyncIo under concurrency (run under ThreadSanitizer too): several writers
// on one engine, several engines reading through one shared pool, and a
// client that stops while the read-ahead is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"

namespace {

using file_io_testing::RandomBytes;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// Four threads each write their own file through separate descriptors of one engine. Chunk sizes
// are 1 + (k·7919 mod 16384), for example 7920 at k=1, and the last chunk is cut to what remains.
// Each chunk is copied into a buffer borrowed from the shared pool and passed to Write. The final
// check of zero borrowed bytes requires the engine to have returned every one of those buffers.
TEST(AsyncIoConcurrency, WritersOnSeparateDescriptorsOfOneEngine) {
  TempDir dir;
  constexpr int kWriters = 4;
  BufferPool pool(16, 16384);
  AsyncIo io(&pool, false, false);
  std::vector<int> fds;
  std::vector<std::string> data;
  for (int w = 0; w < kWriters; ++w) {
    fds.push_back(io.OpenFile(dir.file("out" + std::to_string(w)), FileScanner::WRITE));
    // Lengths of 1000000 + 977·w bytes and different seeds make each file distinct.
    data.push_back(RandomBytes(1000000 + 977 * w, 50 + w));
  }
  io.RunWrite();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      size_t pos = 0;
      for (size_t k = 0; pos < data[w].size(); ++k) {
        const size_t n = std::min<size_t>(1 + (k * 7919) % 16384, data[w].size() - pos);
        u8* buf = pool.borrow(true, false);
        std::memcpy(buf, data[w].data() + pos, n);
        io.Write(fds[w], buf, n);
        pos += n;
      }
      io.CloseFile(fds[w], nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(ReadFile(dir.file("out" + std::to_string(w))), data[w]);
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

// Four engines on separate threads share one six-buffer pool. Reader 0 takes a single buffer and
// exits early; the other three must still read their files whole, and no buffer may stay borrowed.
TEST(AsyncIoConcurrency, EnginesSharingAPoolEachReadTheirFile) {
  TempDir dir;
  constexpr int kReaders = 4;
  BufferPool pool(6, 4096);
  std::vector<std::string> data;
  for (int r = 0; r < kReaders; ++r) {
    data.push_back(RandomBytes(200000 + 4093 * r, 70 + r));
    WriteFile(dir.file("in" + std::to_string(r)), data[r]);
  }
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      AsyncIo io(&pool, false, false);
      io.OpenFile(dir.file("in" + std::to_string(r)), FileScanner::READ);
      io.RunRead();
      if (r == 0) {
        // One client stops early; the others must not be disturbed.
        u8* buf = nullptr;
        bool last = false;
        // The client gives back the buffer it holds before calling Exit.
        if (io.Read(&buf, last, 0) > 0) io.ReplaceBuffer(buf);
        io.Exit();
        return;
      }
      for (;;) {
        u8* buf = nullptr;
        bool last = false;
        const int64_t n = io.Read(&buf, last, 0);
        if (n > 0) got[r].append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        if (n > 0) io.ReplaceBuffer(buf);
        // The loop stops on the last flag or on a read of zero bytes.
        if (last || n == 0) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 1; r < kReaders; ++r) EXPECT_EQ(got[r], data[r]) << "reader " << r;
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

// Over 20 rounds, Exit is called after 0 to 1900 µs, so it lands at different points of the
// client's loop. The client must leave on a zero or last read, and every buffer must be back in
// the pool once the engine is destroyed.
TEST(AsyncIoConcurrency, ExitFromAnotherThreadWhileTheClientWaits) {
  TempDir dir;
  // 2 << 20 is 2 MiB of input, so reading is still under way when Exit comes.
  WriteFile(dir.file("in"), RandomBytes(2 << 20, 90));
  for (int round = 0; round < 20; ++round) {
    BufferPool pool(3, 4096);
    std::atomic<int> taken{0};
    {
      AsyncIo io(&pool, false, false);
      io.OpenFile(dir.file("in"), FileScanner::READ);
      io.RunRead();
      std::thread client([&] {
        for (;;) {
          u8* buf = nullptr;
          bool last = false;
          const int64_t n = io.Read(&buf, last, 0);
          if (n == 0 || last) {
            if (n > 0) io.ReplaceBuffer(buf);
            break;
          }
          taken.fetch_add(1);
          io.ReplaceBuffer(buf);
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      io.Exit();
      client.join();
    }
    EXPECT_EQ(pool.getTotalBorrowed(), 0u) << "round " << round;
  }
}

}  // namespace
