/*
 * Tests produce_seq_headers, which writes one FASTQ header per cluster of a range into the rows of
 * a byte matrix and stores each header's length. A header is the given prefix, then x:y from the
 * cluster's position and any UMI letters. After a space come the read digit, Y or N from the
 * filter flag, and the control value. It ends in the index letters, or the sample number when
 * there are no index reads. The helper runs clusters start to start plus count, where filter and
 * control are indexed by absolute cluster number and samples, positions and rows by offset in the
 * range. A last test covers fastq::fill_buffer_whole_record.
 */
#include "vardex_api/file_io/bcl/reader/seq_headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vardex_api/file_io/bcl/demux/demux_fixture.h"
#include "infra/util/vardex_exception.h"

using demux_test::add_sample;
using demux_test::make_flowcell;

namespace {

// A byte matrix with the shape the read generation uses.
struct TestRect {
  std::vector<char> storage;
  char* data = nullptr;
  int32_t rowLength = 0;
  int32_t rowCount = 0;
  // first is the row length and second the row count; a size of zero or less leaves no storage and
  // a null data pointer.
  void resize(int first, int second) {
    storage.assign(first > 0 && second > 0 ? static_cast<size_t>(first) * static_cast<size_t>(second) : 0u, '\0');
    data = storage.empty() ? nullptr : storage.data();
    rowLength = first;
    rowCount = second;
  }
};

struct Rows {
  std::string data;
  int32_t rowLength = 0;
  int32_t rowCount = 0;
  Rows() = default;
  // Rows are concatenated, so all must have the length of the first one.
  explicit Rows(const std::vector<std::string>& rows) {
    rowLength = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
    rowCount = static_cast<int32_t>(rows.size());
    for (const std::string& r : rows) data += r;
  }
  demux_rows_view view() const {
    // With no rows, the default view stands for a read that is not there.
    return data.empty() ? demux_rows_view() : demux_rows_view(data.data(), rowLength, rowCount);
  }
};

// Base-call bytes of a text, quality 30.
std::string calls(const std::string& bases) {
  std::string out;
  for (char b : bases) {
    // Quality 30 shifted left by 2, ORed with the base code: 'C' gives 121, and any other letter
    // gives the no-call byte 0.
    const int code = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : -1;
    out += code < 0 ? '\0' : static_cast<char>((30 << 2) | code);
  }
  return out;
}

struct RunDesc {
  std::vector<int32_t> samples;
  std::vector<uint8_t> filter;
  std::vector<uint16_t> control;
  Rows index1;
  Rows index2;
  std::vector<cluster_position_t> positions;
  std::vector<Rows> reads;
  bool secondRead = false;
  bool nameOnly = false;
  int start = 0;
};

// Returns one header per cluster, or "-" where the sample number is negative and no header is
// expected.
std::vector<std::string> headers(const FlowCellInfo& fc, const RunDesc& run) {
  TestRect rows;
  std::vector<int32_t> lengths;
  std::vector<demux_rows_view> readViews;
  for (const Rows& r : run.reads) readViews.push_back(r.view());
  const int n = static_cast<int>(run.samples.size());
  produce_seq_headers(fc, 1, rows, lengths, run.nameOnly, "M001:7:FC1:1:1101:", run.samples.data(),
                      run.filter.empty() ? nullptr : run.filter.data(), run.control, run.index1.view(),
                      run.index2.view(), run.positions.data(), fc.sampleNumbersByLane[1], run.secondRead, run.start,
                      run.start + n, 0, readViews);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (run.samples[i] < 0) {
      out.push_back("-");
      continue;
    }
    // Each row holds one cluster's header, which takes only its first lengths[i] bytes.
    out.emplace_back(rows.data + static_cast<size_t>(i) * rows.rowLength, static_cast<size_t>(lengths[i]));
    // Each header must leave room in its row.
    EXPECT_LT(lengths[i], rows.rowLength);
  }
  return out;
}

}  // namespace

