// The manager's construction, callbacks and download operations; the upload
// operations are in transfer_manager_upload.cc.
#include "object_transfer/transfer_manager.h"

#include <cstdarg>
#include <fstream>
#include <limits>

#include "infra/util/vardex_exception.h"
#include "object_transfer/internal/trace.h"

namespace Aws {
namespace Transfer {

using internal::CurrentThreadId;

namespace {

using infra::s3::ErrorType;

// The largest object the store keeps (5 TiB).
constexpr uint64_t kMaxObjectBytes = uint64_t{5} << 40;

}  // namespace

std::string FormatRangeSpecifier(uint64_t begin, uint64_t end) {
  return "bytes=" + std::to_string(begin) + "-" + std::to_string(end);
}

// Reaches the private constructor for Create.
struct TransferManager::Access : TransferManager {
  explicit Access(const TransferManagerConfiguration& config) : TransferManager(config) {}
};

std::shared_ptr<TransferManager> TransferManager::Create(const TransferManagerConfiguration& config) {
  return std::make_shared<Access>(config);
}

TransferManager::TransferManager(const TransferManagerConfiguration& config) : m_transferConfig(config) {
  VARDEX_ASSERT(m_transferConfig.s3Client);
  VARDEX_ASSERT(m_transferConfig.transferExecutor);
  for (uint64_t total = 0; total < m_transferConfig.bufferPoolBytes; total += m_transferConfig.partSize) {
    m_bufferManager.PutResource(new PartBuffer(static_cast<size_t>(m_transferConfig.partSize)));
    ++m_bufferCount;
  }
}

TransferManager::~TransferManager() {
  for (PartBuffer* buffer : m_bufferManager.ShutdownAndWait(m_bufferCount)) delete buffer;
}

void TransferManager::Trace(const char* format, ...) const {
  if (!m_debug) return;
  va_list args;
  va_start(args, format);
  internal::VTrace(format, args);
  va_end(args);
}

ServerSideEncryption TransferManager::DecodeEncryptionMode() const {
  if (m_transferConfig.encryptionMode == "AES256") return ServerSideEncryption::AES256;
  if (m_transferConfig.encryptionMode == "aws:kms") return ServerSideEncryption::aws_kms;
  return ServerSideEncryption::NOT_SET;
}

infra::s3::CustomerKey TransferManager::ReadCustomerKey() const {
  infra::s3::CustomerKey key;
  if (HasEncryption() && HasEncryptionKey()) {
    key.keyBase64 = m_transferConfig.encryptionKey;
    if (HasEncryptionKeyMd5()) key.keyMd5Base64 = m_transferConfig.encryptionKeyMd5;
  }
  return key;
}

TransferStatus TransferManager::DetermineIfFailedOrCanceled(const TransferHandle& handle) const {
  return handle.ShouldContinue() ? TransferStatus::FAILED : TransferStatus::CANCELED;
}

void TransferManager::TriggerUploadProgressCallback(const std::shared_ptr<const TransferHandle>& handle) const {
  if (m_transferConfig.uploadProgressCallback) m_transferConfig.uploadProgressCallback(this, handle);
}

void TransferManager::TriggerDownloadProgressCallback(const std::shared_ptr<const TransferHandle>& handle) const {
  if (m_transferConfig.downloadProgressCallback) m_transferConfig.downloadProgressCallback(this, handle);
}

void TransferManager::TriggerTransferStatusUpdatedCallback(const std::shared_ptr<const TransferHandle>& handle) const {
  if (m_transferConfig.transferStatusUpdatedCallback) m_transferConfig.transferStatusUpdatedCallback(this, handle);
}

void TransferManager::TriggerErrorCallback(const std::shared_ptr<TransferHandle>& handle,
                                           const TransferError& error) {
  if (m_transferConfig.errorCallback) m_transferConfig.errorCallback(this, handle, error);
}

void TransferManager::SubmitOrFail(const std::shared_ptr<TransferHandle>& handle, std::function<void()> task) {
  if (m_transferConfig.transferExecutor->Submit(std::move(task))) return;
  // A transfer the executor refuses would stay NOT_STARTED with nobody to
  // report it; it fails instead, so a waiting caller is released.
  handle->SetError(TransferError(ErrorType::kInternalFailure, "ExecutorRefused",
                                 "The transfer task could not be started", false));
  TriggerErrorCallback(handle, handle->GetLastError());
  handle->UpdateStatus(TransferStatus::FAILED);
  TriggerTransferStatusUpdatedCallback(handle);
}

// ---------------------------------------------------------------------------
// Streaming download

std::shared_ptr<TransferHandle> TransferManager::DownloadFile(
    const std::string& bucketName, const std::string& keyName, uint64_t rangeBegin, uint64_t rangeEnd,
    DownloadBufferCallback bufferFn, const DownloadConfiguration& downloadConfig,
    const CallerContext& context) {
  auto handle = std::make_shared<TransferHandle>(bucketName, keyName, std::move(bufferFn));
  handle->ApplyDownloadConfiguration(downloadConfig);
  handle->SetContext(context);
  // The task shares ownership of the manager and the handle, so neither can
  // go while it still reads them after its last status change.
  handle->SetDownloadRange(rangeBegin, rangeEnd);
  auto self = shared_from_this();
  SubmitOrFail(handle, [self, handle, rangeBegin, rangeEnd] { self->DoDownload(handle, rangeBegin, rangeEnd); });
  return handle;
}

void TransferManager::ReturnBuffer(PartBuffer* buffer) {
  VARDEX_ASSERT(buffer != nullptr);
  m_bufferManager.Release(buffer);
}

void TransferManager::StreamingCancel() { m_bufferManager.StreamingCancel(); }

void TransferManager::StreamingCancelCleanup(const std::shared_ptr<TransferHandle>& handle) {
  if (!handle || !handle->IsUlStreaming()) return;
  // Parts still queued (the upload never started, or stopped before sending
  // them) will not be sent by this attempt either: their buffers come back
  // as well, or the manager's destruction would wait for them for ever.
  for (const auto& entry : handle->GetQueuedParts()) handle->ChangePartToFailed(entry.second);
  for (const auto& entry : handle->GetFailedParts()) {
    PartBuffer* buffer = entry.second->GetStreamingBuffer();
    if (buffer == nullptr) continue;
    entry.second->SetStreamingBuffer(nullptr);
    m_bufferManager.Release(buffer);
  }
  // The caller gives the upload up: its parts must not stay stored on the
  // server, unseen and billed, under an upload nobody completes.
  if (!handle->GetMultiPartId().empty() && handle->GetStatus() != TransferStatus::COMPLETED &&
      handle->GetStatus() != TransferStatus::ABORTED) {
    if (AbortOnServer(handle) && handle->GetStatus() == TransferStatus::CANCELED) {
      handle->UpdateStatus(TransferStatus::ABORTED);
      TriggerTransferStatusUpdatedCallback(handle);
    }
  }
}

void TransferManager::RetryDownloadStreaming(const std::shared_ptr<TransferHandle>& handle) {
  const TransferStatus status = handle->GetStatus();
  VARDEX_ASSERT(status == TransferStatus::CANCELED || status == TransferStatus::FAILED);
  handle->UpdateStatus(TransferStatus::NOT_STARTED);
  handle->Restart();
  TriggerTransferStatusUpdatedCallback(handle);
  // A first attempt that failed before laying out its parts (head request,
  // refused range) is laid out again from the range it was asked for, not
  // from the whole object.
  auto self = shared_from_this();
  SubmitOrFail(handle, [self, handle] {
    self->DoDownload(handle, handle->GetDownloadRangeBegin(), handle->GetDownloadRangeEnd());
  });
}

bool TransferManager::InitializePartsForDownload(const std::shared_ptr<TransferHandle>& handle, uint64_t rangeBegin,
                                                 uint64_t rangeEnd) {
  if (handle->HasParts()) {
    for (const auto& entry : handle->GetFailedParts()) handle->AddQueuedPart(entry.second);
    return true;
  }
  infra::s3::HeadObjectRequest headRequest;
  headRequest.bucket = handle->GetBucketName();
  headRequest.key = handle->GetKey();
  headRequest.versionId = handle->GetVersionId();
  headRequest.customerKey = ReadCustomerKey();
  const auto headOutcome = m_transferConfig.s3Client->HeadObject(headRequest);
  if (!headOutcome.IsSuccess()) {
    handle->SetError(headOutcome.GetError());
    TriggerErrorCallback(handle, headOutcome.GetError());
    handle->UpdateStatus(TransferStatus::FAILED);
    TriggerTransferStatusUpdatedCallback(handle);
    return false;
  }
  const auto& head = headOutcome.GetResult();
  handle->SetContentType(head.contentType);
  handle->SetMetadata(head.metadata);
  if (handle->GetVersionId().empty()) handle->SetVersionId(head.versionId);
  const uint64_t length = head.contentLength;
  const uint64_t partSize = m_transferConfig.partSize;
  // Parts are laid out from the length the store claims, before any data:
  // a length no object can have, or one that needs more parts than a part
  // number holds, is refused rather than laid out.
  const bool ranged = rangeBegin != 0 || rangeEnd != 0;
  const uint64_t spanEnd = ranged ? std::min(length, rangeEnd) : length;
  const uint64_t span = spanEnd > rangeBegin ? spanEnd - rangeBegin : 0;
  if (length > kMaxObjectBytes || span / partSize >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    TransferError error(ErrorType::kInvalidParameterValue, "InvalidParameterValue",
                        "S3 file " + handle->GetBucketName() + "/" + handle->GetKey() + " claims a size of " +
                            std::to_string(length) + " bytes, more than an object can have",
                        false);
    handle->SetError(error);
    TriggerErrorCallback(handle, error);
    handle->UpdateStatus(TransferStatus::FAILED);
    return false;
  }

  if (rangeBegin != 0 || rangeEnd != 0) {
    const uint64_t end = std::min(length, rangeEnd);
    if (rangeBegin >= end) {
      // A bad range stays bad however often it is asked for: not retryable.
      TransferError error(
          ErrorType::kInvalidParameterValue, "InvalidParameterValue",
          "Invalid range " + std::to_string(rangeBegin) + "-" + std::to_string(rangeEnd) + " for S3 file " +
              handle->GetBucketName() + "/" + handle->GetKey() + " of size " + std::to_string(length) + " bytes",
          false);
      handle->SetError(error);
      TriggerErrorCallback(handle, error);
      handle->UpdateStatus(TransferStatus::FAILED);
      return false;
    }
    handle->SetBytesTotalSize(end - rangeBegin);
    uint64_t begin = rangeBegin;
    uint64_t remaining = end - rangeBegin;
    int64_t parts = 0;
    while (remaining > 0) {
      const uint64_t size = std::min(remaining, partSize);
      auto part = std::make_shared<PartState>(static_cast<int32_t>(parts + 1), 0, size, remaining <= partSize);
      part->SetRangeBegin(begin);
      handle->AddQueuedPart(part);
      begin += size;
      remaining -= size;
      ++parts;
    }
    handle->SetIsMultipart(parts > 1);
    return true;
  }

  handle->SetBytesTotalSize(length);
  const uint64_t count = std::max<uint64_t>((length + partSize - 1) / partSize, 1);
  handle->SetIsMultipart(count > 1);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t size = i + 1 < count ? partSize : length - (count - 1) * partSize;
    auto part = std::make_shared<PartState>(static_cast<int32_t>(i + 1), 0, size, i + 1 == count);
    part->SetRangeBegin(partSize * i);
    handle->AddQueuedPart(part);
  }
  return true;
}

void TransferManager::DoDownload(const std::shared_ptr<TransferHandle>& handle, uint64_t rangeBegin,
                                 uint64_t rangeEnd) {
  if (!InitializePartsForDownload(handle, rangeBegin, rangeEnd)) return;
  handle->UpdateStatus(TransferStatus::IN_PROGRESS);
  TriggerTransferStatusUpdatedCallback(handle);

  const bool streaming = handle->IsDlStreaming();
  if (!streaming && !handle->IsMultipart()) {
    DoSinglePartDownload(handle);
    return;
  }

  PartStateMap queued = handle->GetQueuedParts();
  if (streaming && handle->GetBytesTotalSize() == 0) {
    // An empty object: its one part of 0 bytes needs no request (a range of
    // it cannot be written); it is handed over at once, flagged last.
    // It still comes in a pool buffer, so the caller's usual ReturnBuffer
    // applies to it.
    for (const auto& entry : queued) {
      const PartPointer& part = entry.second;
      PartBuffer* buffer = m_bufferManager.Acquire();
      if (buffer == nullptr) {
        handle->ChangePartToFailed(part);
        handle->UpdateStatus(TransferStatus::FAILED);
        TriggerTransferStatusUpdatedCallback(handle);
        return;
      }
      part->SetDownloadBuffer(buffer);
      handle->AddPendingPart(part);
      handle->ChangePartToCompleted(part, "");
      handle->StreamDlBufferCallback(part);
    }
    handle->UpdateStatus(TransferStatus::COMPLETED);
    TriggerTransferStatusUpdatedCallback(handle);
    return;
  }

  auto self = shared_from_this();
  auto it = queued.begin();
  for (; it != queued.end() && handle->ShouldContinue(); ++it) {
    const PartPointer& part = it->second;
    const uint64_t rangeEndInclusive = part->GetRangeBegin() + part->GetSizeInBytes() - 1;
    PartBuffer* buffer = m_bufferManager.Acquire();
    if (buffer == nullptr) break;
    part->SetDownloadBuffer(buffer);
    if (!handle->ShouldContinue()) {
      part->SetDownloadBuffer(nullptr);
      m_bufferManager.Release(buffer);
      break;
    }
    infra::s3::GetObjectRequest request;
    request.continueRequest = [handle]() { return handle->ShouldContinue(); };
    request.bucket = handle->GetBucketName();
    request.key = handle->GetKey();
    request.range = FormatRangeSpecifier(part->GetRangeBegin(), rangeEndInclusive);
    // The body goes straight into the part's pool buffer; every attempt
    // writes it again from the buffer's first byte.
    request.buffer = buffer->GetUnderlyingData();
    request.bufferSize = static_cast<size_t>(part->GetSizeInBytes());
    request.versionId = handle->GetVersionId();
    request.customerKey = ReadCustomerKey();
    request.dataReceived = [self, part, handle](uint64_t bytes) {
      part->OnDataTransferred(static_cast<int64_t>(bytes), handle);
      self->TriggerDownloadProgressCallback(handle);
    };
    request.requestRetry = [self, part, handle]() {
      self->Trace("[%d] TMGR %s: DL retry part %d\n", CurrentThreadId(), handle->GetKey().c_str(), part->GetPartId());
      part->Reset();
      self->TriggerDownloadProgressCallback(handle);
    };
    auto context = std::make_shared<TransferHandleAsyncContext>();
    context->SetHandle(handle);
    context->SetPartState(part);
    context->SetAttempt(handle->Attempt());
    handle->AddPendingPart(part);
    Trace("[%d] TMGR %s: DL start part %d, cont=%d\n", CurrentThreadId(), handle->GetKey().c_str(), part->GetPartId(),
          handle->ShouldContinue() ? 1 : 0);
    SendAsync(&infra::s3::Client::GetObjectAsync, request, &TransferManager::HandleGetObjectResponse,
              CallerContext(context));
  }
  for (; it != queued.end(); ++it) {
    Trace("[%d] TMGR %s: DL move part %d to failed, cont=%d\n", CurrentThreadId(), handle->GetKey().c_str(),
          it->second->GetPartId(), handle->ShouldContinue() ? 1 : 0);
    handle->ChangePartToFailed(it->second);
  }
  if (streaming && handle->HasFailedParts()) {
    Trace("[%d] TMGR %s: DL set failed\n", CurrentThreadId(), handle->GetKey().c_str());
    handle->UpdateStatus(TransferStatus::FAILED);
    TriggerTransferStatusUpdatedCallback(handle);
    Trace("[%d] TMGR %s: DL set failed (done)\n", CurrentThreadId(), handle->GetKey().c_str());
  } else if (!streaming && handle->HasFailedParts() && !handle->HasPendingParts() && !handle->HasQueuedParts()) {
    // Nothing was issued (cancelled before the first request, or no buffer):
    // no response will come to finish the download, so the walk does.
    handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
    TriggerTransferStatusUpdatedCallback(handle);
  }
}

void TransferManager::HandleGetObjectResponse(const infra::s3::GetObjectRequest& request,
                                              const infra::s3::Outcome<infra::s3::GetObjectResult>& outcome,
                                              const CallerContext& context) {
  (void)request;
  const auto& transferContext = static_cast<const TransferHandleAsyncContext&>(*context);
  std::shared_ptr<TransferHandle> handle = transferContext.GetHandle();
  PartPointer part = transferContext.GetPartState();
  const bool injected = handle->InjectedFault(part->GetPartId());
  bool handedOver = false;
  // The part's state changes only once its buffer is back in the pool: the
  // last part to end finishes the download, and a caller woken by that must
  // find every buffer free.
  enum class PartEnd { kNone, kFailed, kCompleted } partEnd = PartEnd::kNone;
  std::string completedETag;

  if (!outcome.IsSuccess() || injected) {
    partEnd = PartEnd::kFailed;
    const TransferError error =
        injected ? TransferError(ErrorType::kUnknown, "InjectedFault", "Injected DL fault", true) : outcome.GetError();
    handle->SetError(error);
    TriggerErrorCallback(handle, error);
    Trace("[%d] TMGR %s: DL part %d error;%d;%s;%s%s\n", CurrentThreadId(), handle->GetKey().c_str(),
          part->GetPartId(), error.TypeNumber(), error.exceptionName.c_str(), error.message.c_str(),
          injected ? " (injected)" : "");
  } else if (!handle->ShouldContinue()) {
    partEnd = PartEnd::kFailed;
  } else {
    // The client checks the body against the reply's length; a reply that
    // is itself shorter than the part asked for must not pass as the part.
    const uint64_t received = outcome.GetResult().bytesReceived;
    if (received != part->GetSizeInBytes()) {
      partEnd = PartEnd::kFailed;
      const TransferError error(ErrorType::kInternalFailure, "IncompleteBody",
                                "Part " + std::to_string(part->GetPartId()) + " of " + handle->GetBucketName() + "/" +
                                    handle->GetKey() + ": received " + std::to_string(received) + " of " +
                                    std::to_string(part->GetSizeInBytes()) + " bytes",
                                true);
      handle->SetError(error);
      TriggerErrorCallback(handle, error);
    } else if (handle->IsDlStreaming()) {
      Trace("[%d] TMGR %s: DL part %d OK\n", CurrentThreadId(), handle->GetKey().c_str(), part->GetPartId());
      handle->ChangePartToCompleted(part, outcome.GetResult().eTag);
      handle->StreamDlBufferCallback(part);
      handedOver = true;
    } else if (handle->WritePartToDownloadStream(part->GetDownloadBuffer()->GetUnderlyingData(),
                                                 static_cast<size_t>(part->GetSizeInBytes()),
                                                 static_cast<size_t>(part->GetRangeBegin()))) {
      partEnd = PartEnd::kCompleted;
      completedETag = outcome.GetResult().eTag;
    } else {
      // Bytes that never reached the target must not end as COMPLETED.
      partEnd = PartEnd::kFailed;
      const TransferError error(ErrorType::kInternalFailure, "WriteFailed",
                                "Part " + std::to_string(part->GetPartId()) + " of " + handle->GetBucketName() + "/" +
                                    handle->GetKey() + " could not be written to " + handle->GetTargetFilePath(),
                                false);
      handle->SetError(error);
      TriggerErrorCallback(handle, error);
    }
  }
  if (!handedOver) {
    PartBuffer* buffer = part->GetDownloadBuffer();
    if (buffer != nullptr) {
      part->SetDownloadBuffer(nullptr);
      Trace("TMGR %s: DL part %d release buffer %p, cont=%d\n", handle->GetKey().c_str(), part->GetPartId(),
            static_cast<void*>(buffer), handle->ShouldContinue() ? 1 : 0);
      m_bufferManager.Release(buffer);
    }
  }
  if (partEnd == PartEnd::kFailed) handle->ChangePartToFailed(part);
  if (partEnd == PartEnd::kCompleted) handle->ChangePartToCompleted(part, completedETag);
  TriggerTransferStatusUpdatedCallback(handle);

  PartStateMap queued, pending, failed, completed;
  handle->GetAllPartsTransactional(queued, pending, failed, completed);
  Trace("[%d] TMGR %s: DL status q=%lu, p=%lu, f=%lu, c=%lu\n", CurrentThreadId(), handle->GetKey().c_str(),
        static_cast<unsigned long>(queued.size()), static_cast<unsigned long>(pending.size()),
        static_cast<unsigned long>(failed.size()), static_cast<unsigned long>(completed.size()));
  // Several responses of one attempt can find nothing left in flight, and one
  // of an attempt a retry has replaced can still be on its way out: only the
  // first of the current attempt decides how the download ended, so a late
  // one never overwrites the status of the attempt a caller now waits for.
  if (queued.empty() && pending.empty() && handle->LockForCompletion(transferContext.GetAttempt())) {
    if (failed.empty() && handle->GetBytesTransferred() == handle->GetBytesTotalSize()) {
      handle->UpdateStatus(TransferStatus::COMPLETED);
    } else {
      handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
    }
  }
  TriggerTransferStatusUpdatedCallback(handle);
}

// ---------------------------------------------------------------------------
// Download into a file or stream

std::shared_ptr<TransferHandle> TransferManager::DownloadFile(
    const std::string& bucketName, const std::string& keyName, CreateDownloadStreamCallback writeToStreamfn,
    const DownloadConfiguration& downloadConfig, const std::string& writeToFile,
    const CallerContext& context) {
  auto handle = std::make_shared<TransferHandle>(bucketName, keyName, std::move(writeToStreamfn), writeToFile);
  handle->ApplyDownloadConfiguration(downloadConfig);
  handle->SetContext(context);
  auto self = shared_from_this();
  SubmitOrFail(handle, [self, handle] { self->DoDownload(handle, 0, 0); });
  return handle;
}

std::shared_ptr<TransferHandle> TransferManager::DownloadFile(
    const std::string& bucketName, const std::string& keyName, const std::string& writeToFile,
    const DownloadConfiguration& downloadConfig, const CallerContext& context) {
  CreateDownloadStreamCallback createFileFn = [writeToFile]() -> std::iostream* {
    return new std::fstream(writeToFile, std::ios_base::out | std::ios_base::in | std::ios_base::binary |
                                             std::ios_base::trunc);
  };
  return DownloadFile(bucketName, keyName, createFileFn, downloadConfig, writeToFile, context);
}

std::shared_ptr<TransferHandle> TransferManager::RetryDownload(const std::shared_ptr<TransferHandle>& handle) {
  const TransferStatus status = handle->GetStatus();
  VARDEX_ASSERT(status != TransferStatus::IN_PROGRESS);
  VARDEX_ASSERT(status != TransferStatus::COMPLETED);
  VARDEX_ASSERT(status != TransferStatus::NOT_STARTED);
  if (status == TransferStatus::ABORTED) {
    DownloadConfiguration config;
    config.versionId = handle->GetVersionId();
    return DownloadFile(handle->GetBucketName(), handle->GetKey(), handle->GetCreateDownloadStreamFunction(), config,
                        handle->GetTargetFilePath(), nullptr);
  }
  handle->UpdateStatus(TransferStatus::NOT_STARTED);
  handle->Restart();
  TriggerTransferStatusUpdatedCallback(handle);
  auto self = shared_from_this();
  SubmitOrFail(handle, [self, handle] { self->DoDownload(handle, 0, 0); });
  return handle;
}

void TransferManager::DoSinglePartDownload(const std::shared_ptr<TransferHandle>& handle) {
  PartStateMap queued = handle->GetQueuedParts();
  VARDEX_ASSERT(queued.size() == 1);
  PartPointer part = queued.begin()->second;
  infra::s3::GetObjectRequest request;
  request.continueRequest = [handle]() { return handle->ShouldContinue(); };
  request.bucket = handle->GetBucketName();
  request.key = handle->GetKey();
  request.customerKey = ReadCustomerKey();
  request.versionId = handle->GetVersionId();
  const TransferManager* self = this;
  request.dataReceived = [self, part, handle](uint64_t bytes) {
    part->OnDataTransferred(static_cast<int64_t>(bytes), handle);
    self->TriggerDownloadProgressCallback(handle);
  };
  request.requestRetry = [self, part, handle]() {
    part->Reset();
    self->TriggerDownloadProgressCallback(handle);
  };
  handle->AddPendingPart(part);
  auto outcome = m_transferConfig.s3Client->GetObject(request);
  if (outcome.IsSuccess()) {
    // The object fits in one part: its body, at most one part long, goes into
    // a stream of the caller's function made for this request and closed
    // with it.
    const std::string& body = outcome.GetResult().body;
    std::unique_ptr<std::iostream> stream;
    if (handle->GetCreateDownloadStreamFunction()) stream.reset(handle->GetCreateDownloadStreamFunction()());
    bool written = false;
    if (stream && stream->good()) {
      stream->write(body.data(), static_cast<std::streamsize>(body.size()));
      stream->flush();
      written = stream->good();
    }
    if (!written) {
      outcome = TransferError(ErrorType::kInternalFailure, "WriteFailed",
                              "The object " + handle->GetBucketName() + "/" + handle->GetKey() +
                                  " could not be written to " + handle->GetTargetFilePath(),
                              false);
    } else {
      part->OnDataTransferredInFull(handle);
      handle->SetContentType(outcome.GetResult().contentType);
      handle->ChangePartToCompleted(part, outcome.GetResult().eTag);
      handle->UpdateStatus(TransferStatus::COMPLETED);
    }
  }
  if (!outcome.IsSuccess()) {
    handle->ChangePartToFailed(part);
    handle->SetError(outcome.GetError());
    TriggerErrorCallback(handle, outcome.GetError());
    handle->UpdateStatus(DetermineIfFailedOrCanceled(*handle));
  }
  TriggerTransferStatusUpdatedCallback(handle);
}

}  // namespace Transfer
}  // namespace Aws
