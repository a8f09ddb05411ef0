/*
 * Keeps the bookkeeping of one transfer: its status, the four part maps, byte counters, a download
 * stream made on first use, and the streaming hand-overs in both directions. Parts move between
 * the maps under the parts lock, usually queued, then pending, then completed or failed, and a
 * failed part goes back to queued for a retry. Status has its own lock; moving to a finished
 * status wakes WaitUntilFinished, whose test also reads the part maps, so the status lock is taken
 * before the parts lock. A streaming upload feeds parts in through StreamUlWrite, which bumps a
 * notification counter that UlStreamingWaitForData sleeps on. The finish of each attempt is
 * guarded by a compare-and-swap on a word that pairs the attempt number with a lock bit.
 */
#include "object_transfer/transfer_handle.h"

#include <cstdarg>
#include <cstring>

#include "infra/util/vardex_exception.h"
#include "object_transfer/internal/trace.h"

namespace Aws {
namespace Transfer {

using internal::CurrentThreadId;

// RESERVED counts as finished; NOT_STARTED, IN_PROGRESS and any value outside the enumerators fall
// to the default and are not finished.
bool IsFinishedStatus(TransferStatus status) {
  switch (status) {
    case TransferStatus::RESERVED:
    case TransferStatus::CANCELED:
    case TransferStatus::FAILED:
    case TransferStatus::COMPLETED:
    case TransferStatus::ABORTED:
      return true;
    default:
      return false;
  }
}

namespace {

// Allocated on first use and never deleted, one hook shared by every handle; it starts empty, so
// the callers' test of it is false until a test sets one.
std::function<void(const TransferHandle&, TransferHandle::RaceStep)>& RaceHook() {
  static auto* const hook = new std::function<void(const TransferHandle&, TransferHandle::RaceStep)>;
  return *hook;
}

}  // namespace

// Only moves between two finished states are restricted: COMPLETED to FAILED or COMPLETED to
// COMPLETED is refused, CANCELED to ABORTED is allowed, and FAILED to IN_PROGRESS is allowed
// because a finished source alone is not enough to refuse.
bool IsTransitionAllowed(TransferStatus from, TransferStatus to) {
  if (IsFinishedStatus(from) && IsFinishedStatus(to)) {
    return from == TransferStatus::CANCELED && to == TransferStatus::ABORTED;
  }
  return true;
}

PartState::PartState() = default;

PartState::PartState(int32_t partId, uint64_t bestProgressInBytes, uint64_t sizeInBytes, bool lastPart)
    : m_partId(partId), m_bestProgressInBytes(bestProgressInBytes), m_sizeInBytes(sizeInBytes), m_lastPart(lastPart) {}

// Example: best 100 from an earlier attempt, current reset to 0; 60 bytes bring current to 60 and
// add nothing, 50 more bring it to 110, add 10 to the handle and raise best to 110.
void PartState::OnDataTransferred(int64_t amount, const std::shared_ptr<TransferHandle>& handle) {
  m_currentProgressInBytes += static_cast<uint64_t>(amount);
  if (m_currentProgressInBytes > m_bestProgressInBytes) {
    handle->UpdateBytesTransferred(m_currentProgressInBytes - m_bestProgressInBytes);
    m_bestProgressInBytes = m_currentProgressInBytes;
  }
}

// Tops the current attempt up to the part's size: with size 500 and current 200, 300 bytes are
// passed on, of which only the amount above the best progress reaches the handle; at or above the
// size nothing happens.
void PartState::OnDataTransferredInFull(const std::shared_ptr<TransferHandle>& handle) {
  if (m_currentProgressInBytes < m_sizeInBytes) {
    OnDataTransferred(static_cast<int64_t>(m_sizeInBytes - m_currentProgressInBytes), handle);
  }
}

TransferHandle::TransferHandle(const std::string& bucketName, const std::string& keyName, uint64_t totalSize,
                               const std::string& targetFilePath)
    : m_direction(TransferDirection::UPLOAD), m_bucket(bucketName), m_key(keyName), m_fileName(targetFilePath) {
  // Only this constructor knows the size up front; the download constructors leave the total at 0.
  m_bytesTotalSize.store(totalSize);
}

TransferHandle::TransferHandle(const std::string& bucketName, const std::string& keyName,
                               const std::string& targetFilePath)
    : m_direction(TransferDirection::DOWNLOAD), m_bucket(bucketName), m_key(keyName), m_fileName(targetFilePath) {}

TransferHandle::TransferHandle(const std::string& bucketName, const std::string& keyName,
                               CreateDownloadStreamCallback createDownloadStreamFn, const std::string& targetFilePath)
    : m_direction(TransferDirection::DOWNLOAD),
      m_bucket(bucketName),
      m_key(keyName),
      m_fileName(targetFilePath),
      m_createDownloadStreamFn(std::move(createDownloadStreamFn)) {}

TransferHandle::TransferHandle(const std::string& bucketName, const std::string& keyName,
                               DownloadBufferCallback bufferFn)
    : m_direction(TransferDirection::DOWNLOAD), m_bucket(bucketName), m_key(keyName), m_dlBufferFn(std::move(bufferFn)) {}

TransferHandle::TransferHandle(const std::string& bucketName, const std::string& keyName, PartBufferPool& bufferPool)
    : m_direction(TransferDirection::UPLOAD), m_bucket(bucketName), m_key(keyName), m_ulBufferMgr(&bufferPool) {}

// Flushes and deletes the download stream if one was ever made; otherwise does nothing.
TransferHandle::~TransferHandle() { CleanupDownloadStream(); }

void TransferHandle::Trace(const char* format, ...) const {
  // The switch is tested before the argument list is opened, so a silent handle does no
  // formatting.
  if (!m_debug) return;
  va_list args;
  va_start(args, format);
  internal::VTrace(format, args);
  va_end(args);
}

void TransferHandle::AddQueuedPart(const PartPointer& part) {
  infra::MutexLock lock(m_partsLock);
  // A retry of the part starts its current progress from 0; the pending and completed maps are
  // left alone.
  part->Reset();
  m_failedParts.erase(part->GetPartId());
  m_queuedParts[part->GetPartId()] = part;
}

void TransferHandle::AddPendingPart(const PartPointer& part) {
  infra::MutexLock lock(m_partsLock);
  // Unconditional, unlike ClaimQueuedPart: a part that is not queued still becomes pending.
  m_queuedParts.erase(part->GetPartId());
  m_pendingParts[part->GetPartId()] = part;
}

bool TransferHandle::ClaimQueuedPart(const PartPointer& part) {
  infra::MutexLock lock(m_partsLock);
  // erase reports 0 when the part is not queued, so of two concurrent claimers only the first
  // moves it.
  if (m_queuedParts.erase(part->GetPartId()) == 0) return false;
  m_pendingParts[part->GetPartId()] = part;
  return true;
}

void TransferHandle::ChangePartToCompleted(const PartPointer& part, const std::string& eTag) {
  infra::MutexLock lock(m_partsLock);
  // The failed map is searched only when the part was not pending, that is when a success arrives
  // for a part already moved to failed; the queued map is not touched.
  if (m_pendingParts.erase(part->GetPartId()) == 0) m_failedParts.erase(part->GetPartId());
  part->SetETag(eTag);
  // The last part's ETag is also recorded as the object's "ETag" metadata entry.
  if (part->IsLastPart()) m_metadata["ETag"] = eTag;
  m_completedParts[part->GetPartId()] = part;
}

void TransferHandle::ChangePartToFailed(const PartPointer& part) {
  // Both hook calls run outside the parts lock, so a test hook may block or call back into the
  // handle without deadlocking on it.
  if (RaceHook()) RaceHook()(*this, RaceStep::kPartFailing);
  {
    infra::MutexLock lock(m_partsLock);
    // Clears the current progress so the retry's OnDataTransferred counts from 0 against the best
    // progress that is kept.
    part->Reset();
    m_pendingParts.erase(part->GetPartId());
    m_queuedParts.erase(part->GetPartId());
    m_failedParts[part->GetPartId()] = part;
  }
  if (RaceHook()) RaceHook()(*this, RaceStep::kPartFailed);
}

PartStateMap TransferHandle::GetQueuedParts() const {
  infra::MutexLock lock(m_partsLock);
  // Copies the map under the lock; the copy shares the part objects with the handle.
  return m_queuedParts;
}

PartStateMap TransferHandle::GetPendingParts() const {
  infra::MutexLock lock(m_partsLock);
  return m_pendingParts;
}

PartStateMap TransferHandle::GetFailedParts() const {
  infra::MutexLock lock(m_partsLock);
  return m_failedParts;
}

PartStateMap TransferHandle::GetCompletedParts() const {
  infra::MutexLock lock(m_partsLock);
  return m_completedParts;
}

bool TransferHandle::HasQueuedParts() const {
  infra::MutexLock lock(m_partsLock);
  return !m_queuedParts.empty();
}

bool TransferHandle::HasPendingParts() const {
  infra::MutexLock lock(m_partsLock);
  return !m_pendingParts.empty();
}

bool TransferHandle::HasFailedParts() const {
  infra::MutexLock lock(m_partsLock);
  return !m_failedParts.empty();
}

bool TransferHandle::HasParts() const {
  infra::MutexLock lock(m_partsLock);
  return !m_queuedParts.empty() || !m_pendingParts.empty() || !m_failedParts.empty() || !m_completedParts.empty();
}

void TransferHandle::GetAllPartsTransactional(PartStateMap& queued, PartStateMap& pending, PartStateMap& failed,
                                              PartStateMap& completed) const {
  // The end-of-stream flag is read and discarded.
  bool eof = false;
  GetAllPartsTransactional(queued, pending, failed, completed, eof);
}

void TransferHandle::GetAllPartsTransactional(PartStateMap& queued, PartStateMap& pending, PartStateMap& failed,
                                              PartStateMap& completed, bool& uploadEof) const {
  infra::MutexLock lock(m_partsLock);
  queued = m_queuedParts;
  pending = m_pendingParts;
  failed = m_failedParts;
  completed = m_completedParts;
  uploadEof = m_ulEof;
}

TransferStatus TransferHandle::GetStatus() const {
  infra::MutexLock lock(m_statusLock);
  return m_status;
}

void TransferHandle::UpdateStatus(TransferStatus value) {
  const int v = static_cast<int>(value);
  // Traced before the lock, so the line appears even when the transition is then refused.
  Trace("[%d] THDL %s: update to status %d\n", CurrentThreadId(), m_key.c_str(), v);
  infra::MutexLock lock(m_statusLock);
  // A refused transition is dropped silently, with no error and no wake-up.
  if (IsTransitionAllowed(m_status, value)) {
    m_status = value;
    if (IsFinishedStatus(value)) {
      // Entering COMPLETED deletes the download stream while the status lock is held; the stream
      // lock comes last, as the lock order requires.
      if (value == TransferStatus::COMPLETED) CleanupDownloadStream();
      // Released before the wake-up; each woken waiter re-reads the status under the lock in its
      // predicate.
      lock.Unlock();
      Trace("[%d] THDL %s: signal finished\n", CurrentThreadId(), m_key.c_str());
      m_waitUntilFinishedSignal.NotifyAll();
      Trace("[%d] THDL %s: update to status %d (done)\n", CurrentThreadId(), m_key.c_str(), v);
      return;
    }
  }
  // Non-finished statuses, and refused ones, wake nobody.
  Trace("[%d] THDL %s: update to status %d (done)\n", CurrentThreadId(), m_key.c_str(), v);
}

void TransferHandle::WaitUntilFinished() const {
  Trace("[%d] THDL %s: wait finished enter\n", CurrentThreadId(), m_key.c_str());
  infra::MutexLock lock(m_statusLock);
  // The predicate runs with the status lock held and takes the parts lock through HasPendingParts,
  // in status-then-parts order. Moving a part to completed or failed does not notify, so a waiter
  // that saw a pending part needs StreamDlNotify or another finished UpdateStatus to test again.
  m_waitUntilFinishedSignal.Wait(m_statusLock, [&]() REQUIRES(m_statusLock) {
    const bool finished = IsFinishedStatus(m_status);
    const bool pending = HasPendingParts();
    if (finished && !pending) return true;
    Trace("[%d] THDL %s: wait finished, isfinished=%d pendingparts=%d\n", CurrentThreadId(), m_key.c_str(),
          finished ? 1 : 0, pending ? 1 : 0);
    return false;
  });
  Trace("[%d] THDL %s: wait finished done\n", CurrentThreadId(), m_key.c_str());
}

void TransferHandle::StreamDlNotify() const {
  // Passing through the status lock orders this wake-up after any waiter's
  // test: a waiter that has just seen a pending part is asleep before the
  // notify, so the wake-up is never lost between its test and its wait.
  { infra::MutexLock lock(m_statusLock); }
  m_waitUntilFinishedSignal.NotifyAll();
}

void TransferHandle::InjectFault(int32_t partNumber, int32_t count) {
  infra::MutexLock lock(m_faultLock);
  // A new count replaces any earlier one for the part.
  m_faults[partNumber] = count;
}

bool TransferHandle::InjectedFault(int32_t partNumber) {
  infra::MutexLock lock(m_faultLock);
  auto it = m_faults.find(partNumber);
  if (it == m_faults.end()) return false;
  // Only a positive count is lowered: 2 answers true, true, then false once the entry is erased; 0
  // is erased on the first call; a negative count never reaches 0 and stays.
  if (it->second > 0) --it->second;
  if (it->second == 0) {
    m_faults.erase(it);
    Trace("[%d] THDL %s: inject fault for part %d, last\n", CurrentThreadId(), m_key.c_str(), partNumber);
  } else {
    Trace("[%d] THDL %s: inject fault for part %d, left=%d\n", CurrentThreadId(), m_key.c_str(), partNumber,
          it->second);
  }
  return true;
}

bool TransferHandle::WritePartToDownloadStream(const unsigned char* data, size_t size, size_t offset) {
  infra::MutexLock lock(m_downloadStreamLock);
  // The stream is made under the stream lock on first use, so concurrent first writers share one
  // stream; a missing factory or a null result gives false.
  if (m_downloadStream == nullptr) {
    if (!m_createDownloadStreamFn) return false;
    m_downloadStream = m_createDownloadStreamFn();
    if (m_downloadStream == nullptr) return false;
  }
  // A stream already in a failed state is not written again.
  if (!m_downloadStream->good()) return false;
  // Each part seeks to its own offset, so parts may be written in any order.
  m_downloadStream->seekp(static_cast<std::streamoff>(offset));
  m_downloadStream->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  m_downloadStream->flush();
  // good() after the flush reports a failed seek, write or flush.
  return m_downloadStream->good();
}

void TransferHandle::CleanupDownloadStream() {
  infra::MutexLock lock(m_downloadStreamLock);
  // Set to null after deletion, so a second call and the destructor do nothing.
  if (m_downloadStream == nullptr) return;
  m_downloadStream->flush();
  delete m_downloadStream;
  m_downloadStream = nullptr;
}

void TransferHandle::StreamDlBufferCallback(const PartPointer& part) {
  // One hand-over at a time, and the last flag goes with the one that
  // completes the set: a part that finished earlier but reaches this point
  // later is still handed over before the end.
  infra::MutexLock handOver(m_handOverLock);
  bool last = false;
  PartBuffer* buffer = nullptr;
  {
    infra::MutexLock lock(m_partsLock);
    // The counter includes this call, so with 3 completed parts the third hand-over sees 3 == 3
    // and, if nothing is queued, pending or failed and all bytes are in, passes last as true;
    // earlier ones pass false.
    ++m_partsHandedOver;
    last = m_queuedParts.empty() && m_pendingParts.empty() && m_failedParts.empty() &&
           m_partsHandedOver == m_completedParts.size() && GetBytesTransferred() == GetBytesTotalSize();
    buffer = part->GetDownloadBuffer();
    // The slot is cleared under the parts lock before the callback, so the buffer leaves the part
    // and is held by the callback alone.
    part->SetDownloadBuffer(nullptr);
  }
  VARDEX_ASSERT(m_dlBufferFn);
  // Runs outside the parts lock but still under the hand-over lock, so the callback may read the
  // part maps.
  m_dlBufferFn(*this, part->GetPartId(), buffer, static_cast<size_t>(part->GetSizeInBytes()), last);
}

void TransferHandle::StreamUlWrite(int partNumber, const unsigned char* data, size_t size, bool eof) {
  VARDEX_ASSERT(m_ulBufferMgr != nullptr);
  // A null buffer is allowed only as a bare end mark: eof set and size 0.
  if (data == nullptr) {
    Trace("THDL %s: ULS part %d eof=%d buffer %p\n", m_key.c_str(), partNumber, eof ? 1 : 0,
          static_cast<const void*>(data));
    VARDEX_ASSERT(eof);
    VARDEX_ASSERT(size == 0);
  }
  // Blocks while every pool buffer is lent, so the writer waits for sent parts to give theirs
  // back.
  PartBuffer* tbuf = m_ulBufferMgr->Acquire();
  // The pool answers nothing only after a streaming cancel, when the caller no
  // longer writes; the part is dropped.
  if (tbuf == nullptr) return;
  const size_t bufsize = size;
  if (bufsize > tbuf->GetLength()) m_ulBufferMgr->Release(tbuf);  // refused below: the pool keeps its buffer
  VARDEX_ASSERT(bufsize <= tbuf->GetLength());
  // Skipped for size 0, so a null end-mark buffer is never read.
  if (size > 0) std::memcpy(tbuf->GetUnderlyingData(), data, size);
  Trace("THDL %s: ULS part %d, %luB eof=%d buffer %p\n", m_key.c_str(), partNumber, static_cast<unsigned long>(size),
        eof ? 1 : 0, static_cast<void*>(tbuf));
  // The part's size is the bytes written, which may be less than the buffer; it is never flagged
  // last here.
  auto part = std::make_shared<PartState>(partNumber, 0, size, false);
  part->SetStreamingBuffer(tbuf);
  // Part numbers count from 1: with 8-byte buffers, part 3 begins at byte 16.
  part->SetRangeBegin(static_cast<uint64_t>(partNumber - 1) * tbuf->GetLength());
  {
    // The final part and the end mark become visible together, so a response
    // handler never sees the end mark without its part, nor the part without it.
    infra::MutexLock lock(m_partsLock);
    part->Reset();
    m_failedParts.erase(partNumber);
    m_queuedParts[partNumber] = part;
    // fetch_add returns the count before this write, so with 10 bytes accepted earlier and size 5,
    // accepted is 15; at the end mark that becomes the total size.
    const uint64_t accepted = m_ulBytesAccepted.fetch_add(size) + size;
    if (eof) {
      m_ulEof = true;
      SetBytesTotalSize(accepted);
    }
    // The notify and the counter change happen under the parts lock, the same lock the waiter
    // tests them under, so a waiter cannot miss them.
    m_ulDataSignal.NotifyAll();
    ++m_ulNotifications;
  }
}

void TransferHandle::StreamUlNotify() {
  infra::MutexLock lock(m_partsLock);
  // Changes the counter without adding a part, which is enough to end the wait in
  // UlStreamingWaitForData, which then tests again.
  ++m_ulNotifications;
  m_ulDataSignal.NotifyAll();
}

bool TransferHandle::UlStreamingEof() const {
  infra::MutexLock lock(m_partsLock);
  return m_ulEof;
}

// Takes the status lock through GetStatus; no parts lock is held.
bool TransferHandle::UlStreamingFinished() const { return IsFinishedStatus(GetStatus()); }

bool TransferHandle::UploadCompleteLocked() const {
  // Completed parts are not looked at; completion needs the end mark and nothing left queued,
  // pending or failed.
  return m_pendingParts.empty() && m_queuedParts.empty() && m_failedParts.empty() && m_ulEof;
}

bool TransferHandle::UlStreamingCompleted() const {
  infra::MutexLock lock(m_partsLock);
  const bool complete = UploadCompleteLocked();
  Trace("THDL %s: UlStreamingCompleted p=%lu, q=%lu, f=%lu, eof=%d -> %d\n", m_key.c_str(),
        static_cast<unsigned long>(m_pendingParts.size()), static_cast<unsigned long>(m_queuedParts.size()),
        static_cast<unsigned long>(m_failedParts.size()), m_ulEof ? 1 : 0, complete ? 1 : 0);
  return complete;
}

bool TransferHandle::UlStreamingWaitForData() {
  // Returns true to stop (cancelled or finished) or when everything is sent, false when queued
  // parts are waiting to be sent, and otherwise sleeps and tests again.
  for (;;) {
    // Tested before the parts lock is taken, since UlStreamingFinished takes the status lock,
    // which must not follow the parts lock.
    const bool shouldContinue = ShouldContinue();
    const bool finished = UlStreamingFinished();
    if (!shouldContinue || finished) {
      Trace("THDL %s: UlStreamingWaitForData1 shouldcontinue=%d, ulsfinished=%d -> true\n", m_key.c_str(),
            shouldContinue ? 1 : 0, finished ? 1 : 0);
      return true;
    }
    infra::MutexLock lock(m_partsLock);
    const bool complete = UploadCompleteLocked();
    Trace("THDL %s: UlStreamingWaitForData2 p=%lu q=%lu f=%lu uleof=%d -> %d\n", m_key.c_str(),
          static_cast<unsigned long>(m_pendingParts.size()), static_cast<unsigned long>(m_queuedParts.size()),
          static_cast<unsigned long>(m_failedParts.size()), m_ulEof ? 1 : 0, complete ? 1 : 0);
    if (complete) return true;
    if (!m_queuedParts.empty()) {
      Trace("THDL %s: UlStreamingWaitForData3: queued parts\n", m_key.c_str());
      return false;
    }
    Trace("THDL %s: UlStreamingWaitForData3: wait\n", m_key.c_str());
    // A cancel between the test at the top and this point has already
    // counted its notification; the flag itself ends the wait then.
    const uint64_t seen = m_ulNotifications;
    // Wakes on any change of the counter since the snapshot, which was taken under the same lock,
    // or on a cancel.
    m_ulDataSignal.Wait(m_partsLock,
                        [&]() REQUIRES(m_partsLock) { return m_ulNotifications != seen || !ShouldContinue(); });
  }
}

void TransferHandle::Cancel() {
  // Set before the notify, so the woken waiter's predicate sees ShouldContinue as false.
  m_cancel.store(true);
  // The upload task of a streaming upload sleeps until told of new data; a
  // cancel must wake it too, or a cancelled upload with nothing in flight
  // would never end.
  if (IsUlStreaming()) StreamUlNotify();
}

void TransferHandle::SetRaceHookForTesting(std::function<void(const TransferHandle&, RaceStep)> hook) {
  // Replaces the one process-wide hook; the assignment takes no lock.
  RaceHook() = std::move(hook);
}

bool TransferHandle::LockForCompletion(uint32_t attempt) {
  if (RaceHook()) RaceHook()(*this, RaceStep::kCompletionLock);
  // The word holds the attempt in its high 32 bits and the lock bit at 1. For attempt 2, the free
  // word 0x200000000 becomes 0x200000001 and the first caller gets true; a second caller sees the
  // bit set and gets false; a caller of attempt 1 expects 0x100000000, which no longer matches,
  // and gets false.
  const uint64_t free = static_cast<uint64_t>(attempt) << 32;
  uint64_t expected = free;
  const bool locked = m_completionWord.compare_exchange_strong(expected, free | 1);
  // On failure the exchange leaves the current word in expected, which is the value the trace
  // prints.
  Trace("[%d] THDL %s: LockForCompletion(%u) word=%llx -> %d\n", CurrentThreadId(), m_key.c_str(), attempt,
        static_cast<unsigned long long>(expected), locked ? 1 : 0);
  return locked;
}

}  // namespace Transfer
}  // namespace Aws
