// Record bytes of the tile reader: trimming and masking, adapter overlap,
// UMI layouts, index-read records, matched-only output, single-sample lanes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/vardex_api/file_io/bcl/reader/reader_fixture.h"
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"
#include "vardex_api/progress_meter.h"

namespace {

using reader_test::Cluster;
using reader_test::ReaderRun;
using reader_test::Tile;
using reader_test::tile_item;

// Adapter placed into read 1 by read_with_adapter and registered in single_sample_run; it has 19
// letters, so from p = 25 only its first 15 fit before cycle 40.
const std::string kAdapter = "CTGTCTCTTATACACATCT";

// 40 A's with the adapter from position p on (cut at the read's end).
std::string read_with_adapter(int p) {
  std::string s(40, 'A');
  // The loop stops at the read's end or the adapter's end: p = 8 fills positions 8 to 26 and
  // leaves A's after them, while p = 40 copies nothing and leaves 40 A's.
  for (int i = p; i < 40 && i - p < static_cast<int>(kAdapter.size()); ++i) s[static_cast<size_t>(i)] = kAdapter[static_cast<size_t>(i - p)];
  return s;
}

// "@" header, then sequence and quality lines: the first `bases` letters of
// seq with quality '?' (30), then N with '#' up to `length`.
std::string record(const std::string& header, const std::string& seq, int length, int bases) {
  // Requires 0 <= bases <= length, since length - bases is cast to size_t; e.g. length 20 and
  // bases 15 gives 15 letters + 5 N and 15 '?' + 5 '#', and bases 0 gives an all-N read.
  std::string out = "@" + header + "\n" + seq.substr(0, static_cast<size_t>(bases)) +
                    std::string(static_cast<size_t>(length - bases), 'N') + "\n+\n" +
                    std::string(static_cast<size_t>(bases), '?') + std::string(static_cast<size_t>(length - bases), '#') +
                    "\n";
  return out;
}

std::string name(int i, const std::string& rest) {
  // Cluster i is expected at X = 1000 + i and Y = 2000 + i; e.g. i = 2 gives "...:1101:1002:2002"
  // followed by rest.
  return "M001:7:FC1:1:1101:" + std::to_string(1000 + i) + ":" + std::to_string(2000 + i) + rest;
}

// Y40 Y40 without index reads, one sample, adapters on read 1 only.
ReaderRun single_sample_run(const runfold_test::TempDir& dir, bool trim) {
  // Every group setting is changed before run.prepare(), which comes last, so the prepared run
  // sees the adapter, stringency and length limits.
  ReaderRun run = reader_test::one_sample_run(dir.path(), 40);
  BCLSampleSettingsGroup& g = run.fc.settingsGroups[0];
  g.adapters = {{kAdapter}};
  // Runs on the adapter list just assigned to the group, before prepare().
  TranslateAdaptersToIndices(g.adapters);
  g.adapterStringency = 0.9f;
  g.trimAdapters = trim;
  g.minTrimmedReadLength = 20;
  g.maskShortReadsLength = 12;
  run.prepare();
  return run;
}

TEST(TileReaderRecords, TrimAndMaskFollowTheLengthTable) {
  // Adapter positions: none (T = L), 25 (T >= M), 15 (T < M, kept >= S),
  // 8 (T < M, kept below S).
  const std::vector<int> adapterAt = {40, 25, 15, 8};
  struct Case {
    bool trim;
    std::vector<std::pair<int, int>> lengths;  // (output, kept) per cluster
  };
  // With trimming, a 15-base read is padded with N to 20, and an 8-base read (below 12) becomes 20
  // N's with 0 kept bases. Without trimming, every read stays 40 long and the cut bases become N.
  const std::vector<Case> cases = {
      {true, {{40, 40}, {25, 25}, {20, 15}, {20, 0}}},
      {false, {{40, 40}, {40, 25}, {40, 15}, {40, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trim ? "trim" : "mask");
    runfold_test::TempDir dir;
    ReaderRun run = single_sample_run(dir, c.trim);
    Tile t;
    t.wi = tile_item(1, 1, 1, 1);
    // Each cluster is read 1 (40 letters with the adapter) followed by read 2 (40 G's), so 80
    // cycles in all.
    for (int p : adapterAt) t.clusters.push_back({read_with_adapter(p) + std::string(40, 'G')});
    run.tiles.push_back(t);
    // A true return from run() fails the test.
    ASSERT_FALSE(run.run());

    const std::vector<std::string> r1 = run.records(0);
    const std::vector<std::string> r2 = run.records(1);
    ASSERT_EQ(r1.size(), 4u);
    ASSERT_EQ(r2.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r1[i], record(name(static_cast<int>(i), " 1:N:0:1"), read_with_adapter(adapterAt[i]),
                              c.lengths[i].first, c.lengths[i].second));
      EXPECT_EQ(r2[i], record(name(static_cast<int>(i), " 2:N:0:1"), std::string(40, 'G'), 40, 40));
    }
    // Both behaviours book the trimmed length in the read-1 histogram.
    const bcl_sample_stats_t& s1 = run.stats.lane_stats[0].sample_stats[1];
    // The histogram is indexed by clip position: the no-adapter read is booked at 40, and the read
    // masked to nothing is still booked at 8.
    for (int p : adapterAt) EXPECT_EQ(s1.numReadsClippedAtCycle_r1[static_cast<size_t>(p)], 1) << p;
    // Read 2 has no adapter, so all four of its reads are booked at cycle 40.
    EXPECT_EQ(s1.numReadsClippedAtCycle_r2[40], 4);
    EXPECT_EQ(s1.readsByTile.at(1101), 4);
  }
}

TEST(TileReaderRecords, RawReadRecordsCarryCallBytes) {
  // The packed read-record format: header line, then the kept calls (a
  // no-call as 2) padded with 2 up to the output length; no quality line.
  runfold_test::TempDir dir;
  ReaderRun run = single_sample_run(dir, true);
  // The format is switched after prepare() and before the tile is converted.
  run.settings->outputFormat = VbamSeqFormat;
  std::string read1 = read_with_adapter(15);
  read1[3] = 'N';
  ASSERT_FALSE(reader_test::convert_tile(run, {{read1 + std::string(40, 'G')}}));
  std::string calls;
  // Kept are the 15 bases before the adapter at 15, with the N at position 3 as byte 2. They are
  // padded with five bytes of 2 up to minTrimmedReadLength 20.
  for (int i = 0; i < 15; ++i) calls += static_cast<char>(i == 3 ? 2 : reader_test::call(read1[static_cast<size_t>(i)], 30));
  EXPECT_EQ(run.records(0), std::vector<std::string>{"@" + name(0, " 1:N:0:1") + "\n" + calls + std::string(5, '\2')});
}

TEST(TileReaderRecords, MinimumAdapterOverlapDecidesALastBaseMatch) {
  // Only the adapter's first letter, at the read's last cycle.
  const std::string read1 = std::string(39, 'A') + kAdapter.substr(0, 1);
  for (int overlap : {1, 2}) {
    SCOPED_TRACE(overlap);
    runfold_test::TempDir dir;
    ReaderRun run = single_sample_run(dir, true);
    run.settings->minimumAdapterOverlap = overlap;
    Tile t;
    t.wi = tile_item(1, 1, 1, 1);
    t.clusters.push_back({read1 + std::string(40, 'G')});
    run.tiles.push_back(t);
    ASSERT_FALSE(run.run());
    const int length = overlap == 1 ? 39 : 40;
    ASSERT_EQ(run.records(0).size(), 1u);
    EXPECT_EQ(run.records(0)[0], record(name(0, " 1:N:0:1"), read1, length, length));
  }
}

TEST(TileReaderRecords, TrimUmiChoosesTheTemplateOrTheWholeRead) {
  const std::string umi = "ACGTACGT";
  const std::string read1 = umi + std::string(32, 'G');
  for (int trimUMI : {1, 0}) {
    SCOPED_TRACE(trimUMI);
    runfold_test::TempDir dir;
    ReaderRun run = reader_test::one_sample_run(dir.path(), 40);
    // Read 1 is laid out as an 8-cycle UMI followed by a 32-cycle template from cycle 9. The UMI
    // value ends up in the header after the position, as the expected header shows.
    ReadInfo& r = run.fc.settingsGroups[0].groupReadInfos[0];
    r.templateStart = 9;
    r.templateLength = 32;
    run.fc.settingsGroups[0].umiRanges = {{0, 1, 8, 0}};
    run.settings->trimUMI = trimUMI;
    run.prepare();
    Tile t;
    t.wi = tile_item(1, 1, 1, 1);
    Cluster c{read1 + std::string(40, 'T')};
    // Quality 30 on the template cycles, 10 on the UMI cycles: the statistics
    // cover the first L cycles of the read.
    c.qualities.assign(80, 30);
    for (int i = 0; i < 8; ++i) c.qualities[static_cast<size_t>(i)] = 10;
    t.clusters.push_back(c);
    run.tiles.push_back(t);
    ASSERT_FALSE(run.run());

    ASSERT_EQ(run.records(0).size(), 1u);
    const std::string header = name(0, ":" + umi + " 1:N:0:1");
    if (trimUMI == 1) {
      // With trimUMI 1 only the 32 template bases are written. The UMI still shows in the header.
      EXPECT_EQ(run.records(0)[0], "@" + header + "\n" + std::string(32, 'G') + "\n+\n" + std::string(32, '?') + "\n");
    } else {
      // In Phred+33, quality 10 prints as '+' and quality 30 prints as '?'.
      EXPECT_EQ(run.records(0)[0], "@" + header + "\n" + read1 + "\n+\n" + std::string(8, '+') + std::string(32, '?') + "\n");
    }
    const quality_metrics_t& q = run.stats.lane_stats[0].sample_stats[1].perReadQualityMetrics[0];
    // L = 32 when the UMI is trimmed; e.g. yieldQ30 = 24 and qualityScoreSum = 80 + 720 = 800.
    const uint64_t L = trimUMI == 1 ? 32 : 40;
    EXPECT_EQ(q.yield, L);
    // The first L cycles: 8 UMI cycles of quality 10, then template cycles.
    EXPECT_EQ(q.yieldQ30, L - 8);
    EXPECT_EQ(q.qualityScoreSum, 8 * 10 + (L - 8) * 30);
    EXPECT_EQ(q.lastCyclesQ30, 10u);
  }
}

// Y10 I8 I8 Y10, one sample with both indexes.
ReaderRun dual_index_run(const runfold_test::TempDir& dir) {
  // One sample carries both indexes; the make_flowcell arguments lay out the Y10 I8 I8 Y10 reads
  // named above.
  ReaderRun run(dir.path());
  run.fc = demux_test::make_flowcell(8, 8, {demux_test::GroupDesc(1, 8, 1, 8)}, 1, 10);
  demux_test::add_sample(run.fc, 1, "ACGTACGT", "TTGGCCAA");
  run.prepare();
  return run;
}

TEST(TileReaderRecords, IndexReadsAreWrittenOnlyWhenAsked) {
  for (int withIndexFastq : {0, 1}) {
    SCOPED_TRACE(withIndexFastq);
    runfold_test::TempDir dir;
    ReaderRun run = dual_index_run(dir);
    run.settings->createFastqForIndexReads = withIndexFastq;
    Tile t;
    t.wi = tile_item(1, 1, 1, 1);
    // The cluster's 36 letters are read 1 (10 A's), index 1, index 2, then read 2 (10 C's).
    t.clusters.push_back({std::string(10, 'A') + "ACGTACGT" + "TTGGCCAA" + std::string(10, 'C')});
    run.tiles.push_back(t);
    ASSERT_FALSE(run.run());

    // Both index sequences are joined by '+' in every header, index FASTQ or not.
    const std::string idx = ":ACGTACGT+TTGGCCAA";
    EXPECT_EQ(run.records(0), std::vector<std::string>{record(name(0, " 1:N:0" + idx), std::string(10, 'A'), 10, 10)});
    // Queue 3 holds read 2; queues 1 and 2 belong to the index reads.
    EXPECT_EQ(run.records(3), std::vector<std::string>{record(name(0, " 2:N:0" + idx), std::string(10, 'C'), 10, 10)});
    if (withIndexFastq == 0) {
      // Without index FASTQs the index-read queues are never created.
      EXPECT_EQ(run.queues[1], nullptr);
      EXPECT_EQ(run.queues[2], nullptr);
    } else {
      EXPECT_EQ(run.records(1), std::vector<std::string>{record(name(0, " 1:N:0" + idx), "ACGTACGT", 8, 8)});
      EXPECT_EQ(run.records(2), std::vector<std::string>{record(name(0, " 2:N:0" + idx), "TTGGCCAA", 8, 8)});
    }
  }
}

// Y<genomic> I8 Y<genomic>: samples AAAACCCC and GGGGTTTT in one group that
// reads `used` index cycles.
ReaderRun two_sample_run(const runfold_test::TempDir& dir, int used, int genomic) {
  ReaderRun run(dir.path());
  // prepare() is left to the callers so they can change run.settings first.
  run.fc = demux_test::make_flowcell(8, 0, {demux_test::GroupDesc(1, used)}, 1, genomic);
  demux_test::add_sample(run.fc, 1, "AAAACCCC", "");
  demux_test::add_sample(run.fc, 1, "GGGGTTTT", "");
  return run;
}

TEST(TileReaderRecords, OnlyMatchedReadsDropsUndeterminedRecordsButCountsThem) {
  for (bool onlyMatched : {true, false}) {
    SCOPED_TRACE(onlyMatched);
    runfold_test::TempDir dir;
    ReaderRun run = two_sample_run(dir, 8, 10);
    run.settings->onlyMatchedReads = onlyMatched;
    run.prepare();
    Tile t;
    t.wi = tile_item(1, 1, 1, 1);
    // ACACACAC matches neither sample, so it becomes undetermined sample 0.
    for (const char* index : {"AAAACCCC", "ACACACAC", "GGGGTTTT"})
      t.clusters.push_back({std::string(10, 'T') + index + std::string(10, 'G')});
    run.tiles.push_back(t);
    ASSERT_FALSE(run.run());

    std::vector<std::string> expected = {record(name(0, " 1:N:0:AAAACCCC"), std::string(10, 'T'), 10, 10)};
    if (!onlyMatched) expected.push_back(record(name(1, " 1:N:0:ACACACAC"), std::string(10, 'T'), 10, 10));
    expected.push_back(record(name(2, " 1:N:0:GGGGTTTT"), std::string(10, 'T'), 10, 10));
    EXPECT_EQ(run.records(0), expected);
    // Sample numbers come out in cluster order as 1, 0, 2 whether or not the undetermined record
    // is written.
    ASSERT_EQ(run.taken[0].size(), 1u);
    EXPECT_EQ(*run.taken[0][0].second->sampleNumbers, (std::vector<int32_t>{1, 0, 2}));
    // The dropped cluster is still counted in the undetermined statistics, with 1 read and a
    // 10-base yield.
    EXPECT_EQ(run.stats.lane_stats[0].sample_stats[0].readsByTile.at(1101), 1);
    EXPECT_EQ(run.stats.lane_stats[0].sample_stats[0].perReadQualityMetrics[0].yield, 10u);
  }
}

TEST(TileReaderRecords, SingleSampleLaneWithoutIndexReadsTakesEveryPassingCluster) {
  runfold_test::TempDir dir;
  ReaderRun run = reader_test::one_sample_run(dir.path(), 4);
  run.prepare();
  // The cluster flagged false gets sample -1 and no record. The others go to sample 1 without any
  // index comparison.
  ASSERT_FALSE(reader_test::convert_tile(run, {{"ACGTACGT"}, {"ACGTACGT", 30, false}, {"TTTTCCCC"}}));
  EXPECT_EQ(run.records(0), (std::vector<std::string>{record(name(0, " 1:N:0:1"), "ACGT", 4, 4),
                                                      record(name(2, " 1:N:0:1"), "TTTT", 4, 4)}));
  EXPECT_EQ(*run.taken[0][0].second->sampleNumbers, (std::vector<int32_t>{1, -1, 1}));
  const bcl_lane_stats_t& lane = run.stats.lane_stats[0];
  // The undetermined entry gets nothing from this tile; both passing clusters are booked to sample
  // 1.
  EXPECT_EQ(lane.sample_stats[0].readsByTile.at(1101), 0);
  EXPECT_EQ(lane.sample_stats[1].readsByTile.at(1101), 2);
}

TEST(TileReaderRecords, SamplesThatNoGroupCanTellApartAreUndetermined) {
  // Index reads in the sheet, but no settings group reads an index cycle.
  runfold_test::TempDir dir;
  // Group reads 0 index cycles, so the two samples have identical empty windows.
  ReaderRun run = two_sample_run(dir, 0, 4);
  run.prepare();
  // The map build lets such a lane through (every window is empty).
  ASSERT_FALSE(reader_test::convert_tile(run, {{"ACGTAAAACCCCACGT"}, {"ACGTGGGGTTTTACGT", 30, false}}));
  // The passing cluster falls to undetermined (0) instead of either sample.
  EXPECT_EQ(*run.taken[0][0].second->sampleNumbers, (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(run.records(0).size(), 1u);
}

TEST(TileReaderRecords, CbclRowsHoldPassingClustersOnly) {
  // Per-tile positions list every cluster; the rows and the records only
  // the passing ones, each with its own position.
  runfold_test::TempDir dir;
  ReaderRun run = reader_test::one_sample_run(dir.path(), 4);
  run.prepare();
  // Set after prepare(), and only on the flow cell, before the run.
  run.fc.bclFileFormat = CbclBCLFileFormat;
  Tile t;
  t.wi = tile_item(1, 1, 1, 1);
  t.clusters = {{"ACGTACGT"}, {"GGGGGGGG", 30, false}, {"TTTTCCCC"}};
  t.countHeader = false;
  t.passingRowsOnly = true;
  run.tiles.push_back(t);
  ASSERT_FALSE(run.run());
  EXPECT_EQ(run.records(0), (std::vector<std::string>{record(name(0, " 1:N:0:1"), "ACGT", 4, 4),
                                                      record(name(2, " 1:N:0:1"), "TTTT", 4, 4)}));
  const bcl_sample_stats_t& s1 = run.stats.lane_stats[0].sample_stats[1];
  // rawClusterTotal still counts the failing cluster that has no row.
  EXPECT_EQ(s1.rawClusterTotal, 3);
  EXPECT_EQ(s1.readsByTile.at(1101), 2);
}

TEST(TileReaderRecords, TileWithoutPositionsGetsMadeUpOnes) {
  runfold_test::TempDir dir;
  ReaderRun run = reader_test::one_sample_run(dir.path(), 4);
  run.prepare();
  // Passing false leaves out the positions. The expected headers then show X = 0 and Y equal to
  // the cluster's index.
  ASSERT_FALSE(reader_test::convert_tile(run, {{"ACGTACGT"}, {"ACGTACGT"}}, false));
  const std::vector<std::string> r1 = run.records(0);
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0].substr(0, r1[0].find(' ')), "@M001:7:FC1:1:1101:0:0");
  EXPECT_EQ(r1[1].substr(0, r1[1].find(' ')), "@M001:7:FC1:1:1101:0:1");
}

TEST(TileReaderRecords, DemuxMapModeAppendsSampleNumbersPerLane) {
  runfold_test::TempDir dir;
  ReaderRun run = two_sample_run(dir, 8, 4);
  run.settings->outputFormat = DemuxMapFormat;
  run.prepare();
  for (int tile : {1, 2}) {
    Tile t;
    t.wi = tile_item(1, 1, 1, tile);
    // t.order sets the tile sequence, so tile 1's four values come before tile 2's in the map
    // file.
    t.order = tile - 1;
    t.clusters = {{"ACGTGGGGTTTTACGT"}, {"ACGTCACACACAACGT"}, {"ACGTAAAACCCCACGT", 30, false},
                  {"ACGTAAAACCCCACGT"}};
    run.tiles.push_back(t);
  }
  ASSERT_FALSE(run.run());
  const std::string image = runfold_test::ReadFile(dir.file("demux_map_L001"));
  ASSERT_EQ(image.size(), 8 * sizeof(int32_t));
  std::vector<int32_t> values(8);
  std::memcpy(values.data(), image.data(), image.size());
  // Per tile: GGGGTTTT gives 2, CACACACA gives 0, the failing cluster gives -1 and AAAACCCC gives
  // 1, repeated for the second tile.
  EXPECT_EQ(values, (std::vector<int32_t>{2, 0, -1, 1, 2, 0, -1, 1}));
}

}  // namespace
