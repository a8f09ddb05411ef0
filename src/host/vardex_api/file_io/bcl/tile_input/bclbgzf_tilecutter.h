// Per-lane block-gzip input: one file per lane and cycle, holding the lane's
// 4-byte cluster count and one base-call byte per cluster of every tile, as a
// series of gzip members; the lane's tiles come from its .bci file.
//
// load_bclbgzf_metadata_files loads the lane's filter flags (and per-lane
// positions) and says whether the lane can be converted. The file-array
// streamer (fas_) reads every cycle file on its own IoFileReader and
// inflates it on the shared inflate threads into one queue per cycle. The
// tile cutter (one thread per lane) takes the lane's work items in order,
// copies each tile's clusters out of the cycle streams into a new bcl_tile
// and pushes it into the tile queue; after the last item it pushes the
// closing element. Tiles therefore enter the queue in work-item order.
//
// The cutter is the only consumer of the inflated queues. A missing cycle
// file reads as no-calls; a cycle whose inflation fails reads as no-calls
// from then on (strict mode: error and assertion); a cycle that ends before
// the tiles it must fill is reported as an error naming lane, tile and
// cycle, and its remaining clusters are no-calls (strict mode: assertion).
// The streamer lives for one lane: fas_init before the cutter starts,
// fas_deinit after it is joined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"

class IoFileReader;
class BufferQueue;
struct zlib_sharedthreads;
struct FlowCellInfo;
struct BCLConversionSettings;

struct file_array_streamer {
  std::vector<std::string> paths;
  std::vector<IoFileReader*> asios;
  std::vector<std::vector<BufferQueue*>> queues;  // per cycle: reader's queue, then the inflated queue
  zlib_sharedthreads* inflatePool = nullptr;
  const FlowCellInfo* flowCell = nullptr;
  const BCLConversionSettings* settings = nullptr;
};

// 0 to convert the lane, 1 to skip it (reported). Other layouts: 0.
[[nodiscard]] int load_bclbgzf_metadata_files(int32_t lane, const FlowCellInfo* fc,
                                              const BCLConversionSettings* settings, std::vector<uint8_t>& filter,
                                              cluster_positions& positions);

[[nodiscard]] file_array_streamer* fas_init(const std::vector<std::string>& paths, const FlowCellInfo* fc,
                                            const BCLConversionSettings* settings);
[[nodiscard]] std::vector<IoFileReader*>& fas_get_asios(file_array_streamer* fas);
[[nodiscard]] std::vector<std::vector<BufferQueue*>>& fas_get_queues(file_array_streamer* fas);
void fas_deinit(file_array_streamer* fas, int32_t interrupt);

// Body of the lane's tile-cutter thread; pushes into tileQueue.
void bclbgzf_tilecutter_thread(std::vector<std::vector<BufferQueue*>>& queues, cluster_positions& positions,
                               std::vector<uint8_t>& filter, workitems_queue* wiq, std::vector<IoFileReader*>& readers,
                               const FlowCellInfo* fc, const BCLConversionSettings* settings);

[[nodiscard]] bcl_tile* new_bcltile_for_tilecutter(tile_data_t* data, int64_t orderNum, const WorkItem& wi);
