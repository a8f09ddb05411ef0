// TransferHandle: one transfer of one S3 object, upload or download, whole or
// in parts, file-backed or streaming; PartState: one part of it.
//
// Ownership: a handle is shared (std::shared_ptr) between the caller and the
// transfer manager; it lives as long as its last owner and deletes the
// download stream it made. Parts are shared too (PartPointer) and sit in at
// most one of the four part maps (queued, pending, failed, completed). A
// part's buffer slot holds a pool buffer that the handle does not own: it goes
// back to the manager's pool (see transfer_manager.h).
//
// Status: NOT_STARTED at construction; changes follow IsTransitionAllowed (a
// finished status is never overwritten by another finished status, except
// CANCELED -> ABORTED; a finished transfer may be reopened). Entering a
// finished status wakes WaitUntilFinished, which returns once the status is
// finished and no part is pending; StreamDlNotify wakes it to re-test.
//
// Locks: status lock before parts lock, never the other way; the download
// stream lock and the fault table lock are taken alone or last. No callback
// runs under any of them, except the part callback of a streaming download:
// it runs under the hand-over lock, taken before the parts lock, so parts are
// handed over one at a time and the one flagged last comes after all others.
//
// Thread safety: every member function may be called from any thread; the
// plain setters (identity strings, metadata map, context, last error,
// multipart flag) are meant for the thread that drives the transfer.
//
// Trace: with SetDebug(true) the handle prints its "THDL" trace lines on
// standard output; off at construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <iostream>

#include "infra/public/mutex.h"
#include "infra/storage/s3/s3_client.h"
#include "object_transfer/array.h"
#include "object_transfer/resource_manager.h"

namespace Aws {
namespace Transfer {

enum class TransferStatus : int32_t {
  RESERVED = 0,  // never set; counts as finished
  NOT_STARTED = 1,
  IN_PROGRESS = 2,
  CANCELED = 3,
  FAILED = 4,
  COMPLETED = 5,
  ABORTED = 6,
};

enum class TransferDirection : int32_t { UPLOAD = 0, DOWNLOAD = 1 };

// Errors of a transfer: those of the S3 requests and the manager's own.
using TransferError = infra::s3::Error;
using CallerContext = std::shared_ptr<const infra::s3::AsyncCallerContext>;

[[nodiscard]] bool IsFinishedStatus(TransferStatus status);
[[nodiscard]] bool IsTransitionAllowed(TransferStatus from, TransferStatus to);

using PartBuffer = Aws::Utils::Array<unsigned char>;
using PartBufferPool = Aws::Utils::ExclusiveOwnershipResourceManager<PartBuffer*>;

class TransferHandle;

class PartState {
 public:
  PartState();
  PartState(int32_t partId, uint64_t bestProgressInBytes, uint64_t sizeInBytes, bool lastPart);

  [[nodiscard]] int32_t GetPartId() const { return m_partId; }
  [[nodiscard]] uint64_t GetSizeInBytes() const { return m_sizeInBytes; }
  [[nodiscard]] uint64_t GetRangeBegin() const { return m_rangeBegin; }
  void SetRangeBegin(uint64_t begin) { m_rangeBegin = begin; }
  [[nodiscard]] const std::string& GetETag() const { return m_eTag; }
  void SetETag(const std::string& eTag) { m_eTag = eTag; }
  [[nodiscard]] uint64_t GetCurrentProgressInBytes() const { return m_currentProgressInBytes; }
  [[nodiscard]] uint64_t GetBestProgressInBytes() const { return m_bestProgressInBytes; }
  [[nodiscard]] bool IsLastPart() const { return m_lastPart; }

  // Both pairs read and write the one buffer slot.
  [[nodiscard]] PartBuffer* GetDownloadBuffer() const { return m_buffer.load(); }
  void SetDownloadBuffer(PartBuffer* buffer) { m_buffer.store(buffer); }
  [[nodiscard]] PartBuffer* GetStreamingBuffer() const { return m_buffer.load(); }
  void SetStreamingBuffer(PartBuffer* buffer) { m_buffer.store(buffer); }

  // The current attempt starts again from 0; the best progress stays.
  void Reset() { m_currentProgressInBytes = 0; }
  // Adds to the handle's byte count only what goes beyond the best progress
  // any attempt of this part reached, so a retried byte is counted once.
  void OnDataTransferred(int64_t amount, const std::shared_ptr<TransferHandle>& handle);
  // A request of the part succeeded: its bytes not reported as they moved
  // (the client reports no progress on sends) are counted now.
  void OnDataTransferredInFull(const std::shared_ptr<TransferHandle>& handle);

