// AsyncIo's write path: writes at running offsets per descriptor, one write
// thread that completes them and gives the buffers back, closing.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/dma_connection.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/internal/aio_ops.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "infra/util/thread_utils.h"

namespace {

constexpr const char* kSource = "file_io/async_io";

// SyncWrite gives up after this many interrupted or refused write() calls
// in a row; a disk that refuses a hundred times is not coming back.
constexpr int kSyncWriteRetries = 100;

// Sleeps one millisecond (0 s, 1,000,000 ns). It is used where no completion of this engine would
// signal a waiter.
void SleepBriefly() {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

}  // namespace

// Both macros tag every check and thrown error with kSource. The Capture calls below turn what a
// failed check throws into a stored exception_ptr.
#define ASIO_ASSERT(cond, ...) FILE_IO_ASSERT(kSource, cond, ##__VA_ARGS__)
#define ASIO_THROW(Class, ...) FILE_IO_THROW(kSource, Class, ##__VA_ARGS__)

// The recycler is set before the thread starts, so GiveBackWritten on the write thread sees it.
// SyncWrite asserts that this has not run yet.
void AsyncIo::RunWrite() {
  if (m_vevaConn) m_dma = &m_vevaConn->RxTokenRecycler();
  m_threadRunner = infra::PooledThread([this] { ThreadWriteFunction(); });
}

// m_submitMutex is held for the whole call because m_mutex is released while waiting below.
// Without it, a second writer could fill the same free block m_cbs[m_numIos].
void AsyncIo::Write(int fd, const u8* buf, uint64_t n, uint64_t token, int* /*pad*/) {
  // Writable descriptors come from OpenFile, which opens without O_DIRECT, so
  // no write is ever padded and the pad argument is left untouched.
  ASIO_ASSERT(fd != -1);
  ASIO_ASSERT(buf && n, "Null write.");
  infra::MutexLock submit(m_submitMutex);
  infra::MutexLock lock(m_mutex);
  ThrowIfFailed();
  // Blocks while every control block is in flight. Completions or a stored error wake it, and the
  // second ThrowIfFailed reports an error set during the wait.
  m_cbFreedCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_numIos < m_maxIos || m_error; });
  ThrowIfFailed();
  // The token is keyed by buffer before submission, so a completion can never look for it before
  // it exists. RecycleToken later finds it through the buffer.
  if (m_dma && token != kNoToken) {
    infra::MutexLock tokens(m_tokenMutex);
    m_tokens[buf] = token;
  }
  auto ptr = m_fd2offset.find(fd);
  ASIO_ASSERT(ptr != m_fd2offset.end(),
              "AsyncIo::Write(): Found no offset available for given file descriptor");
  // Each write reserves its range by advancing the descriptor's running offset. On a fresh
  // descriptor, writes of 4096 and 8192 bytes land at 0 and 4096, and the next one at 12288.
  const uint64_t offset = ptr->second;
  ptr->second += n;
  // The size is kept on m_fd, the engine's own file, whatever fd is. With 1 MiB allocated, an end
  // at 1.5 MiB grows it to 2 MiB, and an end at 3 MiB grows it to 3 MiB; CloseFile trims it back.
  if (m_preallocate && ptr->second > m_allocatedSize) {
    // Doubling keeps the number of size changes logarithmic in the writes.
    const uint64_t newSize = std::max(2 * m_allocatedSize, ptr->second);
    const int err = ftruncate(m_fd, static_cast<off_t>(newSize));
    ASIO_ASSERT(err == 0);
    m_allocatedSize = newSize;
  }
  const auto& aio = file_io_internal::PosixAio();
  for (;;) {
    // Blocks 0..m_numIos-1 are in flight, so index m_numIos is the first free one.
    aiocb* cb = m_cbs[m_numIos];
    cb->aio_fildes = fd;
    cb->aio_offset = static_cast<off_t>(offset);
    cb->aio_buf = const_cast<u8*>(buf);
    cb->aio_nbytes = n;
    // The check fails only when fcntl reports EBADF, that is, when fd is not an open descriptor.
    ASIO_ASSERT(fcntl(cb->aio_fildes, F_GETFD) != -1 || errno != EBADF, "AsIo::Write(", m_path,
                "): Invalid file descriptor");
    if (aio.write(cb) == 0) break;
    const int e = errno;
    *cb = aiocb{};
    // Any refusal other than EAGAIN is fatal: err is nonzero here, so the assertion always throws.
    if (e != EAGAIN) {
      const int err = e;
      const uint32_t i = m_numIos;
      ASIO_ASSERT(err == 0, "I/O Error: ", file_io_internal::ErrorText(err), " err=", e, " i=", i,
                  " fd = ", fd);
    }
    // The system is out of request slots: wait for a completion (or a while,
    // when nothing of ours is in flight) and submit again.
    const uint32_t before = m_numIos;
    // With writes of ours in flight, a completion frees a slot and signals m_cbFreedCond, checked
    // at least every 10 ms. With none in flight, nothing would signal, so the lock is dropped for
    // a plain sleep.
    if (before > 0) {
      (void)m_cbFreedCond.WaitFor(m_mutex, std::chrono::milliseconds(10),
                                  [&]() REQUIRES(m_mutex) { return m_numIos < before || m_error; });
    } else {
      lock.Unlock();
      SleepBriefly();
      lock.Lock();
    }
    ThrowIfFailed();
  }
  // Counting the block only after a successful submission is what hands it to the write thread.
  ++m_numIos;
  m_ioSubmittedCond.NotifyOne();
}

