#include "vardex_api/multifile_compress_and_write_gz.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "infra/memory/buffer_pool.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/buffer_reorderer.h"
#include "vardex_api/file_io/io_file.h"
#include "vardex_api/gzipper_hw.h"
#include "vardex_api/gzipper_software_compress.h"
#include "vardex_api/multifile_compress_metadata.h"
#include "vardex_api/multisource_record_bufferizer.h"
#include "vardex_api/output_buffer_sizes.h"
#include "vardex_api/record_bufferizer.h"
#include "vardex_api/zlib_shared_blockcomp.h"

namespace {

constexpr uint64_t kLargeBufferSize = 4194304;
constexpr uint64_t kHardwareBufferSize = 1048576;
constexpr uint64_t kMinFewFilesBufferSize = 262144;
// Few-file layout: about 1 GiB of uncompressed buffers in all.
constexpr double kUncompressedBudget = 1073741824.0;
constexpr uint32_t kOutputBuffersPerFile = 32;
// Compressed pools up to this budget are allocated once, at construction,
// and then only recycled: they hold a few buffers per compression thread,
// all of them in use in turn, and fresh pages cost 11-16 us each on first
// touch. Larger budgets are bounds, not working sets, and are allocated per
// loan. Uncompressed pools are always allocated per loan: their budget (about
// 1 GiB) bounds the buffers waiting for compression, and a preallocated pool
// lends the buffer returned longest ago, so every buffer of it would be
// touched in the course of a run (hundreds of MiB of peak RSS more). Freed to
// the heap instead, which the converter never trims, a buffer is reused by
// the next loan and only the buffers in use at once are touched.
constexpr uint64_t kPreallocationLimit = 2ull << 30;

// Compressed buffers per compression thread of a queue: one in the thread's
// hands and a few held by reorderers for a gap that another thread is still
// compressing.
constexpr uint32_t kCompressedBuffersPerThread = 4;

std::unique_ptr<BufferPool> MakeCompressedPool(uint64_t count, uint64_t size) {
  auto pool = std::make_unique<BufferPool>(static_cast<uint32_t>(count), size);
  if (count * size <= kPreallocationLimit) (void)pool->SetPreallocation(true);
  return pool;
}

}  // namespace

