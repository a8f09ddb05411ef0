// MonitorBase: the interface of the watchdog's monitors.
//
// The watchdog thread calls, per cycle, IsAwake(elapsed) and then
// DetectFault(elapsed) of each top-level monitor; a true DetectFault leaves
// the fault's text in FaultReason(). "elapsed" is the watchdog clock (the sum
// of poll intervals waited), not wall time. Log, DumpDiagnostics and
// DumpHangInfo report; GetSysBytesReadAndReset hands the bytes the monitor read
// from /proc to the I/O monitor so they are not taken for the program's own
// input.
//
// Thread safety: checks run on the watchdog thread only. DumpHangInfo may run
// on a hang-report thread meanwhile: the fault reason is lock-protected and
// the counters it prints are atomic, so a report never sees a torn value.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "infra/public/mutex.h"

class MonitorBase {
 public:
  MonitorBase(uint32_t interval, std::string name);
  virtual ~MonitorBase();
  MonitorBase(const MonitorBase&) = delete;
  MonitorBase& operator=(const MonitorBase&) = delete;

  // True when the poll interval is 0 or divides seconds.
  [[nodiscard]] virtual bool IsAwake(uint32_t seconds) const;
  [[nodiscard]] virtual bool DetectFault(uint32_t seconds) = 0;
  virtual void Log() const;
  // Returns the bytes this monitor read from /proc since the last call (a
  // failed read leaves a negative count) and resets it.
  [[nodiscard]] virtual int64_t GetSysBytesReadAndReset();
  virtual void DumpDiagnostics();
  virtual void DumpHangInfo(std::ostream& os) = 0;

  // Reads at most 2047 bytes from the start of path into the read buffer and
  // puts a newline (and a terminating zero) behind them. Returns the byte
  // count, or a value <= 0 on failure (logged).
  [[nodiscard]] int64_t ReadFileIntoBuf(const char* path);
  // The four common lines of a monitor's hang report, each indented.
  void DumpHangBase(std::ostream& os, int32_t indent);

  const std::string& Name() const { return m_name; }
  uint32_t PollInterval() const { return m_pollInterval.load(std::memory_order_relaxed); }
  std::string FaultReason() const;

  static constexpr size_t kReadBufSize = 2048;

 protected:
  void SetFaultReason(std::string reason);
  void SetPollInterval(uint32_t s) { m_pollInterval.store(s, std::memory_order_relaxed); }
  // The text of the last ReadFileIntoBuf, always zero-terminated.
  const char* ReadBuf() const { return m_readBuf.data(); }
  void SetSysBytesRead(int64_t n) { m_sysBytesRead.store(n, std::memory_order_relaxed); }

 private:
  const std::string m_name;
  std::atomic<uint32_t> m_pollInterval;
  mutable infra::Mutex m_reasonMutex;
  std::string m_faultReason GUARDED_BY(m_reasonMutex);
  // 2047 data bytes, the newline and one more byte that stays zero, so the
  // text always ends inside the buffer.
  std::array<char, kReadBufSize + 1> m_readBuf{};
  std::atomic<int64_t> m_sysBytesRead{0};
};
