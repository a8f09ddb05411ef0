/*
 * Ties a watchdog registration to the object's lifetime: the constructor registers the name,
 * checkin checks in under its id, and the destructor deregisters it.
 */
#include "vardex_api/file_io/bcl/demux/internal/demux_watchdog.h"

#include "infra/debug/watchdog.h"

namespace demux_internal {

WatchdogRegistration::WatchdogRegistration(const char* name) : m_id(WatchDog::Instance().Register(name, 0, true)) {}

WatchdogRegistration::~WatchdogRegistration() { WatchDog::Instance().Deregister(m_id); }

void WatchdogRegistration::checkin() const { WatchDog::Instance().Checkin(m_id); }

}  // namespace demux_internal
