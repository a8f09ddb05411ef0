/*
 * Runs native Linux asynchronous I/O for files: an IoService base owns one kernel context plus a
 * growable table of control blocks whose first m_numIos entries are in flight, each paired with
 * the IoServiceClient it serves. IoWriteService and IoReadService each submit blocks under m_mutex
 * and retire completions on their own thread, freeing buffers or handing them to their client,
 * reporting errors to the client, and resubmitting short transfers. A fatal failure of a service
 * thread is stored once and raised by later submissions and waits. IoReadInitiator is one thread
 * that repeatedly asks every registered client to start reads until the client reports it has
 * finished.
 */
#include "vardex_api/file_io/io_service.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vardex_api/file_io/internal/aio_ops.h"
#include "vardex_api/file_io/internal/engine_support.h"
#include "infra/util/thread_utils.h"

namespace {

// Source tag passed to the assertion and raise macros below.
constexpr const char* kSource = "file_io/io_service";
// Size of each array of read or write services; each service has its own context and thread.
constexpr int kNumServices = 16;

}  // namespace

#define IOS_ASSERT(cond, ...) FILE_IO_ASSERT(kSource, cond, ##__VA_ARGS__)
#define IOS_THROW(Class, ...) FILE_IO_THROW(kSource, Class, ##__VA_ARGS__)

// ---------------------------------------------------------------- IoService

IoService::IoService() : m_events(static_cast<size_t>(m_maxEvents)) {
  // The context can hold up to m_maxEvents operations in flight; a full context makes submission
  // return EAGAIN (handled in submit_impl).
  const long r = file_io_internal::NativeAio().setup(static_cast<unsigned>(m_maxEvents), &m_ctx);
  if (r < 0) {
    const int err = static_cast<int>(-r);
    // err is non-zero here, so the assertion always fails and raises with this message.
    IOS_ASSERT(err == 0, "io_service: could not create a native asynchronous I/O context (io_setup), error: ",
               file_io_internal::ErrorText(err),
               ". The system's limit /proc/sys/fs/aio-max-nr may be exhausted; run without shared-thread "
               "direct output"
               " or raise the limit.");
  }
}

IoService::~IoService() {
  // Derived destructors have already called Exit, so this join is skipped for them.
  if (m_thread.joinable()) Exit();
  // Destroyed only after the service thread has ended, so no thread is still waiting in getevents
  // on it.
  const long r = file_io_internal::NativeAio().destroy(m_ctx);
  if (r < 0) {
    // A destructor must not raise: report the failure in its standard form and go on.
    (void)file_io_internal::Capture([&] {
      const long err = -r;
      IOS_ASSERT(err == 0, "io_service: failed to destroy context");
    });
  }
}

void IoService::Exit() {
  {
    infra::MutexLock lock(m_mutex);
    m_exit = true;
  }
  m_workCond.NotifyAll();
  if (m_thread.joinable()) m_thread.join();
}

bool IoService::WaitForIo() {
  infra::MutexLock lock(m_mutex);
  // Returns false only when Exit was requested and nothing is in flight.
  m_workCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_numIos > 0 || m_exit; });
  return m_numIos > 0;
}

int IoService::CountIosOnFD(int fd) {
  infra::MutexLock lock(m_mutex);
  int count = 0;
  for (int i = 0; i < m_numIos; ++i) {
    // Counts only the in-flight prefix of the table.
    if (static_cast<int>(m_iocbs[i]->aio_fildes) == fd) ++count;
  }
  return count;
}

int IoService::PartialIos() {
  infra::MutexLock lock(m_mutex);
  return m_partialIos;
}

void IoService::WaitUntilZeroEventsForFD(int fd) {
  infra::MutexLock lock(m_mutex);
  m_slotCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
    // A service error ends the wait, because blocks of a failed service may never be retired; the
    // error is then raised to the caller.
    if (m_serviceError) return true;
    for (int i = 0; i < m_numIos; ++i) {
      if (static_cast<int>(m_iocbs[i]->aio_fildes) == fd) return false;
    }
    return true;
  });
  rethrow_service_error();
}

