/*
 * Forwards thread registration, check-ins and deregistration to the WatchDog singleton, so each
 * long-running thread of the buffer layer registers identically.
 */
#include "vardex_api/internal/watchdog_registration.h"

#include "infra/debug/watchdog.h"

namespace vardex_internal {

uint32_t WatchdogRegisterThread(const char* name) { return WatchDog::Instance().Register(name, 0, true); }
void WatchdogCheckin(uint32_t id) { WatchDog::Instance().Checkin(id); }
void WatchdogDeregister(uint32_t id) { WatchDog::Instance().Deregister(id); }

}  // namespace vardex_internal
