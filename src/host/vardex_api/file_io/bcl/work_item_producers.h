// Work-item producers: the layout walk over the flow cell that the run-folder
// set-up uses to detect input layouts, and the split of a list of items into
// contiguous runs, one per worker. For lane, top, swath and tile, -1 means
// all; any other value selects that number alone. Pure functions.
#pragma once

#include <vector>

#include "vardex_api/file_io/bcl/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/work_items.h"

// Appends, for each selected lane that holds samples (lanes 1 to the smaller
// of laneCount and maxSampleLane for -1), one item per surface, swath and
// tile (tile fastest), with section and numClusters -2.
void ProduceWorkItemsRaw(const FlowCellInfo& fc, std::vector<WorkItem>& items, int lane, int top, int swath,
                         int tile, int sampleIndex);

// Replaces perWorker by exactly `workers` lists: worker i gets the
// contiguous run starting at i*q + min(i, r) (q = n / workers, r = n % workers)
// of length q + 1 for i < r, else q. A negative count throws std::length_error.
void DistributeWorkItems(const std::vector<WorkItem>& items, std::vector<std::vector<WorkItem>>& perWorker,
                         int workers);
