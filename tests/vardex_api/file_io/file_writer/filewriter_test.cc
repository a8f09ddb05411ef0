/*
 * Producer threads pass heap buffers to the writer in the order filewriter_writefile,
 * filewriter_write repeatedly, filewriter_done and filewriter_block_until_writes_complete.
 * filewriter_final_cleanup runs once those files are finished. The tests check that each file
 * equals the bytes written in order and that every buffer's release callback fires exactly once.
 * They also check that a file with no writes is truncated, that an unwritable path raises an
 * assertion, and that only eight requests can be pending before filewriter_write blocks.
 */
#include "vardex_api/file_io/filewriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/public/mutex.h"
#include "support/assertion_matcher.h"
#include "support/test_support.h"

namespace {

// Buffers handed to the writer, with a count of how often each came back.
struct Releases {
  // Guards count, which the writer's callback updates from its own thread.
  infra::Mutex mu;
  // How many times the release callback returned each buffer; Make enters each buffer at 0.
  std::map<uint8_t*, int> count GUARDED_BY(mu);
  // Keeps each buffer's storage alive after release, because the callback only counts and does not
  // free. It is touched only by the one producer that calls Make.
  std::vector<std::unique_ptr<uint8_t[]>> owned;

  uint8_t* Make(const std::string& bytes) {
    owned.emplace_back(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), owned.back().get());
    infra::MutexLock lock(mu);
    count[owned.back().get()] = 0;
    return owned.back().get();
  }
  std::function<void(uint8_t*)> Callback() {
    return [this](uint8_t* b) {
      infra::MutexLock lock(mu);
      ++count[b];
    };
  }
  // False if any buffer was released zero times or more than once.
  bool AllOnce() {
    infra::MutexLock lock(mu);
    for (auto& [b, n] : count) {
      if (n != 1) return false;
    }
    return true;
  }
};

TEST(FileWriter, ConcurrentFilesEqualTheirBuffers) {
  runfold_test::TempDir dir;
  constexpr int kFiles = 6;
  std::vector<std::string> expect(kFiles);
  std::vector<std::unique_ptr<Releases>> releases;
  // One Releases per file, so counts from different writers never mix.
  for (int f = 0; f < kFiles; ++f) releases.push_back(std::make_unique<Releases>());
  std::vector<std::thread> producers;
  for (int f = 0; f < kFiles; ++f) {
    producers.emplace_back([&, f] {
      filewriter_handle h = filewriter_writefile(dir.file("out" + std::to_string(f)).c_str(), releases[f]->Callback());
      uint32_t x = 77 + f;
      for (int i = 0; i < 200; ++i) {
        // A linear congruential step gives each file its own write sizes, (x >> 20) % 3000, in
        // 0..2999, so some writes are empty.
        x = x * 1664525u + 1013904223u;
        std::string bytes((x >> 20) % 3000, static_cast<char>('a' + (i + f) % 26));
        expect[f] += bytes;
        filewriter_write(h, releases[f]->Make(bytes), bytes.size());
      }
      filewriter_done(h);
      // The file is read back only after this returns, because the writes may still be in progress
      // before then.
      filewriter_block_until_writes_complete(h);
      EXPECT_EQ(runfold_test::ReadFile(dir.file("out" + std::to_string(f))), expect[f]);
    });
  }
  for (auto& t : producers) t.join();
  // Runs after every producer has joined, so each file has finished its writes.
  filewriter_final_cleanup();
  for (int f = 0; f < kFiles; ++f) EXPECT_TRUE(releases[f]->AllOnce()) << f;
}

TEST(FileWriter, DoneWithoutWritesTruncates) {
  runfold_test::TempDir dir;
  const std::string path = dir.file("old");
  runfold_test::WriteFile(path, "previous contents");
  filewriter_handle h = filewriter_writefile(path.c_str(), [](uint8_t*) {});
  filewriter_done(h);
  filewriter_final_cleanup();
  filewriter_block_until_writes_complete(h);  // still valid after the clean-up
  // Opening the existing file for writing has emptied it, even though nothing was written.
  EXPECT_EQ(runfold_test::ReadFile(path), "");
}

TEST(FileWriter, UnwritablePathFailsAndCleanupStillReturns) {
  ExpectAssertion([] { (void)filewriter_writefile("/nonexistent/dir/out.fastq", [](uint8_t*) {}); },
                  " -- info->fptr -- ");
  filewriter_final_cleanup();  // the failed file never counted as active
}

// With the writer thread stuck in a write to a pipe nobody reads yet, eight
// requests queue up and the ninth write blocks until the thread moves on.
TEST(FileWriter, NinthPendingRequestBlocks) {
  runfold_test::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> drain{false};
  std::string received;
  std::thread reader([&] {
    // Opening the FIFO for reading blocks until the writer opens it. Reading then waits for drain,
    // so the pipe fills and the writer thread stays blocked in the 1 MiB write.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    while (!drain.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ::close(fd);
  });
  Releases rel;
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  filewriter_handle h = filewriter_writefile(fifo.c_str(), rel.Callback());
  filewriter_write(h, rel.Make(big), big.size());  // taken by the thread, which then blocks
  // Gives the writer thread time to take the big request, so the eight small ones that follow stay
  // pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 8; ++i) filewriter_write(h, rel.Make("y"), 1);
  std::atomic<bool> ninthDone{false};
  std::thread ninth([&] {
    filewriter_write(h, rel.Make("z"), 1);
    ninthDone = true;
  });
  // The ninth call has not returned after 100 ms, which shows it is blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ninthDone.load());
  drain = true;
  // Once reading starts, the big write finishes and the thread moves on to the queued requests,
  // which frees a slot for the ninth.
  ninth.join();
  filewriter_done(h);
  filewriter_block_until_writes_complete(h);
  reader.join();
  filewriter_final_cleanup();
  // The pipe received the requests in the order they were issued.
  EXPECT_EQ(received, big + std::string(8, 'y') + "z");
  EXPECT_TRUE(rel.AllOnce());
}

}  // namespace
