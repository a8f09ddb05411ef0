// IoFileReader: streams one input file, or the byte range [start, end) of
// it, into a BufferQueue, so that the consumer never waits for storage.
//
// Reading starts in the constructor and runs on its own: for a local file an
// AsyncIo engine reads ahead into the pool's buffers and a small reader
// thread (16 KiB stack) puts each filled buffer into the queue in file
// order, the final one with the last flag. A start of 0 reads the whole file;
// a non-zero start with end 0 reads from start to the end of the file.
// Web locations (http://, https://), S3 objects (s3://) and Azure blobs are
// read by a download stage of the streaming pipeline ("rdrhttp", "rdrs3" or
// "rdraz", 4 threads, parts of 8 MiB) whose delivered parts are copied into
// the queue's buffers on the stage's thread; a byte range is fetched as that
// range only. The stage runs inline on a reader thread with a pooled stack
// (as the local reader thread), so a consumer of hundreds of remote files at
// once holds no default-sized stage stacks. A download that fails for good ends the stream like a read
// failure (below) and the queue carries the stage's error
// (BufferQueue::StreamError), which the consumer reports as an error of its
// run. A path whose kind is unknown fails like any other open failure, as
// does local input while VardexOptions::linuxnative_asio_input is on.
// Every failure during construction is raised as a VardexException with the
// message "Could not open file <path>: <system error text>" (or "Unknown
// exception"); a reader whose construction failed does not exist. A reader
// that cannot start for lack of resources (its thread, its buffers, its job
// on the pool) raises ReaderStartError instead, "Could not start reading
// <path>: <reason>": nothing is wrong with the file, so callers must not
// take it for a missing or damaged one.
//
// Ownership: the reader owns the download stage of a web location and the pool and the queue it created itself; a
// caller's queue must draw its buffers from the caller's pool. The consumer
// frees each buffer through the queue. A consumer that stops early calls
// Exit() first (the queue then frees every buffer still arriving and a
// download stage is cancelled); the destructor joins the reader thread (on
// which a download stage runs) and frees what the reader owns.
//
// A read failure after construction (an I/O error, a file that shrank) is
// reported where it is raised and ends the stream early: the final item is
// then an empty buffer with the last flag and the tag kReadFailedTag, so a
// consumer can tell a failed stream from a complete one.
//
// Pooled reading: a local file read for a caller that passes a ThreadPool
// (the last constructor) has neither the read-ahead engine nor the reader
// thread: once opened, exactly as above, it is read as one job of that pool,
// with plain positioned reads straight into the queue's buffers. Readers of
// many files then share the pool's few threads instead of starting two each.
// The job blocks only on the queue's pool, so the queue's consumer must
// never wait for another reader of the same pool (an output function on the
// producer's thread that frees each buffer qualifies); a pulling consumer
// that reads several files in turn could otherwise wait for a job that
// cannot start. A read failure ends the stream as above (it is raised, and
// so reported, on the pool's thread). The pool must outlive the reader; the
// destructor waits for the job to end. Web locations, S3 objects and Azure
// blobs read for such a caller run their download stage inline, as the
// pool's job (its download threads are the stage's own): the pool's size
// bounds the downloads under way, whatever the number of files, and so the
// threads and buffers they hold. A download that fails for good ends the
// stream as without a pool.
//
// Threads: any one consumer thread; Exit from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "infra/public/mutex.h"
#include "infra/util/pooled_thread.h"
#include "infra/util/vardex_exception.h"

class AsyncIo;
class BufferPool;
class BufferQueue;
class ThreadPool;

namespace infra {
class DataProcessor;
}

class ReaderStartError : public VardexException {
 public:
  explicit ReaderStartError(const std::string& message) : VardexException(message) {
    m_classname = "ReaderStartError";
  }
};

class IoFileReader {
 public:
  IoFileReader(const std::string& path, unsigned count, unsigned long size, unsigned long start,
               unsigned long end);
  IoFileReader(const std::string& path, unsigned count, unsigned long size);
  IoFileReader(const std::string& path, BufferPool* pool);
  IoFileReader(const std::string& path, BufferQueue* queue, BufferPool* pool);
  IoFileReader(const std::string& path, BufferPool* pool, unsigned long start, unsigned long end);
  IoFileReader(const std::string& path, BufferQueue* queue, BufferPool* pool, unsigned long start,
               unsigned long end);
  // Reads a local file on a job of `readers` (see Pooled reading above).
  IoFileReader(const std::string& path, BufferQueue* queue, BufferPool* pool, unsigned long start,
               unsigned long end, ThreadPool* readers);
  ~IoFileReader();
  IoFileReader(const IoFileReader&) = delete;
  IoFileReader& operator=(const IoFileReader&) = delete;

  // Tag of the final, empty item of a stream that ended in a read failure.
  static constexpr int64_t kReadFailedTag = -1;

  BufferQueue* GetBufferQueue() const { return m_bq; }
  // Stops the engine and aborts the queue; for a consumer that gives up.
  void Exit();

  // Body of the local reader thread.
  static void dedicated_read_thread_for_file(AsyncIo* engine, BufferQueue* queue);

  // Test seam: run at the start of every reader's construction (null: none);
  // what it raises is handled as a failure of the construction at that point
  // (std::bad_alloc or std::system_error stand for a start that lacks
  // resources). Set before readers are made, from one thread.
  static void SetStartHookForTesting(void (*hook)());

  // Raises ReaderStartError for path with the reason, for a reader's
  // resources that its caller fails to allocate.
  [[noreturn]] static void RaiseStartError(const std::string& path, const std::string& reason);

 private:
  void init(const std::string& path, unsigned long start, unsigned long end);
  void initLocal(const std::string& path, unsigned long start, unsigned long end);
  void initRemote(const std::string& path, int hostType, unsigned long start, unsigned long end);
  void Release();
  // Starts body as the pool's job; the reader's release waits for its end.
  void StartPooledJob(std::function<void()> body);
  // The job of a local file: reads [start, end) into the queue's buffers.
  void PooledRead(const std::string& path, uint64_t start, uint64_t end);
  // Starts m_readThread (a pooled stack); a failure is an open failure.
  void StartReadThread(const std::string& path, std::function<void()> body);
  // Runs the download stage of a remote file inline (the pool's job or the
  // reader thread).
  void RunDownload(infra::DataProcessor& stage);
  // Reads exactly n bytes at offset; raises (and so reports) a failure.
  void ReadAt(const std::string& path, uint8_t* buf, uint64_t n, uint64_t offset) const;
  void WaitForPooledRead() EXCLUDES(m_jobMutex);

  int m_fd = -1;
  std::unique_ptr<AsyncIo> m_scanner;
  BufferPool* m_pool = nullptr;
  bool m_ownsPool = false;
  bool m_ownsQueue = false;
  infra::PooledThread m_readThread;  // the local reader thread, or the thread of a remote file's download stage
  std::unique_ptr<BufferQueue*> m_bqSlot;
  BufferQueue* m_bq = nullptr;
  std::unique_ptr<BufferQueue> m_ownedQueue;
  std::unique_ptr<BufferPool> m_ownedPool;
  std::shared_ptr<infra::DataProcessor> m_processor;  // the download stage of a remote file
  std::string m_startFailure;  // why the reader's thread or job did not start; empty otherwise
  ThreadPool* m_readers = nullptr;  // runs the read (local) or the download stage (remote) when set
  std::atomic<bool> m_exitRequested{false};  // Exit was called: the job stops reading
  infra::Mutex m_jobMutex;
  infra::CondVar m_jobEnded;
  bool m_jobRunning GUARDED_BY(m_jobMutex) = false;
};
