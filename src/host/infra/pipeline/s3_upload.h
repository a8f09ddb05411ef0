// The S3 upload stage of the streaming pipeline:
//
//  - S3UploadProcessor ("s3ul" from the write factory): fed buffer jobs
//    (from upstream stages or through WriteBuffer), it uploads them as the
//    numbered parts of one multipart upload of one object. Each buffer is
//    copied into a pool buffer of a transfer manager and sent on its
//    transfer threads; the stage's buffer is handed on (Produce) right after
//    the copy. A job flagged JOB_FLAG_LAST ends the object; an end job
//    without buffer becomes a last part of size 0. HintOutputSize picks a
//    part size that lets the 10,000 parts S3 allows cover the expected
//    object; upstream writers size their buffers with GetBufferSize.
//  - AwsS3UlStream: the upload's transfer stream; it hands each part to the
//    transfer handle and keeps the ring of recent events for hang reports.
//
// Errors: a failed part or request is recorded on the stream (its text with
// URL secrets masked), written to the transfer log, and wakes the stage,
// which stops the transfer, backs off (the stream's retry rule: 1, 2, 4, 8,
// 16 s) and restarts it; only the parts not yet stored are sent again. After
// the fifth retry the upload is aborted on the server, the queued input
// given back, the produce manager cancelled and "S3 upload failed for <key>"
// raised. A missing bucket or key, a bucket whose region cannot be had, an
// unknown encryption mode and a 10,001st part raise before or while parts
// are sent (after the upload was stopped and aborted). A cancelled stage
// stops the transfer, aborts the upload and gives its queued input back;
// it neither retries nor waits for further parts. An input that stops (Done)
// before its end mark stores nothing either: the upload is aborted, a line
// says so on standard output and MainLoop returns 1.
//
// Memory: threads x buffers-per-thread pool buffers of the part size for the
// run, made with the run's transfer manager. While all of them hold parts
// not yet stored, the stage waits for one to come back, or for an error.
//
// Threads: MainLoop on the stage thread; the transfer manager's and the S3
// client's threads (thread count each) are made per run and joined at its
// end, after every request has come back. The error and status callbacks
// run on those threads and touch only the stream, the transfer log and the
// stage's job queue (Wakeup).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "infra/debug/dumpable.h"
#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/stream.h"
#include "object_transfer/transfer_manager.h"

namespace infra {

// The smallest part S3 accepts in a multipart upload (all but the last).
inline constexpr uint32_t S3_BUF_SIZE_MIN = 5u << 20;
// The content type of an upload that names none.
inline constexpr char MIME_BINDATA[] = "application/octet-stream";
// The metadata of uploads that carry none.
inline const std::map<std::string, std::string> NO_METADATA{};

class AwsS3UlStream : public UlStream, public Dumpable {
 public:
  AwsS3UlStream(const std::string& stageName, const std::string& key);
  ~AwsS3UlStream() override;

  // Once; a second call fails ("TransferHandle already set").
  void SetTransferHandle(std::shared_ptr<Aws::Transfer::TransferHandle> thdl);

  // Logs the send and hands the part to the transfer handle, which copies it
  // into a pool buffer (waiting for one when the pool is exhausted).
  void SendBuffer(int part, const uint8_t* data, size_t size, bool eof) override;
  // Not permitted on an upload stream: always fails ("call not allowed").
  void ReturnBuffer(int part, void* data, size_t size) override;

  // Waits until the manager's pool has a free buffer, the stream has an
  // error or stop() answers true; true when a buffer is free.
  [[nodiscard]] bool WaitForPoolBuffer(Aws::Transfer::TransferManager& tmgr, const std::function<bool()>& stop);
  // Wakes WaitForPoolBuffer (a part has come back).
  void Notify();

  void DumpHangInfo(std::ostream& os) override { LogDump(os); }
  std::string GetDumpableClass() const override { return "AwsS3UlStream"; }

 private:
  std::shared_ptr<Aws::Transfer::TransferHandle> m_thdl;
  uint64_t m_notices GUARDED_BY(m_mutex) = 0;  // Notify calls so far
};

class S3UploadProcessor : public BufferWriteProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kDefaultBufferSize = 16u << 20;
  static constexpr uint32_t kMinBufferSize = S3_BUF_SIZE_MIN;
  static constexpr uint32_t kDefaultBuffersPerThread = 4;
  // Parts of one multipart upload, and the largest object, as S3 limits them.
  static constexpr int kMaxParts = 10000;
  static constexpr uint64_t kMaxObjectMiB = 5242880;  // 5 TiB
  static constexpr uint32_t kInputDepth = 10;

  explicit S3UploadProcessor(const std::string& name);
  ~S3UploadProcessor() override;

  // True and the target taken for an s3:// URL; false, nothing changed,
  // for any other location.
  [[nodiscard]] bool SetOutput(const std::string& url);
  S3UploadProcessor& SetContentsType(const std::string& type);
  // 0 means 4.
  S3UploadProcessor& SetNumThreads(uint32_t n);
  // size 0 means 16 MiB (at least 5 MiB), count 0 means 4, per thread.
  S3UploadProcessor& ConfigureBuffers(uint32_t size, uint32_t count);
  // Chooses the part size for an object of about `size` bytes (at most
  // 5 TiB): a ten-thousandth of it, at least 5 MiB and the buffer size,
  // rounded up to whole MiB.
  S3UploadProcessor& HintOutputSize(uint64_t size);
  // The part size once hinted, else the buffer size: the size every buffer
  // fed to the stage should have.
  [[nodiscard]] uint32_t GetBufferSize() const { return m_partSize != 0 ? m_partSize : m_bufferSize; }
  [[nodiscard]] uint32_t GetNumBuffers() const { return m_numBuffers; }
  // Pauses of the retry back-off; replaceable for tests.
  S3UploadProcessor& SetRetrySleeper(Stream::Sleeper sleeper);

  // Counts the parts of one upload; the 10,001st fails ("Too many parts, S3
  // limited to 10000").
  class PartCounter {
   public:
    [[nodiscard]] int Next();
    [[nodiscard]] int Count() const { return m_count; }

   private:
    int m_count = 0;
  };

 protected:
  int32_t MainLoop() override;

 private:
  uint32_t m_numThreads = kDefaultThreads;
  uint32_t m_bufferSize = kDefaultBufferSize;
  uint32_t m_numBuffers = kDefaultBuffersPerThread;
  uint32_t m_partSize = 0;
  std::string m_bucket;
  std::string m_key;
  std::string m_contentsType = MIME_BINDATA;
  Stream::Sleeper m_sleeper;
};

}  // namespace infra
