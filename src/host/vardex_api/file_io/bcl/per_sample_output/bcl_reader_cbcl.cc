// The per-sample CBCL output mode of the tile reader: the lane loop over the
// tile queue. The files themselves are written by pscbcl_lane_writer
// (cbcl_output.h).
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "infra/debug/watchdog.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/file_io/bcl/per_sample_output/cbcl_output.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader_errors.h"
#include "infra/util/thread_utils.h"

using bcl_reader_internal::fail;

// Consumes tiles from tileQueue until it pops a null tile. For each tile it takes the tile data,
// moves the filter flags into filterFlags, and starts the lane (demux map, directories) and the
// surface (output files) when they change. Tiles that have filter flags and for which NewTileWork
// returns 0 are converted; every other tile is skipped, so its header records get zero sizes. The
// Deregister guard removes the watchdog entry on every exit, including exceptions.
void BCLReader::GenerateCBCL() {
  infra::set_thread_name("rf-cbcl");
  WatchDog& wd = WatchDog::Instance();
  const uint32_t watchdog = wd.Register("GenerateCBCL", 0, true);
  struct Deregister {
    WatchDog& wd;
    uint32_t id;
    ~Deregister() { wd.Deregister(id); }
  } deregister{wd, watchdog};
  try {
    if (flowCell->bclFileFormat != CbclBCLFileFormat)
      fail(32, "flowCell->bclFileFormat == CbclBCLFileFormat",
           "Per-sample CBCL can only be generated from CBCL-based input");
    if (tileQueue == nullptr) fail(34, "tileQueue != 0");
    static const std::vector<WorkItem> kNoItems;
    pscbcl_lane_writer writer(*settings, *flowCell, *quentaHeaders, workItems != nullptr ? *workItems : kNoItems);
    int previousLane = InvalidWorkItem().lane;
    for (;;) {
      // Frees the previous tile's data before blocking on the next pop.
      ReleaseTileData();
      bcl_tile* tile = tileQueue->pop().first.first;
      if (tile == nullptr) break;
      const WorkItem wi = bcltile_workitem(tile);
      tileData.reset(bcltile_deinit(tile));
      // The swap hands over the flags without copying them, and the clear leaves no second copy in
      // tileData.
      filterFlags.swap(tileData->filterData);
      tileData->filterData.clear();
      // positions is null for a tile without positions, until the conversion branch below sets it.
      positions = tileData->iclocs.empty() ? nullptr : &tileData->iclocs;
      const int tileNumber = GenerateQuentaTileInt(wi.lane, wi.top, wi.swath, wi.section, wi.tile);
      if (wi.lane != previousLane) {
        (void)NewLaneWorkCBCLOutput(wi, wi.lane);
        writer.StartLane(lane, demux_map, pscbcl_demux_map_path(*settings, lane));
        previousLane = wi.lane;
      }
      // Starting a new surface also closes the files of the previous surface, inside StartSurface.
      if (wi.top != writer.surface()) writer.StartSurface(wi.top);
      if (!filterFlags.empty() && NewTileWork(wi) == 0) {
        // The rows hold the passing clusters; so do the map's values.
        cluster_positions scratch;
        const cluster_positions& passing =
            pscbcl_tile_positions(*settings, *flowCell, wi, *tileData, filterFlags, numClusters, scratch);
        // When pscbcl_tile_positions returns scratch (filtered or made-up positions), the pairs
        // are moved into tileData->iclocs so the positions live as long as the tile data;
        // otherwise iclocs already holds exactly numClusters pairs.
        if (&passing == &scratch) tileData->iclocs.swap(scratch);
        positions = &tileData->iclocs;
        writer.ConvertTile(tileInt, *tileData, *positions, numClusters);
        wd.Checkin(watchdog);
      } else {
        ReleaseTileData();
        // Skipping zeroes this tile's record in every open header and takes no values from the
        // demux map.
        writer.SkipTile(tileNumber);
      }
    }
    ReleaseTileData();
    // Writes the final headers and closes the last surface's files.
    writer.Finish();
  } catch (...) {
    // The loading side must not block on a full tile queue.
    ReleaseTileData();
    // Rethrows only after draining, so the producer threads can finish.
    DrainTileQueue();
    throw;
  }
}

// Always returns 0; the work item is not used.
int BCLReader::NewLaneWorkCBCLOutput(const WorkItem& /*wi*/, int laneNumber) {
  lane = laneNumber;
  laneDir = bcl_lane_folder(lane);
  load_demux_map(pscbcl_demux_map_path(*settings, lane), demux_map);
  return 0;
}

void BCLReader::GenerateCBCL_position_files(int laneNumber, int surface, int numOutputFiles,
                                            const std::vector<int64_t>& per_sample_counts_in_tile,
                                            const int32_t* demux_map_tile,
                                            std::vector<std::string>& positionFilePaths,
                                            std::vector<cluster_positions>& positionsPerSet) {
  // Cycle 0 is ignored for locs paths. There is one path per output set, and the count must match
  // numOutputFiles.
  ProduceCBCLOutputFilePaths(*settings, *flowCell, laneNumber, 0, surface, tileInt, "locs", positionFilePaths);
  if (!((int)positionFilePaths.size() == numOutputFiles))
    fail(92, "(int)positionFilePaths.size() == numOutputFiles");
  static const cluster_positions kNone;
  // With positions null, the empty list fails the positions-size check unless numClusters is 0.
  pscbcl_write_position_files(positionFilePaths, demux_map_tile, numClusters, positions ? *positions : kNone,
                              per_sample_counts_in_tile, std::max(1, settings->numConversionThreads), positionsPerSet);
}

void BCLReader::GenerateCBCL_filter_files(int laneNumber, int surface, int numOutputFiles,
                                          const std::vector<int64_t>& per_sample_counts_in_tile,
                                          std::vector<std::string>& filterFilePaths) {
  ProduceCBCLOutputFilePaths(*settings, *flowCell, laneNumber, 0, surface, tileInt, "filter", filterFilePaths);
  if (!((int)filterFilePaths.size() == numOutputFiles))
    fail(102, "(int)filterFilePaths.size() == numOutputFiles");
  pscbcl_write_filter_files(filterFilePaths, per_sample_counts_in_tile, std::max(1, settings->numConversionThreads));
}
