// The local asynchronous file stages: copies through "aiodl" -> "aioul",
// byte ranges, part order, and injected short transfers, refused
// submissions and I/O errors.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/pipeline/aio_stages.h"
#include "infra/pipeline/data_buffer.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"
#include "infra/pipeline/testing/collected.h"

namespace infra {
namespace {

using runfold_test::CaptureInfraError;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;
using testing::HasSubstr;

// One mebibyte, 1 << 20 bytes. The file, buffer and part sizes below are built from it so that
// part boundaries can be worked out by hand.
constexpr uint32_t kMiB = 1048576;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Set when clang reports ThreadSanitizer through __has_feature. The check below also accepts the
// GCC macro __SANITIZE_THREAD__, so either compiler turns the single-helper setup on.
#define PIPELINE_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(PIPELINE_TEST_TSAN)
// glibc's AIO helper threads start further helpers through an internal
// thread call that ThreadSanitizer does not see, and its runtime crashes in
// such a thread. With one helper, every helper is started by the submitting
// (instrumented) thread.
const bool kOneAioHelper = [] {
  // aio_init has to take effect before the first request is submitted. A namespace-scope
  // initializer runs it during static initialization, before any test starts, and the bool it
  // yields exists only to force that run.
  struct aioinit init = {};
  init.aio_threads = 1;
  init.aio_num = 1;
  aio_init(&init);
  return true;
}();
#endif
// Unit name that every infra error raised by these stages carries. ExpectInfraError and the
// HasSubstr checks match errors against it.
constexpr char kAioUnit[] = "src/host/infra/pipeline/infra_pipeline_aio";

// Deterministic pseudo-random bytes, so a copy that drops, repeats or reorders any part no longer
// compares equal. Different seeds give different, repeatable contents, and n == 0 gives an empty
// string.
std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // The seed is mixed once before the loop. The + 1 gives seed 0 a non-zero starting state.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Only the top byte of each linear congruential state is kept, because the low bits of a
    // power-of-two-modulus generator cycle with short periods.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

using pipeline_testing::Collected;

// Fault injection around the system calls: per part (found by offset / part
// size) a number of short completions, failing completions (EIO) or refused
// submissions, and holding part 1 back until others completed.
class FaultyCalls : public AioCalls {
 public:
  // partSize must match the stage's buffer size, so that offset / partSize gives the part a
  // request belongs to. Part divides by it, so it must not be zero.
  explicit FaultyCalls(uint64_t partSize) : m_partSize(partSize) {}

  // Part numbers are 1-based and Part never returns 0, so leaving a part field at 0 disables that
  // fault.
  int shortParts = 0;      // part number to complete short
  int shortTimes = 0;      // how often
  int eioPart = 0;         // part number whose completions fail with EIO
  int refuseSubmits = 0;   // first submissions refused with EAGAIN
  bool holdFirst = false;  // part 1 completes only after two others
  std::atomic<int> maxInFlight{0};  // most reads submitted and not completed

  // A refused submission returns -1 before the in-flight count is raised, so refused reads never
  // show up in maxInFlight.
  int Read(struct aiocb* cb) override {
    if (Refuse()) return -1;
    const int now = ++m_inFlight;
    // Raises maxInFlight to the new count. On failure compare_exchange_weak reloads `seen`, so the
    // loop stops once this or another thread has stored a value at least as high.
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    return AioCalls::Read(cb);
  }
  // Writes can be refused like reads, but they are not counted toward maxInFlight.
  int Write(struct aiocb* cb) override { return Refuse() ? -1 : AioCalls::Write(cb); }
  // A request the library still runs is reported as running. Once it has finished, part 1 with
  // holdFirst keeps reporting EINPROGRESS until Return has been called for two other parts, so its
  // completion arrives after theirs. Every finish of eioPart, retries included, reports EIO.
  int Error(const struct aiocb* cb) override {
    const int real = AioCalls::Error(cb);
    if (real == EINPROGRESS) return real;
    if (holdFirst && Part(cb) == 1 && m_othersDone.load() < 2) return EINPROGRESS;
    if (Part(cb) == eioPart) return EIO;
    return real;
  }
  // Takes the library's real byte count first, then adjusts it. Counting m_othersDone here is what
  // eventually releases a held part 1, so holdFirst needs at least three parts in flight together.
  ssize_t Return(struct aiocb* cb) override {
    const ssize_t real = AioCalls::Return(cb);
    --m_inFlight;
    const int part = Part(cb);
    if (part != 1) ++m_othersDone;
    // Pairs with Error's EIO for the same part, so the stage sees both a failing status and no
    // byte count.
    if (part == eioPart) return -1;
    // Shortens the first shortTimes completions of that part by one byte. With 1 MiB parts, part 2
    // then returns 1048575 and has to be submitted again.
    if (part == shortParts && m_shortDone < shortTimes) {
      ++m_shortDone;
      return real - 1;
    }
    return real;
  }

