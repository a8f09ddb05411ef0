// Read groups of the samples when reads stream to the mapping sender: the
// names, the registry entries, the per-lane id tables and the sample limit,
// both directly and through the run set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/assertion_matcher.h"
#include "support/quiet_system_log.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/entry/bcl_run_setup.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_read_groups.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/read_group_list.h"

namespace {

// Quiet log environment, registered before any test runs, as in the other set-up tests.
testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

struct Row {
  std::string id, index1, index2;
};

// The lane tables grow to cover `lane` before rows are appended. Blank indexes are not pushed, so
// a lane's barcode tables can be shorter than its id table; lane 2 below has none.
void AddLane(FlowCellInfo& fc, int lane, const std::vector<Row>& rows) {
  fc.laneCount = std::max(fc.laneCount, lane);
  fc.maxSampleLane = std::max(fc.maxSampleLane, lane);
  fc.SizeLaneTables();
  const auto l = static_cast<size_t>(lane);
  for (const Row& r : rows) {
    fc.sampleIDsByLane[l].push_back(r.id);
    if (!r.index1.empty()) fc.sampleBarcodesByLane1[l].push_back(r.index1);
    if (!r.index2.empty()) fc.sampleBarcodesByLane2[l].push_back(r.index2);
  }
}

// (name, sample, library, platform unit) of a registered id.
std::vector<std::string> Params(const ReadGroupList& list, uint16_t id) {
  // getReadGroupParams fills four pointers, which are dereferenced at once into copies.
  const std::string *name, *sample, *library, *unit;
  list.getReadGroupParams(id, &name, &sample, &library, &unit);
  return {*name, *sample, *library, *unit};
}

// S1 appears in both lane 1 and lane 3, which makes the sample count below smaller than the group
// count.
FlowCellInfo ThreeLanes() {
  FlowCellInfo fc;
  AddLane(fc, 1, {{"S1", "ACGTACGT", "TTGGCCAA"}, {"S2", "GGGGAAAA", "CCCCTTTT"}});
  AddLane(fc, 2, {{"S3", "", ""}});                    // no index columns
  AddLane(fc, 3, {{"S4", "AAAA", ""}, {"S1", "CCCC", ""}});  // single index
  return fc;
}

TEST(SampleReadGroups, EverySampleOfEveryLaneGetsAGroup) {
  FlowCellInfo fc = ThreeLanes();
  ReadGroupList list;
  // -1 takes every lane. Ids are handed out in lane order: lane 1 gets 0 and 1, lane 2 gets 2, and
  // lane 3 gets 3 and 4.
  register_sample_read_groups(fc, -1, fc.TotalNumSamples(-1), list);
  ASSERT_EQ(fc.sampleReadGroupsByLane.size(), 4u);
  EXPECT_TRUE(fc.sampleReadGroupsByLane[0].empty());
  EXPECT_EQ(fc.sampleReadGroupsByLane[1], (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(fc.sampleReadGroupsByLane[2], (std::vector<uint16_t>{2}));
  EXPECT_EQ(fc.sampleReadGroupsByLane[3], (std::vector<uint16_t>{3, 4}));
  // The group name joins index 1, index 2 and the lane with dots. Lane 2 has no indexes, so its
  // name is just "2".
  EXPECT_EQ(Params(list, 0), (std::vector<std::string>{"ACGTACGT.TTGGCCAA.1", "S1", "UnknownLibrary", "1"}));
  EXPECT_EQ(Params(list, 1), (std::vector<std::string>{"GGGGAAAA.CCCCTTTT.1", "S2", "UnknownLibrary", "1"}));
  EXPECT_EQ(Params(list, 2), (std::vector<std::string>{"2", "S3", "UnknownLibrary", "2"}));
  EXPECT_EQ(Params(list, 3), (std::vector<std::string>{"AAAA.3", "S4", "UnknownLibrary", "3"}));
  EXPECT_EQ(Params(list, 4), (std::vector<std::string>{"CCCC.3", "S1", "UnknownLibrary", "3"}));
  // Four samples but five groups, because S1 in lanes 1 and 3 counts once. Each group adds one
  // header line.
  EXPECT_EQ(list.getNumSamples(), 4u);
  EXPECT_EQ(list.getHeaderLines().size(), 5u);
}

TEST(SampleReadGroups, OnlyTheConvertedLane) {
  FlowCellInfo fc = ThreeLanes();
  ReadGroupList list;
  // When only lane 3 is converted, its ids restart at 0 and the other lanes stay empty.
  register_sample_read_groups(fc, 3, fc.TotalNumSamples(3), list);
  ASSERT_EQ(fc.sampleReadGroupsByLane.size(), 4u);
  EXPECT_TRUE(fc.sampleReadGroupsByLane[1].empty());
  EXPECT_TRUE(fc.sampleReadGroupsByLane[2].empty());
  EXPECT_EQ(fc.sampleReadGroupsByLane[3], (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(list.getNumReadGroups(), 2u);
  EXPECT_EQ(Params(list, 1)[0], "CCCC.3");
}

// The limit applies to the samples to convert as counted by the caller
// (before a split run keeps one sample).
TEST(SampleReadGroups, AtMost65500Samples) {
  FlowCellInfo fc = ThreeLanes();
  ReadGroupList list;
  // The caller's count is checked, not the five real samples, so 65500 passes.
  register_sample_read_groups(fc, -1, 65500, list);
  EXPECT_EQ(list.getNumReadGroups(), 5u);

  FlowCellInfo refused = ThreeLanes();
  ReadGroupList other;
  // 65501 trips the assertion before anything is registered, leaving the list and every lane table
  // empty.
  ExpectAssertion([&] { register_sample_read_groups(refused, -1, 65501, other); },
                  "totalNumSamples <= 65500 -- When streaming to map-align, only 65500 samples is supported");
  EXPECT_EQ(other.getNumReadGroups(), 0u);
  for (const auto& lane : refused.sampleReadGroupsByLane) EXPECT_TRUE(lane.empty());
}

// The limit reached with real samples: 65500 distinct samples (so as many
// sample/library pairs) each with its own index register in order; one more
// sample on another lane is refused before anything is registered.
TEST(SampleReadGroups, SixtyFiveThousandFiveHundredRealSamples) {
  constexpr int kSamples = 65500;
  std::vector<Row> rows;
  rows.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    std::string index(8, 'A');
    // Each index is i written in base 4 over ACGT, eight letters, most significant first, so all
    // 65500 differ because 4^8 is 65536. For example, i = 65499 is 65535 - 36, which gives the
    // digits 33333123, or TTTTTCGT.
    for (int b = 0, v = i; b < 8; ++b, v /= 4) index[static_cast<size_t>(7 - b)] = "ACGT"[v % 4];
    rows.push_back({"Sample_" + std::to_string(i), index, ""});
  }
  FlowCellInfo fc;
  AddLane(fc, 1, rows);
  ReadGroupList list;
  register_sample_read_groups(fc, -1, fc.TotalNumSamples(-1), list);
  ASSERT_EQ(list.getNumReadGroups(), static_cast<size_t>(kSamples));
  EXPECT_EQ(list.getNumSamples(), static_cast<size_t>(kSamples));
  // No row names a library, so every sample shares one.
  EXPECT_EQ(list.getNumLibraries(), 1u);
  EXPECT_EQ(list.getNumSampleLibraryTuples(), static_cast<size_t>(kSamples));
  const std::vector<uint16_t>& groups = fc.sampleReadGroupsByLane[1];
  ASSERT_EQ(groups.size(), static_cast<size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    const uint16_t id = groups[static_cast<size_t>(i)];
    // The group id, the sample index and the sample-library index all equal the row number.
    ASSERT_EQ(id, i);
    const ReadGroupList::ReadGroup& rg = list.getReadGroup(id);
    ASSERT_EQ(rg.getSample(), i);
    ASSERT_EQ(rg.getSampleLibrary(), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(Params(list, kSamples - 1),
            (std::vector<std::string>{"TTTTTCGT.1", "Sample_65499", "UnknownLibrary", "1"}));
  EXPECT_EQ(list.getSampleLibraryName(kSamples - 1), "Sample_65499");

  FlowCellInfo refused;
  AddLane(refused, 1, rows);
  // One more row on lane 2 reuses the name Sample_0. TotalNumSamples still counts it, giving
  // 65501, so the run is refused.
  AddLane(refused, 2, {{"Sample_0", "CCCCCCCC", ""}});
  ReadGroupList other;
  ExpectAssertion([&] { register_sample_read_groups(refused, -1, refused.TotalNumSamples(-1), other); },
                  "totalNumSamples <= 65500 -- When streaming to map-align, only 65500 samples is supported");
  EXPECT_EQ(other.getNumReadGroups(), 0u);
  EXPECT_EQ(other.getNumSamples(), 0u);
}

TEST(SampleReadGroups, RunSetUpRegistersThemInMapAlignMode) {
  runfold_test::TempDir tmp;
  runfold_test::RunFolderDesc desc;
  desc.lanes = 2;
  // Read 2 is a 4-cycle index read. A sits on lane 1, and B and C on lane 2.
  desc.reads = {{5, false}, {4, true}, {5, false}};
  desc.samples = {{"A", "ACGT", "", 1, "", {}}, {"B", "TTTT", "", 2, "", {}}, {"C", "GGCC", "", 2, "", {}}};
  desc.writeSampleSheet = true;
  const runfold_test::GeneratedRun run = runfold_test::GenerateRunFolder(tmp.path(), desc);

  const std::string out = tmp.path() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out + "/Reports").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out + "/Logs").c_str(), 0755), 0);
  std::unique_ptr<BCLConversionSettings> settings = bcl_conversion_settings_with_defaults();
  settings->inputDir = run.root;
  settings->outputDir = settings->intermediateResultsDir = out;
  settings->logsDir = out + "/Logs/";
  settings->reportsDir = out + "/Reports/";
  // With mapAlignMode, set-up registers the groups into the list GetReadGroupList returns.
  settings->mapAlignMode = true;
  VardexOptions::linuxnative_asio_output = 0;
  // The shared list is reset before and after, so groups from another test cannot shift the ids.
  GetReadGroupList().reset();
  FlowCellInfo fc;
  ProcessBCLDirectory(*settings, &fc);

  ASSERT_GE(fc.sampleReadGroupsByLane.size(), 3u);
  EXPECT_EQ(fc.sampleReadGroupsByLane[1], (std::vector<uint16_t>{0}));
  EXPECT_EQ(fc.sampleReadGroupsByLane[2], (std::vector<uint16_t>{1, 2}));
  const ReadGroupList& list = GetReadGroupList();
  EXPECT_EQ(Params(list, 0), (std::vector<std::string>{"ACGT.1", "A", "UnknownLibrary", "1"}));
  EXPECT_EQ(Params(list, 2), (std::vector<std::string>{"GGCC.2", "C", "UnknownLibrary", "2"}));
  GetReadGroupList().reset();
}

}  // namespace
