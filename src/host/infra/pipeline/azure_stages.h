// The Azure blob stages of the streaming pipeline.
//
//  - AzureDownloadProcessor ("rdraz" on the conversion's road, "azdl" from
//    the read factory): fed blob URLs as name jobs. For each blob a range
//    thread fetches it in ranges of at most 128 MiB, up to four ranges in
//    flight per batch, and hands them in order to the stage thread, which
//    copies them into full buffers of its produce manager; the blob's last
//    buffer carries JOB_FLAG_LAST when the job does. A job with
//    JOB_FLAG_RANGE fetches [rangeStart, rangeEnd) of the blob only. The
//    ranges waiting for the stage thread are bounded (two batches): the
//    range thread waits for room, so a slow consumer never lets downloaded
//    ranges pile up. An empty blob is an empty stream: one empty buffer
//    flagged last. A blob that does not exist, a size that cannot be found
//    out, a URL of another account than the credentials' and a failed range
//    raise an infrastructure error from MainLoop (after the range thread is
//    stopped and joined). Cancelling the stage, or its manager, stops the
//    copy and the range thread.
//
//  - AzureUploadProcessor ("azul"): writes one block blob from the buffers
//    it is fed (each buffer one block, ids BlockId(n)). A buffer's bytes are
//    copied and its block upload started; the buffer is handed on at once.
//    After four uploads in flight the stage waits for all of them. The
//    block list is committed only once the job flagged JOB_FLAG_LAST has
//    arrived and every block is up: an input that ends otherwise (cancel,
//    Done) or a failed block commits nothing, so an existing blob keeps its
//    content; the stage then reports the failure (result 1 and a line on
//    standard output, or the block's error raised from MainLoop). At most
//    50,000 blocks; HintOutputSize picks a block size for a blob of up to
//    1 TB.
//
// Both stages reach the service with the process's Azure credentials
// (cloud_services.h); without them every blob fails with "Azure account
// credentials not initialized". URLs are printed with their query masked.
// Threads: MainLoop on the stage thread; the download's range thread and the
// uploads' tasks are started and joined by it.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "infra/pipeline/buffer_processors.h"
#include "infra/public/mutex.h"
#include "infra/storage/azure_blob_client.h"

namespace infra {

// The storage account of the process's credentials, which must name
// accountName (one process reaches one account).
[[nodiscard]] azure::StorageAccount GetStorageAccountSafe(const std::string& accountName);

// Downloaded ranges on their way from the range thread to the stage thread.
struct MsgQ {
  static constexpr size_t kMaxPieces = 8;  // two batches of four ranges
  Mutex mutex;
  CondVar changed;
  std::deque<std::vector<unsigned char>> pieces GUARDED_BY(mutex);
  bool finished GUARDED_BY(mutex) = false;  // the range thread has ended
  bool stop GUARDED_BY(mutex) = false;      // the stage thread wants no more
  std::string error GUARDED_BY(mutex);      // why the range thread ended early
};

// Bytes per range request of a blob download.
inline constexpr uint64_t kAzureRangeSize = uint64_t{128} << 20;

struct BlobData {
  uint64_t first = 0;  // first byte to fetch
  uint64_t size = 0;   // bytes to fetch
  uint64_t rangeSize = kAzureRangeSize;
  std::string account;
  std::string container;
  std::string blob;
};

// Body of the range thread: fetches the blob's bytes into q in order.
void SenderThread(MsgQ* q, const BlobData* data);

class AzureDownloadProcessor : public StringDataProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kDefaultBufferSize = 128u << 20;
  static constexpr uint32_t kMinBufferSize = 1u << 20;
  static constexpr uint32_t kMinBuffers = 4;
  static constexpr uint64_t kRangeSize = kAzureRangeSize;
  static constexpr size_t kRangesPerBatch = 4;
  static constexpr uint32_t kInputDepth = 10;

  explicit AzureDownloadProcessor(const std::string& name);
  ~AzureDownloadProcessor() override;

  // 0 means 4. Stored only: the concurrency is four ranges per batch.
  AzureDownloadProcessor& SetNumThreads(uint32_t n);
  // size 0 means 128 MiB (at least 1 MiB); count raised to at least 4.
  // They tell the creator which produce manager to build.
  AzureDownloadProcessor& ConfigureBuffers(uint32_t size, uint32_t count);
  [[nodiscard]] uint32_t GetBufferSize() const { return m_bufferSize; }
  [[nodiscard]] uint32_t GetNumBuffers() const { return m_numBuffers; }
  // Bytes per range request (tests use small ones); 0 keeps kRangeSize.
  AzureDownloadProcessor& SetRangeSize(uint64_t size);

 protected:
  int32_t MainLoop() override;

 private:
  void RunJob(const std::string& url, const job_desc& desc);

  uint64_t m_rangeSize = kRangeSize;
  uint32_t m_numThreads = kDefaultThreads;
  uint32_t m_bufferSize = kDefaultBufferSize;
  uint32_t m_numBuffers = kMinBuffers;
};

class AzureUploadProcessor : public BufferWriteProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kDefaultBufferSize = 16u << 20;
  static constexpr uint32_t kMinBufferSize = 5u << 20;
  static constexpr uint32_t kDefaultBuffers = 4;
  static constexpr uint32_t kMaxBlocks = 50000;  // blocks of one blob
  static constexpr size_t kMaxInFlight = 4;
  static constexpr uint64_t kMaxOutputSize = (uint64_t{1} << 40) - 1;
  static constexpr uint32_t kInputDepth = 10;

  explicit AzureUploadProcessor(const std::string& name);
  ~AzureUploadProcessor() override;

  AzureUploadProcessor& SetNumThreads(uint32_t n);
  // size 0 means 16 MiB (at least 5 MiB); count 0 means 4.
  AzureUploadProcessor& ConfigureBuffers(uint32_t size, uint32_t count);
  AzureUploadProcessor& SetContentsType(const std::string& type);
  // Picks the block size for a blob of about `size` bytes (at most 1 TB).
  AzureUploadProcessor& HintOutputSize(uint64_t size);
  // The size every buffer fed to the stage should have (one block each).
  [[nodiscard]] uint32_t GetBufferSize() const { return m_blockSize != 0 ? m_blockSize : m_bufferSize; }
  [[nodiscard]] uint32_t GetNumBuffers() const { return m_numBuffers; }
  // Takes the output blob, printing its parts to report; false for a URL
  // that is not an Azure blob URL, or an existing blob without force.
  [[nodiscard]] bool SetOutput(const std::string& url, bool force, std::ostream& report);

  // The client, container and blob of the output.
  struct BlobRef {
    azure::BlobClient client;
    std::string container;
    std::string blob;
  };
  [[nodiscard]] BlobRef GetBlob() const;
  // Waits for every pending block upload; the first failure is raised after
  // all of them have ended.
  void JoinThreads();

 protected:
  int32_t MainLoop() override;

 private:
  void ReportNothingCommitted() const;

  uint32_t m_numThreads = kDefaultThreads;
  uint32_t m_bufferSize = kDefaultBufferSize;
  uint32_t m_numBuffers = kDefaultBuffers;
  uint32_t m_blockSize = 0;
  std::string m_accountName;
  std::string m_hostName;
  std::string m_containerName;
  std::string m_blobName;
  std::string m_contentsType = "application/octet-stream";
  std::deque<std::future<void>> m_pending;
  std::vector<std::string> m_blockList;
};

}  // namespace infra
