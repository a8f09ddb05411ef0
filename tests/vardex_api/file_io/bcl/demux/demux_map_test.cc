/*
 * Tests building and reading demultiplexing maps. Flow cells come from the fixture's make_flowcell
 * and add_sample. build runs construct_demux_map on a fresh dm_init map and captures stderr, so
 * each test can check the result code, the map's tables and the exact messages. The tests cover,
 * in turn: enumerating masked values; masking groups whose index is shorter than the window; value
 * counts per tolerance; failure messages; dense and sparse combine tables for dual lanes; building
 * maps per lane with init_demux_maps; and lookups, checked against a brute-force Hamming count on
 * random sheets.
 */
#include "vardex_api/file_io/bcl/demux/demux_map.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demux_fixture.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/demux/demux_assign.h"
#include "vardex_api/run_exit.h"

using demux_test::add_sample;
using demux_test::make_flowcell;

namespace {

// Result of one build: result stays -1 only if construct_demux_map never ran, map owns the table
// that the lookups read, and log holds everything written to stderr during the build.
struct Built {
  int result = -1;
  std::unique_ptr<demux_map_t> map;
  std::string log;
};

// CaptureStderr must start before the build and GetCapturedStderr must run after it, so every
// message of this build, and only those, lands in log; lane defaults to 1, the only lane most
// sheets fill.
Built build(const FlowCellInfo& fc, int lane = 1) {
  Built b;
  b.map = dm_init();
  testing::internal::CaptureStderr();
  b.result = construct_demux_map(fc, lane, *b.map, true);
  b.log = testing::internal::GetCapturedStderr();
  return b;
}

// Number of strings of n letters over the five values the masked enumeration uses (N, A, C, G, T);
// for example pow5(2) is 25, the value count for two masked positions.
int64_t pow5(int n) {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 5;
  return v;
}

}  // namespace

// Masked positions are counted like odometer wheels: position 0 turns fastest through N, A, C, G,
// T, and position 3 moves on only when position 0 wraps, as seen[4] TCGN is followed by seen[5]
// NCGA; 5^2 gives 25 distinct values, and the buffer is edited in place, ending back at all N.
TEST(DemuxMap, MaskedValuesEnumerateLikeAnOdometer) {
  std::string value = "ACGT";
  std::vector<std::string> seen;
  const bool stopped = produce_masked_values(value, {0, 3}, 0, [&](const std::string& v, int8_t, bool first) {
    EXPECT_EQ(first, seen.empty());
    seen.push_back(v);
    return false;
  });
  EXPECT_FALSE(stopped);
  ASSERT_EQ(seen.size(), 25u);
  EXPECT_EQ(seen[0], "NCGN");
  EXPECT_EQ(seen[1], "ACGN");
  EXPECT_EQ(seen[4], "TCGN");
  EXPECT_EQ(seen[5], "NCGA");
  EXPECT_EQ(seen[24], "TCGT");
  EXPECT_EQ(value, "NCGN");
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 25u);

  // With no masked positions the callback runs once on the value as given and receives the int8_t
  // passed in; a callback returning true stops the walk, and the function then returns true.
  int calls = 0;
  std::string plain = "AC";
  EXPECT_TRUE(produce_masked_values(plain, {}, 1, [&](const std::string&, int8_t m, bool) {
    EXPECT_EQ(m, 1);
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 1);

  // The listing is a header line, one line per value and one closing line; NCNTN shows three
  // masked positions, hence 5^3 = 125 value lines.
  testing::internal::CaptureStderr();
  produce_masked_values_unit_test("ACGTA");
  const std::string listing = testing::internal::GetCapturedStderr();
  EXPECT_EQ(listing.rfind("Index ACGTA\n  NCNTN\n  ACNTN\n", 0), 0u) << listing.substr(0, 40);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1 + 125 + 1);
}

