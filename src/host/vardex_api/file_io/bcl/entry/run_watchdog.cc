#include "vardex_api/file_io/bcl/entry/run_watchdog.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "infra/debug/watchdog.h"
#include "infra/util/customer_log.h"

namespace {

constexpr uint32_t kPollSeconds = 1;
constexpr uint32_t kActiveTimeoutSeconds = 600;
constexpr uint32_t kIdleTimeoutSeconds = 600;
constexpr uint64_t kMinFreeMemoryBytes = 2147483648ULL;  // 2 GiB
constexpr uint64_t kNoMemoryLimit = UINT64_MAX;
constexpr int32_t kMaxWatchedThreads = 8388608;  // 2^23 ids
constexpr int kFaultStatus = 1;

}  // namespace

void start_run_watchdog() {
  WatchDog& dog = WatchDog::Instance();
  WatchDog::Config config;
  config.pollInterval = kPollSeconds;
  config.activeTimeout = kActiveTimeoutSeconds;
  config.idleTimeout = kIdleTimeoutSeconds;
  config.monitors = {"THREADS", "IO", "MEMORY"};
  config.freeMemThreshold = kMinFreeMemoryBytes;
  config.maxMemLimit = kNoMemoryLimit;
  config.maxWatchDogIds = kMaxWatchedThreads;
  config.exitOnHang = true;
  config.dumpProcessesOnFault = true;
  dog.Configure(config);
  dog.SetFaultExit(&end_run_after_watchdog_fault);
  dog.Run();
}

void end_run_after_watchdog_fault(const std::string& fault, const std::string& message) {
  // Each line reaches the log file and the console in one write that is
  // flushed at once.
  clog_error("%s", fault.c_str());
  clog_error("%s\n", message.c_str());
  std::fflush(stdout);
  // The conversion's threads still run: exit handlers and static
  // destructors must not run under them.
  _exit(kFaultStatus);
}
