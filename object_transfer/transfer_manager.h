// TransferManager: moves S3 objects in parts through a pool of part buffers.
//
// Operations: streaming download of an object or a byte range, with each
// arrived part lent to the caller's part callback (DownloadFile with a part
// callback, ReturnBuffer, RetryDownloadStreaming, StreamingCancel); download
// into a file or a caller's stream (DownloadFile, RetryDownload); download of
// every object below a key prefix into a folder (DownloadToDirectory);
// streaming upload of parts the caller writes (UploadFile without a source,
// TransferHandle::StreamUlWrite, RetryUploadStreaming,
// StreamingCancelCleanup); upload of a file or stream in one request or in
// parts (UploadFile, RetryUpload, AbortMultipartUpload); upload of a folder
// below a key prefix (UploadDirectory).
//
// Ownership: made only by Create and held by shared pointers; the handlers
// of its requests and its tasks hold shared references, so it lives until the
// last of them has run. It owns its pool of ceil(bufferPoolBytes / partSize)
// buffers of partSize bytes; the executor and the client are the caller's
// (the client shared, the executor borrowed and outliving the manager).
//
// Blocking: the operations return at once and run on the executor and the
// client's threads. Destruction waits until every pool buffer is back; it
// cancels nothing. Every buffer a part callback receives must be given back
// with ReturnBuffer.
//
// Errors: a transfer error is never thrown. It is stored on the handle (last
// error, status FAILED or CANCELED) and passed to errorCallback; the caller
// sees it through WaitUntilFinished and GetStatus. The error callback of a
// transfer's final error has run before its status becomes finished, so a
// caller that records errors there finds them once WaitUntilFinished returns. Broken preconditions of
// the caller (a retry from a wrong status, an abort of a single-part upload)
// raise an Assertion naming the condition.
//
// Callbacks run on executor or client threads, several at once, with no lock
// of the manager or a handle held. A streaming caller's
// transferStatusUpdatedCallback calls the handle's StreamDlNotify (download)
// or StreamUlNotify (upload).
//
// Trace: with SetDebug(true) the manager prints its "TMGR" trace lines on
// standard output; off at construction. Trace lines and error texts carry
// bucket, key and part numbers, never a credential, a key or a query string.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "object_transfer/transfer_handle.h"

namespace Aws {
namespace Transfer {

class TransferManager;

// (manager, handle): progress, status and transfer-initiated callbacks.
using TransferStatusUpdatedCallback =
    std::function<void(const TransferManager*, const std::shared_ptr<const TransferHandle>&)>;
// (manager, handle, error): may act on the handle, for instance Cancel it.
using ErrorCallback =
    std::function<void(TransferManager*, const std::shared_ptr<TransferHandle>&, const TransferError&)>;

// Server-side encryption modes by their number.
enum class ServerSideEncryption : int32_t { NOT_SET = 0, AES256 = 1, aws_kms = 2 };

// Part and pool sizes of the defaults: 5 MiB is the smallest part S3 accepts
// in a multipart upload (but for the last); a pool of ten such parts.
inline constexpr uint64_t kDefaultPartSize = 5ull * 1024 * 1024;
inline constexpr uint64_t kDefaultBufferPoolBytes = 10 * kDefaultPartSize;

struct TransferManagerConfiguration {
  explicit TransferManagerConfiguration(infra::s3::Executor* executor) : transferExecutor(executor) {}

