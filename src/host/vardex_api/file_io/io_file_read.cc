// IoFile's native reading: reads started by the read initiator, completed
// by the read services, handed out in file order.
#include <algorithm>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "vardex_api/file_io/io_file.h"
#include "vardex_api/file_io/io_service.h"

namespace {

constexpr const char* kSource = "file_io/io_service";

}  // namespace

#define IOS_ASSERT(cond, ...) FILE_IO_ASSERT(kSource, cond, ##__VA_ARGS__)

// Starts reads until the pool has no free buffer, the end is reached or the file is closed, and
// returns whether the end was reached; after Exit it returns true.
bool IoFile::RequestReads() {
  for (;;) {
    {
      infra::MutexLock lock(m_bufferPool->mutex());
      // The pool's lock is dropped before borrowing, so the non-waiting borrow below can still
      // find the pool empty.
      if (!m_bufferPool->HasFreeBufferLocked() || m_hitEof || m_fd == -1) return m_hitEof;
    }
    {
      infra::MutexLock lock(m_mutex);
      if (m_exit) return true;
    }
    if (!StartAsyncRead()) return m_hitEof;
  }
}

bool IoFile::StartAsyncRead() {
  // The initiator serves every reader: it must not block on one reader's
  // pool, which may have run dry since the check.
  u8* buffer = m_bufferPool->borrow(/*wait=*/false, /*zero=*/false);
  if (!buffer) return false;
  const int fd = m_fd;
  // The buffer goes back to the pool before the assertion raises, so it is not lost.
  if (fd == -1) m_bufferPool->replace(buffer);
  IOS_ASSERT(fd != -1);
  const uint64_t n = m_bufferPool->getBufferSize();
  try {
    // The low four bits of fd pick one of the sixteen read services, so every read of this file
    // goes to the same one.
    IoReadService::GetIoReadService()[fd & 15].AddRead(this, fd, buffer, n, m_readOffset);
  } catch (...) {
    m_bufferPool->replace(buffer);
    throw;
  }
  // The offset grows by whole buffers; e.g. a 10 MiB file with 4 MiB buffers gets reads at 0, 4
  // and 8 MiB, and after the third 12 MiB ≥ 10 MiB sets the end.
  m_readOffset += n;
  if (m_readOffset >= m_fileLength) m_hitEof = true;
  m_readsStarted.fetch_add(1);
  return true;
}

// Runs on a read service thread for each completed read, with offset where that read started.
void IoFile::UpdateFilledBuffers(uint64_t offset, std::pair<u8*, uint64_t> buf) {
  infra::MutexLock lock(m_mutex);
  if (m_exit) {
    free_buffer(buf.first);
    return;
  }
  if (!m_bufferOutputFunction) {
    IOS_ASSERT(m_filledBuffers.empty() || m_filledBuffers.begin()->first >= m_clientThreadFileOffset);
    m_filledBuffers[offset] = buf;
    m_filledCond.NotifyOne();
    return;
  }
  IOS_ASSERT(m_filledBuffers.empty() || (m_filledBuffers.begin()->first > m_clientThreadFileOffset));
  // Out-of-order completions wait in the map; e.g. 4 MiB arriving before 0 is held, then 0 is
  // delivered and the loop delivers 4 MiB.
  if (offset != m_clientThreadFileOffset) {
    m_filledBuffers[offset] = buf;  // held until the buffers before it have arrived
    return;
  }
  (*m_bufferOutputFunction)(buf.first, buf.second, offset + buf.second == m_fileLength);
  m_clientThreadFileOffset += buf.second;
  while (!m_filledBuffers.empty() && m_filledBuffers.begin()->first <= m_clientThreadFileOffset) {
    auto ptr2 = m_filledBuffers.begin();
    IOS_ASSERT(ptr2->first == m_clientThreadFileOffset);
    const std::pair<u8*, uint64_t> next = ptr2->second;
    m_filledBuffers.erase(ptr2);
    (*m_bufferOutputFunction)(next.first, next.second,
                              m_clientThreadFileOffset + next.second == m_fileLength);
    m_clientThreadFileOffset += next.second;
  }
}

uint64_t IoFile::Read(u8** buf, int /*readerId*/) {
  IOS_ASSERT(m_bufferOutputFunction == 0,
             "BufferQueue: m_bufferOutputFunction is set, yet a consumer thread is also trying to read from "
             "the queue");
  infra::MutexLock lock(m_mutex);
  for (;;) {
    ThrowIfFailed();
    // A failure from a service thread is rethrown before the end or Exit is checked.
    if (m_clientThreadFileOffset >= m_fileLength || m_exit) return 0;
    auto it = m_filledBuffers.find(m_clientThreadFileOffset);
    if (it != m_filledBuffers.end()) {
      *buf = it->second.first;
      const uint64_t n = it->second.second;
      m_filledBuffers.erase(it);
      m_clientThreadFileOffset += n;
      return n;
    }
    m_filledCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
      return m_failed.load() || m_exit || m_filledBuffers.count(m_clientThreadFileOffset) != 0;
    });
  }
}

int64_t IoFile::Read(u8** buf, bool& last, int readerId) {
  const uint64_t n = Read(buf, readerId);
  bool more;
  {
    infra::MutexLock lock(m_mutex);
    // The stream is over once the whole file was handed out or SetLastRead was called; Exit then
    // returns held buffers.
    more = m_clientThreadFileOffset < m_fileLength && !m_lastRead;
  }
  if (more) {
    last = false;
  } else {
    last = true;
    Exit();
  }
  return static_cast<int64_t>(n);
}

void IoFile::SetLastRead() {
  infra::MutexLock lock(m_mutex);
  m_lastRead = true;
}

void IoFile::SetBufferOutputFunction(std::unique_ptr<OutputFunction> fn) {
  m_bufferOutputFunction = std::move(fn);
}

// Caller holds m_mutex.
void IoFile::ReleaseFilledBuffers() {
  for (auto& entry : m_filledBuffers) free_buffer(entry.second.first);
  m_filledBuffers.clear();
}
