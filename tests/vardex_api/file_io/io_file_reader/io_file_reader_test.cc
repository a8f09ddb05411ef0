// IoFileReader: local files whole, from an offset and as byte ranges into a
// BufferQueue; construction failures; stopping early; reads run as jobs of
// a shared thread pool.
#include "vardex_api/file_io/io_file_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "infra/storage/http_client.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/thread_pool.h"
#include "infra/storage/cloud_services.h"
#include "support/azurite/azurite_server.h"
#include "support/web/web_servers.h"

// Pools and readers live on the heap: ThreadSanitizer forgets a mutex when its
// heap memory is freed, but not when another test reuses its stack slot.

namespace {

using file_io_testing::RandomBytes;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// One item as a consumer saw it: its byte count, whether it ended the stream, and its tag.
struct Item {
  uint64_t bytes;
  bool last;
  int64_t tag;
};

// Consumes the queue to its end; returns the bytes and records the items.
std::string Drain(BufferQueue* q, std::vector<Item>* items = nullptr) {
  std::string out;
  for (;;) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    int64_t tag = 0;
    // Returns the last flag and sets begin, end and tag for the item.
    const bool last = q->ConsumerGetFilledBuffer(&begin, &end, &tag);
    if (items) items->push_back({static_cast<uint64_t>(end - begin), last, tag});
    // An item can come with a null begin, such as an empty final item. Then nothing is appended.
    if (begin) out.append(reinterpret_cast<char*>(begin), static_cast<size_t>(end - begin));
    // Every item is handed back before the next is taken, so the reader can keep reusing its
    // buffers.
    q->ConsumerFreeBuffer(begin);
    if (last) break;
  }
  return out;
}

TEST(IoFileReader, WholeFilesInPoolSizedBuffers) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
    WriteFile(dir.file("in"), data);
    // The reader builds its own pool of 4 buffers of 4096 bytes.
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), 4u, 4096ul);
    std::vector<Item> items;
    // For 100000 bytes, that means 24 full items of 4096 before a last item of 1696.
    EXPECT_EQ(Drain(reader->GetBufferQueue(), &items), data);
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.back().last);
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      EXPECT_EQ(items[i].bytes, 4096u);
      EXPECT_FALSE(items[i].last);
    }
    // A read that succeeds tags every item 0.
    for (const Item& it : items) EXPECT_EQ(it.tag, 0);
  }
}

TEST(IoFileReader, RangesAndOffsetsInEveryConstructorForm) {
  TempDir dir;
  const std::string data = RandomBytes(20000, 1);
  WriteFile(dir.file("in"), data);
  // Three buffers of 1000 bytes, shared by the reader forms below that take a pool.
  auto pool = std::make_unique<BufferPool>(3, 1000);
  {
    // The end is exclusive: 1000 to 6000 gives 5000 bytes.
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), 4u, 4096ul, 1000ul, 6000ul);
    EXPECT_EQ(Drain(reader->GetBufferQueue()), data.substr(1000, 5000));
  }
  {
    // An end of 0 means reading to the end of the file.
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), pool.get(), 1000ul, 0ul);
    EXPECT_EQ(Drain(reader->GetBufferQueue()), data.substr(1000));
  }
  {
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), pool.get());
    EXPECT_EQ(Drain(reader->GetBufferQueue()), data);
  }
  {
    std::unique_ptr<BufferQueue> q = NewBufferQueueWithBufferPool(pool.get());
    // The range 19999 to 20000 is the file's last byte alone.
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), q.get(), pool.get(), 19999ul, 20000ul);
    // The reader streams into the caller's queue instead of making one of its own.
    EXPECT_EQ(reader->GetBufferQueue(), q.get());
    EXPECT_EQ(Drain(q.get()), data.substr(19999));
  }
  {
    std::unique_ptr<BufferQueue> q = NewBufferQueueWithBufferPool(pool.get());
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), q.get(), pool.get());
    EXPECT_EQ(Drain(q.get()), data);
  }
  // Every reader is gone by now, and each must have returned its buffers to the shared pool.
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

