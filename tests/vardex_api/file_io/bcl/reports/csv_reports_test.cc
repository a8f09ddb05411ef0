/*
 * Checks the report writers by rendering each into a string with render() and comparing exact CSV
 * text built from the DualRun fixture's counts. Broken flow-cell layouts are checked through
 * assertion_text, which captures the failed check's message. output_report_files is run against a
 * read-only stream, a link to /dev/full, a full tmpfs, a file in place of the directory and a
 * clean directory. Each case checks which files get written, which messages go to stderr, and
 * whether the run ends with RunExit. Then PredictOutputSizeUsingBCL is checked against filter
 * files written by write_filter, in per-tile and per-lane layouts.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixture.h"
#include "tests/support/test_support.h"
#include "vardex_api/file_io/bcl/reports/bcl_reports.h"
#include "vardex_api/file_io/bcl/demux/demux_barcode.h"
#include "vardex_api/file_io/bcl/reports/index_metrics_out.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"
#include "vardex_api/run_exit.h"

using report_test::DualRun;
using report_test::assertion_text;
using report_test::render;

namespace {

// Each report starts with one of these header lines; tests compare whole files, so changing a
// column breaks them all.
const char kDemuxHeader[] =
    "Lane,SampleID,Index,# Reads,# Perfect Index Reads,# One Mismatch Index Reads,# Two Mismatch Index Reads,"
    "% Reads,% Perfect Index Reads,% One Mismatch Index Reads,% Two Mismatch Index Reads\n";
const char kQualityHeader[] =
    "Lane,SampleID,index,index2,ReadNumber,Yield,YieldQ30,QualityScoreSum,Mean Quality Score (PF),% Q30\n";
const char kAdapterHeader[] = "Lane,Sample_ID,index,index2,ReadNumber,AdapterBases,SampleBases,% Adapter Bases\n";
const char kHoppingHeader[] = "Lane,SampleID,index,index2,# Reads,% of Hopped Reads,% of All Reads\n";
const char kUnknownHeader[] = "Lane,index,index2,# Reads,% of Unknown Barcodes,% of All Reads\n";

}  // namespace

TEST(DemultiplexStats, DualIndexLanesWithUndeterminedLast) {
  DualRun run;
  // S1: % Reads = 60/100 = 0.6000 and % Perfect = 50/60 = 0.8333. Undetermined: % Perfect = 8/11 =
  // 0.7273.
  const std::string expected = std::string(kDemuxHeader) +
                               "1,S1,AAAA-CCCC,60,50,6,4,0.6000,0.8333,0.1000,0.0400\n"
                               "1,S2,GGGG-TTTT,25,20,5,0,0.2500,0.8000,0.2000,0.0000\n"
                               "1,S3,ACGT-TGCA,7,7,0,0,0.0700,1.0000,0.0000,0.0000\n"
                               // 8 own reads + the 3 failed reads of S1 and S2; the lane total stays 100.
                               "1,Undetermined,,11,8,0,3,0.1100,0.7273,0.0000,0.0300\n"
                               "2,S4,CCCC-AAAA,10,10,0,0,1.0000,1.0000,0.0000,0.0000\n"
                               "2,Undetermined,,0,0,0,0,0.0000,0.0000,0.0000,0.0000\n";
  // Lane -1 writes every lane that has samples, in order.
  EXPECT_EQ(render([&](FILE* f) { output_demux_stats(run.settings, run.fc, -1, run.stats, f); }), expected);

  // Only lane 2.
  EXPECT_EQ(render([&](FILE* f) { output_demux_stats(run.settings, run.fc, 2, run.stats, f); }),
            std::string(kDemuxHeader) +
                "2,S4,CCCC-AAAA,10,10,0,0,1.0000,1.0000,0.0000,0.0000\n"
                "2,Undetermined,,0,0,0,0,0.0000,0.0000,0.0000,0.0000\n");

  // CBCL rows hold passing clusters only: the failed reads are not moved to
  // Undetermined.
  run.fc.bclFileFormat = CbclBCLFileFormat;
  const std::string cbcl = render([&](FILE* f) { output_demux_stats(run.settings, run.fc, 1, run.stats, f); });
  // 8/8 = 1.0000 for perfect reads, since the 3 failed reads are not added.
  EXPECT_NE(cbcl.find("1,Undetermined,,8,8,0,0,0.0800,1.0000,0.0000,0.0000\n"), std::string::npos) << cbcl;
}

TEST(DemultiplexStats, SingleIndexAndNoIndexRuns) {
  // Single index: the Index column is the index-1 sequence alone, even when
  // the sheet lists an index2.
  DualRun single;
  // Erasing readInfos[2] leaves the run with a single index read.
  single.fc.readInfos.erase(single.fc.readInfos.begin() + 2);
  const std::string text = render([&](FILE* f) { output_demux_stats(single.settings, single.fc, 2, single.stats, f); });
  EXPECT_EQ(text, std::string(kDemuxHeader) +
                      "2,S4,CCCC,10,10,0,0,1.0000,1.0000,0.0000,0.0000\n"
                      "2,Undetermined,,0,0,0,0,0.0000,0.0000,0.0000,0.0000\n");

  // No index reads: # Perfect = # Reads = reads - failed, Two Mismatch = -one mismatch.
  BCLConversionSettings settings;
  FlowCellInfo fc = report_test::make_flowcell(0, 1);
  report_test::add_sample(fc, 1, "S1", "", "");
  bcl_stats_t stats;
  stats.lane_stats.resize(1);
  // Entry 0 is Undetermined and entry 1 is S1, as in the rows below.
  stats.lane_stats[0].sample_stats.assign(2, report_test::make_sample(2));
  stats.lane_stats[0].sample_stats[1].readsByTile = {{1101, 50}};
  stats.lane_stats[0].sample_stats[1].failedReadsByTile = {{1101, 5}};
  stats.lane_stats[0].sample_stats[1].oneMismatchIndexReads = 2;
  EXPECT_EQ(render([&](FILE* f) { output_demux_stats(settings, fc, -1, stats, f); }),
            std::string(kDemuxHeader) +
                "1,S1,,45,45,2,-2,0.9000,1.0000,0.0444,-0.0400\n"
                "1,Undetermined,,0,0,0,0,0.0000,0.0000,0.0000,0.0000\n");
  fc.bclFileFormat = CbclBCLFileFormat;
  EXPECT_EQ(render([&](FILE* f) { output_demux_stats(settings, fc, -1, stats, f); }),
            std::string(kDemuxHeader) +
                "1,S1,,50,50,2,-2,1.0000,1.0000,0.0400,-0.0400\n"
                "1,Undetermined,,0,0,0,0,0.0000,0.0000,0.0000,0.0000\n");
}

TEST(DemultiplexStats, NoLaneWithSamplesGivesEmptyFileAndBrokenInvariantsAssert) {
  DualRun run;
  // Lane 3 is not in the statistics, lane 2 of a run without samples has none.
  EXPECT_EQ(render([&](FILE* f) { output_demux_stats(run.settings, run.fc, 3, run.stats, f); }), "");
  FlowCellInfo empty = report_test::make_flowcell(2, 2);
  EXPECT_EQ(render([&](FILE* f) { output_demux_stats(run.settings, empty, -1, run.stats, f); }), "");

  struct Case {
    std::function<void(FlowCellInfo&)> damage;
    std::string message;
  };
  // Each damage breaks one layout check. The message is compared whole, including the source line,
  // so moving that check changes the expected text.
  const std::vector<Case> cases = {
      {[](FlowCellInfo& fc) { fc.readInfos = {report_test::make_read(1, 8, true)}; },
       "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 209 -- numGenomicReads > 0 -- "},
      {[](FlowCellInfo& fc) { fc.sampleBarcodesByLane2.pop_back(); },
       "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 210 -- fc->sampleBarcodesByLane2.size() == "
       "fc->sampleBarcodesByLane1.size() -- "},
      {[](FlowCellInfo& fc) { fc.sampleBarcodesByLane2[1].pop_back(); },
       "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 217 -- fc->sampleBarcodesByLane2[l + 1].size() == "
       "fc->sampleBarcodesByLane1[l + 1].size() || fc->sampleBarcodesByLane2[l + 1].size() == 0 -- "},
  };
  for (const Case& c : cases) {
    DualRun broken;
    c.damage(broken.fc);
    EXPECT_EQ(assertion_text([&] {
                (void)render([&](FILE* f) { output_demux_stats(broken.settings, broken.fc, -1, broken.stats, f); });
              }),
              c.message);
  }
}

TEST(QualityMetrics, RowsPerSampleAndRead) {
  DualRun run;
  // Mean Quality = sum / yield, e.g. 21000/600 = 35.00 and 2345/70 = 33.50. % Q30 = 540/600 = 0.90
  // and 23/70 rounds to 0.33. Zero yield prints 0.00.
  const std::string expected = std::string(kQualityHeader) +
                               "1,S1,AAAA,CCCC,1,600,540,21000,35.00,0.90\n"
                               "1,S1,AAAA,CCCC,2,600,300,18000,30.00,0.50\n"
                               "1,S2,GGGG,TTTT,1,0,0,0,0.00,0.00\n"
                               "1,S2,GGGG,TTTT,2,0,0,0,0.00,0.00\n"
                               "1,S3,ACGT,TGCA,1,70,23,2345,33.50,0.33\n"
                               "1,S3,ACGT,TGCA,2,0,0,0,0.00,0.00\n"
                               "1,Undetermined,,,1,80,8,1000,12.50,0.10\n"
                               "1,Undetermined,,,2,0,0,0,0.00,0.00\n"
                               "2,S4,CCCC,AAAA,1,0,0,0,0.00,0.00\n"
                               "2,S4,CCCC,AAAA,2,0,0,0,0.00,0.00\n"
                               "2,Undetermined,,,1,0,0,0,0.00,0.00\n"
                               "2,Undetermined,,,2,0,0,0,0.00,0.00\n";
  EXPECT_EQ(render([&](FILE* f) { output_quality_stats(run.settings, run.fc, -1, run.stats, f); }), expected);

  // Index reads are listed, in run order, only when they get FASTQ files.
  run.settings.createFastqForIndexReads = 1;
  const std::string withIndex = render([&](FILE* f) { output_quality_stats(run.settings, run.fc, 1, run.stats, f); });
  // Only the rows before the first S2 row are compared.
  EXPECT_EQ(withIndex.substr(0, withIndex.find("1,S2,")),
            std::string(kQualityHeader) +
                "1,S1,AAAA,CCCC,1,600,540,21000,35.00,0.90\n"
                "1,S1,AAAA,CCCC,I1,240,200,7200,30.00,0.83\n"
                "1,S1,AAAA,CCCC,I2,0,0,0,0.00,0.00\n"
                "1,S1,AAAA,CCCC,2,600,300,18000,30.00,0.50\n");

  // The header is written even when no lane has samples.
  EXPECT_EQ(render([&](FILE* f) { output_quality_stats(run.settings, run.fc, 3, run.stats, f); }), kQualityHeader);
}

TEST(AdapterMetrics, AdapterAndSampleBasesPerGenomicRead) {
  DualRun run;
  // S1 read 1: 10 reads clipped at 4 (6 adapter, 4 sample bases each) and 50
  // without adapter (10 sample bases each).
  const std::string expected = std::string(kAdapterHeader) +
                               "1,S1,AAAA,CCCC,1,60,540,0.100\n"
                               "1,S1,AAAA,CCCC,2,0,600,0.000\n"
                               "1,S2,GGGG,TTTT,1,0,0,0.000\n"
                               "1,S2,GGGG,TTTT,2,0,0,0.000\n"
                               "1,S3,ACGT,TGCA,1,70,0,1.000\n"
                               "1,S3,ACGT,TGCA,2,0,0,0.000\n"
                               "1,Undetermined,,,1,15,15,0.500\n"
                               "1,Undetermined,,,2,1,9,0.100\n"
                               "2,S4,CCCC,AAAA,1,0,0,0.000\n"
                               "2,S4,CCCC,AAAA,2,0,0,0.000\n"
                               "2,Undetermined,,,1,0,0,0.000\n"
                               "2,Undetermined,,,2,0,0,0.000\n";
  EXPECT_EQ(render([&](FILE* f) { output_adaptertrimming_stats(run.settings, run.fc, -1, run.stats, f); }), expected);
}

TEST(IndexHoppingCounts, UniqueDualLaneListsEveryPairAndOtherLanesNothing) {
  DualRun run;
  // Hopped total: (0,1) 4 + (2,0) 1 = 5; the (1,1) entry is no hop.
  const std::string expected = std::string(kHoppingHeader) +
                               "1,S1,AAAA,CCCC,60,,0.600000\n"
                               "1,S2,GGGG,TTTT,25,,0.250000\n"
                               "1,S3,ACGT,TGCA,7,,0.070000\n"
                               "1,,AAAA,TTTT,4,0.800000,0.040000\n"
                               "1,,AAAA,TGCA,0,0.000000,0.000000\n"
                               "1,,GGGG,CCCC,0,0.000000,0.000000\n"
                               "1,,GGGG,TGCA,0,0.000000,0.000000\n"
                               "1,,ACGT,CCCC,1,0.200000,0.010000\n"
                               "1,,ACGT,TTTT,0,0.000000,0.000000\n";
  EXPECT_EQ(render([&](FILE* f) { output_indexhopping_stats(run.demux, run.settings, run.fc, -1, run.stats, f); }),
            expected);

  // A single-index run has no unique dual indexes: header only.
  DualRun single;
  single.fc.readInfos.erase(single.fc.readInfos.begin() + 2);
  // An empty index map for lane 1 replaces the fixture's.
  single.demux.demuxMaps[1] = std::make_shared<demux_map_t>();
  EXPECT_EQ(
      render([&](FILE* f) { output_indexhopping_stats(single.demux, single.settings, single.fc, -1, single.stats, f); }),
      kHoppingHeader);
  // No maps at all: header only.
  EXPECT_EQ(render([&](FILE* f) {
              output_indexhopping_stats(bcl_pregenerated_data{}, run.settings, run.fc, -1, run.stats, f);
            }),
            kHoppingHeader);
}

TEST(IndexHoppingCounts, PairsBeyondTheLaneSamplesCountOnlyInTheHoppedTotal) {
  DualRun run;
  // Entries of index-map positions past the lane's three samples, one of
  // them sorting between the pairs of sample 1 and those of sample 2: hopped
  // total 4 + 1 + 3 + 2 = 10.
  run.stats.lane_stats[0].indexHoppingCounts[{0, 5}] = 3;
  run.stats.lane_stats[0].indexHoppingCounts[{7, 1}] = 2;
  const std::string expected = std::string(kHoppingHeader) +
                               "1,S1,AAAA,CCCC,60,,0.600000\n"
                               "1,S2,GGGG,TTTT,25,,0.250000\n"
                               "1,S3,ACGT,TGCA,7,,0.070000\n"
                               "1,,AAAA,TTTT,4,0.400000,0.040000\n"
                               "1,,AAAA,TGCA,0,0.000000,0.000000\n"
                               "1,,GGGG,CCCC,0,0.000000,0.000000\n"
                               "1,,GGGG,TGCA,0,0.000000,0.000000\n"
                               "1,,ACGT,CCCC,1,0.100000,0.010000\n"
                               "1,,ACGT,TTTT,0,0.000000,0.000000\n";
  EXPECT_EQ(render([&](FILE* f) { output_indexhopping_stats(run.demux, run.settings, run.fc, 1, run.stats, f); }),
            expected);
}

TEST(TopUnknownBarcodes, CutOffTiesAndLimits) {
  DualRun run;
  auto& counts = run.stats.lane_stats[0].unknownBarcodeCounts;
  // Counts are keyed by barcode_value of the joined 8 letters; the fixture's window lengths split
  // them 4 + 4 in the output.
  counts[barcode_value("AAAACCCA")] = 5;
  counts[barcode_value("TTTTGGGG")] = 3;
  counts[barcode_value("ACGTACGT")] = 3;
  counts[barcode_value("NNNNNNNN")] = 1;
  // U = 12, lane total 100. Ties sort by barcode value, descending.
  const std::string top5 = "1,AAAA,CCCA,5,0.416667,0.050000\n";
  const std::string ties = "1,TTTT,GGGG,3,0.250000,0.030000\n"
                           "1,ACGT,ACGT,3,0.250000,0.030000\n";
  const std::string last = "1,NNNN,NNNN,1,0.083333,0.010000\n";
  struct Case {
    std::string option;
    std::string rows;
  };
  // N picks the count of the N-th barcode as a cut-off, and every barcode with at least that count
  // is written. For "3" the cut-off is 3 and NNNN,NNNN (1) is left out.
  const std::vector<Case> cases = {
      {"", top5 + ties + last},  // 1000 when not given
      {"all", top5 + ties + last},
      {"1", top5},
      {"2", top5 + ties},  // the cut-off count 3 has two barcodes: three rows
      {"3", top5 + ties},
      {"4", top5 + ties + last},
      {"0", ""},
  };
  for (const Case& c : cases) {
    run.settings.numUnknownBarcodesReported = c.option;
    EXPECT_EQ(render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, -1, run.stats, f); }),
              kUnknownHeader + c.rows)
        << "option '" << c.option << "'";
  }

  // The limit applies per lane; each lane has its own unknown total and lane
  // total, and lanes come in order.
  run.stats.lane_stats[1].unknownBarcodeCounts[barcode_value("CCCCAAAC")] = 2;
  run.stats.lane_stats[1].unknownBarcodeCounts[barcode_value("CCCCAAAG")] = 1;
  run.stats.lane_stats[1].unknownBarcodeLength1 = 4;
  run.stats.lane_stats[1].unknownBarcodeLength2 = 4;
  run.settings.numUnknownBarcodesReported = "1";
  EXPECT_EQ(render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, -1, run.stats, f); }),
            kUnknownHeader + top5 + "2,CCCC,AAAC,2,0.666667,0.200000\n");
  // Cleared so that later checks see lane 1 only.
  run.stats.lane_stats[1].unknownBarcodeCounts.clear();

  // Two barcodes tied at the top with N = 1: both are written.
  counts.clear();
  counts[barcode_value("CCCCAAAA")] = 4;
  counts[barcode_value("GGGGAAAA")] = 4;
  counts[barcode_value("AAAAAAAA")] = 1;
  run.settings.numUnknownBarcodesReported = "1";
  // GGGGAAAA sorts above CCCCAAAA by value; the total is 9, so 4/9 = 0.444444.
  EXPECT_EQ(render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, -1, run.stats, f); }),
            std::string(kUnknownHeader) +
                "1,GGGG,AAAA,4,0.444444,0.040000\n"
                "1,CCCC,AAAA,4,0.444444,0.040000\n");

  // A value that is not a whole number trips the conversion check.
  run.settings.numUnknownBarcodesReported = "12x";
  EXPECT_EQ(assertion_text([&] {
              (void)render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, -1, run.stats, f); });
            }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 425 -- conversion_error == 0 -- ");
}

TEST(TopUnknownBarcodes, ValuesDecodeWithTheLaneWindows) {
  // The lane's windows are 5 + 3 letters although the first sample's
  // indexes have 4 each (its group masks cycles): the window lengths decide
  // where index 1 ends.
  DualRun run;
  // 5 + 3 splits ACGTNGGA into ACGTN and GGA; 2/2 = 1.000000 and 2/100 = 0.020000.
  run.stats.lane_stats[0].unknownBarcodeLength1 = 5;
  run.stats.lane_stats[0].unknownBarcodeLength2 = 3;
  run.stats.lane_stats[0].unknownBarcodeCounts[barcode_value("ACGTNGGA")] = 2;
  EXPECT_EQ(render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, 1, run.stats, f); }),
            std::string(kUnknownHeader) + "1,ACGTN,GGA,2,1.000000,0.020000\n");

  // A lane whose only index sequences are index 2 (in a dual-index run):
  // the index column stays empty.
  run.stats.lane_stats[0].unknownBarcodeLength1 = 0;
  run.stats.lane_stats[0].unknownBarcodeLength2 = 8;
  EXPECT_EQ(render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, 1, run.stats, f); }),
            std::string(kUnknownHeader) + "1,,ACGTNGGA,2,1.000000,0.020000\n");

  // Single-index run: every letter in the index column.
  run.fc.readInfos.erase(run.fc.readInfos.begin() + 2);
  run.stats.lane_stats[0].unknownBarcodeLength1 = 8;
  run.stats.lane_stats[0].unknownBarcodeLength2 = 0;
  EXPECT_EQ(render([&](FILE* f) { output_topunknownbarcodes_stats(run.settings, run.fc, 1, run.stats, f); }),
            std::string(kUnknownHeader) + "1,ACGTNGGA,,2,1.000000,0.020000\n");
}

TEST(ReportWrites, FailedWritesAreLoggedAndWritingGoesOn) {
  DualRun run;
  runfold_test::TempDir dir;
  // A stream open for reading only: every fprintf fails.
  const std::string readOnly = dir.file("ro.csv");
  runfold_test::WriteFile(readOnly, "");
  // Opened for reading only, so each write fails with EBADF.
  FILE* f = std::fopen(readOnly.c_str(), "r");
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStderr();
  output_quality_stats(run.settings, run.fc, 3, run.stats, f);  // header only
  output_adaptertrimming_stats(run.settings, run.fc, 2, run.stats, f);  // header + 4 rows
  std::fclose(f);
  const std::string once = "ERROR: Error writing statistics file: Bad file descriptor\n";
  std::string five;
  for (int i = 0; i < 5; ++i) five += once;
  // One error line per failed write: 1 from the header-only report and 5 from the header plus 4
  // rows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), once + five);

  // A link left at a report's path is not followed; the reports that could
  // be written are whole, and the run fails.
  const std::string reports = dir.path() + "/Reports";
  ASSERT_EQ(mkdir(reports.c_str(), 0755), 0);
  // /dev/full would fail any write through the link; the writer refuses the link itself and skips
  // that report.
  ASSERT_EQ(symlink("/dev/full", (reports + "/Demultiplex_Stats.csv").c_str()), 0);
  run.settings.reportsDir = reports + "/";
  testing::internal::CaptureStderr();
  // The path in the message is reportsDir followed by '/' and the file name, hence the double
  // slash.
  EXPECT_THROW(output_report_files(run.settings, run.fc, -1, {}, run.demux, run.stats), RunExit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not create file '" + reports + "//Demultiplex_Stats.csv': it is a symbolic link (output is "
            "never written through a link). Skipping metrics output\n"
            "ERROR: Not every report could be written to " + reports + "/\n");
  // The reports written after the skipped one match their rendered text in full.
  EXPECT_EQ(runfold_test::ReadFile(reports + "/Index_Hopping_Counts.csv"),
            render([&](FILE* out) { output_indexhopping_stats(run.demux, run.settings, run.fc, -1, run.stats, out); }));
}

// Reports on a full device: the loss shows only when a file is closed, and
// the run fails. Needs a tiny tmpfs (root in a build container).
TEST(ReportWrites, AFullDeviceFailsTheRun) {
  DualRun run;
  runfold_test::TempDir dir;
  const std::string full = dir.path() + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  // Mounting needs privileges, so the test is skipped where it fails.
  if (mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  {
    // Fill it: nothing more fits.
    FILE* filler = std::fopen((full + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string page(4096, 'x');
    // Stops at the first failed fwrite or fflush, leaving no free blocks.
    while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  run.settings.reportsDir = full + "/";
  testing::internal::CaptureStderr();
  EXPECT_THROW(output_report_files(run.settings, run.fc, -1, {}, run.demux, run.stats), RunExit);
  const std::string err = testing::internal::GetCapturedStderr();
  // Unmounted before the checks so the tmpfs is detached whatever they find.
  umount2(full.c_str(), MNT_DETACH);
  EXPECT_NE(err.find("ERROR: Error writing statistics file: No space left on device\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: Not every report could be written to " + full + "/\n"), std::string::npos) << err;
}

TEST(ReportWrites, UncreatableFilesAreSkippedWithTheirMessagesAndFailTheRun) {
  DualRun run;
  runfold_test::TempDir dir;
  // A regular file where the Reports directory should be.
  const std::string notADir = dir.file("Reports");
  runfold_test::WriteFile(notADir, "");
  run.settings.reportsDir = notADir + "/";
  testing::internal::CaptureStderr();
  EXPECT_THROW(output_report_files(run.settings, run.fc, -1, {}, run.demux, run.stats), RunExit);
  const std::string prefix = "ERROR: could not create file '" + notADir + "//";
  const std::string reason = "': Not a directory. ";
  // The order of the messages is the order of the writes: IndexMetricsOut.bin first, then the five
  // CSV reports. Each one is skipped with its own message, then the single summary line follows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + "IndexMetricsOut.bin" + reason + "Skipping IndexMetricsOut.bin file output\n" + prefix +
                "Demultiplex_Stats.csv" + reason + "Skipping metrics output\n" + prefix + "Quality_Metrics.csv" +
                reason + "Skipping metrics output\n" + prefix + "Adapter_Metrics.csv" + reason +
                "Skipping metrics output\n" + prefix + "Index_Hopping_Counts.csv" + reason +
                "Skipping metrics output\n" + prefix + "Top_Unknown_Barcodes.csv" + reason +
                "Skipping metrics output\n" + "ERROR: Not every report could be written to " + notADir + "/\n");
}

TEST(ReportWrites, AllReportsLandInReportsAndReplaceEarlierOnes) {
  DualRun run;
  runfold_test::TempDir dir;
  run.settings.reportsDir = dir.path() + "/";
  // The earlier file is longer than the new report, so a report written over it in place would
  // leave a tail behind; the check expects the new text alone.
  runfold_test::WriteFile(dir.file("Demultiplex_Stats.csv"), "from an earlier input folder, much longer than now\n");
  // The work item names lane 2, top 1, swath 1, tile 1, which the IndexMetricsOut.bin records
  // below are counted from.
  std::vector<WorkItem> items(1);
  items[0].lane = 2;
  items[0].top = 1;
  items[0].swath = 1;
  items[0].tile = 1;
  output_report_files(run.settings, run.fc, 2, items, run.demux, run.stats);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("Demultiplex_Stats.csv")),
            std::string(kDemuxHeader) +
                "2,S4,CCCC-AAAA,10,10,0,0,1.0000,1.0000,0.0000,0.0000\n"
                "2,Undetermined,,0,0,0,0,0.0000,0.0000,0.0000,0.0000\n");
  EXPECT_EQ(runfold_test::ReadFile(dir.file("Index_Hopping_Counts.csv")), kHoppingHeader);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("Top_Unknown_Barcodes.csv")), kUnknownHeader);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("Quality_Metrics.csv")),
            std::string(kQualityHeader) +
                "2,S4,CCCC,AAAA,1,0,0,0,0.00,0.00\n"
                "2,S4,CCCC,AAAA,2,0,0,0,0.00,0.00\n"
                "2,Undetermined,,,1,0,0,0,0.00,0.00\n"
                "2,Undetermined,,,2,0,0,0,0.00,0.00\n");
  EXPECT_EQ(runfold_test::ReadFile(dir.file("Adapter_Metrics.csv")),
            std::string(kAdapterHeader) +
                "2,S4,CCCC,AAAA,1,0,0,0.000\n"
                "2,S4,CCCC,AAAA,2,0,0,0.000\n"
                "2,Undetermined,,,1,0,0,0.000\n"
                "2,Undetermined,,,2,0,0,0.000\n");
  // Two records of lane 2, sample S4, tile 1101 (10 reads), project "default".
  EXPECT_EQ(runfold_test::ReadFile(dir.file("IndexMetricsOut.bin")).size(), 1u + 2 * (2 + 4 + 2 + 11 + 8 + 4 + 9));
}

// ---------------------------------------------------------------------------
// Output-size estimate

namespace {

void write_filter(const std::string& path, const std::vector<uint8_t>& flags) {
  // A 12-byte header, all zero except the cluster count at bytes 8 to 11, low byte first. One flag
  // byte per cluster follows; e.g. 5 flags set byte 8 to 5.
  std::string image(12, '\0');
  const uint32_t n = static_cast<uint32_t>(flags.size());
  for (int i = 0; i < 4; ++i) image[static_cast<size_t>(8 + i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  image.append(flags.begin(), flags.end());
  runfold_test::WriteFile(path, image);
}

}  // namespace

TEST(PredictOutputSize, PassingClustersTimesRecordBytes) {
  runfold_test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("L001").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("L002").c_str(), 0755), 0);
  // Bit 0 marks a pass: 1, 3 and 1 pass, 0 and 2 do not.
  write_filter(dir.file("L001/s_1_1101.filter"), {1, 0, 3, 2, 1});  // 3 pass (bit 0)
  write_filter(dir.file("L001/s_1_1102.filter"), {1, 1});           // 2
  write_filter(dir.file("L001/s_1_2102.filter"), {0});              // 0; s_1_2101 is missing
  write_filter(dir.file("L002/s_2_1101.filter"), {1});              // 1; the other tiles are missing
  write_filter(dir.file("L001/s_1.filter"), {1, 1, 1, 0});          // per-lane layout: 3

  BCLConversionSettings settings;
  FlowCellInfo fc = report_test::make_flowcell(2, 2);
  fc.baseCallsDir = dir.path() + "/";
  // Two surfaces, one swath and two tiles give tiles 1101, 1102, 2101 and 2102 per lane.
  fc.surfaceCount = 2;
  fc.swathCount = 1;
  fc.tileCount = 2;
  // Per record: 20 genomic cycles + "M001" 4 + "FC1" 3 + run 123 3 digits + 79 = 109.
  testing::internal::CaptureStderr();  // missing filter files warn
  // Per-tile files: lane 1 gives 3 + 2 + 0 and lane 2 gives 1, so 6 clusters. The per-lane
  // s_1.filter is not read in this layout.
  EXPECT_EQ(PredictOutputSizeUsingBCL(settings, fc), 6 * 109);
  settings.createFastqForIndexReads = 1;  // index cycles are written too: 117
  // The two 4-cycle indexes add 8 bytes per record: 109 + 8 = 117.
  EXPECT_EQ(PredictOutputSizeUsingBCL(settings, fc), 6 * 117);
  settings.createFastqForIndexReads = 0;
  settings.firstTileOnly = true;  // s_1_1101 and s_2_1101 only
  // Only tile 1101 of each lane: 3 + 1 = 4 clusters.
  EXPECT_EQ(PredictOutputSizeUsingBCL(settings, fc), 4 * 109);
  settings.firstTileOnly = false;
  fc.filterFileFormat = 1;  // L002/s_2.filter is missing
  // Per-lane files: L001/s_1.filter gives 3 and lane 2 gives none.
  EXPECT_EQ(PredictOutputSizeUsingBCL(settings, fc), 3 * 109);
  fc.runNumber = 0;  // one digit
  // A one-digit run number removes 2 bytes per record: 107.
  EXPECT_EQ(PredictOutputSizeUsingBCL(settings, fc), 3 * 107);
  (void)testing::internal::GetCapturedStderr();
}