void IoService::dealloc_iocb_index(int i, std::vector<IoServiceClient*>& files) {
  IOS_ASSERT(i < (int)m_numIos);
  files[i] = nullptr;
  // Zeroed before the swap, so the free tail holds only cleared blocks (AddWrite asserts on this).
  std::memset(m_iocbs[i].get(), 0, sizeof(struct iocb));
  const int lastIndex = m_numIos - 1;
  // Swaps the owning pointers rather than the structs, so the address of every in-flight iocb,
  // which the kernel echoes back, stays valid. Example: with m_numIos 3, freeing index 0 moves
  // entry 2 to index 0 and leaves 2 active.
  std::swap(m_iocbs[i], m_iocbs[lastIndex]);
  std::swap(files[i], files[lastIndex]);
  --m_numIos;
}

int IoService::take_iocb(std::vector<IoServiceClient*>& files) {
  // All slots are in use: the table grows by one zeroed block. Its size is never reduced; the
  // kernel context bounds what is actually in flight.
  if (m_numIos == static_cast<int>(m_iocbs.size())) {
    m_iocbs.push_back(std::make_unique<struct iocb>());
    std::memset(m_iocbs.back().get(), 0, sizeof(struct iocb));
    files.push_back(nullptr);
  }
  return m_numIos++;
}

void IoService::dealloc_iocb(const struct iocb* cb, std::vector<IoServiceClient*>& files) {
  int i = 0;
  while (i < m_numIos && m_iocbs[i].get() != cb) ++i;
  if (i < m_numIos) dealloc_iocb_index(i, files);
}

int IoService::find_iocb(const struct io_event& ev) {
  int i = 0;
  while (i < m_numIos && reinterpret_cast<uint64_t>(m_iocbs[i].get()) != ev.obj) ++i;
  IOS_ASSERT(i < (int)m_numIos);
  return i;
}

void IoService::submit_impl(struct iocb* cb, const char* failText) {
  for (;;) {
    struct iocb* list[1] = {cb};
    errno = 0;
    const long numSubmitted = file_io_internal::NativeAio().submit(m_ctx, 1, list);
    if (numSubmitted == 1) {
      m_workCond.NotifyOne();
      return;
    }
    // Any other result makes the assertion fail and raises failText with the positive error number
    // (0 for a non-negative count other than 1).
    if (numSubmitted != -EAGAIN) {
      IOS_ASSERT(numSubmitted == 1, failText, numSubmitted < 0 ? -numSubmitted : 0);
    }
    // The context is full: wait until completions were retired. The wait is
    // bounded because a refusal for want of kernel memory has no completion
    // to wake it.
    (void)m_slotCond.WaitFor(m_mutex, std::chrono::milliseconds(1),
                             [&]() REQUIRES(m_mutex) { return m_serviceError != nullptr; });
    // Callers hold m_mutex; WaitFor releases it for up to 1 ms, so other threads can retire blocks
    // and move indexes meanwhile.
    rethrow_service_error();
  }
}

void IoService::set_service_error(std::exception_ptr e) {
  {
    infra::MutexLock lock(m_mutex);
    // The first error is kept; later ones are dropped.
    if (!m_serviceError) m_serviceError = e;
  }
  m_slotCond.NotifyAll();
}

void IoService::rethrow_service_error() {
  if (m_serviceError) std::rethrow_exception(m_serviceError);
}

// ---------------------------------------------------------------- writes

IoWriteService::IoWriteService() { m_thread = std::thread(&IoWriteService::ThreadWriteFunc, this); }

IoWriteService::~IoWriteService() { Exit(); }

IoWriteService* IoWriteService::GetIoWriteService() {
  // Created together on first use and never destroyed: files may still be
  // written while static destructors run.
  static IoWriteService* services = new IoWriteService[kNumServices];
  return services;
}

