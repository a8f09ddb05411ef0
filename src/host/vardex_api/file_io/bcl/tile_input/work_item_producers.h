// Work-item producers: the layout walk over the flow cell that the run-folder
// set-up uses to detect input layouts, and the split of a list of items into
// contiguous runs, one per worker. For lane, top, swath and tile, -1 means
// all; any other value selects that number alone. Pure functions.
#pragma once

#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

// Appends, for each selected lane that holds samples (lanes 1 to the smaller
// of laneCount and maxSampleLane for -1), one item per surface, swath and
// tile (tile fastest), with section and numClusters -2. With five-digit tile
// names the lane's tiles of the RunInfo.xml list instead, in list order (or
// without a list the walk through SectionPerLane sections as well), each
// with its section; with top, swath and tile all given, the first such tile.
void ProduceWorkItemsRaw(const FlowCellInfo& fc, std::vector<WorkItem>& items, int lane, int top, int swath,
                         int tile, int sampleIndex);

// Appends the lane's config.xml tiles in file order (number n = surface*1000
// + swath*100 + tile) that match top, swath and tile. The lane must lie
// inside configTilesByLane.
void add_workitems_lane_configorder(int lane, const FlowCellInfo& fc, std::vector<WorkItem>& items, int top,
                                    int swath, int tile, int sampleIndex);

// The items to convert: config.xml order when it lists tiles (and the input
// is not per-lane block-gzip), else the tiles of the lane's bci file
// (block-gzip) or the layout walk of ProduceWorkItemsRaw, then limited to the
// RunInfo.xml tile list. With printSkipLaneErrors the reason for an empty lane is logged once;
// strict mode turns a lane without config.xml tiles into an Assertion.
void ProduceWorkItems(const FlowCellInfo& fc, bool strictMode, std::vector<WorkItem>& items, int lane, int top,
                      int swath, int tile, int sampleIndex, int printSkipLaneErrors);

// Replaces perWorker by exactly `workers` lists: worker i gets the
// contiguous run starting at i*q + min(i, r) (q = n / workers, r = n % workers)
// of length q + 1 for i < r, else q. A negative count throws std::length_error.
void DistributeWorkItems(const std::vector<WorkItem>& items, std::vector<std::vector<WorkItem>>& perWorker,
                         int workers);