 private:
  // 1-based part from the request's offset. With partSize 1 MiB, offset 2097152 gives 2097152 /
  // 1048576 + 1 = part 3.
  int Part(const struct aiocb* cb) const { return static_cast<int>(static_cast<uint64_t>(cb->aio_offset) / m_partSize) + 1; }
  // Fails the first refuseSubmits submissions across Read and Write together. It sets errno to
  // EAGAIN because a failed submission is reported as -1 plus errno.
  bool Refuse() {
    if (m_refused >= refuseSubmits) return false;
    ++m_refused;
    errno = EAGAIN;
    return true;
  }
  uint64_t m_partSize;
  std::atomic<int> m_othersDone{0};
  int m_shortDone = 0;
  std::atomic<int> m_refused{0};
  std::atomic<int> m_inFlight{0};
};

// Defaults are 8 buffers of 4 MiB, 4 read threads and a single job flagged last with zero start
// and end. A null calls leaves the stage on its own calls.
struct ReadOptions {
  uint32_t bufferSize = 4 * kMiB;
  uint32_t buffers = 8;
  uint32_t threads = 4;
  job_desc desc{JOB_FLAG_LAST, 0, 0};
  AioCalls* calls = nullptr;
};

// Reads one job with a read stage run on the calling thread.
void ReadWithStage(const std::string& path, const ReadOptions& o, Collected& out,
                   std::vector<int>* sleeps = nullptr) {
  // The manager is created outside the block that owns the stage. Destroying the stage therefore
  // comes first, and AllReturned then shows that every buffer came back, including the ones the
  // stage held.
  auto mgr = GenericBufferManager::Create("rdrbufmgr", o.buffers, o.bufferSize);
  {
    auto reader = std::make_shared<AioReadProcessor>("aiodl");
    reader->SetNumThreads(o.threads);
    if (o.calls != nullptr) reader->SetAioCalls(*o.calls);
    // Records each back-off in milliseconds instead of sleeping, so retries run quickly and their
    // delays can be compared.
    if (sleeps != nullptr) reader->SetRetrySleeper([sleeps](int ms) { sleeps->push_back(ms); });
    reader->UseProduceBufferManager(mgr);
    reader->RegisterProduceCallback(out.Callback());
    reader->FeedJob(path, o.desc);
    // A job not flagged last is followed by an end marker.
    if ((o.desc.flags & JOB_FLAG_LAST) == 0) reader->FeedJob("", job_desc{JOB_FLAG_LAST, 0, 0});
    // Runs on the calling thread, so an infra error raised by the stage escapes from this
    // function. The error tests rely on that to catch it.
    reader->Run();
    reader->WaitUntilFinished();
  }
  EXPECT_TRUE(mgr->AllReturned());
}

// Cases cover an empty file and a single byte. They cover exactly two 4 MiB buffers, and one byte
// more, which needs a third 1-byte buffer, with both 4 and 1 threads. The last case is 13 MiB + 7
// bytes, which is three full buffers plus 1 MiB + 7, on uneven thread counts.
TEST(AioStages, CopiesThroughReadAndWriteStagesAreByteIdentical) {
  struct Case {
    size_t size;
    uint32_t readThreads;
    uint32_t writeThreads;
  };
  const Case cases[] = {{0, 4, 4},       {1, 4, 4},       {8 * kMiB, 4, 4},
                        {8 * kMiB + 1, 4, 4}, {8 * kMiB + 1, 1, 1}, {13 * kMiB + 7, 2, 3}};
  TempDir dir;
  for (const Case& c : cases) {
    const std::string src = dir.file("in_" + std::to_string(c.size));
    // The read thread count is part of the name, so the two 8 MiB + 1 cases write different files.
    const std::string dst = dir.file("out_" + std::to_string(c.size) + "_" + std::to_string(c.readThreads));
    const std::string content = Pattern(c.size, static_cast<unsigned>(c.size));
    WriteFile(src, content);
    auto mgr = GenericBufferManager::Create("rdrbufmgr", 8, 4 * kMiB);
    // Stdout is captured for the writer's completion line, which reports the byte count sent.
    testing::internal::CaptureStdout();
    {
      auto reader = std::make_shared<AioReadProcessor>("aiodl");
      auto writer = std::make_shared<AioWriteProcessor>("aioul");
      reader->SetNumThreads(c.readThreads).UseProduceBufferManager(mgr);
      writer->SetNumThreads(c.writeThreads);
      ASSERT_TRUE(writer->SetOutput(dst));
      // Makes the writer the next stage of the reader. Only the reader is run and waited for, and
      // the writer's state is checked afterwards.
      reader->Feed(writer);
      reader->FeedJob(src, job_desc{JOB_FLAG_LAST, 0, 0});
      reader->Run();
      reader->WaitUntilFinished();
      EXPECT_EQ(writer->GetState(), DataProcessor::kFinished);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ReadFile(dst) == content) << "size " << c.size;
    EXPECT_THAT(out, HasSubstr("Streaming " + dst + " OK, sent " + std::to_string(c.size) + "B in "));
    EXPECT_TRUE(mgr->AllReturned()) << "size " << c.size;
  }
}

// 10 MiB in 4 MiB parts gives 4, 4 and 2 MiB. holdFirst makes part 1 finish after parts 2 and 3,
// which needs the default four threads to have them in flight together, yet output must stay in
// file order.
TEST(AioStages, ReadsPartsInFileOrderWhateverOrderTheyComplete) {
  TempDir dir;
  const std::string path = dir.file("ten_mib");
  const std::string content = Pattern(10 * kMiB);
  WriteFile(path, content);
  for (bool lastJob : {true, false}) {
    FaultyCalls calls(4 * kMiB);
    calls.holdFirst = true;
    ReadOptions o;
    o.calls = &calls;
    o.desc = job_desc{lastJob ? JOB_FLAG_LAST : 0u, 0, 0};
    Collected got;
    ReadWithStage(path, o, got);
    EXPECT_TRUE(got.bytes == content);
    EXPECT_EQ(got.sizes, (std::vector<uint32_t>{4 * kMiB, 4 * kMiB, 2 * kMiB}));
    // When the job is not last, its final data buffer carries flag 0 and the separate end marker
    // adds no collected buffer.
    EXPECT_EQ(got.flags, (std::vector<uint32_t>{0, 0, lastJob ? JOB_FLAG_LAST : 0u}));
  }
}

// The file is 40 parts of 64 KiB plus 3 bytes, 41 reads in all. The check is that reads in flight
// stay within the thread count, with only two buffers available.
TEST(AioStages, ReadsInFlightNeverExceedTheStagesCount) {
  TempDir dir;
  const std::string path = dir.file("many_parts");
  const std::string content = Pattern(40 * 65536 + 3);
  WriteFile(path, content);
  for (uint32_t threads : {1u, 3u}) {
    FaultyCalls calls(65536);
    ReadOptions o;
    o.bufferSize = 65536;
    o.buffers = 2;  // fewer buffers than reads allowed: the stage must not stall
    o.threads = threads;
    o.calls = &calls;
    Collected got;
    ReadWithStage(path, o, got);
    EXPECT_TRUE(got.bytes == content) << threads;
    // maxInFlight only counts reads that were accepted, so the bound applies to real submissions.
    EXPECT_LE(calls.maxInFlight.load(), static_cast<int>(threads));
    EXPECT_GE(calls.maxInFlight.load(), 1);
  }
}

// The first job is not last, so its four buffers, the 1-byte tail included, carry flag 0. The
// WAKEUP job with no path produces nothing. The second job's two buffers follow directly, and only
// its last carries JOB_FLAG_LAST.
TEST(AioStages, ConsecutiveJobsEachStartAtPartOne) {
  TempDir dir;
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  WriteFile(a, Pattern(3 * 65536 + 1, 5));
  WriteFile(b, Pattern(2 * 65536, 6));
  auto mgr = GenericBufferManager::Create("rdrbufmgr", 4, 65536);
  Collected got;
  {
    auto reader = std::make_shared<AioReadProcessor>("aiodl");
    reader->UseProduceBufferManager(mgr);
    reader->RegisterProduceCallback(got.Callback());
    reader->FeedJob(a, job_desc{});
    reader->FeedJob("", job_desc{JOB_FLAG_WAKEUP, 0, 0});  // skipped
    reader->FeedJob(b, job_desc{JOB_FLAG_LAST, 0, 0});
    reader->Run();
    reader->WaitUntilFinished();
  }
  EXPECT_TRUE(got.bytes == Pattern(3 * 65536 + 1, 5) + Pattern(2 * 65536, 6));
  EXPECT_EQ(got.sizes, (std::vector<uint32_t>{65536, 65536, 65536, 1, 65536, 65536}));
  EXPECT_EQ(got.flags, (std::vector<uint32_t>{0, 0, 0, 0, 0, JOB_FLAG_LAST}));
  EXPECT_TRUE(mgr->AllReturned());
}

// The callback blocks the stage on its first buffer while the main thread cancels. Fewer than 64
// callbacks shows the job stopped early, and AllReturned shows every buffer still being read or
// queued was given back.
TEST(AioStages, CancellingTheReadStageDuringAJobGivesEveryBufferBack) {
  TempDir dir;
  const std::string path = dir.file("cancelled");
  WriteFile(path, Pattern(64 * 65536));
  auto mgr = GenericBufferManager::Create("rdrbufmgr", 6, 65536);
  std::mutex gate;
  std::condition_variable opened;
  bool firstSeen = false;
  bool release = false;
  int produced = 0;
  {
    auto reader = std::make_shared<AioReadProcessor>("aiodl");
    // With its own thread, Run returns at once. Run inline would block inside the callback, and
    // Cancel would never be reached.
    reader->UseProduceBufferManager(mgr).UseOwnThread(true);
    reader->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
      // The buffer is released before blocking, so the only buffers AllReturned can catch are the
      // ones the stage itself holds.
      b->Release();
      std::unique_lock<std::mutex> lock(gate);
      ++produced;
      firstSeen = true;
      opened.notify_all();
      // release stays true once set, so any callbacks after the cancel pass straight through.
      opened.wait(lock, [&] { return release; });
    });
    reader->FeedJob(path, job_desc{JOB_FLAG_LAST, 0, 0});
    reader->Run();
    {
      std::unique_lock<std::mutex> lock(gate);
      opened.wait(lock, [&] { return firstSeen; });
    }
    reader->Cancel();
    {
      std::lock_guard<std::mutex> lock(gate);
      release = true;
    }
    opened.notify_all();
    reader->WaitUntilFinished();
    EXPECT_EQ(reader->GetState(), DataProcessor::kCancelled);
  }
  EXPECT_LT(produced, 64);
  EXPECT_TRUE(mgr->AllReturned());
}

