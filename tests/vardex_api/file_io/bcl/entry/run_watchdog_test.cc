// The conversion's watchdog ends a run it stops the way every failed run
// ends: the fault in Errors.log and on standard error, status 1, no signal.
// The scenario runs in a forked child; the memory threshold is set far above
// any machine's free memory so that the memory check fires at its first
// poll, and the program's own fault exit is installed as the run installs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "infra/debug/debug_test_util.h"
#include "infra/debug/vardex_diagnostics.h"
#include "infra/debug/watchdog.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_run_log.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/entry/run_watchdog.h"

namespace {

TEST(RunWatchDog, LowFreeMemoryEndsTheRunWithItsMessageAndStatusOne) {
  runfold_test::TempDir dir;
  const std::string logs = dir.path() + "/Logs/";
  const std::string diagnostics = dir.path() + "/diag/";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(diagnostics.c_str(), 0755), 0);
  const auto r = debug_test::RunInChild([&] {
    VardexRunLog::setLogDirOverride(diagnostics, true);
    customer_logger_init(logs.c_str());
    WatchDog& dog = WatchDog::Instance();
    WatchDog::Config config;
    config.activeTimeout = 2;
    config.idleTimeout = 2;
    config.monitors = {"MEMORY"};
    config.freeMemThreshold = uint64_t{1} << 60;  // far above any machine's free memory
    config.maxWatchDogIds = 64;
    config.exitOnHang = true;
    dog.Configure(config);
    dog.SetFaultExit(&end_run_after_watchdog_fault);
    dog.Run();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;  // not reached: the fault exit ends the process
  });
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(r.ExitedWith(1)) << "status " << r.status << "\n" << r.err;
  const std::string fault = "The VARDEX WatchDog service has detected a fault: Available free system memory (";
  const std::string reset = "The VARDEX WatchDog service is resetting VARDEX";
  EXPECT_NE(r.err.find("ERROR: " + fault), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" MB) is below minimum threshold (1099511627776 MB) required by VARDEX\n"), std::string::npos);
  const std::string errors = runfold_test::ReadFile(logs + "Errors.log");
  EXPECT_NE(errors.find("ERROR: " + fault), std::string::npos) << errors;
  EXPECT_NE(errors.find(reset), std::string::npos) << errors;
}

}  // namespace
