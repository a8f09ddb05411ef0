/*
 * Checks the demultiplexing statistics helpers: clip bounds, sizing, per-tile booking, merging and
 * reporting. readinfo_bounds turns a run's reads into the clip-count bounds for the two genomic
 * reads. resize_stats sizes the per-lane, per-sample arrays from a fixture flow cell.
 * update_bytile_bclstats moves the current-tile counters into per-tile maps, and
 * bclstats_accumulate then adds one stats tree into another. Failures that raise an Assertion are
 * compared by their full message text.
 */
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "demux_fixture.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"

namespace {

// Runs f and returns the message of the Assertion it throws, or the text "no assertion" when f
// returns normally; any other exception type passes through to the test.
std::string assertion_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Assertion& e) {
    return e.what();
  }
  return "no assertion";
}

// Builds a read over cycles start..end inclusive. A negative templateLength, the default, makes
// the template the whole span, and usedLength is always the whole span: read(1, 151, false, 143)
// gives template 143, used 151.
ReadInfo read(int start, int end, bool index, int templateLength = -1) {
  ReadInfo r;
  r.startCycle = start;
  r.endCycle = end;
  r.templateLength = templateLength < 0 ? end - start + 1 : templateLength;
  r.usedLength = end - start + 1;
  r.isIndexRead = index;
  return r;
}

}  // namespace

