/*
 * Tests the run-record types. These cover the defaults of a fresh BCLConversionSettings and the
 * independence of its copy, ReadInfo defaults, FlowCellInfo's per-lane sample queries, index-cycle
 * lookup, lane-table sizing and settings-group reuse. They also cover the read-list helpers that
 * locate and measure index and genomic reads. A global test environment quiets the system log for
 * the whole binary. A failed assertion is caught as text through AssertionMessage, and an ended
 * run through RunExitMessage.
 */
#include <limits>

#include <gtest/gtest.h>

#include "run_records_test_util.h"
#include "support/quiet_system_log.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

namespace {

// Initialising a namespace-scope constant registers the environment before any test runs; gtest
// takes ownership of the object.
testing::Environment* const kQuietSystemLog =
    testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

using run_records_test::AssertionMessage;
using run_records_test::EndsWith;
using run_records_test::MakeReads;
using run_records_test::RunExitMessage;

TEST(ConversionSettings, FreshRecordHasTheDefaults) {
  std::unique_ptr<BCLConversionSettings> s = bcl_conversion_settings_with_defaults();
  EXPECT_EQ(s->transposeMethod, "new_tiled");
  EXPECT_EQ(s->fastqCompressionFormat, "gzip");
  EXPECT_EQ(s->clustersPerPass, 131072);
  EXPECT_EQ(s->outputFormat, FastqSeqFormat);
  EXPECT_TRUE(s->compressFastq);
  EXPECT_TRUE(s->preloadTiles);
  EXPECT_TRUE(s->useHw);
  EXPECT_EQ(s->trimUMI, 1);
  EXPECT_EQ(s->minimumAdapterOverlap, 1);
  EXPECT_EQ(s->no_lane_splitting, -1);
  // Each of these integer settings starts at -1.
  for (int v : {s->onlyLane, s->onlyRead, s->numHwDecompressors, s->numHwCompressors, s->numParallelTiles,
                s->numConversionThreads, s->numCompressionThreads, s->numDecompressionThreads, s->firstCycle,
                s->lastCycle}) {
    EXPECT_EQ(v, -1);
  }
  EXPECT_EQ(s->clustersPerPass, 131072);
  EXPECT_EQ(s->minimumTrimmedReadLength, 35);
  EXPECT_EQ(s->maskShortReads, 22);
  EXPECT_EQ(s->numHwThreads, 0);
  EXPECT_EQ(s->createFastqForIndexReads, 0);
  EXPECT_FALSE(s->firstTileOnly || s->onlyMatchedReads || s->writeNoFastqs || s->consolidateFastqSegments ||
               s->outputInstrumentation || s->mapAlignMode || s->strictMode || s->conversionOnly || s->force ||
               s->validateSampleSheetOnly || s->sampleProjectSubdirectories || s->findAdaptersWithIndels ||
               s->runfoldOnly);
  EXPECT_TRUE(s->inputDir.empty() && s->outputDir.empty() && s->runInfo.empty() && s->sampleSheet.empty() &&
              s->numUnknownBarcodesReported.empty() && s->fastqCompressionFormatOverride.empty());
  EXPECT_TRUE(s->tileList.empty() && s->excludeTileList.empty() && s->inputSubdirs.empty());
  // The enumeration's fixed values are part of the record's format.
  EXPECT_EQ(static_cast<int>(VbamSeqFormat), 0);
  EXPECT_EQ(static_cast<int>(CBCLSeqFormat), 3);
  EXPECT_EQ(static_cast<int>(DemuxMapFormat), 4);
}

// After copying, changes to the original's string, tileList element and inputSubdirs must not
// reach the copy, so the copy owns its own containers.
TEST(ConversionSettings, CopySharesNoStorage) {
  std::unique_ptr<BCLConversionSettings> s = bcl_conversion_settings_with_defaults();
  s->inputDir = "/runs/a";
  s->tiles = "s_1";
  s->tileList.emplace_back(false);
  s->tileList.back().expression = "s_1";
  s->inputSubdirs.emplace_back("/runs/a", 1);
  s->numParallelTiles = 3;
  BCLConversionSettings copy(*s);
  EXPECT_EQ(copy.inputDir, "/runs/a");
  EXPECT_EQ(copy.numParallelTiles, 3);
  ASSERT_EQ(copy.tileList.size(), 1u);
  EXPECT_EQ(copy.tileList[0].expression, "s_1");
  s->inputDir += "/b";
  s->tileList[0].expression = "changed";
  s->inputSubdirs.clear();
  EXPECT_EQ(copy.inputDir, "/runs/a");
  EXPECT_EQ(copy.tileList[0].expression, "s_1");
  EXPECT_EQ(copy.inputSubdirs.size(), 1u);
}

// A default ReadInfo covers no cycles: both cycle bounds are 0, both starts are 1, both lengths
// are 0, and neither flag is set.
TEST(ReadInfoRecord, DefaultReadsZeroOneZeroOne) {
  ReadInfo r;
  EXPECT_EQ(r.startCycle, 0);
  EXPECT_EQ(r.endCycle, 0);
  EXPECT_EQ(r.templateStart, 1);
  EXPECT_EQ(r.templateLength, 0);
  EXPECT_EQ(r.usedStart, 1);
  EXPECT_EQ(r.usedLength, 0);
  EXPECT_FALSE(r.isIndexRead);
  EXPECT_FALSE(r.isReverseComplement);
}

FlowCellInfo RunWithSamples() {
  FlowCellInfo fc;
  fc.readInfos = MakeReads({151, 8, 8, 151}, {false, true, true, false});
  // Samples in lanes 1 and 3 only.
  fc.sampleIDsByLane = {{}, {"A", "B"}, {}, {"C", "D", "E"}};
  fc.maxSampleLane = 3;
  return fc;
}

// The cycle count is 151 + 8 + 8 + 151 = 318. Lanes past the table's end count zero samples rather
// than reading past it. With -1 the totals cover every lane (2 + 3 = 5), and the largest lane has
// 3 samples. An empty FlowCellInfo gives zero everywhere.
TEST(FlowCell, LaneQueries) {
  FlowCellInfo fc = RunWithSamples();
  EXPECT_EQ(fc.NumCycles(), 318);
  EXPECT_EQ(fc.NumIndexReads(), 2);
  EXPECT_EQ(fc.NumNonIndexReads(), 2);
  EXPECT_EQ(fc.NumSamplesForLane(1), 2);
  EXPECT_EQ(fc.NumSamplesForLane(2), 0);
  EXPECT_EQ(fc.NumSamplesForLane(4), 0);    // beyond the table
  EXPECT_EQ(fc.NumSamplesForLane(400), 0);  // far beyond
  EXPECT_EQ(fc.TotalNumSamples(-1), 5);
  EXPECT_EQ(fc.TotalNumSamples(3), 3);
  EXPECT_EQ(fc.LargestNumSamplesPerLane(-1), 3);
  EXPECT_EQ(fc.LargestNumSamplesPerLane(1), 2);

  FlowCellInfo empty;
  EXPECT_EQ(empty.LargestNumSamplesPerLane(-1), 0);
  EXPECT_EQ(empty.TotalNumSamples(-1), 0);
  EXPECT_EQ(empty.NumCycles(), 0);
}

// A duplicate is found only where equal IDs sit next to each other within a lane, so A, B, A
// passes and A, A, B does not. The comparison is case-sensitive.
TEST(FlowCell, SampleIDDuplicationLooksAtNeighboursOnly) {
  FlowCellInfo fc;
  fc.sampleIDsByLane = {{}, {"A", "B", "A"}};
  EXPECT_FALSE(fc.SampleIDDuplicationExists());
  fc.sampleIDsByLane = {{}, {"A", "B"}, {"A", "A", "B"}};
  EXPECT_TRUE(fc.SampleIDDuplicationExists());
  fc.sampleIDsByLane = {{}, {"a", "A"}};
  EXPECT_FALSE(fc.SampleIDDuplicationExists());
}

TEST(FlowCell, IsIndexCycle) {
  FlowCellInfo fc = RunWithSamples();
  EXPECT_FALSE(fc.IsIndexCycle(151));
  EXPECT_TRUE(fc.IsIndexCycle(152));  // first cycle of the index read right after read 1
  EXPECT_TRUE(fc.IsIndexCycle(167));
  EXPECT_FALSE(fc.IsIndexCycle(168));
  for (int cycle : {0, 319}) {
    const std::string m = AssertionMessage([&] { (void)fc.IsIndexCycle(cycle); });
    EXPECT_NE(m.find(" -- false -- Did not find cycle " + std::to_string(cycle) + " in RunInfo layout"),
              std::string::npos)
        << m;
  }
}

// SizeLaneTables grows every per-lane table to laneCount + 1 entries (5 for 4 lanes) and keeps the
// entries already present. Lanes added to sampleSettingsGroupByLane get {0}.
TEST(FlowCell, SizeLaneTablesMakesEveryLaneIndexable) {
  FlowCellInfo fc;
  fc.laneCount = 4;
  fc.sampleIDsByLane = {{}, {}, {"S"}};
  fc.sampleSettingsGroupByLane = {{0}, {0}, {0, 2}};
  fc.maxSampleLane = 2;
  fc.SizeLaneTables();
  EXPECT_EQ(fc.sampleIDsByLane.size(), 5u);
  EXPECT_EQ(fc.sampleIDsByLane[2], std::vector<std::string>{"S"});
  EXPECT_EQ(fc.sampleNumbersByLane.size(), 5u);
  EXPECT_EQ(fc.sampleBarcodesByLane2.size(), 5u);
  EXPECT_EQ(fc.sampleReadGroupsByLane.size(), 5u);
  EXPECT_EQ(fc.dataColumnsByLane.size(), 5u);
  ASSERT_EQ(fc.sampleSettingsGroupByLane.size(), 5u);
  EXPECT_EQ(fc.sampleSettingsGroupByLane[2], (std::vector<int>{0, 2}));
  EXPECT_EQ(fc.sampleSettingsGroupByLane[4], std::vector<int>{0});
  // Reading through LaneEntry never passes a table's end.
  EXPECT_TRUE(LaneEntry(fc.sampleIDsByLane, 9).empty());
  EXPECT_TRUE(LaneEntry(fc.sampleIDsByLane, -1).empty());
  EXPECT_EQ(LaneEntry(fc.sampleIDsByLane, 2).size(), 1u);
}

// Each call returns the position of an existing group whose values all match, and otherwise
// appends a new group and returns its position. Numbering therefore counts the distinct settings
// seen so far.
TEST(FlowCell, SettingsGroupsAreSharedOnlyByEqualSettings) {
  FlowCellInfo fc;
  const std::vector<std::vector<std::string>> ab = {{"AGAT", "CTGT"}, {}};
  const std::vector<std::vector<std::string>> ba = {{"CTGT", "AGAT"}, {}};
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 1, ab, 0.9f, true), 0);
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 1, ab, 0.9f, true), 0);
  // Adapter order matters.
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 1, ba, 0.9f, true), 1);
  // Each of the six values separates groups.
  EXPECT_EQ(settingsgroup_for_settings(&fc, "", 1, 1, ab, 0.9f, true), 2);
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 0, 1, ab, 0.9f, true), 3);
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 2, ab, 0.9f, true), 4);
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 1, ab, 0.8f, true), 5);
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 1, ab, 0.9f, false), 6);
  // An adapter list of one entry differs from the two-entry list ab, even though its first element
  // is the same.
  EXPECT_EQ(settingsgroup_for_settings(&fc, "Y151;I8;I8;Y151", 1, 1, {{"AGAT", "CTGT"}}, 0.9f, true), 7);
  // A NaN stringency never matches an existing group.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(settingsgroup_for_settings(&fc, "", 0, 0, {}, nan, true), 8);
  EXPECT_EQ(settingsgroup_for_settings(&fc, "", 0, 0, {}, nan, true), 9);
  // Ten groups exist. Group 5 holds the arguments of the 0.8 call; its minTrimmedReadLength is 0
  // and its derived lists start empty.
  ASSERT_EQ(fc.settingsGroups.size(), 10u);
  const BCLSampleSettingsGroup& g = fc.settingsGroups[5];
  EXPECT_EQ(g.overrideCycles, "Y151;I8;I8;Y151");
  EXPECT_EQ(g.adapters, ab);
  EXPECT_FLOAT_EQ(g.adapterStringency, 0.8f);
  EXPECT_TRUE(g.trimAdapters);
  EXPECT_EQ(g.minTrimmedReadLength, 0);
  EXPECT_TRUE(g.groupReadInfos.empty() && g.umiRanges.empty() && g.adapterLocators.empty());
}

