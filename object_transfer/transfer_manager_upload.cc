// The manager's upload operations: streaming upload, file and stream upload,
// retry and abort, and the handling of every upload response.
#include <fstream>

#include "infra/util/vardex_exception.h"
#include "object_transfer/internal/trace.h"
#include "object_transfer/transfer_manager.h"

namespace Aws {
namespace Transfer {

using internal::CurrentThreadId;

namespace {

using infra::s3::ErrorType;

// The error type a file that cannot be opened is reported with (as an
// upload id that does not exist, "NoSuchUpload"); users' scripts see it.
constexpr ErrorType kFileNotOpenedType = static_cast<ErrorType>(133);

// Builds the error for a part whose source gave fewer bytes than planned, naming the part, the
// object and both counts; for example, part 3 of a 12 MiB source that shrank to 10.5 MiB reads
// "read 524288 of 2097152 bytes from the source".
TransferError ShortReadError(const TransferHandle& handle, int32_t partNumber,
                                                        uint64_t expected, uint64_t got) {
  return TransferError(
      ErrorType::kInternalFailure, "ShortRead",
      "Part " + std::to_string(partNumber) + " of " + handle.GetBucketName() + "/" + handle.GetKey() + ": read " +
          std::to_string(got) + " of " + std::to_string(expected) + " bytes from the source",
      false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings shared by the upload requests

namespace {

// Encryption of a whole object (single put, multipart creation): the mode
// alone, the KMS key id, or a customer key with its digest.
template <typename Request>
void ApplyObjectEncryption(const TransferManager& manager, Request& request) {
  const auto& config = manager.GetConfiguration();
  // Without encryption configured, the request keeps whatever settings the template already had.
  if (!manager.HasEncryption()) return;
  // Three cases follow: mode only when no key is set, mode only for KMS even with a key, and
  // otherwise a customer key with no mode.
  const auto mode = manager.DecodeEncryptionMode();
  if (!manager.HasEncryptionKey()) {
    request.serverSideEncryption = config.encryptionMode;
  } else if (mode == ServerSideEncryption::aws_kms) {
    // The client has no header for a KMS key id: the mode is requested and
    // the store's default key is used.
    request.serverSideEncryption = config.encryptionMode;
  } else {
    request.customerKey.keyBase64 = config.encryptionKey;
    // The MD5 digest of the customer key is optional and is added only when one is configured.
    if (manager.HasEncryptionKeyMd5()) request.customerKey.keyMd5Base64 = config.encryptionKeyMd5;
  }
}

}  // namespace

// Creates the server-side upload synchronously. On failure it records the error, fires the error
// callback, moves the handle to failed or canceled and returns false, so callers stop before any
// part is queued. On success the upload id is stored on the handle; parts, completion and abort
// all use it, and an empty id tells DoMultiPartUpload and the streaming task that this is a first
// attempt.
bool TransferManager::CreateMultipartUploadFor(const std::shared_ptr<TransferHandle>& handle) {
  // Starts from the configured template so that its settings carry over; the fields set below
  // override it.
  infra::s3::CreateMultipartUploadRequest request = m_transferConfig.createMultipartUploadTemplate;
  request.bucket = handle->GetBucketName();
  request.contentType = handle->GetContentType();
  request.key = handle->GetKey();
  request.metadata = handle->GetMetadata();
  ApplyObjectEncryption(*this, request);
  const auto outcome = m_transferConfig.s3Client->CreateMultipartUpload(request);
  if (!outcome.IsSuccess()) {
    handle->SetError(outcome.GetError());
    TriggerErrorCallback(handle, outcome.GetError());
    handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
    TriggerTransferStatusUpdatedCallback(handle);
    return false;
  }
  handle->SetMultipartId(outcome.GetResult().uploadId);
  return true;
}

// Sends one part asynchronously. The part gets its buffer and is made pending before the send, so
// a response arriving at once still finds the buffer and counts the part as in flight.
void TransferManager::StartUploadPart(const std::shared_ptr<TransferHandle>& handle, const PartPointer& part,
                                      PartBuffer* buffer) {
  infra::s3::UploadPartRequest request = m_transferConfig.uploadPartTemplate;
  // Lets the client stop sending the body once the handle is cancelled.
  request.continueRequest = [handle]() { return handle->ShouldContinue(); };
  request.bucket = handle->GetBucketName();
  request.size = part->GetSizeInBytes();
  request.key = handle->GetKey();
  request.partNumber = part->GetPartId();
  request.uploadId = handle->GetMultiPartId();
  // A customer key goes with every part; a KMS key id is no customer key.
  if (DecodeEncryptionMode() != ServerSideEncryption::aws_kms) request.customerKey = ReadCustomerKey();
  part->SetStreamingBuffer(buffer);
  // While a part is pending, FinishStoppedUpload and the response handler leave the finish to the
  // response that is still due.
  handle->AddPendingPart(part);
  request.data = buffer->GetUnderlyingData();
  Trace("TMGR %s: ULS start part %d, buffer %p\n", handle->GetKey().c_str(), part->GetPartId(),
        static_cast<void*>(buffer));
  auto context = std::make_shared<TransferHandleAsyncContext>();
  context->SetHandle(handle);
  context->SetPartState(part);
  // The attempt travels with the request so that its response can only lock completion for the
  // attempt that sent it.
  context->SetAttempt(handle->Attempt());
  SendAsync(&infra::s3::Client::UploadPartAsync, request, &TransferManager::HandleUploadPartResponse,
            CallerContext(context));
}

// ---------------------------------------------------------------------------
// Streaming upload

std::shared_ptr<TransferHandle> TransferManager::UploadFile(
    const std::string& bucketName, const std::string& keyName, const std::string& contentType,
    const std::map<std::string, std::string>& metadata,
    const CallerContext& context) {
  // Built with the buffer manager and no total size; the task runs on the pool and the handle is
  // returned at once.
  auto handle = std::make_shared<TransferHandle>(bucketName, keyName, m_bufferManager);
  handle->SetContentType(contentType);
  handle->SetMetadata(metadata);
  handle->SetContext(context);
  // The task holds a shared pointer so the manager outlives the queued work.
  auto self = shared_from_this();
  SubmitOrFail(handle, [self, handle] { self->DoMultiPartUploadStreaming(handle); });
  return handle;
}

void TransferManager::DoMultiPartUploadStreaming(const std::shared_ptr<TransferHandle>& handle) {
  // Submitted after the restart of its attempt, and drained before the next.
  const uint32_t attempt = handle->Attempt();
  handle->SetIsMultipart(true);
  // A first attempt creates the upload; a retry keeps the id and requeues the failed parts, which
  // still hold their data buffers.
  if (handle->GetMultiPartId().empty()) {
    if (!CreateMultipartUploadFor(handle)) return;
  } else {
    for (const auto& entry : handle->GetFailedParts()) handle->AddQueuedPart(entry.second);
  }
  handle->UpdateStatus(TransferStatus::IN_PROGRESS);
  TriggerTransferStatusUpdatedCallback(handle);

  // Each pass snapshots the queued parts; parts queued after the snapshot are picked up on a later
  // pass.
  while (!handle->UlStreamingWaitForData()) {
    const PartStateMap queued = handle->GetQueuedParts();
    Trace("TMGR %s: ULS qparts %lu\n", handle->GetKey().c_str(), static_cast<unsigned long>(queued.size()));
    for (const auto& entry : queued) {
      const PartPointer& part = entry.second;
      const bool shouldContinue = handle->ShouldContinue();
      const bool finished = handle->UlStreamingFinished();
      // Once the handle stops or streaming has finished, a queued part is marked failed instead of
      // being sent.
      if (!shouldContinue || finished) {
        handle->ChangePartToFailed(part);
        Trace("TMGR %s: ULS part %d size %lu, shouldcont=%d ulsfinished=%d\n", handle->GetKey().c_str(),
              part->GetPartId(), static_cast<unsigned long>(part->GetSizeInBytes()), shouldContinue ? 1 : 0,
              finished ? 1 : 0);
        continue;
      }
      // A part is sent only when ClaimQueuedPart succeeds; a refused part is skipped without being
      // marked failed.
      if (!handle->ClaimQueuedPart(part)) continue;
      Trace("TMGR %s: ULS part %d size %lu\n", handle->GetKey().c_str(), part->GetPartId(),
            static_cast<unsigned long>(part->GetSizeInBytes()));
      StartUploadPart(handle, part, part->GetStreamingBuffer());
    }
  }
  if (!handle->ShouldContinue()) {
    // Parts written but not sent keep their buffers as failed parts: a retry
    // sends them, StreamingCancelCleanup gives the buffers back.
    for (const auto& entry : handle->GetQueuedParts()) handle->ChangePartToFailed(entry.second);
    // Finishes here only if nothing is left in flight; otherwise the last response does it.
    FinishStoppedUpload(handle, attempt);
  }
}

// Ends an upload whose sending stopped early, always as failed or canceled. It returns while any
// part is queued or pending, because the response to the last pending part calls it again.
// LockForCompletion with the attempt lets only one caller finish that attempt; a caller that loses
// the lock returns without touching the status.
void TransferManager::FinishStoppedUpload(const std::shared_ptr<TransferHandle>& handle, uint32_t attempt) {
  PartStateMap queued, pending, failed, completed;
  handle->GetAllPartsTransactional(queued, pending, failed, completed);
  if (!queued.empty() || !pending.empty()) return;  // the last response finishes it
  if (!handle->LockForCompletion(attempt)) return;
  handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
  TriggerTransferStatusUpdatedCallback(handle);
}

void TransferManager::RetryUploadStreaming(const std::shared_ptr<TransferHandle>& handle) {
  const auto& retryHandle = handle;
  // Only a failed or canceled streaming upload may be retried; aborted uploads are excluded along
  // with running, completed and unstarted ones.
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::IN_PROGRESS);
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::COMPLETED);
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::NOT_STARTED);
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::ABORTED);
  handle->UpdateStatus(TransferStatus::NOT_STARTED);
  // Restart precedes the submit, as the task reads Attempt() on entry.
  handle->Restart();
  auto self = shared_from_this();
  if (handle->UlStreamingCompleted()) {
    // Every part is stored and only the completion failed: a retry completes.
    SubmitOrFail(handle, [self, handle] {
      handle->UpdateStatus(TransferStatus::IN_PROGRESS);
      self->TriggerTransferStatusUpdatedCallback(handle);
      // The submitted task is the only one acting on this attempt, so it completes without taking
      // LockForCompletion.
      self->CompleteOrFinish(handle);
    });
    return;
  }
  SubmitOrFail(handle, [self, handle] { self->DoMultiPartUploadStreaming(handle); });
}

// Handles the response to one part of a streaming or file multipart upload. A success releases the
// buffer, counts the part's bytes and records its eTag; a failure records the error and marks the
// part failed. A consistent snapshot of the part sets then decides whether this response finishes
// the upload, and the status callback fires again after that decision.
void TransferManager::HandleUploadPartResponse(const infra::s3::UploadPartRequest& request,
                                               const infra::s3::Outcome<infra::s3::UploadPartResult>& outcome,
                                               const CallerContext& context) {
  (void)request;
  const auto& transferContext = static_cast<const TransferHandleAsyncContext&>(*context);
  std::shared_ptr<TransferHandle> handle = transferContext.GetHandle();
  PartPointer part = transferContext.GetPartState();
  const uint32_t attempt = transferContext.GetAttempt();
  PartBuffer* buffer = part->GetStreamingBuffer();
  // When InjectedFault reports the part, even a successful response is handled as a failure with
  // the "InjectedFault" error.
  const bool injected = handle->InjectedFault(part->GetPartId());
  const bool streaming = handle->IsUlStreaming();

  if (outcome.IsSuccess() && !injected) {
    Trace("TMGR %s: UL part %d OK, release buffer %p\n", handle->GetKey().c_str(), part->GetPartId(),
          static_cast<void*>(buffer));
    // The pointer is cleared before the release so that the part never refers to a buffer back in
    // the pool.
    part->SetStreamingBuffer(nullptr);
    m_bufferManager.Release(buffer);
    part->OnDataTransferredInFull(handle);
    handle->ChangePartToCompleted(part, outcome.GetResult().eTag);
    TriggerUploadProgressCallback(handle);
  } else {
    if (streaming) {
      // A streamed part's data exists only in its buffer, so a retry resends from that buffer.
      Trace("TMGR %s: UL part %d failed, keep buffer %p\n", handle->GetKey().c_str(), part->GetPartId(),
            static_cast<void*>(buffer));
    } else {
      Trace("TMGR %s: UL part %d failed (non streaming), release buffer %p\n", handle->GetKey().c_str(),
            part->GetPartId(), static_cast<void*>(buffer));
      // A file part is read again from the source on retry, so its buffer goes back to the pool
      // now.
      part->SetStreamingBuffer(nullptr);
      m_bufferManager.Release(buffer);
    }
    const TransferError error =
        injected ? TransferError(ErrorType::kUnknown, "InjectedFault", "Injected UL fault", true) : outcome.GetError();
    handle->SetError(error);
    // Reported while the part still counts as in flight: no other response
    // can finish the upload, and wake its waiters, before the report is in.
    TriggerErrorCallback(handle, error);
    handle->ChangePartToFailed(part);
    Trace("TMGR %s: UL part %d error %d; %s; %s%s\n", handle->GetKey().c_str(), part->GetPartId(),
          error.TypeNumber(), error.exceptionName.c_str(), error.message.c_str(), injected ? " (injected)" : "");
  }
  TriggerTransferStatusUpdatedCallback(handle);

  PartStateMap queued, pending, failed, completed;
  bool eof = false;
  // Queued, pending, failed, completed and the end mark are read in one step so the decision below
  // sees a single state.
  handle->GetAllPartsTransactional(queued, pending, failed, completed, eof);
  Trace("[%d] TMGR %s: q=%lu p=%lu c=%lu f=%lu, ok=%d\n", CurrentThreadId(), handle->GetKey().c_str(),
        static_cast<unsigned long>(queued.size()), static_cast<unsigned long>(pending.size()),
        static_cast<unsigned long>(completed.size()), static_cast<unsigned long>(failed.size()),
        outcome.IsSuccess() ? 1 : 0);
  // Without the end mark more streamed parts may arrive, so an empty in-flight set does not
  // complete the upload; with 2 parts completed, q=0 and p=0, the upload still waits.
  if (streaming && !eof) {
    Trace("[%d] TMGR %s: ULS !eof\n", CurrentThreadId(), handle->GetKey().c_str());
    // A cancelled upload that will see no end mark ends once nothing is in
    // flight and the upload task has stopped sending.
    if (!handle->ShouldContinue()) FinishStoppedUpload(handle, attempt);
  } else if (queued.empty() && pending.empty()) {
    // Both sets are empty, so this was the last response in flight; if two responses see that at
    // once, only the one that gets the lock for its attempt completes.
    bool locked = handle->LockForCompletion(attempt);
    if (locked) {
      Trace("[%d] TMGR %s: q=%lu p=%lu c=%lu f=%lu, %lu/%lu\n", CurrentThreadId(), handle->GetKey().c_str(),
            static_cast<unsigned long>(queued.size()), static_cast<unsigned long>(pending.size()),
            static_cast<unsigned long>(completed.size()), static_cast<unsigned long>(failed.size()),
            static_cast<unsigned long>(handle->GetBytesTransferred()),
            static_cast<unsigned long>(handle->GetBytesTotalSize()));
      CompleteOrFinish(handle);
    } else {
      Trace("[%d] TMGR %s: q=%lu p=%lu lockforcompletion=%d\n", CurrentThreadId(), handle->GetKey().c_str(),
            static_cast<unsigned long>(queued.size()), static_cast<unsigned long>(pending.size()), 0);
    }
  } else {
    Trace("[%d] TMGR %s: q=%lu p=%lu lockforcompletion=%d\n", CurrentThreadId(), handle->GetKey().c_str(),
          static_cast<unsigned long>(queued.size()), static_cast<unsigned long>(pending.size()), 0);
  }
  // A second callback reports the status CompleteOrFinish set.
  TriggerTransferStatusUpdatedCallback(handle);
}

// Fails the upload without contacting the server when any part failed or the byte count is short;
// for example, 8 MiB transferred of 10 MiB gives failed or canceled. Otherwise it sends the
// completion synchronously on the calling thread, which is a response thread or a pool task, and
// sets COMPLETED or records the error.
void TransferManager::CompleteOrFinish(const std::shared_ptr<TransferHandle>& handle) {
  if (handle->HasFailedParts() || handle->GetBytesTransferred() != handle->GetBytesTotalSize()) {
    handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
    return;
  }
  infra::s3::CompleteMultipartUploadRequest request;
  request.bucket = handle->GetBucketName();
  request.key = handle->GetKey();
  request.uploadId = handle->GetMultiPartId();
  // In part-number order, whatever order the responses came in.
  for (const auto& entry : handle->GetCompletedParts()) {
    request.parts.push_back(infra::s3::CompletedPart{entry.first, entry.second->GetETag()});
  }
  const auto outcome = m_transferConfig.s3Client->CompleteMultipartUpload(request);
  if (outcome.IsSuccess()) {
    Trace("[%d] TMGR %s: ULRSP complete upload OK\n", CurrentThreadId(), handle->GetKey().c_str());
    handle->UpdateStatus(TransferStatus::COMPLETED);
    return;
  }
  const auto& error = outcome.GetError();
  Trace("[%d] TMGR %s: ULRSP complete upload failed %d err=%d %s msg=%s\n", CurrentThreadId(),
        handle->GetKey().c_str(), handle->ShouldContinue() ? 1 : 0, error.TypeNumber(), error.exceptionName.c_str(),
        error.message.c_str());
  // The upload failed even though every part arrived: the caller learns why.
  handle->SetError(error);
  TriggerErrorCallback(handle, error);
  handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
}

// ---------------------------------------------------------------------------
// File and stream upload

std::shared_ptr<TransferHandle> TransferManager::UploadFile(
    const std::string& fileName, const std::string& bucketName, const std::string& keyName,
    const std::string& contentType, const std::map<std::string, std::string>& metadata,
    const CallerContext& context) {
  // This stream is local and is used only to measure the file; SubmitUpload gets no stream, so the
  // task reopens the file by path.
  std::ifstream fileStream(fileName, std::ios_base::in | std::ios_base::binary);
  auto handle = CreateUploadFileHandle(&fileStream, bucketName, keyName, contentType, metadata, context, fileName);
  return SubmitUpload(handle, nullptr);
}

std::shared_ptr<TransferHandle> TransferManager::UploadFile(
    const std::shared_ptr<std::iostream>& stream, const std::string& bucketName, const std::string& keyName,
    const std::string& contentType, const std::map<std::string, std::string>& metadata,
    const CallerContext& context) {
  // The task reads from the caller's stream; the empty path marks the handle as stream-based,
  // which RetryUpload relies on.
  auto handle = CreateUploadFileHandle(stream.get(), bucketName, keyName, contentType, metadata, context, "");
  return SubmitUpload(handle, stream);
}

// Measures the source by seeking to its end and back. A null or bad stream yields a FAILED handle
// with the "NoSuchUpload" error, which SubmitUpload then returns without starting a task.
std::shared_ptr<TransferHandle> TransferManager::CreateUploadFileHandle(
    std::istream* fileStream, const std::string& bucketName, const std::string& keyName,
    const std::string& contentType, const std::map<std::string, std::string>& metadata,
    const CallerContext& context, const std::string& fileName) {
  auto handle = std::make_shared<TransferHandle>(bucketName, keyName, 0, fileName);
  handle->SetContentType(contentType);
  handle->SetMetadata(metadata);
  handle->SetContext(context);
  if (fileStream != nullptr && fileStream->good()) {
    fileStream->seekg(0, std::ios_base::end);
    const auto length = static_cast<uint64_t>(fileStream->tellg());
    fileStream->seekg(0, std::ios_base::beg);
    handle->SetBytesTotalSize(length);
    return handle;
  }
  handle->SetError(TransferError(kFileNotOpenedType, "NoSuchUpload", "The requested file could not be opened.", false));
  handle->UpdateStatus(TransferStatus::FAILED);
  TriggerTransferStatusUpdatedCallback(handle);
  return handle;
}

bool TransferManager::MultipartUploadSupported(uint64_t length) const {
  // The client speaks every multipart call.
  return length > m_transferConfig.partSize && m_transferConfig.s3Client != nullptr;
}

std::shared_ptr<TransferHandle> TransferManager::SubmitUpload(const std::shared_ptr<TransferHandle>& handle,
                                                              const std::shared_ptr<std::iostream>& fileStream) {
  // Handles that failed when created are returned untouched; RetryUpload sets NOT_STARTED before
  // calling here.
  if (handle->GetStatus() != TransferStatus::NOT_STARTED) return handle;
  auto self = shared_from_this();
  // Decided once, from the size measured when the handle was created.
  const bool multipart = MultipartUploadSupported(handle->GetBytesTotalSize());
  SubmitOrFail(handle, [self, handle, fileStream, multipart] {
    std::shared_ptr<std::istream> source = fileStream;
    // File uploads reopen the file by path inside the task, whenever it runs.
    if (!source) {
      source = std::make_shared<std::ifstream>(handle->GetTargetFilePath(), std::ios_base::in | std::ios_base::binary);
    }
    if (multipart) {
      self->DoMultiPartUpload(source, handle);
    } else {
      self->DoSinglePartUpload(source, handle);
    }
  });
  return handle;
}

// Splits the source into fixed-size parts, reads each into a pool buffer at its own offset and
// starts it asynchronously. A first attempt creates the upload and queues every part; a retry
// requeues only the failed parts and counts the rest as already sent. Responses complete the
// upload unless this task stops early.
void TransferManager::DoMultiPartUpload(const std::shared_ptr<std::istream>& streamToPut,
                                        const std::shared_ptr<TransferHandle>& handle) {
  const uint32_t attempt = handle->Attempt();
  handle->SetIsMultipart(true);
  const uint64_t partSize = m_transferConfig.partSize;
  const uint64_t totalSize = handle->GetBytesTotalSize();
  uint64_t sentBytes = 0;
  if (handle->GetMultiPartId().empty()) {
    if (!CreateMultipartUploadFor(handle)) return;
    // Ceiling division: 12 MiB with 5 MiB parts gives 3 parts of 5, 5 and 2 MiB, the third flagged
    // as last.
    const uint64_t count = (totalSize + partSize - 1) / partSize;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t size = std::min(totalSize - i * partSize, partSize);
      // Part ids start at 1, and part i+1 begins at byte i*partSize.
      auto part = std::make_shared<PartState>(static_cast<int32_t>(i + 1), 0, size, i + 1 == count);
      part->SetRangeBegin(i * partSize);
      handle->AddQueuedPart(part);
    }
  } else {
    // For example, 12 MiB with part 3 (2 MiB) failed starts at 10 MiB sent, so only that part is
    // read again.
    sentBytes = totalSize;
    for (const auto& entry : handle->GetFailedParts()) {
      sentBytes -= entry.second->GetSizeInBytes();
      handle->AddQueuedPart(entry.second);
    }
  }
  const PartStateMap queued = handle->GetQueuedParts();
  handle->UpdateStatus(TransferStatus::IN_PROGRESS);
  TriggerTransferStatusUpdatedCallback(handle);
  if (queued.empty()) {
    // A retry with every part stored (only the completion failed) sends
    // nothing, so no response will finish it: it completes from here.
    if (handle->LockForCompletion(attempt)) CompleteOrFinish(handle);
    TriggerTransferStatusUpdatedCallback(handle);
    return;
  }