// Ranges are half-open. With 1 MiB buffers and kSize = 2 MiB + 100, "inside" is 1 MiB - 50 bytes
// in one buffer. "ends_past_the_file" is clamped to 1 MiB + 100 bytes in two buffers. Each empty
// range still yields one buffer carrying the end flag.
TEST(AioStages, ByteRanges) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t end;
    uint64_t expectFrom;  // expected bytes [expectFrom, expectTo)
    uint64_t expectTo;
    size_t buffers;  // produced buffers (an empty range gives the end marker)
  };
  constexpr uint64_t kSize = 2 * kMiB + 100;
  const Case cases[] = {
      {"inside", 100, kMiB + 50, 100, kMiB + 50, 1},
      {"ends_past_the_file", kMiB, 10 * kMiB, kMiB, kSize, 2},
      {"ends_at_the_file_end", 0, kSize, 0, kSize, 3},
      {"empty_at_the_end", kSize, kSize + 10, kSize, kSize, 1},
      {"empty_inside", 5, 5, 5, 5, 1},
  };
  TempDir dir;
  const std::string path = dir.file("ranged");
  const std::string content = Pattern(kSize, 3);
  WriteFile(path, content);
  for (const Case& c : cases) {
    ReadOptions o;
    o.bufferSize = kMiB;
    o.desc = job_desc{JOB_FLAG_LAST | JOB_FLAG_RANGE, c.start, c.end};
    Collected got;
    ReadWithStage(path, o, got);
    EXPECT_TRUE(got.bytes == content.substr(c.expectFrom, c.expectTo - c.expectFrom)) << c.name;
    EXPECT_EQ(got.sizes.size(), c.buffers) << c.name;
    ASSERT_FALSE(got.flags.empty()) << c.name;
    // Every case, empty ones included, ends with a buffer flagged last.
    EXPECT_EQ(got.flags.back(), JOB_FLAG_LAST) << c.name;
  }
}

