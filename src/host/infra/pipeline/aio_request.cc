/*
 * Runs the request pool and its completion thread, and provides the open, submit and close
 * helpers. A request leaves the pool through Get or GetWaiting and is filled and submitted. Track
 * then hands it to CompletionLoop, which waits in short Suspend slices, drops each finished
 * request from the in-flight list and runs AioCompletion. AioCompletion checks the result, may
 * resubmit, and gives the request back with Put or PutCompleted. m_mutex guards the free list, the
 * in-flight list, the completed-part set, the failure text and the back-off bookkeeping, and
 * m_cond wakes every waiter on any change to them.
 */
#include "infra/pipeline/aio_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/transfer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/thread_utils.h"

namespace infra {

using pipeline_internal::FatalInDestructor;
using pipeline_internal::kAioUnit;

namespace {

// Attempts of an open or a submission before giving up; no pause between.
constexpr int kAttempts = 5;
constexpr mode_t kOutputMode = 0600;
// The completion thread looks again at least this often, so requests
// submitted while it waits are watched soon.
constexpr long kSuspendSliceNs = 5 * 1000 * 1000;

std::string ErrnoText(int err) { return std::strerror(err); }

// One submission with its attempts. Records every failed attempt; false with
// the last attempt's message after the fifth failure.
bool SubmitWithRetries(iorequest_t* req, Stream& stream, int write, std::string* failure) {
  AioCalls& calls = req->queue->Calls();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The write flag picks aio_write over aio_read; a non-negative result means the system
    // accepted the request, and it is tracked at once so the completion thread starts watching it.
    const int rc = write != 0 ? calls.Write(&req->cb) : calls.Read(&req->cb);
    if (rc >= 0) {
      req->queue->Track(req);
      return true;
    }
    // errno is saved before the message is built and logged, since those calls may change it.
    const int err = errno;
    const std::string msg =
        "Part " + std::to_string(req->part) + " to file " + stream.PeerName() + " failed: " + ErrnoText(err);
    stream.SignalError(err, "", msg);
    DataProcessorLogger::LogError(stream.PeerName(), stream.LastError());
    if (attempt == kAttempts) {
      *failure = msg;
      return false;
    }
  }
  return false;
}

}  // namespace

AioCalls::~AioCalls() = default;
int AioCalls::Read(struct aiocb* cb) { return aio_read(cb); }
int AioCalls::Write(struct aiocb* cb) { return aio_write(cb); }
int AioCalls::Error(const struct aiocb* cb) { return aio_error(cb); }
ssize_t AioCalls::Return(struct aiocb* cb) { return aio_return(cb); }
int AioCalls::Suspend(const struct aiocb* const list[], int n, const struct timespec* timeout) {
  return aio_suspend(list, n, timeout);
}

// A function-local static, built on first use and shared by every pool that takes the default.
AioCalls& SystemAioCalls() {
  static AioCalls calls;
  return calls;
}

// The requests live in one array owned by the pool, and the free list holds pointers into it, so a
// request pointer stays valid for the pool's lifetime. The completion thread starts last, after
// the free list and m_lastBackoff are set.
AioQueue::AioQueue(uint32_t n, bool blocking, AioCalls& calls)
    : m_n(n), m_blocking(blocking), m_calls(calls), m_requests(new (std::nothrow) iorequest_t[n]) {
  if (m_requests == nullptr) PIPE_FAIL(kAioUnit, 140, "IO request allocation failed");
  MutexLock lock(m_mutex);
  for (uint32_t i = 0; i < n; ++i) m_free.push_back(&m_requests[i]);
  m_lastBackoff = std::chrono::steady_clock::now();
  m_completionThread = std::thread([this] { CompletionLoop(); });
}

// allBack is sampled under the lock before stopping, and the thread is joined before any
// FatalInDestructor call, so the completion thread has ended before the pool goes away.
AioQueue::~AioQueue() {
  bool allBack;
  {
    MutexLock lock(m_mutex);
    allBack = m_free.size() == m_n;
    // m_stop alone does not end CompletionLoop: the loop returns only once the in-flight list is
    // empty, so join also waits for the requests still being watched.
    m_stop = true;
    m_cond.NotifyAll();
  }
  m_completionThread.join();
  if (!allBack) FatalInDestructor(kAioUnit, 160, "IO requests still in flight");
}

// Requests are handed out from the front and returned to the back of the free list. A blocking
// pool sleeps until Put or PutCompleted adds one.
iorequest_t* AioQueue::Get() {
  MutexLock lock(m_mutex);
  if (m_free.empty()) {
    if (!m_blocking) return nullptr;
    m_cond.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return !m_free.empty(); });
  }
  iorequest_t* req = m_free.front();
  m_free.pop_front();
  return req;
}

