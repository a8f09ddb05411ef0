#include "vardex_api/internal/watchdog_registration.h"

namespace vardex_internal {

// OWNER h-buffers: these forward to WatchDog::Register (calling thread,
// isThread true), Checkin and Deregister once the watchdog is on main.
int64_t WatchdogRegisterThread(const char*) { return 0; }
void WatchdogCheckin(int64_t) {}
void WatchdogDeregister(int64_t) {}

}  // namespace vardex_internal
