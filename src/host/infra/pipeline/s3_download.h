// The S3 download stage of the streaming pipeline:
//
//  - S3DownloadProcessor ("rdrs3" on the conversion's road): fed name jobs,
//    each an s3://bucket/key URL (optionally with a byte range [start, end)),
//    lets a transfer manager fetch the object in parts of the buffer size on
//    a pool of transfer threads, takes the parts back strictly in order
//    through an AwsS3Stream and repacks their bytes into full buffers of its
//    produce manager; the job's last buffer carries JOB_FLAG_LAST when the
//    job does. An empty object is an empty stream: one empty buffer flagged
//    last. Bucket and key are split at the URL's first '/', so objects below
//    any key prefix are served.
//  - AwsS3Stream: the per-job transfer stream; its records point at the
//    transfer manager's pool buffers, which go back to the pool as soon as
//    their bytes are copied.
//
// Errors: a failed transfer (the manager's error callback) is printed by the
// stream, logged, and the transfer cancelled; the stage waits for it, backs
// off (the stream's retry rule: 1, 2, 4, 8, 16 s) and restarts it, keeping
// the parts already received; after the fifth retry it raises "S3 download
// failed for <key>". A URL that is not an S3 location, a bad range and a
// bucket whose region cannot be had fail the job before any transfer starts.
// A cancelled stage cancels its transfer, flushes and ends quietly.
//
// Memory: threads x buffers-per-thread pool buffers of the buffer size per
// job, made with the job's transfer manager and freed at the job's end.
//
// Threads: MainLoop on the stage thread; the transfer manager's and the S3
// client's threads (thread count each) are made per job and joined at its
// end, after every part handed over has come back.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "infra/debug/dumpable.h"
#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/buffer_writer.h"
#include "infra/pipeline/stream.h"
#include "object_transfer/transfer_manager.h"

namespace infra {

class AwsS3Stream : public Stream, public Dumpable {
 public:
  AwsS3Stream(const std::string& stageName, const std::string& key);
  ~AwsS3Stream() override;

  // Once; a second call fails ("TransferManager already set").
  void SetTransferManager(std::shared_ptr<Aws::Transfer::TransferManager> tmgr);
  // The part callback's side: records the part, or, once the stream is
  // closed, gives its buffer straight back to the pool.
  void AddPart(int part, Aws::Transfer::PartBuffer* buffer, size_t size, bool last);
  // Gives every buffer still recorded back to the pool and turns later
  // parts away (see AddPart).
  void Close();

  void* GetDataPointer(void* data) override;
  // Gives the part's buffer back to the pool ("Buffer <id> not found" when
  // the part has no record).
  void ReturnBuffer(int part, void* data, size_t size) override;

  void DumpHangInfo(std::ostream& os) override { LogDump(os); }
  std::string GetDumpableClass() const override { return "AwsS3Stream"; }

 private:
  std::shared_ptr<Aws::Transfer::TransferManager> m_tmgr;
  bool m_closed GUARDED_BY(m_mutex) = false;
};

class S3DownloadProcessor : public StringDataProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kDefaultBufferSize = 16u << 20;
  static constexpr uint32_t kMinBufferSize = 1u << 20;
  static constexpr uint32_t kDefaultBuffersPerThread = 4;
  static constexpr uint32_t kInputDepth = 10;

  explicit S3DownloadProcessor(const std::string& name);
  ~S3DownloadProcessor() override;

  // 0 means 4.
  S3DownloadProcessor& SetNumThreads(uint32_t n);
  // size 0 means 16 MiB (at least 1 MiB), count 0 means 4, per thread.
  S3DownloadProcessor& ConfigureBuffers(uint32_t size, uint32_t count);
  [[nodiscard]] uint32_t GetBufferSize() const { return m_bufferSize; }
  // Buffers per thread.
  [[nodiscard]] uint32_t GetNumBuffers() const { return m_buffersPerThread; }
  // Pauses of the retry back-off; replaceable for tests.
  S3DownloadProcessor& SetRetrySleeper(Stream::Sleeper sleeper);
  // Makes the transfers fail this part number the given number of times
  // (the transfer handle's fault injection), for tests.
  S3DownloadProcessor& InjectFault(int part, int count);

 protected:
  int32_t MainLoop() override;

 private:
  void RunJob(const std::string& url, const job_desc& desc, DataBufferWriter& writer);

  uint32_t m_numThreads = kDefaultThreads;
  uint32_t m_bufferSize = kDefaultBufferSize;
  uint32_t m_buffersPerThread = kDefaultBuffersPerThread;
  Stream::Sleeper m_sleeper;
  int m_faultPart = 0;
  int m_faultCount = 0;
};

// Fills the server-side encryption settings of a transfer configuration:
// mode "AES256" or "aws:kms" (anything else fails "Encryption mode '<m>' not
// supported"); with a key, the key and the MD5 of the key, both base64. The
// key is never printed.
void ConfigureEncryption(Aws::Transfer::TransferManagerConfiguration& config, const std::string& mode,
                         const std::string& key);

}  // namespace infra
