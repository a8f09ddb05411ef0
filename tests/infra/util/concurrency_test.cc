// Logs and the crash-reason store used from many threads at once: every line
// arrives whole and exactly one reason wins.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/util/crash_reason.h"
#include "infra/util/diagnostics_hook.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"
#include "support/test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 200;

template <typename Fn>
void RunThreads(Fn fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fn, t);
  for (auto& th : threads) th.join();
}

TEST(Concurrency, CrashReasonHasOneWinner) {
  reset_crash_reason();
  std::atomic<int> winners{0};
  RunThreads([&](int t) {
    const std::string reason = "reason " + std::to_string(t);
    if (set_crash_reason(reason.c_str()) == nullptr) ++winners;
  });
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(std::regex_match(get_crash_reason(), std::regex("reason [0-7]")));
  reset_crash_reason();
}

TEST(Concurrency, RunLogLinesStayWhole) {
  runfold_test::TempDir dir;
  VardexRunLog::setLogDirOverride(dir.path(), true);
  VardexRunLog* log = VardexRunLog::Instance();
  log->enableLogging();
  RunThreads([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      log->log(("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x')).c_str());
    }
  });
  std::istringstream in(runfold_test::ReadFile(log->logFilePath()));
  std::string line;
  int lines = 0;
  const std::regex whole("[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} thread [0-7] line [0-9]+ x{100}");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

TEST(Concurrency, SystemLogRecordsAndInstance) {
  std::mutex mu;
  std::vector<std::string> records;
  SysLogger::SetSinkForTesting([&](int, const std::string& r) {
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(r);
  });
  std::vector<SysLogger*> instances(kThreads);
  RunThreads([&](int t) {
    instances[t] = SysLogger::Instance();
    for (int i = 0; i < kPerThread / 4; ++i) instances[t]->LogInfo("t" + std::to_string(t) + " " + std::to_string(i));
  });
  SysLogger::SetSinkForTesting(nullptr);
  EXPECT_EQ(std::set<SysLogger*>(instances.begin(), instances.end()).size(), 1u);
  EXPECT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread / 4));
}

std::atomic<int> g_dumpCalls{0};
void CountDump() { ++g_dumpCalls; }

TEST(Concurrency, ExceptionsFromManyThreads) {
  reset_crash_reason();
  infra::SetDiagnosticsDumpHook(&CountDump);
  SysLogger::SetSinkForTesting([](int, const std::string&) {});
  testing::internal::CaptureStderr();
  std::atomic<int> caught{0};
  RunThreads([&](int t) {
    try {
      VARDEX_ASSERT(t < 0, "thread ", t);
    } catch (const Assertion&) {
      ++caught;
    }
  });
  testing::internal::GetCapturedStderr();
  SysLogger::SetSinkForTesting(nullptr);
  infra::SetDiagnosticsDumpHook(nullptr);
  EXPECT_EQ(caught.load(), kThreads);
  EXPECT_EQ(g_dumpCalls.load(), kThreads);  // the hook owner runs the dump once
  EXPECT_NE(get_crash_reason(), nullptr);
  reset_crash_reason();
}

}  // namespace
