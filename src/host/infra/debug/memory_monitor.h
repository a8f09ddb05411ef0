// MemoryMonitor: at every watchdog poll reads free system memory
// (MemFree + Buffers + Cached of /proc/meminfo) and the process's resident
// size (VmRSS of /proc/self/status), keeps the peak resident size, and
// reports a fault when free memory falls below the threshold or the peak
// rises above the limit (low memory is tested first).
//
// After a fault, DumpDiagnostics adds the process list to the diagnostics
// when asked to at construction. The memory statistics line is written by the
// constructor only (Log is not the periodic virtual Log).
//
// Thread safety: checks run on the watchdog thread; DumpHangInfo and
// DumpDiagnostics may run on other threads; one mutex guards all figures.
#pragma once

#include <cstdint>
#include <string>

#include "infra/debug/monitor_base.h"
#include "infra/public/mutex.h"

class MemoryMonitor : public MonitorBase {
 public:
  MemoryMonitor(uint32_t pollInterval, uint64_t freeMemThreshBytes, uint64_t maxMemThreshBytes, bool dumpProcesses);
  // Test seam: read the figures from other files than /proc/meminfo and
  // /proc/self/status.
  MemoryMonitor(uint32_t pollInterval, uint64_t freeMemThreshBytes, uint64_t maxMemThreshBytes, bool dumpProcesses,
                std::string memInfoFile, std::string procStatusFile);
  ~MemoryMonitor() override;

  // True when both files were read and every field found.
  [[nodiscard]] bool UpdateMemInfo();
  void UpdateMetrics();
  [[nodiscard]] bool DetectFault(uint32_t seconds) override;
  // The memory statistics line. It is not the periodic virtual Log (that one,
  // the base's, writes nothing for this monitor); the constructor writes it.
  using MonitorBase::Log;
  void Log();
  void DumpDiagnostics() override;
  void DumpHangInfo(std::ostream& os) override;

  uint64_t FreeMemKB() const;
  uint64_t MaxUsedMemKB() const;

 private:
  bool UpdateMemInfoLocked() REQUIRES(m_memMutex);
  void UpdateMetricsLocked() REQUIRES(m_memMutex);

  mutable infra::Mutex m_memMutex;
  const uint64_t m_freeMemThreshBytes;
  const uint64_t m_maxMemThreshBytes;
  const bool m_dumpProcesses;
  const std::string m_procStatusFile;
  const std::string m_memInfoFile;
  uint64_t m_freeMemKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_usedMemKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_maxUsedMemKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_buffersKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_cachedKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_memFreeKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_memTotalKB GUARDED_BY(m_memMutex) = 0;
  uint64_t m_peakRssKB GUARDED_BY(m_memMutex) = 0;
};
