#include "vardex_api/file_io/internal/engine_support.h"

#include <cstring>

#include "infra/debug/watchdog.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_run_log.h"

namespace file_io_internal {

void RunLogWrite(const std::string& text) { VardexRunLog::Instance()->log(text.c_str(), false, false); }

void Warn(const std::string& text) { clog_warning("%s\n", text.c_str()); }

// Engine threads register as the calling thread (handle 0).
int WatchdogRegister(const char* name) {
  return static_cast<int>(WatchDog::Instance().Register(name, 0, true));
}

void WatchdogCheckin(int id) { WatchDog::Instance().Checkin(static_cast<uint32_t>(id)); }

void WatchdogDeregister(int id) { WatchDog::Instance().Deregister(static_cast<uint32_t>(id)); }

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace file_io_internal
