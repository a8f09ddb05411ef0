/*
 * Tests the BCL output-side helpers: building the sorted FASTQ path list and sample-to-file
 * mapping for one lane and read, routing records through BCLBySampleFileWriter to a shared writer,
 * detecting duplicate paths with strset, and checking that files exist. Fatal errors are seen as a
 * thrown RunExit carrying status 1 rather than a process exit. Those tests start the customer
 * logger in a temporary folder first, then read its Errors.log after deinit to find the "ERROR: "
 * line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "infra/util/customer_log.h"
#include "tests/support/quiet_system_log.h"
#include "tests/support/test_support.h"
#include "tests/vardex_api/file_io/bcl/reports/file_writer_fixture.h"
#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"
#include "vardex_api/file_io/bcl/run_records/file_exists.h"
#include "vardex_api/file_io/bcl/reports/strset.h"
#include "vardex_api/run_exit.h"

namespace {

using file_writer_test::AddLane;
using file_writer_test::RecordingWriter;
using file_writer_test::SettingsFor;

// Registered as a global environment before any test runs; gtest takes ownership of the object, so
// it is never deleted here.
testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// True only when stat succeeds and the mode is a directory, so a missing path and a regular file
// both give false.
bool IsDirectory(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(FilepathsAndMappings, SamplesWithOneSampleIdShareTheFirstSamplesFile) {
  runfold_test::TempDir tmp;
  const std::string o = tmp.path();
  FlowCellInfo fc;
  AddLane(fc, 1, {{"S1", 1, "", "", ""}, {"S2", 2, "", "", ""}, {"S1", 1, "", "", ""}});
  std::vector<std::string> paths{"left over from an earlier read"};
  std::vector<int> mapping{7};
  // The fourth argument 0 gives R names and the fifth, 2, the read number; the leftover path and
  // the 7 are replaced, not appended to.
  create_filepaths_and_mappings(fc, SettingsFor(o), 1, 0, 2, ".fastq", paths, mapping);
  EXPECT_EQ(paths, (std::vector<std::string>{o + "/S1_S1_L001_R2_001.fastq.gz", o + "/S2_S2_L001_R2_001.fastq.gz",
                                             o + "/Undetermined_S0_L001_R2_001.fastq.gz"}));
  // The first entry is the Undetermined file's position in the sorted paths (2); then one entry
  // per sample row, so the repeated S1 row maps to 0 like the first S1.
  EXPECT_EQ(mapping, (std::vector<int>{2, 0, 1, 0}));
}

TEST(FilepathsAndMappings, PathsInByteOrderWithProjectFolders) {
  runfold_test::TempDir tmp;
  const std::string o = tmp.path();
  FlowCellInfo fc;
  AddLane(fc, 2, {{"x", 1, "a", "", ""}, {"y", 2, "B", "", ""}});
  BCLConversionSettings s = SettingsFor(o);
  s.sampleProjectSubdirectories = true;
  std::vector<std::string> paths;
  std::vector<int> mapping;
  // Project folders are created on disk as the paths are built, which the directory checks below
  // confirm.
  create_filepaths_and_mappings(fc, s, 2, 0, 1, ".fastq", paths, mapping);
  // 'B' < 'U' < 'a' in byte order.
  EXPECT_EQ(paths, (std::vector<std::string>{o + "/B/y_S2_L002_R1_001.fastq.gz",
                                             o + "/Undetermined_S0_L002_R1_001.fastq.gz",
                                             o + "/a/x_S1_L002_R1_001.fastq.gz"}));
  // Undetermined is at index 1, x (project a) goes to 2 and y (project B) to 0.
  EXPECT_EQ(mapping, (std::vector<int>{1, 2, 0}));
  EXPECT_TRUE(IsDirectory(o + "/a"));
  EXPECT_TRUE(IsDirectory(o + "/B"));
}

TEST(FilepathsAndMappings, IndexReadWithoutLaneSplittingAndLaneWithoutSamples) {
  runfold_test::TempDir tmp;
  const std::string o = tmp.path();
  FlowCellInfo fc;
  AddLane(fc, 1, {{"S1", 1, "", "ACGT", ""}});
  fc.laneCount = 3;
  // The lane tables are sized for three lanes, but only lane 1 has samples.
  fc.SizeLaneTables();
  BCLConversionSettings s = SettingsFor(o);
  s.no_lane_splitting = 1;
  // Without compression the ".fastq" extension is used as given, with no ".gz".
  s.compressFastq = false;
  std::vector<std::string> paths;
  std::vector<int> mapping;
  // A nonzero fourth argument gives I1 names; with no lane splitting the _L00n part is dropped.
  create_filepaths_and_mappings(fc, s, 1, 1, 1, ".fastq", paths, mapping);
  EXPECT_EQ(paths, (std::vector<std::string>{o + "/S1_S1_I1_001.fastq", o + "/Undetermined_S0_I1_001.fastq"}));
  EXPECT_EQ(mapping, (std::vector<int>{1, 0}));

  // A lane beyond the sample tables has only the Undetermined file.
  create_filepaths_and_mappings(fc, s, 7, 0, 1, ".fastq", paths, mapping);
  EXPECT_EQ(paths, (std::vector<std::string>{o + "/Undetermined_S0_R1_001.fastq"}));
  EXPECT_EQ(mapping, (std::vector<int>{0}));
}

TEST(BySampleFileWriter, OpensTheListOnceAndAddressesFilesFromItsFirstHandle) {
  // The writer hands out indexes starting at 5, so this writer's file i becomes index 5 + i.
  RecordingWriter writer(5);  // five files of another read are open already
  const std::vector<std::string> paths{"/o/a.fastq.gz", "/o/b.fastq.gz", "/o/c.fastq.gz"};
  BCLBySampleFileWriter fw(&writer, paths, false, FastqSeqFormat, 2);
  ASSERT_EQ(writer.added.size(), 1u);
  EXPECT_EQ(writer.added[0], paths);
  EXPECT_EQ(writer.largeFileIndexes, (std::vector<int>{2}));
  EXPECT_EQ(fw.numFiles(), 3);
  const uint8_t rec[] = {'@', 'r', '\n'};
  fw.put(0, rec, 3);
  fw.put(2, rec, 2);
  // put copies exactly len bytes: the second call writes only "@r" to file 2, which is index 7.
  EXPECT_EQ(writer.puts, (std::vector<std::pair<int, std::string>>{{5, "@r\n"}, {7, "@r"}}));
}

TEST(BySampleFileWriter, WriteNoFastqsOpensAndWritesNothing) {
  RecordingWriter writer(0);
  // The third argument true suppresses output: no list is registered and puts are dropped, yet
  // numFiles still counts both paths.
  BCLBySampleFileWriter fw(&writer, {"/o/a.fastq.gz", "/o/b.fastq.gz"}, true, FastqSeqFormat, 0);
  const uint8_t rec[] = {'x'};
  fw.put(1, rec, 1);
  EXPECT_TRUE(writer.added.empty());
  EXPECT_TRUE(writer.puts.empty());
  EXPECT_EQ(fw.numFiles(), 2);
}

TEST(BySampleFileWriter, OutputOtherThanFastqEndsTheRunWithStatusOne) {
  runfold_test::TempDir tmp;
  customer_logger_init(tmp.path().c_str());
  RecordingWriter writer(0);
  const std::string message = "Only FASTQ output format supported for BCL-conversion-only operations\n";
  // Each of these three formats is rejected in the constructor, before any file list is
  // registered.
  for (int format : {VbamSeqFormat, CBCLSeqFormat, DemuxMapFormat}) {
    try {
      BCLBySampleFileWriter fw(&writer, {"/o/a.fastq.gz"}, false, format, 0);
      ADD_FAILURE() << "no exit for format " << format;
    } catch (const RunExit& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  customer_logger_deinit();
  EXPECT_TRUE(writer.added.empty());
  EXPECT_NE(runfold_test::ReadFile(tmp.file("Errors.log")).find("ERROR: " + message), std::string::npos);
}

// Membership is by text: a returns 0 when the text is new and 1 when equal text was already added,
// whatever its address.
TEST(Strset, EqualTextsAtDifferentAddressesAreOneElement) {
  strset* set = strset_init(2);
  const std::string a = "/out/S1_S1_L001_R1_001.fastq.gz";
  const std::string sameText = a;
  const std::string other = "/out/S1_S1_L002_R1_001.fastq.gz";
  EXPECT_EQ(strset_add_or_error(set, a.c_str()), 0);
  EXPECT_EQ(strset_add_or_error(set, other.c_str()), 0);
  EXPECT_EQ(strset_add_or_error(set, sameText.c_str()), 1);
  // The empty string counts as an ordinary element: first 0, then 1.
  EXPECT_EQ(strset_add_or_error(set, ""), 0);
  EXPECT_EQ(strset_add_or_error(set, ""), 1);
  // Far more strings than it was sized for.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("s" + std::to_string(i));
  for (const std::string& s : many) EXPECT_EQ(strset_add_or_error(set, s.c_str()), 0);
  // std::string(s) builds a fresh copy at another address, so each of these finds its earlier twin
  // by content.
  for (const std::string& s : many) EXPECT_EQ(strset_add_or_error(set, std::string(s).c_str()), 1);
  strset_deinit(set);
  // Deinit of null is accepted without effect.
  strset_deinit(nullptr);
}

TEST(FileExistence, FilesDirectoriesAndTheExitingCheck) {
  runfold_test::TempDir tmp;
  const std::string file = tmp.file("present");
  runfold_test::WriteFile(file, "x");
  EXPECT_TRUE(fexists(file));
  EXPECT_TRUE(fexists(file.c_str()));
  EXPECT_FALSE(fexists(tmp.file("absent")));
  EXPECT_TRUE(direxists(tmp.path()));
  EXPECT_FALSE(direxists(file));
  EXPECT_FALSE(direxists(tmp.file("absent")));
  // A present file returns normally and writes nothing.
  file_exists_or_exit(file);

  const std::string logDir = tmp.file("logs");
  // The log folder must exist before the logger starts, since Errors.log is created inside it.
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  customer_logger_init(logDir.c_str());
  try {
    file_exists_or_exit(tmp.file("absent"));
    ADD_FAILURE() << "no exit";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(std::string(e.what()), "Expected file not found: " + tmp.file("absent") + "\n");
  }
  customer_logger_deinit();
  EXPECT_NE(runfold_test::ReadFile(logDir + "/Errors.log").find("ERROR: Expected file not found: " +
                                                                 tmp.file("absent") + "\n"),
            std::string::npos);
}

}  // namespace
