// Tile preloader: loads the tiles of one lane ahead of their conversion for
// the per-tile layouts (BCL, gzip BCL, CBCL) and pushes every loaded tile
// with its order number into the tile queue, in the order loading finishes.
//
// Set-up threads (1 or 2) take a token from the prefetch limiter, then the
// next work item, and construct its bcl_tile; the tile's cycle readers copy
// the file bytes into the tile's rows on their own threads; 16 slices of
// cycles are then inflated, expanded and filtered on the preloader's
// ThreadPool; the last slice pushes the tile and gives the token back. After
// the lane's last tile the closing element (null, -1, last) ends the queue.
//
// One preloader at a time (module state). The driver creates tileQueue,
// calls bcltilepreloader_init, lets its workers pop until the closing
// element and then calls bcltilepreloader_deinit. Corrupt or missing input
// follows the missing-file policy: no-calls for the cycle, or in strict
// mode an error line and an assertion. Such an assertion, raised on a
// set-up thread, a cycle reader or a pool job, is kept as the input side's
// error (the first one wins) instead of escaping its thread: the cycle or
// tile then loads as missing, so the lane still drains to its closing
// element, and the driver raises the kept error once the lane's threads
// have ended.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"
#include "vardex_api/generic_queue.h"

class ThreadPool;

using tile_queue_t = GenericQueue<tile_queue_element>;

// The lane's tile queue (owned by the driver, see new_tile_queue).
extern tile_queue_t* tileQueue;

// A tile queue holding at most maxTiles tiles whose discard function frees
// tiles with their data.
[[nodiscard]] tile_queue_t* new_tile_queue(int64_t maxTiles);

// Starts loading the lane's work items; the queue must not be empty and
// tileQueue must exist. slocs: the single positions file's positions
// (position format 2), or null.
void bcltilepreloader_init(const FlowCellInfo* fc, const BCLConversionSettings* settings, workitems_queue* wiq,
                           const quenta_header_table* headers, int32_t numSetupThreads, const cluster_positions* slocs);
// Joins the set-up threads and the pool; after the closing element.
void bcltilepreloader_deinit();
void bcltilepreloader_instrument(int32_t* limiterFill, int32_t* limiterCapacity, int32_t* queueFill,
                                 int32_t* queueCapacity);
// Set-up threads stop before their next tile (stays set).
void bcltilepreloader_earlyexit();

// Pushes a finished tile, frees a token and closes the queue after the
// lane's last tile.
int AddTileToQueue(bcl_tile* tile);
// The tile's filter file into filterData: its cluster count, or -1.
[[nodiscard]] int32_t LoadFilterFileFromWorkItem(const FlowCellInfo* fc, const BCLConversionSettings* settings,
                                                 const char* laneFolder, const char* tilePrefix,
                                                 std::vector<uint8_t>& filterData);

// The input side's error slot (see above): keep records the first error and
// runs the handler once; take returns the kept error (null when none) and
// clears the slot. The handler (empty to remove) lets the driver stop the
// lane's readers as soon as the input fails.
void bcltilepreloader_keep_error(std::exception_ptr error);
[[nodiscard]] std::exception_ptr bcltilepreloader_take_error();
void bcltilepreloader_on_error(std::function<void()> handler);