// Group 0 covers 8 of the 10 window cycles starting at cycle 1, so its masked positions are the
// last two (8 and 9, zero-based); group 2 starts at cycle 3, so its first two positions are
// masked; the full-width group masks nothing.
TEST(DemuxMap, MaskedWindowsOfGroupsWithDifferentIndexLengths) {
  // Window of 10 cycles; group 0 uses cycles 1-8, group 1 all 10, group 2 cycles 3-10.
  FlowCellInfo fc = make_flowcell(10, 0, {{1, 8}, {1, 10}, {3, 8}});
  int lo = 0;
  int hi = 0;
  // The window runs from the lowest first cycle to the highest last cycle over all groups, here 1
  // to 10.
  index_cycle_range(fc, 1, lo, hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 10);
  std::vector<std::vector<int>> masked;
  ComputeMaskedIndicesForGroupsInIndex(fc, 1, masked);
  ASSERT_EQ(masked.size(), 3u);
  EXPECT_EQ(masked[0], (std::vector<int>{8, 9}));
  EXPECT_TRUE(masked[1].empty());
  EXPECT_EQ(masked[2], (std::vector<int>{0, 1}));
  std::string s;
  // setup_masked_string writes the sample's letters into the unmasked positions and N into the
  // masked ones, so an 8-letter index becomes a 10-letter window string.
  setup_masked_string("ACGTACGT", masked[0], s);
  EXPECT_EQ(s, "ACGTACGTNN");
  setup_masked_string("ACGTACGT", masked[2], s);
  EXPECT_EQ(s, "NNACGTACGT");
}

// Worked values for 8 used cycles in a 10-cycle window (M = 2): tolerance 0 gives 25; tolerance 1
// gives 33 * 25 = 825; tolerance 2 gives (33 + 16 * 28) * 25 = 12025; tolerance 1 with all 10
// cycles used gives 41.
TEST(DemuxMap, ValueCountsPerTolerance) {
  // L unmasked and M masked positions: (1 + 4L [+ 16 L(L-1)/2]) * 5^M values.
  struct Case {
    int tolerance;
    int used;
    int64_t expected;
  } cases[] = {
      {0, 8, 25}, {1, 8, (1 + 4 * 8) * 25}, {2, 8, (1 + 4 * 8 + 16 * 28) * 25}, {1, 10, 1 + 40}, {0, 10, 1},
  };
  for (const Case& c : cases) {
    // The second group (without samples) widens the window to 10 cycles.
    FlowCellInfo fc = make_flowcell(10, 0, {{1, c.used, 1, 0, c.tolerance}, {1, 10}});
    // The sample's i7 index is the first c.used letters, so it fills exactly its group's used
    // cycles.
    add_sample(fc, 1, std::string("ACGTACGTAC").substr(0, static_cast<size_t>(c.used)), "");
    Built b = build(fc);
    ASSERT_EQ(b.result, 0) << b.log;
    EXPECT_EQ(static_cast<int64_t>(b.map->index1.values.size()), c.expected) << c.tolerance << "/" << c.used;
    // A single-index lane has one entry, a one-cell combinemap pointing at sample 0, and index
    // type 0.
    EXPECT_EQ(b.map->index1.num_entries, 1);
    EXPECT_EQ(b.map->combinemap, std::vector<int32_t>{0});
    EXPECT_EQ(b.map->indextype, 0);
  }
}

// Samples without index sequences build an empty map without error or message, and so does a lane
// that the flow cell's tables do not reach.
TEST(DemuxMap, LaneWithoutIndexSequencesIsEmpty) {
  FlowCellInfo fc = make_flowcell(8, 0, {{1, 8}});
  add_sample(fc, 1, "", "");
  Built b = build(fc);
  EXPECT_EQ(b.result, 0);
  EXPECT_TRUE(b.map->index1.values.empty());
  EXPECT_TRUE(b.map->combinemap.empty());
  EXPECT_EQ(b.log, "");
  Built other = build(fc, 2);  // a lane beyond the tables
  EXPECT_EQ(other.result, 0);
}

