// The block-gzip tile cutter counts every tile it hands on in the progress
// meter, tiles without clusters included.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/tile_input/tile_loader_harness.h"
#include "vardex_api/progress_meter.h"

namespace runfold_test {
namespace {

TEST(TileCutterProgress, EveryCutTileAdvancesTheTileCount) {
  TempDir dir;
  RunFolderDesc desc;
  desc.layout = AggregatedBgzfBCLFileFormat;
  desc.positionFormat = 3;
  desc.clusterCounts = {30, 0, 45};
  desc.tilesPerSwath = 3;
  const GeneratedRun run = GenerateRunFolder(dir.path(), desc);

  ProgressMeter::Reset();
  ProgressMeter::Instance().setBclEnabled(true);
  const LoadedLane lane = LoadLaneCut(run, DefaultSettings(), 1);
  ASSERT_EQ(lane.tiles.size(), 3u);
  EXPECT_EQ(ProgressMeter::Instance().bclProcessed(), 3u);

  // The counts of later lanes add up.
  (void)LoadLaneCut(run, DefaultSettings(), 1);
  EXPECT_EQ(ProgressMeter::Instance().bclProcessed(), 6u);
  ProgressMeter::Reset();
}

}  // namespace
}  // namespace runfold_test
