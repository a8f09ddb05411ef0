/*
 * Works out which on-disk layout a run uses for its base-call, position and filter files by
 * probing for the files each layout would name for the selected tiles, and counts the files that
 * are missing. detect_input_layouts builds the work items once, then detects the BCL format (which
 * also sets fc.bclCompressed), the position format (whose fallback depends on that BCL format) and
 * the filter format, storing each in fc. DetectMissingFiles reads those stored formats, so it only
 * gives meaningful counts after detection has run.
 */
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

// Builds the paths for cycles 1 through fc.NumCycles() of this tile under the given format and
// returns true as soon as one of them exists.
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

// Formats are tried from aggregated to per-tile, and the first hit wins. Aggregated files are
// probed only when the lane changes and CBCL files only when the lane or surface changes, because
// those files cover a whole lane or a lane+surface. An empty item list returns Undetected with
// compressed left true.
BCLFileFormat DetectBCLFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items, bool& compressed) {
  // Only the uncompressed format clears this, so every other result reports compressed.
  compressed = true;
  WorkItem previous = InvalidWorkItem();
  for (const WorkItem& wi : items) {
    if (wi.lane != previous.lane && any_cycle_file_exists(fc, AggregatedBgzfBCLFileFormat, wi)) {
      return AggregatedBgzfBCLFileFormat;
    }
    if ((wi.lane != previous.lane || wi.top != previous.top) &&
        any_cycle_file_exists(fc, CbclBCLFileFormat, wi)) {
      return CbclBCLFileFormat;
    }
    if (any_cycle_file_exists(fc, NonaggregatedCompressedBCLFileFormat, wi))
      return NonaggregatedCompressedBCLFileFormat;
    if (any_cycle_file_exists(fc, NonaggregatedUncompressedBCLFileFormat, wi)) {
      compressed = false;
      return NonaggregatedUncompressedBCLFileFormat;
    }
    previous.lane = wi.lane;
    previous.top = wi.top;
  }
  return UndetectedBCLFileFormat;
}

// A single s.locs in the intensities folder takes precedence over any per-tile file. Per tile,
// clocs is preferred to locs; the per-lane s_<lane>.locs is probed once per lane. When nothing is
// found, the result depends on bclFormat: aggregated gives per-lane locs, and any other format
// gives clocs per tile.
BCLPositionFileFormat DetectPositionFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items,
                                               BCLFileFormat bclFormat) {
  if (exists(fc.intensitiesDir + "s.locs")) return SingleLocsPositionFileFormat;
  int previousLane = InvalidWorkItem().lane;
  for (const WorkItem& wi : items) {
    const std::string tileBase =
        fc.intensitiesDir + bcl_lane_folder(wi.lane) + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section);
    if (exists(tileBase + "clocs")) return ClocsPerTilePositionFileFormat;
    if (exists(tileBase + "locs")) return LocsPerTilePositionFileFormat;
    if (wi.lane != previousLane &&
        exists(fc.intensitiesDir + bcl_lane_folder(wi.lane) + "s_" + std::to_string(wi.lane) + ".locs")) {
      return LocsPerLanePositionFileFormat;
    }
    previousLane = wi.lane;
  }
  return bclFormat == AggregatedBgzfBCLFileFormat ? LocsPerLanePositionFileFormat
                                                  : ClocsPerTilePositionFileFormat;
}

// On the first item of each lane, the per-lane s_<lane>.filter is probed before that item's
// per-tile filter, so a lane-level file wins whenever both exist.
BCLFilterFileFormat DetectFilterFileFormat(const FlowCellInfo& fc, const std::vector<WorkItem>& items) {
  int previousLane = InvalidWorkItem().lane;
  for (const WorkItem& wi : items) {
    const std::string laneBase = fc.baseCallsDir + bcl_lane_folder(wi.lane);
    if (wi.lane != previousLane && exists(laneBase + "s_" + std::to_string(wi.lane) + ".filter"))
      return PerLaneFilterFileFormat;
    if (exists(laneBase + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section) + "filter"))
      return PerTileFilterFileFormat;
    previousLane = wi.lane;
  }
  return UndetectedFilterFileFormat;
}

