/*
 * Implements the two local AIO stages on top of AioQueue. The read stage takes a path per job and
 * splits the file or range into buffer-size parts. It keeps at most the pool's capacity of reads
 * outstanding and produces each part as the stream hands it back. The write stage writes each
 * incoming buffer at a running offset and produces a buffer only after its write completed, in
 * arrival order, through a pending queue. Each main loop builds its own pool, plus a guard object
 * so that every exit, including an exception, waits for the requests, releases the held buffers
 * and closes the file.
 */
#include "infra/pipeline/aio_stages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>

#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/internal/progress.h"
#include "infra/pipeline/transfer_log.h"
#include "infra/storage/file_utils.h"
#include "infra/util/vardex_run_log.h"

namespace infra {

using pipeline_internal::kAioUnit;

namespace {

using pipeline_internal::Clock;
using pipeline_internal::Progress;
using pipeline_internal::Summary;

void FillRequest(iorequest_t* req, int fd, uint64_t offset, uint64_t count, ByteDataBuffer* buf, int part,
                 AioQueue* pool) {
  *req = iorequest_t{};
  std::memset(&req->cb, 0, sizeof req->cb);
  req->cb.aio_fildes = fd;
  req->cb.aio_offset = static_cast<off_t>(offset);
  req->cb.aio_nbytes = count;
  req->cb.aio_buf = buf->m_data;
  // The pool's completion thread watches the request; no signal is sent.
  req->cb.aio_sigevent.sigev_notify = SIGEV_NONE;
  req->buffer = buf;
  req->part = part;
  req->queue = pool;
}

}  // namespace

// ---------------------------------------------------------------- stream

AioReadStream::AioReadStream(const std::string& stageName, const std::string& peerName)
    : Stream(stageName, peerName) {}

AioReadStream::~AioReadStream() = default;

// Only the part's record is dropped; the buffer is not released, because the caller produces it
// on.
void AioReadStream::ReturnBuffer(int part, void* /*data*/, size_t /*size*/) {
  MutexLock lock(m_mutex);
  bufdesc record;
  if (!TakeRecord(part, record)) {
    lock.Unlock();
    PIPE_FAIL(kAioUnit, 1030, "Buffer ", part, " not found");
  }
}

// Records are taken under the lock and their buffers released outside it; records holding null
// data count for nothing.
size_t AioReadStream::ReleaseRecordedBuffers() {
  std::vector<ByteDataBuffer*> buffers;
  {
    MutexLock lock(m_mutex);
    bufdesc record;
    for (int part : RecordedParts()) {
      if (TakeRecord(part, record) && record.data != nullptr) {
        buffers.push_back(static_cast<ByteDataBuffer*>(record.data));
      }
    }
  }
  for (ByteDataBuffer* buf : buffers) buf->Release();
  return buffers.size();
}

// ---------------------------------------------------------------- read stage

AioReadProcessor::AioReadProcessor(const std::string& name)
    : StringDataProcessor(name), m_calls(&SystemAioCalls()) {
  SetInputDepth(kInputDepth);
}

AioReadProcessor::~AioReadProcessor() = default;

AioReadProcessor& AioReadProcessor::SetNumThreads(uint32_t n) {
  // 0 selects kDefaultThreads.
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

AioReadProcessor& AioReadProcessor::SetAioCalls(AioCalls& calls) {
  m_calls = &calls;
  return *this;
}

AioReadProcessor& AioReadProcessor::SetRetrySleeper(Stream::Sleeper sleeper) {
  m_sleeper = std::move(sleeper);
  return *this;
}

int32_t AioReadProcessor::MainLoop() {
  PIPE_ASSERT(kAioUnit, 1100, m_bufmgr != nullptr, "m_bufmgr != nullptr");
  // A non-blocking pool lets Get return null when all requests are out, so ReadJob can choose
  // between receiving parts and waiting.
  AioQueue pool(m_numThreads, false, *m_calls);
  std::string path;
  job_desc desc;
  while (Consume(path, desc)) {
    // A wake-up without a path carries no job.
    if (path.empty() && (desc.flags & JOB_FLAG_WAKEUP) != 0) continue;
    ReadJob(pool, path, desc);
  }
  return 0;
}

void AioReadProcessor::ReadJob(AioQueue& pool, const std::string& path, const job_desc& desc) {
  const bool ranged = (desc.flags & JOB_FLAG_RANGE) != 0;
  const bool jobLast = (desc.flags & JOB_FLAG_LAST) != 0;
  const uint64_t start = ranged ? desc.rangeStart : 0;
  if (!FileUtils::FileExistsLocal(path)) PIPE_FAIL(kAioUnit, 1120, "File ", path, " doesn't exist");
  const uint64_t fileSize = FileUtils::FileSizeLocal(path);
  // A range ends inside the file: bytes past its end do not exist.
  const uint64_t end = ranged ? std::min(desc.rangeEnd, fileSize) : fileSize;
  if (end < start || (ranged && desc.rangeEnd < desc.rangeStart)) {
    PIPE_FAIL(kAioUnit, 1126, "File ", path, " has an invalid range ", start, "-", end);
  }
  const auto t0 = Clock::now();
  uint64_t total = 0;
  if (end == start) {
    // An empty file or range is an empty stream; its end still reaches the
    // consumer, as an empty buffer flagged last.
    if (jobLast) {
      ByteDataBuffer* marker = m_bufmgr->GetBuffer();
      if (marker != nullptr) {
        marker->m_size = 0;
        Produce(marker, job_desc{JOB_FLAG_LAST, 0, 0});
      }
    }
    VardexRunLog::Instance()->log(("Streaming " + path + " OK, received 0B in " + Summary(0, t0)).c_str(), false,
                                  false);
    return;
  }

  std::string directory;
  std::string peer;
  FileUtils::GetPathAndFilename(path, directory, peer);
  AioReadStream stream(GetName(), peer);
  if (m_sleeper) stream.SetSleeper(m_sleeper);
  const int fd = AioOpen(path, stream, O_RDONLY);
  if (fd < 0) {
    const int err = errno;
    PIPE_FAIL(kAioUnit, 1150, "File ", path, " can't be opened: ", std::strerror(err));
  }
  // Every way out of the job waits for its reads, gives back the buffers of
  // parts not produced and closes the file.
  struct JobEnd {
    AioQueue& pool;
    AioReadStream& stream;
    int fd;
    bool armed = true;
    ~JobEnd() {
      if (!armed) return;
      pool.WaitAllFree();
      stream.ReleaseRecordedBuffers();
      ::close(fd);
    }
  } jobEnd{pool, stream, fd};

  DataProcessorLogger::LogStart(peer);
  const uint32_t bufSize = m_bufmgr->BufferSize();
  const uint32_t inFlightLimit = pool.Capacity();
  Progress progress(peer + ": ", "received", t0);
  int nextPart = 1;
  int received = 0;
  uint64_t nextOffset = start;
  while (!stream.EofDelivered()) {
    if (m_cancelled.load()) {
      // Outstanding reads are waited for first, because their stream and buffers live in this
      // frame.
      pool.WaitAllFree();
      stream.SetErrorState(Stream::kCancelled);
      break;
    }
    // Submit while requests are free, at most n parts outstanding. With parts
    // outstanding the stage never waits for a buffer (those parts may hold
    // the last ones); with none it waits for a request and a buffer.
    bool stopJob = false;
    while (nextOffset < end) {
      // Parts 1 to nextPart-1 were submitted. With capacity 4, nextPart 6 and 2 received, 3 are
      // outstanding and one more may be submitted.
      const int outstanding = nextPart - 1 - received;
      if (outstanding >= static_cast<int>(inFlightLimit)) break;
      iorequest_t* req = pool.Get();
      if (req == nullptr) {
        if (outstanding > 0) break;
        req = pool.GetWaiting();  // the last part's request is on its way back
      }
      ByteDataBuffer* buf = outstanding > 0 ? m_bufmgr->TryGetBuffer() : m_bufmgr->GetBuffer();
      if (buf == nullptr) {
        pool.Put(req);
        // A cancelled manager gives no more buffers: the job ends as if the
        // stage were cancelled.
        if (m_bufmgr->IsCancelled()) stopJob = true;
        break;
      }
      // With bufSize 4096, nextOffset 8192 and end 10000, count is 1808, and the part is flagged
      // last because 8192 + 4096 reaches 10000.
      const uint64_t count = std::min<uint64_t>(nextOffset + bufSize, end) - nextOffset;
      FillRequest(req, fd, nextOffset, count, buf, nextPart, &pool);
      req->rdstream = &stream;
      req->last = nextOffset + bufSize >= end;
      // A direct submission gets no retries: its buffer and request are returned before raising.
      if (m_calls->Read(&req->cb) < 0) {
        const int err = errno;
        buf->Release();
        pool.Put(req);
        PIPE_FAIL(kAioUnit, 1200, "AIO read failed for part ", nextPart, ", offset ", nextOffset, ", size ", count,
                  ": ", std::strerror(err));
      }
      pool.Track(req);
      ++nextPart;
      nextOffset += count;
    }
    if (stopJob) {
      pool.WaitAllFree();
      stream.SetErrorState(Stream::kCancelled);
      break;
    }

    int part = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    bool last = false;
    // A false result with a part of 0 or more loops back to submit more. A negative part makes the
    // stage wait for every read, raise any stored failure, stop on the last part, or else ask the
    // stream for a retry.
    if (!stream.ReceiveBuffer(part, data, size, last)) {
      if (part >= 0) continue;
      pool.WaitAllFree();
      const std::string failure = pool.Failure();
      if (!failure.empty()) PIPE_FAIL(kAioUnit, 1220, failure);
      if (last) break;
      if (stream.Retry()) continue;
      PIPE_FAIL(kAioUnit, 1225, "AIO read download failed for ", peer);
    }
    ++received;
    // The data pointer is the ByteDataBuffer itself, which AioCompletion recorded on the stream.
    auto* buf = reinterpret_cast<ByteDataBuffer*>(data);
    progress.Step(total);
    // The record is dropped before Produce, so ReleaseRecordedBuffers does not release a buffer
    // that was already handed on.
    stream.ReturnBuffer(part, data, size);
    // LAST is passed on only when the job is the last one and this part ends it.
    Produce(buf, job_desc{jobLast && last ? JOB_FLAG_LAST : 0u, 0, 0});
    total += size;
    progress.Add(size);
  }

  pool.WaitAllFree();
  stream.ReleaseRecordedBuffers();
  VardexRunLog::Instance()->log(
      ("Streaming " + path + " OK, received " + std::to_string(total) + "B in " + Summary(total, t0)).c_str(), false,
      false);
  jobEnd.armed = false;
  AioClose(fd, stream);
}

// ---------------------------------------------------------------- write stage

AioWriteProcessor::AioWriteProcessor(const std::string& name)
    : BufferWriteProcessor(name), m_calls(&SystemAioCalls()) {
  SetInputDepth(kInputDepth);
}

AioWriteProcessor::~AioWriteProcessor() = default;

AioWriteProcessor& AioWriteProcessor::SetNumThreads(uint32_t n) {
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

bool AioWriteProcessor::SetOutput(const std::string& path) {
  m_output = path;
  return true;
}

AioWriteProcessor& AioWriteProcessor::SetAioCalls(AioCalls& calls) {
  m_calls = &calls;
  return *this;
}

AioWriteProcessor& AioWriteProcessor::SetRetrySleeper(Stream::Sleeper sleeper) {
  m_sleeper = std::move(sleeper);
  return *this;
}

AioWriteProcessor& AioWriteProcessor::SetFinishWaitMsForTesting(int ms) {
  m_finishWaitMs = ms;
  return *this;
}

int32_t AioWriteProcessor::MainLoop() {
  // A blocking pool makes Get wait for a free request, so the assertion after Get holds.
  AioQueue pool(m_numThreads, true, *m_calls);
  const auto t0 = Clock::now();
  if (m_output.empty()) PIPE_FAIL(kAioUnit, 1300, "No output file specified");
  AioReadStream stream("aiotxstream", m_output);
  if (m_sleeper) stream.SetSleeper(m_sleeper);
  DataProcessorLogger::LogStart(m_output);
  const int fd = AioOpen(m_output, stream, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    const int err = errno;
    PIPE_FAIL(kAioUnit, 1310, "File ", m_output, " can't be opened: ", std::strerror(err));
  }

  // Buffers whose writes were submitted, in arrival order; each is handed on
  // once its write has completed, never earlier.
  struct Pending {
    int part;
    ByteDataBuffer* buf;
    job_desc desc;
  };
  std::deque<Pending> pending;
  struct FileEnd {
    AioWriteProcessor& stage;
    AioQueue& pool;
    std::deque<Pending>& pending;
    int fd;
    bool armed = true;
    ~FileEnd() {
      if (!armed) return;
      pool.WaitAllFree();
      for (const Pending& p : pending) p.buf->Release();
      stage.ReturnJobBuffers();
      ::close(fd);
    }
  } fileEnd{*this, pool, pending, fd};

  // Only a leading run of completed parts is produced. If parts 3 and 4 are done but 2 is not,
  // nothing moves until 2 completes; then 2, 3 and 4 go on in order.
  auto handOn = [&] {
    while (!pending.empty() && pool.TakeCompleted(pending.front().part)) {
      const Pending p = pending.front();
      pending.pop_front();
      Produce(p.buf, p.desc);
    }
  };
  auto raiseFailure = [&] {
    const std::string failure = pool.Failure();
    if (!failure.empty()) PIPE_FAIL(kAioUnit, 1340, failure);
  };

  Progress progress(m_output + ": ", "transmitted", t0);
  uint64_t offset = 0;
  uint64_t total = 0;
  int prevPart = 0;
  for (;;) {
    handOn();
    raiseFailure();
    // With no job waiting, the oldest write is waited for, so that buffers
    // go back to producers that may be waiting for them.
    while (!pending.empty() && !m_jobqueue->InUse() && !m_cancelled.load()) {
      pool.WaitCompleted(pending.front().part);
      raiseFailure();
      handOn();
    }
    ByteDataBuffer* buf = nullptr;
    job_desc desc;
    if (!Consume(buf, desc)) break;
    if (m_cancelled.load()) {
      ReturnJobBuffers();
      if (buf != nullptr) buf->Release();
      break;
    }
    const bool last = (desc.flags & JOB_FLAG_LAST) != 0;
    uint32_t size = 0;
    if (buf != nullptr) {
      // Part numbers advance for every buffer and empty part, so they match the completion records
      // that handOn looks for.
      const int part = prevPart + 1;
      size = buf->m_size;
      DataProcessorLogger::LogBuffer(m_output, size, part);
      iorequest_t* req = pool.Get();
      PIPE_ASSERT(kAioUnit, 1370, req != nullptr, "aioptr");
      FillRequest(req, fd, offset, size, buf, part, &pool);
      req->wrstream = &stream;
      req->last = last;
      // The buffer enters pending before submission. If submitting raises, the request goes back
      // and FileEnd releases the buffer with the other pending ones.
      pending.push_back(Pending{part, buf, desc});
      try {
        (void)AioReadWrite(req, stream, 1);
      } catch (...) {
        pool.Put(req);
        throw;
      }
      offset += size;
      prevPart = part;
    } else if ((desc.flags & JOB_FLAG_WAKEUP) != 0) {
      // A wake-up without a buffer asks the stream for a retry; if it is refused, the buffer
      // manager is cancelled and the held job buffers are returned.
      if (stream.Retry()) continue;
      if (m_bufmgr) m_bufmgr->Cancel();
      ReturnJobBuffers();
      break;
    } else {
      // An empty part is recorded on the stream without any write and gets no pending entry.
      const int part = prevPart + 1;
      DataProcessorLogger::LogBuffer(m_output, 0, part);
      stream.AddBuffer(part, nullptr, 0, last);
      prevPart = part;
    }
    progress.Step(total);
    total += size;
    progress.Add(size);
    if (last) break;
  }

  // By the time every request is free, each finished write has marked its part, so the handOn that
  // follows produces the remaining pending buffers in order.
  if (!pool.PollAllFree(m_finishWaitMs)) PIPE_FAIL(kAioUnit, 1400, "AIOTX: write(s) still in flight");
  raiseFailure();
  handOn();
  fileEnd.armed = false;
  AioClose(fd, stream);
  // The stream's state is checked after the file is closed, so an error marked during a completion
  // or a retry still fails the upload.
  if (stream.GetErrorState() != Stream::kOk) PIPE_FAIL(kAioUnit, 1410, "AIO upload failed for ", m_output);
  std::cout << "Streaming " << m_output << " OK, sent " << total << "B in " << Summary(total, t0) << std::endl;
  return 0;
}

}  // namespace infra