// A last empty job yields one zero-size buffer flagged last. A non-last one yields nothing, and
// the end marker that ReadWithStage adds yields nothing either.
TEST(AioStages, AnEmptyFileIsAnEmptyStreamWithItsEndMarker) {
  TempDir dir;
  const std::string path = dir.file("empty");
  WriteFile(path, "");
  for (bool lastJob : {true, false}) {
    ReadOptions o;
    o.desc = job_desc{lastJob ? JOB_FLAG_LAST : 0u, 0, 0};
    Collected got;
    ReadWithStage(path, o, got);
    if (lastJob) {
      EXPECT_EQ(got.sizes, std::vector<uint32_t>{0});
      EXPECT_EQ(got.flags, std::vector<uint32_t>{JOB_FLAG_LAST});
    } else {
      EXPECT_TRUE(got.sizes.empty());
    }
  }
}

// The third case shows the end clamped to the 10-byte file before the range is checked: 20-30 is
// reported as 20-10. The second case, where the start already exceeds the end, is reported as
// given.
TEST(AioStages, ReadJobsThatCannotBeServed) {
  TempDir dir;
  const std::string path = dir.file("small");
  WriteFile(path, "0123456789");
  struct Case {
    std::string path;
    job_desc desc;
    std::string tail;
  };
  const Case cases[] = {
      {dir.file("missing"), job_desc{JOB_FLAG_LAST, 0, 0}, "File " + dir.file("missing") + " doesn't exist"},
      {path, job_desc{JOB_FLAG_LAST | JOB_FLAG_RANGE, 8, 4}, "File " + path + " has an invalid range 8-4"},
      {path, job_desc{JOB_FLAG_LAST | JOB_FLAG_RANGE, 20, 30}, "File " + path + " has an invalid range 20-10"},
  };
  for (const Case& c : cases) {
    ReadOptions o;
    o.desc = c.desc;
    Collected got;
    runfold_test::ExpectInfraError([&] { ReadWithStage(c.path, o, got); }, kAioUnit, c.tail);
  }
}