MultifileCompressAndWrite_gz::MultifileCompressAndWrite_gz(bool compress, int swCompressors, int hwCompressors,
                                                           int numUncompBuffers, int numCompBuffers,
                                                           int maxFilesPerSet)
    : compressOutput(compress) {
  const int K = swCompressors;
  // No hardware engine exists, so the software threads are the only ones;
  // without any, every file would wait for good.
  VARDEX_ASSERT(!compress || K >= 1, "gzip output needs at least one compression thread, got ", K);
  VARDEX_ASSERT(numUncompBuffers >= 1, "numUncompBuffers must be positive: ", numUncompBuffers);
  VARDEX_ASSERT(numCompBuffers >= 1, "numCompBuffers must be positive: ", numCompBuffers);
  const bool manyFiles = maxFilesPerSet > kManyFilesThreshold;
  const int Q = manyFiles ? K + 1 : 1;
  // Queue numbers must fit the tag (at most 64 queues).
  VARDEX_ASSERT(Q - 1 <= static_cast<int>(MAX_QUEUENUM), "Number of compression threads (thus queues) cannot exceed ",
                MAX_QUEUENUM + 1);

  uint64_t fewFilesSize = kHardwareBufferSize;
  if (hwCompressors == 0) {
    const double s = std::round(kUncompressedBudget / numUncompBuffers);
    fewFilesSize = static_cast<uint64_t>(std::min(std::max(s, double(kMinFewFilesBufferSize)), double(kLargeBufferSize)));
  }

  perQueueInfo.resize(static_cast<size_t>(Q));
  for (int q = 0; q < Q; ++q) {
    MFCWPerQueueInfo& info = perQueueInfo[static_cast<size_t>(q)];
    uint64_t uncompSize = fewFilesSize;
    if (manyFiles) {
      uncompSize = q == 0 ? kLargeBufferSize : static_cast<uint64_t>(mfcw_uncomp_bufsize(maxFilesPerSet));
    }
    // Queue 0 of the many-file layout gets half the threads; with K = 1
    // that would be none, and its files would never be written.
    info.threads = !manyFiles ? K : (q == 0 ? std::max(1, K / 2) : 1);
    const uint64_t uncompCount = static_cast<uint64_t>(numUncompBuffers) + static_cast<uint64_t>(Q - 1);
    info.uncompressedPool = std::make_unique<BufferPool>(static_cast<uint32_t>(uncompCount), uncompSize);
    info.uncompressedQueue = NewBufferQueueWithBufferPool(info.uncompressedPool.get());
    info.uncompressedQueue->add_to_global_instrumentation_as(0, 0, 4, "uncompressed-fastq", q);
    if (compress) {
      const uint64_t compCount =
          std::min<uint64_t>(static_cast<uint64_t>(numCompBuffers) + static_cast<uint64_t>(Q - 1),
                             kCompressedBuffersPerThread * static_cast<uint64_t>(info.threads) + 1);
      info.compressedPool = MakeCompressedPool(compCount, gzip_member_bound(uncompSize));
      info.compressedQueue = NewBufferQueueWithBufferPool(info.compressedPool.get());
      info.compressedQueue->add_to_global_instrumentation_as(0, 0, 5, "compressed-fastq", q);
    }
  }

  for (MFCWPerQueueInfo& info : perQueueInfo) {
    BufferQueue* delivering = compress ? info.compressedQueue.get() : info.uncompressedQueue.get();
    delivering->SetBufferOutputFunction(
        [this](uint8_t* buffer, uint64_t bytes, bool, int64_t tag) { deliverBuffer(buffer, bytes, tag); },
        /*useThread=*/false);
  }
  if (!compress) return;
  for (size_t q = 0; q < perQueueInfo.size(); ++q) {
    MFCWPerQueueInfo& info = perQueueInfo[q];
    if (hwCompressors != 0) {
      hwCompressor = gz_hw_comp_bq_init(hwCompressors, info.uncompressedQueue.get(),
                                        info.uncompressedPool->getBufferSize(), info.compressedQueue.get(),
                                        info.compressedPool->getBufferSize());
    }
    zlib_shared_blockcomp_options options;
    options.outputPool = info.compressedPool.get();
    options.onFailure = [this](std::exception_ptr e) { RecordFailure(e); };
    info.blockcomp = zlib_shared_blockcomp_init(info.uncompressedQueue.get(), info.compressedQueue.get(),
                                                info.threads, std::move(options));
  }
}

MultifileCompressAndWrite_gz::~MultifileCompressAndWrite_gz() {
  VARDEX_ASSERT(perFileInfo.empty());
  if (compressOutput) {
    for (MFCWPerQueueInfo& info : perQueueInfo) {
      // The end mark ends every compression thread of the queue.
      info.uncompressedQueue->ProducerPutFilledBuffer(nullptr, nullptr, /*last=*/true, 0);
      zlib_shared_blockcomp_deinit(info.blockcomp);
      info.blockcomp = nullptr;
    }
    gz_hw_comp_bq_deinit(hwCompressor);
  }
  for (MFCWPerQueueInfo& info : perQueueInfo) {
    // Queues first: their memory resources point into the pools.
    info.uncompressedQueue.reset();
    info.compressedQueue.reset();
    info.uncompressedPool.reset();
    info.compressedPool.reset();
  }
}

uint64_t MultifileCompressAndWrite_gz::uncompressedBufferSize(int q) const {
  return perQueueInfo[static_cast<size_t>(q)].uncompressedPool->getBufferSize();
}

uint64_t MultifileCompressAndWrite_gz::compressedBufferSize(int q) const {
  const auto& pool = perQueueInfo[static_cast<size_t>(q)].compressedPool;
  return pool ? pool->getBufferSize() : 0;
}

uint32_t MultifileCompressAndWrite_gz::uncompressedBufferCount(int q) const {
  return perQueueInfo[static_cast<size_t>(q)].uncompressedPool->getNumBuffers();
}

int MultifileCompressAndWrite_gz::QueueOfFile(int fileHandle, bool large) const {
  const int Q = numQueues();
  if (Q == 1 || large) return 0;
  return fileHandle % (Q - 1) + 1;
}

