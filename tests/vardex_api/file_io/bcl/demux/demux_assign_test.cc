/*
 * Checks how clusters are assigned to samples from their index letters. A demux map is built from
 * a fixture flow cell with construct_demux_map. Rows of index letters then go through
 * CreateClusterSampleMap or its dual-index form CreateClusterSampleMap2. The tests compare the
 * sample number written for each cluster (0 for Undetermined, -1 for excluded) and the lane
 * statistics left behind: perfect and one-mismatch counts, unknown barcode tallies and
 * index-hopping counts. Empty barcode lists and mismatched input shapes are checked for their
 * logged error or assertion.
 */
#include "vardex_api/file_io/bcl/demux/demux_assign.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demux_fixture.h"
#include "infra/util/vardex_exception.h"

using demux_test::add_sample;
using demux_test::make_flowcell;

namespace {

// Index letters of a range: one row per cluster.
struct Letters {
  // All rows back to back in one buffer; every row is taken to be as long as the first.
  std::string data;
  int32_t rowLength = 0;
  int32_t rowCount = 0;
  explicit Letters(const std::vector<std::string>& rows) {
    rowLength = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
    rowCount = static_cast<int32_t>(rows.size());
    for (const std::string& r : rows) data += r;
  }
  // Wraps the buffer, with its row length and count, as the letter rows the assignment functions
  // read.
  demux_rows_view view() const { return demux_rows_view(data.data(), rowLength, rowCount); }
};

// Builds the map for lane 1 with stderr captured, so a failing build fails the test with its log
// attached; the map is returned either way.
std::unique_ptr<demux_map_t> build(const FlowCellInfo& fc) {
  auto map = dm_init();
  testing::internal::CaptureStderr();
  const int r = construct_demux_map(fc, 1, *map, true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0) << log;
  return map;
}

// One stats slot per sample plus slot 0, where Undetermined clusters are counted.
bcl_lane_stats_t lane_stats(size_t samples) {
  bcl_lane_stats_t s;
  s.sample_stats.resize(samples + 1);
  return s;
}

}  // namespace