void IoWriteService::AddWrite(IoServiceClient* file, int fd, const u8* buf, uint64_t n, int64_t offset) {
  infra::MutexLock lock(m_mutex);
  // Once the write thread has failed, every new write raises its error.
  rethrow_service_error();
  const int index = take_iocb(m_iofiles);
  // A reused slot's client entry was cleared by dealloc_iocb_index.
  IOS_ASSERT(m_iofiles[index] == 0);
  m_iofiles[index] = file;
  struct iocb* cb = m_iocbs[index].get();
  cb->aio_data = 0;
  cb->aio_lio_opcode = IOCB_CMD_PWRITE;
  cb->aio_fildes = static_cast<uint32_t>(fd);
  cb->aio_buf = reinterpret_cast<uint64_t>(buf);
  cb->aio_nbytes = n;
  cb->aio_offset = offset;
  try {
    add_write_impl(cb);
  } catch (...) {
    // Not submitted: give the entry back (it may have moved while waiting).
    dealloc_iocb(cb, m_iofiles);
    throw;
  }
}

void IoWriteService::add_write_impl(struct iocb* cb) {
  submit_impl(cb, "io_service: io_submit failed for write, error: ");
}

void IoWriteService::ThreadWriteFunc() {
  infra::set_thread_name("rf-write");
  for (;;) {
    {
      infra::MutexLock lock(m_mutex);
      m_workCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_numIos > 0 || m_exit; });
      // Ends only when nothing is in flight, so writes submitted before Exit are still completed.
      if (m_numIos == 0) {
        m_threadExited = true;
        return;
      }
    }
    // Blocks without the lock until at least one completion arrives, so AddWrite can keep
    // submitting.
    const long n = file_io_internal::NativeAio().getevents(m_ctx, 1, m_maxEvents, m_events.data(), nullptr);
    if (n == -EINTR) continue;
    if (n < 0) {
      const long err = -n;
      // The thread ends here; writes still in flight are not retired, and later AddWrite calls and
      // fd waits raise this error.
      set_service_error(file_io_internal::Capture([&] { IOS_THROW(AioSuspendFailed, "Errno: ", err); }));
      infra::MutexLock lock(m_mutex);
      m_threadExited = true;
      return;
    }
    ProcessCompletedCBs(static_cast<int>(n));
  }
}

