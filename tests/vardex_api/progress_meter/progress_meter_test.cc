/*
 * Tests the shared ProgressMeter instance. Each stage has a total, a processed count and an enable
 * flag, and the meter renders them as key=value lines in a status text or a status file written by
 * a background thread. Because the instance lives for the whole process, every test resets it
 * before and after it runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "vardex_api/progress_meter.h"

namespace {

class ProgressMeterTest : public ::testing::Test {
 protected:
  void SetUp() override { ProgressMeter::Reset(); }
  void TearDown() override { ProgressMeter::Reset(); }
};

// Requires the line to end in a newline, so "=50" cannot match a longer value such as "=50.5".
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

// Argument-less increment and complete are ignored while the stage is disabled, but an increment
// with a count always applies. The status then shows 2 of 6 as 33.3, 3 of 6 as 50, and complete
// raises processed to the total, giving 100.
TEST_F(ProgressMeterTest, TileCountsWithStageDisabledAndEnabled) {
  ProgressMeter& pm = ProgressMeter::Instance();
  uint64_t tiles = 3;
  pm.incrementBclTotal(tiles);
  pm.incrementBclTotal(tiles);
  pm.incrementBcl();  // disabled: no effect
  pm.completeBcl();   // disabled: no effect
  EXPECT_EQ(pm.bclTotal(), 6u);
  EXPECT_EQ(pm.bclProcessed(), 0u);
  uint64_t two = 2;
  pm.incrementBcl(two);  // counts even when disabled
  EXPECT_EQ(pm.bclProcessed(), 2u);
  EXPECT_TRUE(Has(pm.statusText(), "bcl_pct_complete=33.3"));
  pm.setBclEnabled(true);
  pm.incrementBcl();
  EXPECT_EQ(pm.bclProcessed(), 3u);
  EXPECT_TRUE(Has(pm.statusText(), "bcl_pct_complete=50"));
  pm.completeBcl();
  EXPECT_EQ(pm.bclProcessed(), 6u);
  EXPECT_TRUE(Has(pm.statusText(), "bcl_pct_complete=100"));
}

// The second sorter increment is clamped to the total of 1, giving 100. Conversion shows 1 of 200
// as 0.5, and stages with zero totals print 0.
TEST_F(ProgressMeterTest, StatusTextOrderClampAndZeroTotals) {
  ProgressMeter& pm = ProgressMeter::Instance();
  pm.setSorterEnabled(true);
  uint64_t one = 1;
  pm.setSorterTotal(one);
  pm.incrementSorter();
  pm.incrementSorter();  // above the total: printed and kept as the total
  pm.setFileConversionEnabled(true);
  uint64_t total = 200;
  uint64_t n = 1;
  pm.setFileConversionTotal(total);
  pm.incrementFileConversion(n);
  const std::string text = pm.statusText();
  const std::string expectedTail =
      "done=false\n"
      "bcl_total=0\nbcl_processed=0\nbcl_pct_complete=0\n"
      "mapper_total=0\nmapper_processed=0\nmapper_pct_complete=0\n"
      "sorter_total=1\nsorter_processed=1\nsorter_pct_complete=100\n"
      "vc_total=0\nvc_processed=0\nvc_pct_complete=0\n"
      "joint_total=0\njoint_processed=0\njoint_pct_complete=0\n"
      "decompr_total=0\ndecompr_processed=0\ndecompr_pct_complete=0\n"
      "compr_total=0\ncompr_processed=0\ncompr_pct_complete=0\n"
      "conv_total=200\nconv_processed=1\nconv_pct_complete=0.5\n";
  ASSERT_GE(text.size(), expectedTail.size());
  EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
  EXPECT_EQ(text.rfind("pipeline_stage=Initializing...\nreads_processed=0\nvariant_caller_reads_processed=0\n"
                       "seconds_elapsed=",
                       0),
            0u)
      << text;
  // Setting this exact stage name turns `done` to true.
  pm.setPipelineStage("VARDEX Pipeline Completed");
  EXPECT_TRUE(Has(pm.statusText(), "done=true"));
}

// A mapper total cannot be set before any multiplier is set. Each row pairs a multiplier with the
// alignment output total expected for a mapper total of 1000.
TEST_F(ProgressMeterTest, OutputMultiplier) {
  ProgressMeter& pm = ProgressMeter::Instance();
  uint64_t total = 1000;
  EXPECT_ANY_THROW(pm.setMapperTotal(total));  // multiplier still 0
  const std::vector<std::pair<int, uint64_t>> cases = {{0, 400}, {3, 400}, {2, 1200}, {1, 800}, {7, 800}};
  for (const auto& c : cases) {
    pm.setOutputMultiplier(c.first);
    pm.setMapperTotal(total);
    EXPECT_EQ(pm.alignmentOutTotal(), c.second) << c.first;
  }
}

// The thread starts before the file name is set. Four producers add 100 each, so the file must
// show 400, begin with the last stage set and end with an empty line.
TEST_F(ProgressMeterTest, StatusThreadWritesWholeStatusFile) {
  runfold_test::TempDir tmp;
  const std::string path = tmp.path() + "/status.txt";
  ProgressMeter& pm = ProgressMeter::Instance();
  pm.startStatusThread();
  pm.setOutputFilename(path);
  std::vector<std::thread> producers;
  pm.setBclEnabled(true);
  uint64_t total = 400;
  pm.incrementBclTotal(total);
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&pm] {
      for (int i = 0; i < 100; ++i) pm.incrementBcl();
    });
  }
  for (auto& t : producers) t.join();
  pm.setPipelineStage("Conversion");
  pm.Exit();  // writes the status once more
  const std::string text = runfold_test::ReadFile(path);
  EXPECT_EQ(text.rfind("pipeline_stage=Conversion\n", 0), 0u) << text;
  EXPECT_TRUE(Has(text, "bcl_processed=400"));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

}  // namespace
