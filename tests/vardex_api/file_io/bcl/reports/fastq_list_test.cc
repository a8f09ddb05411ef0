/*
 * Checks the fastq_list.csv report built from a flow-cell description and conversion settings. The
 * fixture helpers fill in lanes and reads, and WriteList makes the Reports directory, calls
 * write_fastq_list and reads the file back. Each expected row gives the read-group ID as
 * index1.index2.lane with empty parts dropped, then the sample, a fixed library column, the lane
 * and the R1 and R2 paths. The paths carry _L00n only when lanes are split, and the project folder
 * only when project subdirectories are on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/assertion_matcher.h"
#include "tests/support/test_support.h"
#include "tests/vardex_api/file_io/bcl/reports/file_writer_fixture.h"
#include "vardex_api/file_io/bcl/reports/fastq_list.h"

namespace {

using file_writer_test::AddLane;
using file_writer_test::SetReads;
using file_writer_test::SettingsFor;

const char kHeader[] = "RGID,RGSM,RGLB,Lane,Read1File,Read2File\n";

std::string WriteList(const BCLConversionSettings& s, const FlowCellInfo& fc) {
  ::mkdir(s.reportsDir.c_str(), 0755);
  write_fastq_list(s, fc);
  return runfold_test::ReadFile(s.reportsDir + "/fastq_list.csv");
}

TEST(FastqList, PairedDualIndexLanesMergedListsEachLaneOnceWithoutRepeats) {
  runfold_test::TempDir tmp;
  const std::string o = tmp.path();
  FlowCellInfo fc;
  SetReads(fc, "GIIG");
  // S1 is listed twice in lane 1 but appears once per lane in the expected rows, so repeated
  // entries collapse; with no_lane_splitting the lane 2 row reuses the unsplit file names.
  AddLane(fc, 1, {{"S1", 1, "", "ACGTACGT", "TTGGCCAA"}, {"S2", 2, "", "GGGGAAAA", "CCCCTTTT"},
                  {"S1", 1, "", "ACGTACGT", "TTGGCCAA"}});
  AddLane(fc, 2, {{"S1", 1, "", "ACGTACGT", "TTGGCCAA"}});
  BCLConversionSettings s = SettingsFor(o);
  s.no_lane_splitting = 1;
  ASSERT_EQ(::mkdir(s.reportsDir.c_str(), 0755), 0);
  // The stale text is longer than the new list, so the exact comparison also proves the file is
  // truncated on rewrite.
  runfold_test::WriteFile(s.reportsDir + "fastq_list.csv", "stale list of an earlier run, longer than the new one\n");
  EXPECT_EQ(WriteList(s, fc),
            std::string(kHeader) +
                "ACGTACGT.TTGGCCAA.1,S1,UnknownLibrary,1," + o + "/S1_S1_R1_001.fastq.gz," + o +
                "/S1_S1_R2_001.fastq.gz\n"
                "GGGGAAAA.CCCCTTTT.1,S2,UnknownLibrary,1," + o + "/S2_S2_R1_001.fastq.gz," + o +
                "/S2_S2_R2_001.fastq.gz\n"
                "ACGTACGT.TTGGCCAA.2,S1,UnknownLibrary,2," + o + "/S1_S1_R1_001.fastq.gz," + o +
                "/S1_S1_R2_001.fastq.gz\n");
}

TEST(FastqList, ReadGroupIdsSecondReadAndLaneRange) {
  runfold_test::TempDir tmp;
  const std::string o = tmp.path();
  FlowCellInfo fc;
  AddLane(fc, 1, {{"A", 1, "P", "", ""}});                            // no index columns
  AddLane(fc, 2, {{"B", 2, "", "TTTT", ""}, {"C", 3, "", "", ""}});   // index column, C without index
  const std::string a1 = o + "/A_S1_L001_R1_001.fastq.gz";
  const std::string a2 = o + "/A_S1_L001_R2_001.fastq.gz";
  const std::string b1 = o + "/B_S2_L002_R1_001.fastq.gz";
  const std::string c1 = o + "/C_S3_L002_R1_001.fastq.gz";
  struct Case {
    const char* reads;
    int onlyLane;
    std::string rows;
  };
  // With onlyLane -1 both lanes are listed, and with 2 only B and C. Among these layouts only
  // "GIG" fills Read2File; "GI" and "GGG" leave it empty.
  const Case cases[] = {
      {"GI", -1, "1,A,UnknownLibrary,1," + a1 + ",\nTTTT.2,B,UnknownLibrary,2," + b1 + ",\n2,C,UnknownLibrary,2," +
                     c1 + ",\n"},
      {"GGG", 2, "TTTT.2,B,UnknownLibrary,2," + b1 + ",\n2,C,UnknownLibrary,2," + c1 + ",\n"},
      {"GIG", 1, "1,A,UnknownLibrary,1," + a1 + "," + a2 + "\n"},
      {"GIG", 5, ""},  // a lane beyond the sample sheet lists nothing
  };
  for (const Case& c : cases) {
    // Only the reads change on each pass; the lanes stay as added above.
    SetReads(fc, c.reads);
    BCLConversionSettings s = SettingsFor(o);
    s.onlyLane = c.onlyLane;
    EXPECT_EQ(WriteList(s, fc), kHeader + c.rows) << c.reads << " lane " << c.onlyLane;
  }
}

TEST(FastqList, ProjectFoldersAreInThePaths) {
  runfold_test::TempDir tmp;
  const std::string o = tmp.path();
  FlowCellInfo fc;
  SetReads(fc, "G");
  AddLane(fc, 1, {{"x", 1, "proj", "AAAA", ""}});
  BCLConversionSettings s = SettingsFor(o);
  // With project subdirectories on, the sample's project becomes a folder between the output
  // directory and the file name.
  s.sampleProjectSubdirectories = true;
  EXPECT_EQ(WriteList(s, fc), std::string(kHeader) + "AAAA.1,x,UnknownLibrary,1," + o +
                                  "/proj/x_S1_L001_R1_001.fastq.gz,\n");
}

TEST(FastqList, UncreatableFileIsAnAssertion) {
  runfold_test::TempDir tmp;
  FlowCellInfo fc;
  SetReads(fc, "G");
  // Opening the list fails because Reports/ was never made; the doubled slash in the expected
  // message comes from appending "/fastq_list.csv" to a reportsDir that already ends in '/'.
  BCLConversionSettings s = SettingsFor(tmp.path());  // Reports/ does not exist
  ExpectAssertion([&] { write_fastq_list(s, fc); },
                  "rgFptr -- Could not create output file " + tmp.path() +
                      "/Reports//fastq_list.csv: No such file or directory\n");
}

}  // namespace
