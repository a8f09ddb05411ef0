// Run set-up of a run without index reads whose sample sheet has no index
// column at all: every sample gets the empty index in the per-lane tables,
// exactly as when the sheet has an index column left blank, in both sheet
// dialects, with and without a Lane column.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/quiet_system_log.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/entry/bcl_run_setup.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"
#include "vardex_api/file_io/vardex_options.h"

namespace {

// Registered during static initialisation, so the quiet log environment is in place before any
// test of this binary runs.
testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

using runfold_test::RunFolderDesc;
using runfold_test::SampleDesc;
using runfold_test::SheetDialect;

// What the conversion takes from the set-up about the samples.
struct LaneTables {
  // Each table is indexed by lane number, entry 0 included.
  std::vector<std::vector<int>> numbers;
  std::vector<std::vector<std::string>> ids;
  std::vector<std::vector<std::string>> index1;
  std::vector<std::vector<std::string>> index2;
  std::vector<std::vector<int>> groups;
  int maxSampleLane = 0;
  // All six members are compared, so one EXPECT_TRUE shows the two set-ups agree on every table.
  bool operator==(const LaneTables& o) const {
    return numbers == o.numbers && ids == o.ids && index1 == o.index1 && index2 == o.index2 && groups == o.groups &&
           maxSampleLane == o.maxSampleLane;
  }
};

RunFolderDesc NoIndexRun(SheetDialect dialect, bool laneColumn, bool blankIndexColumn) {
  RunFolderDesc d;
  d.lanes = 2;
  // Two 6-cycle reads, neither of them an index read.
  d.reads = {{6, false}, {6, false}};
  d.clusterCounts = {12};
  d.writeSampleSheet = true;
  d.sheet.dialect = dialect;
  // A version-2 sheet needs a settings section with an entry.
  if (dialect == SheetDialect::V2) d.sheet.settings = {{"SoftwareVersion", "1"}};
  d.sheet.indexColumn = blankIndexColumn;
  // With a Lane column each lane gets its own library. Without one, the single sample has lane 0,
  // and the test expects it to land in both lanes.
  if (laneColumn) {
    d.samples = {{"Lib1", "", "", 1, "", {}}, {"Lib2", "", "", 2, "", {}}};
  } else {
    d.samples = {{"Lib1", "", "", 0, "", {}}};
  }
  return d;
}

// The output, Reports and Logs folders must exist before set-up. linuxnative_asio_output is a
// global option, set to 0 here for every run.
LaneTables SetUpRun(const std::string& dir, const RunFolderDesc& desc, bool validateOnly) {
  const runfold_test::GeneratedRun run = runfold_test::GenerateRunFolder(dir, desc);
  const std::string out = dir + "/out";
  EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((out + "/Reports").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((out + "/Logs").c_str(), 0755), 0);
  std::unique_ptr<BCLConversionSettings> settings = bcl_conversion_settings_with_defaults();
  settings->inputDir = run.root;
  settings->outputDir = settings->intermediateResultsDir = out;
  settings->logsDir = out + "/Logs/";
  settings->reportsDir = out + "/Reports/";
  settings->validateSampleSheetOnly = validateOnly;
  VardexOptions::linuxnative_asio_output = 0;
  FlowCellInfo fc;
  // Reads the generated run folder and its sheet, and fills fc's per-lane sample tables.
  ProcessBCLDirectory(*settings, &fc);
  return {fc.sampleNumbersByLane,   fc.sampleIDsByLane,           fc.sampleBarcodesByLane1,
          fc.sampleBarcodesByLane2, fc.sampleSettingsGroupByLane, fc.maxSampleLane};
}

TEST(NoIndexSheet, WithoutIndexColumnSetsUpAsWithABlankOne) {
  struct Case {
    const char* name;
    SheetDialect dialect;
    bool laneColumn;
  };
  const Case cases[] = {{"legacy, Lane column", SheetDialect::Legacy, true},
                        {"legacy, no Lane column", SheetDialect::Legacy, false},
                        {"version 2, Lane column", SheetDialect::V2, true},
                        {"version 2, no Lane column", SheetDialect::V2, false}};
  for (const Case& c : cases) {
    for (bool validateOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (validateOnly ? ", sheet validation only" : ", conversion set-up"));
      runfold_test::TempDir without;
      runfold_test::TempDir blank;
      // The two runs use separate temp dirs and differ only in whether the sheet has a blank index
      // column.
      const LaneTables got = SetUpRun(without.path(), NoIndexRun(c.dialect, c.laneColumn, false), validateOnly);
      const LaneTables want = SetUpRun(blank.path(), NoIndexRun(c.dialect, c.laneColumn, true), validateOnly);
      EXPECT_TRUE(got == want);

      // Three slots: the unused lane 0 plus lanes 1 and 2.
      ASSERT_EQ(got.ids.size(), 3u);
      EXPECT_EQ(got.maxSampleLane, 2);
      const std::vector<std::string> lane1 = {"Lib1"};
      const std::vector<std::string> lane2 = {c.laneColumn ? "Lib2" : "Lib1"};
      EXPECT_EQ(got.ids[1], lane1);
      EXPECT_EQ(got.ids[2], lane2);
      for (size_t lane = 1; lane <= 2; ++lane) {
        // Each lane holds one empty index 1, no index 2 entries, and two settings-group entries of
        // 0.
        EXPECT_EQ(got.index1[lane], std::vector<std::string>{""}) << "lane " << lane;
        EXPECT_TRUE(got.index2[lane].empty()) << "lane " << lane;
        EXPECT_EQ(got.groups[lane], (std::vector<int>{0, 0})) << "lane " << lane;
      }
    }
  }
}

}  // namespace
