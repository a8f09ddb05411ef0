// Layout detection over run folders of empty files, and the work-item walk
// and split it relies on.
#include "vardex_api/file_io/bcl/entry/input_detection.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/tile_input/work_item_producers.h"

namespace {

using runfold_test::TempDir;

// Creates every missing directory of path, then the empty file.
void Touch(const std::string& path) {
  // Starts the search after the first character so an absolute path never tries to create an empty
  // prefix; each later slash ends a prefix to create, e.g. /t/a/b.bcl creates /t and then /t/a.
  // mkdir's result is ignored, so a folder that already exists is passed over.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
  }
  runfold_test::WriteFile(path, "");
}

// Two lanes with samples, 1 surface, 1 swath, 3 tiles, reads of 2 + 1 cycles.
FlowCellInfo TwoLaneRun(const std::string& root) {
  FlowCellInfo fc;
  fc.intensitiesDir = root + "/Data/Intensities/";
  fc.baseCallsDir = root + "/Data/Intensities/BaseCalls/";
  fc.laneCount = 2;
  fc.surfaceCount = 1;
  fc.swathCount = 1;
  fc.tileCount = 3;
  // Read 1 covers cycles 1 and 2 and the index read covers cycle 3, so cycle 3 is the last cycle
  // of the run.
  ReadInfo r1;
  r1.startCycle = 1;
  r1.endCycle = 2;
  ReadInfo i1;
  i1.startCycle = 3;
  i1.endCycle = 3;
  i1.isIndexRead = true;
  fc.readInfos = {r1, i1};
  // Lane tables are indexed by lane number, so entry 0 stays empty and lanes 1 and 2 hold one
  // sample each.
  fc.sampleIDsByLane = {{}, {"S1"}, {"S2"}};
  fc.maxSampleLane = 2;
  return fc;
}

// Walks the whole layout with a default selection. For this run that gives tiles 1 to 3 of lane 1
// and then of lane 2, so CycleFile's lane 2, tile 3 is the last item.
std::vector<WorkItem> Items(const FlowCellInfo& fc) {
  std::vector<WorkItem> items;
  ProduceWorkItemsRaw(fc, WorkItemSelection(), items);
  return items;
}

// The base-call file of the given cycle for a layout, lane 2, tile 3.
std::string CycleFile(const FlowCellInfo& fc, BCLFileFormat format, int cycle) {
  std::vector<std::string> paths;
  // The first and last cycle are both `cycle`, so a single cycle is requested. at(0) throws if no
  // path comes back instead of reading past an empty result.
  GenerateBCLFilePaths(fc.baseCallsDir, format, bcl_lane_folder(2).c_str(), bcl_tile_prefix(2, 1, 1, 3).c_str(),
                       cycle, cycle, 1, paths);
  return paths.at(0);
}

TEST(InputDetection, EachBaseCallLayoutFromALaterTileAndCycle) {
  // Each format gets a fresh TempDir, so a file left by the previous layout cannot decide the next
  // one.
  for (BCLFileFormat format : {0, 1, 2, 3}) {
    TempDir dir;
    FlowCellInfo fc = TwoLaneRun(dir.path());
    // Lane 1 and the first tiles have nothing: one cycle file of a later item decides.
    Touch(CycleFile(fc, format, 3));
    bool compressed = false;
    // Only the format 0 layout reports uncompressed base calls.
    EXPECT_EQ(DetectBCLFileFormat(fc, Items(fc), compressed), format);
    EXPECT_EQ(compressed, format != 0) << format;
  }
  TempDir empty;
  FlowCellInfo fc = TwoLaneRun(empty.path());
  bool compressed = false;
  // With no files at all, or with no items to probe, both base-call and filter detection give -1.
  EXPECT_EQ(DetectBCLFileFormat(fc, Items(fc), compressed), -1);
  EXPECT_EQ(DetectBCLFileFormat(fc, {}, compressed), -1);
  EXPECT_EQ(DetectFilterFileFormat(fc, Items(fc)), -1);
  // Without any positions file: per-lane locs for block-gzip base calls, else clocs.
  EXPECT_EQ(DetectPositionFileFormat(fc, Items(fc), 2), 3);
  EXPECT_EQ(DetectPositionFileFormat(fc, Items(fc), 1), 0);
}

