/*
 * Builds the list of tiles to convert. The source is config.xml's per-lane tile list, each lane's
 * bci index for the aggregated block-gzip layout, or a walk over the run's surface, swath and tile
 * counts. When RunInfo.xml lists tiles, only the listed ones are kept. ProduceWorkItems picks the
 * source and reports lanes that yield no tiles; DistributeWorkItems then splits the list into
 * contiguous, nearly equal runs for workers.
 */
#include "vardex_api/file_io/bcl/tile_input/work_item_producers.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/work_item_producers.cc";
}  // namespace

namespace {

// kAllWorkItems acts as a wildcard that matches any value.
bool selects(int wanted, int value) { return wanted == kAllWorkItems || wanted == value; }

// True when top, swath and tile are all given: the first matching tile alone.
bool first_only(const WorkItemSelection& select) {
  return select.top != kAllWorkItems && select.swath != kAllWorkItems && select.tile != kAllWorkItems;
}

// Five-digit tile names carry a section digit the layout walk cannot know:
// the tiles come from RunInfo.xml's tile list in its order, or, without a
// list, from a walk that also steps through SectionPerLane sections (one
// section, numbered 1, when RunInfo.xml gives no count). With top, swath and
// tile all given only the first matching tile of each lane is taken.
void add_workitems_five_digit(const FlowCellInfo& fc, const WorkItemSelection& select, int firstLane, int lastLane,
                              std::vector<WorkItem>& items) {
  const int top = select.top;
  const int swath = select.swath;
  const int tile = select.tile;
  const int sampleIndex = select.sampleIndex;
  const bool firstOnly = first_only(select);
  for (int l = firstLane; l <= lastLane; ++l) {
    if (LaneEntry(fc.sampleIDsByLane, l).empty()) continue;
    const size_t before = items.size();
    if (!fc.runInfoTiles.empty()) {
      for (const std::string& name : fc.runInfoTiles) {
        tile_name_t t;
        // Names that fail to parse, or that belong to another lane, are skipped.
        if (!parse_tile_name(name, true, t) || t.lane != l) continue;
        if (!selects(top, t.surface) || !selects(swath, t.swath) || !selects(tile, t.tile)) continue;
        add_workitem(items, l, t.surface, t.swath, t.tile, t.section, -2, sampleIndex);
        if (firstOnly) break;
      }
      // A lane covered by RunInfo.xml's list is never walked.
      continue;
    }
    const int sections = std::max(1, fc.sectionPerLane);
    for (int s = 1; s <= fc.surfaceCount; ++s)
      for (int w = 1; w <= fc.swathCount; ++w)
        for (int section = 1; section <= sections; ++section)
          for (int t = 1; t <= fc.tileCount; ++t) {
            if (!selects(top, s) || !selects(swath, w) || !selects(tile, t)) continue;
            // In first-only mode, once this lane has gained an item every further match is
            // skipped; comparing against the lane's starting size keeps earlier lanes' items from
            // counting.
            if (firstOnly && items.size() > before) continue;
            add_workitem(items, l, s, w, t, section, -2, sampleIndex);
          }
  }
}

}  // namespace

// Fixes top, swath and tile to 1 for a first-tile-only run; every other field keeps
// WorkItemSelection's defaults.
WorkItemSelection SelectTiles(int lane, bool firstTileOnly) {
  WorkItemSelection select;
  select.lane = lane;
  if (firstTileOnly) select.top = select.swath = select.tile = 1;
  return select;
}

// Each given field narrows its range to that one value. For example, lane 2 on a layout of 2
// surfaces, 3 swaths and 4 tiles, with no other field given, adds 2 × 3 × 4 = 24 items, in
// surface, swath and tile order. For all lanes, the last lane is the smaller of laneCount and
// maxSampleLane.
void ProduceWorkItemsRaw(const FlowCellInfo& fc, const WorkItemSelection& select, std::vector<WorkItem>& items) {
  const bool allLanes = select.lane == kAllWorkItems;
  const int firstLane = allLanes ? 1 : select.lane;
  const int lastLane = allLanes ? std::min(fc.laneCount, fc.maxSampleLane) : select.lane;
  const int firstTop = select.top == kAllWorkItems ? 1 : select.top;
  const int lastTop = select.top == kAllWorkItems ? fc.surfaceCount : select.top;
  const int firstSwath = select.swath == kAllWorkItems ? 1 : select.swath;
  const int lastSwath = select.swath == kAllWorkItems ? fc.swathCount : select.swath;
  const int firstTile = select.tile == kAllWorkItems ? 1 : select.tile;
  const int lastTile = select.tile == kAllWorkItems ? fc.tileCount : select.tile;
  const int sampleIndex = select.sampleIndex;
  if (fc.fiveDigitTiles) {
    // The five-digit walk applies its own selection, so the ranges above are not used.
    add_workitems_five_digit(fc, select, firstLane, lastLane, items);
    return;
  }
  for (int l = firstLane; l <= lastLane; ++l) {
    if (LaneEntry(fc.sampleIDsByLane, l).empty()) continue;
    for (int s = firstTop; s <= lastTop; ++s) {
      for (int w = firstSwath; w <= lastSwath; ++w) {
        for (int t = firstTile; t <= lastTile; ++t) add_workitem(items, l, s, w, t, -2, -2, sampleIndex);
      }
    }
  }
}