// Reads a remote file of `data` whole, as a range and from an offset, and
// an empty remote file: each an exact stream with its end.
void ExpectRemoteReads(const std::string& url, const std::string& emptyUrl, const std::string& data) {
  struct Case {
    unsigned long start;
    unsigned long end;
    std::string expected;
  };
  // {start, end, expected}: the whole file, a 5000-byte range, and the final byte through an open
  // end.
  const std::vector<Case> cases = {
      {0, 0, data},
      {1000, 6000, data.substr(1000, 5000)},
      {99999, 0, data.substr(99999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto pool = std::make_unique<BufferPool>(4, 4096);
    auto reader = std::make_unique<IoFileReader>(url, pool.get(), c.start, c.end);
    std::vector<Item> items;
    EXPECT_EQ(Drain(reader->GetBufferQueue(), &items), c.expected);
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.back().last);
    for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_FALSE(items[i].last);
    // The reader is destroyed before the pool is checked, so any buffer it still held is returned
    // first.
    reader.reset();
    EXPECT_EQ(pool->getTotalBorrowed(), 0u);
  }
  auto empty = std::make_unique<IoFileReader>(emptyUrl, 2u, 4096ul);
  std::vector<Item> items;
  EXPECT_EQ(Drain(empty->GetBufferQueue(), &items), "");
  // An empty remote file gives exactly one item, flagged last.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].last);
}

TEST(IoFileReader, WebFilesWholeAndAsRanges) {
  TempDir root;
  const std::string data = RandomBytes(100000, 9);
  WriteFile(root.file("in"), data);
  WriteFile(root.file("empty"), "");
  runfold_test::NginxServer nginx(root.path());
  // The server serves root, so /in and /empty are the two files written above.
  ExpectRemoteReads(nginx.HttpUrl("/in"), nginx.HttpUrl("/empty"), data);
}

TEST(IoFileReader, AzureBlobsWholeAndAsRanges) {
  runfold_test::AzuriteServer azurite;
  ASSERT_TRUE(azurite.Running());
  azurite.Use();
  const std::string data = RandomBytes(100000, 10);
  // The client uses the storage account that the cloud services report, here after azurite.Use().
  const infra::azure::BlobClient client(infra::CloudServices::GetAzureStorageAccount());
  client.CreateContainer("reader");
  client.PutBlob("reader", "run/in", data.data(), data.size());
  client.PutBlob("reader", "run/empty", "", 0);
  testing::internal::CaptureStdout();
  ExpectRemoteReads(runfold_test::AzuriteServer::Url("reader/run/in"),
                    runfold_test::AzuriteServer::Url("reader/run/empty"), data);
  testing::internal::GetCapturedStdout();
  // Puts default credentials back into the shared setting, so later tests do not run with this
  // test's credentials.
  infra::CloudServices::GetAzureStorageCredentials() = infra::azure::StorageCredentials();
}

TEST(IoFileReader, ConstructionFailuresSayCouldNotOpenFile) {
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(5000, 2));
  auto pool = std::make_unique<BufferPool>(4, 4096);
  const std::string missing = dir.file("missing");
  EXPECT_VARDEX_THROW(IoFileReader(missing, pool.get()), VardexException,
                      "Could not open file " + missing + ": No such file or directory");
  // Failures without a system error: a range past the end of the file, a
  // scheme no backend knows, local input while native input is switched on.
  VardexOptions::linuxnative_asio_input = true;
  EXPECT_VARDEX_THROW(IoFileReader(dir.file("in"), pool.get()), VardexException,
                      "Could not open file " + dir.file("in") + ": Unknown exception");
  // The switch is turned off again before the next case, because it is a process-wide option.
  VardexOptions::linuxnative_asio_input = false;
  // The file has 5000 bytes, so an end of 5001 lies past it and opening fails.
  EXPECT_VARDEX_THROW(IoFileReader(dir.file("in"), pool.get(), 100ul, 5001ul), VardexException,
                      "Could not open file " + dir.file("in") + ": Unknown exception");
  // Neither scheme has a backend, so both fail without a system error.
  for (const std::string path : {"ftp://host/file", "fifo://pipe"}) {
    EXPECT_VARDEX_THROW(IoFileReader(path, pool.get()), VardexException,
                        "Could not open file " + path + ": Unknown exception");
  }
  try {
    IoFileReader reader(missing, pool.get());
  } catch (const VardexException& e) {
    // The full message carries the source location in front of the reason.
    EXPECT_EQ(std::string(e.what()),
              "Exception thrown in file_io/io_file_reader line 330 -- Could not open file " + missing +
                  ": No such file or directory");
  }
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

TEST(IoFileReader, ExitWhileTheConsumerHasStopped) {
  TempDir dir;
  // A 4 MiB file is far more than the 16384 bytes that four 4096-byte buffers hold, so the reader
  // cannot finish on its own.
  WriteFile(dir.file("in"), RandomBytes(4 << 20, 3));
  auto pool = std::make_unique<BufferPool>(4, 4096);
  {
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), pool.get());
    BufferQueue* q = reader->GetBufferQueue();
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    (void)q->ConsumerGetFilledBuffer(&begin, &end, nullptr);
    q->ConsumerFreeBuffer(begin);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the pool runs full
    // Exit must stop a reader that is waiting for buffers nobody consumes. The check below shows
    // it gave all of them back.
    reader->Exit();
  }
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

