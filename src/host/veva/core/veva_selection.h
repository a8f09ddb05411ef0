// The board instances a process selected, as the locks and the reset paths
// need them: from the first selected index (0 when none was given) for the
// selected count, or up to the number of boards the kernel driver lists when
// no count was set.
//
// VEVA_GetBoardsCountSafe runs the driver check first, then counts board
// information records (VEVA_GetBoardInfo of index 0, 1, ...) without building
// boards. Neither fails when nothing is selected; any thread may call them.
#pragma once

#include <cstdint>
#include <vector>

namespace veva {

[[nodiscard]] int VEVA_GetBoardsCountSafe();
[[nodiscard]] std::vector<int32_t> VEVA_GetAllSelectedBoardInstances();

}  // namespace veva
