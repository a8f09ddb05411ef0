// The web download stage of the streaming pipeline:
//
//  - HttpDownloadProcessor ("rdrhttp" on the conversion's road): fed one
//    name job, an http:// or https:// URL (optionally with a byte range),
//    cuts the file (or range) into ranges of one download buffer each,
//    handed out one at a time from a cursor (a claimed size costs nothing
//    before data arrives; a size that needs more ranges than a stream can
//    number, 2^31 - 1, fails the job at once: "Can't download <url>: its
//    size of <n> bytes is more than this stage can fetch"). A
//    fixed set of download threads fetch the ranges with ranged GETs into
//    buffers of their own row; the stage thread takes the ranges back in
//    order and repacks their bytes into full buffers of its produce manager,
//    the last one flagged JOB_FLAG_LAST when the job is. An empty file is an
//    empty stream: one empty buffer flagged last.
//  - AwsHttpStream: the per-job transfer stream; its records point straight
//    at download buffers.
//
// A reply counts only when it is complete: 206 with a content-length equal
// to the range asked for and a content-range naming that range (and the
// file's size, unless "*"), or 200 when the range is the whole file, and a
// body of exactly that length. Anything else (another code, no reply, a
// short or overlong body) is retried: up to 10 attempts with pauses of 0.25 s
// times the attempt, then once more from the front of the list (not after
// 401 or 403), then the download fails: the stage thread raises "HTTP
// download failed for <url>". A size that cannot be found out fails the job
// before any thread starts ("Can't retrieve size of <url>"), as do a URL
// that is not a web location and a bad range. These are the stage's fatal
// errors: they reach the owner's error callback (data_processor.h).
//
// Memory: threads x buffers-per-thread blocks of the buffer size at most (of
// the job's span when that is shorter); a block is allocated the first time
// it is claimed, so a short range costs one block, and all blocks are freed
// at the end of the job. A job starts no more download threads than it has
// ranges. Running out of resources is a failed job, not an ended process: a
// thread that cannot start raises "Can't start a download thread for <url>:
// <reason>"; an error inside a download thread (a buffer that cannot be
// allocated) fails the download like exhausted retries. One stage serves one
// job.
//
// Threads: MainLoop on the stage thread; the download threads are started
// and joined by it. They run on pooled stacks (pooled_thread.h): a run that
// reads hundreds of files at once holds as many download threads, and
// default-sized stacks would count gigabytes against a job's address-space
// limit; a download and its client fit in a pooled stack. The job list and the buffer table have their own locks;
// the buffer lock is taken inside the job-list lock, never the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/stream.h"
#include "infra/public/mutex.h"
#include "infra/storage/client_configuration.h"
#include "infra/util/pooled_thread.h"

namespace infra {

class AwsHttpStream : public Stream {
 public:
  AwsHttpStream(const std::string& stageName, const std::string& peerName);
  ~AwsHttpStream() override;
  // Drops the part's record ("Buffer <id> not found" when it has none); the
  // download buffer stays with its stage.
  void ReturnBuffer(int part, void* data, size_t size) override;
  // Drops every record still held; returns their part numbers.
  std::vector<int> DropRecords();
};

class HttpDownloadProcessor : public StringDataProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kDefaultBufferSize = 16u << 20;
  static constexpr uint32_t kMinBufferSize = 1u << 20;
  static constexpr uint32_t kDefaultBuffersPerThread = 4;
  static constexpr uint32_t kInputDepth = 10;
  static constexpr int kAttempts = 10;
  static constexpr int kRetryPauseStepMs = 250;

  struct job_t {
    int64_t part = 0;
    std::string range;  // "bytes=<first>-<last>", both inclusive
    bool requeue = true;
    uint64_t first = 0;
    uint64_t length = 0;
  };

  // Called by a download thread for each fetched part: (part, data, size,
  // is the last part).
  using PartCallback = std::function<void(int part, void* data, size_t size, bool last)>;