  // Whether a part was left unsent. Only then may this task finish the
  // upload: once every part is sent, the response that empties the in-flight
  // set completes it, and a finish from here could take the completion from
  // that response and end a good upload as failed.
  bool stoppedEarly = false;
  auto it = queued.begin();
  // Sending stops on cancel, when every byte has been sent, or at the end of the snapshot.
  for (; sentBytes < totalSize && handle->ShouldContinue() && it != queued.end(); ++it) {
    const PartPointer& part = it->second;
    PartBuffer* buffer = m_bufferManager.Acquire();
    if (buffer == nullptr) break;  // the pool was streaming-cancelled
    // Cancellation is checked again after the acquire, and the buffer goes back to the pool
    // unused.
    if (!handle->ShouldContinue()) {
      Trace("TMGR %s: UL release buffer %p because shouldnot continue\n", handle->GetKey().c_str(),
            static_cast<void*>(buffer));
      m_bufferManager.Release(buffer);
      break;
    }
    const uint64_t size = part->GetSizeInBytes();
    // Clears the end-of-file or failure state left by the measurement or an earlier short read,
    // which would otherwise make the seek fail.
    streamToPut->clear();
    // The offset comes from the part id, not the loop position, so retried parts are read from
    // their own place; part 3 with 5 MiB parts starts at 10 MiB.
    streamToPut->seekg(static_cast<std::streamoff>(static_cast<uint64_t>(part->GetPartId() - 1) * partSize));
    streamToPut->read(reinterpret_cast<char*>(buffer->GetUnderlyingData()), static_cast<std::streamsize>(size));
    const auto got = static_cast<uint64_t>(streamToPut->gcount());
    if (got != size) {
      // The source changed since it was measured: never send the stale rest
      // of a pool buffer as object data.
      m_bufferManager.Release(buffer);
      handle->ChangePartToFailed(part);
      const auto error = ShortReadError(*handle, part->GetPartId(), size, got);
      handle->SetError(error);
      TriggerErrorCallback(handle, error);
      stoppedEarly = true;
      // Later parts are still tried; stoppedEarly makes this task check for the finish at the end.
      continue;
    }
    StartUploadPart(handle, part, buffer);
    sentBytes += size;
  }
  // Parts left by a break or cancel are marked failed so that a retry requeues them.
  for (; it != queued.end(); ++it) {
    handle->ChangePartToFailed(it->second);
    stoppedEarly = true;
  }
  if (m_partsSentHook) m_partsSentHook(*handle);
  // A part failed here may have been the last one outstanding: with nothing
  // in flight no response will finish the upload.
  if (stoppedEarly) FinishStoppedUpload(handle, attempt);
}

