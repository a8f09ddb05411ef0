// Expectation for errors raised the infrastructure way (an "INFRA error: "
// line on standard output, then infra::InfraException).
#pragma once

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/util/vardex_exception.h"

namespace runfold_test {

// Runs `f` with standard output captured into *out; returns the message of
// the infra::InfraException it raised, or an empty text when it raised none.
template <typename F>
std::string CaptureInfraError(F f, std::string* out) {
  testing::internal::CaptureStdout();
  std::string what;
  try {
    f();
  } catch (const infra::InfraException& e) {
    what = e.what();
  }
  *out = testing::internal::GetCapturedStdout();
  return what;
}

// Runs `f`, which must raise infra::InfraException the infrastructure way:
// the message names the source file and ends with " -- " + tail, and exactly
// "INFRA error: " + message + "\n" went to standard output.
template <typename F>
void ExpectInfraError(F f, const std::string& sourceFile, const std::string& tail) {
  std::string out;
  const std::string what = CaptureInfraError(f, &out);
  ASSERT_FALSE(what.empty()) << "no InfraException; expected: " << tail;
  EXPECT_THAT(what, testing::StartsWith("Assertion failed in "));
  EXPECT_THAT(what, testing::HasSubstr(sourceFile));
  EXPECT_THAT(what, testing::EndsWith(" -- " + tail));
  EXPECT_EQ(out, "INFRA error: " + what + "\n");
}

}  // namespace runfold_test