TEST(IoFileReader, AReadFailureEndsTheStreamWithTheFailureMark) {
  // The read failure writes a log, so the run gets a log path first.
  file_io_testing::TestRunLogPath();
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(100000, 4));
  auto pool = std::make_unique<BufferPool>(4, 4096);
  {
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), pool.get());
    // The file loses its tail under the reader: its reads come back short.
    ASSERT_EQ(truncate(dir.file("in").c_str(), 10000), 0);
    std::vector<Item> items;
    Drain(reader->GetBufferQueue(), &items);
    ASSERT_FALSE(items.empty());
    // The pool bounds the read-ahead to 16 KiB, far short of the cut.
    const Item& final = items.back();
    // A failed read ends the stream with a final item that is empty, flagged last and tagged
    // kReadFailedTag.
    EXPECT_EQ(final.tag, IoFileReader::kReadFailedTag);
    EXPECT_TRUE(final.last);
    EXPECT_EQ(final.bytes, 0u);
  }
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

TEST(IoFileReader, AWebDownloadThatGivesUpEndsTheStreamWithItsError) {
  // Retries would otherwise sleep between attempts.
  infra::HttpClient::SetSleeper([](int) {});  // retry pauses are not slept
  runfold_test::FaultServer server;
  struct Case {
    std::string path;
    std::string error;
  };
  // {path, error}: the missing file fails while its size is fetched; the 403 path fails at
  // download.
  const std::vector<Case> cases = {
      {"/missing/5000", "Can't retrieve size of " + server.Url("/missing/5000")},
      {"/probe403/5000", "HTTP download failed for " + server.Url("/probe403/5000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto pool = std::make_unique<BufferPool>(4, 4096);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto reader = std::make_unique<IoFileReader>(server.Url(c.path), pool.get());
    std::vector<Item> items;
    EXPECT_EQ(Drain(reader->GetBufferQueue(), &items), "");
    // The error stays on the queue, so it is read before the reader goes away.
    const std::exception_ptr error = reader->GetBufferQueue()->StreamError();
    reader.reset();
    (void)testing::internal::GetCapturedStderr();
    // The failure is also printed to stdout.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("INFRA error: "));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].last);
    // The stream carries no bytes, only the failure mark.
    EXPECT_EQ(items[0].tag, IoFileReader::kReadFailedTag);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.error));
    }
    EXPECT_EQ(pool->getTotalBorrowed(), 0u);
  }
  // Restores the default sleeper, so later tests pause between retries again.
  infra::HttpClient::SetSleeper(nullptr);
}