// Used for a buffer that is not written: its token goes straight back to the recycler, and the
// entry is removed before the locks are released. m_mutex is taken before m_tokenMutex, as in
// Write.
void AsyncIo::RecycleWrite(const u8* buf, uint64_t token) {
  ASIO_ASSERT(buf, "Null write.");
  infra::MutexLock lock(m_mutex);
  if (m_dma && token != kNoToken) {
    infra::MutexLock tokens(m_tokenMutex);
    m_tokens[buf] = token;
    m_dma->RecycleToken(token);
    m_tokens.erase(buf);
  }
}

// Buffers written without a token have no entry and are left alone. Called from GiveBackWritten
// only when m_dma is set.
void AsyncIo::RecycleToken(u8* buf) {
  infra::MutexLock tokens(m_tokenMutex);
  auto it = m_tokens.find(buf);
  if (it == m_tokens.end()) return;
  m_dma->RecycleToken(it->second);
  m_tokens.erase(it);
}

// Allowed only before RunWrite. Writes at the descriptor's running offset with blocking write()
// calls and advances the offset only once all n bytes are written.
void AsyncIo::SyncWrite(int fd, const u8* buf, uint64_t n) {
  ASIO_ASSERT(!m_threadRunner);
  uint64_t offset;
  {
    infra::MutexLock lock(m_mutex);
    auto ptr = m_fd2offset.find(fd);
    ASIO_ASSERT(ptr != m_fd2offset.end(),
                "AsyncIo::SyncWrite(): Found no offset available for given file descriptor");
    offset = ptr->second;
  }
  const off_t lseekResult = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  // errno is read right after lseek, before any other call can change it.
  const int seekErr = errno;
  ASIO_ASSERT(lseekResult >= 0, "AsyncIo::SyncWrite::lseek error: ", file_io_internal::ErrorText(seekErr));
  uint64_t done = 0;
  int retries = 0;
  while (done < n) {
    const ssize_t w = write(fd, buf + done, n - done);
    if (w > 0) {
      done += static_cast<uint64_t>(w);
      retries = 0;
      continue;
    }
    const int err = w < 0 ? errno : EAGAIN;  // no progress counts as a refusal
    std::perror("Synchronous write error");
    // Only interruptions and temporary refusals are worth another try, and
    // only a bounded number of them.
    const bool transient = err == EINTR || err == EAGAIN;
    // Any progress resets the count, so a write may stall up to 100 times in a row with no pause
    // between tries. The 101st consecutive refusal, or any error other than EINTR or EAGAIN,
    // throws with the bytes done so far.
    const bool keepTrying = transient && ++retries <= kSyncWriteRetries;
    ASIO_ASSERT(keepTrying, "AsyncIo::SyncWrite(): write failed on file ", m_path, " after ", done, " of ", n,
                " bytes, error: ", file_io_internal::ErrorText(err));
  }
  infra::MutexLock lock(m_mutex);
  auto ptr = m_fd2offset.find(fd);
  // The offset moves only if fd is still registered.
  if (ptr != m_fd2offset.end()) ptr->second += n;
}

// Returns false only when exit was requested with no write in flight.
bool AsyncIo::WaitForIo() {
  infra::MutexLock lock(m_mutex);
  m_ioSubmittedCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_numIos > 0 || m_exit; });
  return m_numIos > 0;
}

std::string AsyncIo::PathOf(int fd) const {
  const auto it = m_fd2path.find(fd);
  // Unregistered descriptors are named by number, e.g. "descriptor 7", for error messages.
  return it != m_fd2path.end() ? it->second : "descriptor " + std::to_string(fd);
}

