// Cluster position files: clocs (per tile, binned), locs (per tile, per
// lane, or one s.locs for the run). Positions are (X, Y) integer pairs in
// tenths of a pixel offset by 1000, one per cluster in cluster order.
//
// read_position_data never fails: a missing, unreadable or corrupt file is
// reported through the missing-file policy (strict mode ends the run) and
// the positions become made-up pairs (k / 5000, k % 5000) for the expected
// count, or empty without one. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

using cluster_positions = std::vector<std::pair<int32_t, int32_t>>;

// Extensions of position formats 0 and 1.
extern const char* const SeqExt[2];

// Builds the path from fc.intensitiesDir (format 0/1: laneFolder + tilePrefix
// + "clocs"/"locs"; 2: "s.locs"; 3: laneFolder + "s_%d.locs" of number) and
// reads it; expected 0 accepts any count.
void read_position_data(BCLPositionFileFormat format, const FlowCellInfo* fc, const char* laneFolder,
                        const char* tilePrefix, int number, uint32_t expected, cluster_positions& positions,
                        bool strict);
// The path read_position_data reads.
[[nodiscard]] std::string position_file_path(BCLPositionFileFormat format, const std::string& intensitiesDir,
                                             const char* laneFolder, const char* tilePrefix, int number);

// 0 on success, 1 on failure (positions untouched by a failed locs read).
[[nodiscard]] int read_locs(const uint8_t* image, uint64_t length, uint32_t expected, cluster_positions& positions);
[[nodiscard]] int read_slocs(const uint8_t* image, uint64_t length, uint32_t expected,
                             cluster_positions& positions);
[[nodiscard]] int read_clocs(const uint8_t* image, uint64_t length, uint32_t expected,
                             cluster_positions& positions);
// The made-up positions of a tile whose position file cannot be used:
// pair k is (k / 5000, k % 5000).
void make_up_positions(uint32_t count, cluster_positions& positions);
// Writes 12 + 8 * count bytes of locs image for the first count positions.
void write_locs_to_buffer(const cluster_positions& positions, uint8_t* dst, uint32_t count);
