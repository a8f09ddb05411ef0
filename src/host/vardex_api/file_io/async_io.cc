// AsyncIo: construction, opening, the read-ahead thread, the client's reads,
// stopping and destruction. The write path is in async_io_write.cc.
#include "vardex_api/file_io/async_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "infra/memory/buffer_pool.h"
#include "infra/util/output_files.h"
#include "vardex_api/dma_connection.h"
#include "vardex_api/file_io/internal/aio_ops.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "infra/util/thread_utils.h"

namespace {

constexpr const char* kSource = "file_io/async_io";

// One engine number sequence per constructor variant, starting at 1.
std::atomic<int> g_poolEngineId{1};
std::atomic<int> g_connectionEngineId{1};
std::atomic<int> g_dispatcherEngineId{1};
std::atomic<int> g_recyclerEngineId{1};

void SleepBriefly() {
  struct timespec ts = {0, 1000000};  // 1 ms: a refused submission needs the system to free resources
  nanosleep(&ts, nullptr);
}

}  // namespace

// Both macros pass kSource, so every assertion and raised failure from this file carries the same
// source tag.
#define ASIO_ASSERT(cond, ...) FILE_IO_ASSERT(kSource, cond, ##__VA_ARGS__)
#define ASIO_THROW(Class, ...) FILE_IO_THROW(kSource, Class, ##__VA_ARGS__)

int g_maxIosInFlight = 1024;

AsyncIo::AsyncIo(BufferPool* pool, bool /*flag*/, bool odirect) : m_bufferPool(pool), m_odirect(odirect) {
  ASIO_ASSERT(m_bufferPool);
  ASIO_ASSERT(!m_bufferPool || m_bufferPool->getNumBuffers() > 1,
              "AsyncIO requires at least 2 buffers in the buffer pool");
  // The in-flight limit is the smaller of the global cap and the pool's buffer count, since each
  // read holds one pool buffer; a cap of 1024 over an 8-buffer pool gives 8.
  m_maxIos = std::min<uint32_t>(static_cast<uint32_t>(g_maxIosInFlight), m_bufferPool->getNumBuffers());
  ASIO_ASSERT(m_maxIos > 0);
  InitControlBlocks();
  m_id = g_poolEngineId.fetch_add(1);
}

AsyncIo::AsyncIo(veva::Connection* connection, int maxIos, bool /*flag*/, bool odirect)
    : m_maxIos(maxIos > 0 ? static_cast<uint32_t>(maxIos) : 0u), m_odirect(odirect), m_vevaConn(connection) {
  // A maxIos of zero or less was mapped to 0 above, so this assertion rejects it.
  ASIO_ASSERT(m_maxIos > 0);
  InitControlBlocks();
  m_id = g_connectionEngineId.fetch_add(1);
}

AsyncIo::AsyncIo(std::shared_ptr<vapi::Connection> connection, int maxIos, bool /*flag*/, bool odirect)
    : m_maxIos(maxIos > 0 ? static_cast<uint32_t>(maxIos) : 0u),
      m_odirect(odirect),
      m_vapiConn(std::move(connection)) {
  ASIO_ASSERT(m_maxIos > 0);
  InitControlBlocks();
  m_id = g_dispatcherEngineId.fetch_add(1);
}

AsyncIo::AsyncIo(veva::TokenRecycler* dma, FileScanner* scanner, int maxIos, bool /*flag*/, bool preallocate)
    : m_maxIos(maxIos > 0 ? static_cast<uint32_t>(maxIos) : 0u),
      m_dma(dma),
      m_fileScanner(scanner),
      m_preallocate(preallocate) {
  ASIO_ASSERT(m_maxIos > 0);
  // A writer may return its written buffers through the token recycler or through the scanner, not
  // both.
  ASIO_ASSERT(!m_dma || !m_fileScanner,
              "When writing with AsyncIo, can recycle either via FileScanner or via DMA interface");
  InitControlBlocks();
  m_id = g_recyclerEngineId.fetch_add(1);
}