// The caller holds m_mutex; only the in-flight blocks are scanned.
uint64_t AsyncIo::CountIosOnFDLocked(int fd) {
  uint64_t count = 0;
  for (uint32_t i = 0; i < m_numIos; ++i) {
    if (m_cbs[i]->aio_fildes == fd) ++count;
  }
  return count;
}

uint64_t AsyncIo::CountIosOnFD(int fd) {
  infra::MutexLock lock(m_mutex);
  return CountIosOnFDLocked(fd);
}

// Runs until exit is requested and no write is in flight. Each round snapshots the in-flight
// blocks, waits without the lock for one of them to finish, then retires every finished block,
// including ones submitted during the wait.
void AsyncIo::ThreadWriteFunction() {
  infra::set_thread_name("rf-write");
  const int wd = file_io_internal::WatchdogRegister("_AsyncIoThreadWrite");
  const auto& aio = file_io_internal::PosixAio();
  for (;;) {
    {
      infra::MutexLock lock(m_mutex);
      m_ioSubmittedCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_numIos > 0 || m_exit; });
      if (m_numIos == 0) break;  // exit requested and every write completed
      // Writers only append behind the in-flight blocks and only this thread
      // retires them, so the copy stays valid without the lock.
      m_suspendList.assign(m_cbs.begin(), m_cbs.begin() + m_numIos);
    }
    // A null timeout waits until at least one listed request completes. EINTR just leads to a pass
    // over the blocks that may find nothing finished.
    if (aio.suspend(m_suspendList.data(), static_cast<int>(m_suspendList.size()), nullptr) != 0) {
      const int err = errno;
      if (err != EINTR) {
        std::exception_ptr e =
            file_io_internal::Capture([&] { ASIO_THROW(AioSuspendFailed, "Errno: ", err); });
        infra::MutexLock lock(m_mutex);
        // A suspend failure ends the thread, and the stored error surfaces through ThrowIfFailed
        // in Write and CloseFile.
        SetError(e);
        break;
      }
    }
    ProcessCompletedCBs();
    file_io_internal::WatchdogCheckin(wd);
  }
  file_io_internal::WatchdogDeregister(wd);
  infra::MutexLock lock(m_mutex);
  // m_threadExited lets CloseFile stop waiting for blocks that nothing will retire, and NotifyAll
  // wakes every waiter to see it.
  m_threadExited = true;
  m_cbFreedCond.NotifyAll();
}

// The first configured recycler wins: buffer pool, then file scanner, then the DMA token. With
// none configured the assertion throws, which the callers below catch with Capture.
void AsyncIo::GiveBackWritten(u8* buf) {
  if (m_bufferPool) {
    m_bufferPool->replace(buf);
  } else if (m_fileScanner) {
    m_fileScanner->ReplaceBuffer(buf);
  } else if (m_dma) {
    RecycleToken(buf);
  } else {
    ASIO_ASSERT(false, "ERROR: Receive buffer recycler is not configured!");
  }
}

