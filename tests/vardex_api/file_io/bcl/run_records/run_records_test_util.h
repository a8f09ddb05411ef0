// Helpers of the run-record tests: run a call that must fail and return the
// message of the expected failure kind.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/read_info.h"
#include "vardex_api/run_exit.h"

namespace run_records_test {

// The message of the RunExit the call throws (status 1 required).
template <typename F>
std::string RunExitMessage(F&& call) {
  try {
    call();
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status(), 1);
    return e.what();
  }
  ADD_FAILURE() << "expected RunExit";
  return "";
}

// The message of the Assertion the call throws.
template <typename F>
std::string AssertionMessage(F&& call) {
  try {
    call();
  } catch (const Assertion& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected Assertion";
  return "";
}

inline bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads of the given cycle counts, laid out one after the other as
// RunInfo.xml would give them; `index` marks the index reads.
inline std::vector<ReadInfo> MakeReads(const std::vector<int>& cycles, const std::vector<bool>& index) {
  std::vector<ReadInfo> reads;
  int next = 1;
  for (size_t i = 0; i < cycles.size(); ++i) {
    ReadInfo r;
    r.startCycle = next;
    r.endCycle = next + cycles[i] - 1;
    r.templateLength = r.usedLength = cycles[i];
    r.isIndexRead = index[i];
    next += cycles[i];
    reads.push_back(r);
  }
  return reads;
}

}  // namespace run_records_test