// The index argument counts index reads only and is 1-based, so 2 gives the read starting at cycle
// 160. Asking for a third index read fails an assertion.
TEST(ReadLists, IthIndexRead) {
  const std::vector<ReadInfo> reads = MakeReads({151, 8, 10, 151}, {false, true, true, false});
  EXPECT_EQ(GetIthIndexRead(reads, 1).startCycle, 152);
  EXPECT_EQ(GetIthIndexRead(reads, 2).startCycle, 160);
  const std::string m = AssertionMessage([&] { (void)GetIthIndexRead(reads, 3); });
  EXPECT_TRUE(EndsWith(m, " -- false -- ")) << m;
}

// Locations are positions in the read list: index reads at 1 and 2, genomic reads at 0 and 3.
// Without index reads, the lengths come back 0 but the locations come back -1. A single genomic
// read leaves the second location at -1.
TEST(ReadLists, LengthsAndLocations) {
  const std::vector<ReadInfo> reads = MakeReads({151, 8, 10, 140}, {false, true, true, false});
  int a = 0, b = 0;
  GetIndexLocsFromReadInfos(reads, a, b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  GetSeqLocsFromReadInfos(reads, a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 3);
  GetIndexLengthsFromReadInfos(reads, a, b);
  EXPECT_EQ(a, 8);
  EXPECT_EQ(b, 10);
  GetSeqLengthsFromReadInfos(reads, a, b);
  EXPECT_EQ(a, 151);
  EXPECT_EQ(b, 140);

  const std::vector<ReadInfo> noIndex = MakeReads({151}, {false});
  GetIndexLengthsFromReadInfos(noIndex, a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  GetIndexLocsFromReadInfos(noIndex, a, b);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
  GetSeqLocsFromReadInfos(noIndex, a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(NumNonIndexReads(reads), 2);
}

// A third read of either kind ends the run. The two length helpers share one message, while each
// location helper names its own kind of read.
TEST(ReadLists, ThirdReadOfAKindEndsTheRun) {
  const std::vector<ReadInfo> threeIndex = MakeReads({8, 8, 8}, {true, true, true});
  const std::vector<ReadInfo> threeSeq = MakeReads({50, 50, 50}, {false, false, false});
  int a = 0, b = 0;
  const std::string both = "bcl conversion supports up to two sequencing reads or two index reads only\n";
  EXPECT_EQ(RunExitMessage([&] { GetIndexLengthsFromReadInfos(threeIndex, a, b); }), both);
  EXPECT_EQ(RunExitMessage([&] { GetSeqLengthsFromReadInfos(threeSeq, a, b); }), both);
  EXPECT_EQ(RunExitMessage([&] { GetIndexLocsFromReadInfos(threeIndex, a, b); }),
            "bcl conversion supports up to two index reads only\n");
  EXPECT_EQ(RunExitMessage([&] { GetSeqLocsFromReadInfos(threeSeq, a, b); }),
            "bcl conversion supports up to two sequencing reads only\n");
}

}  // namespace
