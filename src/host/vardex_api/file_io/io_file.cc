// IoFile: construction, opening, writing, closing and stopping. Native
// reading is in io_file_read.cc.
#include "vardex_api/file_io/io_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "infra/memory/buffer_pool.h"
#include "infra/util/output_files.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "vardex_api/file_io/io_service.h"
#include "vardex_api/file_io/vardex_options.h"

namespace {

constexpr const char* kSource = "file_io/io_service";

// Native files are numbered from 1 in construction order.
std::atomic<int> g_ioFileId{1};
// The fallback from direct output is announced once per process: a run
// writes thousands of files to the same output file system.
std::atomic<bool> g_directFallbackWarned{false};

bool NativeOutputSwitch() {
  const int v = VardexOptions::linuxnative_asio_output.load();
  return v != 0 && v != -1;
}

}  // namespace

#define IOS_ASSERT(cond, ...) FILE_IO_ASSERT(kSource, cond, ##__VA_ARGS__)

IoFile::IoFile(BufferPool* pool, bool flag) : m_bufferPool(pool), m_flag(flag) {
  if (NativeOutputSwitch()) {
    IOS_ASSERT(!m_bufferPool || m_bufferPool->getNumBuffers() > 1,
               "AsyncIO requires at least 2 buffers in the buffer pool");
    m_id = g_ioFileId.fetch_add(1);
  } else {
    m_asyncIo = std::make_unique<AsyncIo>(pool, flag, false);
  }
}

IoFile::~IoFile() {
  if (m_asyncIo) {
    m_asyncIo->Exit();
    m_asyncIo.reset();  // joins its thread and closes a file still open
  } else {
    // Failures were reported when they were raised; a destructor must not
    // raise them again.
    (void)file_io_internal::Capture([&] { CloseNative(); });
    infra::MutexLock lock(m_mutex);
    ReleaseFilledBuffers();
  }
  m_bufferOutputFunction.reset();
}

int IoFile::OpenFile(std::string path, Mode access_mode) {
  if (m_asyncIo) {
    IOS_ASSERT(access_mode == WRITE, "IoFile only supports writing while acting as bridge to AsyncIo");
    m_fd = m_asyncIo->OpenFile(path, WRITE);
    m_asyncIo->RunWrite();
    return m_fd;
  }
  bool fallBack = false;
  {
    infra::MutexLock lock(m_mutex);
    m_path = path;
    m_unalignedWritePad = 0;
    m_mode = access_mode;
    if (access_mode == WRITE) {
      IOS_ASSERT(m_bufferPool && m_bufferPool->getBufferSize() >= min_write_size,
                 "IoFile must be used with larger buffers when writing");
      // 0666 under the process umask; the umask is never changed. A symbolic
      // link standing at the path (a reused output folder) is not followed.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_NOFOLLOW | O_CLOEXEC, 0666);
      const int err = errno;
      if (fd == -1 && err == EINVAL) {
        fallBack = true;  // the file system refuses O_DIRECT
      } else {
        m_fd = fd;
        IOS_ASSERT(m_fd != -1, "IoFile: could not open file ", path,
                   " for writing, error: ", infra::OutputErrorText(err));
        m_writeOffset = 0;
      }
    } else {
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
      const int err = errno;
      m_fd = fd;
      IOS_ASSERT(m_fd != -1, "IoFile: could not open file ", path,
                 " for reading, error: ", file_io_internal::ErrorText(err));
      const off_t end = lseek(fd, 0, SEEK_END);
      m_fileLength = end < 0 ? 0 : static_cast<uint64_t>(end);
      const off_t newLoc = lseek(fd, 0, SEEK_SET);
      IOS_ASSERT(newLoc == 0);
      m_clientThreadFileOffset = 0;
      m_readOffset = 0;
      m_hitEof = m_fileLength == 0;  // an empty file needs no read
    }
  }
  if (fallBack) {
    if (!g_directFallbackWarned.exchange(true)) {
      file_io_internal::Warn(
          gen_string_("The file system of ", path,
                      " does not support direct I/O; output files on it are written through "
                      "buffered asynchronous I/O instead."));
    }
    m_asyncIo = std::make_unique<AsyncIo>(m_bufferPool, m_flag, false);
    m_fd = m_asyncIo->OpenFile(path, WRITE);
    m_asyncIo->RunWrite();
  }
  return m_fd;
}

