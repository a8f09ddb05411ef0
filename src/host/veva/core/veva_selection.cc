/*
 * Counts boards by probing board info records and expands the process's selected board range into
 * a list of instance numbers.
 */
#include "veva/core/veva_selection.h"

#include <algorithm>
#include <string>

#include "veva/core/veva_platform.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

// More boards than board instances cannot be counted.
constexpr int kMaxCountedBoards = 16;

}  // namespace

// Stops at the first index without info, so a gap hides the boards after it. The count never
// exceeds 16.
int VEVA_GetBoardsCountSafe() {
  (void)VEVA_CheckDriverVersion();
  int count = 0;
  uint16_t vendor = 0;
  uint16_t device = 0;
  int type = 0;
  std::string name;
  std::string path;
  while (count < kMaxCountedBoards &&
         VEVA_GetBoardInfo(static_cast<unsigned>(count), vendor, device, type, name, path)) {
    ++count;
  }
  return count;
}

std::vector<int32_t> VEVA_GetAllSelectedBoardInstances() {
  int index = -1;
  int count = -1;
  VEVA_GetSelectedBoards(index, count);
  const int first = std::max(index, 0);
  // A count of -1 means unset. Example: first index 1, count unset, 3 boards gives {1, 2}. If
  // there are fewer boards than the first index, n is negative and the list is empty.
  const int n = count >= 0 ? count : VEVA_GetBoardsCountSafe() - first;
  std::vector<int32_t> instances;
  for (int i = 0; i < n; ++i) instances.push_back(first + i);
  return instances;
}

}  // namespace veva