int MultifileCompressAndWrite_gz::addfiles(const std::vector<std::string>& paths, std::vector<int>& handles,
                                           int largeFileIndex) {
  const int n = static_cast<int>(paths.size());
  const int first = static_cast<int>(perFileInfo.size());
  perFileInfo.resize(perFileInfo.size() + static_cast<size_t>(n));
  handles.resize(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) handles[static_cast<size_t>(k)] = first + k;
  const uint64_t outputSize = static_cast<uint64_t>(mfcw_fout_bufsize(std::max(n, 1)));
  try {
    for (int k = 0; k < n; ++k) {
      const int h = first + k;
      MFCWPerFileInfo& f = perFileInfo[static_cast<size_t>(h)];
      f.large = k == largeFileIndex;
      f.outputPool = std::make_unique<BufferPool>(kOutputBuffersPerFile, f.large ? kLargeBufferSize : outputSize);
      f.file = std::make_unique<IoFile>(f.outputPool.get(), false);
      (void)f.file->OpenFile(paths[static_cast<size_t>(k)], FileScanner::WRITE);
      f.fileBufferizer = std::make_unique<record_bufferizer>(
          nullptr, f.outputPool.get(),
          [this, &f](uint8_t* buffer, uint64_t bytes, uint64_t, bool, bool) { writeFileBuffer(f, buffer, bytes); },
          false);
      f.queueNum = -1;
      f.reorderer = std::make_unique<BufferReorderer>(f.fileBufferizer.get());
      const bool large = f.large;
      f.bufferizer = std::make_unique<multisource_record_bufferizer>(
          [this, h, large](uint8_t** bufStart, uint64_t filled, uint32_t, bool last, bool, bool wantNext,
                           uint64_t* remaining) {
            sendAndBorrow(h, large, bufStart, filled, last, wantNext, remaining);
          });
    }
  } catch (...) {
    // Leave the writer as it was before the call: the files of this call
    // that were opened are closed again (nothing was written to them).
    while (static_cast<int>(perFileInfo.size()) > first) {
      MFCWPerFileInfo& f = perFileInfo.back();
      f.bufferizer.reset();
      f.reorderer.reset();
      f.fileBufferizer.reset();
      f.file.reset();
      f.outputPool.reset();
      perFileInfo.pop_back();
    }
    handles.clear();
    throw;
  }
  return first;
}

void MultifileCompressAndWrite_gz::PutFilledBuffer(int fileHandle, int queue, uint8_t* begin, uint8_t* end,
                                                   bool last) {
  VARDEX_ASSERT(fileHandle >= 0 and fileHandle < (int)perFileInfo.size());
  MFCWPerFileInfo& f = perFileInfo[static_cast<size_t>(fileHandle)];
  const int64_t tag = compose_metadata(fileHandle, f.nextBufNum++, last, queue);
  perQueueInfo[static_cast<size_t>(queue)].uncompressedQueue->ProducerPutFilledBuffer(begin, end, false, tag);
}

void MultifileCompressAndWrite_gz::sendAndBorrow(int fileHandle, bool large, uint8_t** bufStart, uint64_t filled,
                                                 bool last, bool wantNext, uint64_t* remaining) {
  MFCWPerFileInfo& f = perFileInfo[static_cast<size_t>(fileHandle)];
  if (f.queueNum != -1 || last) {
    // A file that never received a byte ends with an empty buffer, on the
    // first single-thread queue when there are several.
    const int queue = f.queueNum != -1 ? f.queueNum : (numQueues() > 1 ? 1 : 0);
    uint8_t* begin = f.queueNum != -1 ? *bufStart : nullptr;
    PutFilledBuffer(fileHandle, queue, begin, begin == nullptr ? nullptr : begin + filled, last);
  }
  if (wantNext) {
    f.queueNum = QueueOfFile(fileHandle, large);
    BufferPool* pool = perQueueInfo[static_cast<size_t>(f.queueNum)].uncompressedPool.get();
    // Not zero-filled: only the filled bytes of a buffer are ever read.
    uint8_t* buf = pool->borrow(/*wait=*/true, /*zero=*/false);
    VARDEX_ASSERT(buf != nullptr, "no memory for an uncompressed output buffer");
    *bufStart = buf;
    *remaining = pool->getBufferSize();
  }
}

void MultifileCompressAndWrite_gz::deliverBuffer(uint8_t* buffer, uint64_t bytes, int64_t tag) {
  int file_handle = 0;
  int64_t sequence = 0;
  bool last = false;
  int queue = 0;
  extract_metadata(tag, &file_handle, &sequence, &last, &queue);
  VARDEX_ASSERT(file_handle >= 0 and file_handle < (int)perFileInfo.size());
  const MFCWPerQueueInfo& info = perQueueInfo[static_cast<size_t>(queue)];
  BufferPool* pool = compressOutput ? info.compressedPool.get() : info.uncompressedPool.get();
  (void)perFileInfo[static_cast<size_t>(file_handle)].reorderer->put(sequence, buffer, bytes, last, pool);
}

