#include "infra/pipeline/s3_upload.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/internal/progress.h"
#include "infra/pipeline/s3_download.h"
#include "infra/pipeline/transfer_log.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/s3/s3_client.h"
#include "infra/util/cmd_line_utils.h"

namespace infra {

using Aws::Transfer::TransferHandle;
using Aws::Transfer::TransferManager;
using Aws::Transfer::TransferStatus;
using pipeline_internal::Clock;
using pipeline_internal::kAwsUnit;
using pipeline_internal::Progress;
using pipeline_internal::Summary;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// How often the end of a run looks whether the last request handler has let
// go of the transfer manager.
constexpr auto kReleasePoll = std::chrono::milliseconds(1);
// How long a wait for a pool buffer sleeps before it looks again; parts that
// come back wake it sooner.
constexpr auto kPoolPoll = std::chrono::milliseconds(50);

// The object-store client of the run: the environment's endpoint and
// credentials, the proxy of the process's cloud settings, the bucket's region,
// unsigned payloads and virtual-host addressing.
s3::ClientConfiguration UploadClientConfiguration(const std::string& region) {
  s3::ClientConfiguration config = s3::EnvironmentConfiguration();
  const ClientConfiguration cloud = CloudServices::GetAwsClientConfiguration();
  if (cloud.HasProxy()) {
    config.proxyScheme = ClientConfiguration::SchemeName(cloud.proxyScheme);
    config.proxyHost = cloud.proxyHost;
    config.proxyPort = cloud.proxyPort;
    config.proxyUserName = cloud.proxyUserName;
    config.proxyPassword = cloud.proxyPassword;
  }
  config.region = region;
  config.payloadSigning = s3::PayloadSigning::kNever;
  config.useVirtualAddressing = true;
  return config;
}

// Error texts may quote the request: the run's own secrets are blanked out
// wherever they appear, as are the signatures of quoted URLs.
std::string MaskSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::string masked = CmdLineUtils::MaskUrlSecrets(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = 0; (at = masked.find(secret, at)) != std::string::npos;) {
      masked.replace(at, secret.size(), CmdLineUtils::MaskValue(secret.c_str(), '*'));
      at += secret.size();
    }
  }
  return masked;
}

// Returns once every thread of the executor has been free at the same time,
// so that no task submitted before is still running. A stopped streaming
// upload's task may still be on its way out after the transfer has finished;
// a restart must not wake it up again (it would take a thread, and a second
// task would send the same parts).
void DrainExecutor(s3::Executor& executor, uint32_t threads) {
  struct Barrier {
    Mutex mutex;
    CondVar arrivedCond;
    uint32_t arrived GUARDED_BY(mutex) = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  uint32_t submitted = 0;
  for (uint32_t i = 0; i < threads; ++i) {
    const bool ok = executor.Submit([barrier, threads] {
      MutexLock lock(barrier->mutex);
      ++barrier->arrived;
      barrier->arrivedCond.NotifyAll();
      barrier->arrivedCond.Wait(barrier->mutex, [&]() REQUIRES(barrier->mutex) { return barrier->arrived >= threads; });
    });
    if (!ok) return;  // shutting down: nothing runs any more
    ++submitted;
  }
  MutexLock lock(barrier->mutex);
  barrier->arrivedCond.Wait(barrier->mutex, [&]() REQUIRES(barrier->mutex) { return barrier->arrived >= submitted; });
}

}  // namespace

// ---------------------------------------------------------------- stream

AwsS3UlStream::AwsS3UlStream(const std::string& stageName, const std::string& key) : UlStream(stageName, key) {
  registerAsDumpableObject();
}

AwsS3UlStream::~AwsS3UlStream() {
  deregisterAsDumpableObject();
  m_thdl.reset();
}

void AwsS3UlStream::SetTransferHandle(std::shared_ptr<TransferHandle> thdl) {
  PIPE_ASSERT(kAwsUnit, 2010, m_thdl == nullptr, "m_thdl == nullptr", "TransferHandle already set");
  m_thdl = std::move(thdl);
}

