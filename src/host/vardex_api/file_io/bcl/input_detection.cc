/*
 * Detects which on-disk layouts a run uses for base calls, cluster positions and filter flags by
 * probing for the files each candidate layout would have, walking the tile work items in order.
 * detect_input_layouts builds the work items (passing 1 for three of ProduceWorkItemsRaw's limits
 * when firstTileOnly), then runs the three detectors in a fixed order, because position detection
 * takes the BCL format found first. Each result is stored in the FlowCellInfo, and a result of -1
 * ends the run with an error. Each detector stops at the first file it finds, so the earliest work
 * item that has any file decides the layout.
 */
#include "vardex_api/file_io/bcl/input_detection.h"

#include <string>

#include "infra/storage/file_utils.h"
#include "vardex_api/file_io/bcl/bcl_file_util.h"
#include "vardex_api/file_io/bcl/internal/input_layouts.h"
#include "vardex_api/file_io/bcl/work_item_producers.h"
#include "vardex_api/run_exit.h"

namespace {

bool exists(const std::string& path) { return infra::FileUtils::FileExists(path, 0); }

// Builds the paths of every cycle from 1 to NumCycles for this tile in the given format; a single
// existing cycle file is enough to accept the format.
bool any_cycle_file_exists(const FlowCellInfo& fc, BCLFileFormat format, const WorkItem& wi) {
  std::vector<std::string> paths;
  const std::string laneFolder = bcl_lane_folder(wi.lane);
  const std::string stem = bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile);
  GenerateBCLFilePaths(fc.baseCallsDir, format, laneFolder.c_str(), stem.c_str(), 1, fc.NumCycles(), wi.top, paths);
  for (const std::string& p : paths) {
    if (exists(p)) return true;
  }
  return false;
}

}  // namespace

// Formats are tried in the order 2, 3, 1, 0 for each item. Format 2 is probed only when the lane
// changes, and format 3 only when the lane or surface changes, so later tiles of the same lane or
// surface skip those probes. compressed stays true unless format 0 is the match. If no item has
// any file, the result is -1.
BCLFileFormat DetectBCLFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items, bool& compressed) {
  compressed = true;
  WorkItem previous = InvalidWorkItem();
  for (const WorkItem& wi : items) {
    if (wi.lane != previous.lane && any_cycle_file_exists(fc, 2, wi)) return 2;
    if ((wi.lane != previous.lane || wi.top != previous.top) && any_cycle_file_exists(fc, 3, wi)) return 3;
    if (any_cycle_file_exists(fc, 1, wi)) return 1;
    if (any_cycle_file_exists(fc, 0, wi)) {
      compressed = false;
      return 0;
    }
    previous.lane = wi.lane;
    previous.top = wi.top;
  }
  return -1;
}

BCLPositionFileFormat DetectPositionFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items,
                                               BCLFileFormat bclFormat) {
  // A run-wide s.locs takes precedence over any per-tile or per-lane file.
  if (exists(fc.intensitiesDir + "s.locs")) return 2;
  int previousLane = InvalidWorkItem().lane;
  for (const WorkItem& wi : items) {
    const std::string tileBase =
        fc.intensitiesDir + bcl_lane_folder(wi.lane) + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile);
    if (exists(tileBase + "clocs")) return 0;
    if (exists(tileBase + "locs")) return 1;
    // The per-lane s_<lane>.locs is probed only for the first item of each lane.
    if (wi.lane != previousLane &&
        exists(fc.intensitiesDir + bcl_lane_folder(wi.lane) + "s_" + std::to_string(wi.lane) + ".locs")) {
      return 3;
    }
    previousLane = wi.lane;
  }
  // With no position file found, format 2 base calls default to per-lane locs (3) and every other
  // format to clocs (0). This never returns -1, so the matching check in detect_input_layouts does
  // not trigger.
  return bclFormat == 2 ? 3 : 0;
}

BCLFilterFileFormat DetectFilterFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items) {
  int previousLane = InvalidWorkItem().lane;
  for (const WorkItem& wi : items) {
    const std::string laneBase = fc.baseCallsDir + bcl_lane_folder(wi.lane);
    // The per-lane filter file is probed on the first item of each lane and is preferred over that
    // item's per-tile filter file.
    if (wi.lane != previousLane && exists(laneBase + "s_" + std::to_string(wi.lane) + ".filter")) return 1;
    if (exists(laneBase + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile) + "filter")) return 0;
    previousLane = wi.lane;
  }
  return -1;
}

void detect_input_layouts(FlowCellInfo& fc, int onlyLane, bool firstTileOnly) {
  std::vector<WorkItem> items;
  const int one = firstTileOnly ? 1 : -1;
  ProduceWorkItemsRaw(fc, items, onlyLane, one, one, one, -1);
  fc.bclFileFormat = DetectBCLFileFormat(fc, items, fc.bclCompressed);
  if (fc.bclFileFormat == -1) run_error_exit("Could not detect input BCL file format based upon files present\n");
  fc.positionFileFormat = DetectPositionFileFormat(fc, items, fc.bclFileFormat);
  if (fc.positionFileFormat == -1) {
    run_error_exit("Could not detect input positions file format based upon files present\n");
  }
  fc.filterFileFormat = DetectFilterFileFormat(fc, items);
  if (fc.filterFileFormat == -1) run_error_exit("Could not detect filter file format based upon files present\n");
}
