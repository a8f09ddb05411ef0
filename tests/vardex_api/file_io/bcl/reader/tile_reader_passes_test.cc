// The tile reader's passes, conversion threads, empty tiles, order numbers
// and the way an error reaches the reader's owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "tests/support/test_support.h"
#include "tests/vardex_api/file_io/bcl/demux/demux_fixture.h"
#include "tests/vardex_api/file_io/bcl/reader/reader_fixture.h"
#include "vardex_api/progress_meter.h"
#include "vardex_api/run_exit.h"

namespace {

using reader_test::Cluster;
using reader_test::ReaderRun;
using reader_test::Tile;
using reader_test::tile_item;

// Y1 Y1, one sample, no index reads.
ReaderRun tiny_run(const runfold_test::TempDir& dir, int threads) {
  // Thread count is set before prepare, and the reader takes it when run() builds it.
  ReaderRun run = reader_test::one_sample_run(dir.path(), 1);
  run.settings->numConversionThreads = threads;
  run.prepare();
  return run;
}

Tile tile_of(int tile, int64_t order, size_t clusters) {
  Tile t;
  t.wi = tile_item(1, 1, 1, tile);
  t.order = order;
  // Every cluster reads "AC", one cycle per genomic read.
  t.clusters.assign(clusters, Cluster{"AC"});
  return t;
}

// Per read: the cluster count of every queued segment, and whether every
// record's x coordinate continues the tile's cluster order.
std::vector<size_t> segment_sizes(const ReaderRun& run, size_t read) {
  std::vector<size_t> sizes;
  // A segment holds one record offset per cluster it converted.
  for (const auto& e : run.taken[read]) sizes.push_back(e.second->recordOffsets.size());
  return sizes;
}

// Per read: which queued segments say that their tile (or their pass) ends
// with them.
std::vector<bool> tile_ends(const ReaderRun& run, size_t read) {
  std::vector<bool> ends;
  for (const auto& e : run.taken[read]) ends.push_back(e.second->tileEnd);
  return ends;
}

std::vector<bool> pass_ends(const ReaderRun& run, size_t read) {
  std::vector<bool> ends;
  for (const auto& e : run.taken[read]) ends.push_back(e.second->passEnd);
  return ends;
}

void expect_cluster_order(const ReaderRun& run, size_t read) {
  size_t i = 0;
  for (const std::string& rec : run.records(read)) {
    // The fixture places cluster i at (1000 + i, 2000 + i), so the records must follow cluster
    // order across every segment.
    const std::string x = ":" + std::to_string(1000 + i) + ":" + std::to_string(2000 + i) + " ";
    ASSERT_NE(rec.find(x), std::string::npos) << "record " << i << ": " << rec;
    ++i;
  }
}

TEST(TileReaderPasses, LargeTileConvertsInPassesSplitOverThreads) {
  struct Case {
    int threads;
    std::vector<size_t> sizes;
    std::vector<bool> passEnds;
  };
  // 300000 clusters go in passes of 131072: 131072 + 131072 + 37856. With 4 threads each pass
  // splits into quarters, 32768 or 9464, and only the last quarter of a pass ends it.
  const std::vector<Case> cases = {
      {1, {131072, 131072, 37856}, {true, true, true}},
      {4,
       {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 9464, 9464, 9464, 9464},
       {false, false, false, true, false, false, false, true, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    runfold_test::TempDir dir;
    ReaderRun run = tiny_run(dir, c.threads);
    run.tiles.push_back(tile_of(1, 5, 300000));
    ASSERT_FALSE(run.run());
    for (size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(segment_sizes(run, r), c.sizes);
      // Every segment carries the tile's order number.
      for (const auto& e : run.taken[r]) EXPECT_EQ(e.first, 5);
      // Only the last thread's segment of the last pass closes the tile.
      std::vector<bool> ends(c.sizes.size(), false);
      ends.back() = true;
      EXPECT_EQ(tile_ends(run, r), ends);
      EXPECT_EQ(pass_ends(run, r), c.passEnds);
      expect_cluster_order(run, r);
    }
    // All 300000 clusters pass and are counted for sample 1 under tile 1101.
    EXPECT_EQ(run.stats.lane_stats[0].sample_stats[1].readsByTile.at(1101), 300000);
  }
}

TEST(TileReaderPasses, SmallPassRunsOnOneThread) {
  // 8 threads: 20 clusters stay on one (4 x 8 > 20); 32 get 4 each.
  runfold_test::TempDir dir;
  ReaderRun run = tiny_run(dir, 8);
  run.tiles.push_back(tile_of(1, 0, 20));
  run.tiles.push_back(tile_of(2, 1, 32));
  ASSERT_FALSE(run.run());
  // 20 clusters stay whole on one thread, and 32 split 8 ways into 4 each.
  EXPECT_EQ(segment_sizes(run, 0), (std::vector<size_t>{20, 4, 4, 4, 4, 4, 4, 4, 4}));
  // Read 2 gets every cluster as well: 20 + 32.
  EXPECT_EQ(run.records(1).size(), 52u);
}

TEST(TileReaderPasses, EmptyTilesSendOneEmptySegmentPerReadInTileOrder) {
  runfold_test::TempDir dir;
  ReaderRun run = tiny_run(dir, 2);
  // A tile without a filter file is not converted and, like the zero-cluster tile, sends one empty
  // segment per read. Queue order gives orders 3, 1, 1, 2, 0, the 12-cluster tile being split over
  // the two threads.
  Tile noFilter = tile_of(1, 3, 4);
  noFilter.withFilter = false;
  run.tiles.push_back(noFilter);
  run.tiles.push_back(tile_of(2, 1, 12));
  run.tiles.push_back(tile_of(3, 2, 0));
  run.tiles.push_back(tile_of(4, 0, 5));
  ProgressMeter& meter = ProgressMeter::Instance();
  meter.setBclEnabled(true);
  const uint64_t before = meter.bclProcessed();
  ASSERT_FALSE(run.run());
  EXPECT_EQ(meter.bclProcessed() - before, 2u);  // the two converted tiles
  for (size_t r = 0; r < 2; ++r) {
    std::vector<int64_t> orders;
    for (const auto& e : run.taken[r]) orders.push_back(e.first);
    EXPECT_EQ(orders, (std::vector<int64_t>{3, 1, 1, 2, 0}));
    EXPECT_EQ(tile_ends(run, r), (std::vector<bool>{true, false, true, true, true}));
    EXPECT_EQ(pass_ends(run, r), (std::vector<bool>{true, false, true, true, true}));
    for (size_t k : {size_t{0}, size_t{3}}) {
      const SegmentData& empty = *run.taken[r][k].second;
      EXPECT_TRUE(empty.recordOffsets.empty());
      EXPECT_TRUE(empty.recordText.empty());
      // Empty segments keep lane 0, while converted ones carry lane 1.
      EXPECT_EQ(empty.lane, 0);
    }
    EXPECT_EQ(run.taken[r][1].second->lane, 1);
  }
}

TEST(TileReaderPasses, BclRowOfFiveBytesConvertsOneCluster) {
  runfold_test::TempDir dir;
  ReaderRun run = tiny_run(dir, 1);
  Tile t = tile_of(1, 0, 3);
  t.rowBytesOverride = 5;  // only one cluster arrived in the rows
  run.tiles.push_back(t);
  ASSERT_FALSE(run.run());
  EXPECT_EQ(run.records(0).size(), 1u);
}

TEST(TileReaderLanes, BlockGzipLaneSetUpAndEachTilesOwnFlags) {
  struct Case {
    bool bci;
    bool laneClusters;
    size_t records;
  };
  // Records come only when the lane has a .bci file and a filter with clusters: 5 clusters, one
  // failing, give 4.
  for (const Case& c : std::vector<Case>{{true, true, 4}, {false, true, 0}, {true, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.bci) + std::to_string(c.laneClusters));
    runfold_test::TempDir dir;
    ReaderRun run = reader_test::one_sample_run(dir.path(), 1);
    run.prepare();
    run.fc.bclFileFormat = AggregatedBgzfBCLFileFormat;
    // The lane's second tile arrives first: it must use its own flags, not
    // the start of the lane's.
    Tile second = tile_of(2, 1, 3);
    second.clusters[1].pass = false;
    Tile first = tile_of(1, 0, 2);
    for (Tile* t : {&second, &first}) {
      t->countHeader = false;
      // With block-gzip tiles the reader takes the cluster count from the work item, not from a
      // row header.
      t->wi.numClusters = static_cast<int32_t>(t->clusters.size());
      run.tiles.push_back(*t);
    }
    std::filesystem::create_directories(run.fc.baseCallsDir + "L001");
    runfold_test::WriteFile(run.fc.baseCallsDir + "L001/s_1.filter",
                            reader_test::filter_image(c.laneClusters ? std::vector<uint8_t>{1, 1, 1, 1, 1}
                                                                     : std::vector<uint8_t>{}));
    if (c.bci) runfold_test::WriteFile(run.fc.baseCallsDir + "L001/s_1.bci", std::string(16, '\0'));
    ASSERT_FALSE(run.run());
    EXPECT_EQ(run.records(0).size(), c.records);
    // Converted or skipped, every tile reaches the consumers.
    ASSERT_EQ(run.taken[0].size(), 2u);
    EXPECT_EQ(run.taken[0][0].first, 1);
    EXPECT_EQ(run.taken[0][1].first, 0);
    if (c.records > 0) {
      // The failing middle cluster of the second tile gets sample -1.
      EXPECT_EQ(*run.taken[0][0].second->sampleNumbers, (std::vector<int32_t>{1, -1, 1}));
    }
  }
}

TEST(TileReaderErrors, AssertionInATileReachesTheOwnerAndTheLaneDrains) {
  runfold_test::TempDir dir;
  ReaderRun run = tiny_run(dir, 1);
  run.tileQueueCapacity = 1;  // the loading side would block if nobody popped
  Tile bad = tile_of(1, 0, 3);
  bad.rowBytesOverride = 4;  // a BCL row with nothing after its count
  run.tiles.push_back(bad);
  // Six more tiles than the capacity of 1 would block the producer unless the reader keeps popping
  // after the failure.
  for (int i = 0; i < 6; ++i) run.tiles.push_back(tile_of(2 + i, 1 + i, 3));
  const std::exception_ptr error = run.run();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const Assertion& e) {
    // A row of 4 bytes holds only the count, so the check on the buffered cluster count fails.
    EXPECT_NE(std::string(e.what()).find("vardex_api/file_io/bcl/bcl_reader line 1358 -- numClustersInBuffers > 4"),
              std::string::npos)
        << e.what();
  }
  // Nothing was converted after the failure.
  for (size_t r = 0; r < 2; ++r) EXPECT_TRUE(run.taken[r].empty());
}

TEST(TileReaderErrors, ConversionThreadErrorReachesTheOwner) {
  runfold_test::TempDir dir;
  ReaderRun run = tiny_run(dir, 4);
  // An unknown transposition method fails inside a conversion thread, and RethrowIfFailed turns it
  // into a RunExit for the owner.
  run.settings->transposeMethod = "no_such_method";
  run.tiles.push_back(tile_of(1, 0, 100));
  run.tiles.push_back(tile_of(2, 1, 100));
  const std::exception_ptr error = run.run();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), RunExit);
}