TEST(InputDetection, PositionAndFilterLayouts) {
  TempDir dir;
  FlowCellInfo fc = TwoLaneRun(dir.path());
  // Items are taken once. The detectors look at the disk on every call, so each Touch below can
  // change the next answer.
  const std::vector<WorkItem> items = Items(fc);
  Touch(fc.intensitiesDir + "L002/s_2_1103.locs");
  // A per-tile locs file of the last tile is enough to pick format 1.
  EXPECT_EQ(DetectPositionFileFormat(fc, items, 0), 1);
  Touch(fc.intensitiesDir + "L002/s_2_1102.clocs");
  EXPECT_EQ(DetectPositionFileFormat(fc, items, 0), 0);  // the earlier tile decides
  Touch(fc.intensitiesDir + "L001/s_1.locs");
  // A per-lane locs file in lane 1 now gives format 3, ahead of both per-tile files of lane 2.
  EXPECT_EQ(DetectPositionFileFormat(fc, items, 0), 3);
  Touch(fc.intensitiesDir + "s.locs");
  EXPECT_EQ(DetectPositionFileFormat(fc, items, 0), 2);  // s.locs wins over everything

  Touch(fc.baseCallsDir + "L002/s_2_1103.filter");
  // A per-tile filter of tile 3 gives format 0.
  EXPECT_EQ(DetectFilterFileFormat(fc, items), 0);
  Touch(fc.baseCallsDir + "L002/s_2.filter");
  EXPECT_EQ(DetectFilterFileFormat(fc, items), 1);  // the lane's filter is probed before its tiles
}

TEST(WorkItemProducers, LayoutWalkSkipsLanesWithoutSamplesAndHonoursSelections) {
  FlowCellInfo fc = TwoLaneRun("/run");
  // Lane 3 has no slot in the three-entry sample table and lane 1's entry is empty, so only lane 2
  // yields items.
  fc.laneCount = 3;
  fc.sampleIDsByLane = {{}, {}, {"S2"}};
  std::vector<WorkItem> items = Items(fc);
  ASSERT_EQ(items.size(), 3u);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(items[static_cast<size_t>(t)].lane, 2);
    EXPECT_EQ(items[static_cast<size_t>(t)].tile, t + 1);
    // The raw walk leaves -2 in section and numClusters of every item.
    EXPECT_EQ(items[static_cast<size_t>(t)].section, -2);
    EXPECT_EQ(items[static_cast<size_t>(t)].numClusters, -2);
  }
  items.clear();
  // The true flag narrows lane 2 to its first tile. The sampleIndex set on the selection is
  // carried into the item.
  WorkItemSelection firstTile = SelectTiles(2, true);
  firstTile.sampleIndex = 4;
  ProduceWorkItemsRaw(fc, firstTile, items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].tile, 1);
  EXPECT_EQ(items[0].sampleIndex, 4);
  items.clear();
  // A lane outside laneCount and the sample tables is not an error; it simply produces nothing.
  ProduceWorkItemsRaw(fc, SelectTiles(7, false), items);  // a lane beyond the tables
  EXPECT_TRUE(items.empty());
}

TEST(WorkItemProducers, DistributeGivesContiguousNearEqualRuns) {
  std::vector<WorkItem> items;
  // Seven lane-1 items, tiles 1 to 7, in order.
  for (int t = 1; t <= 7; ++t) add_workitem(items, 1, 1, 1, t, -2, -2, -1);
  // perWorker starts with a stale entry, which shows that old contents are replaced rather than
  // appended to.
  std::vector<std::vector<WorkItem>> perWorker = {{InvalidWorkItem()}};
  DistributeWorkItems(items, perWorker, 3);
  ASSERT_EQ(perWorker.size(), 3u);
  // 7 items over 3 workers gives 3, 2, 2. The remainder of one goes to the first worker, and each
  // run keeps item order.
  const std::vector<std::vector<int>> expected = {{1, 2, 3}, {4, 5}, {6, 7}};
  for (size_t w = 0; w < 3; ++w) {
    std::vector<int> tiles;
    for (const WorkItem& wi : perWorker[w]) tiles.push_back(wi.tile);
    EXPECT_EQ(tiles, expected[w]) << w;
  }
  // 2 items over 4 workers: the first two workers get one item each and the last two get empty
  // lists.
  DistributeWorkItems(std::vector<WorkItem>(items.begin(), items.begin() + 2), perWorker, 4);
  ASSERT_EQ(perWorker.size(), 4u);
  EXPECT_EQ(perWorker[1].size(), 1u);
  EXPECT_TRUE(perWorker[3].empty());
  // A negative worker count throws std::length_error instead of producing lists.
  EXPECT_THROW(DistributeWorkItems(items, perWorker, -1), std::length_error);
}

}  // namespace