TEST(SeqHeaders, NoIndexReadsEndInTheSampleNumber) {
  FlowCellInfo fc = make_flowcell(0, 0, {{}});
  add_sample(fc, 1, "", "");
  // Sample 1 reads the entry at position 0, so its header ends in 4; the undetermined sample 0
  // ends in 0.
  fc.sampleNumbersByLane[1][0] = 4;
  RunDesc run;
  run.samples = {0, 1, -1};
  // Coordinates are printed as given, including a negative x.
  run.positions = {{1000, 2000}, {-5, 123456789}, {1, 1}};
  run.reads.resize(2);
  EXPECT_EQ(headers(fc, run), (std::vector<std::string>{"M001:7:FC1:1:1101:1000:2000 1:N:0:0",
                                                         "M001:7:FC1:1:1101:-5:123456789 1:N:0:4", "-"}));
}

TEST(SeqHeaders, SingleIndexRun) {
  FlowCellInfo fc = make_flowcell(8, 0, {{1, 8}});
  add_sample(fc, 1, "ACGTACGT", "");
  RunDesc run;
  run.samples = {1, 0};
  // The letters come from the cluster's own index row, N included, even for the undetermined
  // cluster 1.
  run.index1 = Rows({"ACGTACGT", "NNNNACGT"});
  run.positions = {{12, 34}, {56, 78}};
  run.reads.resize(3);
  EXPECT_EQ(headers(fc, run), (std::vector<std::string>{"M001:7:FC1:1:1101:12:34 1:N:0:ACGTACGT",
                                                         "M001:7:FC1:1:1101:56:78 1:N:0:NNNNACGT"}));
}

TEST(SeqHeaders, IndexPartsFilterControlAndReadDigit) {
  // Group 0: both index reads in full; group 1: index 2 only; group 2: 6 of
  // 8 index-1 cycles starting at cycle 3, no index 2.
  FlowCellInfo fc = make_flowcell(8, 8, {{1, 8, 1, 8}, {1, 0, 1, 8}, {3, 6, 1, 0}});
  // Cluster 2 is in group 2, so its index-1 row "CAGTACGT" is cut to cycles 3 to 8: "GTACGT".
  add_sample(fc, 1, "ACGTACGT", "TTGGCCAA", 0);
  add_sample(fc, 1, "", "GGGGAAAA", 1);
  add_sample(fc, 1, "GTACGT", "", 2);
  RunDesc run;
  run.start = 3;  // filter and control are indexed from the tile's first cluster
  run.samples = {1, 2, 3, 0};
  // Only entries 3 to 6 are read: flag 0 prints Y and flag 1 prints N, so the second cluster shows
  // Y.
  run.filter = {9, 9, 9, 1, 0, 1, 1};
  // The control value is printed in full, 65535 included.
  run.control = {9, 9, 9, 0, 0, 65535, 2};
  run.index1 = Rows({"ACGTACGT", "NNNNNNNN", "CAGTACGT", "ACGTACGA"});
  run.index2 = Rows({"TTGGCCAA", "GGGGAAAA", "CCCCCCCC", "TTGGCCAN"});
  run.positions = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  run.reads.resize(4);
  // The read digit becomes 2 instead of 1.
  run.secondRead = true;
  EXPECT_EQ(headers(fc, run), (std::vector<std::string>{
                                  "M001:7:FC1:1:1101:1:2 2:N:0:ACGTACGT+TTGGCCAA",
                                  "M001:7:FC1:1:1101:3:4 2:Y:0:GGGGAAAA",
                                  "M001:7:FC1:1:1101:5:6 2:N:65535:GTACGT",
                                  "M001:7:FC1:1:1101:7:8 2:N:2:ACGTACGA+TTGGCCAN",
                              }));
  run.nameOnly = true;
  // With nameOnly the header stops before the space.
  EXPECT_EQ(headers(fc, run)[1], "M001:7:FC1:1:1101:3:4");
}

