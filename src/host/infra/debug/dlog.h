// dlog: the trace facility of low-level code (dispatcher client, board code).
//
// A call site traces with DLOG_TRACE(level, "TAG4", fmt, ...): the line is
// written to standard output only when dlog::DBG_Verbosity >= level. Each line
// is "  <sec>:<ms>:<us>  <TAG>-<line>  (<thread name>) || " followed by the
// formatted message (the caller supplies its own '\n'). The first line of every
// new second is preceded by "\nSystem Time: <local time>\n\n".
//
// Thread safety: any thread may trace; DBG_Mutex keeps the header and message
// of one line together. DBG_Verbosity may be changed at any time. The thread
// name is per thread and starts as the kernel thread id in decimal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "infra/public/mutex.h"

namespace dlog {

// Trace level; a call site with level L writes when DBG_Verbosity >= L.
extern std::atomic<int32_t> DBG_Verbosity;
// Held while one trace line is written.
extern infra::Mutex DBG_Mutex;
// Second (since the epoch) of the last trace line; decides when a new
// "System Time" header is due.
extern int32_t DBG_Seconds GUARDED_BY(DBG_Mutex);

// System clock, microseconds since the epoch.
[[nodiscard]] int64_t TimeStamp();
// Current local time as "Mon DD YYYY  HH:MM:SS" into buf (truncated to size);
// an empty string when the local time cannot be computed. Returns buf.
char* LocalTime(char* buf, size_t size);
// The calling thread's trace name (initialised on first use).
std::string& GetThreadName();
// Appends " : " + name to the calling thread's trace name; traces the event
// when DBG_Verbosity > 4.
void SetThreadName(std::string name);

// Writes one trace line unconditionally (the level test is the caller's, see
// DLOG_TRACE). tag is the four-letter tag of the calling source file.
void WriteLine(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace dlog

#define DLOG_TRACE(level, tag, ...)                                                      \
  do {                                                                                   \
    if (::dlog::DBG_Verbosity.load(std::memory_order_relaxed) >= (level))                \
      ::dlog::WriteLine((tag), __LINE__, __VA_ARGS__);                                   \
  } while (0)
