// A test environment that keeps system-log records of a test program out of
// the host's log: raised errors and some error paths write such records.
// Header-only; the test program links the library that holds SysLogger.
// Register once per program:
//   testing::Environment* const kQuiet =
//       testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "infra/util/sys_logger.h"

namespace runfold_test {

class QuietSystemLog : public testing::Environment {
 public:
  void SetUp() override { SysLogger::SetSinkForTesting([](int, const std::string&) {}); }
  void TearDown() override { SysLogger::SetSinkForTesting(nullptr); }
};

}  // namespace runfold_test