void MultifileCompressAndWrite_gz::writeFileBuffer(MFCWPerFileInfo& f, uint8_t* buffer, uint64_t bytes) {
  if (buffer == nullptr) return;
  if (!f.writeFailed && bytes > 0) {
    try {
      f.file->Write(buffer, bytes);
      return;  // the file gives the buffer back once it is written
    } catch (...) {
      f.writeFailed = true;
      RecordFailure(std::current_exception());
    }
  }
  f.outputPool->replace(buffer);
}

void MultifileCompressAndWrite_gz::put(int fileIndex, const uint8_t* bytes, uint64_t length) {
  VARDEX_ASSERT(fileIndex < (int)perFileInfo.size());
  VARDEX_ASSERT(fileIndex >= 0, "negative output file handle: ", fileIndex);
  if (m_failed.load(std::memory_order_acquire)) RethrowFailure();
  perFileInfo[static_cast<size_t>(fileIndex)].bufferizer->addRecord(bytes, length);
}

void MultifileCompressAndWrite_gz::close_and_cleanup(int fileHandle) {
  MFCWPerFileInfo& f = perFileInfo[static_cast<size_t>(fileHandle)];
  try {
    f.file->CloseFile();
  } catch (...) {
    RecordFailure(std::current_exception());
  }
  f.reorderer.reset();
  f.fileBufferizer.reset();
  f.file.reset();
}

void MultifileCompressAndWrite_gz::all_open_files_finished() {
  for (MFCWPerFileInfo& f : perFileInfo) {
    f.bufferizer->flush(/*last=*/true, /*flag=*/false, /*wantNext=*/false);
    f.bufferizer.reset();
  }
  for (size_t h = 0; h < perFileInfo.size(); ++h) {
    perFileInfo[h].reorderer->WaitUntilComplete();
    close_and_cleanup(static_cast<int>(h));
  }
  for (MFCWPerFileInfo& f : perFileInfo) f.outputPool.reset();
  perFileInfo.clear();
  if (m_failed.load(std::memory_order_acquire)) {
    std::exception_ptr e;
    {
      infra::MutexLock lock(m_errorMutex);
      e = m_firstError;
      m_firstError = nullptr;
    }
    m_failed.store(false, std::memory_order_release);
    std::rethrow_exception(e);
  }
}

void MultifileCompressAndWrite_gz::instrument(int* heldBuffers, int* compressedBuffers, uint64_t* compressedBytes) {
  int held = 0;
  for (MFCWPerFileInfo& f : perFileInfo) {
    if (f.reorderer) held += f.reorderer->HeldBuffers();
  }
  int buffers = 0;
  uint64_t bytes = 0;
  for (MFCWPerQueueInfo& info : perQueueInfo) {
    if (!info.compressedQueue) continue;
    int borrowed = 0, available = 0, inQueue = 0, puts = 0;
    uint64_t b = 0;
    info.compressedQueue->instrument(&borrowed, &available, &inQueue, &puts, &b);
    buffers += borrowed + available;
    bytes += b;
  }
  *heldBuffers = held;
  *compressedBuffers = buffers;
  *compressedBytes = bytes;
}

void MultifileCompressAndWrite_gz::report_compression_reorderers_status() {
  std::fprintf(stderr, "Final Report on Reorderers:\n\n");
  for (size_t h = 0; h < perFileInfo.size(); ++h) {
    if (!perFileInfo[h].reorderer) continue;
    std::fprintf(stderr, "Reorderer %ld: \n", static_cast<long>(h));
    perFileInfo[h].reorderer->report_status();
    std::fprintf(stderr, "\n\n");
  }
}

void MultifileCompressAndWrite_gz::RecordFailure(std::exception_ptr e) {
  {
    infra::MutexLock lock(m_errorMutex);
    if (!m_firstError) m_firstError = e;
  }
  m_failed.store(true, std::memory_order_release);
}

void MultifileCompressAndWrite_gz::RethrowFailure() {
  std::exception_ptr e;
  {
    infra::MutexLock lock(m_errorMutex);
    e = m_firstError;
  }
  std::rethrow_exception(e);
}
