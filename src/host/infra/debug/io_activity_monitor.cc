/*
 * Watches the process's I/O byte counters. Each DetectFault reads rchar and wchar through the
 * base's read buffer and subtracts the previous totals; for reads it also subtracts the watchdog's
 * own ignorable bytes. It reports a fault when neither counter moved. Totals and deltas live in
 * four atomics, so Log and DumpHangInfo can print them from other threads. ElapsedSeconds measures
 * wall time since construction for the average rates.
 */
#include "infra/debug/io_activity_monitor.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "infra/debug/internal/log.h"

using debug_internal::LogInfo;

namespace {

// Wall-clock nanoseconds since the epoch; both the start stamp and every elapsed-time reading use
// it.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

IOActivityMonitor::IOActivityMonitor(uint32_t interval)
    : IOActivityMonitor(interval, "/proc/" + std::to_string(getpid()) + "/io") {}

IOActivityMonitor::IOActivityMonitor(uint32_t interval, std::string ioFile)
    : MonitorBase(interval, "I/O"), m_ioFile(std::move(ioFile)), m_startNs(NowNs()) {
  LogInfo("Watchdog " + Name() + " monitor created");
}

IOActivityMonitor::~IOActivityMonitor() = default;

double IOActivityMonitor::ElapsedSeconds() const { return static_cast<double>(NowNs() - m_startNs) / 1e9; }

bool IOActivityMonitor::GetIOStats(uint64_t& readBytes, uint64_t& writtenBytes) {
  readBytes = 0;
  writtenBytes = 0;
  // The byte count is recorded as this monitor's /proc read, failures included, before any
  // parsing.
  const int64_t n = ReadFileIntoBuf(m_ioFile.c_str());
  SetSysBytesRead(n);
  if (n <= 0) return false;
  char l1[8], l2[8];
  unsigned long r = 0, w = 0;
  // The file starts "rchar: <n>" then "wchar: <n>"; the labels land in 8-byte arrays and are
  // discarded, and only the two numbers are kept.
  const int items = std::sscanf(ReadBuf(), "%7s %lu %7s %lu", l1, &r, l2, &w);
  // sscanf returns EOF, a negative value, on empty input, so a negative count is logged as 0.
  if (items != 4) {
    LogInfo("WatchDog " + Name() + " " + "WARNING: Expected 4 items in " + m_ioFile + ", got " +
            std::to_string(items < 0 ? 0 : items));
    return false;
  }
  readBytes = r;
  writtenBytes = w;
  return true;
}

bool IOActivityMonitor::DetectFault(uint32_t) {
  SetFaultReason("");
  uint64_t r = 0, w = 0;
  if (!GetIOStats(r, w)) {
    LogInfo("WatchDog " + Name() + " WARNING: Disabling IO stats this iteration");
    return false;
  }
  // Reads since the last check exclude the ignorable bytes. A previous total of 1000, ignorable
  // 200 and a new total of 1500 give a read delta of 300. A counter that did not grow past the
  // base gives 0 rather than wrapping.
  const uint64_t readBase = GetStat(kReadTotal) + IgnorableBytes();
  const uint64_t readDelta = r > readBase ? r - readBase : 0;
  const uint64_t writeTotal = GetStat(kWriteTotal);
  const uint64_t writeDelta = w > writeTotal ? w - writeTotal : 0;
  // The stored totals become the base of the next check.
  m_stats[kReadDelta].store(readDelta, std::memory_order_relaxed);
  m_stats[kWriteDelta].store(writeDelta, std::memory_order_relaxed);
  m_stats[kReadTotal].store(r, std::memory_order_relaxed);
  m_stats[kWriteTotal].store(w, std::memory_order_relaxed);
  // On the first check the previous totals are 0, so any nonzero counter counts as activity.
  if (readDelta != 0 || writeDelta != 0) return false;
  const std::string reason = "No I/O activity detected for " + std::to_string(PollInterval()) + " seconds";
  SetFaultReason(reason);
  LogInfo("Watchdog " + Name() + ": " + reason);
  return true;
}

void IOActivityMonitor::WriteSize(std::ostream& os, uint64_t v) {
  // Whole MiB, truncated. 1.5 GiB gives m = 1536 and prints as 1.5 GB; 900 KiB gives m = 0 and
  // prints the raw byte count; exactly 1024 MiB stays "1024 MB".
  const double m = static_cast<double>(v >> 20);
  if (m < 1) {
    os << std::setw(7) << v << "  B";
  } else if (m > 1024) {
    os << std::setw(7) << m / 1024 << " GB";
  } else {
    os << std::setw(7) << m << " MB";
  }
}

std::string IOActivityMonitor::RateLine(const char* label, uint64_t total, uint64_t delta) const {
  std::ostringstream os;
  // The average covers the monitor's whole lifetime and uses whole MiB: 10 MiB after 4 s prints
  // "2.50 MB/s".
  const double avg = static_cast<double>(total >> 20) / ElapsedSeconds();
  os << label << Name() << ": Avg = " << std::fixed << std::setprecision(2) << std::setw(7) << avg
     << " MB/s, Delta = ";
  WriteSize(os, delta);
  // The delta is printed with two fixed decimals; precision 0 then rounds the total to a whole
  // number.
  os << ", Total = " << std::setprecision(0);
  WriteSize(os, total);
  return os.str();
}

void IOActivityMonitor::Log() const {
  LogInfo(RateLine("WatchDog Read  ", GetStat(kReadTotal), GetStat(kReadDelta)));
  LogInfo(RateLine("WatchDog Write ", GetStat(kWriteTotal), GetStat(kWriteDelta)));
}

void IOActivityMonitor::DumpHangInfo(std::ostream& os) {
  os << "      IOActivityMonitor debug: " << "\n";
  DumpHangBase(os, 8);
  os << "        number of stats monitored: " << 2 << "\n";
  os << "        READ: " << "\n";
  os << "          count: " << GetStat(kReadTotal) << " bytes " << "\n";
  os << "          delta: " << GetStat(kReadDelta) << " bytes " << "\n";
  os << "        WRITE: " << "\n";
  os << "          count: " << GetStat(kWriteTotal) << " bytes " << "\n";
  os << "          delta: " << GetStat(kWriteDelta) << " bytes " << "\n";
  os << "        Elapsed time: " << ElapsedSeconds() << " seconds" << "\n";
  // This line prints the ignorable count, not the base's sysBytesRead printed above.
  os << "        total sys bytes read: " << static_cast<int64_t>(IgnorableBytes()) << "\n";
}
