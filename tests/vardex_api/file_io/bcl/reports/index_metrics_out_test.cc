/*
 * Tests the binary IndexMetricsOut writer and the reader that lists it as text. Expected files are
 * built with Bytes: version byte 2, then per record a little-endian lane (2 bytes), tile (4) and
 * read (2), a length-prefixed index, an 8-byte read count, and length-prefixed sample and project.
 * Output is compared as hex so a mismatch shows the exact byte. Records go per lane, sample, tile
 * and genomic read; a missing or empty project is written as "default", and tiles without booked
 * reads get 0. Failure paths are checked through stderr text and assertion messages.
 */
#include "vardex_api/file_io/bcl/reports/index_metrics_out.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixture.h"
#include "tests/support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

using report_test::DualRun;
using report_test::assertion_text;
using report_test::render;

namespace {

// The expected bytes, encoded here field by field from the file layout.
struct Bytes {
  std::string out{'\x02'};  // version

  // Appends the low width bytes of v, least significant first; v = 1101 with width 4 gives 4d 04
  // 00 00.
  void le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // The two-byte length comes before the raw characters, with no terminator.
  void str(const std::string& s) {
    le(s.size(), 2);
    out += s;
  }
  void record(int lane, int tile, int read, const std::string& index, uint64_t reads, const std::string& sample,
              const std::string& project) {
    le(static_cast<uint64_t>(lane), 2);
    le(static_cast<uint64_t>(tile), 4);
    le(static_cast<uint64_t>(read), 2);
    str(index);
    le(reads, 8);
    str(sample);
    str(project);
  }
};

// The tile number in the file is built from surface (top), swath and tile, as the expected 1101
// and 1102 for surface 1, swath 1, tiles 1 and 2 show.
WorkItem item(int lane, int surface, int swath, int tile) {
  WorkItem wi;
  wi.lane = lane;
  wi.top = surface;
  wi.swath = swath;
  wi.tile = tile;
  return wi;
}

// One space-separated pair per byte keeps a failing comparison readable and makes zero bytes
// visible.
std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
    h += ' ';
  }
  return h;
}

}  // namespace

TEST(IndexMetricsOut, RecordsPerLaneSampleTileAndGenomicRead) {
  DualRun run;
  // Two tiles in lane 1 and one in lane 2; records are grouped by sample, then tile, then genomic
  // reads 1 and 2, with the index written as index1-index2.
  const std::vector<WorkItem> items = {item(1, 1, 1, 1), item(1, 1, 1, 2), item(2, 1, 1, 1)};
  Bytes expected;
  for (int r = 1; r <= 2; ++r) expected.record(1, 1101, r, "AAAA-CCCC", 40, "S1", "P1");
  for (int r = 1; r <= 2; ++r) expected.record(1, 1102, r, "AAAA-CCCC", 20, "S1", "P1");
  for (int r = 1; r <= 2; ++r) expected.record(1, 1101, r, "GGGG-TTTT", 25, "S2", "default");  // empty project
  for (int r = 1; r <= 2; ++r) expected.record(1, 1102, r, "GGGG-TTTT", 0, "S2", "default");   // no reads booked
  for (int r = 1; r <= 2; ++r) expected.record(1, 1101, r, "ACGT-TGCA", 7, "S3", "P3");
  for (int r = 1; r <= 2; ++r) expected.record(1, 1102, r, "ACGT-TGCA", 0, "S3", "P3");
  for (int r = 1; r <= 2; ++r) expected.record(2, 1101, r, "CCCC-AAAA", 10, "S4", "default");  // no project list
  const std::string bytes =
      render([&](FILE* f) { output_indexmetricsout_stats(run.settings, run.fc, items, run.stats, f); });
  EXPECT_EQ(hex(bytes), hex(expected.out));

  // A run without index reads: the version byte alone.
  run.fc.readInfos = {report_test::make_read(1, 10, false), report_test::make_read(11, 10, false)};
  // With no index read in the run, nothing past the version byte is written, even though the
  // samples and stats are unchanged.
  EXPECT_EQ(render([&](FILE* f) { output_indexmetricsout_stats(run.settings, run.fc, items, run.stats, f); }),
            std::string("\x02", 1));
}