TEST(ClusterSampleMap, SingleIndexCountsAndExclusions) {
  // Window of 6 letters starting at column 2 of an 8-cycle index read.
  FlowCellInfo fc = make_flowcell(8, 0, {{1, 6, 1, 0, 2}});
  // The group's tolerance of 2 for index read 1 lets a row with two mismatches still get a sample.
  add_sample(fc, 1, "ACGTAC", "");
  add_sample(fc, 1, "GTACGT", "");
  const auto map = build(fc);
  const Letters letters({
      "xACGTACx",  // perfect, sample 1
      "xACGTAAx",  // one mismatch
      "xACGTTTx",  // two mismatches: assigned, counted in neither
      "xGTACGTx",  // perfect, sample 2
      "xGTACGNx",  // N at an unmasked position: one mismatch
      "xNNNNNNx",  // Undetermined
      "xACGTACx",  // failed the filter
      "xACGTACx",  // control cluster
      "xNNNNNNx",  // Undetermined again
  });
  const std::vector<uint8_t> filter = {1, 1, 1, 1, 1, 1, 0, 1, 1};
  const std::vector<uint16_t> control = {0, 0, 0, 0, 0, 0, 0, 2, 1};
  std::vector<int32_t> samples(9, 99);
  bcl_lane_stats_t stats = lane_stats(2);
  // Start column 2 and length 6 select the middle of each 8-letter row, so the outer x letters are
  // never compared.
  const int n = CreateClusterSampleMap(*map, fc.sampleBarcodesByLane1[1], letters.view(), 2, 6, samples.data(), stats,
                                       3, control.data(), filter.data());
  EXPECT_EQ(n, 9);
  // The filtered row and the row with control value 2 get -1. The last row, control value 1, is
  // still assigned and lands in Undetermined.
  EXPECT_EQ(samples, (std::vector<int32_t>{1, 1, 1, 2, 2, 0, -1, -1, 0}));
  // The two Undetermined rows count as perfect in slot 0, and excluded rows count nowhere. So
  // sample 1 has one perfect read although three rows carry its exact barcode.
  EXPECT_EQ(stats.sample_stats[0].perfectIndexReads, 2u);
  EXPECT_EQ(stats.sample_stats[1].perfectIndexReads, 1u);
  EXPECT_EQ(stats.sample_stats[1].oneMismatchIndexReads, 1u);
  EXPECT_EQ(stats.sample_stats[2].perfectIndexReads, 1u);
  EXPECT_EQ(stats.sample_stats[2].oneMismatchIndexReads, 1u);
  ASSERT_EQ(stats.unknownBarcodeCounts.size(), 1u);
  // Both all-N rows share one unknown key, and the window length 6 is recorded for decoding it
  // later.
  EXPECT_EQ(stats.unknownBarcodeCounts.at(barcode_value("NNNNNN")), 2);
  EXPECT_EQ(stats.unknownBarcodeLength1, 6);
  EXPECT_EQ(stats.unknownBarcodeLength2, 0);
  EXPECT_TRUE(stats.indexHoppingCounts.empty());

  // Without filter and control data every cluster is assigned.
  std::vector<int32_t> all(9, 99);
  bcl_lane_stats_t fresh = lane_stats(2);
  EXPECT_EQ(CreateClusterSampleMap(*map, fc.sampleBarcodesByLane1[1], letters.view(), 2, 6, all.data(), fresh, 3,
                                   nullptr, nullptr),
            9);
  // Without the filter and control arrays, the two excluded rows go to sample 1 like the first
  // row.
  EXPECT_EQ(all[6], 1);
  EXPECT_EQ(all[7], 1);

  // Index-2-only lanes record their unknown barcodes as index-2 letters.
  bcl_lane_stats_t second = lane_stats(2);
  // The trailing 2 files the unknown barcodes under index 2, so the length 6 moves from the first
  // length field to the second.
  EXPECT_EQ(CreateClusterSampleMap(*map, fc.sampleBarcodesByLane1[1], letters.view(), 2, 6, all.data(), second, 3,
                                   nullptr, nullptr, 2),
            9);
  EXPECT_EQ(second.unknownBarcodeLength1, 0);
  EXPECT_EQ(second.unknownBarcodeLength2, 6);
}