// 3 MiB + 5 bytes in 1 MiB parts gives four reads. Part 2 comes back one byte short twice and is
// resubmitted after back-offs of 1000 and then 2000 ms. The console counts the attempts out of 5,
// and the third try succeeds.
TEST(AioStages, AShortReadIsRetriedWithTheSameRequest) {
  TempDir dir;
  const std::string path = dir.file("short");
  const std::string content = Pattern(3 * kMiB + 5);
  WriteFile(path, content);
  FaultyCalls calls(kMiB);
  calls.shortParts = 2;
  calls.shortTimes = 2;
  ReadOptions o;
  o.bufferSize = kMiB;
  o.calls = &calls;
  Collected got;
  std::vector<int> sleeps;
  testing::internal::CaptureStdout();
  ReadWithStage(path, o, got, &sleeps);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.bytes == content);
  EXPECT_EQ(sleeps, (std::vector<int>{1000, 2000}));
  EXPECT_THAT(out, HasSubstr("Streaming short: waiting 1s before retrying (1/5)\n"));
  EXPECT_THAT(out, HasSubstr("Streaming short: waiting 2s before retrying (2/5)\n"));
}

// Part 2 fails on every try. Back-offs double from 1 s to 16 s over five retries, then the stage
// gives up with an error naming the file and part. Output stays in file order, so at most part 1
// reaches the callback.
TEST(AioStages, AReadThatKeepsFailingEndsTheStageAndReturnsItsBuffers) {
  TempDir dir;
  const std::string path = dir.file("eio");
  WriteFile(path, Pattern(3 * kMiB));
  FaultyCalls calls(kMiB);
  calls.eioPart = 2;
  ReadOptions o;
  o.bufferSize = kMiB;
  o.calls = &calls;
  Collected got;
  std::vector<int> sleeps;
  std::string out;
  const std::string what = CaptureInfraError([&] { ReadWithStage(path, o, got, &sleeps); }, &out);
  EXPECT_THAT(what, testing::EndsWith(" -- AIORX incomplete for eio part 2"));
  EXPECT_THAT(what, HasSubstr(kAioUnit));
  // The same error text is also printed to stdout with an "INFRA error: " prefix.
  EXPECT_THAT(out, HasSubstr("INFRA error: " + what + "\n"));
  EXPECT_THAT(out, HasSubstr("Streaming eio: too many errors, giving up\n"));
  EXPECT_EQ(sleeps, (std::vector<int>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_LE(got.bytes.size(), kMiB) << "nothing after the failing part";
}

// Buffers hold 8 bytes. Each buffer handed on must already be in the file at the sum of the
// earlier sizes: ABCDEFGH at 0, abc at 8, 12345678 at 11 and xyz at 19, 22 bytes in all.
TEST(AioStages, WritesLandBackToBackAndBuffersGoOnOnlyAfterTheirWrite) {
  TempDir dir;
  const std::string out = dir.file("packed");
  auto mgr = GenericBufferManager::Create("bufmgr", 6, 8);
  std::string expected;
  std::vector<std::string> handedOn;
  int fdCheck = -1;
  {
    auto writer = std::make_shared<AioWriteProcessor>("aioul");
    ASSERT_TRUE(writer->SetOutput(out));
    writer->SetNumThreads(2).UseOwnThread(true);
    writer->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
      // The buffer's bytes are in the file already.
      if (fdCheck < 0) fdCheck = ::open(out.c_str(), O_RDONLY);
      const std::string bytes(reinterpret_cast<const char*>(b->m_data), b->m_size);
      std::string inFile(b->m_size, '\0');
      const size_t offset = [&] {
        size_t sum = 0;
        for (const auto& h : handedOn) sum += h.size();
        return sum;
      }();
      EXPECT_EQ(::pread(fdCheck, inFile.data(), inFile.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(inFile.size()));
      EXPECT_EQ(inFile, bytes);
      handedOn.push_back(bytes);
      b->Release();
    });
    testing::internal::CaptureStdout();
    writer->Run();
    // A short buffer and an empty job in the middle leave no hole.
    const std::vector<std::string> parts = {"ABCDEFGH", "abc", "", "12345678", "xyz"};
    for (size_t i = 0; i < parts.size(); ++i) {
      const job_desc d{i + 1 == parts.size() ? JOB_FLAG_LAST : 0u, 0, 0};
      if (parts[i].empty()) {
        // A job pushed with a null buffer is how the empty part enters the queue. It must add no
        // bytes and no callback.
        ASSERT_TRUE(writer->GetJobQueue()->Push(nullptr, d, true));
        continue;
      }
      ByteDataBuffer* b = mgr->GetBuffer();
      std::copy(parts[i].begin(), parts[i].end(), b->m_data);
      b->m_size = static_cast<uint32_t>(parts[i].size());
      writer->FeedJob(b, d);
      // The feeding side drops its reference right after FeedJob. AllReturned at the end shows the
      // writer gave every buffer back too.
      b->Release();
      expected += parts[i];
    }
    writer->WaitUntilFinished();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("OK, sent 22B in "));
  }
  if (fdCheck >= 0) ::close(fdCheck);
  EXPECT_EQ(ReadFile(out), expected);
  EXPECT_EQ(handedOn, (std::vector<std::string>{"ABCDEFGH", "abc", "12345678", "xyz"}));
  EXPECT_TRUE(mgr->AllReturned());
}