// Sends the whole object as one put from one pool buffer. Part 1 is made pending first so that the
// part bookkeeping matches the multipart path. An object larger than the buffer is never read and
// fails with a short-read error of 0 bytes.
void TransferManager::DoSinglePartUpload(const std::shared_ptr<std::istream>& streamToPut,
                                         const std::shared_ptr<TransferHandle>& handle) {
  const uint64_t totalSize = handle->GetBytesTotalSize();
  auto part = std::make_shared<PartState>(1, 0, totalSize, true);
  handle->UpdateStatus(TransferStatus::IN_PROGRESS);
  handle->SetIsMultipart(false);
  handle->AddPendingPart(part);
  TriggerTransferStatusUpdatedCallback(handle);

  infra::s3::PutObjectRequest request = m_transferConfig.putObjectTemplate;
  request.bucket = handle->GetBucketName();
  request.key = handle->GetKey();
  request.size = totalSize;
  request.metadata = handle->GetMetadata();
  ApplyObjectEncryption(*this, request);
  request.contentType = handle->GetContentType();

  PartBuffer* buffer = m_bufferManager.Acquire();
  uint64_t got = 0;
  // For example, with an 8 MiB buffer a 9 MiB object is not read, got stays 0 and the upload fails
  // with "read 0 of 9437184 bytes".
  if (buffer != nullptr && totalSize <= buffer->GetLength()) {
    streamToPut->clear();
    streamToPut->seekg(0);
    streamToPut->read(reinterpret_cast<char*>(buffer->GetUnderlyingData()), static_cast<std::streamsize>(totalSize));
    got = static_cast<uint64_t>(streamToPut->gcount());
  }
  if (buffer == nullptr || got != totalSize) {
    // No buffer (streaming cancel), an object larger than one buffer, or a
    // source shorter than measured: nothing is sent rather than a wrong object.
    if (buffer != nullptr) m_bufferManager.Release(buffer);
    handle->ChangePartToFailed(part);
    const auto error = ShortReadError(*handle, 1, totalSize, got);
    handle->SetError(error);
    TriggerErrorCallback(handle, error);
    handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
    TriggerTransferStatusUpdatedCallback(handle);
    return;
  }
  // The buffer rides on the part so that the response handler can release it.
  part->SetStreamingBuffer(buffer);
  request.data = buffer->GetUnderlyingData();
  auto context = std::make_shared<TransferHandleAsyncContext>();
  // No attempt is recorded here, unlike for parts; the put response sets the final status
  // directly.
  context->SetHandle(handle);
  context->SetPartState(part);
  SendAsync(&infra::s3::Client::PutObjectAsync, request, &TransferManager::HandlePutObjectResponse,
            CallerContext(context));
}

