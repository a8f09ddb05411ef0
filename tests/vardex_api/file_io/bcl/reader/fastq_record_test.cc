#include "vardex_api/file_io/bcl/reader/fastq_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Writes into a buffer with guard bytes on both sides and checks that the
// function wrote exactly 2L + 4 bytes.
std::string Record(const std::vector<uint8_t>& calls, int32_t L, int32_t K) {
  std::string buf(2 * static_cast<size_t>(L) + 4 + 32, '~');
  char* dest = &buf[16];
  char* end = write_fastq_sequence_raw(dest, calls.data(), L, K);
  EXPECT_EQ(end, dest + 2 * L + 4);
  EXPECT_EQ(buf.substr(0, 16), std::string(16, '~'));
  EXPECT_EQ(buf.substr(buf.size() - 16), std::string(16, '~'));
  return std::string(dest, end);
}

TEST(FastqRecord, ExactLinesForCallsNoCallsMasksAndPadding) {
  struct Case {
    std::vector<uint8_t> calls;
    int32_t L, K;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // 0x00 no-call, 0x01 C with quality 0, 0x7B T with quality 30, 0xFF T with 63.
      {{0x00, 0x01, 0x7B, 0xFF, 0x7A}, 5, 5, "NCTTG\n+\n#!?`?\n"},
      // Masked tail: two bases from the calls, three N with "#".
      {{0x7B, 0x78, 0x7B, 0x7B, 0x7B}, 5, 2, "TANNN\n+\n??###\n"},
      {{0x7B}, 0, 0, "\n+\n\n"},
      {{0x7B}, 0, 3, "\n+\n\n"},
      // Nothing kept (K clamped from below) and a K beyond L.
      {{0x7B, 0x7B}, 2, -4, "NN\n+\n##\n"},
      {{0x05, 0x0A, 0x0F}, 2, 9, "CG\n+\n\"#\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> calls = c.calls;
    calls.resize(std::max<size_t>(calls.size(), 1));
    EXPECT_EQ(Record(calls, c.L, c.K), c.expected) << "L=" << c.L << " K=" << c.K;
  }
}

TEST(FastqRecord, EveryCallValueAtEveryVectorPosition) {
  // 256 calls in order, then lengths that end inside and after a 16-byte
  // block, checked against the per-byte definition.
  std::vector<uint8_t> calls(300);
  for (size_t i = 0; i < calls.size(); ++i) calls[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  for (int32_t L : {1, 15, 16, 17, 151, 256, 300}) {
    for (int32_t K : {L, L - 1, L / 2, 0}) {
      if (K < 0) continue;
      std::string expected_seq, expected_qual;
      for (int32_t i = 0; i < L; ++i) {
        const uint8_t b = calls[i];
        if (i >= K || b == 0) {
          expected_seq += 'N';
          expected_qual += '#';
        } else {
          expected_seq += "ACGT"[b & 3];
          expected_qual += static_cast<char>((b >> 2) + 33);
        }
      }
      EXPECT_EQ(Record(calls, L, K), expected_seq + "\n+\n" + expected_qual + "\n") << "L=" << L << " K=" << K;
    }
  }
}

}  // namespace

namespace {

// Each row of the trim/mask table, turned into record lines: a 151-cycle
// read of "A" calls with quality 30 (0x78).
TEST(FastqRecord, TrimAndMaskLengthsGiveTheExpectedRecords) {
  struct Case {
    bool trim;
    int32_t T, L, M, S;
    int32_t output, kept;
    int32_t bases;  // leading "A" bases in the record; the rest is N
  };
  const std::vector<Case> cases = {
      {true, -1, 151, 35, 22, 151, 151, 151},  // trim, no trimmed length
      {true, 100, 151, 35, 22, 100, 151, 100}, // trim, T >= M: cut to T
      {true, 35, 151, 35, 22, 35, 151, 35},    // T == M
      {true, 30, 151, 35, 22, 35, 30, 30},     // T < M: padded to M, last 5 N
      {true, 20, 151, 35, 22, 35, 0, 0},       // T < M and below S: all N
      {true, 22, 151, 35, 22, 35, 22, 22},     // exactly S is kept
      {true, 8, 8, 35, 0, 8, 8, 8},            // index read shorter than M
      {false, 100, 151, 35, 22, 151, 100, 100},// mask: tail past the adapter N
      {false, 15, 151, 35, 22, 151, 0, 0},     // mask below S: all N
      {false, -1, 151, 35, 22, 151, 151, 151}, // mask, no trimmed length
  };
  const std::vector<uint8_t> calls(151, 0x78);
  for (const Case& c : cases) {
    const FastqRecordLengths len = fastq_record_lengths(c.trim, c.T, c.L, c.M, c.S);
    EXPECT_EQ(len.output, c.output) << "T=" << c.T << " trim=" << c.trim;
    EXPECT_EQ(len.kept, c.kept) << "T=" << c.T << " trim=" << c.trim;
    const std::string expected = std::string(c.bases, 'A') + std::string(c.output - c.bases, 'N') + "\n+\n" +
                                 std::string(c.bases, '?') + std::string(c.output - c.bases, '#') + "\n";
    EXPECT_EQ(Record(calls, len.output, len.kept), expected) << "T=" << c.T << " trim=" << c.trim;
  }
}

}  // namespace
