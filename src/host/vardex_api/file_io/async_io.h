// AsyncIo: the POSIX asynchronous I/O file engine (aio_read, aio_write,
// aio_suspend, aio_error, aio_return).
//
// Reading: construct over a BufferPool of at least 2 buffers, open the file
// (whole, from an offset, or the byte range [start, end)), RunRead, then one
// client thread calls Read until it returns 0 or reports the last buffer.
// A read-ahead thread keeps up to m_maxIos reads in flight, each straight
// into a pool buffer, which is not cleared first: only the bytes Read
// reports hold data. Read hands the buffers out strictly in file order and
// the client owns each one until it (or its consumer) gives it back to the
// pool. An engine reads one file in its life.
//
// Writing: OpenFile(path, WRITE) gives a descriptor with a running offset;
// RunWrite; Write(fd, buf, n) from any thread submits buf at the running
// offset, which advances by n; one write thread completes the writes and
// returns each written buffer to where it came from (the pool, the scanner
// given at construction, or the DMA token recycler). CloseFile(fd, pad)
// waits for the descriptor's writes and closes it. Files are created with
// mode 0666 under the process umask.
//
// Stopping: Exit (any thread) makes Read return 0, returns every filled but
// unclaimed buffer to the pool, and lets the engine's thread end once
// nothing is in flight; reads still in flight are drained and their
// buffers returned. The destructor joins the thread and closes a file that
// is still open.
//
// Failures on the engine's thread (an I/O error, a refused submission, the
// sixth short transfer) are raised there in their standard form, kept, and
// rethrown on the client's side: by the next Read, Write or CloseFile. A
// write that finds no room (ENOSPC or EDQUOT, or the sixth short write on a
// file system without room for the rest) is no fault of the program: it is
// kept as file_io_internal::NoRoomFailure (a RunExit naming the file, its
// folder and the reason, written once per process).
#pragma once

#include <aio.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infra/public/mutex.h"
#include "infra/util/pooled_thread.h"
#include "vardex_api/file_io/file_scanner.h"
#include "vardex_api/file_io/vapi_connection.h"

class BufferPool;
namespace veva {
class Connection;
class TokenRecycler;
}  // namespace veva

// Most control blocks of a pool-backed engine.
extern int g_maxIosInFlight;

class AsyncIo : public FileScanner {
 public:
  // Pool-backed engine; the pool must hold at least 2 buffers.
  AsyncIo(BufferPool* pool, bool flag, bool odirect);
  // Reads into (and writes from) the DMA buffers of a hardware connection:
  // reads take its free send buffers; written buffers go back through its
  // receive token recycler.
  AsyncIo(veva::Connection* connection, int maxIos, bool flag, bool odirect);
  // Reads into the send buffers of a dispatcher-client connection; the
  // client takes them with ReadBuffer. The engine holds one share of it.
  AsyncIo(std::shared_ptr<vapi::Connection> connection, int maxIos, bool flag, bool odirect);
  // Writer whose written buffers go back through a DMA token recycler or
  // another scanner's ReplaceBuffer (at most one of them).
  AsyncIo(veva::TokenRecycler* dma, FileScanner* scanner, int maxIos, bool flag, bool preallocate);
  ~AsyncIo() override;
  AsyncIo(const AsyncIo&) = delete;
  AsyncIo& operator=(const AsyncIo&) = delete;

  int OpenFile(std::string path, Mode mode) override;
  int OpenFileForReadAtOffset(std::string path, uint64_t offset);
  // Reads exactly the bytes [start, end).
  int OpenFileForReadOfRange(std::string path, uint64_t start, uint64_t end);

  void RunRead();
  void RunWrite();

  [[nodiscard]] uint64_t Read(u8** buf, int readerId);
  [[nodiscard]] int64_t Read(u8** buf, bool& last, int readerId) override;
  // Dispatcher variant: the next buffer's descriptor instead of its address.
  [[nodiscard]] int64_t ReadBuffer(vd::bufdesc_t& desc, bool& last);
  void ReplaceBuffer(u8* buf) override;
  void Exit() override;
  void Resume() override {}
  void SetLastRead() override;
  // Closes the engine's own file after its thread has ended.
  void CloseFile() override;

  // Write path.
  void Write(int fd, const u8* buf, uint64_t n, uint64_t token, int* pad);
  void Write(int fd, const u8* buf, uint64_t n) { Write(fd, buf, n, kNoToken, nullptr); }
  void Write(int fd, const u8* buf, uint64_t n, uint64_t token) { Write(fd, buf, n, token, nullptr); }
  void Write(int fd, const u8* buf, uint64_t n, int* pad) { Write(fd, buf, n, kNoToken, pad); }
  void RecycleWrite(const u8* buf, uint64_t token);
  void RecycleToken(u8* buf);
  void SyncWrite(int fd, const u8* buf, uint64_t n);
  [[nodiscard]] bool WaitForIo();
  [[nodiscard]] uint64_t CountIosOnFD(int fd);
  void CloseFile(int fd, int* pad);

