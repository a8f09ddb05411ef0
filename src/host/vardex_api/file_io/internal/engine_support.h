// Small helpers shared by the file engines: the raising forms with the
// engines' fixed source names, capture of a failure raised on an engine
// thread, run-log warnings and watchdog registration.
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "infra/util/vardex_exception.h"

// Assertion and thrown-error forms naming `source` (e.g. "file_io/async_io")
// as the location of the failure. errno survives the raise (reporting the
// failure writes to the logs), so a caller can still name the system error.
#define FILE_IO_ASSERT(source, cond, ...)                                          \
  do {                                                                             \
    if (!(cond))                                                                   \
      ::file_io_internal::PreservingErrno(                                         \
          [&] { ::vardex_assert_fail_(source, __LINE__, #cond, ##__VA_ARGS__); }); \
  } while (0)
#define FILE_IO_THROW(source, Class, ...) \
  ::file_io_internal::PreservingErrno([&] { ::vardex_raise_<Class>(source, __LINE__, ##__VA_ARGS__); })

namespace file_io_internal {

// Runs raise, which raises a failure, and lets the failure travel on with
// errno as it was before the raise.
template <typename F>
[[noreturn]] void PreservingErrno(F&& raise) {
  const int saved = errno;
  try {
    std::forward<F>(raise)();
  } catch (...) {
    errno = saved;
    throw;
  }
  std::terminate();  // raise always raises
}

// Runs f, which raises a failure in its standard form (reporting it as every
// raise does), and returns the failure for a client thread to rethrow.
template <typename F>
std::exception_ptr Capture(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// One line to the run log, without echo to the console.
void RunLogWrite(const std::string& text);

// A warning for the user: the customer log's warning (console, Warnings.log,
// run log).
void Warn(const std::string& text);

// Watchdog registration of an engine thread (the calling thread).
[[nodiscard]] int WatchdogRegister(const char* name);
void WatchdogCheckin(int id);
void WatchdogDeregister(int id);

// The system's text for an error number.
std::string ErrorText(int err);

// True for the errors of a write that found no room: the file system is
// full (ENOSPC) or the user's quota is used up (EDQUOT).
bool IsNoRoomError(int err);

// The reason for a write of fd that moved fewer bytes than asked, `missing`
// bytes short: ENOSPC when the file system has less room left than that,
// else 0 (another cause, such as a file-size limit).
int ShortWriteReason(int fd, uint64_t missing);

// The failure of a write into the output file at path that found no room
// (err as IsNoRoomError), for the client thread to rethrow. It is not a
// fault of the program: no assertion, no diagnostics. The first such failure
// in the process writes one customer-log error line naming the file, its
// folder and the system's reason; each one, the first included, raises
// RunExit with that text. A full disk fails every open file and every
// buffer in flight, and the user reads about it once.
std::exception_ptr NoRoomFailure(const std::string& path, int err);

}  // namespace file_io_internal
