// The Linux native asynchronous I/O services behind IoFile's native mode.
// They serve files through the narrow IoServiceClient interface.
//
// An IoService owns one kernel AIO context (128 events) and one thread that
// collects completions. Sixteen write services (GetIoWriteService) and
// sixteen read services (GetIoReadService) exist per process, created
// together on first use and never destroyed; a descriptor is served by the
// entry at index fd & 15, so however many files are open, native writing
// takes sixteen threads. The IoReadInitiator thread offers reads to the
// registered native readers.
//
// Requests are raw iocb records (64 bytes) kept in a vector that grows when
// every record is in flight and never shrinks; the in-flight ones occupy the
// front. A completed write returns its buffer to its file's pool; a
// completed read is filed with its IoFile. Failures found on a service
// thread (a transfer error, the sixth short transfer of a service) are
// raised there in their standard form, captured, and handed to the file
// they belong to, which rethrows on its next call from its own thread; the
// service goes on serving the other files.
//
// Locks: an IoFile's mutex, then a service's mutex, then a pool's mutex.
// A service thread never holds its mutex while it takes a file's mutex.
#pragma once

#include <linux/aio_abi.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/file_scanner.h"
#include "vardex_api/file_io/io_service_client.h"

class IoService {
 public:
  IoService();
  ~IoService();
  IoService(const IoService&) = delete;
  IoService& operator=(const IoService&) = delete;

  // Stops the service thread once nothing is in flight and joins it. Must
  // not be called from the service thread.
  void Exit() EXCLUDES(m_mutex);
  // Waits while nothing is in flight; false when exit was requested and
  // nothing is in flight, true as soon as a request is.
  [[nodiscard]] bool WaitForIo() EXCLUDES(m_mutex);
  // Waits until no in-flight request carries fd. Rethrows a failure of the
  // service itself (a failed io_getevents).
  void WaitUntilZeroEventsForFD(int fd) EXCLUDES(m_mutex);
  // Requests of fd in flight now.
  [[nodiscard]] int CountIosOnFD(int fd) EXCLUDES(m_mutex);
  // Partial transfers of this service so far.
  [[nodiscard]] int PartialIos() EXCLUDES(m_mutex);

  // Retires in-flight entry i: clears files[i] and the iocb, and swaps the
  // entry with the last in-flight one.
  void dealloc_iocb_index(int i, std::vector<IoServiceClient*>& files) REQUIRES(m_mutex);

 protected:
  // Takes a free iocb (growing the set when all are in flight) and its index.
  int take_iocb(std::vector<IoServiceClient*>& files) REQUIRES(m_mutex);
  // Submits one iocb; on a full context waits for retired completions and
  // submits again. failText names the operation in the failure message.
  void submit_impl(struct iocb* cb, const char* failText) REQUIRES(m_mutex);
  // Retires the in-flight entry holding cb (it may have moved), if any.
  void dealloc_iocb(const struct iocb* cb, std::vector<IoServiceClient*>& files) REQUIRES(m_mutex);
  // Index of the in-flight iocb an event names; asserts when there is none.
  int find_iocb(const struct io_event& ev) REQUIRES(m_mutex);
  // Stores a failure of the service as a whole and wakes every waiter.
  void set_service_error(std::exception_ptr e) EXCLUDES(m_mutex);
  void rethrow_service_error() REQUIRES(m_mutex);

  infra::Mutex m_mutex;
  int m_numIos GUARDED_BY(m_mutex) = 0;
  const int m_maxEvents = 128;
  aio_context_t m_ctx = 0;
  std::vector<std::unique_ptr<struct iocb>> m_iocbs GUARDED_BY(m_mutex);
  // Completion buffer of io_getevents; the service thread's alone.
  std::vector<struct io_event> m_events;
  bool m_exit GUARDED_BY(m_mutex) = false;
  bool m_threadExited GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
  infra::CondVar m_workCond;  // a request was submitted, or exit
  infra::CondVar m_slotCond;  // completions were retired
  int m_partialIos GUARDED_BY(m_mutex) = 0;
  std::exception_ptr m_serviceError GUARDED_BY(m_mutex);
};

class IoWriteService : public IoService {
 public:
  IoWriteService();
  ~IoWriteService();

  // Queues one write of n bytes of buf at offset for file.
  void AddWrite(IoServiceClient* file, int fd, const u8* buf, uint64_t n, int64_t offset) EXCLUDES(m_mutex);
  // The first of the sixteen process-wide write services.
  static IoWriteService* GetIoWriteService();

 private:
  void add_write_impl(struct iocb* cb) REQUIRES(m_mutex);
  void ProcessCompletedCBs(int count) EXCLUDES(m_mutex);
  void ThreadWriteFunc();

  std::vector<IoServiceClient*> m_iofiles GUARDED_BY(m_mutex);
};

class IoReadService : public IoService {
 public:
  IoReadService();
  ~IoReadService();

  // Queues one read of n bytes into buf at offset for file.
  void AddRead(IoServiceClient* file, int fd, u8* buf, uint64_t n, uint64_t offset) EXCLUDES(m_mutex);
  // Waits until none of file's reads is in flight or being delivered.
  void WaitUntilFileIdle(IoServiceClient* file) EXCLUDES(m_mutex);
  static IoReadService* GetIoReadService();

 private:
  void add_read_impl(struct iocb* cb) REQUIRES(m_mutex);
  void ProcessFinishedReads() EXCLUDES(m_mutex);
  void DrainOrphanedReads() EXCLUDES(m_mutex);
  void ThreadReadFunction();

  std::vector<IoServiceClient*> m_iofiles GUARDED_BY(m_mutex);
};

// The process-wide thread that starts native reads: it keeps offering every
// registered reader the chance to start reads while its pool has free
// buffers, and drops a reader once it needs no more. When a whole pass makes
// no progress it sleeps briefly (or until a reader registers) instead of
// spinning on a core.
class IoReadInitiator {
 public:
  IoReadInitiator();
  ~IoReadInitiator();
  IoReadInitiator(const IoReadInitiator&) = delete;
  IoReadInitiator& operator=(const IoReadInitiator&) = delete;

  void RegisterReader(IoServiceClient* ioFile) EXCLUDES(m_mutex);
  // Removes a reader and waits until the current pass no longer uses it;
  // a reader's owner calls it before destroying the reader.
  void UnregisterReader(IoServiceClient* ioFile) EXCLUDES(m_mutex);
  // Wakes the thread early (a reader may have buffers again).
  void Poke() EXCLUDES(m_mutex);
  // The thread ends after its current pass.
  void Exit() EXCLUDES(m_mutex);
  static IoReadInitiator* GetIoReadInitiator();

 private:
  void ThreadReaderServiceFunction();

  infra::Mutex m_mutex;
  std::thread m_thread;
  bool m_exit GUARDED_BY(m_mutex) = false;
  bool m_poked GUARDED_BY(m_mutex) = false;
  std::vector<IoServiceClient*> m_readers GUARDED_BY(m_mutex);
  // The readers of the pass in progress.
  std::vector<IoServiceClient*> m_pass GUARDED_BY(m_mutex);
  infra::CondVar m_wakeCond;
  infra::CondVar m_passDoneCond;
};
