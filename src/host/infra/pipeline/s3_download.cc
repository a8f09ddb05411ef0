/*
 * Runs the S3 download stage: each name job becomes one transfer-manager download whose parts
 * reach an AwsS3Stream through the part callback. The stage thread takes the parts back from the
 * stream, copies their bytes into the produce manager's buffers and returns each part buffer to
 * the manager's pool right away. Each job builds its own executors, client, manager and stream and
 * tears them down through the job's release step, also when the job throws. ConfigureEncryption
 * fills the server-side encryption settings from the process's read parameters.
 */
#include "infra/pipeline/s3_download.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "infra/crypto/base64.h"
#include "infra/crypto/digest.h"
#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/internal/progress.h"
#include "infra/pipeline/transfer_log.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/s3/s3_client.h"

namespace infra {

using pipeline_internal::Clock;
using pipeline_internal::kAwsUnit;
using pipeline_internal::Progress;
using pipeline_internal::Summary;

namespace {

// How often the end of a job looks whether the last request handler has let
// go of the transfer manager.
constexpr auto kReleasePoll = std::chrono::milliseconds(1);

}  // namespace

// ---------------------------------------------------------------- stream

AwsS3Stream::AwsS3Stream(const std::string& stageName, const std::string& key) : Stream(stageName, key) {
  registerAsDumpableObject();
}

AwsS3Stream::~AwsS3Stream() {
  // Close runs while m_tmgr is still set, because it returns recorded buffers only when a manager
  // is present.
  deregisterAsDumpableObject();
  Close();
  m_tmgr.reset();
}

void AwsS3Stream::SetTransferManager(std::shared_ptr<Aws::Transfer::TransferManager> tmgr) {
  PIPE_ASSERT(kAwsUnit, 1110, m_tmgr == nullptr, "m_tmgr == nullptr", "TransferManager already set");
  m_tmgr = std::move(tmgr);
}

// The closed check is made under the lock, but AddBuffer runs after the lock is dropped.
void AwsS3Stream::AddPart(int part, Aws::Transfer::PartBuffer* buffer, size_t size, bool last) {
  {
    MutexLock lock(m_mutex);
    if (m_closed) {
      m_tmgr->ReturnBuffer(buffer);
      return;
    }
  }
  AddBuffer(part, buffer, size, last);
}

void AwsS3Stream::Close() {
  MutexLock lock(m_mutex);
  m_closed = true;
  bufdesc record;
  for (int part : RecordedParts()) {
    // Every part still recorded holds a pool buffer that no consumer will return once the stream
    // is closed.
    if (TakeRecord(part, record, false) && m_tmgr) {
      m_tmgr->ReturnBuffer(static_cast<Aws::Transfer::PartBuffer*>(record.data));
    }
  }
}

// Records hold PartBuffer pointers, and the consumer is given their underlying bytes.
void* AwsS3Stream::GetDataPointer(void* data) {
  return static_cast<Aws::Transfer::PartBuffer*>(data)->GetUnderlyingData();
}

// The part number alone finds the record; the data and size arguments are not used.
void AwsS3Stream::ReturnBuffer(int part, void* /*data*/, size_t /*size*/) {
  PIPE_ASSERT(kAwsUnit, 1130, m_tmgr != nullptr, "m_tmgr", "AwsS3Stream not configured, missing TransferManager");
  MutexLock lock(m_mutex);
  bufdesc record;
  if (!TakeRecord(part, record)) {
    // The mutex is released before the failure is raised, so it is not left held.
    lock.Unlock();
    PIPE_FAIL(kAwsUnit, 1140, "Buffer ", part, " not found");
  }
  m_tmgr->ReturnBuffer(static_cast<Aws::Transfer::PartBuffer*>(record.data));
}

// ---------------------------------------------------------------- stage

S3DownloadProcessor::S3DownloadProcessor(const std::string& name) : StringDataProcessor(name) {
  SetInputDepth(kInputDepth);
}

S3DownloadProcessor::~S3DownloadProcessor() = default;

S3DownloadProcessor& S3DownloadProcessor::SetNumThreads(uint32_t n) {
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

S3DownloadProcessor& S3DownloadProcessor::ConfigureBuffers(uint32_t size, uint32_t count) {
  // With ConfigureBuffers(0, 0) the stage uses 16 MiB buffers, 4 per thread.
  if (size == 0) size = kDefaultBufferSize;
  PIPE_ASSERT(kAwsUnit, 1210, size >= kMinBufferSize, "", "Buffer size ", size, " too small, need value >= ",
              kMinBufferSize);
  m_bufferSize = size;
  m_buffersPerThread = count == 0 ? kDefaultBuffersPerThread : count;
  return *this;
}

S3DownloadProcessor& S3DownloadProcessor::SetRetrySleeper(Stream::Sleeper sleeper) {
  m_sleeper = std::move(sleeper);
  return *this;
}

S3DownloadProcessor& S3DownloadProcessor::InjectFault(int part, int count) {
  m_faultPart = part;
  m_faultCount = count;
  return *this;
}

int32_t S3DownloadProcessor::MainLoop() {
  PIPE_ASSERT(kAwsUnit, 1300, m_bufmgr != nullptr, "m_bufmgr != nullptr", "");
  // One writer serves every job; each RunJob flushes it, so no job's bytes share a buffer with the
  // next job's.
  DataBufferWriter writer(m_bufmgr);
  std::string url;
  job_desc desc;
  while (Consume(url, desc)) {
    // Wake-up jobs with an empty name carry no work.
    if (url.empty() && (desc.flags & JOB_FLAG_WAKEUP) != 0) continue;
    RunJob(url, desc, writer);
  }
  return 0;
}

void S3DownloadProcessor::RunJob(const std::string& url, const job_desc& desc, DataBufferWriter& writer) {
  std::string bucket;
  std::string key;
  // All checks run before any executor or client is made, so a refused job leaves nothing to tear
  // down.
  if (FileUtils::GetHostType(url) != FileUtils::kHostS3 || !FileUtils::DecomposeS3(url, bucket, key)) {
    PIPE_FAIL(kAwsUnit, 1320, "File ", url, " is not an S3 file");
  }
  uint64_t start = 0;
  uint64_t end = 0;
  if ((desc.flags & JOB_FLAG_RANGE) != 0) {
    start = desc.rangeStart;
    end = desc.rangeEnd;
    // Without JOB_FLAG_RANGE, start and end both stay 0.
    if (start >= end) PIPE_FAIL(kAwsUnit, 1330, "File ", url, " has an invalid range ", start, "-", end);
  }
  std::string region;
  if (!FileUtils::GetBucketLocation(bucket, region)) {
    PIPE_FAIL(kAwsUnit, 1340, "Bucket ", bucket, " - could not get location");
  }
  const bool jobLast = (desc.flags & JOB_FLAG_LAST) != 0;

  // The job's threads: the manager's tasks and the client's requests run on
  // executors of their own, so a task waiting for a pool buffer never holds
  // up the requests that bring buffers back. Both outlive the manager and the
  // client (see the end of the job).
  auto transferExecutor = std::make_unique<s3::PooledExecutor>(m_numThreads);
  auto clientExecutor = std::make_unique<s3::PooledExecutor>(m_numThreads);
  s3::ClientConfiguration clientConfig = s3::EnvironmentConfiguration();
  clientConfig.region = region;
  // The deleter does nothing: clientExecutor stays the owner, so the executor must outlive the
  // client, which release guarantees.
  clientConfig.executor = std::shared_ptr<s3::Executor>(clientExecutor.get(), [](s3::Executor*) {});

  auto stream = std::make_shared<AwsS3Stream>(GetName(), key);
  if (m_sleeper) stream->SetSleeper(m_sleeper);
  const std::string peer = stream->PeerName();

  Aws::Transfer::TransferManagerConfiguration config(transferExecutor.get());
  config.s3Client = std::make_shared<s3::Client>(clientConfig);
  // With the defaults this is 16 MiB × 4 buffers × 4 threads = 256 MiB of pool per job.
  config.bufferPoolBytes = static_cast<uint64_t>(m_bufferSize) * m_buffersPerThread * m_numThreads;
  config.partSize = m_bufferSize;
  // Objects written with a customer key are read with the same key.
  std::string encryptionMode;
  std::string encryptionKey;
  if (CloudServices::Instance()->GetReadEncryptionParams(encryptionMode, encryptionKey)) {
    ConfigureEncryption(config, encryptionMode, encryptionKey);
  }
  config.transferStatusUpdatedCallback = [](const Aws::Transfer::TransferManager*,
                                            const std::shared_ptr<const Aws::Transfer::TransferHandle>& handle) {
    handle->StreamDlNotify();
  };
  // The error callback holds the stream only weakly; once the stream is gone it still cancels the
  // handle.
  std::weak_ptr<AwsS3Stream> weakStream = stream;
  config.errorCallback = [weakStream, peer](Aws::Transfer::TransferManager*,
                                            const std::shared_ptr<Aws::Transfer::TransferHandle>& handle,
                                            const Aws::Transfer::TransferError& error) {
    if (auto s = weakStream.lock()) {
      s->SignalError(error.TypeNumber(), error.exceptionName, error.message);
      DataProcessorLogger::LogError(peer, s->LastError());
    }
    handle->Cancel();
  };
  std::shared_ptr<Aws::Transfer::TransferManager> tmgr = Aws::Transfer::TransferManager::Create(config);
  stream->SetTransferManager(tmgr);
  const std::weak_ptr<Aws::Transfer::TransferManager> weakManager = tmgr;

  const auto t0 = Clock::now();
  // The part callback keeps the stream alive for as long as the manager holds the callback; Close
  // in release makes late parts go straight back to the pool.
  std::shared_ptr<Aws::Transfer::TransferHandle> handle = tmgr->DownloadFile(
      bucket, key, start, end,
      [stream, peer](Aws::Transfer::TransferHandle&, int part, Aws::Transfer::PartBuffer* buffer, size_t size,
                     bool last) {
        stream->AddPart(part, buffer, size, last);
        DataProcessorLogger::LogBuffer(peer, static_cast<uint32_t>(size), part);
      });
  if (m_faultCount > 0) handle->InjectFault(m_faultPart, m_faultCount);
  DataProcessorLogger::LogStart(peer);

  // Parts still on their way after the end go straight back to the pool; the
  // manager lives until the last request handler lets go of it, and only
  // then may the executors stop. Run on every way out of the job.
  auto release = [&] {
    // Closing first returns any recorded buffers while the manager still exists.
    stream->Close();
    handle.reset();
    tmgr.reset();
    stream.reset();
    config.s3Client.reset();
    while (!weakManager.expired()) std::this_thread::sleep_for(kReleasePoll);
    transferExecutor.reset();
    clientExecutor.reset();
  };

  Progress progress(key + ": ", "received", t0);
  uint64_t total = 0;
  bool eof = false;
  try {
  for (;;) {
    if (stream->EofDelivered()) break;
    // The transfer must be finished before the stream is marked cancelled; the loop then leaves
    // and flushes what it has.
    if (m_cancelled.load()) {
      handle->Cancel();
      handle->WaitUntilFinished();
      tmgr->StreamingCancel();
      stream->SetErrorState(Stream::kCancelled);
      break;
    }
    int part = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    if (!stream->ReceiveBuffer(part, data, size, eof)) {
      // A false return with the stage cancelled loops back so that the cancel branch above handles
      // it.
      if (m_cancelled.load()) continue;  // woken by the cancel: handled above
      handle->WaitUntilFinished();
      if (eof) break;
      // Retry applies the stream's back-off and limit; the restarted download keeps the parts
      // already received.
      if (stream->Retry()) {
        tmgr->RetryDownloadStreaming(handle);
        continue;
      }
      tmgr->StreamingCancel();
      PIPE_FAIL(kAwsUnit, 1480, "S3 download failed for ", key);
    }
    progress.Step(total);
    const unsigned char* src = data;
    size_t count = size;
    // The loop needs WriteData to consume from src and count; a null result means the current
    // buffer is not full yet.
    while (count > 0 && writer.IsActive()) {
      ByteDataBuffer* full = writer.WriteData(src, count);
      if (full == nullptr) continue;
      // Only a buffer that fills exactly at the object's last byte is flagged here; otherwise the
      // flushed remainder carries the flag.
      const bool last = jobLast && eof && count == 0;
      Produce(full, job_desc{last ? JOB_FLAG_LAST : 0u, 0, 0});
    }
    // Once the writer is inactive, the next pass takes the cancel branch.
    if (!writer.IsActive()) m_cancelled = true;  // the produce manager was cancelled
    total += size;
    progress.Add(size);
    // Handing the part back after copying frees a pool slot for the transfer's next part.
    stream->ReturnBuffer(part, data, size);
  }
  } catch (...) {
    // On failure the partial buffer is released, not produced, and release still runs before the
    // exception goes on.
    if (ByteDataBuffer* partial = writer.FlushData()) partial->Release();
    release();
    throw;
  }

  ByteDataBuffer* partial = writer.FlushData();
  const bool reachedEnd = stream->EofDelivered();
  // Example: a zero-byte object in the last job gives total 0 and no partial buffer, so one empty
  // buffer is produced with JOB_FLAG_LAST; if GetBuffer yields none, nothing is produced.
  if (partial == nullptr && jobLast && reachedEnd && total == 0) {
    // An empty object is an empty stream; its end still reaches the consumer.
    partial = m_bufmgr->GetBuffer();
    if (partial != nullptr) partial->m_size = 0;
  }
  if (partial != nullptr) Produce(partial, job_desc{jobLast && reachedEnd ? JOB_FLAG_LAST : 0u, 0, 0});

  // The transfer must finish before release, so no request still writes into the stream.
  handle->WaitUntilFinished();
  const bool cancelled = stream->GetErrorState() == Stream::kCancelled;
  std::cout << "Streaming " << url << (cancelled ? " cancelled, received " : " OK, received ") << total << "B in "
            << Summary(total, t0) << "\n";
  release();
}

// Each step fails through PIPE_FAIL, so the configuration is left partly filled when a later step
// fails.
void ConfigureEncryption(Aws::Transfer::TransferManagerConfiguration& config, const std::string& mode,
                         const std::string& key) {
  if (!s3::IsKnownServerSideEncryption(mode)) PIPE_FAIL(kAwsUnit, 1600, "Encryption mode '", mode, "' not supported");
  config.encryptionMode = mode;
  // Without a key, only the mode is set.
  if (key.empty()) return;
  std::string encoded;
  if (!EncodeBase64(key, encoded)) PIPE_FAIL(kAwsUnit, 1610, "Error converting encryption key to base64");
  config.encryptionKey = encoded;
  std::string digest;
  if (!ComputeMd5(key, digest)) PIPE_FAIL(kAwsUnit, 1620, "Error computing encryption key MD5");
  std::string digestEncoded;
  if (!EncodeBase64(digest, digestEncoded)) {
    PIPE_FAIL(kAwsUnit, 1630, "Error converting encryption key MD5 to base64");
  }
  config.encryptionKeyMd5 = digestEncoded;
}

}  // namespace infra
