// IOActivityMonitor: watches the process's read and write byte counters
// (rchar and wchar of /proc/<pid>/io) and reports a fault when neither grew
// over one check period.
//
// Bytes the watchdog itself read from /proc are discounted: before each check
// the watchdog sets the ignorable count (SetIgnorableBytes); any thread may
// add to it with AddIgnorableBytes. Checks run on the watchdog thread; the
// counters are atomic so a hang report from another thread reads whole values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "infra/debug/monitor_base.h"

class IOActivityMonitor : public MonitorBase {
 public:
  explicit IOActivityMonitor(uint32_t interval);
  // Test seam: watch another counters file than /proc/<pid>/io.
  IOActivityMonitor(uint32_t interval, std::string ioFile);
  ~IOActivityMonitor() override;

  [[nodiscard]] bool DetectFault(uint32_t seconds) override;
  void Log() const override;
  void DumpHangInfo(std::ostream& os) override;

  // Reads rchar and wchar; false (outputs 0) when the file is unreadable or
  // does not start with the two counters.
  [[nodiscard]] bool GetIOStats(uint64_t& readBytes, uint64_t& writtenBytes);

  void SetIgnorableBytes(uint64_t n) { m_ignorableBytes.store(n, std::memory_order_relaxed); }
  void AddIgnorableBytes(uint64_t n) { m_ignorableBytes.fetch_add(n, std::memory_order_relaxed); }
  uint64_t IgnorableBytes() const { return m_ignorableBytes.load(std::memory_order_relaxed); }

  enum Stat { kReadTotal = 0, kReadDelta = 1, kWriteTotal = 2, kWriteDelta = 3 };
  uint64_t GetStat(Stat s) const { return m_stats[s].load(std::memory_order_relaxed); }

  // "<size>" as the Log lines print it: bytes below 1 MiB as "<n>  B", above
  // 1024 MiB as GiB, otherwise MiB, in a field of 7 with the stream's format.
  static void WriteSize(std::ostream& os, uint64_t v);

 private:
  const std::string m_ioFile;
  std::atomic<uint64_t> m_stats[4] = {};
  const int64_t m_startNs;
  std::atomic<uint64_t> m_ignorableBytes{0};

  double ElapsedSeconds() const;
  std::string RateLine(const char* label, uint64_t total, uint64_t delta) const;
};