iorequest_t* AioQueue::GetWaiting() {
  MutexLock lock(m_mutex);
  m_cond.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return !m_free.empty(); });
  iorequest_t* req = m_free.front();
  m_free.pop_front();
  return req;
}

void AioQueue::Put(iorequest_t* req) {
  MutexLock lock(m_mutex);
  // The free list can hold at most n requests; a surplus return raises, and the lock is released
  // first.
  if (m_free.size() >= m_n) {
    lock.Unlock();
    PIPE_FAIL(kAioUnit, 190, "Too many IO requests returned");
  }
  m_free.push_back(req);
  // Notified under the lock: a waiter may destroy the pool right after.
  m_cond.NotifyAll();
}

// The part is marked completed and the request freed under one lock, so WaitCompleted or
// TakeCompleted sees the part no later than the request becomes reusable.
void AioQueue::PutCompleted(iorequest_t* req) {
  MutexLock lock(m_mutex);
  m_completed.insert(req->part);
  if (m_free.size() >= m_n) {
    lock.Unlock();
    PIPE_FAIL(kAioUnit, 190, "Too many IO requests returned");
  }
  m_free.push_back(req);
  m_cond.NotifyAll();
}

void AioQueue::Track(iorequest_t* req) {
  MutexLock lock(m_mutex);
  m_inflight.push_back(req);
  // Wakes CompletionLoop, which sleeps while the in-flight list is empty.
  m_cond.NotifyAll();
}

void AioQueue::BeginBackoff() {
  MutexLock lock(m_mutex);
  ++m_backoffsUnderWay;
}

void AioQueue::EndBackoff() {
  MutexLock lock(m_mutex);
  --m_backoffsUnderWay;
  // The end time restarts PollAllFree's count. With a limit of 100 ms and a back-off ending 80 ms
  // after the poll began, the poll gives up only after about 180 ms.
  m_lastBackoff = std::chrono::steady_clock::now();
}

void AioQueue::WaitAllFree() {
  MutexLock lock(m_mutex);
  m_cond.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return m_free.size() == m_n; });
}

bool AioQueue::AllFree() {
  MutexLock lock(m_mutex);
  return m_free.size() == m_n;
}

bool AioQueue::PollAllFree(int limitMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::chrono::steady_clock::time_point from;
    {
      MutexLock lock(m_mutex);
      if (m_free.size() == m_n) return true;
      // A write waiting out a back-off is not late: its retry follows.
      from = m_backoffsUnderWay > 0 ? std::chrono::steady_clock::now() : std::max(start, m_lastBackoff);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    if (waited.count() > limitMs) return false;
    thread_sleep_ms(1);
  }
}

bool AioQueue::TakeCompleted(int part) {
  MutexLock lock(m_mutex);
  // A recorded part can be taken once; a second call for it returns false.
  return m_completed.erase(part) != 0;
}

void AioQueue::WaitCompleted(int part) {
  MutexLock lock(m_mutex);
  // A stored failure also ends the wait, so a part whose write failed does not hold its writer
  // forever.
  m_cond.Wait(m_mutex, [this, part]() REQUIRES(m_mutex) { return m_completed.count(part) != 0 || !m_failure.empty(); });
}

void AioQueue::SetFailure(const std::string& text) {
  MutexLock lock(m_mutex);
  // Only the first failure is kept; later ones still wake the waiters so they can read it.
  if (m_failure.empty()) m_failure = text;
  m_cond.NotifyAll();
}

std::string AioQueue::Failure() {
  MutexLock lock(m_mutex);
  return m_failure;
}

void AioQueue::CompletionLoop() {
  std::vector<iorequest_t*> watched;
  std::vector<const struct aiocb*> list;
  for (;;) {
    {
      MutexLock lock(m_mutex);
      m_cond.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return m_stop || !m_inflight.empty(); });
      if (m_inflight.empty()) return;  // stopping
      // The list is copied so that Suspend and the per-request checks run without the lock,
      // leaving Track and Put free meanwhile.
      watched = m_inflight;
    }
    list.clear();
    for (iorequest_t* r : watched) list.push_back(&r->cb);
    const struct timespec slice = {0, kSuspendSliceNs};
    (void)m_calls.Suspend(list.data(), static_cast<int>(list.size()), &slice);
    for (iorequest_t* r : watched) {
      // A request still running stays in m_inflight and is watched again on the next pass.
      if (m_calls.Error(&r->cb) == EINPROGRESS) continue;
      {
        MutexLock lock(m_mutex);
        // The request leaves m_inflight before AioCompletion runs, because a resubmission there
        // Tracks the same request again and a Put lets another thread reuse it.
        m_inflight.erase(std::find(m_inflight.begin(), m_inflight.end(), r));
      }
      AioCompletion(r);
    }
  }
}