void IoWriteService::ProcessCompletedCBs(int count) {
  infra::MutexLock lock(m_mutex);
  IOS_ASSERT(m_numIos > 0);
  for (int k = 0; k < count; ++k) {
    const struct io_event& ev = m_events[k];
    const int i = find_iocb(ev);
    IOS_ASSERT(m_iofiles[i] != 0);
    IoServiceClient* file = m_iofiles[i];
    struct iocb* cb = m_iocbs[i].get();
    const int64_t res = ev.res;
    const int64_t res2 = ev.res2;
    // A negative res carries the error number; otherwise res2 carries the status.
    const int64_t err = res < 0 ? -res : res2;
    u8* buf = reinterpret_cast<u8*>(cb->aio_buf);
    if (err != 0 && file_io_internal::IsNoRoomError(static_cast<int>(err))) {
      file->SetError(file_io_internal::NoRoomFailure(file->path(), static_cast<int>(err)));
      file->free_buffer(buf);
      dealloc_iocb_index(i, m_iofiles);
      continue;
    }
    if (err != 0) {
      std::printf("An error has occurred for control block %d\n", i);
      if (err == EINVAL)
        std::printf("aio_error returned EINVAL - aio_nbytes is not valid (buffer is not 512 byte aligned)\n");
      std::fflush(stdout);
      file->SetError(file_io_internal::Capture([&] {
        IOS_ASSERT(err == 0, "IoWriteService error on file ", file->path(), ": ",
                   file_io_internal::ErrorText(static_cast<int>(err)), " err=", err, " i=", i,
                   " fd = ", cb->aio_fildes, " aio_buf = ", cb->aio_buf, " aio_nbytes = ", cb->aio_nbytes,
                   " aio_offset = ", cb->aio_offset);
      }));
      file->free_buffer(buf);
      dealloc_iocb_index(i, m_iofiles);
      continue;
    }
    // A full transfer: the buffer is returned to its client and the slot freed.
    if (res == static_cast<int32_t>(cb->aio_nbytes)) {
      file->free_buffer(buf);
      dealloc_iocb_index(i, m_iofiles);
      continue;
    }
    // m_partialIos counts partial transfers across all files of this service and is never reset,
    // so the sixth one since the service started fails its file (the counter becomes 6).
    if (++m_partialIos > 5) {
      const int reason = file_io_internal::ShortWriteReason(
          cb->aio_fildes, cb->aio_nbytes - static_cast<uint64_t>(std::max<int64_t>(res, 0)));
      if (reason != 0) {
        file->SetError(file_io_internal::NoRoomFailure(file->path(), reason));
        file->free_buffer(buf);
        dealloc_iocb_index(i, m_iofiles);
        continue;
      }
      file->SetError(file_io_internal::Capture([&] {
        IOS_THROW(AioReturnFailed, "IoService: Wrote ", res, " bytes instead of expected ", cb->aio_nbytes,
                  " bytes of file: ", file->path(), ".  Check disk space. Aborted on 6th partial I/O");
      }));
      file->free_buffer(buf);
      dealloc_iocb_index(i, m_iofiles);
      continue;
    }
    file_io_internal::RunLogWrite(gen_string_("WARNING: Incomplete write.  Wrote ", res,
                                              " bytes instead of expected ", cb->aio_nbytes,
                                              " bytes of file: ", file->path()));
    // The whole block again at the same offset.
    std::exception_ptr failure;
    try {
      // The iocb is unchanged, so the full aio_nbytes is rewritten from the buffer start at the
      // original offset. The block keeps its slot and buffer until that completion arrives.
      add_write_impl(cb);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      file->SetError(failure);
      file->free_buffer(buf);
      // Looked up by address because the submission's wait may have moved the entry.
      dealloc_iocb(cb, m_iofiles);
    }
  }
  // Wakes fd waiters and submitters blocked on a full context.
  m_slotCond.NotifyAll();
}

// ---------------------------------------------------------------- reads

IoReadService::IoReadService() { m_thread = std::thread(&IoReadService::ThreadReadFunction, this); }

IoReadService::~IoReadService() { Exit(); }

IoReadService* IoReadService::GetIoReadService() {
  static IoReadService* services = new IoReadService[kNumServices];
  return services;
}

void IoReadService::AddRead(IoServiceClient* file, int fd, u8* buf, uint64_t n, uint64_t offset) {
  infra::MutexLock lock(m_mutex);
  rethrow_service_error();
  const int index = take_iocb(m_iofiles);
  m_iofiles[index] = file;
  struct iocb* cb = m_iocbs[index].get();
  cb->aio_data = 0;
  cb->aio_lio_opcode = IOCB_CMD_PREAD;
  cb->aio_fildes = static_cast<uint32_t>(fd);
  cb->aio_buf = reinterpret_cast<uint64_t>(buf);
  cb->aio_nbytes = n;
  cb->aio_offset = static_cast<int64_t>(offset);
  // Raised before submission so a completion cannot decrement first, and WaitUntilFileIdle never
  // sees zero while this read is in flight.
  file->pendingReads().fetch_add(1);
  try {
    add_read_impl(cb);
  } catch (...) {
    dealloc_iocb(cb, m_iofiles);
    file->pendingReads().fetch_sub(1);
    throw;
  }
}

void IoReadService::add_read_impl(struct iocb* cb) {
  submit_impl(cb, "io_service: io_submit failed for read, error: ");
}