// Releases the buffer on every outcome; success sets COMPLETED directly, and failure records the
// error and sets failed or canceled.
void TransferManager::HandlePutObjectResponse(const infra::s3::PutObjectRequest& request,
                                              const infra::s3::Outcome<infra::s3::PutObjectResult>& outcome,
                                              const CallerContext& context) {
  (void)request;
  const auto& transferContext = static_cast<const TransferHandleAsyncContext&>(*context);
  std::shared_ptr<TransferHandle> handle = transferContext.GetHandle();
  PartPointer part = transferContext.GetPartState();
  PartBuffer* buffer = part->GetStreamingBuffer();
  part->SetStreamingBuffer(nullptr);
  if (buffer != nullptr) m_bufferManager.Release(buffer);
  if (outcome.IsSuccess()) {
    part->OnDataTransferredInFull(handle);
    handle->ChangePartToCompleted(part, outcome.GetResult().eTag);
    handle->UpdateStatus(TransferStatus::COMPLETED);
  } else {
    handle->ChangePartToFailed(part);
    handle->SetError(outcome.GetError());
    TriggerErrorCallback(handle, outcome.GetError());
    handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
  }
  TriggerTransferStatusUpdatedCallback(handle);
}

std::shared_ptr<TransferHandle> TransferManager::RetryUpload(const std::string& fileName,
                                                             const std::shared_ptr<TransferHandle>& retryHandle) {
  // A handle with a file path ignores this stream: SubmitUpload reopens the file by path.
  auto stream = std::make_shared<std::fstream>(fileName, std::ios_base::in | std::ios_base::binary);
  return RetryUpload(stream, retryHandle);
}

