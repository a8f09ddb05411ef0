// ActivityMonitor: combines member monitors (the I/O and thread monitors) and
// reports a hang only when every member reports a fault in the same check.
//
// Members are registered by WatchDog::Configure, are not owned (they live
// until the process ends) and are all asked at every check of this monitor,
// whatever their own intervals. Watchdog-thread only, like every monitor.
#pragma once

#include <vector>

#include "infra/debug/monitor_base.h"

class ActivityMonitor : public MonitorBase {
 public:
  explicit ActivityMonitor(uint32_t interval);
  ~ActivityMonitor() override;

  void Register(MonitorBase* member);

  [[nodiscard]] bool DetectFault(uint32_t seconds) override;
  void Log() const override;
  // Sum of the members' counts; a negative count (failed read) adds 0.
  [[nodiscard]] int64_t GetSysBytesReadAndReset() override;
  void DumpHangInfo(std::ostream& os) override;

  const std::vector<MonitorBase*>& Members() const { return m_members; }

 private:
  std::vector<MonitorBase*> m_members;
};