TEST(IndexMetricsOut, SingleIndexLaneAndFiveDigitTiles) {
  // One index read, 2 samples, 4 tiles, genomic reads 1 and 2: 16 records,
  // read numbers alternating; a lane seen again later is written again.
  BCLConversionSettings settings;
  FlowCellInfo fc = report_test::make_flowcell(1, 1);
  report_test::add_sample(fc, 1, "A", "ACGT", "");
  report_test::add_sample(fc, 1, "B", "TTTT", "");
  fc.fiveDigitTiles = true;
  bcl_stats_t stats;
  stats.lane_stats.resize(1);
  // Three stat slots for two samples; the 9 reads booked in slot 2 show up under B, the second
  // sample added.
  stats.lane_stats[0].sample_stats.assign(3, report_test::make_sample(3));
  stats.lane_stats[0].sample_stats[2].readsByTile = {{12304, 9}};
  std::vector<WorkItem> items = {item(1, 1, 1, 1), item(1, 1, 2, 2), item(1, 1, 2, 3), item(1, 1, 2, 4)};
  // Worked: item(1, 1, 2, 2) with section 3 gives 10000 + 2000 + 300 + 2 = 12302, and item(1, 1,
  // 1, 1) gives 11301.
  for (WorkItem& wi : items) wi.section = 3;  // surface*10000 + swath*1000 + section*100 + tile
  Bytes expected;
  for (const char* sample : {"A", "B"}) {
    for (int tile : {11301, 12302, 12303, 12304}) {
      // Only B on tile 12304 has reads; every other sample and tile pair still gets its records
      // with 0.
      const uint64_t reads = std::string(sample) == "B" && tile == 12304 ? 9 : 0;
      for (int r = 1; r <= 2; ++r)
        expected.record(1, tile, r, std::string(sample) == "A" ? "ACGT" : "TTTT", reads, sample, "default");
    }
  }
  EXPECT_EQ(hex(render([&](FILE* f) { output_indexmetricsout_stats(settings, fc, items, stats, f); })),
            hex(expected.out));
}

TEST(IndexMetricsOut, FailedFieldWritesAreLoggedWithTheStreamCode) {
  BCLConversionSettings settings;
  FlowCellInfo fc = report_test::make_flowcell(1, 1);
  fc.readInfos.pop_back();  // one genomic read: one record
  report_test::add_sample(fc, 1, "A", "ACGT", "");
  bcl_stats_t stats;
  runfold_test::TempDir dir;
  // An empty file opened read-only makes every write fail, so the header and then each field of
  // the single record log their own error.
  runfold_test::WriteFile(dir.file("ro.bin"), "");
  FILE* f = std::fopen(dir.file("ro.bin").c_str(), "r");
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStderr();
  output_indexmetricsout_stats(settings, fc, {item(1, 1, 1, 1)}, stats, f);
  std::fclose(f);
  // The logged fields follow the record layout, and each string logs its length header and its
  // body separately.
  auto field = [](const char* what) {
    return std::string("ERROR: Error writing ") + what + " to IndexMetricsOut.bin file, code 1\n";
  };
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Write error on IndexMetricsOut.bin file header, code 1\n" + field("lane") + field("tile") +
                field("read number") + field("string header") + field("string") + field("# reads") +
                field("string header") + field("string") + field("string header") + field("string"));
}

TEST(IndexMetricsOut, SampleListsMustCoverTheSamples) {
  DualRun run;
  // Dropping lane 1's last index1 entry makes the barcode list shorter than the sample list, which
  // trips the writer's bound check on the sample index.
  run.fc.sampleBarcodesByLane1[1].pop_back();
  EXPECT_EQ(assertion_text([&] {
              (void)render([&](FILE* f) {
                output_indexmetricsout_stats(run.settings, run.fc, {item(1, 1, 1, 1)}, run.stats, f);
              });
            }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 749 -- s_i < "
            "(int)fc->sampleBarcodesByLane1[lane].size() -- ");
}

TEST(IndexMetricsOut, ListingPrintsEveryRecordAndEndsAtTheEnd) {
  runfold_test::TempDir dir;
  Bytes file;
  file.record(1, 1101, 1, "AAAA-CCCC", 40, "S1", "P1");
  file.record(1, 1101, 2, "AAAA-CCCC", 40, "S1", "P1");
  runfold_test::WriteFile(dir.file("good.bin"), file.out);

  const std::string header = "Lane\tTile\tRead\tNumR\tindex\tsample\tproject\n";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The reader stops only when a read fails, so even a complete file ends with the EOF message on
  // stderr.
  indexmetricsout2tsv(dir.file("good.bin"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fread-error: EOF\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            header + "1 1101 1 40 AAAA-CCCC S1 P1\n1 1101 2 40 AAAA-CCCC S1 P1\n");

  // Another version is reported and the listing goes on; a cut record ends it.
  std::string other = file.out;
  // A version other than 2 is reported, but listing goes on; trimming 3 bytes cuts into the second
  // record's project, so only the first record prints.
  other[0] = '\x03';
  other.resize(other.size() - 3);
  runfold_test::WriteFile(dir.file("other.bin"), other);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  indexmetricsout2tsv(dir.file("other.bin"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: version is 3\nfread-error: EOF\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), header + "1 1101 1 40 AAAA-CCCC S1 P1\n");

  // A string longer than the listing holds ends it like a read error.
  Bytes longName;
  // The 128-character index is longer than the listing accepts, so reading stops at the first
  // record and only the header is printed.
  longName.record(2, 1101, 1, std::string(128, 'A'), 1, "S", "p");
  longName.record(2, 1101, 2, "A", 1, "S", "p");
  runfold_test::WriteFile(dir.file("long.bin"), longName.out);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  indexmetricsout2tsv(dir.file("long.bin"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fread-error: code 0\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), header);

  // A missing file fails the open assertion instead of listing anything.
  EXPECT_EQ(assertion_text([&] { indexmetricsout2tsv(dir.file("missing.bin")); }),
            "Assertion failed in vardex_api/file_io/bcl/bcl_stats line 795 -- fptr -- ");
}
