#include "vardex_api/file_io/io_file_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "infra/memory/buffer_pool.h"
#include "infra/pipeline/azure_stages.h"
#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/http_download.h"
#include "infra/pipeline/s3_download.h"
#include "infra/storage/file_utils.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/thread_pool.h"

namespace {

// The location the reader's failures name (the reader's own source).
constexpr const char* kSource = "file_io/io_file_reader";

using infra::FileUtils;

std::atomic<void (*)()> g_startHook{nullptr};

// The download stage of a web file: its threads, and its buffers (count per
// thread, part size) as the conversion's readers use them.
constexpr uint32_t kDownloadThreads = 4;
constexpr uint32_t kDownloadPartSize = 8u << 20;
constexpr uint32_t kDownloadBuffersPerThread = 8;

// Copies one delivered part into queue buffers, the final one carrying the
// part's last flag; an empty part may only be the end marker of an empty
// file.
void CopyPartToQueue(BufferQueue* queue, infra::ByteDataBuffer* buf, const infra::job_desc& desc) {
  const uint32_t n = buf->m_size;
  const bool last = (desc.flags & infra::JOB_FLAG_LAST) != 0;
  if (n == 0) {
    buf->Release();
    if (!last) vardex_assert_fail_(kSource, 43, "buf.GetContentsSize() > 0");
    queue->ProducerPutFilledBuffer(nullptr, nullptr, true, 0);
    return;
  }
  const uint8_t* src = buf->m_data;
  size_t rest = n;
  while (rest > 0) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    queue->ProducerGetEmptyBuffer(&begin, &end);
    if (begin == nullptr) break;  // the consumer gave up
    const size_t room = static_cast<size_t>(end - begin);
    const size_t take = std::min(room, rest);
    std::memcpy(begin, src, take);
    src += take;
    rest -= take;
    queue->ProducerPutFilledBuffer(begin, begin + take, rest == 0 && last, 0);
  }
  buf->Release();
}

}  // namespace

IoFileReader::IoFileReader(const std::string& path, unsigned count, unsigned long size, unsigned long start,
                           unsigned long end)
    : m_ownsPool(true), m_ownsQueue(true) {
  try {
    m_ownedPool = std::make_unique<BufferPool>(count, size);
  } catch (const std::bad_alloc&) {
    RaiseStartError(path, std::strerror(ENOMEM));
  }
  m_pool = m_ownedPool.get();
  init(path, start, end);
}

IoFileReader::IoFileReader(const std::string& path, unsigned count, unsigned long size)
    : IoFileReader(path, count, size, 0, 0) {}

IoFileReader::IoFileReader(const std::string& path, BufferPool* pool)
    : m_pool(pool), m_ownsPool(false), m_ownsQueue(true) {
  init(path, 0, 0);
}

IoFileReader::IoFileReader(const std::string& path, BufferQueue* queue, BufferPool* pool)
    : m_pool(pool), m_ownsPool(false), m_ownsQueue(false), m_bq(queue) {
  init(path, 0, 0);
}

IoFileReader::IoFileReader(const std::string& path, BufferPool* pool, unsigned long start, unsigned long end)
    : m_pool(pool), m_ownsPool(false), m_ownsQueue(true) {
  init(path, start, end);
}

IoFileReader::IoFileReader(const std::string& path, BufferQueue* queue, BufferPool* pool, unsigned long start,
                           unsigned long end)
    : m_pool(pool), m_ownsPool(false), m_ownsQueue(false), m_bq(queue) {
  init(path, start, end);
}

IoFileReader::IoFileReader(const std::string& path, BufferQueue* queue, BufferPool* pool, unsigned long start,
                           unsigned long end, ThreadPool* readers)
    : m_pool(pool), m_ownsPool(false), m_ownsQueue(false), m_bq(queue), m_readers(readers) {
  init(path, start, end);
}

IoFileReader::~IoFileReader() { Release(); }

