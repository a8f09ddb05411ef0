/*
 * Each test starts filereader_readfile on a file and a byte range, then drains the BufferQueue it
 * fills as a consumer. It checks the bytes received, the length of every buffer and that exactly
 * one buffer comes marked last. The queue's pool is small, so the reader can only go ahead as fast
 * as the consumer frees buffers. filereader_join_all runs at the end of each test, after the
 * consumers are done, to collect the readers that were started.
 */
#include "vardex_api/file_io/filereader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "vardex_api/buffer_queue.h"

namespace {

// What ReadAll collected: the concatenated bytes, each buffer's length in arrival order, and how
// many buffers were marked last.
struct Received {
  std::string bytes;
  std::vector<size_t> sizes;
  int lasts = 0;
  bool lastIsFinal = false;
};

// The pool holds two buffers of bufSize, so the reader cannot fill a third until the loop frees
// one. Each buffer is appended and freed at once, and the loop stops at the first buffer marked
// last, so lasts is never more than 1.
Received ReadAll(const std::string& path, uint64_t start, uint64_t end, uint64_t bufSize) {
  auto q = NewBufferQueueWithBufferPool(2, bufSize);
  filereader_readfile(path.c_str(), start, end, q.get());
  Received r;
  for (;;) {
    uint8_t *b, *e;
    int64_t tag;
    const bool last = q->ConsumerGetFilledBuffer(&b, &e, &tag);
    // Every buffer is expected to carry tag 0 and a non-null start, including an empty final
    // buffer such as the one for an empty file.
    EXPECT_EQ(tag, 0);
    EXPECT_NE(b, nullptr);
    r.bytes.append(b, e);
    r.sizes.push_back(static_cast<size_t>(e - b));
    q->ConsumerFreeBuffer(b);
    if (last) {
      ++r.lasts;
      r.lastIsFinal = true;
      break;
    }
  }
  // Waits for the queue to finish consuming before it and its pool are destroyed on return.
  q->WaitUntilConsumerFinished();
  return r;
}

// Letters step by 7 modulo 26 ('a', 'h', 'o', 'v', 'c', ...), so a wrong offset or a dropped
// buffer changes the bytes compared.
std::string Content(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(FileReader, RangesAndBufferBoundaries) {
  runfold_test::TempDir dir;
  struct Case {
    size_t fileSize;
    uint64_t bufSize, start, end;
    std::vector<size_t> sizes;  // expected buffer sizes, the last one marked last
  } cases[] = {
      {0, 64, 0, 0, {0}},                 // empty file: one empty buffer
      {100, 64, 0, 0, {64, 36}},          // whole file
      {128, 64, 0, 0, {64, 64, 0}},       // full buffers without EOF: one more, empty read
      {100, 64, 10, 50, {40}},            // range ending inside a buffer
      {300, 64, 10, 150, {64, 64, 12}},   // range over several buffers, trimmed
      {100, 64, 10, 10, {64, 26}},        // end == start: to the end of the file
      {100, 64, 90, 5000, {10}},          // end beyond the file: to the end
      {100, 64, 64, 128, {36}},           // end beyond the file, range from a buffer edge
      {100, 50, 0, 100, {50, 50}},        // range ends exactly at a buffer end
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("f" + std::to_string(c.fileSize));
    const std::string content = Content(c.fileSize);
    runfold_test::WriteFile(path, content);
    Received r = ReadAll(path, c.start, c.end, c.bufSize);
    // An end of 0, or an end equal to start, means read to the end of the file; any other end is
    // clamped to the file size. For example, {100, 64, 90, 5000} gives stop = 100 and expects
    // substr(90, 10), delivered as a single 10-byte buffer.
    const uint64_t stop = c.end == 0 || c.end == c.start ? content.size() : std::min<uint64_t>(c.end, content.size());
    EXPECT_EQ(r.bytes, content.substr(std::min<size_t>(c.start, content.size()), stop - c.start))
        << c.fileSize << " " << c.start << "-" << c.end;
    // Buffer lengths show where the reader splits the range. For example, {300, 64, 10, 150} reads
    // 140 bytes as 64 + 64 + 12.
    EXPECT_EQ(r.sizes, c.sizes) << c.fileSize << " " << c.start << "-" << c.end;
    EXPECT_EQ(r.lasts, 1);
  }
  // Called only after every ReadAll has waited on its queue, so the readers it joins have nothing
  // left to deliver.
  filereader_join_all();
}

TEST(FileReader, ManyConcurrentReaders) {
  runfold_test::TempDir dir;
  const std::string content = Content(100000);
  const std::string path = dir.file("big");
  runfold_test::WriteFile(path, content);
  std::vector<std::unique_ptr<BufferQueue>> queues;
  for (int i = 0; i < 8; ++i) {
    queues.push_back(NewBufferQueueWithBufferPool(3, 4096));
    filereader_readfile(path.c_str(), static_cast<uint64_t>(i) * 10000, static_cast<uint64_t>(i) * 10000 + 30000,
                        queues.back().get());
  }
  for (int i = 0; i < 8; ++i) {
    std::string got;
    for (;;) {
      uint8_t *b, *e;
      const bool last = queues[i]->ConsumerGetFilledBuffer(&b, &e, nullptr);
      got.append(b, e);
      queues[i]->ConsumerFreeBuffer(b);
      if (last) break;
    }
    EXPECT_EQ(got, content.substr(static_cast<size_t>(i) * 10000, 30000)) << i;
  }
  // Joins the finished readers.
  auto q = NewBufferQueueWithBufferPool(1, 64);
  filereader_readfile(path.c_str(), 0, 10, q.get());
  drain_bufferqueue(q.get());
  q->WaitUntilConsumerFinished();
  filereader_join_all();
}

TEST(FileReaderDeathTest, MissingFileNamesThePath) {
  auto readMissing = [] {
    auto q = NewBufferQueueWithBufferPool(1, 64);
    filereader_readfile("/nonexistent/dir/file.bcl", 0, 0, q.get());
    drain_bufferqueue(q.get());
  };
  EXPECT_DEATH(readMissing(), "-- fptr -- Failed to open file for reading: '/nonexistent/dir/file.bcl'");
}

}  // namespace
