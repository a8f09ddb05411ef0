// make_run_folder and runfold together: the command line of the maker, the
// same seed giving the same folder, and the same calls written in all four
// base-call layouts converting to the same reads (sequence and quality of
// every record, in file and order), with every passing cluster written once.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_run.h"
#include "support/test_support.h"

namespace {

namespace fs = boost::filesystem;
using runfold_test::ReadFile;
using runfold_test::TempDir;

using runfold_e2e::Gunzip;
using runfold_e2e::Result;
using runfold_e2e::RunProgram;

const std::string kMaker = runfold_e2e::BinaryDir() + "/bench/run_folder_maker/make_run_folder";
const std::string kRunfold = runfold_e2e::RunfoldBinary();

// Lines 2 to 4 of every record (the read name holds the cluster position,
// which the layouts store in different position files).
std::string ReadsWithoutNames(const std::string& fastq) {
  std::istringstream in(fastq);
  std::string line, out;
  for (size_t i = 0; std::getline(in, line); ++i)
    if (i % 4 != 0) out += line + "\n";
  return out;
}

// Every file below dir, by path relative to dir, with its content.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    if (fs::is_regular_file(it->path()))
      files[fs::relative(it->path(), dir).string()] = ReadFile(it->path().string());
  return files;
}

const std::vector<std::string> kSmallRun = {
    "--surfaces", "2",         "--tiles-per-swath", "2", "--clusters", "300",
    "--reads",    "25+8+8+25", "--samples",         "3", "--seed",     "7"};

std::vector<std::string> MakerArgs(const std::string& out, const std::string& layout) {
  std::vector<std::string> args = {"--output", out, "--layout", layout, "--threads", "2"};
  args.insert(args.end(), kSmallRun.begin(), kSmallRun.end());
  return args;
}

TEST(RunFolderMaker, CommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const std::string out = dir.file("run");
  const std::vector<Case> cases = {
      {{}, 2, "make_run_folder: --output is required"},
      {{"--output", out, "--reads", "151+x+151"}, 2, "make_run_folder: bad read list '151+x+151'"},
      {{"--output", out, "--reads", "151++151"}, 2, "make_run_folder: bad read list '151++151'"},
      {{"--output", out, "--layout", "cbcl2"}, 2, "make_run_folder: unknown layout 'cbcl2'"},
      {{"--output", out, "--clusters", "0"}, 2, "make_run_folder: bad value '0' for --clusters"},
      {{"--output", out, "--lanes"}, 2, "make_run_folder: missing value for --lanes"},
      {{"--output", out, "--tiles", "8"}, 2, "make_run_folder: unknown option --tiles"},
      {{"--output", out, "--reads", "51+51", "--samples", "2"},
       1,
       "make_run_folder: more than one sample needs an index read"},
      {{"--output", out, "--reads", "51+I3+51", "--samples", "90"},
       1,
       "make_run_folder: index reads too short for 90 samples"},
      {{"--output", out, "--surfaces", "3"}, 1, "make_run_folder: run dimensions out of range"},
  };
  for (const Case& c : cases) {
    const Result r = RunProgram(kMaker, c.args, dir.file("log.txt"));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
  }
  // With an I the marked reads are the index reads: one 8-cycle index read.
  const Result r =
      RunProgram(kMaker, {"--output", out, "--reads", "30+I8+30", "--samples", "2"}, dir.file("log.txt"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string sheet = ReadFile(out + "/SampleSheet.csv");
  EXPECT_NE(sheet.find("Read1Cycles,30\nIndex1Cycles,8\nRead2Cycles,30\n"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("Sample_ID,index\n"), std::string::npos) << sheet;
}

TEST(RunFolderMaker, SameSeedSameFolder) {
  TempDir dir;
  for (const char* name : {"a", "b"})
    ASSERT_EQ(RunProgram(kMaker, MakerArgs(dir.file(name), "cbcl"), dir.file("log.txt")).status, 0);
  EXPECT_EQ(Tree(dir.file("a")), Tree(dir.file("b")));
}

// Per shape (four-digit tiles, five-digit tiles with sections, two lanes
// with config.xml), every layout gives the same reads.
TEST(RunFolderMaker, EveryLayoutConvertsToTheSameReads) {
  std::map<std::string, std::map<std::string, std::string>> references;  // shape -> FASTQ file -> reads without names
  struct Shape {
    const char* name;
    std::vector<std::string> args;
    size_t files;  // 3 samples and Undetermined, R1 and R2, per lane
  };
  const std::vector<Shape> shapes = {{"four-digit tiles", {}, 8u},
                                     {"five-digit tiles", {"--sections", "2"}, 8u},
                                     {"config.xml, two lanes", {"--lanes", "2", "--config-xml", "1"}, 16u}};
  for (const Shape& shape : shapes) {
    for (const std::string layout : {"cbcl", "bcl", "bcl.gz", "bgzf"}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + layout);
      TempDir dir;
      std::map<std::string, std::string>& reference = references[shape.name];
      const std::string run = dir.file("run_" + layout), out = dir.file("out_" + layout);
      std::vector<std::string> args = MakerArgs(run, layout);
      args.insert(args.end(), shape.args.begin(), shape.args.end());
      const Result made = RunProgram(kMaker, args, dir.file("log.txt"));
      ASSERT_EQ(made.status, 0) << made.output;
      const Result conv =
          RunProgram(kRunfold, {"--bcl-input-directory", run, "--output-directory", out}, dir.file("log.txt"));
      ASSERT_EQ(conv.status, 0) << conv.output;

      int64_t passing = 0;
      for (fs::recursive_directory_iterator it(run + "/Data/Intensities/BaseCalls"), end; it != end; ++it)
        if (it->path().extension() == ".filter") {
          const std::string flags = ReadFile(it->path().string());
          for (size_t i = 12; i < flags.size(); ++i) passing += flags[i] & 1;
        }
      std::map<std::string, std::string> reads;
      int64_t records = 0;
      for (fs::directory_iterator it(out), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.size() < 9 || name.compare(name.size() - 9, 9, ".fastq.gz") != 0) continue;
        reads[name] = ReadsWithoutNames(Gunzip(it->path().string()));
        if (name.find("_R1_") != std::string::npos)
          records += static_cast<int64_t>(std::count(reads[name].begin(), reads[name].end(), '\n') / 3);
      }
      EXPECT_EQ(records, passing);
      EXPECT_EQ(reads.size(), shape.files);
      for (const auto& f : reads) EXPECT_FALSE(f.second.empty()) << f.first;
      if (reference.empty())
        reference = reads;
      else
        EXPECT_TRUE(reads == reference);
    }
  }
}

}  // namespace
