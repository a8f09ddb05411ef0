#include "infra/util/crash_reason.h"

#include <cstring>

#include "infra/public/mutex.h"

namespace {

constexpr int kCrashBufferSize = 1024;

infra::Mutex& CrashMutex() {
  static infra::Mutex* mu = new infra::Mutex;  // never destroyed: crash paths may run during exit
  return *mu;
}

// Guarded by CrashMutex(); a plain array so that it exists before main and
// after every destructor.
char g_crashReason[kCrashBufferSize];

}  // namespace

int get_crash_buffer_size() { return kCrashBufferSize; }

const char* set_crash_reason(const char* reason) {
  infra::MutexLock lock(CrashMutex());
  if (g_crashReason[0] != '\0') return g_crashReason;
  std::strncpy(g_crashReason, reason ? reason : "", kCrashBufferSize - 1);
  g_crashReason[kCrashBufferSize - 1] = '\0';
  return nullptr;
}

const char* get_crash_reason() {
  infra::MutexLock lock(CrashMutex());
  return g_crashReason[0] != '\0' ? g_crashReason : nullptr;
}

void reset_crash_reason() {
  infra::MutexLock lock(CrashMutex());
  std::memset(g_crashReason, 0, sizeof(g_crashReason));
}