  std::shared_ptr<infra::s3::Client> s3Client;
  infra::s3::Executor* transferExecutor;
  infra::s3::PutObjectRequest putObjectTemplate;
  infra::s3::CreateMultipartUploadRequest createMultipartUploadTemplate;
  infra::s3::UploadPartRequest uploadPartTemplate;
  uint64_t bufferPoolBytes = kDefaultBufferPoolBytes;
  uint64_t partSize = kDefaultPartSize;
  TransferStatusUpdatedCallback uploadProgressCallback;
  TransferStatusUpdatedCallback downloadProgressCallback;
  TransferStatusUpdatedCallback transferStatusUpdatedCallback;
  TransferStatusUpdatedCallback transferInitiatedCallback;
  ErrorCallback errorCallback;
  std::string encryptionMode;    // "AES256" or "aws:kms"; empty: no encryption settings
  std::string encryptionKey;     // base64 customer key, or the KMS key id
  std::string encryptionKeyMd5;  // base64 MD5 of the raw customer key; empty: none sent
};

// Range header value for inclusive offsets: "bytes=<begin>-<end>".
[[nodiscard]] std::string FormatRangeSpecifier(uint64_t begin, uint64_t end);

class TransferManager : public std::enable_shared_from_this<TransferManager> {
 public:
  [[nodiscard]] static std::shared_ptr<TransferManager> Create(const TransferManagerConfiguration& config);
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Streaming download of [rangeBegin, rangeEnd) (end clipped to the object),
  // or of the whole object for (0, 0).
  [[nodiscard]] std::shared_ptr<TransferHandle> DownloadFile(
      const std::string& bucketName, const std::string& keyName, uint64_t rangeBegin, uint64_t rangeEnd,
      DownloadBufferCallback bufferFn, const DownloadConfiguration& downloadConfig = DownloadConfiguration(),
      const CallerContext& context = nullptr);
  void ReturnBuffer(PartBuffer* buffer);
  void StreamingCancel();
  void StreamingCancelCleanup(const std::shared_ptr<TransferHandle>& handle);
  void RetryDownloadStreaming(const std::shared_ptr<TransferHandle>& handle);

  // Download into the stream the function makes, or into a file (truncated).
  [[nodiscard]] std::shared_ptr<TransferHandle> DownloadFile(
      const std::string& bucketName, const std::string& keyName, CreateDownloadStreamCallback writeToStreamfn,
      const DownloadConfiguration& downloadConfig = DownloadConfiguration(), const std::string& writeToFile = "",
      const CallerContext& context = nullptr);
  [[nodiscard]] std::shared_ptr<TransferHandle> DownloadFile(
      const std::string& bucketName, const std::string& keyName, const std::string& writeToFile,
      const DownloadConfiguration& downloadConfig = DownloadConfiguration(),
      const CallerContext& context = nullptr);
  [[nodiscard]] std::shared_ptr<TransferHandle> RetryDownload(const std::shared_ptr<TransferHandle>& handle);

  // Every object below prefix into directory; each download started goes to
  // transferInitiatedCallback, which must be set. Each file is opened when
  // its first bytes arrive, with mode 0600, following no symbolic link below
  // directory; a link or anything but a regular file found there then fails
  // that download ("WriteFailed") instead of being written through.
  void DownloadToDirectory(const std::string& directory, const std::string& bucketName,
                           const std::string& prefix = "");
  // Local path for a key, or empty when the key would leave the directory.
  [[nodiscard]] std::string DetermineFilePath(const std::string& directory, const std::string& prefix,
                                              const std::string& keyName);

  // Streaming upload: the caller writes the parts with StreamUlWrite.
  [[nodiscard]] std::shared_ptr<TransferHandle> UploadFile(
      const std::string& bucketName, const std::string& keyName, const std::string& contentType,
      const std::map<std::string, std::string>& metadata,
      const CallerContext& context = nullptr);
  void RetryUploadStreaming(const std::shared_ptr<TransferHandle>& handle);

