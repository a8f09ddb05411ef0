/*
 * Writes trace lines to standard output under DBG_Mutex, stamping each with the system clock in
 * microseconds and the caller's per-thread name. A local-time header is inserted whenever the
 * second changes.
 */
#include "infra/debug/dlog.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace dlog {

std::atomic<int32_t> DBG_Verbosity{1};
infra::Mutex DBG_Mutex;
int32_t DBG_Seconds = 0;

namespace {

void WriteLineV(const char* tag, int line, const char* fmt, va_list ap) {
  infra::MutexLock lock(DBG_Mutex);
  const int64_t t = TimeStamp();
  // Splits microseconds into seconds, milliseconds and microseconds: t = 5001002003 prints
  // 5001:002:003.
  const int64_t s = t / 1000000;
  // DBG_Seconds is compared and updated under the lock, so two threads tracing in the same new
  // second print one header.
  if (static_cast<int32_t>(s) != DBG_Seconds) {
    char buf[64];
    std::printf("\nSystem Time: %s\n\n", LocalTime(buf, sizeof buf));
    DBG_Seconds = static_cast<int32_t>(s);
  }
  std::printf("  %ld:%03ld:%03ld  %s-%04d  (%s) || ", static_cast<long>(s), static_cast<long>((t / 1000) % 1000),
              static_cast<long>(t % 1000), tag, line, GetThreadName().c_str());
  std::vprintf(fmt, ap);
}

}  // namespace

int64_t TimeStamp() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns / 1000;
}

char* LocalTime(char* buf, size_t size) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // With size 0 nothing may be written, not even the terminator.
  if (size == 0) return buf;
  buf[0] = '\0';
  const time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return buf;
  // tm_mon % 12 keeps the month index inside kMonths.
  std::snprintf(buf, size, "%s %02d %04d  %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string& GetThreadName() {
  // Initialised once per thread from the kernel thread id.
  thread_local std::string myThreadName = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  return myThreadName;
}

void SetThreadName(std::string name) {
  std::string& mine = GetThreadName();
  // Appends rather than replaces, so two calls with "a" and "b" yield "<tid> : a : b".
  mine += " : ";
  mine += name;
  if (DBG_Verbosity.load(std::memory_order_relaxed) > 4) {
    char when[32];
    WriteLine("DLOG", 58, "%s    New Thread(TID 0x%lx)\n", LocalTime(when, sizeof when),
              static_cast<unsigned long>(pthread_self()));
  }
}

void WriteLine(const char* tag, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLineV(tag, line, fmt, ap);
  va_end(ap);
}

}  // namespace dlog
