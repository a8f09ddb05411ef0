/*
 * Tests EAMSS detection and masking on two read layouts: a FASTQ text buffer with bases, "\n+\n"
 * and Phred+33 qualities, and packed calls holding quality * 4 + base code in each byte. Detection
 * returns the position where masking starts, which is the read length when nothing is found, and
 * both layouts must agree on every case. Masking lowers only the qualities from that position on.
 */
#include "vardex_api/file_io/bcl/demux/eamss.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A FASTQ-layout buffer: bases, "\n+\n", qualities as Phred + 33.
std::string fastq(const std::string& bases, const std::vector<int>& q) {
  std::string s = bases + "\n+\n";
  for (int v : q) s += static_cast<char>(v + 33);
  return s;
}

// Bases map to 0-3 (A, C, G, T, with any other letter taken as T); a byte with quality 0 is a
// no-call.
std::vector<uint8_t> packed(const std::string& bases, const std::vector<int>& q) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bases.size(); ++i) {
    const int b = bases[i] == 'A' ? 0 : bases[i] == 'C' ? 1 : bases[i] == 'G' ? 2 : 3;
    out.push_back(static_cast<uint8_t>(q[i] * 4 + b));
  }
  return out;
}

// highCount values of high followed by lowCount values of low.
std::vector<int> qualities(size_t highCount, int high, size_t lowCount, int low) {
  std::vector<int> q(highCount, high);
  q.insert(q.end(), lowCount, low);
  return q;
}

}  // namespace

// Phred 2 at the tail starts masking there (17); Phred 20 does not; a run of 12 Gs just before the
// low tail moves the start back to the first G (5), while a run of 3 does not.
TEST(Eamss, DetectionCases) {
  struct Case {
    const char* name;
    std::string bases;
    std::vector<int> q;
    int expected;
  } cases[] = {
      {"all high quality", std::string(20, 'A'), qualities(20, 35, 0, 0), 20},
      {"three low-quality bases at the end", std::string(20, 'C'), qualities(17, 35, 3, 2), 17},
      {"medium qualities score nothing", std::string(20, 'C'), qualities(17, 35, 3, 20), 20},
      {"12 Gs before the low tail move the start", std::string(5, 'C') + std::string(12, 'G') + "TTT",
       qualities(17, 35, 3, 2), 5},
      {"a short G run stays", std::string(14, 'C') + "GGG" + "TTT", qualities(17, 35, 3, 2), 17},
      {"empty read", "", {}, 0},
  };
  for (const Case& c : cases) {
    const std::string rec = fastq(c.bases, c.q);
    const int n = static_cast<int>(c.bases.size());
    EXPECT_EQ(eamss_detect_filter_fastq(rec.data(), n), c.expected) << c.name;
    const std::vector<uint8_t> calls = packed(c.bases, c.q);
    EXPECT_EQ(eamss_detect_filter_vbam(calls.data(), n, n), c.expected) << c.name;
  }
}

TEST(Eamss, GLimitAndNoCallsInThePackedLayout) {
  const std::string bases = std::string(5, 'C') + std::string(12, 'G') + "TTT";
  const std::vector<int> q = qualities(17, 35, 3, 2);
  std::vector<uint8_t> calls = packed(bases, q);
  // Gs at or beyond the limit do not count, so the start stays at the tail.
  EXPECT_EQ(eamss_detect_filter_vbam(calls.data(), 20, 6), 17);
  // A G with quality 0 (byte 2) is not a counted G: 11 of 12 Gs still pass.
  calls[5] = 2;
  // The start lands at 6, just after the zero-quality G at index 5, which the count skips.
  EXPECT_EQ(eamss_detect_filter_vbam(calls.data(), 20, 20), 6);
}

TEST(Eamss, MaskingChangesOnlyQualities) {
  std::string rec = fastq("ACGTACGT", qualities(8, 35, 0, 0));
  // Positions 5-7 take quality 2 ('#'); a start equal to the read length changes nothing.
  eamss_perform_filter_fastq(rec.data(), 8, 5);
  EXPECT_EQ(rec, "ACGTACGT\n+\nDDDDD###");
  eamss_perform_filter_fastq(rec.data(), 8, 8);
  EXPECT_EQ(rec, "ACGTACGT\n+\nDDDDD###");

  // Packed masking sets quality 2 and keeps the base: 35 * 4 + 2 becomes 2 * 4 + 2 = 10; bytes 0
  // and 3, with quality 0, stay as they are.
  std::vector<uint8_t> calls = {35 * 4 + 1, 35 * 4 + 2, 0, 3, 35 * 4 + 3};
  eamss_perform_filter_vbam(calls.data(), 5, 1);
  EXPECT_EQ(calls, (std::vector<uint8_t>{35 * 4 + 1, 10, 0, 3, 11}));
}