void IoReadService::ThreadReadFunction() {
  infra::set_thread_name("rf-read");
  std::exception_ptr failure = file_io_internal::Capture([&] {
    for (;;) {
      {
        infra::MutexLock lock(m_mutex);
        m_workCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_numIos > 0 || m_exit; });
        // As with writes, Exit waits until in-flight reads have completed.
        if (m_numIos == 0) return;
      }
      ProcessFinishedReads();
    }
  });
  // Reads still in flight are drained even after a failure, so their buffers are freed and pending
  // counts return to zero.
  if (failure) set_service_error(failure);
  (void)file_io_internal::Capture([&] { DrainOrphanedReads(); });
  infra::MutexLock lock(m_mutex);
  // Marks the thread as ended and wakes WaitUntilFileIdle waiters whose counts may never reach
  // zero after a failure.
  m_threadExited = true;
  m_slotCond.NotifyAll();
}

namespace {

// One completed read, delivered to its file after the service's lock is
// released; failure set instead of a buffer when the read failed.
struct CompletionRecord {
  u8* buffer;
  uint64_t bytes;
  IoServiceClient* file;
  // File offset at which the buffer's data starts; UpdateFilledBuffers receives it with the data.
  uint64_t offset;
  std::exception_ptr failure;
};

}  // namespace

void IoReadService::ProcessFinishedReads() {
  {
    infra::MutexLock lock(m_mutex);
    IOS_ASSERT(m_numIos > 0);
  }
  // Waits without the lock so AddRead can submit meanwhile.
  const long n = file_io_internal::NativeAio().getevents(m_ctx, 1, m_maxEvents, m_events.data(), nullptr);
  // The thread loop checks for work again and calls back in.
  if (n == -EINTR) return;
  if (n < 0) {
    const long err = -n;
    // The raise ends ThreadReadFunction's loop; the error becomes the service error and in-flight
    // reads are drained.
    IOS_THROW(AioSuspendFailed, "Errno: ", err);
  }
  std::vector<CompletionRecord> records;
  records.reserve(static_cast<size_t>(n));
  {
    infra::MutexLock lock(m_mutex);
    for (long k = 0; k < n; ++k) {
      const struct io_event& ev = m_events[k];
      const int i = find_iocb(ev);
      IOS_ASSERT(m_iofiles[i] != 0);
      IoServiceClient* file = m_iofiles[i];
      struct iocb* cb = m_iocbs[i].get();
      const int64_t res = ev.res;
      const int64_t res2 = ev.res2;
      u8* buf = reinterpret_cast<u8*>(cb->aio_buf);
      const uint64_t offset = static_cast<uint64_t>(cb->aio_offset);
      if (res < 0) {
        records.push_back(
            {nullptr, 0, file, offset, file_io_internal::Capture([&] {
               IOS_THROW(AioReadFailed,
                         "IoService::ProcessFinishedReads: An error occurred during aio_read in file '",
                         file->path(), "'.  errno: ", res2, "(",
                         file_io_internal::ErrorText(static_cast<int>(-res)), "), thread ", file->id(),
                         ", file offset: ", offset, ", ", res, " bytes read on call.");
             })});
        file->free_buffer(buf);
        dealloc_iocb_index(i, m_iofiles);
        continue;
      }
      // A short read that ends exactly at the file's length is accepted as the final block.
      // Example: length 10000, 4096 bytes requested at offset 8192, and 1808 returned: 8192 + 1808
      // = 10000.
      if (res == static_cast<int32_t>(cb->aio_nbytes) ||
          offset + static_cast<uint64_t>(res) == file->fileLength()) {
        IOS_ASSERT(buf != 0);
        // The buffer is not freed: it passes to the file with the delivered bytes.
        records.push_back({buf, static_cast<uint64_t>(res), file, offset, nullptr});
        dealloc_iocb_index(i, m_iofiles);
        continue;
      }
      if (++m_partialIos > 5) {
        records.push_back(
            {nullptr, 0, file, offset, file_io_internal::Capture([&] {
               IOS_THROW(AioReadFailed,
                         "IoService::ProcessFinishedReads: An error occurred during aio_read in file '",
                         file->path(), "'.  ", res, " bytes read instead of requested ", cb->aio_nbytes,
                         ", file offset: ", offset);
             })});
        file->free_buffer(buf);
        dealloc_iocb_index(i, m_iofiles);
        continue;
      }
      file_io_internal::RunLogWrite(gen_string_("WARNING: Incomplete read.  Read ", res,
                                                " bytes instead of expected ", cb->aio_nbytes,
                                                " bytes of file: ", file->path()));
      std::exception_ptr failure;
      try {
        // No record is made on success, so the file's pending count still covers the resubmitted
        // read.
        add_read_impl(cb);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        records.push_back({nullptr, 0, file, offset, failure});
        file->free_buffer(buf);
        dealloc_iocb(cb, m_iofiles);
      }
    }
    m_slotCond.NotifyAll();
  }
  // Delivered without the service's lock, so a slow consumer does not hold
  // up the other files of this service. Each record keeps its file's
  // pending count up until it is delivered, so the file outlives it.
  for (CompletionRecord& r : records) {
    if (r.failure) {
      r.file->DeliverError(r.failure);
    } else {
      r.file->UpdateFilledBuffers(r.offset, {r.buffer, r.bytes});
    }
  }
  {
    infra::MutexLock lock(m_mutex);
    // Decremented under the lock so a waiter in WaitUntilFileIdle, which checks under the lock,
    // cannot miss the notification below.
    for (CompletionRecord& r : records) r.file->pendingReads().fetch_sub(1);
  }
  m_slotCond.NotifyAll();
}

