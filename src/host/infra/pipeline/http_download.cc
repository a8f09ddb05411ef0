/*
 * Downloads HTTP(S) files as a pipeline stage: each input job is a URL, optionally with a byte
 * range, split into parts of one buffer size each. Worker threads fetch the parts with ranged GETs
 * into blocks of their own row and hand each delivered part to an AwsHttpStream; the stage thread
 * receives the parts, repacks them into produce-manager buffers through a DataBufferWriter and
 * produces them. The job list is guarded by m_jobMutex, and the block rows and part map by
 * m_bufferMutex, which workers take inside the job lock. The atomic m_cancelled and m_failed
 * flags, checked by every thread, tell a cancel from outside apart from a worker's failure. When
 * the file ends or fails, the workers are stopped and joined and the blocks freed; a cancel ends
 * quietly and a failure raises.
 */
#include "infra/pipeline/http_download.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <system_error>

#include "infra/pipeline/buffer_writer.h"
#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/internal/progress.h"
#include "infra/pipeline/transfer_log.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"

namespace infra {

using pipeline_internal::Clock;
using pipeline_internal::kAwsUnit;
using pipeline_internal::Progress;
using pipeline_internal::Summary;

namespace {

// Why a reply does not deliver the range, or an empty text when it does.
std::string CheckReply(const HttpReply& reply, const HttpDownloadProcessor::job_t& job, uint64_t fileSize) {
  // Status 200 is accepted only when the job covers the whole file, since a 200 body is the whole
  // file; every other job needs 206.
  const bool wholeFile = job.first == 0 && job.length == fileSize;
  if (reply.code != kHttpPartial && !(reply.code == kHttpOk && wholeFile)) {
    return "Got response code " + std::to_string(reply.code);
  }
  // The reply must declare and carry exactly job.length bytes with no transport error; e.g. a 5
  // MiB part that brought 4 MiB is rejected and retried.
  const auto length = HttpClient::ParseDecimal(reply.Header("content-length"));
  if (!length || *length != job.length || reply.overflow || reply.received != job.length || !reply.error.empty()) {
    return "Got an incomplete reply (code " + std::to_string(reply.code) + ", " + std::to_string(reply.received) +
           " of " + std::to_string(job.length) + " bytes)";
  }
  // The right length is not enough: the bytes must be the ones asked for.
  if (reply.code == kHttpPartial) return HttpClient::ContentRangeMismatch(reply, job.first, job.length, fileSize);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- stream

AwsHttpStream::AwsHttpStream(const std::string& stageName, const std::string& peerName)
    : Stream(stageName, peerName) {}

AwsHttpStream::~AwsHttpStream() = default;

// Drops the stream's record of a part the stage thread has consumed; an unknown part is a stage
// failure, raised only after the stream lock is released.
void AwsHttpStream::ReturnBuffer(int part, void* /*data*/, size_t /*size*/) {
  MutexLock lock(m_mutex);
  bufdesc record;
  if (!TakeRecord(part, record)) {
    lock.Unlock();
    PIPE_FAIL(kAwsUnit, 1030, "Buffer ", part, " not found");
  }
}

// Takes every record still held by the stream and returns the part numbers, so the caller can free
// the blocks of parts that were fetched but never received.
std::vector<int> AwsHttpStream::DropRecords() {
  MutexLock lock(m_mutex);
  std::vector<int> parts = RecordedParts();
  bufdesc record;
  for (int part : parts) (void)TakeRecord(part, record, false);
  return parts;
}

// ---------------------------------------------------------------- stage

HttpDownloadProcessor::HttpDownloadProcessor(const std::string& name) : StringDataProcessor(name) {
  SetInputDepth(kInputDepth);
}

HttpDownloadProcessor::~HttpDownloadProcessor() = default;

HttpDownloadProcessor& HttpDownloadProcessor::SetNumThreads(uint32_t n) {
  // A count of 0 picks kDefaultThreads.
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

// Rebuilds the rows for the current m_numThreads and drops any allocated blocks, so it belongs
// after SetNumThreads; MainLoop rebuilds them only if there are fewer rows than threads.
HttpDownloadProcessor& HttpDownloadProcessor::ConfigureBuffers(uint32_t size, uint32_t count) {
  if (size == 0) size = kDefaultBufferSize;
  PIPE_ASSERT(kAwsUnit, 1210, size >= kMinBufferSize, "", "Buffer size ", size, " too small, need value >= ",
              kMinBufferSize);
  m_bufferSize = size;
  m_buffersPerThread = count == 0 ? kDefaultBuffersPerThread : count;
  MutexLock lock(m_bufferMutex);
  SizeRows(m_numThreads);
  return *this;
}

// One row per download thread, each of m_buffersPerThread blocks; a block's memory is allocated on
// first use in AcquireBuffer.
void HttpDownloadProcessor::SizeRows(uint32_t rows) {
  m_blocks.clear();
  m_blocks.resize(rows);
  for (auto& row : m_blocks) row.resize(m_buffersPerThread);
}

HttpDownloadProcessor& HttpDownloadProcessor::SetRetrySleeper(Stream::Sleeper sleeper) {
  m_sleeper = std::move(sleeper);
  return *this;
}

// Resolves the range to fetch and resets the job cursor; e.g. a 12 MiB file, first 0, end 0, 5 MiB
// buffers: stop is 12 MiB and the parts are 5 + 5 + 2 MiB, three in all. An end past the file is
// clipped to its size.
uint64_t HttpDownloadProcessor::Initialize(const std::string& url, uint64_t first, uint64_t end) {
  uint64_t fileSize = 0;
  if (!FileUtils::QueryFileSizeHttp(url, fileSize)) {
    PIPE_FAIL(kAwsUnit, 1240, "Can't retrieve size of ", HttpClient::Masked(url));
  }
  const uint64_t stop = (end != 0 && end < fileSize) ? end : fileSize;
  // The range check runs only when a range was given, so a whole empty file passes with span 0 and
  // no parts.
  if ((first != 0 || end != 0) && first >= stop) {
    PIPE_FAIL(kAwsUnit, 1250, "Invalid range ", first, "-", end, " for ", HttpClient::Masked(url), " of size ",
              fileSize);
  }
  const uint64_t span = stop - first;
  const uint64_t parts = span / m_bufferSize + (span % m_bufferSize != 0 ? 1 : 0);
  // Part numbers travel as int, so a file needing more than INT_MAX parts is refused.
  if (parts > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    PIPE_FAIL(kAwsUnit, 1260, "Can't download ", HttpClient::Masked(url), ": its size of ", fileSize,
              " bytes is more than this stage can fetch");
  }
  m_fileSize = fileSize;
  m_partCount = static_cast<int64_t>(parts);
  // A file shorter than one buffer needs no more than itself: a run opens
  // many small files at once, and their whole-size blocks add up.
  m_blockSize = static_cast<uint32_t>(std::min<uint64_t>(m_bufferSize, std::max<uint64_t>(span, 1)));
  MutexLock lock(m_jobMutex);
  m_jobs.clear();
  m_nextPos = first;
  m_stop = stop;
  // Parts count from 1, so the last part's number equals m_partCount.
  m_nextPart = 1;
  return fileSize;
}

// The caller holds m_jobMutex. Requeued parts come first; otherwise the next range is cut at
// m_nextPos, inclusive at both ends: position 0 with 5 MiB gives "bytes=0-5242879". New jobs may
// be requeued once.
bool HttpDownloadProcessor::NextJob(job_t& job) {
  if (!m_jobs.empty()) {
    job = m_jobs.front();
    m_jobs.pop_front();
    return true;
  }
  if (m_nextPos >= m_stop) return false;
  const uint64_t length = std::min<uint64_t>(m_bufferSize, m_stop - m_nextPos);
  job = job_t{m_nextPart, "bytes=" + std::to_string(m_nextPos) + "-" + std::to_string(m_nextPos + length - 1), true,
              m_nextPos, length};
  m_nextPos += length;
  ++m_nextPart;
  return true;
}

// Previews the next limit jobs without consuming any: queued ones first, then ranges cut from a
// copy of the cursor, matching what NextJob would hand out.
std::vector<HttpDownloadProcessor::job_t> HttpDownloadProcessor::PendingJobs(size_t limit) {
  MutexLock lock(m_jobMutex);
  std::vector<job_t> jobs(m_jobs.begin(), m_jobs.begin() + static_cast<std::ptrdiff_t>(std::min(limit, m_jobs.size())));
  uint64_t pos = m_nextPos;
  for (int64_t part = m_nextPart; jobs.size() < limit && pos < m_stop; ++part) {
    const uint64_t length = std::min<uint64_t>(m_bufferSize, m_stop - pos);
    jobs.push_back(job_t{part, "bytes=" + std::to_string(pos) + "-" + std::to_string(pos + length - 1), true, pos,
                         length});
    pos += length;
  }
  return jobs;
}

// Returns a free block of the caller's row for part and records its place; waits while the row is
// full, and returns null once StopThreads or a cancel wakes it. FetchParts calls it holding
// m_jobMutex, so that lock comes first.
void* HttpDownloadProcessor::AcquireBuffer(int part, uint32_t row) {
  MutexLock lock(m_bufferMutex);
  PIPE_ASSERT(kAwsUnit, 1300, row < m_blocks.size(), "row < m_buffers.size()");
  for (;;) {
    if (m_wakeAll || m_cancelled.load()) return nullptr;
    auto& blocks = m_blocks[row];
    for (uint32_t i = 0; i < blocks.size(); ++i) {
      if (!blocks[i].free) continue;
      if (!blocks[i].memory) {
        blocks[i].memory.reset(new (std::nothrow) unsigned char[m_blockSize]);
        PIPE_ASSERT(kAwsUnit, 1310, blocks[i].memory != nullptr, "ptr", "Can't allocate a download buffer of ",
                    m_blockSize, " bytes");
      }
      blocks[i].free = false;
      m_bufferMap[part] = {row, i};
      return blocks[i].memory.get();
    }
    m_bufferCond.Wait(m_bufferMutex, [&]() REQUIRES(m_bufferMutex) {
      if (m_wakeAll || m_cancelled.load()) return true;
      return std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.free; });
    });
  }
}

// Frees the block a part used; at() throws for a part never acquired. NotifyOne wakes one thread
// waiting in AcquireBuffer.
void HttpDownloadProcessor::ReleaseBuffer(int part) {
  MutexLock lock(m_bufferMutex);
  const auto where = m_bufferMap.at(part);
  m_blocks[where.first][where.second].free = true;
  m_bufferCond.NotifyOne();
}

void HttpDownloadProcessor::PauseAfterAttempt(int attempt) {
  // Pauses grow linearly: attempt 3 waits three times kRetryPauseStepMs; the sleeper from
  // SetRetrySleeper replaces the real sleep.
  const int ms = kRetryPauseStepMs * attempt;
  if (m_sleeper) {
    m_sleeper(ms);
  } else {
    HttpClient::Sleep(ms);
  }
}

void HttpDownloadProcessor::DownloadThread(const PartCallback& callback, const std::string& url, uint32_t row,
                                           AwsHttpStream& stream) {
  // An error escaping a thread would end the process: it fails the download
  // instead, which the stage thread then raises.
  try {
    FetchParts(callback, url, row, stream);
  } catch (const std::exception& e) {
    FailDownload(stream, kHttpNoReply, std::string("ERROR: ") + e.what());
  }
}

// m_failed is set before m_cancelled, so a thread that sees the cancel also sees the failure and
// does not treat it as a cancel from outside.
void HttpDownloadProcessor::FailDownload(AwsHttpStream& stream, long code, const std::string& text) {
  m_failed = true;
  stream.SignalError(static_cast<int>(code), "", text);
  std::cerr << GetName() << ": " << text << std::endl;
  DataProcessorLogger::LogError(stream.PeerName(), stream.LastError());
  m_cancelled = true;
}

// Worker loop for one row: claims the next part and a block, tries up to kAttempts ranged GETs,
// and hands a delivered part to callback still holding its block; the stage thread frees that
// block after consuming the part.
void HttpDownloadProcessor::FetchParts(const PartCallback& callback, const std::string& url, uint32_t row,
                                       AwsHttpStream& stream) {
  const std::string stage = GetName();
  for (;;) {
    job_t job;
    void* buffer = nullptr;
    {
      MutexLock lock(m_jobMutex);
      if (m_cancelled.load()) {
        lock.Unlock();
        WakeOnCancel(stream);
        return;
      }
      if (!NextJob(job)) return;
      // Claimed under the job-list lock, so parts are handed out in order,
      // each to a thread that has a buffer for it.
      buffer = AcquireBuffer(static_cast<int>(job.part), row);
    }
    // A null buffer means StopThreads or a cancel ended the wait; a block won just before a cancel
    // is given back.
    if (buffer == nullptr || m_cancelled.load()) {
      if (buffer != nullptr) ReleaseBuffer(static_cast<int>(job.part));
      WakeOnCancel(stream);
      return;
    }
    HttpRequest request;
    request.url = url;
    request.range = job.range;
    request.config = m_config;
    long code = kHttpNoReply;
    bool delivered = false;
    // Every attempt refetches the whole range into the same block; a cancel stops further
    // attempts.
    for (int attempt = 1; attempt <= kAttempts && !m_cancelled.load(); ++attempt) {
      const HttpReply reply = HttpClient::GetInto(request, buffer, m_blockSize);
      code = reply.code;
      const std::string problem =
          reply.Replied() ? CheckReply(reply, job, m_fileSize) : std::string("No response from server");
      if (problem.empty()) {
        delivered = true;
        break;
      }
      std::cerr << stage << ": Warning: " << problem << " for partid " << job.part << ", retrying..." << std::endl;
      PauseAfterAttempt(attempt);
    }
    if (delivered) {
      // Only part m_partCount is flagged last; the stage thread takes that flag as the end of the
      // file.
      callback(static_cast<int>(job.part), buffer, job.length, job.part == m_partCount);
      continue;
    }
    ReleaseBuffer(static_cast<int>(job.part));
    if (m_cancelled.load()) {
      WakeOnCancel(stream);
      return;
    }
    // A part that failed every attempt gets one more round unless the server answered 401 or 403:
    // it goes to the front of the list with requeue cleared, so any thread may take it next, and a
    // second failure ends the download.
    if (code != kHttpUnauthorized && code != kHttpForbidden && job.requeue) {
      job.requeue = false;
      MutexLock lock(m_jobMutex);
      m_jobs.push_front(job);
      continue;
    }
    FailDownload(stream, code, "ERROR: Too many retries for partid " + std::to_string(job.part));
    return;
  }
}

// A thread that leaves a cancelled job wakes the stage thread, which may wait
// for a part that no thread will fetch now.
void HttpDownloadProcessor::WakeOnCancel(AwsHttpStream& stream) {
  // Signals the stream once per stage, and not after FailDownload, which has signalled already.
  if (m_failed.load() || m_wakeAllSent.exchange(true)) return;
  stream.SignalError(Stream::kCancelled, "", "Download cancelled");
}

// m_wakeAll, set under the buffer lock, releases threads waiting in AcquireBuffer; the join must
// follow before the stream on the stage's stack goes away.
void HttpDownloadProcessor::StopThreads(std::vector<PooledThread>& threads) {
  {
    MutexLock lock(m_bufferMutex);
    m_wakeAll = true;
    m_bufferCond.NotifyAll();
  }
  for (auto& t : threads) t.join();
  threads.clear();
}

// Runs once every part is back: asserts each block is free, then frees the memory so the next file
// allocates blocks of its own m_blockSize.
void HttpDownloadProcessor::FreeAllBlocks() {
  MutexLock lock(m_bufferMutex);
  for (uint32_t row = 0; row < m_blocks.size(); ++row) {
    for (uint32_t i = 0; i < m_blocks[row].size(); ++i) {
      PIPE_ASSERT(kAwsUnit, 1480, m_blocks[row][i].free, "http_buffer_free", "ERROR: Buffer not freed ", row, ",",
                  i);
      m_blocks[row][i].memory.reset();
    }
  }
  m_bufferMap.clear();
}

// Needs the produce buffer manager and adds rows when the thread count grew after
// ConfigureBuffers. One stream serves every file of the input in turn.
int32_t HttpDownloadProcessor::MainLoop() {
  PIPE_ASSERT(kAwsUnit, 1400, m_bufmgr != nullptr, "m_bufmgr != nullptr");
  {
    MutexLock lock(m_bufferMutex);
    if (m_blocks.size() < m_numThreads) SizeRows(m_numThreads);
  }
  AwsHttpStream stream(GetName(), "");
  if (m_sleeper) stream.SetSleeper(m_sleeper);
  std::string url;
  job_desc desc;
  while (Consume(url, desc)) {
    // An empty wakeup job carries no file and only rouses the loop.
    if (url.empty() && (desc.flags & JOB_FLAG_WAKEUP) != 0) continue;
    RunJob(url, desc, stream);
  }
  return 0;
}

// Fetches one URL: checks it and its range, starts the workers, then on this thread receives parts
// in turn, repacks and produces them, and finally judges the outcome.
void HttpDownloadProcessor::RunJob(const std::string& url, const job_desc& desc, AwsHttpStream& stream) {
  const int type = FileUtils::GetHostType(url);
  if (type != FileUtils::kHostHttp && type != FileUtils::kHostHttps) {
    PIPE_FAIL(kAwsUnit, 1420, "URL ", HttpClient::Masked(url), " is not an HTTP file");
  }
  uint64_t start = 0;
  uint64_t end = 0;
  if ((desc.flags & JOB_FLAG_RANGE) != 0) {
    start = desc.rangeStart;
    end = desc.rangeEnd;
    // With JOB_FLAG_RANGE the range is rangeStart up to, not including, rangeEnd, and it must not
    // be empty.
    if (start >= end) {
      PIPE_FAIL(kAwsUnit, 1430, "File ", HttpClient::Masked(url), " has an invalid range ", start, "-", end);
    }
  }
  Initialize(url, start, end);
  // One configuration (and one round of its log lines) per file.
  m_config = std::make_shared<const ClientConfiguration>(CloudServices::GetAwsClientConfiguration());
  const bool jobLast = (desc.flags & JOB_FLAG_LAST) != 0;

  std::string directory;
  std::string filename;
  const int peerType = FileUtils::GetHostTypeAndPath(url, directory, filename);
  stream.SetPeerName(peerType > 0 ? (directory.empty() ? filename : directory + "/" + filename)
                                  : HttpClient::Masked(url));
  const auto t0 = Clock::now();
  DataProcessorLogger::LogStart(stream.PeerName());

  DataBufferWriter writer(m_bufmgr);
  const std::string peer = stream.PeerName();
  const PartCallback callback = [&stream, peer](int part, void* data, size_t size, bool last) {
    stream.AddBuffer(part, data, size, last);
    DataProcessorLogger::LogBuffer(peer, static_cast<uint32_t>(size), part);
  };
  std::vector<PooledThread> threads;
  {
    MutexLock lock(m_bufferMutex);
    // Cleared per file, so AcquireBuffer hands out blocks again after the previous file's
    // StopThreads.
    m_wakeAll = false;
  }

  Progress progress(GetName() + ": ", "received", t0);
  uint64_t total = 0;
  // An empty file has no parts: it starts at its end and no thread is started.
  bool endReached = m_partCount == 0;
  bool stopped = false;
  try {
    // No more threads than parts: a small file is one part, and every idle
    // thread would still cost its stack.
    const uint32_t threadCount = static_cast<uint32_t>(std::min<int64_t>(m_numThreads, m_partCount));
    for (uint32_t i = 0; i < threadCount; ++i) {
      try {
        threads.emplace_back([this, &callback, &url, i, &stream] { DownloadThread(callback, url, i, stream); });
      } catch (const std::system_error& e) {
        PIPE_FAIL(kAwsUnit, 1440, "Can't start a download thread for ", HttpClient::Masked(url), ": ",
                  e.code().message());
      }
    }
    while (!endReached) {
      // Only a cancel from outside stops the workers here; m_failed tells it apart from a worker's
      // failure.
      if (m_cancelled.load() && !m_failed.load()) {
        StopThreads(threads);
        stream.SetErrorState(Stream::kCancelled);
        stopped = true;
        break;
      }
      int part = 0;
      uint8_t* data = nullptr;
      size_t size = 0;
      bool eof = false;
      if (!stream.ReceiveBuffer(part, data, size, eof)) {
        stopped = true;
        break;
      }
      progress.Step(total);
      const unsigned char* src = data;
      size_t count = size;
      // WriteData takes bytes from src and count and returns a buffer only when one is full; e.g.
      // a 5 MiB part into an empty writer with 1 MiB buffers gives five produces. LAST goes only
      // on the buffer that ends the final part of a job flagged last.
      while (count > 0 && writer.IsActive()) {
        ByteDataBuffer* full = writer.WriteData(src, count);
        if (full == nullptr) continue;
        const bool last = jobLast && eof && count == 0;
        Produce(full, job_desc{last ? JOB_FLAG_LAST : 0u, 0, 0});
      }
      // Setting m_cancelled makes the workers stop at their next check.
      if (!writer.IsActive()) m_cancelled = true;  // the manager was cancelled
      total += size;
      progress.Add(size);
      stream.ReturnBuffer(part, data, size);
      // Freeing the block lets its row's thread fetch another part.
      ReleaseBuffer(part);
      endReached = eof;
    }
  } catch (...) {
    // The threads under way stop at their next attempt rather than retry on.
    m_failed = true;
    // After both flags are set, the workers are joined, blocks of parts left in the stream are
    // freed and the partial buffer is released before the error goes on.
    m_cancelled = true;
    StopThreads(threads);
    for (int part : stream.DropRecords()) ReleaseBuffer(part);
    if (ByteDataBuffer* partial = writer.FlushData()) partial->Release();
    throw;
  }
  StopThreads(threads);
  // Parts fetched after the failure still wait in the stream: their blocks
  // are free once their records are dropped.
  for (int part : stream.DropRecords()) ReleaseBuffer(part);
  ByteDataBuffer* partial = writer.FlushData();
  // The trailing partial buffer is produced only when the last part arrived, nothing stopped the
  // loop and the stream reports no error; otherwise it is released.
  const bool ok = endReached && !stopped && stream.GetErrorState() == Stream::kOk;
  if (ok) {
    if (partial == nullptr && jobLast && total == 0) {
      // An empty file is an empty stream; its end still reaches the consumer.
      partial = m_bufmgr->GetBuffer();
      // GetBuffer may give null, and then nothing is produced.
      if (partial != nullptr) partial->m_size = 0;
    }
    if (partial != nullptr) Produce(partial, job_desc{jobLast ? JOB_FLAG_LAST : 0u, 0, 0});
  } else if (partial != nullptr) {
    partial->Release();
  }
  FreeAllBlocks();
  // A cancel from outside ends this file without a message or an error.
  if (m_cancelled.load() && !m_failed.load()) return;  // cancelled from outside: ends quietly
  if (!ok) PIPE_FAIL(kAwsUnit, 1520, "HTTP download failed for ", HttpClient::Masked(url));
  std::cout << "HTTP stream " << GetName() << " OK, received " << total << "B in " << Summary(total, t0) << "\n";
}

}  // namespace infra