std::shared_ptr<TransferHandle> TransferManager::RetryUpload(const std::shared_ptr<std::iostream>& stream,
                                                             const std::shared_ptr<TransferHandle>& retryHandle) {
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::IN_PROGRESS);
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::COMPLETED);
  VARDEX_ASSERT(retryHandle->GetStatus() != TransferStatus::NOT_STARTED);
  const bool fromFile = !retryHandle->GetTargetFilePath().empty();
  // An aborted upload has no server-side upload left, so a new upload with a new handle starts
  // instead; that handle gets no caller context, and callers must use the returned handle.
  if (retryHandle->GetStatus() == TransferStatus::ABORTED) {
    if (fromFile) {
      return UploadFile(retryHandle->GetTargetFilePath(), retryHandle->GetBucketName(), retryHandle->GetKey(),
                        retryHandle->GetContentType(), retryHandle->GetMetadata(), nullptr);
    }
    return UploadFile(stream, retryHandle->GetBucketName(), retryHandle->GetKey(), retryHandle->GetContentType(),
                      retryHandle->GetMetadata(), nullptr);
  }
  retryHandle->UpdateStatus(TransferStatus::NOT_STARTED);
  retryHandle->Restart();
  TriggerTransferStatusUpdatedCallback(retryHandle);
  // A stream-based retry reads from the new stream; a file-based one reopens its path.
  return SubmitUpload(retryHandle, fromFile ? nullptr : stream);
}