void AwsS3UlStream::SendBuffer(int part, const uint8_t* data, size_t size, bool eof) {
  {
    MutexLock lock(m_mutex);
    LogEntry(kLogSend | (eof ? kLogEof : 0), bufdesc{part, const_cast<uint8_t*>(data), size});
  }
  PIPE_ASSERT(kAwsUnit, 2020, m_thdl != nullptr, "m_thdl", "TransferHandle is NULL");
  m_thdl->StreamUlWrite(part, data, size, eof);
}

void AwsS3UlStream::ReturnBuffer(int /*part*/, void* /*data*/, size_t /*size*/) {
  PIPE_FAIL(kAwsUnit, 2030, "call not allowed");
}

bool AwsS3UlStream::WaitForPoolBuffer(TransferManager& tmgr, const std::function<bool()>& stop) {
  for (;;) {
    uint64_t seen = 0;
    {
      MutexLock lock(m_mutex);
      seen = m_notices;
    }
    if (tmgr.FreeBufferCount() > 0) return true;
    if (GetErrorState() != kOk || stop()) return false;
    MutexLock lock(m_mutex);
    (void)m_cond.WaitFor(m_mutex, kPoolPoll, [&]() REQUIRES(m_mutex) { return m_notices != seen; });
  }
}

void AwsS3UlStream::Notify() {
  MutexLock lock(m_mutex);
  ++m_notices;
  m_cond.NotifyAll();
}

// ---------------------------------------------------------------- stage

int S3UploadProcessor::PartCounter::Next() {
  if (m_count >= kMaxParts) PIPE_FAIL(kAwsUnit, 2100, "Too many parts, S3 limited to ", kMaxParts);
  return ++m_count;
}

S3UploadProcessor::S3UploadProcessor(const std::string& name) : BufferWriteProcessor(name) {
  SetInputDepth(kInputDepth);
}

S3UploadProcessor::~S3UploadProcessor() = default;

bool S3UploadProcessor::SetOutput(const std::string& url) {
  std::string bucket;
  std::string key;
  if (FileUtils::GetHostType(url) != FileUtils::kHostS3 || !FileUtils::DecomposeS3(url, bucket, key)) return false;
  m_bucket = bucket;
  m_key = key;
  return true;
}

S3UploadProcessor& S3UploadProcessor::SetContentsType(const std::string& type) {
  m_contentsType = type;
  return *this;
}