void IoFile::Write(u8* buf, uint64_t n) {
  if (m_asyncIo) {
    if (buf && n > 0) m_asyncIo->Write(m_fd, buf, n);
    return;
  }
  IOS_ASSERT(m_fd != -1);
  if (n == 0) return;
  IOS_ASSERT(buf || !n, "IoFile::Write(): Null buffer on valid write");
  ThrowIfFailed();
  infra::MutexLock lock(m_mutex);
  const uint64_t L = (n + min_write_size - 1) / min_write_size * min_write_size;
  if (L != n) {
    IOS_ASSERT(m_unalignedWritePad == 0, "only the last buffer may be unaligned");
    m_unalignedWritePad = static_cast<int>(L - n);
    // The pad is part of the file until close cuts it off (for good, should
    // the run stop before that): zeros, not what an earlier loan of the
    // buffer left there.
    std::memset(buf + n, 0, L - n);
  }
  const int fd = m_fd;
  IoWriteService* service = &IoWriteService::GetIoWriteService()[fd & 15];
  service->AddWrite(this, fd, buf, L, static_cast<int64_t>(m_writeOffset));
  m_writeOffset += L;
}

void IoFile::CloseFile() {
  if (m_asyncIo) {
    if (m_fd != -1) {
      const int fd = m_fd;
      m_fd = -1;
      m_asyncIo->CloseFile(fd, nullptr);
    }
    return;
  }
  CloseNative();
  ThrowIfFailed();
}

void IoFile::CloseNative() {
  if (m_fd == -1) return;
  const int fd = m_fd;
  if (m_mode == READ) {
    // No new reads, then wait for those in flight: their completions still
    // reach this file. No lock of the file may be held here, since the
    // delivery takes it.
    IoReadInitiator::GetIoReadInitiator()->UnregisterReader(this);
    IoReadService::GetIoReadService()[fd & 15].WaitUntilFileIdle(this);
  }
  infra::MutexLock lock(m_mutex);
  if (m_fd == -1) return;
  if (m_mode == WRITE) {
    IoWriteService::GetIoWriteService()[fd & 15].WaitUntilZeroEventsForFD(fd);
    // A file whose write failed (a full disk) is incomplete, and its padded
    // last block may be missing: it is not trimmed, and CloseFile raises
    // the failure instead.
    if (m_unalignedWritePad != 0 && !m_failed.load()) {
      struct stat st;
      const bool trimmed = fstat(fd, &st) == 0 && ftruncate(fd, st.st_size - m_unalignedWritePad) == 0;
      if (!trimmed) IOS_ASSERT(false, "Could not trim aligned end of file");
      m_unalignedWritePad = 0;
    }
  }
  errno = 0;
  m_fd = -1;
  if (close(fd) != 0) {
    const int err = errno;
    std::perror("Close file error");
    std::fprintf(stderr, "errno: %d\n", err);
    IOS_ASSERT(false);
  }
}

void IoFile::Exit() {
  if (m_asyncIo) {
    m_asyncIo->Exit();
    return;
  }
  {
    infra::MutexLock lock(m_mutex);
    m_exit = true;
    ReleaseFilledBuffers();  // nobody will claim them; the pool may be shared
    if (m_bufferPool) m_bufferPool->SetExitMark();
  }
  m_filledCond.NotifyAll();
}

void IoFile::ReplaceBuffer(u8* buf) {
  if (!buf) return;
  m_bufferPool->replace(buf);
  // A native reader may have been waiting for this buffer: let the read
  // initiator look at once instead of at its next round.
  if (!m_asyncIo && m_mode == READ) IoReadInitiator::GetIoReadInitiator()->Poke();
}

void IoFile::free_buffer(u8* buf) { m_bufferPool->replace(buf); }

void IoFile::SetError(std::exception_ptr e) {
  if (!e) return;
  infra::MutexLock lock(m_errorMutex);
  if (!m_error) m_error = e;
  m_failed.store(true);
}

void IoFile::DeliverError(std::exception_ptr e) {
  SetError(e);
  infra::MutexLock lock(m_mutex);  // so that a reader between its check and its wait sees it
  m_filledCond.NotifyAll();
}

void IoFile::ThrowIfFailed() {
  if (!m_failed.load()) return;
  std::exception_ptr e;
  {
    infra::MutexLock lock(m_errorMutex);
    e = m_error;
  }
  std::rethrow_exception(e);
}