  // Observers (tests, diagnostics).
  int id() const { return m_id; }
  uint32_t maxIos() const { return m_maxIos; }
  [[nodiscard]] int partialIos() const { return m_partialIos.load(); }

  static constexpr uint64_t kNoToken = ~uint64_t{0};

 private:
  enum class StartResult { kStarted, kNoBuffer, kRefused };

  void InitControlBlocks();
  // A read buffer nobody will claim: back to the pool. Connection buffers
  // stay with the connection, which the caller recycles.
  void ReleaseReadBuffer(u8* buf);
  [[nodiscard]] uint64_t ReadLocked(u8** buf) REQUIRES(m_mutex);
  void FinishRead(bool& last);
  StartResult StartAsyncRead();
  void ProcessFinishedReads();
  void UpdateFilledBuffers(uint64_t offset, std::pair<u8*, uint64_t> buf) EXCLUDES(m_mutex);
  void DrainOrphanedReads();
  void ThreadReadFunction();
  void WaitForFreeBuffer();
  void ThreadWriteFunction();
  void ProcessCompletedCBs() EXCLUDES(m_mutex);
  void RetireControlBlock(uint32_t i);
  // Called with m_mutex held (lock order: m_mutex, m_tokenMutex, pool).
  void GiveBackWritten(u8* buf);
  [[nodiscard]] uint64_t CountIosOnFDLocked(int fd) REQUIRES(m_mutex);
  // The path fd was opened for writing with.
  [[nodiscard]] std::string PathOf(int fd) const REQUIRES(m_mutex);
  void SetError(std::exception_ptr e) REQUIRES(m_mutex);
  void ThrowIfFailed() REQUIRES(m_mutex);
  void ReleaseFilledBuffers() REQUIRES(m_mutex);

  BufferPool* m_bufferPool = nullptr;
  uint32_t m_maxIos = 0;
  // Control blocks. The in-flight ones occupy the first m_numIos entries of
  // m_cbs. Reading: the read-ahead thread's alone. Writing: under m_mutex.
  uint32_t m_numIos = 0;
  std::vector<struct aiocb> m_cbStorage;
  std::vector<struct aiocb*> m_cbs;
  int m_fd = -1;
  // Serialises writers from taking a control block to its submission, so a
  // writer that waits out a refused submission keeps its slot.
  infra::Mutex m_submitMutex ACQUIRED_BEFORE(m_mutex);
  infra::Mutex m_mutex;
  std::unordered_map<int, uint64_t> m_fd2offset GUARDED_BY(m_mutex);
  // The path of each file open for writing, for the messages of its writes.
  std::unordered_map<int, std::string> m_fd2path GUARDED_BY(m_mutex);
  bool m_odirect = false;
  bool m_exit GUARDED_BY(m_mutex) = false;
  // Mirror of m_exit for the waits that must not take m_mutex (lock order).
  std::atomic<bool> m_exitRequested{false};
  bool m_lastRead GUARDED_BY(m_mutex) = false;
  bool m_threadExited GUARDED_BY(m_mutex) = false;
  // Not joinable until RunRead or RunWrite; many engines run at once, so the
  // thread takes a pooled stack (see pooled_thread.h).
  infra::PooledThread m_threadRunner;
  veva::TokenRecycler* m_dma = nullptr;
  veva::Connection* m_vevaConn = nullptr;
  std::shared_ptr<vapi::Connection> m_vapiConn;
  std::map<u8*, vd::bufdesc_t> m_sendBufMap GUARDED_BY(m_mutex);
  FileScanner* m_fileScanner = nullptr;
  infra::Mutex m_tokenMutex;
  std::map<const u8*, uint64_t> m_tokens GUARDED_BY(m_tokenMutex);
  infra::CondVar m_ioSubmittedCond;
  infra::CondVar m_cbFreedCond;
  uint64_t m_allocatedSize GUARDED_BY(m_mutex) = 0;
  bool m_preallocate = false;
  std::map<uint64_t, std::pair<u8*, uint64_t>> m_filledBuffers GUARDED_BY(m_mutex);
  infra::CondVar m_bufferFilledCond;
  bool m_hitEof = false;
  uint64_t m_fileLength = 0;
  uint64_t m_clientThreadFileOffset GUARDED_BY(m_mutex) = 0;
  uint64_t m_readOffset = 0;
  int m_id = 0;
  std::string m_path;
  std::atomic<int> m_partialIos{0};
  std::exception_ptr m_error GUARDED_BY(m_mutex);
  // The write thread's copy of the in-flight list for aio_suspend.
  std::vector<const struct aiocb*> m_suspendList;
};
