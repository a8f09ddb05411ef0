/*
 * Tracks system free memory and the process's peak resident size. Each DetectFault reads
 * /proc/meminfo and the status file under m_memMutex, recomputes the derived figures and compares
 * them, scaled from KiB to bytes, with the two byte thresholds. Every public method takes the same
 * mutex, so the Locked helpers serve callers that already hold it. A hang report or diagnostics
 * call from another thread therefore sees one consistent set of figures. The constructor fails an
 * assertion when the status file cannot be opened, and logs a first statistics line when the first
 * read succeeds.
 */
#include "infra/debug/memory_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include "infra/debug/internal/log.h"
#include "infra/debug/process_utils.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/util/vardex_exception.h"

using debug_internal::LogInfo;

namespace {

// A local file exists when it opens for reading (the file-access layer's
// rule for local paths; that layer sits above this library).
bool LocalFileExists(const std::string& path) {
  // Opening is the whole test; the descriptor is closed at once.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

MemoryMonitor::MemoryMonitor(uint32_t pollInterval, uint64_t freeMemThreshBytes, uint64_t maxMemThreshBytes,
                             bool dumpProcesses)
    : MemoryMonitor(pollInterval, freeMemThreshBytes, maxMemThreshBytes, dumpProcesses, "/proc/meminfo",
                    "/proc/self/status") {}

MemoryMonitor::MemoryMonitor(uint32_t pollInterval, uint64_t freeMemThreshBytes, uint64_t maxMemThreshBytes,
                             bool dumpProcesses, std::string memInfoFile, std::string procStatusFile)
    : MonitorBase(pollInterval, "Memory"),
      m_freeMemThreshBytes(freeMemThreshBytes),
      m_maxMemThreshBytes(maxMemThreshBytes),
      m_dumpProcesses(dumpProcesses),
      m_procStatusFile(std::move(procStatusFile)),
      m_memInfoFile(std::move(memInfoFile)) {
  if (!LocalFileExists(m_procStatusFile)) {
    // The process-status file is required; without it, construction ends in an assertion failure.
    vardex_assert_fail_("src/host/infra/debug/memory_monitor", 36, "infra::FileUtils::FileExists(m_procStatusFile)");
  }
  // Thresholds are logged in whole MiB, truncated: 1536 MiB plus 100 bytes prints "1536 MB".
  LogInfo("WatchDog " + Name() + ": monitor created - freeMemThreshBytes=" +
          std::to_string(m_freeMemThreshBytes >> 20) + " MB" +
          ", maxMemThreshBytes=" + std::to_string(m_maxMemThreshBytes >> 20) + " MB");
  // UpdateMemInfo has released m_memMutex before Log takes it again.
  if (UpdateMemInfo()) Log();
}

MemoryMonitor::~MemoryMonitor() = default;

bool MemoryMonitor::UpdateMemInfo() {
  infra::MutexLock lock(m_memMutex);
  return UpdateMemInfoLocked();
}

bool MemoryMonitor::UpdateMemInfoLocked() {
  // GetProcValues stores each field as soon as it is found. A failure part way therefore leaves
  // some raw fields updated while the derived figures keep their previous values.
  if (!GetProcValues(m_memInfoFile, {{"Buffers", &m_buffersKB},
                                     {"Cached", &m_cachedKB},
                                     {"MemFree", &m_memFreeKB},
                                     {"MemTotal", &m_memTotalKB}}))
    return false;
  uint64_t rss = 0;
  if (!GetProcValues(m_procStatusFile, {{"VmRSS", &rss}})) return false;
  // The peak only rises; a smaller resident size leaves it unchanged.
  if (rss > m_peakRssKB) m_peakRssKB = rss;
  UpdateMetricsLocked();
  return true;
}

void MemoryMonitor::UpdateMetrics() {
  infra::MutexLock lock(m_memMutex);
  UpdateMetricsLocked();
}

void MemoryMonitor::UpdateMetricsLocked() {
  // Buffers and page cache count as free: MemFree 1000, Buffers 200 and Cached 800 KiB give 2000
  // KiB free.
  m_freeMemKB = m_buffersKB + m_memFreeKB + m_cachedKB;
  m_usedMemKB = m_memTotalKB - m_freeMemKB;
  // maxUsed is the process's peak resident size, not system usage.
  m_maxUsedMemKB = m_peakRssKB;
}

bool MemoryMonitor::DetectFault(uint32_t) {
  infra::MutexLock lock(m_memMutex);
  SetFaultReason("");
  if (!UpdateMemInfoLocked()) {
    LogInfo("WatchDog " + Name() + " WARNING: Monitor disabled this iteration");
    return false;
  }
  // KiB are scaled to bytes before comparing. 500 MiB free (512000 KiB) against a 1 GiB threshold
  // faults with "(500 MB) is below minimum threshold (1024 MB)". This test runs first, so when
  // both limits are crossed only the low-memory reason is reported.
  if (m_freeMemKB * 1024 < m_freeMemThreshBytes) {
    const std::string reason = "Available free system memory (" + std::to_string(m_freeMemKB >> 10) +
                               " MB) is below minimum " + "threshold (" +
                               std::to_string(m_freeMemThreshBytes >> 20) + " MB) required by VARDEX";
    SetFaultReason(reason);
    LogInfo("WatchDog " + Name() + ": " + reason);
    return true;
  }
  // A peak resident size above the limit faults, for example a 3 GiB peak against a 2 GiB limit.
  if (m_maxUsedMemKB * 1024 > m_maxMemThreshBytes) {
    const std::string reason = "Maximum used virtual memory (" + std::to_string(m_maxUsedMemKB >> 10) +
                               " MB) is above maximum " + "VM threshold (" +
                               std::to_string(m_maxMemThreshBytes >> 20) + " MB) assigned to VARDEX";
    SetFaultReason(reason);
    LogInfo("WatchDog " + Name() + ": " + reason);
    return true;
  }
  return false;
}

void MemoryMonitor::Log() {
  infra::MutexLock lock(m_memMutex);
  LogInfo("WatchDog " + Name() + ": Used(System) = " + std::to_string(m_usedMemKB >> 10) + " MB, " +
          "Free(System) = " + std::to_string(m_freeMemKB >> 10) +
          " MB, MaxUsed(Vardex RSS) = " + std::to_string(m_maxUsedMemKB >> 10) + " MB");
}

void MemoryMonitor::DumpDiagnostics() {
  infra::MutexLock lock(m_memMutex);
  // Starts the process dump only when it was enabled at construction and the latest check left a
  // fault reason; both the check and the call happen under m_memMutex.
  if (m_dumpProcesses && !FaultReason().empty()) VardexDiagnostics::Instance().DumpProcessesThread();
}

void MemoryMonitor::DumpHangInfo(std::ostream& os) {
  infra::MutexLock lock(m_memMutex);
  // std::endl flushes after every line, so a partial report still reaches the stream.
  os << "    MemoryMonitor debug: " << std::endl;
  DumpHangBase(os, 6);
  os << "      freeMemThreshBytes: " << m_freeMemThreshBytes << std::endl;
  os << "      freeMemKB: " << m_freeMemKB << std::endl;
  os << "      usedMemKB (system): " << m_usedMemKB << std::endl;
  os << "      maxUsedMemKB (process): " << m_maxUsedMemKB << std::endl;
  os << "      memInfo: " << std::endl;
  os << "        PEAKVMEM: " << m_peakRssKB << std::endl;
  os << "        MEMTOTAL: " << m_memTotalKB << std::endl;
  os << "        MEMFREE: " << m_memFreeKB << std::endl;
  os << "        CACHED: " << m_cachedKB << std::endl;
  os << "        BUFFERS: " << m_buffersKB << std::endl;
}

uint64_t MemoryMonitor::FreeMemKB() const {
  infra::MutexLock lock(m_memMutex);
  return m_freeMemKB;
}

uint64_t MemoryMonitor::MaxUsedMemKB() const {
  infra::MutexLock lock(m_memMutex);
  return m_maxUsedMemKB;
}
