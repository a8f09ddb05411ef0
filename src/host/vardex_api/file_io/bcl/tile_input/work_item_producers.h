// Work-item producers: the layout walk over the flow cell that the run-folder
// set-up uses to detect input layouts, and the split of a list of items into
// contiguous runs, one per worker. For lane, top, swath and tile,
// kAllWorkItems means all; any other value selects that number alone. Pure
// functions.
#pragma once

#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

// Selects the part of the flow cell a producer walks, and the sample index
// every produced item carries.
constexpr int kAllWorkItems = -1;
struct WorkItemSelection {
  int lane = kAllWorkItems;
  int top = kAllWorkItems;  // the surface
  int swath = kAllWorkItems;
  int tile = kAllWorkItems;
  int sampleIndex = -1;  // -1: items of no particular sample
};
// The selection of a conversion: the one lane given (kAllWorkItems for all),
// and of each lane every tile or, with firstTileOnly, surface 1, swath 1,
// tile 1 only.
[[nodiscard]] WorkItemSelection SelectTiles(int lane, bool firstTileOnly);

// Options of ProduceWorkItems.
struct WorkItemProduction {
  WorkItemSelection select;
  bool strictMode = false;       // a lane without config.xml tiles is an Assertion
  bool logSkippedLanes = false;  // the reason a selected lane yields no items is logged once
};

// Appends, for each selected lane that holds samples (lanes 1 to the smaller
// of laneCount and maxSampleLane for all), one item per surface, swath and
// tile (tile fastest), with section and numClusters -2. With five-digit tile
// names the lane's tiles of the RunInfo.xml list instead, in list order (or
// without a list the walk through SectionPerLane sections as well), each
// with its section; with top, swath and tile all given, the first such tile.
void ProduceWorkItemsRaw(const FlowCellInfo& fc, const WorkItemSelection& select, std::vector<WorkItem>& items);

// Appends the config.xml tiles of `lane` in file order (number n =
// surface*1000 + swath*100 + tile) that match the selection's top, swath and
// tile (its lane is not used). The lane must lie inside configTilesByLane.
void add_workitems_lane_configorder(int lane, const FlowCellInfo& fc, const WorkItemSelection& select,
                                    std::vector<WorkItem>& items);

// The items to convert: config.xml order when it lists tiles (and the input
// is not per-lane block-gzip), else the tiles of the lane's bci file
// (block-gzip) or the layout walk of ProduceWorkItemsRaw, then limited to the
// RunInfo.xml tile list. With logSkippedLanes the reason for an empty lane is
// logged once; strict mode turns a lane without config.xml tiles into an
// Assertion.
void ProduceWorkItems(const FlowCellInfo& fc, const WorkItemProduction& options, std::vector<WorkItem>& items);

// Replaces perWorker by exactly `workers` lists: worker i gets the
// contiguous run starting at i*q + min(i, r) (q = n / workers, r = n % workers)
// of length q + 1 for i < r, else q. A negative count throws std::length_error.
void DistributeWorkItems(const std::vector<WorkItem>& items, std::vector<std::vector<WorkItem>>& perWorker,
                         int workers);