void IoReadService::WaitUntilFileIdle(IoServiceClient* file) {
  infra::MutexLock lock(m_mutex);
  // Used so that no completion refers to the file afterwards; it also returns once the read thread
  // has ended.
  m_slotCond.Wait(m_mutex,
                  [&]() REQUIRES(m_mutex) { return file->pendingReads().load() == 0 || m_threadExited; });
}

void IoReadService::DrainOrphanedReads() {
  infra::MutexLock lock(m_mutex);
  // Holds the lock while blocking in getevents, so AddRead calls on this service wait until the
  // drain ends.
  while (m_numIos > 0) {
    const long n = file_io_internal::NativeAio().getevents(m_ctx, 1, m_maxEvents, m_events.data(), nullptr);
    if (n == -EINTR) continue;
    if (n < 0) {
      const long err = -n;
      IOS_THROW(AioSuspendFailed, "Errno: ", err);
    }
    for (long k = 0; k < n; ++k) {
      const struct io_event& ev = m_events[k];
      const int i = find_iocb(ev);
      IOS_ASSERT(m_iofiles[i] != 0);
      IoServiceClient* file = m_iofiles[i];
      struct iocb* cb = m_iocbs[i].get();
      const int64_t res = ev.res;
      const int64_t res2 = ev.res2;
      const uint64_t offset = static_cast<uint64_t>(cb->aio_offset);
      if (res < 0) {
        // Only failures are reported, through SetError; data from successful reads is discarded
        // with its buffer.
        file->SetError(file_io_internal::Capture([&] {
          IOS_THROW(AioReadFailed, "DrainOrphanedReads: An error occurred during aio_read in file '",
                    file->path(), "'.  errno: ", res2, "(",
                    file_io_internal::ErrorText(static_cast<int>(-res)), "), thread ", file->id(),
                    ", file offset: ", offset, ", ", res, " bytes read on call.");
        }));
      }
      file->free_buffer(reinterpret_cast<u8*>(cb->aio_buf));
      file->pendingReads().fetch_sub(1);
      dealloc_iocb_index(i, m_iofiles);
    }
  }
  m_slotCond.NotifyAll();
}

// ---------------------------------------------------------------- initiator

IoReadInitiator::IoReadInitiator() {
  m_thread = std::thread(&IoReadInitiator::ThreadReaderServiceFunction, this);
}