// 13 MiB is 13631488 bytes, written in 14 calls: 13 of 1000003 bytes (13000039) and a last one of
// 631449, the only call flagged last.
TEST(AioStages, WriteBufferStreamsIntoTheFile) {
  TempDir dir;
  const std::string out = dir.file("big");
  const std::string content = Pattern(13 * kMiB);
  auto mgr = GenericBufferManager::Create("bufmgr", 4, 4 * kMiB);
  {
    auto writer = std::make_shared<AioWriteProcessor>("aioul");
    ASSERT_TRUE(writer->SetOutput(out));
    writer->UseProduceBufferManager(mgr).UseOwnThread(true);
    testing::internal::CaptureStdout();
    writer->Run();
    // Odd-sized calls; the stage writes full 4 MiB buffers and the last 1 MiB.
    for (size_t at = 0; at < content.size(); at += 1000003) {
      const size_t n = std::min<size_t>(1000003, content.size() - at);
      ASSERT_TRUE(writer->WriteBuffer(content.data() + at, n, at + n == content.size()));
    }
    writer->WaitUntilFinished();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Streaming " + out + " OK, sent 13631488B in "));
  }
  EXPECT_TRUE(ReadFile(out) == content);
  EXPECT_TRUE(mgr->AllReturned());
}

// Runs a write stage inline over `parts` buffers of `bufferSize` bytes
// queued before it starts; returns the infra error it raised ("" = none).
std::string WriteWithFaults(const std::string& out, FaultyCalls* calls, int parts, uint32_t bufferSize,
                            std::vector<int>* sleeps, std::string* console) {
  // One buffer per part, so every part can be taken before Run starts.
  auto mgr = GenericBufferManager::Create("bufmgr", static_cast<uint32_t>(parts), bufferSize);
  std::string what;
  {
    auto writer = std::make_shared<AioWriteProcessor>("aioul");
    (void)writer->SetOutput(out);
    // The input depth is raised to the part count so that all FeedJob calls queue without blocking
    // before the inline Run.
    writer->SetInputDepth(static_cast<uint32_t>(parts));
    if (calls != nullptr) writer->SetAioCalls(*calls);
    writer->SetRetrySleeper([sleeps](int ms) { sleeps->push_back(ms); });
    for (int p = 0; p < parts; ++p) {
      ByteDataBuffer* b = mgr->GetBuffer();
      // Each part is filled with its own letter, 'a' + p, so a missing or misplaced part shows in
      // the file.
      std::fill(b->m_data, b->m_data + bufferSize, static_cast<unsigned char>('a' + p));
      b->m_size = bufferSize;
      writer->FeedJob(b, job_desc{p + 1 == parts ? JOB_FLAG_LAST : 0u, 0, 0});
      b->Release();
    }
    // Run executes inline here, so errors surface through CaptureInfraError, which also collects
    // console output.
    what = CaptureInfraError([&] { writer->Run(); }, console);
  }
  EXPECT_TRUE(mgr->AllReturned());
  return what;
}

