/*
 * Keeps one object's parts in a map keyed by part number: AddBuffer files them from any thread and
 * ReceiveBuffer hands them to the stage thread in ascending order, waiting on the condition
 * variable for the next number or an error. SignalError and Retry move the error state between kOk
 * and kError, and every event lands in a fixed ring that LogDump prints oldest first.
 */
#include "infra/pipeline/stream.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "infra/pipeline/internal/checks.h"
#include "infra/util/thread_utils.h"

namespace infra {

using pipeline_internal::kStreamUnit;

namespace {
// A hang report waits at most this long for a stream whose lock is held
// (a back-off holds it for up to 30 s).
constexpr int kDumpLockWaitMs = 1000;
}  // namespace

Stream::Stream(const std::string& stageName, const std::string& peerName)
    : m_stageName(stageName), m_peerName(peerName), m_sleeper([](int ms) { thread_sleep_ms(ms); }) {
  MutexLock lock(m_mutex);
  // LogEntry indexes the ring by position, so all kLogEntries slots must exist before the first
  // event.
  m_ring.resize(kLogEntries);
}

Stream::~Stream() = default;

UlStream::~UlStream() = default;

void Stream::AddBuffer(int part, void* data, size_t size, bool eof) {
  MutexLock lock(m_mutex);
  // A part number may be recorded only once; the lock is dropped first so the failure path does
  // not run holding it.
  if (m_buffers.count(part) != 0) {
    lock.Unlock();
    infra_assert_fail_(kStreamUnit, 112, "bufit == m_buffers.end()", "Internal error");
  }
  const bufdesc desc{part, data, size};
  m_buffers[part] = desc;
  LogEntry(kLogAdd | (eof ? kLogEof : 0), desc);
  if (eof) m_eofAdded = true;
  m_highestPart = std::max(m_highestPart, part);
  // Only the part the stage waits for wakes it: with next part 3, adding 5 leaves it asleep and
  // adding 3 wakes it.
  if (part == m_nextPart) m_cond.NotifyAll();
}

bool Stream::ReceiveBuffer(int& part, uint8_t*& data, size_t& size, bool& eof) {
  MutexLock lock(m_mutex);
  // After the last part has been handed out, every call answers false with eof set and does not
  // wait.
  if (m_eofDelivered) {
    eof = true;
    return false;
  }
  for (;;) {
    if (m_errorState == kError) {
      part = -1;
      return false;
    }
    auto it = m_buffers.find(m_nextPart);
    if (it != m_buffers.end()) {
      const bufdesc stored = it->second;
      part = stored.part;
      data = static_cast<uint8_t*>(GetDataPointer(stored.data));
      size = stored.size;
      // The last part is the highest-numbered one once any part carried the end flag: with eof on
      // part 4 and part 3 added later, part 3 passes normally and part 4 ends the stream.
      if (m_eofAdded && m_nextPart == m_highestPart) {
        eof = true;
        m_eofDelivered = true;
        m_errorState = kOk;
      } else {
        ++m_nextPart;
      }
      LogEntry(kLogRecv | (eof ? kLogEof : 0), stored);
      return true;
    }
    // The predicate is rechecked on every wake-up; the loop then looks the part up again or
    // reports the error.
    m_cond.Wait(m_mutex, [this]() REQUIRES(m_mutex) {
      return m_errorState == kError || m_buffers.count(m_nextPart) != 0;
    });
  }
}

void Stream::SignalError(int code, const std::string& exception, const std::string& message) {
  std::string text;
  if (!message.empty()) {
    text = message + " (code " + std::to_string(code);
    if (!exception.empty()) text += ", exception " + exception;
    text += ")";
  } else if (!exception.empty()) {
    text = "Exception " + exception + " (code " + std::to_string(code) + ")";
  } else {
    text = "Unknown error (code " + std::to_string(code) + ")";
  }
  MutexLock lock(m_mutex);
  // Only the first error after a kOk state is kept and printed; later ones just keep kError and
  // wake the waiters.
  if (m_errorState == kOk) {
    m_lastError = text;
    std::cout << "Streaming " << m_peerName << " error: " << text << std::endl;
  }
  m_errorState = kError;
  m_cond.NotifyAll();
}

bool Stream::Retry() {
  MutexLock lock(m_mutex);
  const int before = m_retryCount;
  ++m_retryCount;
  if (m_retryCount > kRetryLimit) {
    std::cout << "Streaming " << m_peerName << ": too many errors, giving up" << std::endl;
    return false;
  }
  // The pause doubles with the count before this call, capped at 30 s and with the shift bounded:
  // calls 1 to 5 wait 1, 2, 4, 8 and 16 s, and the sixth gives up.
  const int backoffS = std::min(kMaxBackoffS, 1 << std::min(before, 30));
  std::cout << "Streaming " << m_peerName << ": waiting " << backoffS << "s before retrying (" << m_retryCount << "/"
            << kRetryLimit << ")" << std::endl;
  // Transfer threads that add parts or signal errors wait out the back-off.
  m_sleeper(backoffS * 1000);
  m_errorState = kOk;
  return true;
}

void Stream::LogEntry(int op, const bufdesc& desc) {
  m_ring[m_ringPos] = LogItem{op, desc};
  m_ringPos = (m_ringPos + 1) % kLogEntries;
}

bool Stream::TryLockFor(int ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (m_mutex.TryLock()) return true;
    // Polls every millisecond rather than blocking, so a hang report gives up on a lock held
    // through a back-off.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms)) return false;
    thread_sleep_ms(1);
  }
}

