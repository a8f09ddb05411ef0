#include "vardex_api/file_io/io_file_reader.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// The reader thread only moves buffer pointers, and conversions run many
// readers at once, so it gets a small stack. Sanitizer builds need far more
// stack per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kReaderStack = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kReaderStack = 512 * 1024;
#else
constexpr size_t kReaderStack = 16384;
#endif
#else
constexpr size_t kReaderStack = 16384;
#endif

struct ReaderThreadArgs {
  AsyncIo* engine;
  BufferQueue* queue;
};

void* ReaderThreadMain(void* p) {
  std::unique_ptr<ReaderThreadArgs> args(static_cast<ReaderThreadArgs*>(p));
  IoFileReader::dedicated_read_thread_for_file(args->engine, args->queue);
  return nullptr;
}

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
  if (m_readThread) {
    pthread_join(*m_readThread, nullptr);
    m_readThread.reset();
  }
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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const long page = sysconf(_SC_PAGESIZE);
  size_t stack = std::max<size_t>(kReaderStack, PTHREAD_STACK_MIN);
  stack = (stack + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
  pthread_attr_setstacksize(&attr, stack);
  auto args = std::make_unique<ReaderThreadArgs>(ReaderThreadArgs{m_scanner.get(), m_bq});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ReaderThreadMain, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    FILE_IO_ASSERT(kSource, rc == 0, "could not start the reader thread of ", path);
  }
  args.release();  // owned by the thread now
  m_readThread = std::make_unique<pthread_t>(thread);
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
