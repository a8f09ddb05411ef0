/*
 * Implements the engine helpers declared in engine_support.h. Most of them forward to the run log,
 * the customer log's warning or the watchdog singleton. The rest turn an error number into text
 * and decide when a short or failed write means the output file system had no room. NoRoomFailure
 * then builds the RunExit for the client thread to rethrow, logging the first one only.
 */
#include "vardex_api/file_io/internal/engine_support.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cstring>

#include "infra/debug/watchdog.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_run_log.h"
#include "vardex_api/run_exit.h"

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

bool IsNoRoomError(int err) { return err == ENOSPC || err == EDQUOT; }

int ShortWriteReason(int fd, uint64_t missing) {
  struct statvfs fs {};
  // When the file system cannot be queried, no cause is named (0).
  if (fstatvfs(fd, &fs) != 0) return 0;
  // Free room for unprivileged writers is available blocks times fragment size; e.g. 1000 blocks
  // of 4096 bytes give 4,096,000 bytes, so a write 5,000,000 bytes short yields ENOSPC.
  const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  return room < missing ? ENOSPC : 0;
}

std::exception_ptr NoRoomFailure(const std::string& path, int err) {
  static std::atomic<bool> reported{false};
  // Splits at the last slash, e.g. "/out/a.vcf" gives "a.vcf" in "/out", "/a.vcf" gives folder
  // "/", and a bare "a.vcf" gives folder ".".
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string message =
      "Could not write output file '" + name + "' in folder '" + folder + "': " + ErrorText(err);
  // exchange lets exactly one caller, across all threads, see false and write the error line.
  if (!reported.exchange(true)) clog_error("%s\n", message.c_str());
  return std::make_exception_ptr(RunExit(message));
}

}  // namespace file_io_internal
