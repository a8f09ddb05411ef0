/*
 * Aggregates registered member monitors: each fault check, log, byte count and hang dump is
 * forwarded to every member in registration order.
 */
#include "infra/debug/activity_monitor.h"

#include <sstream>

#include "infra/debug/internal/log.h"

using debug_internal::LogInfo;

ActivityMonitor::ActivityMonitor(uint32_t interval) : MonitorBase(interval, "ActivityMonitor") {}

ActivityMonitor::~ActivityMonitor() = default;

void ActivityMonitor::Register(MonitorBase* member) { m_members.push_back(member); }

bool ActivityMonitor::DetectFault(uint32_t seconds) {
  if (m_members.empty()) return false;
  size_t faults = 0;
  // Every member is asked even after one reports no fault, so each faulting member gets its own
  // log line.
  for (MonitorBase* m : m_members) {
    if (m->DetectFault(seconds)) {
      LogInfo("WatchDog " + Name() + ": Fault detected in " + m->Name());
      ++faults;
    }
  }
  // A hang needs at least one member and every one of them faulting: three members with two faults
  // give false.
  if (faults == 0 || faults != m_members.size()) return false;
  LogInfo("WatchDog " + Name() + ": Faults detected in all activity monitors");
  std::ostringstream reason;
  reason << "Hang detected - there has been no system activity for " << PollInterval() << " seconds" << "\n";
  for (MonitorBase* m : m_members) reason << "    " << m->FaultReason() << "\n";
  SetFaultReason(reason.str());
  return true;
}

void ActivityMonitor::Log() const {
  for (MonitorBase* m : m_members) m->Log();
}

int64_t ActivityMonitor::GetSysBytesReadAndReset() {
  int64_t sum = 0;
  for (MonitorBase* m : m_members) {
    const int64_t n = m->GetSysBytesReadAndReset();
    // Only positive counts add, so a member's failed read, reported as negative, cannot lower the
    // sum.
    if (n > 0) sum += n;
  }
  return sum;
}

void ActivityMonitor::DumpHangInfo(std::ostream& os) {
  os << "    ActivityMonitor debug: " << "\n";
  DumpHangBase(os, 6);
  os << "      Activity resources: " << "\n";
  for (MonitorBase* m : m_members) m->DumpHangInfo(os);
}
