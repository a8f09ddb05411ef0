#include "vardex_api/file_io/internal/engine_support.h"

#include <cstring>

#if __has_include("infra/debug/watchdog.h")
#include "infra/debug/watchdog.h"
#define TMP_HAVE_WD 1
#endif
#include "infra/util/customer_log.h"
#include "infra/util/vardex_run_log.h"

namespace file_io_internal {

void RunLogWrite(const std::string& text) { VardexRunLog::Instance()->log(text.c_str(), false, false); }

void Warn(const std::string& text) { clog_warning("%s\n", text.c_str()); }

#ifdef TMP_HAVE_WD
int WatchdogRegister(const char* name) {
  return static_cast<int>(WatchDog::Instance().Register(name, 0, true));
}
void WatchdogCheckin(int id) { WatchDog::Instance().Checkin(static_cast<uint32_t>(id)); }
void WatchdogDeregister(int id) { WatchDog::Instance().Deregister(static_cast<uint32_t>(id)); }
#else
int WatchdogRegister(const char*) { return 0; }
void WatchdogCheckin(int) {}
void WatchdogDeregister(int) {}
#endif

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace file_io_internal