void AsyncIo::InitControlBlocks() {
  // m_cbs holds pointers into m_cbStorage, so RetireControlBlock can reorder the pointers while
  // every aiocb handed to the kernel stays at the same address.
  m_cbStorage.assign(m_maxIos, aiocb{});
  m_cbs.resize(m_maxIos);
  for (uint32_t i = 0; i < m_maxIos; ++i) m_cbs[i] = &m_cbStorage[i];
  m_suspendList.reserve(m_maxIos);
}

AsyncIo::~AsyncIo() {
  // The owner is done with the engine: stop the thread (a write thread still
  // completes every submitted write first) and join it.
  Exit();
  m_threadRunner.join();
  if (m_fd != -1) {
    // A file left open: close it without raising from a destructor.
    {
      infra::MutexLock lock(m_mutex);
      // A preallocated file may be longer than what was written; it is cut back to the running
      // offset recorded in m_fd2offset.
      if (m_preallocate) {
        auto it = m_fd2offset.find(m_fd);
        if (it != m_fd2offset.end() && ftruncate(m_fd, static_cast<off_t>(it->second)) != 0) {
          std::perror("AsyncIo: could not cut a preallocated file back");
        }
      }
      m_fd2offset.erase(m_fd);
      m_fd2path.erase(m_fd);
    }
    close(m_fd);
    m_fd = -1;
  }
}

// ---------------------------------------------------------------- opening