IoReadInitiator::~IoReadInitiator() {
  Exit();
  if (m_thread.joinable()) m_thread.join();
}

IoReadInitiator* IoReadInitiator::GetIoReadInitiator() {
  // One initiator thread serves every registered reader.
  static IoReadInitiator* initiator = new IoReadInitiator();
  return initiator;
}

void IoReadInitiator::RegisterReader(IoServiceClient* ioFile) {
  IOS_ASSERT(ioFile);
  {
    infra::MutexLock lock(m_mutex);
    m_readers.push_back(ioFile);
    // Marks the thread as poked so an idle thread wakes and includes the new reader in its next
    // pass.
    m_poked = true;
  }
  m_wakeCond.NotifyAll();
}

void IoReadInitiator::UnregisterReader(IoServiceClient* ioFile) {
  infra::MutexLock lock(m_mutex);
  m_readers.erase(std::remove(m_readers.begin(), m_readers.end(), ioFile), m_readers.end());
  // After this returns, the initiator makes no further calls into the reader, because the current
  // pass no longer lists it. Calling this from inside RequestReads on the initiator thread would
  // therefore never return.
  m_passDoneCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) {
    return std::find(m_pass.begin(), m_pass.end(), ioFile) == m_pass.end();
  });
}

void IoReadInitiator::Poke() {
  {
    infra::MutexLock lock(m_mutex);
    m_poked = true;
  }
  m_wakeCond.NotifyAll();
}

// Does not join; the destructor joins after calling it.
void IoReadInitiator::Exit() {
  {
    infra::MutexLock lock(m_mutex);
    m_exit = true;
  }
  m_wakeCond.NotifyAll();
}

void IoReadInitiator::ThreadReaderServiceFunction() {
  infra::set_thread_name("rf-read");
  std::vector<IoServiceClient*> pass;
  for (;;) {
    {
      infra::MutexLock lock(m_mutex);
      if (m_exit) return;
      // Publishes the pass snapshot that UnregisterReader waits on.
      m_pass = m_readers;
      pass = m_pass;
      // Pokes that arrive during the pass make the wait after the pass end at once.
      m_poked = false;
    }
    std::vector<IoServiceClient*> done;
    bool progress = false;
    for (IoServiceClient* reader : pass) {
      {
        infra::MutexLock lock(m_mutex);
        // Checked before each reader so Exit does not wait for a whole pass.
        if (m_exit) break;
      }
      const uint64_t before = reader->readsStarted();
      std::exception_ptr failure;
      bool finished = false;
      // RequestReads returns true once the reader has no more reads to start. Progress is judged
      // by a change in readsStarted.
      failure = file_io_internal::Capture([&] { finished = reader->RequestReads(); });
      if (failure) {
        // The reader cannot go on (a refused submission); its client sees why.
        reader->DeliverError(failure);
        finished = true;
      }
      if (finished) done.push_back(reader);
      if (reader->readsStarted() != before) progress = true;
    }
    infra::MutexLock lock(m_mutex);
    for (IoServiceClient* reader : done) {
      auto it = std::find(m_readers.begin(), m_readers.end(), reader);
      if (it != m_readers.end()) {
        *it = m_readers.back();
        m_readers.pop_back();
      }
    }
    m_pass.clear();
    // Releases UnregisterReader calls that were waiting for this pass to end.
    m_passDoneCond.NotifyAll();
    if (m_readers.empty()) {
      // Nobody to serve: sleep until a reader registers.
      m_wakeCond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_exit || m_poked; });
    } else if (!progress && done.empty()) {
      // Nothing could start: readers wait for buffers to come back, which
      // the initiator cannot observe, so look again shortly instead of
      // spinning on a core.
      (void)m_wakeCond.WaitFor(m_mutex, std::chrono::milliseconds(2),
                               [&]() REQUIRES(m_mutex) { return m_exit || m_poked; });
    }
  }
}
