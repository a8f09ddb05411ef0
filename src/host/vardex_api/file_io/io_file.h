// IoFile: the FileScanner through which output files are written (and, in
// native mode, files can be read).
//
// The mode is chosen at construction from VardexOptions::linuxnative_asio_output:
//   - bridge mode (switch -1 or 0): a private AsyncIo over the file's pool
//     does the work, with one write thread per file;
//   - native mode (any other value): the file is opened with O_DIRECT and
//     each block goes to one of the sixteen process-wide IoWriteService
//     threads (io_service.h). Every block is submitted as a whole number of
//     4096-byte pages; only the last block may be shorter, and the pad that
//     rounded it up is written as zeros and cut off at close. A file system
//     that refuses O_DIRECT makes that one file fall back to bridge mode
//     (warned once per process).
//
// Ownership: a buffer passed to Write must come from the file's pool and
// hold the write rounded up to 4096 bytes (Write zeroes the bytes past n up
// to there); it belongs to the file until its write completes, then goes
// back to the pool. CloseFile returns once every write of the file has
// completed and the file is closed. Files are created with mode 0666 under
// the process umask.
//
// Threads: one thread writes a file (Write, CloseFile); Exit may come from
// any thread. In native mode a failure found on a service thread (I/O
// error, sixth short transfer of the service) is rethrown by the file's next
// Write, CloseFile or Read; a write without room on the file system comes
// back, in either mode, as the RunExit of file_io_internal::NoRoomFailure.
//
// Native reading (the read side of native mode): OpenFile(path, READ),
// optionally SetBufferOutputFunction, IoReadInitiator::RegisterReader(file),
// then Read until it returns 0 or reports the last buffer, or let the output
// function receive every buffer in file order; Exit; CloseFile.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/file_scanner.h"
#include "vardex_api/file_io/io_service_client.h"

class AsyncIo;
class BufferPool;
class IoWriteService;
class IoReadService;
class IoReadInitiator;

class IoFile : public FileScanner, public IoServiceClient {
 public:
  using OutputFunction = std::function<void(u8* buffer, uint64_t bytes, bool last)>;

  static constexpr uint64_t min_write_size = 4096;

  IoFile(BufferPool* pool, bool flag);
  ~IoFile() override;
  IoFile(const IoFile&) = delete;
  IoFile& operator=(const IoFile&) = delete;

  int OpenFile(std::string path, Mode mode) override;
  void CloseFile() override;
  // Writes n bytes of buf at the end of what was written so far. When Write
  // raises, buf was not taken and stays with the caller.
  void Write(u8* buf, uint64_t n);

  [[nodiscard]] uint64_t Read(u8** buf, int readerId);
  [[nodiscard]] int64_t Read(u8** buf, bool& last, int readerId) override;
  void ReplaceBuffer(u8* buf) override;
  void Exit() override;
  void Resume() override {}
  void SetLastRead() override;
  // Installs the function that receives every read buffer in file order, on
  // a read service thread with the file's mutex held. Install it before the
  // first read completes; the function must not call back into this file.
  void SetBufferOutputFunction(std::unique_ptr<OutputFunction> fn);

  // True in native mode (no bridge engine now).
  bool isNative() const { return m_asyncIo == nullptr; }

  // What the native services use (io_service_client.h).
  [[nodiscard]] const std::string& path() const override { return m_path; }
  [[nodiscard]] int id() const override { return m_id; }
  [[nodiscard]] uint64_t fileLength() const override { return m_fileLength; }
  void free_buffer(u8* buf) override;
  void SetError(std::exception_ptr e) override EXCLUDES(m_errorMutex);
  void DeliverError(std::exception_ptr e) override EXCLUDES(m_mutex, m_errorMutex);
  void UpdateFilledBuffers(uint64_t offset, std::pair<u8*, uint64_t> buf) override EXCLUDES(m_mutex);
  [[nodiscard]] std::atomic<int>& pendingReads() override { return m_pendingReads; }
  [[nodiscard]] bool RequestReads() override;
  [[nodiscard]] uint64_t readsStarted() const override { return m_readsStarted.load(); }

 private:
  [[nodiscard]] bool StartAsyncRead();
  void ThrowIfFailed() EXCLUDES(m_errorMutex);
  void ReleaseFilledBuffers() REQUIRES(m_mutex);
  // Closes a native file; the caller holds no lock.
  void CloseNative();

  std::unique_ptr<AsyncIo> m_asyncIo;
  BufferPool* m_bufferPool;
  // Atomic: the read initiator looks at it while the owner may close.
  std::atomic<int> m_fd{-1};
  Mode m_mode = WRITE;
  infra::Mutex m_mutex;
  bool m_exit GUARDED_BY(m_mutex) = false;
  bool m_lastRead GUARDED_BY(m_mutex) = false;
  int m_unalignedWritePad GUARDED_BY(m_mutex) = 0;
  std::map<uint64_t, std::pair<u8*, uint64_t>> m_filledBuffers GUARDED_BY(m_mutex);
  std::unique_ptr<OutputFunction> m_bufferOutputFunction;
  infra::CondVar m_filledCond;
  // Read-ahead state of the initiator thread.
  bool m_hitEof = false;
  uint64_t m_fileLength = 0;
  uint64_t m_clientThreadFileOffset GUARDED_BY(m_mutex) = 0;
  uint64_t m_readOffset = 0;
  uint64_t m_writeOffset GUARDED_BY(m_mutex) = 0;
  bool m_flag;
  int m_id = 0;
  std::string m_path;

  infra::Mutex m_errorMutex;
  std::exception_ptr m_error GUARDED_BY(m_errorMutex);
  std::atomic<bool> m_failed{false};
  // Native reads queued and not yet delivered (changed under the read
  // service's mutex); the file must outlive them.
  std::atomic<int> m_pendingReads{0};
  std::atomic<uint64_t> m_readsStarted{0};
};