// Each sheet must fail with result 1 and print exactly the listed lines: one message per colliding
// pair of samples, i7 before i5, and the identical-index message when sequences repeat.
TEST(DemuxMap, FailedLanesAndTheirMessages) {
  struct Sample {
    const char* index1;
    const char* index2;
    int group;
  };
  struct Case {
    const char* name;
    int window1;
    int window2;
    std::vector<demux_test::GroupDesc> groups;
    std::vector<Sample> samples;
    std::string log;
  };
  // In the messages the later sample comes first, the earlier sample is printed as its masked
  // string (ACGTACGTNN), and the common value printed is the first one found, for AAAA against
  // AACC AAAC rather than AACA.
  const std::string hamming = "ERROR: Sample Sheet Error: Insufficient hamming distance for ";
  const Case cases[] = {
      {"two positions apart with tolerance 1: one message per pair, not per common value",
       4, 0, {{1, 4, 1, 0, 1}}, {{"AAAA", "", 0}, {"AACC", "", 0}, {"GGGG", "", 0}},
       hamming + "1-mismatch-tolerance between AACC and AAAA at common value AAAC in i7 index of lane 1\n"},
      {"a group using 8 of 10 cycles meets a 10-cycle sample with the same first 8 letters",
       10, 0, {{1, 8, 1, 0, 0}, {1, 10, 1, 0, 0}}, {{"ACGTACGT", "", 0}, {"ACGTACGTCC", "", 1}},
       hamming + "0-mismatch-tolerance between ACGTACGTCC and ACGTACGTNN at common value ACGTACGTCC in i7 index of "
                 "lane 1\n"},
      {"a lane with only index 2 uses the index-2 tolerance and the name i5",
       4, 4, {{1, 0, 1, 4, 0, 1}}, {{"", "AAAA", 0}, {"", "AACC", 0}},
       hamming + "1-mismatch-tolerance between AACC and AAAA at common value AAAC in i5 index of lane 1\n"},
      {"collisions in both indexes of a dual lane",
       4, 4, {{1, 4, 1, 4, 1, 1}}, {{"AAAA", "CCCC", 0}, {"AAAC", "CCCA", 0}},
       hamming + "1-mismatch-tolerance between AAAC and AAAA at common value AAAC in i7 index of lane 1\n" + hamming +
           "1-mismatch-tolerance between CCCA and CCCC at common value CCCA in i5 index of lane 1\n"},
      {"identical single indexes", 6, 0, {{1, 6}}, {{"ACGTAC", "", 0}, {"TTGGCC", "", 0}, {"ACGTAC", "", 0}},
       "ERROR: Sample Sheet Error: Multiple entries with identical index ACGTAC in lane 1\n"},
      {"identical index pairs", 6, 6, {{1, 6, 1, 6}}, {{"ACGTAC", "GGGAAA", 0}, {"ACGTAC", "GGGAAA", 0}},
       "ERROR: Sample Sheet Error: Multiple entries with identical indices ACGTAC and GGGAAA in lane 1\n"},
  };
  for (const Case& c : cases) {
    FlowCellInfo fc = make_flowcell(c.window1, c.window2, c.groups);
    // Samples go to lane 1 only, into the group given by the case.
    for (const Sample& s : c.samples) add_sample(fc, 1, s.index1, s.index2, s.group);
    Built b = build(fc);
    EXPECT_EQ(b.result, 1) << c.name;
    EXPECT_EQ(b.log, c.log) << c.name;
  }
}

// The dense combine table has one cell per pair of entries, at e1 * (index2 entries) + e2; two
// unique pairs in a 2 x 2 table land in cells 0 and 3, and every other cell is -1.
TEST(DemuxMap, DualLaneEntriesAndIndexType) {
  FlowCellInfo fc = make_flowcell(6, 6, {{1, 6, 1, 6}});
  add_sample(fc, 1, "ACGTAC", "GGGAAA");
  add_sample(fc, 1, "TTTCCC", "CACACA");
  Built unique = build(fc);
  ASSERT_EQ(unique.result, 0);
  EXPECT_EQ(unique.map->indextype, 2);
  EXPECT_EQ(unique.map->combinemap, (std::vector<int32_t>{0, -1, -1, 1}));

  // The repeated ACGTAC stays one index-1 entry, giving 2 x 3 cells: sample 1 sits at 1 * 3 + 1 =
  // 4 and sample 2 at 0 * 3 + 2 = 2; index type drops from 2 to 1 because index 1 no longer
  // identifies the sample alone.
  add_sample(fc, 1, "ACGTAC", "TGTGTG");  // shares index 1 with the first sample
  Built shared = build(fc);
  ASSERT_EQ(shared.result, 0);
  EXPECT_EQ(shared.map->indextype, 1);
  EXPECT_EQ(shared.map->index1.num_entries, 2);
  EXPECT_EQ(shared.map->index2.num_entries, 3);
  EXPECT_EQ(shared.map->combinemap, (std::vector<int32_t>{0, -1, 2, -1, 1, -1}));
}

