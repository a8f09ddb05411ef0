// Detection of the run's input layouts for the run-folder set-up, kept apart
// from the work-item headers (their lock annotations clash with the ones the
// demultiplexing maps bring in).
#pragma once

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

// Walks the tiles to convert (one per lane with firstTileOnly) and stores
// the base-call, position and filter layouts in fc. A layout that cannot be
// detected is an error exit (customer error line, RunExit status 1).
void detect_input_layouts(FlowCellInfo& fc, int onlyLane, bool firstTileOnly);