// Decodes each config tile number as thousands = surface, hundreds = swath and the last two digits
// = tile: 2113 gives surface 2, swath 1, tile 13.
void add_workitems_lane_configorder(int lane, const FlowCellInfo& fc, const WorkItemSelection& select,
                                    std::vector<WorkItem>& items) {
  VARDEX_ASSERT_AT(kSourceUnit, 80, lane >= 0 && lane < (int)fc.configTilesByLane.size());
  for (int n : fc.configTilesByLane[static_cast<size_t>(lane)]) {
    const int s = n / 1000;
    const int w = (n % 1000) / 100;
    const int t = n % 100;
    if (selects(select.top, s) && selects(select.swath, w) && selects(select.tile, t)) {
      add_workitem(items, lane, s, w, t, -2, -2, select.sampleIndex);
    }
  }
}

namespace {

// Bytes before the flags of a filter file (which then holds one byte per
// cluster).
constexpr uint64_t kFilterHeaderBytes = 12;

// Whether the lane's tile index can describe its data: whole 8-byte
// records, at least one record, and tile numbers whose surface, swath and
// tile digits are all at least 1. A cut index would otherwise convert part of
// the lane and drop the rest without a word.
bool bci_accounts_for_lane(const FlowCellInfo& fc, const std::string& bciPath,
                           const std::vector<bci_element_t>& records) {
  // A file size that is not a multiple of the record size means the last record was cut.
  if (records.empty() || infra::FileUtils::FileSize(bciPath) % sizeof(bci_element_t) != 0) return false;
  for (const bci_element_t& r : records) {
    const int t = static_cast<int>(r.tile);
    const int digits = fc.fiveDigitTiles ? 10000 : 1000;
    // The four-digit number 1205 passes, with surface 1, swath 2 and tile 5; 1005 fails on swath
    // 0. The section digit of five-digit numbers is not checked.
    if (t / digits < 1 || (t % digits) / (digits / 10) < 1 || t % 100 < 1) return false;
  }
  return true;
}

// The lane's tiles from its bci file, in file order; false when the file
// could not be loaded or is damaged.
bool add_workitems_lane_bci(const FlowCellInfo& fc, const WorkItemProduction& options, int lane,
                            std::vector<WorkItem>& items, std::string& bciPath) {
  const bool strictMode = options.strictMode;
  const int printSkipLaneErrors = options.logSkippedLanes ? 1 : 0;
  const bool firstOnly = first_only(options.select);
  const int sampleIndex = options.select.sampleIndex;
  char stem[16];
  // Lane 3 gives the stem "L003/s_3", so the path becomes baseCallsDir + "L003/s_3.bci".
  std::snprintf(stem, sizeof stem, "L%03d/s_%d", lane, lane);
  bciPath = fc.baseCallsDir + stem + ".bci";
  std::vector<bci_element_t> records;
  // A nonzero LoadBCIFile result means failure; that load already reports it when logging is on.
  if (LoadBCIFile(strictMode, records, bciPath, printSkipLaneErrors)) return false;
  if (!bci_accounts_for_lane(fc, bciPath, records)) {
    if (printSkipLaneErrors != 0) log_missing_bci_file(strictMode, "Corrupt bci file", bciPath);
    return false;
  }
  // Counts that do not add up to the clusters of the lane's filter file
  // (when it is there; its own problems are reported where it is read).
  std::string filterPath;
  ProduceFilterFilePath_Fendra(fc.baseCallsDir, lane, filterPath);
  // The counts are compared only when the filter file exists and holds at least its 12-byte
  // header. A 1012-byte file means 1000 clusters, so tile counts summing to 1000 pass.
  if (infra::FileUtils::FileExists(filterPath) && infra::FileUtils::FileSize(filterPath) >= kFilterHeaderBytes) {
    uint64_t listed = 0;
    for (const bci_element_t& r : records) listed += r.numClusters;
    const uint64_t filterClusters = infra::FileUtils::FileSize(filterPath) - kFilterHeaderBytes;
    if (listed != filterClusters) {
      if (printSkipLaneErrors != 0) {
        log_lane_filter_bci_mismatch(strictMode, fc.filterFileFormat, filterPath, filterClusters, bciPath, listed);
      }
      return false;
    }
  }
  while (!records.empty()) {
    uint32_t t = 0;
    uint32_t clusters = 0;
    // Each call takes the next record out of records, so the loop ends once all of them are
    // consumed.
    ConsumeFendraTileInfo(records, &t, &clusters);
    const int tileNum = static_cast<int>(t);
    int top = 0;
    int swath = 0;
    int section = -2;
    // For the five-digit number 21305 this gives top 2, swath 1, section 3 and tile 5.
    if (fc.fiveDigitTiles) {
      top = tileNum / 10000;
      swath = (tileNum % 10000) / 1000;
      section = (tileNum % 1000) / 100;
    } else {
      top = tileNum / 1000;
      swath = (tileNum % 1000) / 100;
    }
    add_workitem(items, lane, top, swath, tileNum % 100, section, static_cast<int>(clusters), sampleIndex);
    if (firstOnly) break;
  }
  return true;
}

}  // namespace