int AioOpen(const std::string& path, Stream& stream, int flags) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A file made for writing is opened as the converter's outputs are: no
    // link followed, no FIFO, private to this user.
    const int fd = (flags & O_CREAT) != 0 ? OpenOutputFile(path, flags & ~(O_WRONLY | O_CREAT), kOutputMode)
                                          : ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    const int err = errno;
    const std::string msg = "File " + stream.PeerName() + " can't be opened for write: " + ErrnoText(err);
    stream.SignalError(err, "", msg);
    DataProcessorLogger::LogError(stream.PeerName(), msg);
    // errno is restored after logging, so a caller that gets -1 reads the last attempt's error.
    errno = err;
  }
  return -1;
}

int AioReadWrite(iorequest_t* req, Stream& stream, int write) {
  PIPE_ASSERT(kAioUnit, 230, req != nullptr, "aioptr");
  std::string failure;
  // The return value is always 0: every failure raises instead.
  if (!SubmitWithRetries(req, stream, write, &failure)) PIPE_FAIL(kAioUnit, 245, failure);
  return 0;
}

void AioClose(int fd, Stream& stream) {
  if (::close(fd) == 0) return;
  const int err = errno;
  // Only a failing close is recorded, with errno and empty texts; the log then takes the stream's
  // own error text.
  stream.SignalError(err, "", "");
  DataProcessorLogger::LogError(stream.PeerName(), stream.LastError());
}

void AioCompletion(iorequest_t* req) {
  if (req == nullptr) return;  // nothing to give back
  AioQueue& pool = *req->queue;
  // A read is known by rdstream; with neither stream set, the request goes back without recording
  // any part.
  Stream* stream = req->rdstream != nullptr ? req->rdstream : req->wrstream;
  if (stream == nullptr) {
    pool.SetFailure("Invalid configuration");
    pool.Put(req);
    return;
  }
  const bool read = req->rdstream != nullptr;
  const std::string tag = read ? "AIORX" : "AIOTX";
  const std::string where = " for " + stream->PeerName() + " part " + std::to_string(req->part);
  // The failure wakes the stage, which raises it.
  auto fail = [&](const std::string& text) {
    pool.SetFailure(text);
    stream->SetErrorState(Stream::kError);
    if (read) {
      // The part will never be recorded: its buffer goes back now.
      req->buffer->Release();
      pool.Put(req);
    } else {
      pool.PutCompleted(req);
    }
  };
  AioCalls& calls = pool.Calls();
  const int status = calls.Error(&req->cb);
  if (status == EINPROGRESS) return fail(tag + " still in progress" + where);
  if (status == ECANCELED) return fail(tag + " cancelled" + where);
  const ssize_t count = calls.Return(&req->cb);
  // A short transfer or an error takes this path; for example, 1000 bytes returned for a 4096-byte
  // request. The stream's retry, which may sleep, is bracketed by Begin/EndBackoff so PollAllFree
  // does not count that time.
  if (count < 0 || static_cast<size_t>(count) != req->cb.aio_nbytes) {
    pool.BeginBackoff();
    const bool retry = stream->Retry();
    pool.EndBackoff();
    if (!retry) return fail(tag + " incomplete" + where);
    std::string failure;
    // A resubmission reuses the same offset and count; the request stays out of the pool, and
    // SubmitWithRetries tracks it again.
    if (!SubmitWithRetries(req, *stream, read ? 0 : 1, &failure)) return fail(failure);
    return;
  }
  if (read) {
    // The buffer's size is set to the bytes actually read before the stream records the part.
    req->buffer->m_size = static_cast<uint32_t>(count);
    try {
      // An InfraException from recording becomes a stored failure, because this runs on the
      // completion thread and not on the stage's thread.
      req->rdstream->AddBuffer(req->part, req->buffer, static_cast<size_t>(count), req->last);
    } catch (const InfraException& e) {
      return fail(e.what());
    }
    // The request is freed only after its part is recorded, so once the request is back, the stage
    // finds the part on the stream.
    pool.Put(req);
  } else {
    pool.PutCompleted(req);
  }
}

}  // namespace infra