TEST(ClusterSampleMap, EmptySequenceListOnlyLogs) {
  demux_map_t map;
  bcl_lane_stats_t stats = lane_stats(0);
  std::vector<int32_t> samples(1, 99);
  const Letters letters({"ACGT"});
  testing::internal::CaptureStderr();
  // Both functions return 0 for an empty barcode list, log one error each and leave the output
  // array untouched.
  EXPECT_EQ(CreateClusterSampleMap(map, {}, letters.view(), 1, 4, samples.data(), stats, 1, nullptr, nullptr), 0);
  EXPECT_EQ(CreateClusterSampleMap2(map, {}, {"A"}, letters.view(), letters.view(), 1, 4, 1, 4, samples.data(),
                                    stats, 1, nullptr, nullptr),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: no Index/Barcode entries for all lanes\nERROR: no Index/Barcode entries for all lanes\n");
  EXPECT_EQ(samples[0], 99);
}

TEST(ClusterSampleMap, DualIndexHoppingAndUnknownKey) {
  // Dual index: a 6-cycle and a 4-cycle index read, both windows used in full with a tolerance of
  // 1 each.
  FlowCellInfo fc = make_flowcell(6, 4, {{1, 6, 1, 4, 1, 1}});
  add_sample(fc, 1, "ACGTAC", "GGAA");
  add_sample(fc, 1, "TTGGCC", "CACA");
  const auto map = build(fc);
  const Letters i1({"ACGTAC", "ACGTAC", "ACGTAA", "ACGTAA", "ACGTAC", "GGGGGG", "ACGTAC"});
  const Letters i2({"GGAA", "CACA", "GGAT", "GTTT", "NNNN", "GGAA", "GGAA"});
  std::vector<int32_t> samples(7, 99);
  bcl_lane_stats_t stats = lane_stats(2);
  const std::vector<uint8_t> filter = {1, 1, 1, 1, 1, 1, 0};
  // Each cluster is matched in both letter sets. When no sample matches, the concatenated index-1
  // and index-2 letters become the unknown key.
  const int n = CreateClusterSampleMap2(*map, fc.sampleBarcodesByLane1[1], fc.sampleBarcodesByLane2[1], i1.view(),
                                        i2.view(), 1, 6, 1, 4, samples.data(), stats, 3, nullptr, filter.data());
  EXPECT_EQ(n, 7);
  // perfect, hopped (sample 1's i7 with sample 2's i5), one mismatch in
  // each, two mismatches in i5 (unknown), only index 1 found, only index 2
  // found, filtered.
  EXPECT_EQ(samples, (std::vector<int32_t>{1, 0, 1, 0, 0, 0, -1}));
  // Sample 1 gets the perfect row and the row with one mismatch in each index. The four rows that
  // fall to Undetermined count as perfect in slot 0.
  EXPECT_EQ(stats.sample_stats[1].perfectIndexReads, 1u);
  EXPECT_EQ(stats.sample_stats[1].oneMismatchIndexReads, 1u);
  EXPECT_EQ(stats.sample_stats[0].perfectIndexReads, 4u);
  // The hopped row is recorded under the pair of list positions it matched: index 1 of the first
  // sample (0) with index 2 of the second (1).
  ASSERT_EQ(stats.indexHoppingCounts.size(), 1u);
  EXPECT_EQ(stats.indexHoppingCounts.at(index_entry_pair_t(0, 1)), 1u);
  // Four distinct keys, one per Undetermined row: the hopped row, the row with two index-2
  // mismatches, and the two rows where only one index was found.
  EXPECT_EQ(stats.unknownBarcodeCounts.size(), 4u);
  EXPECT_EQ(stats.unknownBarcodeCounts.at(barcode_value("ACGTACCACA")), 1);
  EXPECT_EQ(stats.unknownBarcodeCounts.at(barcode_value("ACGTACNNNN")), 1);
  // Each length field holds its window's size, 6 and 4. Decoding a concatenated key needs their
  // sum of 10, since leading A letters leave no trace in the number.
  EXPECT_EQ(stats.unknownBarcodeLength1, 6);
  EXPECT_EQ(stats.unknownBarcodeLength2, 4);
  // The report decodes the concatenated key with the window lengths.
  EXPECT_EQ(barcode_string(barcode_value("GGGGGGGGAA"), stats.unknownBarcodeLength1 + stats.unknownBarcodeLength2),
            "GGGGGGGGAA");
}

TEST(ClusterSampleMap, DualShapeChecks) {
  demux_map_t map;
  bcl_lane_stats_t stats = lane_stats(1);
  std::vector<int32_t> samples(2, 0);
  const Letters two({"AC", "AC"});
  const Letters one({"AC"});
  // Two rows of index-1 letters against one row of index-2 letters must raise the row-count
  // assertion; FAIL catches a call that returns instead.
  try {
    (void)CreateClusterSampleMap2(map, {"AC"}, {"AC"}, two.view(), one.view(), 1, 2, 1, 2, samples.data(), stats, 2,
                                  nullptr, nullptr);
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_EQ(std::string(e.what()),
              "Assertion failed in vardex_api/file_io/bcl/demultiplex line 43 -- clusters1.rows == clusters2.rows -- ");
  }
  // Two index-1 barcodes against one index-2 barcode must raise the list-size assertion.
  try {
    (void)CreateClusterSampleMap2(map, {"AC", "GT"}, {"AC"}, two.view(), two.view(), 1, 2, 1, 2, samples.data(),
                                  stats, 2, nullptr, nullptr);
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_EQ(std::string(e.what()),
              "Assertion failed in vardex_api/file_io/bcl/demultiplex line 44 -- sampleBarcodes1.size() == "
              "sampleBarcodes2.size() -- ");
  }
}