TEST(IoFileReader, ManyReadersOnOneSharedPool) {
  TempDir dir;
  constexpr int kReaders = 8;
  std::vector<std::string> data;
  for (int r = 0; r < kReaders; ++r) {
    // Sizes differ by 997 bytes per reader, so each stream ends at a different point within its
    // buffers.
    data.push_back(RandomBytes(150000 + 997 * r, 10 + r));
    WriteFile(dir.file("in" + std::to_string(r)), data[r]);
  }
  // 16 buffers for 8 readers: each reader on its own thread competes for the same pool.
  auto pool = std::make_unique<BufferPool>(kReaders * 2, 8192);
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      auto reader = std::make_unique<IoFileReader>(dir.file("in" + std::to_string(r)), pool.get());
      got[r] = Drain(reader->GetBufferQueue());
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(got[r], data[r]) << r;
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

// A queue whose output function, on the producer's thread, appends each
// item to `out` and frees the buffer at once, as the tile loader's does.
struct CollectingQueue {
  // The output function runs on the producer's thread and frees each buffer at once, so a small
  // pool never runs dry with no consumer draining it.
  explicit CollectingQueue(BufferPool* pool) : queue(NewBufferQueueWithBufferPool(pool)) {
    queue->SetBufferOutputFunction(
        [this](uint8_t* buf, uint64_t bytes, bool last, int64_t tag) {
          items.push_back({bytes, last, tag});
          // An empty item, such as the end of an empty file, adds no bytes.
          if (bytes > 0) out.append(reinterpret_cast<char*>(buf), bytes);
          queue->ConsumerFreeBuffer(buf);
        },
        false);
  }
  std::unique_ptr<BufferQueue> queue;
  std::string out;
  std::vector<Item> items;
};

// Blocks a pool's only worker until released, so that a test can act
// between a pooled reader's construction and its read.
struct BlockedWorker {
  explicit BlockedWorker(ThreadPool& pool) {
    // This job holds a pool thread until release is set. The test must set it before the thread
    // pool is destroyed, or that thread never finishes.
    pool.add([this] { release.get_future().wait(); });
  }
  std::promise<void> release;
};

TEST(IoFileReader, PooledReadersShareAFewThreadsForManyFiles) {
  TempDir dir;
  const std::string data = RandomBytes(50000, 20);
  WriteFile(dir.file("in"), data);
  WriteFile(dir.file("empty"), "");
  struct Case {
    std::string file;
    unsigned long start;
    unsigned long end;
    std::string expected;
  };
  // {file, start, end, expected}: the 4096 to 8192 range is exactly one full buffer, and the empty
  // file yields only its end.
  const std::vector<Case> cases = {
      {"in", 0, 0, data},          {"in", 0, 300, data},  // a range from 0 reads the whole file
      {"in", 1000, 6000, data.substr(1000, 5000)},       {"in", 49999, 0, data.substr(49999)},
      {"in", 4096, 8192, data.substr(4096, 4096)},       {"empty", 0, 0, ""},
  };
  // Three buffers serve 60 readers. This works only because CollectingQueue frees each buffer as
  // soon as it arrives.
  auto pool = std::make_unique<BufferPool>(3, 4096);
  auto threads = std::make_unique<ThreadPool>(2);
  // Far more readers than threads, all started before any is consumed.
  std::vector<std::unique_ptr<CollectingQueue>> queues;
  std::vector<std::unique_ptr<IoFileReader>> readers;
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      queues.push_back(std::make_unique<CollectingQueue>(pool.get()));
      readers.push_back(std::make_unique<IoFileReader>(dir.file(c.file), queues.back()->queue.get(), pool.get(),
                                                       c.start, c.end, threads.get()));
    }
  }
  // Destroying a pooled reader waits for its job, so after this every queue holds its whole
  // stream.
  readers.clear();  // each waits for its read
  for (size_t i = 0; i < queues.size(); ++i) {
    // Queues were filled round by round in case order, so queue i belongs to case i % 6.
    const Case& c = cases[i % cases.size()];
    SCOPED_TRACE(c.file + " " + std::to_string(c.start) + " " + std::to_string(c.end));
    EXPECT_EQ(queues[i]->out, c.expected);
    ASSERT_FALSE(queues[i]->items.empty());
    EXPECT_TRUE(queues[i]->items.back().last);
    for (size_t k = 0; k + 1 < queues[i]->items.size(); ++k) {
      EXPECT_FALSE(queues[i]->items[k].last);
      // Every item before the last is a full 4096-byte buffer.
      EXPECT_EQ(queues[i]->items[k].bytes, 4096u);
    }
    for (const Item& it : queues[i]->items) EXPECT_EQ(it.tag, 0);
  }
  // The thread pool is shut down before the queues go, then the check confirms every buffer came
  // back.
  threads->deactivate_producer();
  threads.reset();
  queues.clear();
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

TEST(IoFileReader, PooledReadersFailLikeTheEngineAndStopOnExit) {
  file_io_testing::TestRunLogPath();
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(100000, 21));
  auto pool = std::make_unique<BufferPool>(4, 4096);
  // A single thread, so one BlockedWorker stops every pooled read.
  auto threads = std::make_unique<ThreadPool>(1);
  const std::string missing = dir.file("missing");
  // Opening fails on the constructing thread, with the engine's messages.
  EXPECT_VARDEX_THROW(IoFileReader(missing, nullptr, pool.get(), 0ul, 0ul, threads.get()), VardexException,
                      "Could not open file " + missing + ": No such file or directory");
  // 100001 lies past the end of the 100000-byte file.
  EXPECT_VARDEX_THROW(IoFileReader(dir.file("in"), nullptr, pool.get(), 100ul, 100001ul, threads.get()),
                      VardexException, "Could not open file " + dir.file("in") + ": Unknown exception");
  {
    // The file loses its tail before its read starts: the stream ends
    // early with the failure mark.
    auto blocked = std::make_unique<BlockedWorker>(*threads);
    auto q = std::make_unique<CollectingQueue>(pool.get());
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), q->queue.get(), pool.get(), 1000ul, 90000ul,
                                                 threads.get());
    // Cut to 10000 while the read is still held back. Starting at 1000, only 9000 bytes remain.
    ASSERT_EQ(truncate(dir.file("in").c_str(), 10000), 0);
    blocked->release.set_value();
    reader.reset();
    // 1000 + 2 * 4096 = 9192 fits below 10000, but the third read gets only 808 bytes, so the
    // stream fails after 8192.
    EXPECT_EQ(q->out.size(), 8192u);  // two whole buffers before the cut
    ASSERT_FALSE(q->items.empty());
    EXPECT_TRUE(q->items.back().last);
    EXPECT_EQ(q->items.back().tag, IoFileReader::kReadFailedTag);
    EXPECT_EQ(q->items.back().bytes, 0u);
  }
  {
    // Exit before the read starts: nothing is read and the reader still ends.
    auto blocked = std::make_unique<BlockedWorker>(*threads);
    auto q = std::make_unique<CollectingQueue>(pool.get());
    auto reader = std::make_unique<IoFileReader>(dir.file("in"), q->queue.get(), pool.get(), 0ul, 0ul, threads.get());
    // Exit comes while the job is still queued behind the blocked one.
    reader->Exit();
    blocked->release.set_value();
    reader.reset();
    EXPECT_EQ(q->out, "");
  }
  threads->deactivate_producer();
  threads.reset();
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
}

