#include "vardex_api/file_io/bcl/entry/input_detection.h"

#include <string>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/entry/internal/input_layouts.h"
#include "vardex_api/file_io/bcl/tile_input/work_item_producers.h"
#include "vardex_api/run_exit.h"

namespace {

bool exists(const std::string& path) { return infra::FileUtils::FileExists(path, 0); }

bool any_cycle_file_exists(const FlowCellInfo& fc, BCLFileFormat format, const WorkItem& wi) {
  std::vector<std::string> paths;
  const std::string laneFolder = bcl_lane_folder(wi.lane);
  const std::string stem = bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section);
  GenerateBCLFilePaths(fc.baseCallsDir, format, laneFolder.c_str(), stem.c_str(), 1, fc.NumCycles(), wi.top, paths);
  for (const std::string& p : paths) {
    if (exists(p)) return true;
  }
  return false;
}

}  // namespace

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
  if (exists(fc.intensitiesDir + "s.locs")) return 2;
  int previousLane = InvalidWorkItem().lane;
  for (const WorkItem& wi : items) {
    const std::string tileBase =
        fc.intensitiesDir + bcl_lane_folder(wi.lane) + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section);
    if (exists(tileBase + "clocs")) return 0;
    if (exists(tileBase + "locs")) return 1;
    if (wi.lane != previousLane &&
        exists(fc.intensitiesDir + bcl_lane_folder(wi.lane) + "s_" + std::to_string(wi.lane) + ".locs")) {
      return 3;
    }
    previousLane = wi.lane;
  }
  return bclFormat == 2 ? 3 : 0;
}

BCLFilterFileFormat DetectFilterFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items) {
  int previousLane = InvalidWorkItem().lane;
  for (const WorkItem& wi : items) {
    const std::string laneBase = fc.baseCallsDir + bcl_lane_folder(wi.lane);
    if (wi.lane != previousLane && exists(laneBase + "s_" + std::to_string(wi.lane) + ".filter")) return 1;
    if (exists(laneBase + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section) + "filter")) return 0;
    previousLane = wi.lane;
  }
  return -1;
}

namespace {

const char* bcl_consequence(BCLFileFormat format) {
  if (format == 2) return "no-calls used for missing cycle across whole lane";
  if (format == 3) return "no-calls used for missing cycle across the lane+surface";
  return "no-calls used for missing cycle within the tile";
}

// Counts and reports one file when it is missing.
void check(const std::string& path, const char* consequence, int32_t& missing) {
  if (exists(path)) return;
  clog_warning("missing file '%s': %s\n", path.c_str(), consequence);
  ++missing;
}

}  // namespace

int32_t DetectMissingFiles(const FlowCellInfo& fc, const std::vector<WorkItem>& items) {
  int32_t missing = 0;
  WorkItem previous = InvalidWorkItem();
  for (const WorkItem& wi : items) {
    if (LaneEntry(fc.sampleIDsByLane, wi.lane).empty()) continue;
    const bool newLane = wi.lane != previous.lane;
    const bool newSurface = newLane || wi.top != previous.top;
    const std::string laneFolder = bcl_lane_folder(wi.lane);
    const std::string stem = bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section);
    const BCLFileFormat format = fc.bclFileFormat;
    if ((format == 2 && newLane) || (format == 3 && newSurface) || format == 0 || format == 1) {
      std::vector<std::string> paths;
      GenerateBCLFilePaths(fc.baseCallsDir, format, laneFolder.c_str(), stem.c_str(), 1, fc.NumCycles(), wi.top,
                           paths);
      for (const std::string& p : paths) {
        check(p, bcl_consequence(format), missing);
        if (format == 2) check(p + ".bci", "missing file ignored", missing);
      }
    }
    const std::string lane = std::to_string(wi.lane);
    switch (fc.positionFileFormat) {
      case 0:
        check(fc.intensitiesDir + laneFolder + stem + "clocs", "artificial positions used for tile", missing);
        break;
      case 1:
        check(fc.intensitiesDir + laneFolder + stem + "locs", "artificial positions used for tile", missing);
        break;
      case 3:
        if (newLane) {
          check(fc.intensitiesDir + laneFolder + "s_" + lane + ".locs", "artificial positions used for lane", missing);
          check(fc.baseCallsDir + laneFolder + "s_" + lane + ".filter", "lane will be skipped", missing);
          check(fc.baseCallsDir + laneFolder + "s_" + lane + ".bci", "lane will be skipped", missing);
        }
        break;
      default:
        break;
    }
    if (fc.filterFileFormat != 1) {
      check(fc.baseCallsDir + laneFolder + stem + "filter", "tile will be skipped", missing);
    }
    previous.lane = wi.lane;
    previous.top = wi.top;
  }
  if (fc.positionFileFormat == 2) check(fc.intensitiesDir + "s.locs", "artificial positions used for lane", missing);
  return missing;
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
