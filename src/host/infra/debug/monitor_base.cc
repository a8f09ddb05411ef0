/*
 * Holds what every monitor shares: the name, the poll interval, the lock-guarded fault reason, the
 * count of bytes last read from /proc, and one read buffer that ReadFileIntoBuf fills for
 * subclasses to parse.
 */
#include "infra/debug/monitor_base.h"

#include <fcntl.h>
#include <unistd.h>

#include "infra/debug/internal/log.h"

MonitorBase::MonitorBase(uint32_t interval, std::string name) : m_name(std::move(name)), m_pollInterval(interval) {}

MonitorBase::~MonitorBase() = default;

bool MonitorBase::IsAwake(uint32_t seconds) const {
  const uint32_t interval = PollInterval();
  // A zero interval means awake on every call and also avoids a modulo by zero; interval 5 wakes
  // at 10 but not at 12.
  return interval == 0 || seconds % interval == 0;
}

void MonitorBase::Log() const {}

// exchange reads and zeroes in one step, so no bytes recorded between the two are lost.
int64_t MonitorBase::GetSysBytesReadAndReset() { return m_sysBytesRead.exchange(0, std::memory_order_relaxed); }

void MonitorBase::DumpDiagnostics() {}

std::string MonitorBase::FaultReason() const {
  infra::MutexLock lock(m_reasonMutex);
  return m_faultReason;
}

void MonitorBase::SetFaultReason(std::string reason) {
  infra::MutexLock lock(m_reasonMutex);
  m_faultReason = std::move(reason);
}

int64_t MonitorBase::ReadFileIntoBuf(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    debug_internal::LogInfo("WatchDog " + m_name + " WARNING: " + path + " not found");
    return -1;
  }
  lseek(fd, 0, SEEK_SET);
  // One byte is kept free for the newline. n == 0 still returns 0, which callers treat as failure,
  // and on a read error the buffer keeps the previous text.
  const ssize_t n = read(fd, m_readBuf.data(), kReadBufSize - 1);
  if (n < 0) {
    debug_internal::LogInfo("WatchDog " + m_name + " WARNING: Zero bytes read from " + path);
    close(fd);
    return n;
  }
  m_readBuf[static_cast<size_t>(n)] = '\n';
  m_readBuf[static_cast<size_t>(n) + 1] = '\0';
  close(fd);
  return n;
}

void MonitorBase::DumpHangBase(std::ostream& os, int32_t indent) {
  // A negative indent gives no padding.
  const std::string pad(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
  os << pad << "name: " << m_name << "\n";
  os << pad << "pollInterval: " << PollInterval() << " seconds" << "\n";
  os << pad << "faultReason: " << FaultReason() << "\n";
  os << pad << "sysBytesRead: " << m_sysBytesRead.load(std::memory_order_relaxed) << "\n";
}
