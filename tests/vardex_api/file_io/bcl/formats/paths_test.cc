// Base-call, filter and output paths; directory and file helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_records/platform_delegate_bsd.h"

namespace {

// Each bclFileFormat code has its own layout. Format 0 puts a .bcl in a per-cycle directory
// C<cycle>.1, and format 1 does the same with .gz added. Format 2 gives a per-lane file named by
// the cycle padded to four digits, with .bcl.bgzf. Format 3 gives a .cbcl named for the lane and
// surface inside the cycle directory.
TEST(BclPaths, EveryLayout) {
  // The five placeholder entries show that the call replaces the vector's contents instead of
  // appending to them.
  std::vector<std::string> p = {"a", "b", "c", "d", "e"};
  // Cycles 1 to 3 inclusive give one path per cycle, three in all.
  GenerateBCLFilePaths("/bc/", 0, "L001/", "s_1_1101.", 1, 3, 1, p);
  EXPECT_EQ(p, (std::vector<std::string>{"/bc/L001/C1.1/s_1_1101.bcl", "/bc/L001/C2.1/s_1_1101.bcl",
                                         "/bc/L001/C3.1/s_1_1101.bcl"}));
  GenerateBCLFilePaths("/bc/", 1, "L001/", "s_1_1101.", 1, 1, 1, p);
  EXPECT_EQ(p, (std::vector<std::string>{"/bc/L001/C1.1/s_1_1101.bcl.gz"}));
  // Format 2 takes no tile prefix, so cycle 7 becomes 0007 and cycle 151 becomes 0151.
  GenerateBCLFilePaths("/bc/", 2, "L001/", nullptr, 7, 7, 1, p);
  EXPECT_EQ(p[0], "/bc/L001/0007.bcl.bgzf");
  GenerateBCLFilePaths("/bc/", 2, "L001/", nullptr, 151, 151, 1, p);
  EXPECT_EQ(p[0], "/bc/L001/0151.bcl.bgzf");
  GenerateBCLFilePaths("/bc/", 3, "L003/", nullptr, 25, 25, 2, p);
  EXPECT_EQ(p[0], "/bc/L003/C25.1/L003_2.cbcl");
  // A start cycle past the end cycle (1 to 0) leaves the vector empty rather than holding the
  // previous path.
  GenerateBCLFilePaths("/bc/", 3, "L003/", nullptr, 1, 0, 2, p);
  EXPECT_TRUE(p.empty());
  // Stderr is captured so the error line printed before the assertion fires can be checked; rfind
  // with position 0 tests that the output begins with it.
  testing::internal::CaptureStderr();
  ExpectAssertion([&] { GenerateBCLFilePaths("/bc/", -1, "L001/", nullptr, 1, 2, 1, p); }, "false -- ");
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ERROR: Invalid bclFileFormat value in GenerateBCLFilePaths() (-1)\n", 0),
            0u);
  // The arguments 1, 1, 2, 5 give the prefix s_1_1205., and the same four numbers give the filter
  // file s_1_1205.filter inside lane directory L001.
  EXPECT_EQ(bcl_tile_prefix(1, 1, 2, 5), "s_1_1205.");
  std::string path;
  ProduceFilterFilePath("/bc/", 1, 1, 2, 5, path);
  EXPECT_EQ(path, "/bc/L001/s_1_1205.filter");
  // The per-lane filter and BCI names carry only the lane number, s_3, with no tile part.
  ProduceFilterFilePath_Fendra("/bc/", 3, path);
  EXPECT_EQ(path, "/bc/L003/s_3.filter");
  ProducerLaneBCIFilePath_Fendra("/bc/", 3, path);
  EXPECT_EQ(path, "/bc/L003/s_3.bci");
}

