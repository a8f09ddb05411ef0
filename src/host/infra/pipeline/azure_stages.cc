/*
 * Implements the Azure blob download and upload stages. For a download, RunJob checks the blob and
 * its size, clamps the job's range, then starts SenderThread, which fetches the span in batches of
 * parallel range requests and pushes the pieces, in byte order, into a bounded MsgQ. The stage
 * thread pops those pieces, packs them into produce-manager buffers through DataBufferWriter and
 * produces them; it stops and joins the range thread on every way out. For an upload, MainLoop
 * copies each buffer it consumes, starts a PutBlock task for it and hands the buffer on. It
 * commits the block list only after a last-flagged job arrives and every task has succeeded.
 */
#include "infra/pipeline/azure_stages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "infra/pipeline/buffer_writer.h"
#include "infra/pipeline/internal/checks.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"

namespace infra {

namespace {

constexpr char kAzureUnit[] = "src/host/infra/pipeline/infra_pipeline_azure";
constexpr uint32_t kMiBShift = 20;

// Every URL this file prints or puts into an error message passes through here first.
std::string Shown(const std::string& url) { return HttpClient::Masked(url); }

// Whole milliseconds of a steady-clock interval, in seconds.
double ElapsedSeconds(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(ms) / 1000.0;
}

// Ends the range thread's work early: it stops at its next range or wait.
void RequestStop(MsgQ& q) {
  // Setting stop under the mutex means a waiter cannot miss the wake-up between checking its
  // condition and starting to wait.
  MutexLock lock(q.mutex);
  q.stop = true;
  q.changed.NotifyAll();
}

}  // namespace

azure::StorageAccount GetStorageAccountSafe(const std::string& accountName) {
  azure::StorageAccount account = CloudServices::GetAzureStorageAccount();
  // A URL that names any other account fails here, before any request is sent with these
  // credentials.
  PIPE_ASSERT(kAzureUnit, 95, account.Credentials().AccountName() == accountName,
              "storage_creds.account_name().compare(utility::conversions::to_string_t(account_name)) == 0");
  return account;
}

// ---------------------------------------------------------------- range thread

void SenderThread(MsgQ* q, const BlobData* data) {
  uint64_t offset = 0;
  try {
    const azure::BlobClient client(GetStorageAccountSafe(data->account));
    while (offset < data->size) {
      // One batch: up to four ranges in flight.
      std::vector<std::future<std::vector<unsigned char>>> batch;
      // With a 300 MiB span and 64 MiB ranges, the first batch is four ranges of 64 MiB (256 MiB),
      // and the second is one range of 44 MiB.
      while (batch.size() < AzureDownloadProcessor::kRangesPerBatch && offset < data->size) {
        const uint64_t length = std::min(data->size - offset, data->rangeSize);
        const uint64_t at = data->first + offset;
        // The tasks capture client by reference. Futures from std::async wait in their
        // destructors, so no task outlives client, even when the loop exits by exception.
        batch.push_back(std::async(std::launch::async, [&client, data, at, length] {
          std::vector<unsigned char> bytes;
          client.GetBlobRange(data->container, data->blob, at, length, bytes);
          return bytes;
        }));
        offset += length;
      }
      std::exception_ptr failure;
      // Results are taken in launch order, which keeps the pieces in byte order. After a failure,
      // the remaining futures are still drained, but their bytes are dropped and only the first
      // error is kept.
      for (auto& range : batch) {
        try {
          std::vector<unsigned char> bytes = range.get();
          if (failure) continue;
          MutexLock lock(q->mutex);
          // With kMaxPieces at 8 and 128 MiB ranges, at most 1 GiB waits in the queue, plus one
          // batch still being fetched.
          q->changed.Wait(q->mutex, [q]() REQUIRES(q->mutex) { return q->stop || q->pieces.size() < MsgQ::kMaxPieces; });
          // After a stop, pieces are discarded, but the loop continues so that every future in the
          // batch is still waited for.
          if (q->stop) continue;
          q->pieces.push_back(std::move(bytes));
          q->changed.NotifyAll();
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      if (failure) std::rethrow_exception(failure);
      MutexLock lock(q->mutex);
      // Checked between batches, so a stop during one batch keeps the next batch from being
      // launched.
      if (q->stop) break;
    }
    std::printf("Downloaded %ld bytes from %s/%s\n", static_cast<long>(offset), data->container.c_str(),
                data->blob.c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    MutexLock lock(q->mutex);
    q->error = e.what();
  } catch (...) {
    MutexLock lock(q->mutex);
    q->error = "unknown error";
  }
  // finished is set on every path, so a stage thread waiting for pieces always wakes up, including
  // after an error.
  MutexLock lock(q->mutex);
  q->finished = true;
  q->changed.NotifyAll();
}

// ---------------------------------------------------------------- download

AzureDownloadProcessor::AzureDownloadProcessor(const std::string& name) : StringDataProcessor(name) {
  SetInputDepth(kInputDepth);
}

AzureDownloadProcessor::~AzureDownloadProcessor() = default;

AzureDownloadProcessor& AzureDownloadProcessor::SetNumThreads(uint32_t n) {
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

AzureDownloadProcessor& AzureDownloadProcessor::ConfigureBuffers(uint32_t size, uint32_t count) {
  if (size == 0) size = kDefaultBufferSize;
  PIPE_ASSERT(kAzureUnit, 140, size >= kMinBufferSize, "", "Buffer size ", size, " too small, need value >= ",
              kMinBufferSize);
  m_bufferSize = size;
  m_numBuffers = std::max(count, kMinBuffers);
  return *this;
}

AzureDownloadProcessor& AzureDownloadProcessor::SetRangeSize(uint64_t size) {
  m_rangeSize = size == 0 ? kRangeSize : size;
  return *this;
}

int32_t AzureDownloadProcessor::MainLoop() {
  PIPE_ASSERT(kAzureUnit, 160, m_bufmgr != nullptr, "m_bufmgr != nullptr");
  std::string url;
  job_desc desc;
  while (Consume(url, desc)) {
    // Only wake-ups without a URL are skipped; a wake-up job that carries a URL runs as a normal
    // job.
    if (url.empty() && (desc.flags & JOB_FLAG_WAKEUP) != 0) continue;
    RunJob(url, desc);
    // A cancel ends the loop after the current job, and the remaining queued names are never
    // consumed.
    if (m_cancelled.load()) break;
  }
  return 0;
}

void AzureDownloadProcessor::RunJob(const std::string& url, const job_desc& desc) {
  BlobData data;
  std::string host;
  if (!FileUtils::DecomposeAzureDetails(url, data.account, host, data.container, data.blob)) {
    PIPE_FAIL(kAzureUnit, 180, "Parse error for Azure URL: ", Shown(url));
  }
  // The size decides how much is read: a size that cannot be found out is an
  // error, never an empty stream.
  uint64_t size = 0;
  try {
    const azure::BlobClient client(GetStorageAccountSafe(data.account));
    if (!client.BlobExists(data.container, data.blob)) {
      PIPE_FAIL(kAzureUnit, 190, "Azure URL: ", Shown(url), " does not exist\n");
    }
    size = client.BlobSize(data.container, data.blob);
  } catch (const InfraException&) {
    throw;
  } catch (const std::exception& e) {
    PIPE_FAIL(kAzureUnit, 200, "cannot determine size for ", Shown(url), ": ", e.what());
  }
  uint64_t first = 0;
  uint64_t stop = size;
  // Example: for a 100-byte blob, [30,80) gives first 30 and size 50. [120,200) gives first 100
  // and size 0, and [50,20) gives stop 50 and size 0; each of the last two is an empty stream.
  if ((desc.flags & JOB_FLAG_RANGE) != 0) {
    first = std::min(desc.rangeStart, size);
    stop = std::min(std::max(desc.rangeEnd, first), size);
  }
  data.first = first;
  data.size = stop - first;
  data.rangeSize = m_rangeSize;
  std::cout << "URL:       " << Shown(url) << std::endl;
  std::cout << "account  : " << data.account << std::endl;
  std::cout << "container: " << data.container << std::endl;
  std::cout << "blob:      " << data.blob << ", size = " << size << std::endl;

  const bool jobLast = (desc.flags & JOB_FLAG_LAST) != 0;
  const auto t0 = std::chrono::steady_clock::now();
  DataBufferWriter writer(m_bufmgr);
  MsgQ q;
  // The thread holds pointers to the locals q and data, so every path below stops and joins it
  // before they go out of scope.
  std::thread sender(SenderThread, &q, &data);
  uint64_t consumed = 0;
  uint64_t handedOn = 0;
  std::string error;
  try {
    while (consumed < data.size) {
      std::vector<unsigned char> piece;
      {
        MutexLock lock(q.mutex);
        q.changed.Wait(q.mutex, [&q]() REQUIRES(q.mutex) { return !q.pieces.empty() || q.finished; });
        // A finished range thread with nothing left queued, while bytes are still owed, means the
        // span arrived short. Its stored error, or a generic one, becomes the job's failure.
        if (q.pieces.empty()) {
          error = q.error.empty() ? std::string("range download ended early") : q.error;
          break;
        }
        piece = std::move(q.pieces.front());
        q.pieces.pop_front();
        q.changed.NotifyAll();
      }
      const unsigned char* src = piece.data();
      size_t count = piece.size();
      // The loop ends once the piece is taken in, the manager is cancelled (IsActive turns false)
      // or the stage is cancelled. A null result means no buffer has been filled yet.
      while (count > 0 && writer.IsActive() && !m_cancelled.load()) {
        ByteDataBuffer* full = writer.WriteData(src, count);
        if (full == nullptr) continue;
        handedOn += full->m_size;
        // Only the buffer that completes the span is flagged. With a 256 MiB span and 128 MiB
        // buffers, the second buffer is flagged. With a 300 MiB span, the 44 MiB remainder is
        // flushed below and carries the flag instead.
        const bool last = jobLast && handedOn == data.size;
        Produce(full, job_desc{last ? JOB_FLAG_LAST : 0u, 0, 0});
      }
      consumed += piece.size();
      if (!writer.IsActive() || m_cancelled.load()) break;
    }
  } catch (...) {
    // The thread is joined before rethrowing so that it never touches q or data after they are
    // gone, and the partly filled buffer goes back to the manager.
    RequestStop(q);
    sender.join();
    if (ByteDataBuffer* partial = writer.FlushData()) partial->Release();
    throw;
  }
  // This also wakes a range thread blocked on a full queue after an early break.
  RequestStop(q);
  sender.join();
  ByteDataBuffer* partial = writer.FlushData();
  const bool complete = consumed == data.size && error.empty();
  // The remainder is produced only when the whole span arrived without error and nothing was
  // cancelled. Otherwise it is released, so a truncated stream never ends with a last flag.
  if (complete && writer.IsActive() && !m_cancelled.load()) {
    if (partial == nullptr && jobLast && data.size == 0) {
      // An empty blob is an empty stream; its end still reaches the consumer.
      partial = m_bufmgr->GetBuffer();
      if (partial != nullptr) partial->m_size = 0;
    }
    if (partial != nullptr) Produce(partial, job_desc{jobLast ? JOB_FLAG_LAST : 0u, 0, 0});
  } else if (partial != nullptr) {
    partial->Release();
  }
  // Recording the manager's cancel here also ends MainLoop's loop.
  if (!writer.IsActive()) m_cancelled = true;  // the manager was cancelled
  if (m_cancelled.load()) return;
  if (!error.empty()) PIPE_FAIL(kAzureUnit, 260, "Azure download failed for ", Shown(url), ": ", error);
  const double seconds = ElapsedSeconds(t0);
  // Throughput counts whole MiB, so 300 MiB in 2.5 s prints 120, and a span under 1 MiB prints 0.
  std::cout << "Downloaded " << seconds << " seconds, throughput "
            << static_cast<double>(data.size >> kMiBShift) / seconds << "MBps" << std::endl;
}

// ---------------------------------------------------------------- upload

AzureUploadProcessor::AzureUploadProcessor(const std::string& name) : BufferWriteProcessor(name) {
  SetInputDepth(kInputDepth);
}

AzureUploadProcessor::~AzureUploadProcessor() {
  // Uploads still running work on their own copies; wait for them so none
  // outlives the stage.
  for (auto& f : m_pending) {
    if (f.valid()) f.wait();
  }
}

AzureUploadProcessor& AzureUploadProcessor::SetNumThreads(uint32_t n) {
  m_numThreads = n == 0 ? kDefaultThreads : n;
  return *this;
}

AzureUploadProcessor& AzureUploadProcessor::ConfigureBuffers(uint32_t size, uint32_t count) {
  if (size == 0) size = kDefaultBufferSize;
  PIPE_ASSERT(kAzureUnit, 320, size >= kMinBufferSize, "", "Buffer size ", size, " too small, need value >= ",
              kMinBufferSize);
  m_bufferSize = size;
  // Unlike the download stage, an upload count below 4 is kept as given; only 0 is replaced.
  m_numBuffers = count == 0 ? kDefaultBuffers : count;
  return *this;
}

AzureUploadProcessor& AzureUploadProcessor::SetContentsType(const std::string& type) {
  m_contentsType = type;
  return *this;
}

AzureUploadProcessor& AzureUploadProcessor::HintOutputSize(uint64_t size) {
  if (size > kMaxOutputSize) PIPE_FAIL(kAzureUnit, 340, "Output file size exceeds 1TB.");
  constexpr uint64_t kMiB = uint64_t{1} << kMiBShift;
  uint64_t block = kMinBufferSize;
  // Example: for 500 GiB (512000 MiB), the result is 512000/50000 = 10.24 MiB, rounded up to 11
  // MiB; rounding up keeps the block count at most 50000. Blobs under 5 MiB × 50000 keep 5 MiB.
  if (size >= uint64_t{kMinBufferSize} * kMaxBlocks) {
    block = size / kMaxBlocks;
    block = (block + kMiB - 1) / kMiB * kMiB;
  }
  // The result is never below m_bufferSize, so HintOutputSize must be called after
  // ConfigureBuffers to take the configured size into account.
  m_blockSize = static_cast<uint32_t>(std::max<uint64_t>(block, m_bufferSize));
  return *this;
}

bool AzureUploadProcessor::SetOutput(const std::string& url, bool force, std::ostream& report) {
  std::string account, host, container, blob;
  if (!FileUtils::DecomposeAzureDetails(url, account, host, container, blob)) return false;
  report << "URL:       " << Shown(url) << "\n";
  report << "account  : " << account << "\n";
  report << "container: " << container << "\n";
  report << "blob:      " << blob << "\n";
  m_accountName = account;
  m_hostName = host;
  m_containerName = container;
  m_blobName = blob;
  // The names are stored before the existence check, so a false result for an existing blob still
  // leaves them set.
  if (force) return true;
  const BlobRef ref = GetBlob();
  return !ref.client.BlobExists(ref.container, ref.blob);
}

AzureUploadProcessor::BlobRef AzureUploadProcessor::GetBlob() const {
  PIPE_ASSERT(kAzureUnit, 380, !m_accountName.empty(), "m_accountName.length() > 0");
  PIPE_ASSERT(kAzureUnit, 381, !m_containerName.empty(), "m_containerName.length() > 0");
  PIPE_ASSERT(kAzureUnit, 382, !m_blobName.empty(), "m_blobName.length() > 0");
  return BlobRef{azure::BlobClient(GetStorageAccountSafe(m_accountName)), m_containerName, m_blobName};
}

void AzureUploadProcessor::JoinThreads() {
  std::exception_ptr failure;
  // Every future is waited for and popped even after a failure, so no task is still running when
  // the first error is rethrown.
  while (!m_pending.empty()) {
    try {
      m_pending.front().get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    m_pending.pop_front();
  }
  if (failure) std::rethrow_exception(failure);
}

void AzureUploadProcessor::ReportNothingCommitted() const {
  std::cout << "Azure upload of " << m_containerName << "/" << m_blobName
            << " ended before its last buffer, nothing committed" << std::endl;
}

int32_t AzureUploadProcessor::MainLoop() {
  const BlobRef ref = GetBlob();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t total = 0;
  uint64_t next = 0;
  bool last = false;
  // Each run starts a fresh list, so block ids restart at BlockId(0).
  m_blockList.clear();
  try {
    ByteDataBuffer* buf = nullptr;
    job_desc desc;
    // Input after the last-flagged job is left unconsumed. A last job with a null buffer also ends
    // the loop.
    while (!last && Consume(buf, desc)) {
      last = (desc.flags & JOB_FLAG_LAST) != 0;
      if (buf != nullptr) {
        // The 50001st buffer is released before failing, because it has not been handed on.
        if (next + 1 > kMaxBlocks) {
          buf->Release();
          PIPE_FAIL(kAzureUnit, 420, "Exceeded Azure maximum parts: ", kMaxBlocks);
        }
        total += buf->m_size;
        // The copy lets the buffer be handed on at once, and the shared_ptr keeps the bytes alive
        // until the task ends.
        auto bytes = std::make_shared<std::vector<unsigned char>>(buf->m_data, buf->m_data + buf->m_size);
        const std::string id = azure::BlockId(next);
        m_blockList.push_back(id);
        // The tasks capture ref by reference; every exit from the try waits on m_pending before
        // ref goes out of scope.
        m_pending.push_back(std::async(std::launch::async, [&ref, id, bytes] {
          ref.client.PutBlock(ref.container, ref.blob, id, bytes->data(), bytes->size());
        }));
        Produce(buf, desc);
        ++next;
      }
      // Joining waits for all of them, so uploads run in groups of kMaxInFlight, and a failed
      // block is raised before any more input is consumed.
      if (m_pending.size() >= kMaxInFlight) JoinThreads();
    }
    JoinThreads();
  } catch (const DataProcessorCancel&) {
    // Waiting without get drops the other tasks' errors; clearing m_pending leaves the destructor
    // nothing to wait for.
    for (auto& f : m_pending) f.wait();
    m_pending.clear();
    ReportNothingCommitted();
    throw;
  } catch (const InfraException&) {
    for (auto& f : m_pending) f.wait();
    m_pending.clear();
    throw;
  } catch (const std::exception& e) {
    for (auto& f : m_pending) f.wait();
    m_pending.clear();
    PIPE_FAIL(kAzureUnit, 440, "Azure upload of ", Shown(m_blobName), " failed, nothing committed: ", e.what());
  }
  if (!last || m_cancelled.load()) {
    // Committing now would replace the blob with part of the stream.
    ReportNothingCommitted();
    return 1;
  }
  // An input made only of an empty last job commits nothing, so no blob is written.
  if (!m_blockList.empty()) {
    try {
      ref.client.PutBlockList(ref.container, ref.blob, m_blockList);
    } catch (const std::exception& e) {
      PIPE_FAIL(kAzureUnit, 460, "Azure upload of ", Shown(m_blobName), " failed to commit: ", e.what());
    }
  }
  const double seconds = ElapsedSeconds(t0);
  std::cout << "Upload " << seconds << " seconds, throughput " << static_cast<double>(total >> kMiBShift) / seconds
            << "MBps" << std::endl;
  return 0;
}

}  // namespace infra