TEST(TileReaderErrors, ExitEarlyReleasesTheRemainingTiles) {
  runfold_test::TempDir dir;
  ReaderRun run = tiny_run(dir, 1);
  const std::vector<SegmentQueue*> slots = run.make_queues();
  tileQueue = new_tile_queue(1);
  BCLReader reader(run.settings.get(), &run.fc, &run.maps, nullptr, nullptr, &run.stats, slots, nullptr);
  // Called before the thread starts, so every tile pushed is popped and released without
  // conversion.
  reader.ExitEarly();
  reader.StartGenerateReadsThread();
  for (int i = 0; i < 5; ++i) {
    Tile t = tile_of(1 + i, i, 2);
    tileQueue->push({new bcl_tile(reader_test::make_tile_data(t, 2), i, t.wi), i}, false);
  }
  tileQueue->push({nullptr, -1}, true);
  // Nothing failed, so this returns without throwing.
  reader.RethrowIfFailed();
  EXPECT_FALSE(reader.Failed());
  for (SegmentQueue* q : slots) {
    EXPECT_TRUE(q->finished());
    EXPECT_EQ(q->size(), 0u);
  }
  delete tileQueue;
  tileQueue = nullptr;
}

TEST(TileReaderSettings, OutputSettingsListsTheReads) {
  FlowCellInfo fc = demux_test::make_flowcell(8, 6, {}, 1, 151);
  char buf[64] = {};
  // fmemopen lets output_settings write into buf, which is large enough for the text.
  FILE* f = fmemopen(buf, sizeof(buf), "w");
  BCLReader::output_settings(nullptr, &fc, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "Reads: 151Y8I6I151Y\n\n");
  // Both values fit (n + 1) / 2.
  EXPECT_EQ(BCLReader::nbl_size(5), 3);
  EXPECT_EQ(BCLReader::nbl_size(4), 2);
}

}  // namespace