// An index flag of 1 turns the read letter R into I, and a non-zero noLaneSplit drops the _L001
// part. A sample goes into a project subdirectory only when projects are on and a project name is
// given, while the Undetermined file stays at the top either way.
TEST(OutputPaths, NamesProjectsAndUndetermined) {
  runfold_test::TempDir dir;
  const std::string out = dir.path();
  struct Case {
    int index, read, noLaneSplit;
    bool projects;
    std::vector<std::string> projectList;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 1, 0, false, {}, {out + "/Undetermined_S0_L001_R1_001.fastq.gz", out + "/MySample_S1_L001_R1_001.fastq.gz"}},
      {0, 1, 1, false, {}, {out + "/Undetermined_S0_R1_001.fastq.gz", out + "/MySample_S1_R1_001.fastq.gz"}},
      {1, 2, 0, false, {}, {out + "/Undetermined_S0_L001_I2_001.fastq.gz", out + "/MySample_S1_L001_I2_001.fastq.gz"}},
      {0, 1, 0, true, {"ProjA"},
       {out + "/Undetermined_S0_L001_R1_001.fastq.gz", out + "/ProjA/MySample_S1_L001_R1_001.fastq.gz"}},
      {0, 1, 0, true, {}, {out + "/Undetermined_S0_L001_R1_001.fastq.gz", out + "/MySample_S1_L001_R1_001.fastq.gz"}},
  };
  // Each case starts from an empty vector; entry 0 of the result is the Undetermined file and
  // entry 1 the sample.
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    ProduceFilepathPerSample(out, ".gz", ".fastq", c.index, c.read, 1, {1}, {"MySample"}, c.projectList, paths, 1,
                             true, c.projects, c.noLaneSplit);
    EXPECT_EQ(paths, c.expected);
  }
  // The ProjA directory exists after the loop, so the call creates project directories on disk as
  // well as naming them.
  struct stat st;
  EXPECT_EQ(stat((out + "/ProjA").c_str(), &st), 0);
  std::vector<std::string> paths;
  ProduceFilepathPerSample(out, ".gz", ".fastq", 0, 1, 1, {}, {}, {}, paths, 1, true, false, 0);
  EXPECT_EQ(paths.size(), 1u);
  // A project path whose parent is missing cannot be made. The assertion accepts a failed mkdir
  // only when errno is EEXIST, and the message quotes the directory with its trailing slash.
  ExpectAssertion(
      [&] {
        ProduceFilepathPerSample(out, ".gz", ".fastq", 0, 1, 1, {1}, {"S"}, {"no/such"}, paths, 1, true, true, 0);
      },
      "errno == EEXIST -- Could not create output subdirectory '" + out + "/no/such/'");
}

// sampleIDsByLane is indexed by lane number, so slot 0 is unused. Each lane listing the sample
// gives one pair of directory and lane, and the vector's earlier contents are dropped.
TEST(SampleSubdirs, LanesHoldingTheSample) {
  BCLConversionSettings s;
  s.inputDir = "/in";
  s.subdirsBasedOnSampleId = "X";
  FlowCellInfo fc;
  fc.sampleIDsByLane = {{}, {"X"}, {"Y"}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {"X"}};
  std::vector<std::pair<std::string, int>> sub = {{"old", 0}};
  SubDirsForSampleSubdir(s, fc, sub);
  // Lane 12 gives X_L0012 because the lane number is written after a fixed L00, not padded to
  // three digits.
  EXPECT_EQ(sub, (std::vector<std::pair<std::string, int>>{{"/in/X_L001", 1}, {"/in/X_L0012", 12}}));
  s.onlyLane = 2;
  SubDirsForSampleSubdir(s, fc, sub);
  EXPECT_TRUE(sub.empty());
}

TEST(FileHelpers, MkdirWriteAndPlatform) {
  runfold_test::TempDir dir;
  EXPECT_TRUE(mkdir_checked(dir.file("d")));
  // A directory that already exists gives false rather than an assertion, while a missing parent
  // asserts.
  EXPECT_FALSE(mkdir_checked(dir.file("d")));
  ExpectAssertion([&] { (void)mkdir_checked(dir.file("x/y")); },
                  "errno == EEXIST -- Could not create output subdirectory '" + dir.file("x/y") + "'");
  EXPECT_EQ(write_new_file(dir.file("f").c_str(), "hello", 5), 0);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("f")), "hello");
  // An existing file is truncated and rewritten, here with zero bytes.
  EXPECT_EQ(write_new_file(dir.file("f").c_str(), "", 0), 0);
  EXPECT_EQ(runfold_test::ReadFile(dir.file("f")), "");
  testing::internal::CaptureStderr();
  ExpectAssertion([&] { (void)write_new_file(dir.file("x/f").c_str(), "a", 1); }, "false -- ");
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "ERROR: Could not write to new file '" + dir.file("x/f") + "': No such file or directory\n", 0),
            0u);
  // 12 is log2 of a 4096-byte page on the test host.
  EXPECT_EQ(platform::log2_of_page_size(), 12);
  EXPECT_TRUE(platform::file_exists(dir.file("f")));
  EXPECT_EQ(platform::resize_file(dir.file("f"), 100), 0);
  EXPECT_EQ(platform::file_size(dir.file("f")), 100u);
  // file_size_if_exists gives 0 for a missing file, where file_size asserts.
  EXPECT_EQ(platform::file_size_if_exists(dir.file("none")), 0u);
  ExpectAssertion([&] { (void)platform::file_size(dir.file("none")); }, "err == 0 -- ");
}

}  // namespace