void AsyncIo::ProcessCompletedCBs() {
  const auto& aio = file_io_internal::PosixAio();
  infra::MutexLock lock(m_mutex);
  ASIO_ASSERT(m_numIos > 0);
  // i moves on only when slot i keeps an in-flight block. Retiring fills slot i with another
  // block, so that block is examined next.
  for (uint32_t i = 0; i < m_numIos;) {
    aiocb* cb = m_cbs[i];
    const int e = aio.error(cb);
    if (e == EINPROGRESS || e == ECANCELED) {
      ++i;
      continue;
    }
    u8* buf = static_cast<u8*>(const_cast<void*>(cb->aio_buf));
    const int fd = cb->aio_fildes;
    const ssize_t rr = aio.result(cb);  // also for a failed write: frees the request
    // The failure is built before the buffer goes back, and a failing give-back is discarded, so
    // the write error is the one stored. NotifyAll wakes writers waiting in Write and CloseFile.
    if (e != 0 && file_io_internal::IsNoRoomError(e)) {
      RetireControlBlock(i);
      std::exception_ptr failure = file_io_internal::NoRoomFailure(PathOf(fd), e);
      (void)file_io_internal::Capture([&] { GiveBackWritten(buf); });
      SetError(failure);
      m_cbFreedCond.NotifyAll();
      continue;
    }
    if (e != 0) {
      std::printf("An error has occurred for control block %d\n", static_cast<int>(i));
      if (e == EINVAL)
        std::printf("aio_error returned EINVAL - aio_nbytes is not valid (buffer is not 512 byte aligned)\n");
      std::fflush(stdout);
      RetireControlBlock(i);
      // e is nonzero here, so this assertion always throws and Capture keeps it as the failure.
      std::exception_ptr failure = file_io_internal::Capture([&] {
        const int err = e;
        ASIO_ASSERT(err == 0, "I/O Error: ", file_io_internal::ErrorText(err), " err=", e, " i=", i,
                    " fd = ", fd);
      });
      (void)file_io_internal::Capture([&] { GiveBackWritten(buf); });
      SetError(failure);
      m_cbFreedCond.NotifyAll();
      continue;
    }
    const int32_t r = static_cast<int32_t>(rr);
    const int32_t expected = static_cast<int32_t>(cb->aio_nbytes);
    if (r == expected) {
      RetireControlBlock(i);
      std::exception_ptr failure = file_io_internal::Capture([&] { GiveBackWritten(buf); });
      if (failure) SetError(failure);
      m_cbFreedCond.NotifyAll();
      continue;  // index i now holds another in-flight block
    }
    // m_partialIos counts short writes over the engine's life and is not reset here, so the sixth
    // one fails. The missing bytes are passed on: expected 4096 with 1024 written gives 3072, and
    // a nonzero reason yields a no-room failure.
    if (++m_partialIos > 5) {
      RetireControlBlock(i);
      const int reason = file_io_internal::ShortWriteReason(fd, static_cast<uint64_t>(expected - std::max(r, 0)));
      std::exception_ptr failure = reason != 0 ? file_io_internal::NoRoomFailure(PathOf(fd), reason)
                                               : file_io_internal::Capture([&] {
                                                   ASIO_THROW(AioReturnFailed, "Wrote ", r,
                                                              " bytes instead of expected ", expected,
                                                              " bytes.  Check disk space. Aborted on 6th "
                                                              "partially-complete I/O.  i=", i);
                                                 });
      (void)file_io_internal::Capture([&] { GiveBackWritten(buf); });
      SetError(failure);
      m_cbFreedCond.NotifyAll();
      continue;
    }
    file_io_internal::RunLogWrite(gen_string_("WARNING: Incomplete write.  Wrote ", r,
                                              " bytes instead of expected ", expected,
                                              " bytes.  Possibly due to low disk space.\n"));
    // The whole buffer again at the same offset.
    while (aio.write(cb) != 0) {
      const int serr = errno;
      if (serr != EAGAIN) {
        RetireControlBlock(i);
        std::exception_ptr failure = file_io_internal::Capture([&] {
          const int err = serr;
          ASIO_ASSERT(err == 0, "I/O Error: ", file_io_internal::ErrorText(err), " err=", serr, " i=", i,
                      " fd = ", fd);
        });
        (void)file_io_internal::Capture([&] { GiveBackWritten(buf); });
        SetError(failure);
        m_cbFreedCond.NotifyAll();
        cb = nullptr;
        break;
      }
      // Out of request slots: let completions free some, then try again.
      lock.Unlock();
      SleepBriefly();
      lock.Lock();
    }
    if (!cb) continue;
    // The resubmitted block stays counted in m_numIos, since it is in flight again.
    m_ioSubmittedCond.NotifyOne();
    ++i;
  }
}

// Blocks until no write on fd is in flight, or until the write thread has ended after a failure.
void AsyncIo::CloseFile(int fd, int* /*pad*/) {
  infra::MutexLock lock(m_mutex);
  // A write thread that ended after a failure leaves nothing to wait for.
  m_cbFreedCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
    return CountIosOnFDLocked(fd) == 0 || (m_error && m_threadExited);
  });
  // Trims the preallocation back to the bytes written. The size is the engine file's running
  // offset if registered, else fd's own, else 0; for example, 2 MiB allocated with 1.5 MiB written
  // leaves 1.5 MiB.
  if (m_preallocate) {
    auto own = m_fd2offset.find(m_fd);
    auto mine = m_fd2offset.find(fd);
    const uint64_t size =
        own != m_fd2offset.end() ? own->second : (mine != m_fd2offset.end() ? mine->second : 0);
    const int err = ftruncate(fd, static_cast<off_t>(size));
    ASIO_ASSERT(err == 0);
  }
  m_fd2offset.erase(fd);
  m_fd2path.erase(fd);
  if (fd == m_fd) m_fd = -1;
  errno = 0;
  if (close(fd) != 0) {
    const int err = errno;
    std::perror("Close file error");
    std::fprintf(stderr, "errno: %d\n", err);
    // Always throws, after printing close's errno.
    ASIO_ASSERT(false);
  }
  ThrowIfFailed();  // a failed write of this engine surfaces here at the latest
}