  // Upload of a file or of a caller's seekable stream.
  [[nodiscard]] std::shared_ptr<TransferHandle> UploadFile(
      const std::string& fileName, const std::string& bucketName, const std::string& keyName,
      const std::string& contentType, const std::map<std::string, std::string>& metadata,
      const CallerContext& context = nullptr);
  [[nodiscard]] std::shared_ptr<TransferHandle> UploadFile(
      const std::shared_ptr<std::iostream>& stream, const std::string& bucketName, const std::string& keyName,
      const std::string& contentType, const std::map<std::string, std::string>& metadata,
      const CallerContext& context = nullptr);
  // Sends the failed parts again under the same upload (the whole object for
  // a single request); with every part stored (only the completion failed)
  // it asks for the completion again. Either way the handle ends COMPLETED,
  // FAILED or CANCELED and its waiters wake. An ABORTED upload starts anew
  // with a new handle.
  [[nodiscard]] std::shared_ptr<TransferHandle> RetryUpload(const std::string& fileName,
                                                            const std::shared_ptr<TransferHandle>& retryHandle);
  [[nodiscard]] std::shared_ptr<TransferHandle> RetryUpload(const std::shared_ptr<std::iostream>& stream,
                                                            const std::shared_ptr<TransferHandle>& retryHandle);
  void AbortMultipartUpload(const std::shared_ptr<TransferHandle>& inProgressHandle);
  [[nodiscard]] bool MultipartUploadSupported(uint64_t length) const;

  // Every regular file below directory as prefix + "/" + its relative path;
  // each upload started goes to transferInitiatedCallback, which must be set.
  void UploadDirectory(const std::string& directory, const std::string& bucketName, const std::string& prefix,
                       const std::map<std::string, std::string>& metadata);

  // Configuration helpers and callback triggers.
  [[nodiscard]] bool HasEncryption() const { return !m_transferConfig.encryptionMode.empty(); }
  [[nodiscard]] bool HasEncryptionKey() const { return !m_transferConfig.encryptionKey.empty(); }
  [[nodiscard]] bool HasEncryptionKeyMd5() const { return !m_transferConfig.encryptionKeyMd5.empty(); }
  [[nodiscard]] ServerSideEncryption DecodeEncryptionMode() const;
  [[nodiscard]] TransferStatus DetermineIfFailedOrCanceled(const TransferHandle& handle) const;
  void TriggerUploadProgressCallback(const std::shared_ptr<const TransferHandle>& handle) const;
  void TriggerDownloadProgressCallback(const std::shared_ptr<const TransferHandle>& handle) const;
  void TriggerTransferStatusUpdatedCallback(const std::shared_ptr<const TransferHandle>& handle) const;
  void TriggerErrorCallback(const std::shared_ptr<TransferHandle>& handle,
                            const TransferError& error);

  [[nodiscard]] const TransferManagerConfiguration& GetConfiguration() const { return m_transferConfig; }
  [[nodiscard]] size_t BufferCount() const { return m_bufferCount; }
  // Free pool buffers, for tests and diagnostics.
  [[nodiscard]] size_t FreeBufferCount() { return m_bufferManager.FreeCount(); }
  // Test seam: runs on the file or stream upload task once it has sent or
  // given up every part, before it decides whether to finish the upload
  // itself. Set before any upload starts.
  void SetPartsSentHookForTesting(std::function<void(const TransferHandle&)> hook) {
    m_partsSentHook = std::move(hook);
  }

  void SetDebug(bool on) { m_debug = on; }
  [[nodiscard]] bool DebugEnabled() const { return m_debug; }

 private:
  explicit TransferManager(const TransferManagerConfiguration& config);
  struct Access;

  void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Sends one asynchronous request whose response goes to the manager's
  // handler on a client thread, the manager kept alive until then. A request
  // the client cannot start (its executor is shutting down) is answered at
  // once with an error, so no part waits for a response that never comes.
  template <typename Req, typename R>
  void SendAsync(bool (infra::s3::Client::*call)(const Req&, infra::s3::CompletionHandler<Req, R>,
                                                 infra::s3::ContextPtr) const,
                 const Req& request,
                 void (TransferManager::*handler)(const Req&, const infra::s3::Outcome<R>&, const CallerContext&),
                 const CallerContext& context) {
    auto self = shared_from_this();
    const bool sent = ((*m_transferConfig.s3Client).*call)(
        request,
        [self, handler](const infra::s3::Client&, const Req& req, const infra::s3::Outcome<R>& outcome,
                        const CallerContext& ctx) { ((*self).*handler)(req, outcome, ctx); },
        context);
    if (!sent) {
      ((*this).*handler)(request,
                         TransferError(infra::s3::ErrorType::kInternalFailure, "RequestNotSent",
                                       "The request could not be started", false),
                         context);
    }
  }

