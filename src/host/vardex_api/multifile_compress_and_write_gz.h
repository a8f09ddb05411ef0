// MultifileCompressAndWrite_gz: writes thousands of gzip files at once.
//
// Each file's bytes are packed into fixed-size uncompressed buffers
// (multisource_record_bufferizer), numbered 0, 1, 2, ... per file and tagged
// (file handle, number, last flag, queue; multifile_compress_metadata.h).
// A pool of compression threads per queue turns every buffer into one
// complete gzip member, delivers it on its own thread to the file's
// BufferReorderer, which restores the file's order and copies the members
// into the file's output buffers, which the file's IoFile writes
// asynchronously. So any number of threads may compress one file's buffers,
// and a file is its members back to back; a file that received no byte is
// one empty member. Without compression, buffers go to the reorderer as they
// are, on the producer's thread.
//
// Layouts, by M = the most files one addfiles call will open:
//   - few files (M <= 10000): one queue of K threads; uncompressed buffers
//     of S = 2^30 / U bytes (kept within 256 KiB .. 4 MiB; 1 MiB with
//     hardware engines);
//   - many files (M > 10000): K + 1 queues. Queue 0 (4 MiB buffers, K / 2
//     threads, at least one) serves each addfiles call's large file; the
//     other files are spread over queues 1..K of one thread each, with
//     1 KiB buffers and 4 KiB output buffers, so that memory per open file
//     stays small.
// Every queue holds U + Q - 1 uncompressed buffers: each file holds at most
// one while it fills it, so U must exceed the number of files open at once.
// Compressed buffers can hold any member (the member bound for their input
// size), so incompressible data never stops a run; a queue has a few per
// thread, which the reordering never runs short of (see
// zlib_shared_blockcomp.h). Pools whose budget is modest are allocated once
// at construction and then only recycled.
//
// Errors: a file that cannot be opened fails addfiles (files of the same
// call opened before it are closed again). A failure of a compression thread
// or of a file's writes (e.g. a full disk) is stored, first one wins; the
// failed file's remaining output is dropped, every other file carries on,
// nothing waits for good, the next put raises the stored error and
// all_open_files_finished raises it after every file is closed.
//
// Limits: handles up to 4194303, 34359738367 buffers per file, 64 queues
// (so K <= 63 in the many-file layout): the tag's assertions.
//
// Threads: see multifile_compress_and_write.h. Destroying the writer with
// files open is an assertion failure ("perFileInfo.empty()") that ends the
// process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/multifile_compress_and_write.h"

class BufferPool;
class BufferQueue;
class BufferReorderer;
class IoFile;
class multisource_record_bufferizer;
class record_bufferizer;
struct zlib_shared_blockcomp;
struct GzipperHWBlockcompBufferQueue;

struct MFCWPerQueueInfo {
  std::unique_ptr<BufferPool> uncompressedPool;
  std::unique_ptr<BufferPool> compressedPool;
  std::unique_ptr<BufferQueue> uncompressedQueue;
  std::unique_ptr<BufferQueue> compressedQueue;
  zlib_shared_blockcomp* blockcomp = nullptr;
  int threads = 0;
};

struct MFCWPerFileInfo {
  std::unique_ptr<multisource_record_bufferizer> bufferizer;
  std::unique_ptr<BufferReorderer> reorderer;
  std::unique_ptr<record_bufferizer> fileBufferizer;
  std::unique_ptr<BufferPool> outputPool;
  std::unique_ptr<IoFile> file;
  int64_t nextBufNum = 0;
  int queueNum = -1;
  bool large = false;
  // Set, under the reorderer's lock, once a write of the file failed; its
  // later output is dropped.
  bool writeFailed = false;
};

class MultifileCompressAndWrite_gz : public MultifileCompressAndWrite {
 public:
  // compress: gzip the buffers (else files get the bytes as they are);
  // swCompressors K (at least 1 with compression); hwCompressors: hardware
  // engines asked for (none exist); numUncompBuffers U; numCompBuffers B
  // (an upper bound on compressed buffers per queue); maxFilesPerSet M.
  MultifileCompressAndWrite_gz(bool compress, int swCompressors, int hwCompressors, int numUncompBuffers,
                               int numCompBuffers, int maxFilesPerSet);
  ~MultifileCompressAndWrite_gz() override;
  MultifileCompressAndWrite_gz(const MultifileCompressAndWrite_gz&) = delete;
  MultifileCompressAndWrite_gz& operator=(const MultifileCompressAndWrite_gz&) = delete;

  [[nodiscard]] int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles,
                             int largeFileIndex) override;
  void all_open_files_finished() override;
  void put(int fileIndex, const uint8_t* bytes, uint64_t length) override;
  void instrument(int* heldBuffers, int* compressedBuffers, uint64_t* compressedBytes) override;
  void report_compression_reorderers_status() override;

  // Puts one filled buffer of a file into a queue, as the file's bufferizer
  // does when it sends a buffer.
  void PutFilledBuffer(int fileHandle, int queue, uint8_t* begin, uint8_t* end, bool last);

  // Layout facts, for status reports and tests.
  int numQueues() const { return static_cast<int>(perQueueInfo.size()); }
  int threadsOfQueue(int q) const { return perQueueInfo[static_cast<size_t>(q)].threads; }
  uint64_t uncompressedBufferSize(int q) const;
  uint64_t compressedBufferSize(int q) const;
  uint32_t uncompressedBufferCount(int q) const;

 private:
  void sendAndBorrow(int fileHandle, bool large, uint8_t** bufStart, uint64_t filled, bool last, bool wantNext,
                     uint64_t* remaining);
  void deliverBuffer(uint8_t* buffer, uint64_t bytes, int64_t tag);
  void writeFileBuffer(MFCWPerFileInfo& f, uint8_t* buffer, uint64_t bytes);
  void close_and_cleanup(int fileHandle);
  int QueueOfFile(int fileHandle, bool large) const;

  void RecordFailure(std::exception_ptr e) EXCLUDES(m_errorMutex);
  [[noreturn]] void RethrowFailure() EXCLUDES(m_errorMutex);

  std::vector<MFCWPerQueueInfo> perQueueInfo;
  std::deque<MFCWPerFileInfo> perFileInfo;
  GzipperHWBlockcompBufferQueue* hwCompressor = nullptr;
  const bool compressOutput;

  infra::Mutex m_errorMutex;
  std::exception_ptr m_firstError GUARDED_BY(m_errorMutex);
  std::atomic<bool> m_failed{false};
};