void Stream::LogDump(std::ostream& os) {
  std::string text = "S3 stream dump: " + m_stageName + "\n";
  if (!TryLockFor(kDumpLockWaitMs)) {
    text += "  " + m_stageName + "  (stream busy, events not shown)\n";
    os << text;
    return;
  }
  // Starting at the write position walks the ring oldest first; slots with op 0 were never
  // written.
  for (size_t i = 0; i < kLogEntries; ++i) {
    const LogItem& item = m_ring[(m_ringPos + i) % kLogEntries];
    if (item.op == 0) continue;
    const int op = item.op & ~kLogEof;
    static const char* const kLabels[] = {"add   ", "recv  ", "send  ", "return"};
    std::string line = "  " + m_stageName;
    if (op >= kLogAdd && op <= kLogReturn) {
      line += "  ";
      line += kLabels[op - 1];
    } else {
      line += "  ?" + std::to_string(op) + "?";
    }
    char nums[96];
    std::snprintf(nums, sizeof nums, " %5d, %16" PRIxPTR ", %zu", item.desc.part,
                  reinterpret_cast<uintptr_t>(item.desc.data), item.desc.size);
    line += nums;
    if ((item.op & kLogEof) != 0) line += " (eof)";
    line += "\n";
    text += line;
  }
  // The text is built under the lock but written after releasing it, so a slow output stream does
  // not hold up transfer threads.
  m_mutex.Unlock();
  os << text;
}

bool Stream::TakeRecord(int part, bufdesc& out, bool logReturn) {
  auto it = m_buffers.find(part);
  if (it == m_buffers.end()) return false;
  out = it->second;
  if (logReturn) LogEntry(kLogReturn, out);
  m_buffers.erase(it);
  return true;
}

std::vector<int> Stream::RecordedParts() {
  std::vector<int> parts;
  for (const auto& entry : m_buffers) parts.push_back(entry.first);
  return parts;
}

int Stream::GetErrorState() {
  MutexLock lock(m_mutex);
  return m_errorState;
}

void Stream::SetErrorState(int state) {
  MutexLock lock(m_mutex);
  m_errorState = state;
  m_cond.NotifyAll();
}

bool Stream::EofDelivered() {
  MutexLock lock(m_mutex);
  return m_eofDelivered;
}

std::string Stream::LastError() {
  MutexLock lock(m_mutex);
  return m_lastError;
}

int Stream::RetryCount() {
  MutexLock lock(m_mutex);
  return m_retryCount;
}

size_t Stream::NumRecords() {
  MutexLock lock(m_mutex);
  return m_buffers.size();
}

}  // namespace infra
