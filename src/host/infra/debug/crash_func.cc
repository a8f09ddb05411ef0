/*
 * Keeps one crash callback under a mutex and uses an atomic flag to let one thread run it while
 * other threads poll that flag.
 */
#include "infra/debug/crash_func.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "infra/public/mutex.h"

namespace {

constexpr int kWaitSeconds = 20;

infra::Mutex g_crashMutex;
crash_func_t crash_func GUARDED_BY(g_crashMutex) = nullptr;
// Read by waiting threads without the lock.
std::atomic<bool> crash_func_executing{false};

}  // namespace

void register_crash_func(crash_func_t fn) {
  infra::MutexLock lock(g_crashMutex);
  crash_func = fn;
}

void deregister_crash_func(crash_func_t) {
  infra::MutexLock lock(g_crashMutex);
  crash_func = nullptr;
}

void invoke_crash_func() {
  crash_func_t fn = nullptr;
  bool run = false;
  {
    infra::MutexLock lock(g_crashMutex);
    if (crash_func == nullptr) return;
    // The flag is tested and set inside the locked section, so of two crashing threads only one
    // takes fn; the other falls through to the waiting loop.
    if (!crash_func_executing.load()) {
      crash_func_executing.store(true);
      fn = crash_func;
      run = true;
    }
  }
  if (run) {
    fn();
    crash_func_executing.store(false);
    return;
  }
  // Polls once a second; the first progress line, printed after one sleep, reads 19 seconds left.
  for (int left = kWaitSeconds - 1; left >= 0; --left) {
    if (!crash_func_executing.load()) {
      std::printf("waiting for crash to finish: done\n");
      std::fflush(stdout);
      return;
    }
    sleep(1);
    std::printf("waiting for crash to finish (%d seconds left)\n", left);
    std::fflush(stdout);
  }
  std::printf("waiting for crash to finish: giving up after %d seconds\n", kWaitSeconds);
  std::fflush(stdout);
}