TEST(BclStats, ClippedAtCycleBoundsFollowTrimUmi) {
  // 151 cycles of which 143 are template and 8 UMI.
  const std::vector<ReadInfo> reads = {read(1, 151, false, 143), read(152, 159, true), read(160, 310, false)};
  int r1 = 0;
  int r2 = 0;
  // With a first argument of 1, the first genomic read's bound is its template length plus one
  // (143 + 1 = 144). The second genomic read, 160..310, gives 151 + 1 = 152, and the index read
  // between them is skipped.
  readinfo_bounds(1, reads, r1, r2);
  EXPECT_EQ(r1, 144);
  EXPECT_EQ(r2, 152);
  // With 0, the first bound follows the used length instead: 151 + 1 = 152.
  readinfo_bounds(0, reads, r1, r2);
  EXPECT_EQ(r1, 152);
  // A run with no genomic read leaves both bounds at -1.
  readinfo_bounds(1, {read(1, 8, true)}, r1, r2);
  EXPECT_EQ(r1, -1);
  EXPECT_EQ(r2, -1);
  // A third genomic read finds the second bound already set and fails the check on it.
  EXPECT_EQ(assertion_text([] {
              int a = 0;
              int b = 0;
              readinfo_bounds(1, {read(1, 10, false), read(11, 20, false), read(21, 30, false)}, a, b);
            }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 37 -- num_cycle_entries_r2 == -1 -- ");
}

TEST(BclStats, ResizeFollowsLanesSamplesAndGroups) {
  // Two lanes, 151-cycle genomic reads and an 8-cycle index read; the two samples sit in lane 1
  // under settings groups 0 and 1, and lane 2 has none.
  FlowCellInfo fc = demux_test::make_flowcell(8, 0, {{1, 8, 1, 0}, {1, 6, 1, 0}}, 2, 151);
  demux_test::add_sample(fc, 1, "ACGTACGT", "", 0);
  demux_test::add_sample(fc, 1, "TTGGCCAA", "", 1);
  BCLConversionSettings settings;
  bcl_stats_t stats;
  resize_stats(settings, fc, stats);
  // lane_stats[0] is lane 1: its two samples plus one Undetermined slot.
  ASSERT_EQ(stats.lane_stats.size(), 2u);
  ASSERT_EQ(stats.lane_stats[0].sample_stats.size(), 3u);
  EXPECT_EQ(stats.lane_stats[1].sample_stats.size(), 1u);  // Undetermined only
  for (const bcl_sample_stats_t& s : stats.lane_stats[0].sample_stats) {
    // Three metrics, one per read of the run, and 152 clip slots, one more than the 151 genomic
    // cycles.
    EXPECT_EQ(s.perReadQualityMetrics.size(), 3u);
    EXPECT_EQ(s.numReadsClippedAtCycle_r1.size(), 152u);
    EXPECT_EQ(s.numReadsClippedAtCycle_r2.size(), 152u);
  }
  // Counts survive a second sizing.
  stats.lane_stats[0].sample_stats[2].numReadsClippedAtCycle_r1[151] = 5;
  // Sizing again with the same shape keeps the count already in the last slot.
  resize_stats(settings, fc, stats);
  EXPECT_EQ(stats.lane_stats[0].sample_stats[2].numReadsClippedAtCycle_r1[151], 5);
}

TEST(BclStats, TileBookingAndMerge) {
  // Builds a one-lane tree with two sample slots, each sized for two reads and four clip slots, so
  // that a and b share a shape and can be merged.
  auto make = [] {
    bcl_stats_t s;
    s.lane_stats.resize(1);
    s.lane_stats[0].sample_stats.resize(2);
    for (auto& sample : s.lane_stats[0].sample_stats) {
      sample.perReadQualityMetrics.resize(2);
      sample.numReadsClippedAtCycle_r1.resize(4);
    }
    return s;
  };
  bcl_stats_t a = make();
  bcl_stats_t b = make();
  a.lane_stats[0].sample_stats[1].readsCurrentTile = 10;
  a.lane_stats[0].sample_stats[1].failedReadsCurrentTile = 2;
  // Booking tile 1101 moves the current-tile counters into the per-tile maps and zeroes them for
  // the next tile.
  update_bytile_bclstats(1101, a);
  EXPECT_EQ(a.lane_stats[0].sample_stats[1].readsCurrentTile, 0);
  EXPECT_EQ(a.lane_stats[0].sample_stats[1].failedReadsCurrentTile, 0);
  b.lane_stats[0].sample_stats[1].readsCurrentTile = 7;
  b.lane_stats[0].sample_stats[1].failedReadsCurrentTile = 1;
  // b books 7 reads and 1 failure under 1101, then 3 reads under 1102 with its failure counter
  // already back at 0.
  update_bytile_bclstats(1101, b);
  b.lane_stats[0].sample_stats[1].readsCurrentTile = 3;
  update_bytile_bclstats(1102, b);
  b.lane_stats[0].sample_stats[1].perfectIndexReads = 4;
  b.lane_stats[0].sample_stats[1].perReadQualityMetrics[1].yieldQ30 = 9;
  b.lane_stats[0].sample_stats[1].numReadsClippedAtCycle_r1[3] = 6;
  b.lane_stats[0].indexHoppingCounts[{0, 1}] = 2;
  b.lane_stats[0].unknownBarcodeCounts[77] = 3;
  a.lane_stats[0].unknownBarcodeCounts[77] = 1;
  b.lane_stats[0].unknownBarcodeLength1 = 8;

  // Adds every counter of b into a: tile 1101 becomes 10 + 7 = 17 reads and 2 + 1 = 3 failures,
  // unknown barcode 77 becomes 1 + 3 = 4, and values only b holds are carried over.
  bclstats_accumulate(a, b);
  const bcl_sample_stats_t& s = a.lane_stats[0].sample_stats[1];
  EXPECT_EQ(s.readsByTile.at(1101), 17);
  EXPECT_EQ(s.failedReadsByTile.at(1101), 3);
  EXPECT_EQ(s.readsByTile.at(1102), 3);
  // accumReadCount sums a per-tile map: 17 + 3 = 20.
  EXPECT_EQ(accumReadCount(s.readsByTile), 20);
  EXPECT_EQ(accumReadCount(s.failedReadsByTile), 3);
  EXPECT_EQ(s.perfectIndexReads, 4u);
  EXPECT_EQ(s.perReadQualityMetrics[1].yieldQ30, 9u);
  EXPECT_EQ(s.numReadsClippedAtCycle_r1[3], 6);
  EXPECT_EQ((a.lane_stats[0].indexHoppingCounts[{0, 1}]), 2u);
  EXPECT_EQ(a.lane_stats[0].unknownBarcodeCounts[77], 4);
  EXPECT_EQ(a.lane_stats[0].unknownBarcodeLength1, 8);
}

TEST(BclStats, MergeOfDifferentShapesIsAnAssertion) {
  bcl_stats_t a;
  bcl_stats_t b;
  // Trees merge only when every level matches: lane count, then each lane's sample count, then
  // each sample's read metrics and clip arrays. Each difference raises its own assertion.
  a.lane_stats.resize(1);
  b.lane_stats.resize(2);
  EXPECT_EQ(assertion_text([&] { bclstats_accumulate(a, b); }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 638 -- accum.lane_stats.size() == "
            "src.lane_stats.size() -- ");
  b.lane_stats.resize(1);
  a.lane_stats[0].sample_stats.resize(2);
  b.lane_stats[0].sample_stats.resize(3);
  EXPECT_EQ(assertion_text([&] { bclstats_accumulate(a, b); }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 640 -- accum.lane_stats[i].sample_stats.size() "
            "== src.lane_stats[i].sample_stats.size() -- ");
  bcl_sample_stats_t x;
  bcl_sample_stats_t y;
  y.perReadQualityMetrics.resize(1);
  // x has no read metrics while y has one, so the sample-level add rejects the pair.
  EXPECT_EQ(assertion_text([&] { x += y; }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 616 -- numReads == "
            "(int)rhs.perReadQualityMetrics.size() -- ");
  y.perReadQualityMetrics.clear();
  // With the metric counts equal again, differing r2 clip array lengths are the next mismatch
  // caught.
  y.numReadsClippedAtCycle_r2.resize(1);
  EXPECT_EQ(assertion_text([&] { x += y; }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 627 -- numReadsClippedAtCycle_r2.size() == "
            "rhs.numReadsClippedAtCycle_r2.size() -- ");
}

TEST(BclStats, ReportHelpers) {
  int64_t adapter = -1;
  int64_t sample = -1;
  // The expected adapter total weighs each count by its distance from the end (1*3 + 0*2 + 2*1 +
  // 3*0 = 5). The sample total weighs each count by its index (0 + 0 + 4 + 9 = 13).
  accumu_sampleread_atrim({1, 0, 2, 3}, adapter, sample);  // n = 4
  EXPECT_EQ(adapter, 1 * 3 + 2 * 1 + 3 * 0);
  EXPECT_EQ(sample, 0 + 2 * 2 + 3 * 3);
  // Both outputs are overwritten, not added to, so an empty list sets them back to 0.
  accumu_sampleread_atrim({}, adapter, sample);
  EXPECT_EQ(adapter, 0);
  EXPECT_EQ(sample, 0);
  // A zero denominator gives 0 rather than a division by zero.
  EXPECT_EQ(safe_ratio(1, 4), 0.25);
  EXPECT_EQ(safe_ratio(1, 0), 0.0);
  EXPECT_EQ(printedDigitsInNumber(0), 1);
  EXPECT_EQ(printedDigitsInNumber(9), 1);
  EXPECT_EQ(printedDigitsInNumber(10), 2);
  // The sign is not counted as a digit.
  EXPECT_EQ(printedDigitsInNumber(-12345), 5);
  testing::internal::CaptureStderr();
  // A non-negative result prints nothing; -1 writes the errno message, here that of ENOSPC, to
  // stderr.
  code_check(5);
  errno = ENOSPC;
  code_check(-1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Error writing statistics file: No space left on device\n");
}