  // Downloads.
  void DoDownload(const std::shared_ptr<TransferHandle>& handle, uint64_t rangeBegin, uint64_t rangeEnd);
  [[nodiscard]] bool InitializePartsForDownload(const std::shared_ptr<TransferHandle>& handle, uint64_t rangeBegin,
                                                uint64_t rangeEnd);
  void DoSinglePartDownload(const std::shared_ptr<TransferHandle>& handle);
  void HandleGetObjectResponse(const infra::s3::GetObjectRequest& request,
                               const infra::s3::Outcome<infra::s3::GetObjectResult>& outcome,
                               const CallerContext& context);
  [[nodiscard]] infra::s3::CustomerKey ReadCustomerKey() const;
  void SubmitOrFail(const std::shared_ptr<TransferHandle>& handle, std::function<void()> task);

  // Directory download.
  void SendListing(const infra::s3::ListObjectsV2Request& request, const CallerContext& context);
  void HandleListObjectsResponse(const infra::s3::ListObjectsV2Request& request,
                                 const infra::s3::Outcome<infra::s3::ListObjectsV2Result>& outcome,
                                 const CallerContext& context);

  // Uploads.
  void DoMultiPartUploadStreaming(const std::shared_ptr<TransferHandle>& handle);
  [[nodiscard]] bool CreateMultipartUploadFor(const std::shared_ptr<TransferHandle>& handle);
  void StartUploadPart(const std::shared_ptr<TransferHandle>& handle, const PartPointer& part, PartBuffer* buffer);
  void HandleUploadPartResponse(const infra::s3::UploadPartRequest& request,
                                const infra::s3::Outcome<infra::s3::UploadPartResult>& outcome,
                                const CallerContext& context);
  void CompleteOrFinish(const std::shared_ptr<TransferHandle>& handle);
  // Finishes an upload that stopped sending (cancel, no buffer, a short
  // read) once nothing is queued or in flight; one caller wins.
  // attempt: the handle's attempt the caller belongs to.
  void FinishStoppedUpload(const std::shared_ptr<TransferHandle>& handle, uint32_t attempt);
  [[nodiscard]] std::shared_ptr<TransferHandle> CreateUploadFileHandle(
      std::istream* fileStream, const std::string& bucketName, const std::string& keyName,
      const std::string& contentType, const std::map<std::string, std::string>& metadata,
      const CallerContext& context, const std::string& fileName);
  std::shared_ptr<TransferHandle> SubmitUpload(const std::shared_ptr<TransferHandle>& handle,
                                               const std::shared_ptr<std::iostream>& fileStream);
  void DoMultiPartUpload(const std::shared_ptr<std::istream>& streamToPut,
                         const std::shared_ptr<TransferHandle>& handle);
  void DoSinglePartUpload(const std::shared_ptr<std::istream>& streamToPut,
                          const std::shared_ptr<TransferHandle>& handle);
  void HandlePutObjectResponse(const infra::s3::PutObjectRequest& request,
                               const infra::s3::Outcome<infra::s3::PutObjectResult>& outcome,
                               const CallerContext& context);
  void WaitForCancellationAndAbortUpload(const std::shared_ptr<TransferHandle>& handle);
  [[nodiscard]] bool AbortOnServer(const std::shared_ptr<TransferHandle>& handle);

  bool m_debug = false;
  PartBufferPool m_bufferManager;
  TransferManagerConfiguration m_transferConfig;
  size_t m_bufferCount = 0;
  std::function<void(const TransferHandle&)> m_partsSentHook;
};

}  // namespace Transfer
}  // namespace Aws