TEST(SeqHeaders, UmiRangesFromBaseCallsAndIndexLetters) {
  // UMI: cycles 2-4 of genomic read 0, and cycles 7-8 of index read 2 (read 2
  // of the run) marked reverse.
  umi_range_t genomic;
  genomic.read = 0;
  // Start is counted from 1: cycles 2 to 4 of "ACGNTCCCCC" give "CGN", and the no-call byte prints
  // as N.
  genomic.start = 2;
  genomic.length = 3;
  umi_range_t reverse;
  reverse.read = 2;
  reverse.start = 7;
  reverse.length = 2;
  // The reverse range takes cycles 7 to 8 of index 2, "AG" from "TTGGCCAG". It is printed with an
  // "r" prefix and joined to the first range by "+".
  reverse.reverseComplemented = 1;
  FlowCellInfo fc = make_flowcell(8, 8, {{1, 8, 1, 6, 1, 1, {genomic, reverse}}});
  // The group uses 6 index-2 cycles, so the header shows "TTGGCC" although the rows hold 8
  // letters.
  add_sample(fc, 1, "ACGTACGT", "TTGGCC", 0);
  RunDesc run;
  run.samples = {1, 0};
  run.index1 = Rows({"ACGTACGT", "ACGTACGT"});
  run.index2 = Rows({"TTGGCCAG", "TTGGCCGA"});
  run.positions = {{10, 20}, {30, 40}};
  run.reads = {Rows({calls("ACGNTCCCCC"), calls("TTTTTCCCCC")})};
  // Index reads pass their letter rows, recognised by identity.
  TestRect rows;
  std::vector<int32_t> lengths;
  std::vector<demux_rows_view> views = {run.reads[0].view(), run.index1.view(), run.index2.view(), demux_rows_view()};
  produce_seq_headers(fc, 1, rows, lengths, false, "P:", run.samples.data(), nullptr, {}, run.index1.view(),
                      run.index2.view(), run.positions.data(), fc.sampleNumbersByLane[1], false, 0, 2, 0, views);
  EXPECT_EQ(std::string(rows.data, static_cast<size_t>(lengths[0])), "P:10:20:CGN+rAG 1:N:0:ACGTACGT+TTGGCC");
  EXPECT_EQ(std::string(rows.data + rows.rowLength, static_cast<size_t>(lengths[1])),
            "P:30:40:TTT+rGA 1:N:0:ACGTACGT+TTGGCC");
}

TEST(SeqHeaders, EmptyRangeIsAnAssertion) {
  FlowCellInfo fc = make_flowcell(0, 0, {{}});
  TestRect rows;
  std::vector<int32_t> lengths;
  // The assertion also prints an ERROR line, so stderr is captured to check it.
  testing::internal::CaptureStderr();
  try {
    // Start equals end, so there are no clusters.
    produce_seq_headers(fc, 1, rows, lengths, false, "P:", nullptr, nullptr, {}, demux_rows_view(), demux_rows_view(),
                        nullptr, {}, false, 5, 5, 0, {});
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed in vardex_api/file_io/bcl/seq_header line 166 -- numClusters > 0 -- "),
              std::string::npos);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Assertion failed in vardex_api/file_io/bcl/seq_header "
                                                        "line 166 -- numClusters > 0 -- "),
            std::string::npos);
}

TEST(SeqHeaders, WholeRecord) {
  char buf[64];
  // The record is '@', the header, a newline, then the given text: 1 + 10 + 1 + 12 = 24 bytes.
  const size_t n = fastq::fill_buffer_whole_record(buf, "r1 1:N:0:A", 10, "ACGT\n+\nFFFF\n", 12);
  EXPECT_EQ(std::string(buf, n), "@r1 1:N:0:A\nACGT\n+\nFFFF\n");
}