S3UploadProcessor& S3UploadProcessor::SetNumThreads(uint32_t n) {
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

S3UploadProcessor& S3UploadProcessor::ConfigureBuffers(uint32_t size, uint32_t count) {
  if (size == 0) size = kDefaultBufferSize;
  PIPE_ASSERT(kAwsUnit, 2110, size >= kMinBufferSize, "", "Buffer size ", size, " too small, need value >= ",
              kMinBufferSize);
  m_bufferSize = size;
  m_numBuffers = count == 0 ? kDefaultBuffersPerThread : count;
  return *this;
}

S3UploadProcessor& S3UploadProcessor::HintOutputSize(uint64_t size) {
  const uint64_t mib = (size + kMiB - 1) / kMiB;
  if (mib > kMaxObjectMiB) {
    PIPE_FAIL(kAwsUnit, 2120, "Expected ", mib, "MB output file exceeds maximum of ", kMaxObjectMiB, "MB for S3");
  }
  uint64_t part = std::max<uint64_t>(size / kMaxParts, kMinBufferSize);
  part = (part + kMiB - 1) / kMiB * kMiB;
  m_partSize = static_cast<uint32_t>(std::max<uint64_t>(part, m_bufferSize));
  return *this;
}

S3UploadProcessor& S3UploadProcessor::SetRetrySleeper(Stream::Sleeper sleeper) {
  m_sleeper = std::move(sleeper);
  return *this;
}

int32_t S3UploadProcessor::MainLoop() {
  PIPE_ASSERT(kAwsUnit, 2200, !m_bucket.empty(), "!m_bucket.empty()", "No S3 bucket name provided");
  PIPE_ASSERT(kAwsUnit, 2201, !m_key.empty(), "!m_key.empty()", "No S3 key provided");
  std::string region;
  if (!FileUtils::GetBucketLocation(m_bucket, region)) {
    PIPE_FAIL(kAwsUnit, 2210, "Bucket ", m_bucket, " error retrieving location");
  }
  const std::string key = m_key;
  const uint32_t threads = std::max(1u, m_numThreads);
  const uint32_t partSize = GetBufferSize();

  // The run's threads: the manager's tasks and the client's requests run on
  // executors of their own, so a task never holds up the requests that bring
  // pool buffers back. Both outlive the manager and the client.
  auto transferExecutor = std::make_unique<s3::PooledExecutor>(threads);
  auto clientExecutor = std::make_unique<s3::PooledExecutor>(threads);
  s3::ClientConfiguration clientConfig = UploadClientConfiguration(region);
  clientConfig.executor = std::shared_ptr<s3::Executor>(clientExecutor.get(), [](s3::Executor*) {});

  auto stream = std::make_shared<AwsS3UlStream>(GetName(), key);
  if (m_sleeper) stream->SetSleeper(m_sleeper);

  Aws::Transfer::TransferManagerConfiguration config(transferExecutor.get());
  config.s3Client = std::make_shared<s3::Client>(clientConfig);
  config.partSize = partSize;
  config.bufferPoolBytes = uint64_t{threads} * m_numBuffers * partSize;
  std::weak_ptr<AwsS3UlStream> weakStream = stream;
  config.transferStatusUpdatedCallback = [weakStream](const TransferManager*,
                                                      const std::shared_ptr<const TransferHandle>& handle) {
    const_cast<TransferHandle&>(*handle).StreamUlNotify();
    if (auto s = weakStream.lock()) s->Notify();
  };
  const s3::Credentials credentials = clientConfig.credentials ? *clientConfig.credentials : s3::ResolveCredentials();
  const std::vector<std::string> secrets = {credentials.secretKey, credentials.sessionToken};
  // Runs on transfer threads while the manager lives, which is within this
  // main loop (see release below).
  config.errorCallback = [this, weakStream, key, secrets](TransferManager*, const std::shared_ptr<TransferHandle>&,
                                                          const Aws::Transfer::TransferError& error) {
    if (auto s = weakStream.lock()) {
      // Error texts may quote the request; its secrets stay out of every
      // output.
      s->SignalError(error.TypeNumber(), error.exceptionName, MaskSecrets(error.message, secrets));
      DataProcessorLogger::LogError(key, s->LastError());
    }
    Wakeup();
  };
  std::string encryptionMode;
  std::string encryptionKey;
  if (CloudServices::Instance()->GetWriteEncryptionParams(encryptionMode, encryptionKey)) {
    ConfigureEncryption(config, encryptionMode, encryptionKey);
  }

  std::shared_ptr<TransferManager> tmgr = TransferManager::Create(config);
  const std::weak_ptr<TransferManager> weakManager = tmgr;
  std::shared_ptr<TransferHandle> handle = tmgr->UploadFile(m_bucket, key, m_contentsType, NO_METADATA);
  stream->SetTransferHandle(handle);

  // The manager lives until the last request handler lets go of it; only
  // then may the executors stop. The transfer must have finished first.
  auto release = [&] {
    handle.reset();
    tmgr.reset();
    stream.reset();
    config.s3Client.reset();
    while (!weakManager.expired()) std::this_thread::sleep_for(kReleasePoll);
    transferExecutor.reset();
    clientExecutor.reset();
  };
  // Stops the transfer and waits until nothing is in flight.
  auto stopTransfer = [&] {
    handle->Cancel();
    handle->WaitUntilFinished();
  };
  // Gives the upload up: pool buffers back, the upload aborted on the server,
  // the queued input returned.
  auto abandon = [&] {
    tmgr->StreamingCancel();
    tmgr->StreamingCancelCleanup(handle);
    ReturnJobBuffers();
  };
  // Backs off and restarts a transfer that has stopped; false once the
  // retries are used up.
  auto restart = [&]() -> bool {
    DrainExecutor(*transferExecutor, threads);
    if (!stream->Retry()) return false;
    tmgr->RetryUploadStreaming(handle);
    return true;
  };
  // After a reported error: stop and restart the transfer.
  auto recover = [&]() -> bool {
    if (stream->GetErrorState() == Stream::kOk) return true;  // already restarted
    stopTransfer();
    if (handle->GetStatus() == TransferStatus::COMPLETED) {
      stream->SetErrorState(Stream::kOk);
      return true;
    }
    return restart();
  };
  auto cancelled = [this] { return m_cancelled.load(); };
  // Waits for a pool buffer for the next part, recovering from errors on the
  // way; false when the stage is cancelled or the upload given up.
  auto roomForPart = [&]() -> bool {
    for (;;) {
      if (stream->WaitForPoolBuffer(*tmgr, cancelled)) return true;
      if (cancelled() || !recover()) return false;
    }
  };

  const auto t0 = Clock::now();
  PartCounter parts;
  DataProcessorLogger::LogStart(key);
  Progress progress(key + ": ", "transmitted", t0);
  uint64_t counted = 0;  // progress counts: the part size per part
  uint64_t sent = 0;     // bytes handed to the transfer
  bool stopped = false;  // cancelled
  bool gaveUp = false;
  bool ended = false;
  try {
    ByteDataBuffer* buf = nullptr;
    job_desc desc;
    bool more = true;
    while (!ended && (more = Consume(buf, desc))) {
      if (m_cancelled.load()) {
        if (buf != nullptr) buf->Release();
        stopped = true;
        break;
      }
      if (buf == nullptr && (desc.flags & JOB_FLAG_WAKEUP) != 0) {
        if (!recover()) {
          gaveUp = true;
          break;
        }
        continue;
      }
      int part = 0;
      try {
        part = parts.Next();
        if (!roomForPart()) {
          if (buf != nullptr) buf->Release();
          (cancelled() ? stopped : gaveUp) = true;
          break;
        }
      } catch (...) {
        if (buf != nullptr) buf->Release();
        throw;
      }
      if (buf == nullptr) {
        // An end job without buffer: the object ends with an empty part.
        DataProcessorLogger::LogBuffer(key, 0, part);
        stream->SendBuffer(part, nullptr, 0, true);
        ended = true;
      } else {
        ended = (desc.flags & JOB_FLAG_LAST) != 0;
        const uint32_t size = buf->m_size;
        DataProcessorLogger::LogBuffer(key, size, part);
        stream->SendBuffer(part, buf->m_data, size, ended);
        sent += size;
        Produce(buf, desc);
      }
      if (!progress.Step(counted)) std::cout << "." << std::flush;
      progress.Add(partSize);
      counted += partSize;
    }
    if (!more && m_cancelled.load()) stopped = true;
  } catch (const DataProcessorCancel&) {
    stopped = true;
  } catch (...) {
    stopTransfer();
    abandon();
    release();
    throw;
  }

  if (!ended && !stopped && !gaveUp) {
    // The input stopped (Done) before its end mark: completing the upload
    // would store a truncated object.
    stopTransfer();
    abandon();
    release();
    std::cout << "S3 upload of " << key << " ended before its last buffer, nothing stored" << std::endl;
    return 1;
  }
  if (stopped) {
    stopTransfer();
    stream->SetErrorState(Stream::kCancelled);
    abandon();
    release();
    throw DataProcessorCancel();
  }
  while (!gaveUp) {
    handle->WaitUntilFinished();
    if (handle->GetStatus() == TransferStatus::COMPLETED) break;
    stopTransfer();  // sends the upload's task on its way out
    gaveUp = !restart();
  }
  if (gaveUp) {
    stopTransfer();
    if (m_bufmgr) m_bufmgr->Cancel();
    abandon();
    release();
    PIPE_FAIL(kAwsUnit, 2300, "S3 upload failed for ", key);
  }
  const int errorState = stream->GetErrorState();
  release();
  if (errorState != Stream::kOk) PIPE_FAIL(kAwsUnit, 2300, "S3 upload failed for ", key);
  std::cout << "S3 DL stream " << key << " OK, sent " << sent << "B in " << Summary(sent, t0) << "\n";
  return 0;
}

}  // namespace infra