// Thousands of unique dual indexes: the combined table keeps only the
// samples' cells instead of one per pair of entries, and answers alike,
// duplicates included.
TEST(DemuxMap, ManyUniqueDualIndexesKeepOnlyTheSamplesCells) {
  // 4200 * 4200 = 17,640,000 pairs; the assertion checks that this is above the dense limit, so
  // the build has to choose the sparse table.
  const int samples = 4200;  // 4200 x 4200 entries pass the dense limit
  ASSERT_GT(uint64_t{samples} * samples, kDenseCombineCells);
  // Writes value in base 4 as 8 letters, least significant digit first, so values below 4^8 each
  // give a distinct string.
  auto bases = [](int value) {
    std::string s;
    for (int i = 0; i < 8; ++i, value /= 4) s += "ACGT"[value % 4];
    return s;
  };
  FlowCellInfo fc = make_flowcell(8, 8, {{1, 8, 1, 8, 0, 0}});  // no mismatches: neighbours differ in one base
  // i5 values start at samples, so no sample's i5 string equals any sample's i7 string.
  for (int i = 0; i < samples; ++i) add_sample(fc, 1, bases(i), bases(i + samples));
  Built b = build(fc);
  ASSERT_EQ(b.result, 0) << b.log;
  EXPECT_TRUE(b.map->sparse);
  EXPECT_TRUE(b.map->combinemap.empty());
  EXPECT_EQ(b.map->sparseCombine.size(), static_cast<size_t>(samples));
  int m1 = 0, m2 = 0, e1 = 0, e2 = 0;
  for (int i : {0, 1, samples / 2, samples - 1}) {
    const std::string i1 = bases(i), i2 = bases(i + samples);
    // A lookup of a sample's own pair returns that sample's number from the sparse table.
    EXPECT_EQ(dm_lookup_entry(*b.map, i1.data(), 8, i2.data(), 8, m1, m2, e1, e2), i) << i;
  }
  // Sample 3's i7 with sample 7's i5 finds no sample, yet e1 and e2 show that each index alone was
  // found as an entry.
  const std::string hop1 = bases(3), hop2 = bases(7 + samples);
  EXPECT_EQ(dm_lookup_entry(*b.map, hop1.data(), 8, hop2.data(), 8, m1, m2, e1, e2), -1);
  EXPECT_GE(e1, 0);
  EXPECT_GE(e2, 0);

  // A repeated pair must still be caught when the combine table is sparse.
  add_sample(fc, 1, bases(5), bases(5 + samples));  // the pair of sample 5 again
  Built twice = build(fc);
  EXPECT_EQ(twice.result, 1);
  EXPECT_NE(twice.log.find("Sample Sheet Error: Multiple entries with identical indices " + bases(5) + " and " +
                           bases(5 + samples) + " in lane 1"),
            std::string::npos)
      << twice.log;
}

