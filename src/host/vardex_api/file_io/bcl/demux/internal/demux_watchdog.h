// Registration of a map-building thread with the process watchdog for the
// duration of one scope.
#pragma once

#include <cstdint>

namespace demux_internal {

class WatchdogRegistration {
 public:
  explicit WatchdogRegistration(const char* name);
  ~WatchdogRegistration();
  WatchdogRegistration(const WatchdogRegistration&) = delete;
  WatchdogRegistration& operator=(const WatchdogRegistration&) = delete;
  void checkin() const;

 private:
  uint32_t m_id;
};

}  // namespace demux_internal