void IoFileReader::Release() {
  // A stage run inline by a pool's job has ended with the job.
  WaitForPooledRead();
  m_readThread.join();  // the local reader, or the thread a download stage runs on
  m_processor.reset();
  if (m_scanner) {
    m_scanner->Exit();
    m_scanner.reset();  // joins the read-ahead thread and closes the file
  }
  if (m_ownsQueue) m_ownedQueue.reset();
  if (m_ownsPool) m_ownedPool.reset();
  m_bqSlot.reset();
}

void IoFileReader::init(const std::string& path, unsigned long start, unsigned long end) {
  errno = 0;  // the failure message names the system error of this open, if any
  try {
    if (void (*hook)() = g_startHook.load()) hook();
    const int hostType = FileUtils::GetHostType(path);
    if (hostType == FileUtils::kHostLocal) {
      initLocal(path, start, end);
    } else {
      initRemote(path, hostType, start, end);
    }
  } catch (...) {
    const int err = errno;
    // A start that lacked memory or a thread says nothing about the file.
    std::string startFailure = m_startFailure;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      startFailure = std::strerror(ENOMEM);
    } catch (const std::system_error& e) {
      startFailure = e.code().message();
    } catch (...) {
    }
    // Undo what was started, so that the failed reader leaves nothing behind:
    // a reader thread already started ends once the engine stops. A caller's
    // queue is left as it is.
    if (m_scanner) m_scanner->Exit();
    Release();
    if (!startFailure.empty()) RaiseStartError(path, startFailure);
    const std::string reason = err != 0 ? std::strerror(err) : "Unknown exception";
    vardex_raise_<VardexException>(kSource, 330, "Could not open file ", path, ": ", reason);
  }
}

void IoFileReader::RaiseStartError(const std::string& path, const std::string& reason) {
  vardex_raise_<ReaderStartError>(kSource, 331, "Could not start reading ", path, ": ", reason,
                                  " (not enough memory or threads for the run's readers)");
}

void IoFileReader::SetStartHookForTesting(void (*hook)()) { g_startHook.store(hook); }