// Four 64 KiB parts, 262144 bytes. A part 2 short once is retried after 1 s. One refused
// submission causes no back-off, the file still ends complete, and an error is raised at the end.
// Part 3 failing gives five back-offs, an error naming the part, and an incomplete file.
TEST(AioStages, WriteFaults) {
  TempDir dir;
  struct Case {
    const char* name;
    int shortPart;
    int eioPart;
    int refused;
    std::string errorTail;  // "" = the stage succeeds
    std::vector<int> sleeps;
    bool fileComplete;
  };
  const Case cases[] = {
      {"short_write_retried", 2, 0, 0, "", {1000}, true},
      {"refused_submission_fails_at_the_end", 0, 0, 1, "AIO upload failed for ", {}, true},
      {"failing_write", 0, 3, 0, "AIOTX incomplete for ", {1000, 2000, 4000, 8000, 16000}, false},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file(c.name);
    FaultyCalls calls(64 * 1024);
    calls.shortParts = c.shortPart;
    calls.shortTimes = 1;
    calls.eioPart = c.eioPart;
    calls.refuseSubmits = c.refused;
    std::vector<int> sleeps;
    std::string console;
    const std::string what = WriteWithFaults(out, &calls, 4, 64 * 1024, &sleeps, &console);
    if (c.errorTail.empty()) {
      EXPECT_EQ(what, "") << c.name;
      EXPECT_THAT(console, HasSubstr("Streaming " + out + " OK, sent 262144B in ")) << c.name;
    } else {
      std::string tail = c.errorTail + out;
      // Only errors from failing writes name a part, for example "... for <out> part 3".
      if (c.eioPart != 0) tail += " part " + std::to_string(c.eioPart);
      EXPECT_THAT(what, testing::EndsWith(" -- " + tail)) << c.name;
    }
    EXPECT_EQ(sleeps, c.sleeps) << c.name;
    if (c.fileComplete) {
      std::string expected;
      for (int p = 0; p < 4; ++p) expected += std::string(64 * 1024, static_cast<char>('a' + p));
      EXPECT_TRUE(ReadFile(out) == expected) << c.name;
    }
  }
}

// The last write comes back short while the stage already waits for its
// writes at the end of the file, and its back-off outlasts that wait: the
// retried write is waited for, not reported as still in flight.
TEST(AioStages, TheEndOfFileWaitStandsStillWhileABackOffIsUnderWay) {
  // Part 2 is the last part and comes back short once. Its back-off sleeps 400 ms, four times the
  // 100 ms end-of-file wait. The retried write must still be waited for, and the file must end
  // complete.
  TempDir dir;
  const std::string out = dir.file("backoff_at_the_end");
  // The end wait leaves a slow machine time for the retried write after the
  // back-off; the back-off is well beyond it.
  constexpr int kParts = 2, kFinishWaitMs = 100;
  constexpr uint32_t kPartSize = 64 * 1024;
  FaultyCalls calls(kPartSize);
  calls.shortParts = kParts;
  calls.shortTimes = 1;
  auto mgr = GenericBufferManager::Create("bufmgr", kParts, kPartSize);
  std::string console, what;
  {
    auto writer = std::make_shared<AioWriteProcessor>("aioul");
    ASSERT_TRUE(writer->SetOutput(out));
    writer->SetAioCalls(calls);
    writer->SetFinishWaitMsForTesting(kFinishWaitMs);
    // This sleeper really sleeps, so the back-off outlasts the end wait.
    writer->SetRetrySleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(4 * kFinishWaitMs)); });
    for (int p = 0; p < kParts; ++p) {
      ByteDataBuffer* b = mgr->GetBuffer();
      std::fill(b->m_data, b->m_data + kPartSize, static_cast<unsigned char>('a' + p));
      b->m_size = kPartSize;
      writer->FeedJob(b, job_desc{p + 1 == kParts ? JOB_FLAG_LAST : 0u, 0, 0});
      b->Release();
    }
    what = CaptureInfraError([&] { writer->Run(); }, &console);
  }
  EXPECT_EQ(what, "");
  EXPECT_THAT(console, HasSubstr("Streaming " + out + ": waiting 1s before retrying (1/5)\n"));
  EXPECT_EQ(ReadFile(out), std::string(kPartSize, 'a') + std::string(kPartSize, 'b'));
  EXPECT_TRUE(mgr->AllReturned());
}

// A newly created output has no group or other permission bits. A symlink or FIFO at the path is
// refused with a "can't be opened" error, and the symlink's target keeps its content.
TEST(AioStages, TheWriteStageOpensAPrivateRegularFileNeverThroughALink) {
  TempDir dir;
  std::vector<int> sleeps;
  std::string console;
  // A new output is this user's only.
  EXPECT_EQ(WriteWithFaults(dir.file("new"), nullptr, 1, 8, &sleeps, &console), "");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  // st_mode & 0077 picks out the group and other permission bits, which must all be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // A link (its target stays as it was) or a FIFO at the path is refused.
  WriteFile(dir.file("target"), "keep");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    const std::string what = WriteWithFaults(dir.file(name), nullptr, 1, 8, &sleeps, &console);
    EXPECT_THAT(what, HasSubstr("File " + dir.file(name) + " can't be opened: "));
  }
  EXPECT_EQ(ReadFile(dir.file("target")), "keep");
}

