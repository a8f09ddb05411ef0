// The block-gzip tile cutter: buffer-set boundaries, missing and corrupt
// cycle streams, streams that end early, tile-index counts against the
// filter file, and the packing of base-call bytes into CBCL nibbles.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/per_sample_output/bcl_to_diff.h"
#include "vardex_api/file_io/bcl/tile_input/tile_loader_harness.h"

namespace runfold_test {
namespace {

// The tiles all sit in one swath, so the tile count equals the number of cluster counts given.
// memberBytes sets the size of the block-gzip members the lane files are cut into.
GeneratedRun BgzfRun(const TempDir& dir, std::vector<int> clusters, size_t memberBytes = 500) {
  RunFolderDesc desc;
  desc.layout = AggregatedBgzfBCLFileFormat;
  desc.positionFormat = 3;
  desc.clusterCounts = std::move(clusters);
  desc.tilesPerSwath = static_cast<int>(desc.clusterCounts.size());
  desc.bgzfMemberBytes = memberBytes;
  return GenerateRunFolder(dir.path(), desc);
}

// Only lane 1 is addressed, with the cycle padded to four digits. For example, cycle 3 gives
// "L001/0003.bcl.bgzf" under the base-calls folder.
std::string LanePath(const GeneratedRun& run, int cycle) {
  char buf[32];
  snprintf(buf, sizeof buf, "L001/%04d.bcl.bgzf", cycle);
  return run.fc.baseCallsDir + buf;
}

// A null row becomes an empty vector, so a tile without clusters can be compared against its empty
// truth. Other rows are copied for rowBytes[c] bytes.
std::vector<uint8_t> Row(const tile_data_t& d, int c) {
  const uint8_t* r = d.cycleRows.row(c);
  return r ? std::vector<uint8_t>(r, r + d.rowBytes[static_cast<size_t>(c)]) : std::vector<uint8_t>();
}

// Tiles that end exactly at, span, and start inside 256 KiB buffer sets,
// and a tile without clusters.
TEST(TileCutter, BufferSetBoundaries) {
  TempDir dir;
  // The lane's first set holds 262144 - 4 clusters after the count header.
  const GeneratedRun run = BgzfRun(dir, {262140, 0, 600000, 5}, 65536);
  // The lane runs 262140, 0, 600000 and 5 clusters in 64 KiB members. The third tile crosses set
  // boundaries, and the fourth starts inside a set.
  const LoadedLane lane = LoadLaneCut(run, DefaultSettings(), 1);
  ASSERT_EQ(lane.tiles.size(), 4u);
  EXPECT_EQ(lane.closingElements, 1);
  const std::vector<WorkItem> items = run.LaneItems(1);
  for (int64_t o = 0; o < 4; ++o) {
    const GeneratedTile& t = run.Tile(items[static_cast<size_t>(o)]);
    const tile_data_t& d = *lane.tiles.at(o).data;
    for (int c = 0; c < run.fc.NumCycles(); ++c) EXPECT_EQ(Row(d, c), t.calls[static_cast<size_t>(c)]) << o;
    EXPECT_EQ(d.filterData, t.filter);
  }
  // The empty tile (order 1) gets no row storage at all, not just a zero-length row.
  EXPECT_EQ(lane.tiles.at(1).data->cycleRows.data, nullptr);
}

TEST(TileCutter, MissingCycleFileReadsAsNoCalls) {
  TempDir dir;
  const GeneratedRun run = BgzfRun(dir, {30, 40});
  // Removing the cycle-3 file takes that cycle out for every tile of the lane, since in this
  // layout one file holds the whole lane's cycle.
  boost::filesystem::remove(LanePath(run, 3));
  testing::internal::CaptureStderr();
  const LoadedLane lane = LoadLaneCut(run, DefaultSettings(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Missing bcl file '" + LanePath(run, 3) +
                     "': no-calls used for missing cycle across whole lane\n"),
            std::string::npos);
  ASSERT_EQ(lane.tiles.size(), 2u);
  for (int64_t o = 0; o < 2; ++o) {
    const tile_data_t& d = *lane.tiles.at(o).data;
    // Index 2 is cycle 3, because missingCycles and rows are zero-based. The row is zeros for its
    // full rowBytes, while cycle 1 still matches the generator.
    EXPECT_EQ(d.missingCycles[2], 1);
    EXPECT_EQ(Row(d, 2), std::vector<uint8_t>(d.rowBytes[2], 0));
    EXPECT_EQ(Row(d, 0), run.Tile(run.LaneItems(1)[static_cast<size_t>(o)]).calls[0]);
  }
}

TEST(TileCutter, CorruptCycleStreamReadsAsNoCallsFromThenOn) {
  TempDir dir;
  const GeneratedRun run = BgzfRun(dir, {30, 40});
  std::string s = ReadFile(LanePath(run, 2));
  // Eight bytes in the middle of the compressed cycle-2 file are overwritten. Only the second
  // tile, whose calls come later in the stream, is checked to read as no-calls. The first tile is
  // left unchecked.
  s.replace(s.size() / 2, 8, "garbage!");
  WriteFile(LanePath(run, 2), s);
  testing::internal::CaptureStderr();
  const LoadedLane lane = LoadLaneCut(run, DefaultSettings(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Lane 1, cycle 2 is corrupted\n"), std::string::npos) << err;
  ASSERT_EQ(lane.tiles.size(), 2u);
  const tile_data_t& d = *lane.tiles.at(1).data;
  EXPECT_EQ(d.missingCycles[1], 1);
  EXPECT_EQ(Row(d, 1), std::vector<uint8_t>(40, 0));
}

// The cycle files hold fewer clusters than the bci and filter files list:
// reported with lane, tile and cycle; the tile is still delivered, its
// missing clusters as no-calls, and the lane ends normally.
TEST(TileCutter, StreamEndingEarlyIsReportedNotDropped) {
  TempDir dir;
  const GeneratedRun run = BgzfRun(dir, {30, 40});
  const std::vector<WorkItem> items = run.LaneItems(1);
  const GeneratedTile& t1 = run.Tile(items[0]);
  const GeneratedTile& t2 = run.Tile(items[1]);
  // Each cycle file is rewritten with all of tile 1's calls but only the first 30 of tile 2's 40.
  // The stream therefore ends 10 clusters early, while the bci and filter files still list 70.
  for (int c = 1; c <= run.fc.NumCycles(); ++c) {
    std::vector<uint8_t> lane = t1.calls[static_cast<size_t>(c - 1)];
    lane.insert(lane.end(), t2.calls[static_cast<size_t>(c - 1)].begin(),
                t2.calls[static_cast<size_t>(c - 1)].begin() + 30);
    WriteFile(LanePath(run, c), BlockGzip(EncodeBcl(lane), 500));
  }
  testing::internal::CaptureStderr();
  const LoadedLane lane = LoadLaneCut(run, DefaultSettings(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Lane 1, tile 1102, cycle 1: base calls end before the last cluster of the tile\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(lane.tiles.size(), 2u);
  EXPECT_EQ(lane.closingElements, 1);
  const tile_data_t& d = *lane.tiles.at(1).data;
  // Tile 2's row keeps its 30 real calls and is padded with 10 zero bytes up to its 40 clusters.
  std::vector<uint8_t> expected(t2.calls[0].begin(), t2.calls[0].begin() + 30);
  expected.resize(40, 0);
  EXPECT_EQ(Row(d, 0), expected);
  EXPECT_EQ(d.missingCycles[0], 1);

  // With strict mode the same short stream is no longer tolerated; it raises an assertion.
  BCLConversionSettings strict = DefaultSettings();
  strict.strictMode = true;
  testing::internal::CaptureStderr();
  ExpectAssertion([&] { (void)LoadLaneCut(run, strict, 1); }, "false -- ");
  (void)testing::internal::GetCapturedStderr();
}

TEST(TileCutter, TileIndexBeyondTheFilterFileFails) {
  TempDir dir;
  const GeneratedRun run = BgzfRun(dir, {30, 40});
  std::vector<WorkItem> items = run.LaneItems(1);
  // Raising tile 2 to 41 clusters makes the tiles claim 30 + 41 = 71 clusters against the filter
  // file's 70. The error message checks both totals.
  items[1].numClusters = 41;
  testing::internal::CaptureStderr();
  ExpectAssertion([&] { (void)LoadLaneCut(run, DefaultSettings(), 1, &items); }, "false -- ");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ERROR: Lane 1, tile 1102: the bci file lists more clusters (71) than the lane's filter file (70)\n"),
            std::string::npos);
}

TEST(TileCutter, LaneMetadataDecidesWhetherTheLaneRuns) {
  TempDir dir;
  const GeneratedRun run = BgzfRun(dir, {3});
  BCLConversionSettings settings = DefaultSettings();
  std::vector<uint8_t> filter;
  cluster_positions positions;
  // A return of 0 means the lane runs, with its filter and positions filled in; a return of 1
  // means the lane is skipped.
  ASSERT_EQ(load_bclbgzf_metadata_files(1, &run.fc, &settings, filter, positions), 0);
  EXPECT_EQ(filter, run.Tile(run.LaneItems(1)[0]).filter);
  EXPECT_EQ(positions, run.Tile(run.LaneItems(1)[0]).positions);
  const std::string bci = run.fc.baseCallsDir + "L001/s_1.bci";
  boost::filesystem::remove(bci);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_bclbgzf_metadata_files(1, &run.fc, &settings, filter, positions), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Missing bci file '" + bci + "': skipping lane 1\n");
  // The bci file is still missing here, yet stderr holds only the no-clusters line. So an empty
  // filter file is reported before the bci file is looked at.
  WriteFile(run.fc.baseCallsDir + "L001/s_1.filter", EncodeFilter({}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_bclbgzf_metadata_files(1, &run.fc, &settings, filter, positions), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: No clusters in lane 1: skipping lane\n");
  FlowCellInfo other = run.fc;
  other.bclFileFormat = CbclBCLFileFormat;
  // For a flow cell in CBCL format the call returns 0, even though the lane's bci file is missing.
  EXPECT_EQ(load_bclbgzf_metadata_files(1, &other, &settings, filter, positions), 0);
}

TEST(BclToDiff, PacksNibbles) {
  const uint8_t q[4] = {1, 2, 3, 4};
  const uint8_t in[3] = {0x05, 0x0A, 0x0F};
  uint8_t out[2];
  // Three calls need two bytes, two nibbles per byte, rounded up. The packed values are pinned for
  // the given quality table. A byte with 0x40 set trips the "qual < 4" check instead of packing.
  EXPECT_EQ(num_dif_bytes_for_bcl_bytes(3), 2u);
  bcl_bytes_to_diff_nibbles(in, out, 3, q);
  EXPECT_EQ(out[0], 0x61);
  EXPECT_EQ(out[1], 0x0B);
  ExpectAssertion([&] { (void)nibble_for_byte(0x40, q); }, "qual < 4 -- ");
}

}  // namespace
}  // namespace runfold_test