// Three lanes whose two samples share i7 ACGTAC; each lane builds, with index type 1, and warns
// once about its i7 sequences.
TEST(DemuxMap, InitBuildsTheLanesToConvert) {
  FlowCellInfo fc = make_flowcell(6, 6, {{1, 6, 1, 6}}, 3);
  for (int lane = 1; lane <= 3; ++lane) {
    add_sample(fc, lane, "ACGTAC", "GGGAAA");
    add_sample(fc, lane, "ACGTAC", "CACACA");
  }
  BCLConversionSettings settings;
  {
    bcl_pregenerated_data data;
    testing::internal::CaptureStderr();
    init_demux_maps(settings, fc, data, false, false);
    const std::string log = testing::internal::GetCapturedStderr();
    // demuxMaps has one slot per lane plus slot 0, which stays empty; lookups for lanes outside
    // the table return null.
    ASSERT_EQ(data.demuxMaps.size(), 4u);
    EXPECT_EQ(data.map_for_lane(0), nullptr);
    EXPECT_NE(data.map_for_lane(1), data.map_for_lane(2));
    EXPECT_EQ(data.map_for_lane(3)->indextype, 1);
    EXPECT_EQ(data.map_for_lane(9), nullptr);
    EXPECT_EQ(log,
              "WARNING: Insufficient hamming distance in the i7 index sequences to identify index hopped reads in lane "
              "1. Index hopping report is only produced for unique dual indexes.\n"
              "WARNING: Insufficient hamming distance in the i7 index sequences to identify index hopped reads in lane "
              "2. Index hopping report is only produced for unique dual indexes.\n"
              "WARNING: Insufficient hamming distance in the i7 index sequences to identify index hopped reads in lane "
              "3. Index hopping report is only produced for unique dual indexes.\n");
  }
  {
    bcl_pregenerated_data data;
    testing::internal::CaptureStderr();
    // With both flags set, identical lanes share one map object: the shared_ptr in slot 1 is held
    // by three slots.
    init_demux_maps(settings, fc, data, true, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(data.map_for_lane(1), data.map_for_lane(3));
    EXPECT_EQ(data.demuxMaps[1].use_count(), 3);  // one map, three slots
  }
  {
    // onlyLane builds just that lane; the other slots stay null, but the table keeps its full
    // size.
    settings.onlyLane = 3;
    bcl_pregenerated_data data;
    testing::internal::CaptureStderr();
    init_demux_maps(settings, fc, data, false, false);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(data.demuxMaps.size(), 4u);
    EXPECT_EQ(data.map_for_lane(1), nullptr);
    EXPECT_EQ(data.map_for_lane(2), nullptr);
    EXPECT_NE(data.map_for_lane(3), nullptr);
  }
}

// AAAA and AAAC lie one base apart under tolerance 1, so lane 1 cannot be built; the first block
// expects an Assertion, the second a RunExit.
TEST(DemuxMap, FailedLaneThrowsOrEndsTheRun) {
  FlowCellInfo fc = make_flowcell(4, 0, {{1, 4, 1, 0, 1}}, 2);
  add_sample(fc, 1, "AAAA", "");
  add_sample(fc, 1, "AAAC", "");
  BCLConversionSettings settings;
  {
    bcl_pregenerated_data data;
    testing::internal::CaptureStderr();
    std::string what;
    try {
      // With the third argument false, the failure surfaces as an Assertion carrying the exit
      // message, after a summary error on stderr, and lane 1 gets no map.
      init_demux_maps(settings, fc, data, false, false);
    } catch (const Assertion& e) {
      what = e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Sample Sheet Error: hamming distance errors occurred in the Sample Sheet\n"
                       "ERROR: Assertion failed in vardex_api/file_io/bcl/process_bcl_directory line 841 -- false -- "
                       "ERROR: Exiting due to hamming distance errors"),
              std::string::npos)
        << log;
    EXPECT_NE(what.find("Assertion failed in vardex_api/file_io/bcl/process_bcl_directory line 841 -- false -- "),
              std::string::npos);
    EXPECT_NE(what.find("Exiting due to hamming distance errors"), std::string::npos);
    EXPECT_EQ(data.map_for_lane(1), nullptr);
  }
  {
    bcl_pregenerated_data data;
    testing::internal::CaptureStderr();
    int status = 0;
    try {
      // With the third argument true, the same failure ends the run with a RunExit of status 1
      // instead.
      init_demux_maps(settings, fc, data, true, false);
    } catch (const RunExit& e) {
      status = e.status();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
  }
}

// ---- lookups ----

TEST(DemuxLookup, SingleIndexTable) {
  // Tolerance 1 on cycles 1-6 of an 8-cycle window (2 masked cycles).
  FlowCellInfo fc = make_flowcell(8, 0, {{1, 6, 1, 0, 1}, {1, 8, 1, 0, 2}});
  // Group 0 masks window cycles 7-8 and allows 1 mismatch; group 1 uses all 8 cycles and allows 2.
  add_sample(fc, 1, "ACGTAC", "", 0);
  add_sample(fc, 1, "TTTTGGGG", "", 1);
  Built b = build(fc);
  ASSERT_EQ(b.result, 0) << b.log;
  // Expected results: masked cycles match anything, so ACGTACGT and ACGTACNN both hit sample 0
  // exactly; N at an unmasked position counts as a mismatch (NTTTGGGN is 2 away from sample 1); a
  // miss reports sample -1 and 0 mismatches.
  struct Case {
    const char* window;
    int sample;
    int mismatches;
  } cases[] = {
      {"ACGTACNN", 0, 0}, {"ACGTACGT", 0, 0}, {"ACGTCCAA", 0, 1}, {"ACNTACTT", 0, 1}, {"CCGTCCAA", -1, 0},
      {"TTTTGGGG", 1, 0}, {"TTTTGGGA", 1, 1}, {"TTTTGGAA", 1, 2}, {"NTTTGGGN", 1, 2}, {"TTTTGAAA", -1, 0},
      {"NNNNNNNN", -1, 0},
  };
  for (const Case& c : cases) {
    // The start value -7 shows that the lookup writes mismatches even when it finds nothing.
    int mismatches = -7;
    EXPECT_EQ(dm_lookup_entry(*b.map, c.window, 8, mismatches), c.sample) << c.window;
    EXPECT_EQ(mismatches, c.mismatches) << c.window;
  }
}

namespace {

// Brute force: does the window match the sample's masked index string within
// the tolerance? Masked positions match anything; N counts as a mismatch at
// an unmasked position.
int hamming(const std::string& window, const std::string& masked, const std::vector<int>& maskedPositions) {
  int mm = 0;
  for (size_t i = 0; i < window.size(); ++i) {
    if (std::find(maskedPositions.begin(), maskedPositions.end(), static_cast<int>(i)) != maskedPositions.end())
      continue;
    if (window[i] != masked[i]) ++mm;
  }
  return mm;
}

// The v-th window of the given length, as barcode_string produces it.
std::string window_of(int64_t v, int length) { return barcode_string(v, length); }

}  // namespace

// The fixed seed makes the 120 sheets the same on every run; odd sheets are dual.
TEST(DemuxLookup, RandomSheetsAgreeWithBruteForceHamming) {
  std::mt19937 rng(2024);
  int builtSingle = 0;
  int builtDual = 0;
  int failed = 0;
  for (int sheet = 0; sheet < 120; ++sheet) {
    const bool dual = sheet % 2 == 1;
    const int w1 = 3 + static_cast<int>(rng() % 3);
    const int w2 = dual ? 2 + static_cast<int>(rng() % 2) : 0;
    // Up to three groups with random used ranges and tolerances.
    std::vector<demux_test::GroupDesc> shapes;
    const int groupCount = 1 + static_cast<int>(rng() % 3);
    for (int g = 0; g < groupCount; ++g) {
      demux_test::GroupDesc desc;
      desc.len1 = 1 + static_cast<int>(rng() % w1);
      // first1 is drawn so that the group's used range ends inside the window: for w1 = 5 and len1
      // = 3, first1 lies in 1 to 3.
      desc.first1 = 1 + static_cast<int>(rng() % (w1 - desc.len1 + 1));
      desc.tol1 = static_cast<int>(rng() % 3);
      if (dual) {
        desc.len2 = 1 + static_cast<int>(rng() % w2);
        desc.first2 = 1 + static_cast<int>(rng() % (w2 - desc.len2 + 1));
        desc.tol2 = static_cast<int>(rng() % 2);
      }
      shapes.push_back(desc);
    }
    FlowCellInfo fc = make_flowcell(w1, w2, shapes);
    const int samples = 1 + static_cast<int>(rng() % 4);
    for (int t = 0; t < samples; ++t) {
      const int g = static_cast<int>(rng() % groupCount);
      std::string i1;
      std::string i2;
      for (int k = 0; k < shapes[g].len1; ++k) i1 += "ACGT"[rng() % 4];
      for (int k = 0; k < shapes[g].len2; ++k) i2 += "ACGT"[rng() % 4];
      add_sample(fc, 1, i1, i2, g);
    }
    // The window bounds as the conversion computes them.
    int lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
    // The window can be narrower than w1 when no group covers the outer cycles, so lengths come
    // from index_cycle_range, not from w1 and w2.
    index_cycle_range(fc, 1, lo1, hi1);
    const int len1 = hi1 - lo1 + 1;
    int len2 = 0;
    if (dual) {
      index_cycle_range(fc, 2, lo2, hi2);
      len2 = hi2 - lo2 + 1;
    }
    std::vector<std::vector<int>> masked1, masked2;
    ComputeMaskedIndicesForGroupsInIndex(fc, 1, masked1);
    if (dual) ComputeMaskedIndicesForGroupsInIndex(fc, 2, masked2);
    struct Sample {
      std::string s1, s2;
      int g;
    };
    std::vector<Sample> info;
    for (int t = 0; t < samples; ++t) {
      Sample s;
      // The group is read back from the flow cell's tables rather than taken from g, so the check
      // follows what the build itself sees.
      s.g = fc.sampleSettingsGroupByLane[1][t + 1];
      setup_masked_string(fc.sampleBarcodesByLane1[1][t], masked1[s.g], s.s1);
      if (dual) setup_masked_string(fc.sampleBarcodesByLane2[1][t], masked2[s.g], s.s2);
      info.push_back(s);
    }
    auto matches1 = [&](const std::string& w, size_t t, int& mm) {
      mm = hamming(w, info[t].s1, masked1[info[t].g]);
      return mm <= shapes[info[t].g].tol1;
    };
    auto matches2 = [&](const std::string& w, size_t t, int& mm) {
      mm = hamming(w, info[t].s2, masked2[info[t].g]);
      return mm <= shapes[info[t].g].tol2;
    };
    // Expected outcome of the build: a collision when one window value is
    // matched by two different canonical strings of one index; identical
    // indexes (single) or index pairs (dual) fail too.
    bool expectFail = false;
    // Tries every window of the index: a window that matches two different masked strings is a
    // collision; samples sharing the same masked string do not collide here, and their duplicates
    // are caught below.
    auto collides = [&](int length, bool second) {
      for (int64_t v = 0; v < pow5(length); ++v) {
        const std::string w = window_of(v, length);
        std::set<std::string> canon;
        for (size_t t = 0; t < info.size(); ++t) {
          int mm = 0;
          if (second ? matches2(w, t, mm) : matches1(w, t, mm)) canon.insert(second ? info[t].s2 : info[t].s1);
        }
        if (canon.size() > 1) return true;
      }
      return false;
    };
    if (collides(len1, false)) expectFail = true;
    if (dual && collides(len2, true)) expectFail = true;
    std::set<std::pair<std::string, std::string>> seenPairs;
    for (const Sample& s : info) {
      // Single lanes pair each i7 with an empty string, so two identical i7 strings fail as
      // duplicates.
      if (!seenPairs.insert({s.s1, dual ? s.s2 : std::string()}).second) expectFail = true;
    }

    Built b = build(fc);
    ASSERT_EQ(b.result, expectFail ? 1 : 0) << "sheet " << sheet << "\n" << b.log;
    if (expectFail) {
      ++failed;
      continue;
    }
    dual ? ++builtDual : ++builtSingle;
    // Every window (all of them for single lanes, a sample for dual ones).
    const int64_t total = pow5(len1 + len2);
    const int64_t step = dual ? std::max<int64_t>(1, total / 20000) : 1;
    for (int64_t v = 0; v < total; v += step) {
      const std::string w = window_of(v, len1 + len2);
      const std::string w1 = w.substr(0, static_cast<size_t>(len1));
      const std::string w2 = w.substr(static_cast<size_t>(len1));
      int expected = -1;
      int expMm1 = 0;
      int expMm2 = 0;
      for (size_t t = 0; t < info.size(); ++t) {
        int mm1 = 0;
        int mm2 = 0;
        // A dual hit needs both indexes within their tolerances; at most one sample may match, or
        // the sheet should have failed to build.
        if (matches1(w1, t, mm1) && (!dual || matches2(w2, t, mm2))) {
          ASSERT_EQ(expected, -1) << "two samples match " << w;
          expected = static_cast<int>(t);
          expMm1 = mm1;
          expMm2 = mm2;
        }
      }
      if (!dual) {
        int mm = -1;
        // Mismatch counts are compared only on hits.
        ASSERT_EQ(dm_lookup_entry(*b.map, w1.data(), len1, mm), expected) << w;
        if (expected >= 0) {
          ASSERT_EQ(mm, expMm1) << w;
        }
      } else {
        int mm1 = -1, mm2 = -1, e1 = 0, e2 = 0;
        ASSERT_EQ(dm_lookup_entry(*b.map, w1.data(), len1, w2.data(), len2, mm1, mm2, e1, e2), expected) << w;
        if (expected >= 0) {
          ASSERT_EQ(mm1, expMm1) << w;
          ASSERT_EQ(mm2, expMm2) << w;
        }
      }
    }
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(builtSingle, 10);
  EXPECT_GT(builtDual, 10);
  EXPECT_GT(failed, 10);
}
