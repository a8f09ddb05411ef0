// infra::Stream: where the threads that move the parts of one object meet
// the one stage thread that consumes them.
//
// Transfer threads add finished parts in any order (AddBuffer, part numbers
// from 1); the stage thread takes them back strictly in part order
// (ReceiveBuffer) and learns which part is the last: the one with the
// highest number once some part carried the end flag. A part's record stays
// until the stage gives it back (ReturnBuffer, supplied by the subclass that
// knows where the part's memory goes).
//
// Errors: SignalError (any thread) stores the first error text, prints
// "Streaming <peer> error: <text>" and wakes the stage thread, whose
// ReceiveBuffer then answers false with part -1. The stage then asks Retry:
// up to 5 retries over the stream's whole life, backing off 1, 2, 4, 8 and
// 16 seconds (at most 30) while holding the stream's lock, so transfer
// threads wait out the back-off too; the sixth call gives up.
//
// Every add, hand-back, send and return goes into a ring of the last 100
// events, which LogDump prints for hang reports.
//
// Thread-safety: one mutex guards everything; AddBuffer and SignalError run
// on transfer threads, ReceiveBuffer, ReturnBuffer and Retry on the owning
// stage's thread. Subclasses reach the lock through Lock() / m_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "infra/public/mutex.h"

namespace infra {

class Stream {
 public:
  struct bufdesc {
    int part = 0;
    void* data = nullptr;
    size_t size = 0;
  };

  // Event kinds of the log ring; kLogEof marks an end-of-stream event.
  enum LogOp : int { kLogAdd = 1, kLogRecv = 2, kLogSend = 3, kLogReturn = 4 };
  static constexpr int kLogEof = 1 << 30;
  static constexpr size_t kLogEntries = 100;

  // Error states. The stream itself only sets and tests kError; stages set
  // kCancelled when they cancel their transfer.
  enum ErrorState : int { kOk = 0, kError = 1, kCancelled = 3 };

  static constexpr int kRetryLimit = 5;
  static constexpr int kMaxBackoffS = 30;

  // Sleeps the given milliseconds; replaceable for tests.
  using Sleeper = std::function<void(int ms)>;

  Stream(const std::string& stageName, const std::string& peerName);
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Maps a stored data pointer to the address of the part's bytes.
  virtual void* GetDataPointer(void* data) { return data; }
  // The next part in order; see the file comment. Pass eof in as false.
  [[nodiscard]] virtual bool ReceiveBuffer(int& part, uint8_t*& data, size_t& size, bool& eof);
  virtual void ReturnBuffer(int part, void* data, size_t size) = 0;

  void AddBuffer(int part, void* data, size_t size, bool eof);
  void SignalError(int code, const std::string& exception, const std::string& message);
  [[nodiscard]] bool Retry();

  // Appends one event; the caller holds the stream's lock.
  void LogEntry(int op, const bufdesc& desc) REQUIRES(m_mutex);
  void LogDump(std::ostream& os);

  // ---- State under the lock ----
  [[nodiscard]] int GetErrorState();
  void SetErrorState(int state);
  [[nodiscard]] bool EofDelivered();
  [[nodiscard]] std::string LastError();
  [[nodiscard]] int RetryCount();
  // Records still held (added and not returned).
  [[nodiscard]] size_t NumRecords();

  const std::string& StageName() const { return m_stageName; }
  const std::string& PeerName() const { return m_peerName; }
  void SetPeerName(const std::string& peer) { m_peerName = peer; }

  void SetSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }

 protected:
  // Removes and returns the record of a part, logging a return event unless
  // told not to; false when there is none.
  bool TakeRecord(int part, bufdesc& out, bool logReturn = true) REQUIRES(m_mutex);
  // Part numbers of the records held, in order.
  std::vector<int> RecordedParts() REQUIRES(m_mutex);

  Mutex m_mutex;
  CondVar m_cond;

 private:
  bool TryLockFor(int ms) TRY_ACQUIRE(true, m_mutex);

  struct LogItem {
    int op = 0;
    bufdesc desc;
  };

  std::string m_stageName;
  std::string m_peerName;
  bool m_eofAdded GUARDED_BY(m_mutex) = false;
  bool m_eofDelivered GUARDED_BY(m_mutex) = false;
  int m_errorState GUARDED_BY(m_mutex) = kOk;
  int m_highestPart GUARDED_BY(m_mutex) = -1;
  int m_nextPart GUARDED_BY(m_mutex) = 1;
  std::map<int, bufdesc> m_buffers GUARDED_BY(m_mutex);
  int m_retryCount GUARDED_BY(m_mutex) = 0;
  std::string m_lastError GUARDED_BY(m_mutex);
  size_t m_ringPos GUARDED_BY(m_mutex) = 0;
  std::vector<LogItem> m_ring GUARDED_BY(m_mutex);
  Sleeper m_sleeper;
};

// A stream that also sends parts (uploads).
class UlStream : public Stream {
 public:
  using Stream::Stream;
  ~UlStream() override;
  virtual void SendBuffer(int part, const uint8_t* data, size_t size, bool eof) = 0;
};

}  // namespace infra
