// The request layer under the local asynchronous file stages (aio_stages.h):
// a fixed pool of POSIX asynchronous I/O requests per stage main loop, the
// open / submit / close helpers that record their failures on the transfer's
// stream and in the transfer log, and the completion path.
//
// Completion: every pool runs one completion thread that waits for its
// in-flight requests (aio_suspend) and handles each finished one there: it
// checks the result, asks the stream for a retry and resubmits a short or
// failed transfer, or records the finished part, and then gives the request
// back to the pool, in that order. Nothing runs in signal context, so the
// completion path may take locks and sleep through the stream's back-off.
// A failure found there ("AIORX ..."/"AIOTX ...", a refused resubmission,
// "Invalid configuration") is stored in the pool (first one wins) and wakes
// the stage, which raises it on its own thread.
//
// The system calls go through an AioCalls object, so tests can put short
// transfers, refused submissions and failing completions in between.
//
// Lifetimes: a request's buffer and stream must stay valid until the request
// is back in the pool; the pool must outlive its requests (its destructor
// requires every request back, else the process ends with "IO requests
// still in flight"). Pool operations are thread-safe.
#pragma once

#include <aio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/stream.h"
#include "infra/public/mutex.h"

namespace infra {

// The POSIX AIO calls; the defaults call the system.
class AioCalls {
 public:
  virtual ~AioCalls();
  virtual int Read(struct aiocb* cb);
  virtual int Write(struct aiocb* cb);
  virtual int Error(const struct aiocb* cb);
  virtual ssize_t Return(struct aiocb* cb);
  virtual int Suspend(const struct aiocb* const list[], int n, const struct timespec* timeout);
};

// The process's shared system-call object.
AioCalls& SystemAioCalls();

class AioQueue;

struct iorequest_t {
  struct aiocb cb;                  // descriptor, buffer, count, offset
  ByteDataBuffer* buffer = nullptr;  // read into / written from
  int part = 0;                     // 1-based part of the transfer
  Stream* rdstream = nullptr;       // set for a read
  Stream* wrstream = nullptr;       // set for a write
  bool last = false;                // the part reaches the end of the transfer
  AioQueue* queue = nullptr;        // the pool it belongs to
};

class AioQueue {
 public:
  // n requests, all free. A blocking pool's Get waits for a free request.
  AioQueue(uint32_t n, bool blocking, AioCalls& calls = SystemAioCalls());
  ~AioQueue();
  AioQueue(const AioQueue&) = delete;
  AioQueue& operator=(const AioQueue&) = delete;

  // A free request, or null (non-blocking pool with none free).
  [[nodiscard]] iorequest_t* Get();
  // Waits for a free request whatever the pool's kind.
  [[nodiscard]] iorequest_t* GetWaiting();
  void Put(iorequest_t* req);

  // A request was submitted: the completion thread now watches it.
  void Track(iorequest_t* req);

  // Waits until every request is free.
  void WaitAllFree();
  // Polls every millisecond until every request is free; false when more
  // than limitMs passed without a completion-path back-off: the count stands
  // still while a back-off is under way and restarts when it ends.
  [[nodiscard]] bool PollAllFree(int limitMs);
  [[nodiscard]] bool AllFree();

  // Writes completed (write requests mark their part before going back).
  [[nodiscard]] bool TakeCompleted(int part);
  // Waits until the part's write completed or a failure was stored.
  void WaitCompleted(int part);

  void SetFailure(const std::string& text);
  [[nodiscard]] std::string Failure();

  AioCalls& Calls() { return m_calls; }
  [[nodiscard]] uint32_t Capacity() const { return m_n; }

 private:
  friend void AioCompletion(iorequest_t* req);
  void PutCompleted(iorequest_t* req);
  // Brackets a completion-path back-off (the stream's retry sleep).
  void BeginBackoff();
  void EndBackoff();
  void CompletionLoop();

  const uint32_t m_n;
  const bool m_blocking;
  AioCalls& m_calls;
  std::unique_ptr<iorequest_t[]> m_requests;
  Mutex m_mutex;
  CondVar m_cond;
  std::deque<iorequest_t*> m_free GUARDED_BY(m_mutex);
  std::vector<iorequest_t*> m_inflight GUARDED_BY(m_mutex);
  std::set<int> m_completed GUARDED_BY(m_mutex);
  std::string m_failure GUARDED_BY(m_mutex);
  std::chrono::steady_clock::time_point m_lastBackoff GUARDED_BY(m_mutex);
  int m_backoffsUnderWay GUARDED_BY(m_mutex) = 0;
  bool m_stop GUARDED_BY(m_mutex) = false;
  std::thread m_completionThread;
};

// Opens the path in up to 5 attempts; each failure is recorded on the stream
// and in the transfer log. Returns the descriptor, or -1. With O_CREAT the
// file is opened as an output (output_files.h): a symbolic link or anything
// but a regular file at the path is refused, and a new file gets mode 0600.
[[nodiscard]] int AioOpen(const std::string& path, Stream& stream, int flags);
// Submits the request (a read, or a write when write != 0) in up to 5
// attempts, recording each failure; the fifth raises "Part <n> to file
// <peer> failed: <reason>". Returns 0 once submitted.
int AioReadWrite(iorequest_t* req, Stream& stream, int write);
// Closes the descriptor; a failure is recorded on the stream and logged.
void AioClose(int fd, Stream& stream);

// The completion path of one finished request (run by the pool's completion
// thread).
void AioCompletion(iorequest_t* req);

}  // namespace infra