 private:
  int32_t m_partId = 0;
  std::string m_eTag;
  uint64_t m_currentProgressInBytes = 0;
  uint64_t m_bestProgressInBytes = 0;
  uint64_t m_sizeInBytes = 0;
  uint64_t m_rangeBegin = 0;
  std::atomic<PartBuffer*> m_buffer{nullptr};
  bool m_lastPart = false;
};

using PartPointer = std::shared_ptr<PartState>;
using PartStateMap = std::map<int32_t, PartPointer>;

// Builds the stream that a download to a file or a caller's stream writes into.
using CreateDownloadStreamCallback = std::function<std::iostream*()>;
// Part callback of a streaming download: (handle, part number, buffer, size, last).
using DownloadBufferCallback = std::function<void(TransferHandle&, int, PartBuffer*, size_t, bool)>;

struct DownloadConfiguration {
  std::string versionId;  // empty: the current version
};

class TransferHandle : public std::enable_shared_from_this<TransferHandle> {
 public:
  // Upload of a file or stream.
  TransferHandle(const std::string& bucketName, const std::string& keyName, uint64_t totalSize,
                 const std::string& targetFilePath = "");
  // Download into a file.
  TransferHandle(const std::string& bucketName, const std::string& keyName, const std::string& targetFilePath = "");
  // Download into a stream the function makes.
  TransferHandle(const std::string& bucketName, const std::string& keyName,
                 CreateDownloadStreamCallback createDownloadStreamFn, const std::string& targetFilePath = "");
  // Streaming download: every arrived part goes to the callback.
  TransferHandle(const std::string& bucketName, const std::string& keyName, DownloadBufferCallback bufferFn);
  // Streaming upload: parts are written from the caller's buffers into the pool's.
  TransferHandle(const std::string& bucketName, const std::string& keyName, PartBufferPool& bufferPool);
  ~TransferHandle();
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  // Part maps; each takes the parts lock for its whole body.
  void AddQueuedPart(const PartPointer& part) EXCLUDES(m_partsLock);
  void AddPendingPart(const PartPointer& part) EXCLUDES(m_partsLock);
  // Moves a queued part to the pending ones; false when it is no longer
  // queued (another upload loop of the same handle, one that a retry
  // overlapped, took it first), so each queued part is sent once.
  [[nodiscard]] bool ClaimQueuedPart(const PartPointer& part) EXCLUDES(m_partsLock);
  void ChangePartToCompleted(const PartPointer& part, const std::string& eTag) EXCLUDES(m_partsLock);
  void ChangePartToFailed(const PartPointer& part) EXCLUDES(m_partsLock);
  [[nodiscard]] PartStateMap GetQueuedParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] PartStateMap GetPendingParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] PartStateMap GetFailedParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] PartStateMap GetCompletedParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] bool HasQueuedParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] bool HasPendingParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] bool HasFailedParts() const EXCLUDES(m_partsLock);
  [[nodiscard]] bool HasParts() const EXCLUDES(m_partsLock);
  // One consistent snapshot of the four maps.
  void GetAllPartsTransactional(PartStateMap& queued, PartStateMap& pending, PartStateMap& failed,
                                PartStateMap& completed) const EXCLUDES(m_partsLock);
  // The same, with the upload end-of-stream flag read under the same lock, so
  // a response handler cannot miss an end mark set with the final part.
  void GetAllPartsTransactional(PartStateMap& queued, PartStateMap& pending, PartStateMap& failed,
                                PartStateMap& completed, bool& uploadEof) const EXCLUDES(m_partsLock);

  // Status and control.
  [[nodiscard]] TransferStatus GetStatus() const EXCLUDES(m_statusLock);
  void UpdateStatus(TransferStatus value) EXCLUDES(m_statusLock, m_partsLock);
  void WaitUntilFinished() const EXCLUDES(m_statusLock, m_partsLock);
  // Asks the transfer to stop; the operations that see it finish as CANCELED.
  void Cancel() EXCLUDES(m_partsLock);
  [[nodiscard]] bool ShouldContinue() const { return !m_cancel.load(); }
  // Starts another attempt: the cancel is cleared, and the completion lock is
  // free again for this attempt only.
  void Restart() {
    m_cancel.store(false);
    m_completionWord.store((m_completionWord.load() & kAttemptMask) + kNextAttempt);
  }
  // The attempt under way (counts Restart calls).
  [[nodiscard]] uint32_t Attempt() const { return static_cast<uint32_t>(m_completionWord.load() >> 32); }
  [[nodiscard]] bool IsDlStreaming() const { return static_cast<bool>(m_dlBufferFn); }
  [[nodiscard]] bool IsUlStreaming() const { return m_ulBufferMgr != nullptr; }

  // Byte counters.
  [[nodiscard]] uint64_t GetBytesTransferred() const { return m_bytesTransferred.load(); }
  void UpdateBytesTransferred(uint64_t amount) { m_bytesTransferred.fetch_add(amount); }
  [[nodiscard]] uint64_t GetBytesTotalSize() const { return m_bytesTotalSize.load(); }
  void SetBytesTotalSize(uint64_t value) { m_bytesTotalSize.store(value); }

  // Plain fields.
  [[nodiscard]] bool IsMultipart() const { return m_isMultipart.load(); }
  void SetIsMultipart(bool value) { m_isMultipart.store(value); }
  [[nodiscard]] const std::string& GetMultiPartId() const { return m_multipartId; }
  void SetMultipartId(const std::string& value) { m_multipartId = value; }
  [[nodiscard]] const std::string& GetBucketName() const { return m_bucket; }
  [[nodiscard]] const std::string& GetKey() const { return m_key; }
  [[nodiscard]] const std::string& GetTargetFilePath() const { return m_fileName; }
  [[nodiscard]] TransferDirection GetTransferDirection() const { return m_direction; }
  [[nodiscard]] const std::string& GetContentType() const { return m_contentType; }
  void SetContentType(const std::string& value) { m_contentType = value; }
  [[nodiscard]] const std::string& GetVersionId() const { return m_versionId; }
  void SetVersionId(const std::string& value) { m_versionId = value; }
  [[nodiscard]] const std::map<std::string, std::string>& GetMetadata() const { return m_metadata; }
  void SetMetadata(const std::map<std::string, std::string>& value) { m_metadata = value; }
  void AddMetadataEntry(const std::string& key, const std::string& value) { m_metadata[key] = value; }
  void SetContext(const CallerContext& context) { m_context = context; }
  [[nodiscard]] const CallerContext& GetContext() const { return m_context; }
  // The last error set; part responses set it from several client threads.
  [[nodiscard]] TransferError GetLastError() const EXCLUDES(m_errorLock) {
    infra::MutexLock lock(m_errorLock);
    return m_lastError;
  }
  void SetError(const TransferError& error) EXCLUDES(m_errorLock) {
    infra::MutexLock lock(m_errorLock);
    m_lastError = error;
  }
  [[nodiscard]] const CreateDownloadStreamCallback& GetCreateDownloadStreamFunction() const {
    return m_createDownloadStreamFn;
  }

  // Diagnostics and tests: the trace switch, and faults to inject. A part with
  // an entry answers InjectedFault true count times (once for 0, forever for
  // a negative count).
  void SetDebug(bool on) { m_debug = on; }
  [[nodiscard]] bool DebugEnabled() const { return m_debug; }
  void InjectFault(int32_t partNumber, int32_t count) EXCLUDES(m_faultLock);
  [[nodiscard]] bool InjectedFault(int32_t partNumber) EXCLUDES(m_faultLock);

  // The byte range a streaming download was asked for, kept for its retry.
  void SetDownloadRange(uint64_t begin, uint64_t end) {
    m_downloadRangeBegin = begin;
    m_downloadRangeEnd = end;
  }
  [[nodiscard]] uint64_t GetDownloadRangeBegin() const { return m_downloadRangeBegin; }
  [[nodiscard]] uint64_t GetDownloadRangeEnd() const { return m_downloadRangeEnd; }

  // Downloads into a file or stream.
  void ApplyDownloadConfiguration(const DownloadConfiguration& config) { SetVersionId(config.versionId); }
  // Writes one part's bytes into the download stream at the offset (the
  // stream is made on first use). False when the download stream cannot be
  // made or written.
  [[nodiscard]] bool WritePartToDownloadStream(const unsigned char* data, size_t size, size_t offset)
      EXCLUDES(m_downloadStreamLock);
  void CleanupDownloadStream() EXCLUDES(m_downloadStreamLock);

  // Streaming download.
  void StreamDlBufferCallback(const PartPointer& part) EXCLUDES(m_handOverLock, m_partsLock);
  void StreamDlNotify() const EXCLUDES(m_statusLock);

  // Streaming upload.
  void StreamUlWrite(int partNumber, const unsigned char* data, size_t size, bool eof) EXCLUDES(m_partsLock);
  void StreamUlNotify() EXCLUDES(m_partsLock);
  [[nodiscard]] bool UlStreamingEof() const EXCLUDES(m_partsLock);
  [[nodiscard]] bool UlStreamingFinished() const EXCLUDES(m_statusLock);
  [[nodiscard]] bool UlStreamingCompleted() const EXCLUDES(m_partsLock);
  [[nodiscard]] bool UlStreamingWaitForData() EXCLUDES(m_partsLock, m_statusLock);
  // True for the one caller that may finish the given attempt. A caller of
  // an attempt that has since been restarted never gets it: a late finisher
  // of a stopped attempt must not take the lock of the next one, which could
  // then never finish. Without an attempt: the one under way.
  [[nodiscard]] bool LockForCompletion(uint32_t attempt);
  [[nodiscard]] bool LockForCompletion() { return LockForCompletion(Attempt()); }
  // Test seam: runs right before and after a part is moved to failed, and at
  // the start of every completion lock, on the thread that does it. Set while
  // no transfer runs; empty to remove.
  enum class RaceStep { kPartFailing, kPartFailed, kCompletionLock };
  static void SetRaceHookForTesting(std::function<void(const TransferHandle&, RaceStep)> hook);
  [[nodiscard]] PartBufferPool* GetUploadBufferPool() const { return m_ulBufferMgr; }

  // printf-style "THDL" trace line, printed only while the switch is on.
  void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  [[nodiscard]] bool UploadCompleteLocked() const REQUIRES(m_partsLock);

  bool m_debug = false;
  std::atomic<bool> m_isMultipart{false};
  std::string m_multipartId;
  TransferDirection m_direction;
  PartStateMap m_completedParts GUARDED_BY(m_partsLock);
  PartStateMap m_pendingParts GUARDED_BY(m_partsLock);
  PartStateMap m_queuedParts GUARDED_BY(m_partsLock);
  PartStateMap m_failedParts GUARDED_BY(m_partsLock);
  std::atomic<uint64_t> m_bytesTransferred{0};
  // Attempt number (high 32 bits) and whether its completion lock is taken
  // (low bits), changed together.
  static constexpr uint64_t kAttemptMask = ~uint64_t{0} << 32;
  static constexpr uint64_t kNextAttempt = uint64_t{1} << 32;
  std::atomic<uint64_t> m_completionWord{0};
  std::atomic<uint64_t> m_bytesTotalSize{0};
  std::string m_bucket;
  std::string m_key;
  std::string m_fileName;
  std::string m_contentType;
  std::string m_versionId;
  std::map<std::string, std::string> m_metadata;
  TransferStatus m_status GUARDED_BY(m_statusLock) = TransferStatus::NOT_STARTED;
  mutable infra::Mutex m_errorLock;
  TransferError m_lastError GUARDED_BY(m_errorLock);
  std::atomic<bool> m_cancel{false};
  CallerContext m_context;
  CreateDownloadStreamCallback m_createDownloadStreamFn;
  std::iostream* m_downloadStream GUARDED_BY(m_downloadStreamLock) = nullptr;
  mutable infra::Mutex m_downloadStreamLock;
  mutable infra::Mutex m_partsLock;
  mutable infra::Mutex m_statusLock;
  mutable infra::CondVar m_waitUntilFinishedSignal;
  DownloadBufferCallback m_dlBufferFn;
  infra::Mutex m_handOverLock ACQUIRED_BEFORE(m_partsLock);
  size_t m_partsHandedOver GUARDED_BY(m_partsLock) = 0;
  uint64_t m_downloadRangeBegin = 0;
  uint64_t m_downloadRangeEnd = 0;
  PartBufferPool* m_ulBufferMgr = nullptr;
  bool m_ulEof GUARDED_BY(m_partsLock) = false;
  std::atomic<uint64_t> m_ulBytesAccepted{0};
  uint64_t m_ulNotifications GUARDED_BY(m_partsLock) = 0;
  infra::CondVar m_ulDataSignal;
  infra::Mutex m_faultLock;
  std::map<int32_t, int32_t> m_faults GUARDED_BY(m_faultLock);
};

// A part request's context: the handle and the part it belongs to.
class TransferHandleAsyncContext : public infra::s3::AsyncCallerContext {
 public:
  void SetHandle(const std::shared_ptr<TransferHandle>& handle) { m_handle = handle; }
  [[nodiscard]] std::shared_ptr<TransferHandle> GetHandle() const { return m_handle; }
  void SetPartState(const PartPointer& part) { m_partState = part; }
  [[nodiscard]] PartPointer GetPartState() const { return m_partState; }
  // The attempt of the handle the request was sent in.
  void SetAttempt(uint32_t attempt) { m_attempt = attempt; }
  [[nodiscard]] uint32_t GetAttempt() const { return m_attempt; }

 private:
  std::shared_ptr<TransferHandle> m_handle;
  PartPointer m_partState;
  uint32_t m_attempt = 0;
};

}  // namespace Transfer
}  // namespace Aws