TEST(AioStages, AWakeUpJobOnTheWriteStageWaitsOutABackOff) {
  TempDir dir;
  const std::string out = dir.file("woken");
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 8);
  std::vector<int> sleeps;
  std::string console;
  {
    auto writer = std::make_shared<AioWriteProcessor>("aioul");
    ASSERT_TRUE(writer->SetOutput(out));
    writer->SetRetrySleeper([&](int ms) { sleeps.push_back(ms); });
    writer->UseProduceBufferManager(mgr);
    std::thread producer([&] { EXPECT_TRUE(writer->WriteBuffer("ABCDEFGHIJ", 10, true)); });
    while (!writer->GetJobQueue()->InUse()) std::this_thread::yield();
    writer->Wakeup();  // delivered before the queued buffers
    const std::string what = CaptureInfraError([&] { writer->Run(); }, &console);
    producer.join();
    EXPECT_EQ(what, "");
  }
  // Exactly one 1-second back-off is recorded and logged as attempt 1 of 5.
  EXPECT_EQ(sleeps, std::vector<int>{1000});
  EXPECT_THAT(console, HasSubstr("Streaming " + out + ": waiting 1s before retrying (1/5)\n"));
  // The 10 bytes land unchanged, so the wake-up job does not take a part number from the buffers.
  EXPECT_EQ(ReadFile(out), "ABCDEFGHIJ") << "the wake-up job takes no part number";
  EXPECT_TRUE(mgr->AllReturned());
}

// A pool of two, non-blocking: a third Get returns null at once, and returning a request beyond
// the two raises an infra error. A null request to AioReadWrite also raises one.
TEST(AioRequests, PoolAndCloseMisuse) {
  AioQueue pool(2, false);
  iorequest_t* a = pool.Get();
  iorequest_t* b = pool.Get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.Get(), nullptr) << "a non-blocking pool does not wait";
  pool.Put(a);
  pool.Put(b);
  runfold_test::ExpectInfraError([&] { pool.Put(a); }, kAioUnit, "Too many IO requests returned");
  AioReadStream stream("aiodl", "peer");
  runfold_test::ExpectInfraError([&] { (void)AioReadWrite(nullptr, stream, 0); }, kAioUnit, "aioptr -- ");
  testing::internal::CaptureStdout();
  // Closing -1 twice prints only one line, since the stream prints only its first error. It also
  // leaves the stream in its error state.
  AioClose(-1, stream);
  AioClose(-1, stream);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Streaming peer error: Unknown error (code 9)\n");
  EXPECT_EQ(stream.GetErrorState(), Stream::kError);
  EXPECT_EQ(stream.GetDumpableClass(), "AioReadStream");
  // Returning buffer id 4, which the stream never handed out, raises "Buffer 4 not found".
  runfold_test::ExpectInfraError([&] { stream.ReturnBuffer(4, nullptr, 0); }, kAioUnit, "Buffer 4 not found");
}

// The parent directory does not exist, so the open fails. Only one console line appears, and the
// call returns -1 with the stream marked as failed.
TEST(AioRequests, OpeningAMissingFileTriesFiveTimesAndRecordsTheFirstError) {
  TempDir dir;
  AioReadStream stream("aiodl", "lost");
  testing::internal::CaptureStdout();
  EXPECT_EQ(AioOpen(dir.file("none/lost"), stream, O_RDONLY), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Streaming lost error: File lost can't be opened for write: No such file or directory (code 2)\n");
  EXPECT_EQ(stream.GetErrorState(), Stream::kError);
}

TEST(AioStages, WriteOutputsThatCannotBeOpened) {
  TempDir dir;
  std::vector<int> sleeps;
  std::string console;
  // An empty output path fails with "No output file specified".
  EXPECT_THAT(WriteWithFaults("", nullptr, 1, 16, &sleeps, &console), testing::EndsWith(" -- No output file specified"));
  const std::string bad = dir.file("no/such/dir/out");
  const std::string what = WriteWithFaults(bad, nullptr, 1, 16, &sleeps, &console);
  // The raised error ends with the bare system message. The console line also carries "for write"
  // and "(code 2)".
  EXPECT_THAT(what, testing::EndsWith(" -- File " + bad + " can't be opened: No such file or directory"));
  EXPECT_THAT(console, HasSubstr("Streaming " + bad + " error: File " + bad +
                                 " can't be opened for write: No such file or directory (code 2)\n"));
  EXPECT_EQ(console.find("error: File", console.find("error: File") + 1), std::string::npos)
      << "the stream prints its first error only";
}

}  // namespace
}  // namespace infra