// Cancels at once, then a pool task waits for the handle to finish before asking the server to
// abort the upload.
void TransferManager::AbortMultipartUpload(const std::shared_ptr<TransferHandle>& inProgressHandle) {
  VARDEX_ASSERT(inProgressHandle->IsMultipart());
  VARDEX_ASSERT(inProgressHandle->GetTransferDirection() == TransferDirection::UPLOAD);
  inProgressHandle->Cancel();
  auto self = shared_from_this();
  SubmitOrFail(inProgressHandle,
               [self, inProgressHandle] { self->WaitForCancellationAndAbortUpload(inProgressHandle); });
}

// On failure the error is recorded and reported while the handle's status is left unchanged;
// returns whether the server accepted the abort.
bool TransferManager::AbortOnServer(const std::shared_ptr<TransferHandle>& handle) {
  infra::s3::AbortMultipartUploadRequest request;
  request.bucket = handle->GetBucketName();
  request.key = handle->GetKey();
  request.uploadId = handle->GetMultiPartId();
  const auto outcome = m_transferConfig.s3Client->AbortMultipartUpload(request);
  if (outcome.IsSuccess()) return true;
  handle->SetError(outcome.GetError());
  TriggerErrorCallback(handle, outcome.GetError());
  return false;
}

void TransferManager::WaitForCancellationAndAbortUpload(const std::shared_ptr<TransferHandle>& handle) {
  handle->WaitUntilFinished();
  // Only a canceled upload with an id is aborted; an upload that completed or failed before the
  // cancel took effect is left as it is.
  if (handle->GetStatus() != TransferStatus::CANCELED || handle->GetMultiPartId().empty()) return;
  if (AbortOnServer(handle)) {
    handle->UpdateStatus(TransferStatus::ABORTED);
    TriggerTransferStatusUpdatedCallback(handle);
  }
}

}  // namespace Transfer
}  // namespace Aws