  explicit HttpDownloadProcessor(const std::string& name);
  ~HttpDownloadProcessor() override;

  // 0 means 4. Call before ConfigureBuffers.
  HttpDownloadProcessor& SetNumThreads(uint32_t n);
  // size 0 means 16 MiB (at least 1 MiB), count 0 means 4, per thread.
  HttpDownloadProcessor& ConfigureBuffers(uint32_t size, uint32_t count);
  [[nodiscard]] uint32_t GetBufferSize() const { return m_bufferSize; }
  // Buffers per thread.
  [[nodiscard]] uint32_t GetNumBuffers() const { return m_buffersPerThread; }
  // Pauses between attempts; replaceable for tests.
  HttpDownloadProcessor& SetRetrySleeper(Stream::Sleeper sleeper);

  // Prepares the ranges of [first, end) of the URL (end 0: to the end of
  // the file); returns the file size.
  uint64_t Initialize(const std::string& url, uint64_t first, uint64_t end);
  // Claims a free buffer of the row for the part, waiting while none is
  // free; null once the stage is cancelled.
  [[nodiscard]] void* AcquireBuffer(int part, uint32_t row);
  void ReleaseBuffer(int part);

  // The first ranges still to fetch, at most `limit` (for inspection before
  // the threads run).
  [[nodiscard]] std::vector<job_t> PendingJobs(size_t limit = 1000);
  [[nodiscard]] int64_t PartCount() const { return m_partCount; }

 protected:
  int32_t MainLoop() override;

 private:
  struct Block {
    bool free = true;
    std::unique_ptr<unsigned char[]> memory;
  };

  void DownloadThread(const PartCallback& callback, const std::string& url, uint32_t row, AwsHttpStream& stream);
  void FetchParts(const PartCallback& callback, const std::string& url, uint32_t row, AwsHttpStream& stream);
  // Ends the job's download with the error text (logged and signalled on
  // the stream; the stage thread raises the failure).
  void FailDownload(AwsHttpStream& stream, long code, const std::string& text);
  void RunJob(const std::string& url, const job_desc& desc, AwsHttpStream& stream);
  void StopThreads(std::vector<PooledThread>& threads);
  void WakeOnCancel(AwsHttpStream& stream);
  void PauseAfterAttempt(int attempt);
  void FreeAllBlocks();
  // The next range to fetch: a requeued one first, else the cursor's.
  [[nodiscard]] bool NextJob(job_t& job) REQUIRES(m_jobMutex);
  void SizeRows(uint32_t rows) REQUIRES(m_bufferMutex);

  uint32_t m_numThreads = kDefaultThreads;
  uint32_t m_bufferSize = kDefaultBufferSize;
  // The current job's block size: the buffer size, or the job's whole span
  // when that is shorter.
  uint32_t m_blockSize = kDefaultBufferSize;
  uint32_t m_buffersPerThread = kDefaultBuffersPerThread;
  int64_t m_partCount = -1;
  uint64_t m_fileSize = 0;
  Stream::Sleeper m_sleeper;
  // The proxy settings of the current job; set before its threads start.
  std::shared_ptr<const ClientConfiguration> m_config;

  Mutex m_jobMutex;
  std::deque<job_t> m_jobs GUARDED_BY(m_jobMutex);  // requeued ranges
  uint64_t m_nextPos GUARDED_BY(m_jobMutex) = 0;
  uint64_t m_stop GUARDED_BY(m_jobMutex) = 0;
  int64_t m_nextPart GUARDED_BY(m_jobMutex) = 1;

  Mutex m_bufferMutex;
  CondVar m_bufferCond;
  std::vector<std::vector<Block>> m_blocks GUARDED_BY(m_bufferMutex);
  std::map<int, std::pair<uint32_t, uint32_t>> m_bufferMap GUARDED_BY(m_bufferMutex);
  bool m_wakeAll GUARDED_BY(m_bufferMutex) = false;
  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_wakeAllSent{false};
};

}  // namespace infra