int AsyncIo::OpenFile(std::string path, Mode mode) {
  m_path = path;
  m_odirect = false;
  const int flags = mode == WRITE ? (O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
  // Output files get 0666 under the process umask; the umask is never changed.
  // A symbolic link standing at an output path is not followed.
  int fd = open(path.c_str(), flags, 0666);
  if (fd == -1 && errno == EINVAL) fd = open(path.c_str(), flags, 0666);
  const int err = errno;
  m_fd = fd;
  ASIO_ASSERT(
      m_fd != -1, "AsyncIo: could not open file ", path,
      mode == WRITE ? " for writing, error: " : " for reading, error: ",
      mode == WRITE ? infra::OutputErrorText(err) : file_io_internal::ErrorText(err));
  if (mode == WRITE) {
    infra::MutexLock lock(m_mutex);
    m_allocatedSize = 0;
    // Each write descriptor starts with running offset 0; a descriptor already in the map fails
    // the assertion instead of resetting another file's offset.
    auto error_check = m_fd2offset.emplace(m_fd, 0);
    ASIO_ASSERT(error_check.second, "AsyncIo::OpenFile(): file descriptor offset already exists");
    m_fd2path[m_fd] = path;
  } else {
    // The length comes from seeking to the end and back; a failed seek counts as length 0, so on a
    // fresh engine (m_readOffset 0) m_hitEof is set and nothing is read.
    const off_t end = lseek(m_fd, 0, SEEK_END);
    m_fileLength = end < 0 ? 0 : static_cast<uint64_t>(end);
    (void)lseek(m_fd, 0, SEEK_SET);
    infra::MutexLock lock(m_mutex);
    m_clientThreadFileOffset = 0;
    if (m_readOffset >= m_fileLength) m_hitEof = true;  // nothing to read
  }
  return m_fd;
}

int AsyncIo::OpenFileForReadAtOffset(std::string path, uint64_t offset) {
  m_path = path;
  ASIO_ASSERT(!m_odirect);
  m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = errno;
  ASIO_ASSERT(m_fd != -1, "Open failed on file ", path, ", error: ", file_io_internal::ErrorText(err));
  const off_t end = lseek(m_fd, 0, SEEK_END);
  m_fileLength = end < 0 ? 0 : static_cast<uint64_t>(end);
  (void)lseek(m_fd, static_cast<off_t>(offset), SEEK_SET);
  infra::MutexLock lock(m_mutex);
  m_clientThreadFileOffset = offset;
  m_readOffset = offset;
  if (m_readOffset >= m_fileLength) m_hitEof = true;  // starting at or past the end: nothing to read
  return m_fd;
}

int AsyncIo::OpenFileForReadOfRange(std::string path, uint64_t start, uint64_t end) {
  const uint64_t open_at_offset = start;
  const uint64_t end_at_offset = end;
  ASIO_ASSERT(open_at_offset < end_at_offset);
  // The range opens as a read from start, then m_fileLength is lowered to end so StartAsyncRead
  // and ReadLocked both stop there; start 100 and end 250 give one read of at most 150 bytes at
  // offset 100.
  OpenFileForReadAtOffset(path, start);
  ASIO_ASSERT(end_at_offset <= m_fileLength, "File '", path, "' must be truncated: tried to read bytes ",
              start, " to ", end, ", but file has only ", m_fileLength, " bytes.");
  m_fileLength = end;
  m_hitEof = m_readOffset >= m_fileLength;
  return m_fd;
}

// ---------------------------------------------------------------- threads

void AsyncIo::RunRead() {
  // With a hardware connection, reads fill its send buffers, which go back through its send token
  // recycler, kept in m_dma.
  if (m_vevaConn) m_dma = &m_vevaConn->TxTokenRecycler();
  m_threadRunner = infra::PooledThread([this] { ThreadReadFunction(); });
}

void AsyncIo::ThreadReadFunction() {
  infra::set_thread_name("rf-read");
  const int wd = file_io_internal::WatchdogRegister("_AsyncIoThreadRead");
  std::exception_ptr failure = file_io_internal::Capture([&] {
    if (m_exitRequested.load()) return;
    // Each pass tops up the in-flight reads, then waits for completions; with nothing in flight it
    // ends at end of file, sleeps after a refused submission, or waits for a free buffer.
    for (;;) {
      StartResult started = StartResult::kStarted;
      while (m_numIos < m_maxIos && !m_hitEof && m_fd != -1) {
        started = StartAsyncRead();
        if (started != StartResult::kStarted) break;
      }
      if (m_numIos > 0) {
        ProcessFinishedReads();
        file_io_internal::WatchdogCheckin(wd);
        if (m_exitRequested.load()) return;
      } else if (m_hitEof || m_fd == -1) {
        return;  // the whole file or range has been read and filed
      } else if (started == StartResult::kRefused) {
        SleepBriefly();  // the system refused a submission and nothing is in flight to wait for
        if (m_exitRequested.load()) return;
      } else {
        WaitForFreeBuffer();
        if (m_exitRequested.load()) return;
      }
    }
  });
  file_io_internal::WatchdogDeregister(wd);
  // Reads still in flight after a failure or Exit are waited out here, so no buffer is returned
  // while the kernel may still write into it.
  std::exception_ptr drainFailure = file_io_internal::Capture([&] { DrainOrphanedReads(); });
  infra::MutexLock lock(m_mutex);
  if (failure) SetError(failure);
  if (drainFailure) SetError(drainFailure);
  // Setting m_threadExited under the lock and notifying lets a client blocked in ReadLocked return
  // 0 (or the kept error) instead of waiting for an offset that will never be filed.
  m_threadExited = true;
  m_bufferFilledCond.NotifyAll();
}

void AsyncIo::WaitForFreeBuffer() {
  if (m_vevaConn) {
    m_vevaConn->WaitForSendBuffer();
    return;
  }
  if (!m_bufferPool) {
    ASIO_ASSERT(m_vapiConn, "ERROR: VAPI connection not setup to get Send Buffers!");
    m_vapiConn->WaitForSendBuffer();
    return;
  }
  // Waits on the pool for a free buffer or for this engine's Exit. The pool's
  // exit mark is set by Exit too, but a pool shared with other engines keeps
  // that mark for good, so the wait looks at this engine's own flag.
  infra::MutexLock lock(m_bufferPool->mutex());
  m_bufferPool->cond().Wait(m_bufferPool->mutex(), [&]() REQUIRES(m_bufferPool->mutex()) {
    return m_bufferPool->HasFreeBufferLocked() || m_exitRequested.load();
  });
}

AsyncIo::StartResult AsyncIo::StartAsyncRead() {
  ASIO_ASSERT(m_fd != -1);
  u8* buffer = nullptr;
  uint64_t capacity = 0;
  if (m_bufferPool) {
    // Never block in borrow: a pool shared with other readers may run dry
    // between a check and the borrow, and the wait for a buffer must see Exit.
    buffer = m_bufferPool->borrow(/*wait=*/false, /*zero=*/false);
    // No buffer now: with nothing in flight the thread waits in WaitForFreeBuffer, otherwise it
    // processes completions first.
    if (!buffer) return StartResult::kNoBuffer;
    capacity = m_bufferPool->getBufferSize();
  } else if (m_vevaConn) {
    veva::packet_t packet;  // no handle, no wait
    if (!m_vevaConn->GetSendBuffer(packet)) return StartResult::kNoBuffer;
    buffer = packet.data;
    capacity = packet.length;
  } else {
    ASIO_ASSERT(m_vapiConn, "Error: Must have VAPI connection configured for ASYNC read into DMA buffer!");
    vd::bufdesc_t desc;
    if (!m_vapiConn->GetSendBuffer(desc)) return StartResult::kNoBuffer;
    buffer = static_cast<u8*>(desc.va);
    capacity = desc.size;
    infra::MutexLock lock(m_mutex);
    // The descriptor is remembered by address so ReadBuffer can give the client the descriptor of
    // the buffer Read would return.
    ASIO_ASSERT(m_sendBufMap.count(buffer) == 0, "ERROR: Send buffer wasn't recycled properly!");
    m_sendBufMap[buffer] = desc;
  }
  // The last read is trimmed to the file's end: with capacity 4096, length 10000 and offset 8192,
  // n is 1808, after which m_readOffset reaches 10000 and m_hitEof is set.
  const uint64_t n = std::min(capacity, m_fileLength - m_readOffset);
  // The next free control block sits at index m_numIos, since the in-flight blocks occupy the
  // first m_numIos entries.
  aiocb* cb = m_cbs[m_numIos];
  cb->aio_fildes = m_fd;
  cb->aio_offset = static_cast<off_t>(m_readOffset);
  cb->aio_buf = buffer;
  cb->aio_nbytes = n;
  if (file_io_internal::PosixAio().read(cb) != 0) {
    // errno is copied at once, before ReleaseReadBuffer can change it.
    const int err = errno;
    *cb = aiocb{};
    ReleaseReadBuffer(buffer);
    if (err == EAGAIN) return StartResult::kRefused;  // resubmitted after a completion
    ASIO_THROW(AioReadFailed, "StartAsyncRead: aio_read could not be submitted for file '", m_path,
               "'.  errno: ", err, "(", file_io_internal::ErrorText(err), "), thread ", m_id,
               ", file offset: ", m_readOffset);
  }
  ++m_numIos;
  m_readOffset += n;
  if (m_readOffset >= m_fileLength) m_hitEof = true;
  return StartResult::kStarted;
}

// Clears the finished block and swaps it with the last in-flight one, keeping the in-flight blocks
// in the first m_numIos entries; index i then holds a block not yet examined.
void AsyncIo::RetireControlBlock(uint32_t i) {
  *m_cbs[i] = aiocb{};
  std::swap(m_cbs[i], m_cbs[m_numIos - 1]);
  --m_numIos;
}

void AsyncIo::ProcessFinishedReads() {
  const auto& aio = file_io_internal::PosixAio();
  for (;;) {
    // A null timeout makes aio_suspend block until at least one listed read has finished.
    if (aio.suspend(m_cbs.data(), static_cast<int>(m_numIos), nullptr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;  // a signal, not a failure
    ASIO_THROW(AioSuspendFailed, "Errno: ", err);
  }
  // i advances only past blocks still in progress, cancelled or resubmitted; a retired block's
  // slot receives another in-flight block, which is examined next.
  for (uint32_t i = 0; i < m_numIos;) {
    aiocb* cb = m_cbs[i];
    const int err = aio.error(cb);
    // On Exit the remaining finished blocks stay listed; DrainOrphanedReads retires them and
    // returns their buffers once the loop ends.
    if (m_exitRequested.load()) break;
    if (err == EINPROGRESS || err == ECANCELED) {
      ++i;
      continue;
    }
    const int32_t r = static_cast<int32_t>(aio.result(cb));
    u8* buf = static_cast<u8*>(const_cast<void*>(cb->aio_buf));
    const uint64_t offset = static_cast<uint64_t>(cb->aio_offset);
    const int32_t expected = static_cast<int32_t>(cb->aio_nbytes);
    if (r == -1) {
      RetireControlBlock(i);
      ReleaseReadBuffer(buf);
      ASIO_THROW(AioReadFailed, "ProcessFinishedReads: An error occurred during aio_read in file '", m_path,
                 "'.  errno: ", err, ", thread ", m_id, ", file offset: ", offset, ", ", -1,
                 " bytes read on call.");
    }
    // A read is complete when it moved every requested byte or reached the file's end; complete
    // buffers are filed by offset for the client.
    if (r == expected || offset + static_cast<uint64_t>(r) == m_fileLength) {
      RetireControlBlock(i);
      UpdateFilledBuffers(offset, {buf, static_cast<uint64_t>(r)});
      continue;  // index i now holds another in-flight block
    }
    // m_partialIos counts short reads over the engine's whole life, not per block, so the sixth
    // one anywhere aborts.
    if (++m_partialIos > 5) {
      RetireControlBlock(i);
      ReleaseReadBuffer(buf);
      ASIO_THROW(AioReturnFailed, "Read ", r, " bytes instead of expected ", expected,
                 " bytes.  Aborted on 6th partially-complete I/O.");
    }
    std::fprintf(
        stderr,
        "WARNING: Incomplete read.  Read %d bytes instead of expected %d bytes at offset %lu of file '%s'\n",
        r, expected, static_cast<unsigned long>(offset), m_path.c_str());
    file_io_internal::RunLogWrite(gen_string_("WARNING: Incomplete read.  Read ", r,
                                              " bytes instead of expected ", expected, " bytes.\n"));
    // The whole request again at the same offset.
    while (aio.read(cb) != 0) {
      const int serr = errno;
      if (serr != EAGAIN) {
        RetireControlBlock(i);
        ReleaseReadBuffer(buf);
        ASIO_THROW(AioReadFailed, "ProcessFinishedReads: aio_read could not be resubmitted for file '",
                   m_path, "'.  errno: ", serr, "(", file_io_internal::ErrorText(serr), "), thread ", m_id,
                   ", file offset: ", offset);
      }
      SleepBriefly();
    }
    ++i;
  }
}

void AsyncIo::DrainOrphanedReads() {
  // Waits for every read still in flight (the kernel may be writing into its
  // buffer) and returns the buffers to the pool, so that a shared pool is
  // never left short. The first failed read is raised once all are drained.
  const auto& aio = file_io_internal::PosixAio();
  std::exception_ptr failure;
  while (m_numIos > 0) {
    // A failed wait other than EINTR is recorded once and the loop falls back to polling aio_error
    // every millisecond, so every buffer still comes back.
    if (aio.suspend(m_cbs.data(), static_cast<int>(m_numIos), nullptr) != 0) {
      const int err = errno;
      if (err != EINTR && !failure) {
        failure = file_io_internal::Capture([&] { ASIO_THROW(AioSuspendFailed, "Errno: ", err); });
      }
      if (err != EINTR) SleepBriefly();  // keep draining by polling aio_error
    }
    for (uint32_t i = 0; i < m_numIos;) {
      aiocb* cb = m_cbs[i];
      const int err = aio.error(cb);
      if (err == EINPROGRESS || err == ECANCELED) {
        ++i;
        continue;
      }
      const int32_t r = static_cast<int32_t>(aio.result(cb));
      u8* buf = static_cast<u8*>(const_cast<void*>(cb->aio_buf));
      const uint64_t offset = static_cast<uint64_t>(cb->aio_offset);
      RetireControlBlock(i);
      ReleaseReadBuffer(buf);
      // Every finished block is retired and its buffer released whatever its result; only the
      // first failed read is kept to be raised.
      if (r == -1 && !failure) {
        failure = file_io_internal::Capture([&] {
          ASIO_THROW(AioReadFailed, "DrainOrphanedReads: An error occurred during aio_read in file '", m_path,
                     "'.  errno: ", err, ", thread ", m_id, ", file offset: ", offset, ", ", -1,
                     " bytes read on call.");
        });
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Buffers are keyed by file offset, so reads finishing out of order wait in m_filledBuffers until
// the client's offset reaches them; a read at 4096 finishing before the one at 0 stays filed while
// Read waits for 0.
void AsyncIo::UpdateFilledBuffers(uint64_t offset, std::pair<u8*, uint64_t> buf) {
  infra::MutexLock lock(m_mutex);
  if (m_exit) {
    ReleaseReadBuffer(buf.first);  // nobody will claim it
    return;
  }
  m_filledBuffers[offset] = buf;
  m_bufferFilledCond.NotifyOne();
}

// ---------------------------------------------------------------- client

uint64_t AsyncIo::ReadLocked(u8** buf) {
  for (;;) {
    // A kept failure is rethrown before anything is returned, so the client sees the error even
    // while buffers are still filed.
    ThrowIfFailed();
    // Returning 0 marks the end: the client's offset has reached m_fileLength, or Exit was called.
    if (m_clientThreadFileOffset >= m_fileLength || m_exit) return 0;
    auto it = m_filledBuffers.find(m_clientThreadFileOffset);
    if (it != m_filledBuffers.end()) {
      *buf = it->second.first;
      uint64_t n = it->second.second;
      m_filledBuffers.erase(it);
      m_clientThreadFileOffset += n;
      // The count is capped so the client never receives bytes past m_fileLength.
      if (m_clientThreadFileOffset > m_fileLength) n -= m_clientThreadFileOffset - m_fileLength;
      return n;
    }
    // A read-ahead thread that ended without filing this offset (never
    // started, or stopped) would leave the client waiting for good.
    if (m_threadExited) return 0;
    // The wait also ends on an error, Exit or thread exit, which the next pass of the loop turns
    // into a throw or a 0.
    m_bufferFilledCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
      return m_error || m_exit || m_threadExited || m_filledBuffers.count(m_clientThreadFileOffset) != 0;
    });
  }
}

uint64_t AsyncIo::Read(u8** buf, int /*readerId*/) {
  infra::MutexLock lock(m_mutex);
  return ReadLocked(buf);
}

// The file is finished when the client's offset reaches the length or SetLastRead was called; then
// last is set and Exit lets the read-ahead thread end.
void AsyncIo::FinishRead(bool& last) {
  bool more;
  {
    infra::MutexLock lock(m_mutex);
    more = m_clientThreadFileOffset < m_fileLength && !m_lastRead;
  }
  if (more) {
    last = false;
  } else {
    last = true;
    Exit();
  }
}

// Read releases m_mutex before FinishRead takes it again, so SetLastRead or Exit from another
// thread can fall between them.
int64_t AsyncIo::Read(u8** buf, bool& last, int readerId) {
  const uint64_t n = Read(buf, readerId);
  FinishRead(last);
  return static_cast<int64_t>(n);
}

// Reads under one lock hold and turns the buffer address into the descriptor StartAsyncRead
// recorded, removing the entry so the same address can be recorded again once the connection hands
// it out anew.
int64_t AsyncIo::ReadBuffer(vd::bufdesc_t& desc, bool& last) {
  uint64_t n;
  {
    infra::MutexLock lock(m_mutex);
    u8* bufaddr = nullptr;
    n = ReadLocked(&bufaddr);
    if (n > 0) {
      auto it = m_sendBufMap.find(bufaddr);
      ASIO_ASSERT(m_sendBufMap.count(bufaddr) != 0,
                  "ERROR: Buffer adress could not be mapped to VAPI bufdesc!");
      desc = it->second;
      m_sendBufMap.erase(it);
    }
  }
  FinishRead(last);
  return static_cast<int64_t>(n);
}

void AsyncIo::ReplaceBuffer(u8* buf) {
  if (buf && m_bufferPool) m_bufferPool->replace(buf);
}

void AsyncIo::SetLastRead() {
  infra::MutexLock lock(m_mutex);
  m_lastRead = true;
}

void AsyncIo::ReleaseReadBuffer(u8* buf) {
  if (m_bufferPool) m_bufferPool->replace(buf);
}

void AsyncIo::ReleaseFilledBuffers() {
  // Each unclaimed buffer also loses its descriptor entry, so a later send buffer at the same
  // address passes StartAsyncRead's check.
  for (auto& entry : m_filledBuffers) {
    m_sendBufMap.erase(entry.second.first);
    ReleaseReadBuffer(entry.second.first);
  }
  m_filledBuffers.clear();
}

void AsyncIo::Exit() {
  {
    infra::MutexLock lock(m_mutex);
    // Both flags are set together: m_exit for code under m_mutex, m_exitRequested for the read
    // thread and the pool wait.
    m_exit = true;
    m_exitRequested.store(true);
    // Filled buffers nobody will claim go back now: the pool may be shared.
    ReleaseFilledBuffers();
    if (m_bufferPool) m_bufferPool->SetExitMark();  // wakes an engine thread waiting on the pool
  }
  // The condition variables are notified after the lock is released; woken waiters recheck
  // predicates that now see m_exit.
  m_ioSubmittedCond.NotifyAll();
  m_bufferFilledCond.NotifyAll();
}

void AsyncIo::CloseFile() {
  if (m_fd == -1) return;
  (void)fsync(m_fd);
  {
    infra::MutexLock lock(m_mutex);
    // Closing before the engine's thread has ended fails the assertion, since reads or writes
    // could still be using the descriptor.
    ASIO_ASSERT(m_threadExited, "Asynchronous i/o: file closed prematurely");
    if (m_preallocate) {
      auto it = m_fd2offset.find(m_fd);
      // A preallocated file is cut to its running offset, or to 0 when the descriptor has no
      // entry.
      const uint64_t size = it != m_fd2offset.end() ? it->second : 0;
      const int err = ftruncate(m_fd, static_cast<off_t>(size));
      ASIO_ASSERT(err == 0);
    }
  }
  errno = 0;
  if (close(m_fd) != 0) {
    const int err = errno;
    std::perror("Close file error");
    std::fprintf(stderr, "errno: %d\n", err);
    // m_fd is reset before the assertion raises, so the destructor does not close the descriptor a
    // second time.
    m_fd = -1;
    ASIO_ASSERT(false);
  }
  infra::MutexLock lock(m_mutex);
  m_fd2offset.erase(m_fd);
  m_fd2path.erase(m_fd);
  m_fd = -1;
}

void AsyncIo::SetError(std::exception_ptr e) {
  // Only the first error is kept; later ones are dropped, but every wait that can end on an error
  // is woken again.
  if (!m_error) m_error = e;
  m_bufferFilledCond.NotifyAll();
  m_cbFreedCond.NotifyAll();
}

void AsyncIo::ThrowIfFailed() {
  if (m_error) std::rethrow_exception(m_error);
}