namespace {

// Text that explains the consequence of a missing BCL file, matched to how much data one file
// covers.
const char* bcl_consequence(BCLFileFormat format) {
  if (format == AggregatedBgzfBCLFileFormat) return "no-calls used for missing cycle across whole lane";
  if (format == CbclBCLFileFormat) return "no-calls used for missing cycle across the lane+surface";
  return "no-calls used for missing cycle within the tile";
}

// Counts and reports one file when it is missing.
void check(const std::string& path, const char* consequence, int32_t& missing) {
  if (exists(path)) return;
  clog_warning("missing file '%s': %s\n", path.c_str(), consequence);
  ++missing;
}

}  // namespace

// Lanes with no samples are skipped. BCL paths are checked once per lane for aggregated files,
// once per lane+surface for CBCL, and for every tile otherwise. For example, two CBCL tiles on the
// same lane and surface check the cycle files only for the first tile. Each missing path adds one
// to the count.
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
    if ((format == AggregatedBgzfBCLFileFormat && newLane) || (format == CbclBCLFileFormat && newSurface) ||
        format == NonaggregatedUncompressedBCLFileFormat || format == NonaggregatedCompressedBCLFileFormat) {
      std::vector<std::string> paths;
      GenerateBCLFilePaths(fc.baseCallsDir, format, laneFolder.c_str(), stem.c_str(), 1, fc.NumCycles(), wi.top,
                           paths);
      for (const std::string& p : paths) {
        check(p, bcl_consequence(format), missing);
        // Every aggregated cycle file also has its .bci companion checked, and a missing one
        // counts too.
        if (format == AggregatedBgzfBCLFileFormat) check(p + ".bci", "missing file ignored", missing);
      }
    }
    const std::string lane = std::to_string(wi.lane);
    switch (fc.positionFileFormat) {
      case ClocsPerTilePositionFileFormat:
        check(fc.intensitiesDir + laneFolder + stem + "clocs", "artificial positions used for tile", missing);
        break;
      case LocsPerTilePositionFileFormat:
        check(fc.intensitiesDir + laneFolder + stem + "locs", "artificial positions used for tile", missing);
        break;
      case LocsPerLanePositionFileFormat:
        // With per-lane locs, the lane's locs, filter and .bci files are each checked once, on the
        // lane's first item.
        if (newLane) {
          check(fc.intensitiesDir + laneFolder + "s_" + lane + ".locs", "artificial positions used for lane", missing);
          check(fc.baseCallsDir + laneFolder + "s_" + lane + ".filter", "lane will be skipped", missing);
          check(fc.baseCallsDir + laneFolder + "s_" + lane + ".bci", "lane will be skipped", missing);
        }
        break;
      default:
        break;
    }
    // Per-tile filter files are expected for every format except the per-lane filter format.
    if (fc.filterFileFormat != PerLaneFilterFileFormat) {
      check(fc.baseCallsDir + laneFolder + stem + "filter", "tile will be skipped", missing);
    }
    previous.lane = wi.lane;
    previous.top = wi.top;
  }
  // The single s.locs file is checked once after the loop, whatever the items were.
  if (fc.positionFileFormat == SingleLocsPositionFileFormat)
    check(fc.intensitiesDir + "s.locs", "artificial positions used for lane", missing);
  return missing;
}

void detect_input_layouts(FlowCellInfo& fc, int onlyLane, bool firstTileOnly) {
  std::vector<WorkItem> items;
  ProduceWorkItemsRaw(fc, SelectTiles(onlyLane, firstTileOnly), items);
  // BCL detection must come first, because position detection falls back according to the BCL
  // format.
  fc.bclFileFormat = DetectBCLFileFormat(fc, items, fc.bclCompressed);
  if (fc.bclFileFormat == UndetectedBCLFileFormat)
    run_error_exit("Could not detect input BCL file format based upon files present\n");
  fc.positionFileFormat = DetectPositionFileFormat(fc, items, fc.bclFileFormat);
  if (fc.positionFileFormat == UndetectedPositionFileFormat) {
    run_error_exit("Could not detect input positions file format based upon files present\n");
  }
  fc.filterFileFormat = DetectFilterFileFormat(fc, items);
  if (fc.filterFileFormat == UndetectedFilterFileFormat)
    run_error_exit("Could not detect filter file format based upon files present\n");
}