namespace {

TEST(InputDetection, MissingFilesAreCountedAndReported) {
  TempDir dir;
  FlowCellInfo fc = TwoLaneRun(dir.path());
  // The formats are fixed here instead of detected. The files touched below match these three
  // layouts: per-cycle base calls, per-tile locs and per-tile filters.
  fc.bclFileFormat = 1;
  fc.positionFileFormat = 1;
  fc.filterFileFormat = 0;
  std::vector<WorkItem> items;
  WorkItemSelection lane2 = SelectTiles(2, false);
  lane2.top = 1;
  lane2.swath = 1;
  ProduceWorkItemsRaw(fc, lane2, items);  // lane 2: tiles 1..3
  for (const WorkItem& wi : items) {
    std::vector<std::string> paths;
    GenerateBCLFilePaths(fc.baseCallsDir, 1, bcl_lane_folder(2).c_str(),
                         bcl_tile_prefix(2, 1, 1, wi.tile).c_str(), 1, 3, 1, paths);
    // Cycles 1 to 3 are every cycle of the run, so nothing is missing yet.
    for (const std::string& p : paths) Touch(p);
    const std::string stem = "L002/" + bcl_tile_prefix(2, 1, 1, wi.tile);
    Touch(fc.intensitiesDir + stem + "locs");
    Touch(fc.baseCallsDir + stem + "filter");
  }
  testing::internal::CaptureStderr();
  // A complete set counts 0 and prints nothing.
  EXPECT_EQ(DetectMissingFiles(fc, items), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Tile 2 loses one cycle and its filter; lane 1 items (no samples there) are skipped.
  std::vector<std::string> tile2;
  GenerateBCLFilePaths(fc.baseCallsDir, 1, bcl_lane_folder(2).c_str(), bcl_tile_prefix(2, 1, 1, 2).c_str(), 2, 2, 1,
                       tile2);
  std::remove(tile2.at(0).c_str());
  std::remove((fc.baseCallsDir + "L002/s_2_1102.filter").c_str());
  // Lane 1 loses its sample list, so the lane-1 item added next is passed over even though none of
  // its files exist.
  fc.sampleIDsByLane = {{}, {}, {"S2"}};
  std::vector<WorkItem> withLane1;
  add_workitem(withLane1, 1, 1, 1, 1, -2, -2, -1);
  withLane1.insert(withLane1.end(), items.begin(), items.end());
  testing::internal::CaptureStderr();
  // One count per missing file: cycle 2 of tile 2 and tile 2's filter. Each kind of loss gets its
  // own message: a missing cycle is filled with no-calls, and a missing filter skips the tile.
  EXPECT_EQ(DetectMissingFiles(fc, withLane1), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing file '" + tile2.at(0) + "': no-calls used for missing cycle within the tile\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("missing file '" + fc.baseCallsDir + "L002/s_2_1102.filter': tile will be skipped\n"),
            std::string::npos)
      << err;
}

TEST(WorkItemProducers, ConfigOrderAndRunInfoTileList) {
  FlowCellInfo fc = TwoLaneRun("/run");
  // Lane 1's config lists its tile numbers out of order, with 2103 first and then 1101 and 1102.
  fc.configTilesByLane = {{}, {2103, 1101, 1102}};
  std::vector<WorkItem> items;
  WorkItemProduction production;
  production.select.lane = 1;
  production.logSkippedLanes = true;
  ProduceWorkItems(fc, production, items);
  ASSERT_EQ(items.size(), 3u);
  // Config order is kept: 2103 comes out first, as surface 2, swath 1, tile 3.
  EXPECT_EQ(items[0].top, 2);
  EXPECT_EQ(items[0].swath, 1);
  EXPECT_EQ(items[0].tile, 3);
  items.clear();
  production.select.top = 1;  // surface 1 only
  ProduceWorkItems(fc, production, items);
  // Only 1101 and 1102 remain once surface 2 is excluded.
  EXPECT_EQ(items.size(), 2u);

  // Layout walk limited to the RunInfo.xml tiles, in walk order.
  fc.configTilesByLane.clear();
  // The list names lane 2 first, but items come out in walk order, lane 1 tile 2 and then lane 2
  // tile 3. Tiles that are not listed are left out.
  fc.runInfoTiles = {"2_1103", "1_1102"};
  items.clear();
  ProduceWorkItems(fc, WorkItemProduction(), items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].lane, 1);
  EXPECT_EQ(items[0].tile, 2);
  EXPECT_EQ(items[1].lane, 2);
  EXPECT_EQ(items[1].tile, 3);
}

}  // namespace