// The threads of this process now.
int ThreadCount() {
  // Reads the kernel's status lines for this process.
  const std::string status = runfold_test::ReadFile("/proc/self/status");
  const size_t at = status.find("Threads:");
  // stoi skips the whitespace after the label. A missing Threads line gives -1.
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

// Web files read for a caller with a pool run their download stages as the
// pool's jobs: however many readers exist, no stage or download thread
// starts while the pool is busy, and each stream still arrives whole, or
// ends with its error and the failure mark.
TEST(IoFileReader, PooledWebReadersDownloadOnThePoolsThreads) {
  infra::HttpClient::SetSleeper([](int) {});  // retry pauses are not slept
  runfold_test::FaultServer server;
  // The body the server sends for /ok/50000, used as the expected bytes.
  const std::string data = runfold_test::FaultServerBody(50000);
  struct Case {
    std::string path;
    unsigned long start;
    unsigned long end;
    std::string expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/ok/50000", 0, 0, data, ""},
      {"/ok/50000", 1000, 6000, data.substr(1000, 5000), ""},
      {"/ok/50000", 49999, 0, data.substr(49999), ""},
      {"/missing/5000", 0, 0, "", "Can't retrieve size of " + server.Url("/missing/5000")},
  };
  auto pool = std::make_unique<BufferPool>(3, 4096);
  // A single thread held by BlockedWorker means no pooled download stage can run until release.
  auto threads = std::make_unique<ThreadPool>(1);
  std::vector<std::unique_ptr<CollectingQueue>> queues;
  std::vector<std::unique_ptr<IoFileReader>> readers;
  testing::internal::CaptureStdout();
  {
    auto blocked = std::make_unique<BlockedWorker>(*threads);
    // Counted while the only pool thread is blocked, so any new thread would come from a reader.
    const int before = ThreadCount();
    for (int round = 0; round < 5; ++round) {
      for (const Case& c : cases) {
        queues.push_back(std::make_unique<CollectingQueue>(pool.get()));
        readers.push_back(std::make_unique<IoFileReader>(server.Url(c.path), queues.back()->queue.get(), pool.get(),
                                                         c.start, c.end, threads.get()));
      }
    }
    EXPECT_EQ(ThreadCount(), before) << "a download started beside the pool";
    // No reader has touched the server yet, not even to probe the size.
    EXPECT_EQ(server.CountAll(), 0);
    blocked->release.set_value();
    // Each reader's destruction waits until its download has finished or failed.
    readers.clear();  // each waits for its download
  }
  (void)testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < queues.size(); ++i) {
    const Case& c = cases[i % cases.size()];
    SCOPED_TRACE(c.path + " " + std::to_string(c.start) + " " + std::to_string(c.end));
    EXPECT_EQ(queues[i]->out, c.expected);
    ASSERT_FALSE(queues[i]->items.empty());
    EXPECT_TRUE(queues[i]->items.back().last);
    // Successful streams are tagged 0. The missing file ends with the failure mark.
    EXPECT_EQ(queues[i]->items.back().tag, c.error.empty() ? 0 : IoFileReader::kReadFailedTag);
    const std::exception_ptr error = queues[i]->queue->StreamError();
    // A stream error is set only for the failing case.
    EXPECT_EQ(error != nullptr, !c.error.empty());
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(c.error));
      }
    }
  }
  threads->deactivate_producer();
  threads.reset();
  queues.clear();
  EXPECT_EQ(pool->getTotalBorrowed(), 0u);
  // Restores the default sleeper, so later tests pause between retries again.
  infra::HttpClient::SetSleeper(nullptr);
}

}  // namespace
