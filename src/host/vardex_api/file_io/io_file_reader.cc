#include "vardex_api/file_io/io_file_reader.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "infra/memory/buffer_pool.h"
#include "infra/storage/file_utils.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "vardex_api/file_io/vardex_options.h"

namespace {

// The location the reader's failures name (the reader's own source).
constexpr const char* kSource = "file_io/io_file_reader";

using infra::FileUtils;

}  // namespace

IoFileReader::IoFileReader(const std::string& path, unsigned count, unsigned long size, unsigned long start,
                           unsigned long end)
    : m_ownsPool(true), m_ownsQueue(true) {
  m_ownedPool = std::make_unique<BufferPool>(count, size);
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

IoFileReader::~IoFileReader() { Release(); }

void IoFileReader::Release() {
  m_readThread.join();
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
    const int hostType = FileUtils::GetHostType(path);
    if (hostType == FileUtils::kHostLocal) {
      initLocal(path, start, end);
    } else {
      initRemote(path, hostType, start, end);
    }
  } catch (...) {
    const int err = errno;
    // Undo what was started, so that the failed reader leaves nothing behind:
    // a reader thread already started ends once the engine stops. A caller's
    // queue is left as it is.
    if (m_scanner) m_scanner->Exit();
    Release();
    const std::string reason = err != 0 ? std::strerror(err) : "Unknown exception";
    vardex_raise_<VardexException>(kSource, 330, "Could not open file ", path, ": ", reason);
  }
}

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
  // Conversions start thousands of readers while other threads fault in
  // memory: the thread's stack comes from the pool (see pooled_thread.h).
  AsyncIo* engine = m_scanner.get();
  BufferQueue* queue = m_bq;
  int rc = 0;
  try {
    m_readThread = infra::PooledThread([engine, queue] { dedicated_read_thread_for_file(engine, queue); });
  } catch (const std::system_error& e) {
    rc = e.code().value();
  }
  if (rc != 0) {
    errno = rc;
    FILE_IO_ASSERT(kSource, rc == 0, "could not start the reader thread of ", path);
  }
  m_scanner->RunRead();
}

void IoFileReader::initRemote(const std::string& path, int hostType, unsigned long /*start*/,
                              unsigned long /*end*/) {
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
  // The download stages of S3, HTTP(S) and Azure objects belong to the
  // streaming pipeline, which this build does not contain yet.
  errno = EPROTONOSUPPORT;
  FILE_IO_ASSERT(kSource, false, "No download stage for remote file ", path);
}

void IoFileReader::Exit() {
  if (m_scanner) m_scanner->Exit();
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