void ProduceWorkItems(const FlowCellInfo& fc, const WorkItemProduction& options, std::vector<WorkItem>& workItems) {
  bool errorSourceLogged = false;
  const bool print_skiplane_errors = options.logSkippedLanes;
  const int lane = options.select.lane;
  // Config.xml tile lists take precedence, except on the aggregated bgzf layout, whose tiles come
  // only from bci files.
  if (!fc.configTilesByLane.empty() && fc.bclFileFormat != AggregatedBgzfBCLFileFormat) {
    if (lane == kAllWorkItems) {
      for (size_t l = 0; l < fc.configTilesByLane.size(); ++l) {
        add_workitems_lane_configorder(static_cast<int>(l), fc, options.select, workItems);
      }
    } else {
      if (lane >= 0 && lane < (int)fc.configTilesByLane.size()) {
        add_workitems_lane_configorder(lane, fc, options.select, workItems);
      }
      // Only a single-lane request is checked for an empty result; in strict mode the assertion
      // then fails.
      if (workItems.empty() && print_skiplane_errors) {
        clog(CLOG_CHANNEL_ERROR, "skipping lane %d because config.xml lists no tiles for it\n", lane);
        const bool strict_mode = options.strictMode;
        VARDEX_ASSERT_AT(kSourceUnit, 180, strict_mode == false);
      }
    }
    return;
  }
  const int firstLane = lane == kAllWorkItems ? 1 : lane;
  const int lastLane = lane == kAllWorkItems ? std::min(fc.laneCount, fc.maxSampleLane) : lane;
  for (int l = firstLane; l <= lastLane; ++l) {
    if (LaneEntry(fc.sampleIDsByLane, l).empty()) continue;
    if (fc.bclFileFormat == AggregatedBgzfBCLFileFormat) {
      std::string bciPath;
      if (!add_workitems_lane_bci(fc, options, l, workItems, bciPath)) {
        // The lane's bci problem is reported inside add_workitems_lane_bci when logging is on, so
        // no second "no tiles" warning follows.
        if (print_skiplane_errors) errorSourceLogged = true;
      } else if (workItems.empty() && print_skiplane_errors && !errorSourceLogged) {
        clog_warning("skipping lane %d because BCI file '%s' lists no tiles for it\n", lane, bciPath.c_str());
        errorSourceLogged = true;
      }
    } else {
      WorkItemSelection laneOnly = options.select;
      laneOnly.lane = l;
      ProduceWorkItemsRaw(fc, laneOnly, workItems);
      if (workItems.empty() && print_skiplane_errors && !errorSourceLogged) {
        clog_warning("skipping lane %d because input dimensions are 0\n", lane);
        errorSourceLogged = true;
      }
    }
  }
  // Fails when logging is on, no tiles were found and no message has explained why.
  VARDEX_ASSERT_AT(kSourceUnit, 207,
                   workItems.empty() == false || errorSourceLogged || print_skiplane_errors == false);
  if (!fc.runInfoTiles.empty()) {
    // Each item's name is its lane number, "_" and its tile number; any item whose name is not in
    // RunInfo.xml's list is dropped.
    workItems.erase(std::remove_if(workItems.begin(), workItems.end(),
                                   [&](const WorkItem& wi) {
                                     const std::string name = std::to_string(wi.lane) + "_" +
                                                              std::to_string(workitem_to_tileint(wi, fc.fiveDigitTiles));
                                     return std::find(fc.runInfoTiles.begin(), fc.runInfoTiles.end(), name) ==
                                            fc.runInfoTiles.end();
                                   }),
                    workItems.end());
  }
  if (print_skiplane_errors && workItems.empty() && !errorSourceLogged) {
    clog_warning("skipping lane %d because RunInfo.xml file lists no tiles for it\n", lane);
  }
}

// Splits items into contiguous runs, making the first n % workers runs one item longer. For
// example, 10 items over 4 workers gives runs of 3, 3, 2 and 2 that start at 0, 3, 6 and 8. Zero
// workers leaves perWorker empty, and with fewer items than workers the extra runs are empty.
void DistributeWorkItems(const std::vector<WorkItem>& items, std::vector<std::vector<WorkItem>>& perWorker,
                         int workers) {
  perWorker.clear();
  if (workers < 0) throw std::length_error("DistributeWorkItems: negative worker count");
  perWorker.reserve(static_cast<size_t>(workers));
  if (workers == 0) return;
  const size_t n = items.size();
  const size_t w = static_cast<size_t>(workers);
  const size_t q = n / w;
  const size_t r = n % w;
  for (size_t i = 0; i < w; ++i) {
    const size_t begin = i * q + std::min(i, r);
    const size_t length = q + (i < r ? 1 : 0);
    perWorker.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(begin),
                           items.begin() + static_cast<std::ptrdiff_t>(begin + length));
  }
}