void IoFileReader::initLocal(const std::string& path, unsigned long start, unsigned long end) {
  // Local input always goes through AsyncIo.
  if (VardexOptions::linuxnative_asio_input.load()) {
    file_io_internal::PreservingErrno([] { vardex_assert_fail_(kSource, 249, "false", "IoFile disabled"); });
  }
  m_scanner = std::make_unique<AsyncIo>(m_pool, false, false);
  if (m_ownsQueue) {
    m_ownedQueue = NewBufferQueueWithBufferPool(m_pool);
    m_bq = m_ownedQueue.get();
  }
  if (start == 0) {
    // A range starting at 0 reads the whole file: callers' ranges start
    // after the file's header, never at 0.
    m_fd = m_scanner->OpenFile(path, FileScanner::READ);
  } else if (end != 0) {
    m_fd = m_scanner->OpenFileForReadOfRange(path, start, end);
  } else {
    m_fd = m_scanner->OpenFileForReadAtOffset(path, start);
  }
  if (m_readers != nullptr) {
    // The engine only opened the file (its checks and messages); the pool's
    // job reads it.
    struct stat st {};
    if (fstat(m_fd, &st) != 0) {
      const int err = errno;
      FILE_IO_ASSERT(kSource, err == 0, "could not size ", path);
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const uint64_t from = start;
    const uint64_t to = start != 0 && end != 0 ? end : length;
    const uint64_t until = std::max(from, to);
    StartPooledJob([this, path, from, until] { PooledRead(path, from, until); });
    return;
  }
  // Conversions start thousands of readers while other threads fault in
  // memory: the thread's stack comes from the pool (see pooled_thread.h).
  AsyncIo* engine = m_scanner.get();
  BufferQueue* queue = m_bq;
  StartReadThread(path, [engine, queue] { dedicated_read_thread_for_file(engine, queue); });
  m_scanner->RunRead();
}

void IoFileReader::initRemote(const std::string& path, int hostType, unsigned long start, unsigned long end) {
  if (m_ownsQueue) {
    m_ownedQueue = NewBufferQueueWithBufferPool(m_pool);
    m_bq = m_ownedQueue.get();
  }
  m_bqSlot = std::make_unique<BufferQueue*>(m_bq);
  if (!m_bq) file_io_internal::PreservingErrno([] { vardex_assert_fail_(kSource, 35, "m_bq"); });
  if (hostType != FileUtils::kHostS3 && hostType != FileUtils::kHostHttp &&
      hostType != FileUtils::kHostHttps && hostType != FileUtils::kHostAzure) {
    file_io_internal::PreservingErrno(
        [&] { vardex_assert_fail_(kSource, 287, "false", "File host not recognized in ", path); });
  }
  std::shared_ptr<infra::StringDataProcessor> stage;
  if (hostType == FileUtils::kHostS3) {
    auto s3 = std::make_shared<infra::S3DownloadProcessor>("rdrs3");
    s3->SetNumThreads(kDownloadThreads);
    s3->ConfigureBuffers(kDownloadPartSize, kDownloadBuffersPerThread);
    stage = s3;
  } else if (hostType == FileUtils::kHostAzure) {
    auto azure = std::make_shared<infra::AzureDownloadProcessor>("rdraz");
    azure->SetNumThreads(kDownloadThreads);
    azure->ConfigureBuffers(kDownloadPartSize, kDownloadBuffersPerThread);
    stage = azure;
  } else {
    auto http = std::make_shared<infra::HttpDownloadProcessor>("rdrhttp");
    http->SetNumThreads(kDownloadThreads);
    http->ConfigureBuffers(kDownloadPartSize, kDownloadBuffersPerThread);
    stage = http;
  }
  stage->UseProduceBufferManager(
      infra::GenericBufferManager::Create("rdrbufmgr", 1, static_cast<uint32_t>(m_pool->getBufferSize())));
  BufferQueue* queue = m_bq;
  stage->RegisterProduceCallback(
      [queue](infra::ByteDataBuffer* buf, const infra::job_desc& desc) { CopyPartToQueue(queue, buf, desc); });
  // The stage runs inline: on a caller's pool as one job of the pool (see
  // Pooled reading), where the pool's size, not the number of files, bounds
  // how many downloads (each a stage and its download threads) run at once;
  // otherwise on the reader's own thread, whose stack comes from the pool of
  // stacks like the local reader thread's: a lane of block-gzip input holds
  // a reader per cycle, hundreds at once, and a stage thread of the default
  // size each would count gigabytes against a job's address-space limit.
  stage->UseOwnThread(false);
  // A range is fetched as that range; a start of 0 reads the whole file, as
  // for a local file.
  infra::job_desc desc{infra::JOB_FLAG_LAST, 0, 0};
  if (start != 0) {
    desc.flags |= infra::JOB_FLAG_RANGE;
    desc.rangeStart = start;
    desc.rangeEnd = end != 0 ? end : UINT64_MAX;
  }
  stage->FeedJob(path, desc);
  m_processor = stage;
  if (m_readers != nullptr) {
    StartPooledJob([this, stage] { RunDownload(*stage); });
    return;
  }
  StartReadThread(path, [this, stage] { RunDownload(*stage); });
}

void IoFileReader::StartReadThread(const std::string& path, std::function<void()> body) {
  int rc = 0;
  try {
    m_readThread = infra::PooledThread(std::move(body));
  } catch (const std::system_error& e) {
    rc = e.code().value();
  }
  if (rc != 0) {
    errno = rc;
    m_startFailure = std::strerror(rc);
    FILE_IO_ASSERT(kSource, rc == 0, "could not start the reader thread of ", path);
  }
}

void IoFileReader::RunDownload(infra::DataProcessor& stage) {
  // Inline, a fatal error of the stage reaches this caller: a download that
  // fails for good ends the stream with the failure mark and leaves the
  // stage's error in the queue, for the consumer to report as an error of
  // its run.
  try {
    stage.Run();
  } catch (...) {
    m_bq->SetStreamError(std::current_exception());
    m_bq->ProducerPutFilledBuffer(nullptr, nullptr, true, kReadFailedTag);
  }
}

void IoFileReader::StartPooledJob(std::function<void()> body) {
  {
    infra::MutexLock lock(m_jobMutex);
    m_jobRunning = true;  // before the job exists: it may end before add returns
  }
  try {
    m_readers->add([this, body = std::move(body)] {
      body();
      infra::MutexLock lock(m_jobMutex);
      m_jobRunning = false;
      m_jobEnded.NotifyAll();  // under the lock: the waiter may destroy this reader at once
    });
  } catch (...) {
    infra::MutexLock lock(m_jobMutex);
    m_jobRunning = false;
    throw;
  }
}

void IoFileReader::PooledRead(const std::string& path, uint64_t start, uint64_t end) {
  // Puts go to the consumer's output function outside the capture: what it
  // raises escapes the job and ends the process, as on a reader thread.
  [&] {
    for (uint64_t at = start; at < end;) {
      if (m_exitRequested.load()) break;
      uint8_t* begin = nullptr;
      uint8_t* bufEnd = nullptr;
      m_bq->ProducerGetEmptyBuffer(&begin, &bufEnd);
      if (begin == nullptr) return;  // the consumer gave up
      const uint64_t n = std::min(static_cast<uint64_t>(bufEnd - begin), end - at);
      const std::exception_ptr failure = file_io_internal::Capture([&] { ReadAt(path, begin, n, at); });
      if (failure) {
        // Reported where it was raised: end the stream with the failure
        // mark, as the engine's reader does.
        m_bq->ProducerPutFilledBuffer(begin, begin, true, kReadFailedTag);
        return;
      }
      at += n;
      m_bq->ProducerPutFilledBuffer(begin, begin + n, at == end, 0);
      if (at == end) return;
    }
    // Nothing to read, or Exit: the end mark alone.
    m_bq->ProducerPutFilledBuffer(nullptr, nullptr, true, 0);
  }();
}

void IoFileReader::ReadAt(const std::string& path, uint8_t* buf, uint64_t n, uint64_t offset) const {
  for (uint64_t got = 0; got < n;) {
    const ssize_t r = pread(m_fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r > 0) {
      got += static_cast<uint64_t>(r);
      continue;
    }
    const int err = r < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (r < 0)
      FILE_IO_THROW(kSource, AioReadFailed, "An error occurred while reading file '", path, "'.  errno: ", err, "(",
                    file_io_internal::ErrorText(err), "), file offset: ", offset + got);
    FILE_IO_THROW(kSource, AioReturnFailed, "Read ", got, " bytes instead of expected ", n, " bytes at offset ",
                  offset, " of file '", path, "': the file ended early.");
  }
}

void IoFileReader::WaitForPooledRead() {
  infra::MutexLock lock(m_jobMutex);
  m_jobEnded.Wait(m_jobMutex, [&]() REQUIRES(m_jobMutex) { return !m_jobRunning; });
}

void IoFileReader::Exit() {
  m_exitRequested.store(true);
  if (m_scanner) m_scanner->Exit();
  if (m_processor) m_processor->Cancel();
  if (m_bq) m_bq->exit();
}

void IoFileReader::dedicated_read_thread_for_file(AsyncIo* engine, BufferQueue* queue) {
  for (;;) {
    u8* buf = nullptr;
    bool last = false;
    int64_t n = 0;
    try {
      n = engine->Read(&buf, last, 0);
    } catch (...) {
      // The engine failed; the failure was reported when it was raised. End
      // the stream with the failure mark so that the consumer neither waits
      // for good nor takes a short stream for the whole file.
      queue->ProducerPutFilledBuffer(nullptr, nullptr, true, kReadFailedTag);
      return;
    }
    if (n <= 0 || !buf) {
      queue->ProducerPutFilledBuffer(buf, buf, true, 0);
      return;
    }
    queue->ProducerPutFilledBuffer(buf, buf + n, last, 0);
    if (last) return;
  }
}
