// The wait of the family's detach paths for something another thread (or
// the card) finishes. It waits in slices of kWaitSlice on the condition the
// finishing thread notifies, and its budget counts on the layer's clock
// (LayerNowUs) from the last progress, so a slow but moving stream is waited
// for and a stalled one is not. A test's fake time runs the budget out when
// the test (or a thread that pauses through the layer's seam) advances it.
#pragma once

#include <chrono>
#include <cstdint>

#include "veva/core/veva_time.h"

namespace veva {
namespace nwl_internal {

constexpr std::chrono::milliseconds kWaitSlice{1};

// True as soon as done() holds; false when progress() kept one value for
// budgetUs. waitSlice() blocks for at most about kWaitSlice (returning early
// when the finishing thread notifies).
template <typename Done, typename Progress, typename WaitSlice>
[[nodiscard]] bool WaitWithProgressBudget(Done done, Progress progress, WaitSlice waitSlice, uint64_t budgetUs) {
  auto seen = progress();
  uint64_t deadline = LayerNowUs() + budgetUs;
  while (!done()) {
    const uint64_t now = LayerNowUs();
    const auto current = progress();
    if (current != seen) {
      seen = current;
      deadline = now + budgetUs;
    } else if (now >= deadline) {
      return false;
    }
    waitSlice();
  }
  return true;
}

}  // namespace nwl_internal
}  // namespace veva
