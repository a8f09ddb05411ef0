/*
 * Tests parse_bases_mask, which applies an OverrideCycles mask to a run's ReadInfo list. For each
 * read it sets the template and used start and length, appends UMI ranges, and raises four flags
 * for layouts the set-up must treat specially. A malformed mask ends the run with a "Sample Sheet
 * Error" message, which is also written to stderr. Further tests cover the base-mask string built
 * from the reads, dropping excluded reads together with their UMIs, zeroing genomic reads, and
 * reading an adapter FASTA file line by line.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_records_test_util.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/read_layout.h"

namespace {

using run_records_test::MakeReads;
using run_records_test::RunExitMessage;

// The 151+8+8+151 layout that most tests start from, with the two middle reads flagged as index
// reads, so cycles 152–159 and 160–167 are index cycles.
std::vector<ReadInfo> Run151x8x8x151() { return MakeReads({151, 8, 8, 151}, {false, true, true, false}); }

// The four flags that parse_bases_mask reports through its reference arguments, collected so that
// a test can compare them in one place.
struct Flags {
  bool yu = false, iu = false, uuGenomic = false, uuIndex = false;
};

Flags Apply(const std::string& mask, std::vector<ReadInfo>& reads, std::vector<umi_range_t>& umis) {
  Flags f;
  // Starting every flag at true means a flag the parser leaves untouched shows up as set, so a
  // passing test proves the parser wrote false.
  f.yu = f.iu = f.uuGenomic = f.uuIndex = true;  // must be cleared
  parse_bases_mask(mask, reads, umis, f.yu, f.iu, f.uuGenomic, f.uuIndex);
  return f;
}

TEST(OverrideCycles, FullLayoutUsesEveryCycle) {
  std::vector<ReadInfo> reads = Run151x8x8x151();
  std::vector<umi_range_t> umis;
  const Flags f = Apply("Y151;I8;I8;Y151", reads, umis);
  EXPECT_FALSE(f.yu || f.iu || f.uuGenomic || f.uuIndex);
  EXPECT_TRUE(umis.empty());
  for (const ReadInfo& r : reads) {
    EXPECT_EQ(r.templateStart, 1);
    EXPECT_EQ(r.usedStart, 1);
    EXPECT_EQ(r.templateLength, r.endCycle - r.startCycle + 1);
    EXPECT_EQ(r.usedLength, r.endCycle - r.startCycle + 1);
  }
  // Lower-case letters mean the same.
  std::vector<ReadInfo> lower = Run151x8x8x151();
  // The same umis vector is reused; this mask has no U, so nothing is appended to it.
  Apply("y151;i8;i8;y151", lower, umis);
  EXPECT_EQ(lower[3].templateLength, 151);
}

// Each malformed mask must end the run with its exact message, and stderr must carry the same text
// after "ERROR: ". Lower-case letters are echoed upper case in the messages ('u000' gives 'U',
// 'x5' gives 'X'). A trailing ';' counts as a fifth read. A leading space is a form error. An
// integer too large to fit reports the range error, not a form error.
TEST(OverrideCycles, Errors) {
  const std::string ss = "Sample Sheet Error: ";
  struct Case {
    std::string mask;
    std::string message;
  };
  const Case cases[] = {
      {"Y151;I8;Y151",
       ss + "in OverrideCycles Y151;I8;Y151: The number of reads specified in OverrideCycles must match the number of "
            "reads in the RunInfo.xml\n"},
      {"Y151;I8;I8;Y151;", ss + "in OverrideCycles Y151;I8;I8;Y151;: The number of reads specified in OverrideCycles "
                                "must match the number of reads in the RunInfo.xml\n"},
      {"Y151;;I8;Y151",
       ss + "in OverrideCycles: Read # 2 specified does not add up to the 8 bases expected from RunInfo.xml\n"},
      {"Y150;I8;I8;Y151",
       ss + "in OverrideCycles: Read # 1 specified does not add up to the 151 bases expected from RunInfo.xml\n"},
      {"Y151;I8;I8;Y100N50",
       ss + "in OverrideCycles: Read # 4 specified does not add up to the 151 bases expected from RunInfo.xml\n"},
      {"Y152;I8;I8;Y151", ss + "in OverrideCycles: Integers must be greater than zero and less than or equal to the "
                               "read length specified in RunInfo.xml\n"},
      {"Y99999999999999999999;I8;I8;Y151", ss + "in OverrideCycles: Integers must be greater than zero and less than "
                                                 "or equal to the read length specified in RunInfo.xml\n"},
      {"Y0;I8;I8;Y151", ss + "Invalid OverrideCycles integer value to character 'Y'\n"},
      {"u000;I8;I8;Y151", ss + "Invalid OverrideCycles integer value to character 'U'\n"},
      {"Y;I8;I8;Y151", ss + "in OverrideCycles: Input string must be in the form of <character><integer>\n"},
      {"Yx;I8;I8;Y151", ss + "in OverrideCycles: Input string must be in the form of <character><integer>\n"},
      {"X;I8;I8;Y151", ss + "in OverrideCycles: Input string must be in the form of <character><integer>\n"},
      {"Y151;I8;I8; Y151", ss + "in OverrideCycles: Input string must be in the form of <character><integer>\n"},
      {"Q8;I8;I8;Y151", ss + "Invalid OverrideCycles character 'Q'\n"},
      {"x5;I8;I8;Y151", ss + "Invalid OverrideCycles character 'X'\n"},
      {"I8;I8;I8;Y151", ss + "in OverrideCycles: 'I' can not be specified for a non-index read\n"},
      {"Y151;Y8;I8;Y151", ss + "in OverrideCycles: 'Y' can not be specified for an index read\n"},
      {"Y70Y81;I8;I8;Y151", ss + "in OverrideCycles: 'Y' can not be used more than once in the same read\n"},
      {"Y151;I4I4;I8;Y151", ss + "in OverrideCycles: 'I' can not be used more than once in the same read\n"},
  };
  for (const Case& c : cases) {
    std::vector<ReadInfo> reads = Run151x8x8x151();
    std::vector<umi_range_t> umis;
    testing::internal::CaptureStderr();
    // The mask is echoed after a failed comparison, so the failing case can be found among the
    // many.
    EXPECT_EQ(RunExitMessage([&] { Apply(c.mask, reads, umis); }), c.message) << c.mask;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: " + c.message), std::string::npos) << c.mask << ": " << err;
  }
}

// Each case is a single read. usedLength counts the cycles that are not N: "Y50N10N10U81" gives 50
// + 81 = 131, with the UMI at cycle 1 + 50 + 20 = 71. "N2U8Y141" skips two cycles, so the UMI is
// at 3 and the template starts at 11 for 141 cycles. By these cases, yu and iu rise exactly where
// an N lies between a U and the Y or I.
TEST(OverrideCycles, UmiPlacementAndFlags) {
  struct Case {
    std::string element;
    bool index;
    int length;
    int templateStart, templateLength, usedStart, usedLength;
    std::vector<std::pair<int, int>> umis;  // (start, length)
    bool yu, iu, uuGenomic, uuIndex;
  };
  const Case cases[] = {
      {"Y151", false, 151, 1, 151, 1, 151, {}, false, false, false, false},
      {"U8Y143", false, 151, 9, 143, 1, 151, {{1, 8}}, false, false, false, false},
      {"N2U8Y141", false, 151, 11, 141, 3, 149, {{3, 8}}, false, false, false, false},
      {"Y143N1U7", false, 151, 1, 143, 1, 150, {{145, 7}}, true, false, false, false},
      {"Y50N10N10U81", false, 151, 1, 50, 1, 131, {{71, 81}}, true, false, false, false},
      // Every U before the Y or I moves usedStart; such layouts raise the
      // U..N..U flag, which the set-up checks before it relies on usedStart.
      {"U5N1U5Y140", false, 151, 12, 140, 7, 150, {{1, 5}, {7, 5}}, true, false, true, false},
      {"U5N1Y145", false, 151, 7, 145, 1, 150, {{1, 5}}, true, false, false, false},
      {"N2U6I8", true, 16, 9, 8, 3, 14, {{3, 6}}, false, false, false, false},
      {"I8N2U6", true, 16, 1, 8, 1, 14, {{11, 6}}, false, true, false, false},
      {"U5N1I10", true, 16, 7, 10, 1, 15, {{1, 5}}, false, true, false, false},
      {"U4N1U4N1I6", true, 16, 11, 6, 6, 14, {{1, 4}, {6, 4}}, false, true, false, true},
      {"N16", true, 16, 1, 0, 1, 0, {}, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<ReadInfo> reads = MakeReads({c.length}, {c.index});
    std::vector<umi_range_t> umis;
    const Flags f = Apply(c.element, reads, umis);
    const ReadInfo& r = reads[0];
    EXPECT_EQ(r.templateStart, c.templateStart) << c.element;
    EXPECT_EQ(r.templateLength, c.templateLength) << c.element;
    EXPECT_EQ(r.usedStart, c.usedStart) << c.element;
    EXPECT_EQ(r.usedLength, c.usedLength) << c.element;
    ASSERT_EQ(umis.size(), c.umis.size()) << c.element;
    for (size_t i = 0; i < umis.size(); ++i) {
      // A single-read run places every UMI in read 0, and a genomic or unflagged read is never
      // marked reverse complemented.
      EXPECT_EQ(umis[i].read, 0);
      EXPECT_EQ(umis[i].start, c.umis[i].first) << c.element;
      EXPECT_EQ(umis[i].length, c.umis[i].second) << c.element;
      EXPECT_EQ(umis[i].reverseComplemented, 0);
    }
    EXPECT_EQ(f.yu, c.yu) << c.element;
    EXPECT_EQ(f.iu, c.iu) << c.element;
    EXPECT_EQ(f.uuGenomic, c.uuGenomic) << c.element;
    EXPECT_EQ(f.uuIndex, c.uuIndex) << c.element;
  }
}

// For the reverse-complemented 16-cycle index read, "N2U6I8" first yields a UMI at 3 (length 6)
// and a template at 9 (length 8). Mirroring over the read gives UMI start 16 - (3 + 6 - 1) + 1 = 9
// and template start 16 - (9 + 8 - 1) + 1 = 1. The UMI that was already in the vector keeps its
// start of 2.
TEST(OverrideCycles, ReverseComplementedIndexReadIsMirrored) {
  std::vector<ReadInfo> reads = MakeReads({151, 16}, {false, true});
  reads[1].isReverseComplement = true;
  std::vector<umi_range_t> umis = {umi_range_t{1, 2, 3, 0}};  // left from an earlier call: not mirrored again
  Apply("U4Y147;N2U6I8", reads, umis);
  EXPECT_EQ(reads[1].templateStart, 1);
  EXPECT_EQ(reads[1].templateLength, 8);
  EXPECT_EQ(reads[1].usedStart, 3);  // unchanged by the mirroring
  ASSERT_EQ(umis.size(), 3u);
  EXPECT_EQ(umis[0].start, 2);
  EXPECT_EQ(umis[0].reverseComplemented, 0);
  EXPECT_EQ(umis[1].read, 0);
  EXPECT_EQ(umis[1].start, 1);
  EXPECT_EQ(umis[1].reverseComplemented, 0);  // genomic reads are never mirrored
  EXPECT_EQ(umis[2].read, 1);
  EXPECT_EQ(umis[2].start, 9);
  EXPECT_EQ(umis[2].reverseComplemented, 1);
}

// Each read becomes its letter and length, joined by '-': genomic reads use lower-case y and index
// reads upper-case I. An empty read list gives an empty string.
TEST(ReadLists, GenerateBaseMask) {
  EXPECT_EQ(GenerateBaseMask(Run151x8x8x151()), "y151-I8-I8-y151");
  EXPECT_EQ(GenerateBaseMask({}), "");
}

// The excluded numbers are positions in the read list: 1 and 3 go, leaving the reads starting at
// cycles 1 and 160, and 17 matches nothing. UMIs of reads 1 and 3 are dropped.
TEST(ReadLists, EliminateExcludedReads) {
  std::vector<ReadInfo> reads = Run151x8x8x151();
  std::vector<umi_range_t> umis = {{0, 1, 5, 0}, {1, 1, 2, 0}, {3, 1, 5, 0}, {2, 3, 4, 0}};
  eliminate_excluded_umi_entries(reads, umis, {1, 3, 17});
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].startCycle, 1);
  EXPECT_EQ(reads[1].startCycle, 160);
  ASSERT_EQ(umis.size(), 2u);
  EXPECT_EQ(umis[0].read, 0);
  EXPECT_EQ(umis[1].read, 2);  // not renumbered
}

// Genomic reads get zero template and used lengths, and their starts stay at 1; the index reads
// keep their 8 cycles.
TEST(ReadLists, NegateGenomicReads) {
  std::vector<ReadInfo> reads = Run151x8x8x151();
  negate_genomic_reads(reads);
  EXPECT_EQ(reads[0].templateLength, 0);
  EXPECT_EQ(reads[0].usedLength, 0);
  EXPECT_EQ(reads[3].usedLength, 0);
  EXPECT_EQ(reads[3].templateStart, 1);
  EXPECT_EQ(reads[1].usedLength, 8);
  EXPECT_EQ(reads[2].templateLength, 8);
}

TEST(ReadLists, AdapterSequenceFile) {
  runfold_test::TempDir dir;
  const std::string path = dir.file("adapters.fa");
  // Every line that is not a header becomes one entry, including the blank line and the final "GG"
  // that has no newline.
  runfold_test::WriteFile(path, ">first\nAGATCGGAAGAGC\n\n>second\nCTGTCTCTTATA\n" + std::string(1500, 'A') + "\nGG");
  std::vector<std::string> seqs;
  read_adapter_sequence(path, seqs);
  ASSERT_EQ(seqs.size(), 6u);
  EXPECT_EQ(seqs[0], "AGATCGGAAGAGC");
  EXPECT_EQ(seqs[1], "");
  EXPECT_EQ(seqs[2], "CTGTCTCTTATA");
  // 1500 = 1023 + 477.
  EXPECT_EQ(seqs[3], std::string(1023, 'A'));  // a long line arrives in pieces
  EXPECT_EQ(seqs[4], std::string(477, 'A'));
  EXPECT_EQ(seqs[5], "GG");

  // A missing file ends the run with a message that names the path. The captured stderr is
  // discarded so the log does not clutter the test output.
  const std::string missing = dir.file("missing.fa");
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunExitMessage([&] { read_adapter_sequence(missing, seqs); }),
            "Cannot open adapter sequence file for reading: " + missing + "\n");
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
