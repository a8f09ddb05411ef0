// Input layout detection: which of the base-call, position and filter file
// layouts a run folder uses, decided from the files that exist for the
// given work items (walked in order; the first existing probe decides).
// Every existence test goes through infra::FileUtils::FileExists with the
// host type taken from the path, so the folder may be local or remote.
// Pure apart from the file-system probes; safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

// 2 per-lane block-gzip, 3 CBCL, 1 gzip BCL, 0 BCL (compressed false), -1
// none found. compressed is true unless 0 is returned.
[[nodiscard]] BCLFileFormat DetectBCLFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items,
                                                bool& compressed);
// 2 s.locs, 0 clocs, 1 locs, 3 per-lane locs; with nothing found 3 for
// block-gzip base calls, else 0. Never -1.
[[nodiscard]] BCLPositionFileFormat DetectPositionFileFormat(const FlowCellInfo& fc,
                                                             const std::vector<WorkItem>& items,
                                                             BCLFileFormat bclFormat);
// 1 per-lane filter, 0 per-tile filter, -1 none found.
[[nodiscard]] BCLFilterFileFormat DetectFilterFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items);

// Reports every missing input file of the items (lanes without samples are
// skipped) as a warning "missing file '<path>': <consequence>" for the
// layouts stored in fc; returns the number of missing files.
[[nodiscard]] int32_t DetectMissingFiles(const FlowCellInfo& fc, const std::vector<WorkItem>& items);
