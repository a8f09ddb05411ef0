/*
 * Checks how plan_conversion_threads splits threads into parallel tiles (P), threads per tile (T),
 * software compression threads (Z) and decompression threads (D) for a small synthetic flow cell.
 * Each test builds a RunSetup, adjusts settings, and calls Plan. Plan captures what the planner
 * prints and flattens the result into a P, T, Z, D vector. Settings left alone produce automatic
 * values and explicit ones are checked as given. Impossible combinations must fail an assertion,
 * some after printing an ERROR line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/assertion_matcher.h"
#include "support/quiet_system_log.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/driver/thread_plan.h"

namespace {

// Registered during static initialisation so the environment's setup runs before any test in this
// binary; the pointer is kept only to force the call.
testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// Only lane 1 receives samples, each with the ID "S". sampleIDsByLane has lanes + 1 entries so it
// can be indexed by lane number from 1, leaving entry 0 empty.
struct RunSetup {
  BCLConversionSettings settings;
  FlowCellInfo fc;
  RunSetup(int lanes, int samplesInLane1, BCLFileFormat format) {
    fc.laneCount = lanes;
    fc.maxSampleLane = lanes;
    fc.bclFileFormat = format;
    fc.sampleIDsByLane.resize(static_cast<size_t>(lanes) + 1);
    fc.sampleIDsByLane[1].resize(static_cast<size_t>(samplesInLane1), "S");
    // Hardware engine counts start at zero so automatic plans depend only on the flow cell and the
    // planner's third argument; tests that want engines set them afterwards.
    settings.numHwCompressors = 0;
    settings.numHwDecompressors = 0;
  }
};

// hw is passed as the planner's third argument. Output and error are captured around the call and
// handed back through out and err when given, or dropped otherwise, so planner lines never reach
// the test log.
std::vector<int> Plan(const RunSetup& r, unsigned hw, std::string* out = nullptr, std::string* err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const ConversionThreadPlan p = plan_conversion_threads(r.settings, r.fc, hw);
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (out != nullptr) *out = o;
  if (err != nullptr) *err = e;
  return {p.parallelTiles, p.threadsPerTile, p.compressionThreads, p.decompressionThreads};
}

// Example: 2 lanes, 10 samples and hw 64 give 4 tiles of 16 threads, 64 compressors and 32
// decompressors. Every case here has D = hw / 2 rounded down, so hw 3 gives D 1. With 10001
// samples in lane 1, T drops to 1 and Z is capped at 63, while exactly 10000 keeps the full
// values. P becomes 1 with T = hw for aggregated BGZF input and for first-tile-only runs on a
// single lane.
TEST(ThreadPlan, AutomaticPlans) {
  struct Case {
    int lanes, samples;
    BCLFileFormat format;
    int onlyLane;
    bool firstTileOnly;
    unsigned hw;
    std::vector<int> plan;  // P, T, Z, D
  };
  const std::vector<Case> cases = {
      {2, 10, CbclBCLFileFormat, -1, false, 6, {4, 1, 6, 3}},
      {2, 10, CbclBCLFileFormat, -1, false, 64, {4, 16, 64, 32}},
      {2, 10001, CbclBCLFileFormat, -1, false, 64, {4, 1, 63, 32}},
      {2, 10000, CbclBCLFileFormat, -1, false, 128, {4, 32, 128, 64}},
      {2, 10001, CbclBCLFileFormat, -1, false, 128, {4, 1, 63, 64}},
      {2, 10, CbclBCLFileFormat, -1, false, 3, {4, 1, 3, 1}},
      // One lane converted with the first tile only, or per-lane block-gzip input: one worker.
      {2, 10, CbclBCLFileFormat, 1, true, 8, {1, 8, 8, 4}},
      {1, 10, CbclBCLFileFormat, -1, true, 8, {1, 8, 8, 4}},
      {2, 10, CbclBCLFileFormat, 1, false, 8, {4, 2, 8, 4}},
      {1, 10, AggregatedBgzfBCLFileFormat, -1, false, 8, {1, 8, 8, 4}},
      {2, 10, AggregatedBgzfBCLFileFormat, -1, false, 8, {1, 8, 8, 4}},
  };
  for (const Case& c : cases) {
    RunSetup r(c.lanes, c.samples, c.format);
    // An onlyLane of -1 selects no single lane; both filters are set after construction because
    // RunSetup leaves them untouched.
    r.settings.onlyLane = c.onlyLane;
    r.settings.firstTileOnly = c.firstTileOnly;
    EXPECT_EQ(Plan(r, c.hw), c.plan) << c.lanes << " lanes, " << c.samples << " samples, hw " << c.hw;
  }
}

// Explicit values come back unchanged, and the planner reports them on standard output as one tile
// line and one line each for software compressors and decompressors.
TEST(ThreadPlan, GivenValuesAndInfoLines) {
  RunSetup r(2, 10, CbclBCLFileFormat);
  r.settings.numParallelTiles = 3;
  r.settings.numConversionThreads = 5;
  r.settings.numCompressionThreads = 7;
  r.settings.numDecompressionThreads = 2;
  std::string out;
  EXPECT_EQ(Plan(r, 8, &out), (std::vector<int>{3, 5, 7, 2}));
  EXPECT_EQ(out, "Parallel Tiles: 3. Threads Per Tile: 5\nSW compressors: 7\nSW decompressors: 2\n");
}

// With hw 32, hardware compressors change Z as follows: 2 keep 32, 3 and 5 give 16, 6 and 8 give
// 8, and 9 give 0. With hw 16, 3 compressors already give 0. One hardware decompressor turns D
// from 16 to 0.
TEST(ThreadPlan, HardwareEngineCountsShapeTheAutomaticValues) {
  struct Case {
    int hwc, hwd;
    unsigned hw;
    int Z, D;
  };
  const std::vector<Case> cases = {
      {2, 0, 32, 32, 16}, {3, 0, 16, 0, 8}, {3, 0, 32, 16, 16}, {5, 0, 32, 16, 16},
      {6, 0, 32, 8, 16},  {8, 0, 32, 8, 16}, {9, 0, 32, 0, 16}, {0, 1, 32, 32, 0},
  };
  for (const Case& c : cases) {
    RunSetup r(2, 10, CbclBCLFileFormat);
    r.settings.numHwCompressors = c.hwc;
    r.settings.numHwDecompressors = c.hwd;
    const std::vector<int> p = Plan(r, c.hw);
    EXPECT_EQ(p[2], c.Z) << c.hwc << " " << c.hw;
    EXPECT_EQ(p[3], c.D) << c.hwd;
  }
}

// A given Z of 100 is cut to 63 with a warning above 10000 samples but kept at exactly 10000.
// Given software decompression threads together with hardware decompressors are reset to 0 with a
// warning.
TEST(ThreadPlan, CappedAndRefusedSettingsWarn) {
  RunSetup r(2, 10001, CbclBCLFileFormat);
  r.settings.numCompressionThreads = 100;
  std::string err;
  EXPECT_EQ(Plan(r, 8, nullptr, &err)[2], 63);
  EXPECT_EQ(err,
            "WARNING: Number of compression threads being limited to 63 due to limitations on # of queues with high "
            "sample counts\n");
  RunSetup few(2, 10000, CbclBCLFileFormat);
  few.settings.numCompressionThreads = 100;
  EXPECT_EQ(Plan(few, 8)[2], 100);

  RunSetup d(2, 10, CbclBCLFileFormat);
  d.settings.numDecompressionThreads = 4;
  d.settings.numHwDecompressors = 2;
  EXPECT_EQ(Plan(d, 8, nullptr, &err)[3], 0);
  EXPECT_EQ(err,
            "WARNING: HW Decompressors cannot be used simultaneously with software decompression threads.\nSet "
            "'--bcl-num-hw-decompressors 0' when using '--bcl-num-decompression-threads' > 0\nSetting software "
            "decompression threads to 0\n");
}

// Zero conversion, compression or decompression threads print an ERROR line, which is compared as
// a prefix of standard error, and then fail the assertion. Two or four parallel tiles with CBCL or
// demux-map output fail only the condition quoted in P3, which accepts one tile or -1.
TEST(ThreadPlan, ImpossibleSettingsAreErrorsAndAssertions) {
  struct Case {
    int parallel, conversion, compression, decompression;
    BCLFileFormat format;
    SeqFormat output;
    bool compress;
    std::string error;  // standard error before the assertion
    std::string tail;
  };
  const std::string P3 =
      "-- (settings.outputFormat != CBCLSeqFormat and settings.outputFormat != DemuxMapFormat) or "
      "settings.numParallelTiles == 1 or settings.numParallelTiles == -1 -- ";
  const std::vector<Case> cases = {
      {-1, 0, -1, -1, CbclBCLFileFormat, FastqSeqFormat, true,
       "ERROR: bcl-num-conversion-threads must be at least one, but is set to 0\n", "-- false -- "},
      {-1, -1, 0, -1, CbclBCLFileFormat, FastqSeqFormat, true,
       "ERROR: Number of compression threads must be at least one, set to 0\n", "-- false -- "},
      {-1, -1, -1, 0, CbclBCLFileFormat, FastqSeqFormat, true,
       "ERROR: Number of decompression threads must be at least one, set to 0\n", "-- false -- "},
      {2, -1, -1, -1, CbclBCLFileFormat, CBCLSeqFormat, true, "", P3},
      {4, -1, -1, -1, CbclBCLFileFormat, DemuxMapFormat, true, "", P3},
  };
  for (const Case& c : cases) {
    RunSetup r(2, 10, c.format);
    r.settings.numParallelTiles = c.parallel;
    r.settings.numConversionThreads = c.conversion;
    r.settings.numCompressionThreads = c.compression;
    r.settings.numDecompressionThreads = c.decompression;
    r.settings.outputFormat = c.output;
    r.settings.compressFastq = c.compress;
    testing::internal::CaptureStderr();
    ExpectAssertion([&] { (void)plan_conversion_threads(r.settings, r.fc, 8); }, c.tail);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
  }
  // Accepted: no compression thread for uncompressed output, no
  // decompression thread for uncompressed BCL input, one worker for CBCL output.
  RunSetup plain(2, 10, NonaggregatedUncompressedBCLFileFormat);
  plain.settings.compressFastq = false;
  plain.settings.numCompressionThreads = 0;
  plain.settings.numDecompressionThreads = 0;
  EXPECT_EQ(Plan(plain, 8), (std::vector<int>{4, 2, 0, 0}));
  RunSetup cbcl(2, 10, CbclBCLFileFormat);
  cbcl.settings.outputFormat = CBCLSeqFormat;
  cbcl.settings.numParallelTiles = 1;
  EXPECT_EQ(Plan(cbcl, 8)[0], 1);
}

}  // namespace
