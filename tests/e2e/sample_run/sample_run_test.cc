// Converts the bundled sample run (what scripts/run-sample.sh does) with the
// built runfold binary and checks the output tree: every sample's FASTQ files,
// the reports, the logs and the completion marker, that every passing cluster
// is written exactly once, and that the per-sample counts of
// Demultiplex_Stats.csv agree with the records in the files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_run.h"
#include "support/test_support.h"

namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;

const std::string kRun = RUNFOLD_SAMPLE_RUN;
const std::vector<std::string> kSamples = {"Sample1", "Sample2", "Sample3", "Sample4"};
constexpr size_t kReadLength = 51;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int RunRunfold(const std::vector<std::string>& args, const std::string& logPath) {
  return runfold_e2e::RunProgram(runfold_e2e::RunfoldBinary(), args, logPath).status;
}

using runfold_e2e::Gunzip;

// Number of well-formed records of the given sequence length; -1 on the
// first malformed one.
int64_t CountRecords(const std::string& fastq, size_t length) {
  std::istringstream in(fastq);
  std::string name, seq, plus, qual;
  int64_t n = 0;
  while (std::getline(in, name)) {
    if (!std::getline(in, seq) || !std::getline(in, plus) || !std::getline(in, qual)) return -1;
    if (name.empty() || name[0] != '@' || plus != "+" || seq.size() != length || qual.size() != length)
      return -1;
    if (seq.find_first_not_of("ACGTN") != std::string::npos) return -1;
    ++n;
  }
  return n;
}

// Passing clusters of a filter file: 12-byte header, then one flag byte per
// cluster with bit 0 set for a pass.
int64_t PassingClusters(const std::string& path) {
  const std::string bytes = ReadFile(path);
  int64_t n = 0;
  for (size_t i = 12; i < bytes.size(); ++i) n += bytes[i] & 1;
  return n;
}

std::string FastqPath(const std::string& out, const std::string& name, int number, int read) {
  return out + "/" + name + "_S" + std::to_string(number) + "_L001_R" + std::to_string(read) +
         "_001.fastq.gz";
}

class SampleRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_scratch = std::make_unique<TempDir>();
    s_out = s_scratch->file("out");
    s_status =
        RunRunfold({"--bcl-input-directory", kRun, "--output-directory", s_out}, s_scratch->file("log.txt"));
  }
  static void TearDownTestSuite() { s_scratch.reset(); }
  void SetUp() override { ASSERT_EQ(s_status, 0) << ReadFile(s_scratch->file("log.txt")); }

  static std::unique_ptr<TempDir> s_scratch;
  static std::string s_out;
  static int s_status;
};

std::unique_ptr<TempDir> SampleRunTest::s_scratch;
std::string SampleRunTest::s_out;
int SampleRunTest::s_status = -1;

TEST_F(SampleRunTest, WritesEveryFastqReportLogAndTheMarker) {
  std::vector<std::string> expected;
  for (int read = 1; read <= 2; ++read) {
    expected.push_back(FastqPath(s_out, "Undetermined", 0, read));
    for (size_t k = 0; k < kSamples.size(); ++k)
      expected.push_back(FastqPath(s_out, kSamples[k], static_cast<int>(k + 1), read));
  }
  for (const char* report : {"fastq_list.csv", "Demultiplex_Stats.csv", "Quality_Metrics.csv",
                             "Adapter_Metrics.csv", "Index_Hopping_Counts.csv", "Top_Unknown_Barcodes.csv",
                             "IndexMetricsOut.bin", "SampleSheet.csv", "RunInfo.xml"})
    expected.push_back(s_out + "/Reports/" + report);
  for (const char* log : {"Errors.log", "Warnings.log", "Info.log", "FastqComplete.txt"})
    expected.push_back(s_out + "/Logs/" + log);
  for (const std::string& path : expected) EXPECT_TRUE(Exists(path)) << path;

  const std::string marker = ReadFile(s_out + "/Logs/FastqComplete.txt");
  EXPECT_EQ(marker.rfind("runfold Version ", 0), 0u) << marker;
  EXPECT_NE(marker.find(",Fastq generation complete\n"), std::string::npos) << marker;
}

TEST_F(SampleRunTest, EveryPassingClusterIsWrittenOnceAndTheStatsAgree) {
  const std::string baseCalls = kRun + "/Data/Intensities/BaseCalls/L001/";
  const int64_t passing =
      PassingClusters(baseCalls + "s_1_1101.filter") + PassingClusters(baseCalls + "s_1_1102.filter");
  ASSERT_GT(passing, 0);

  std::map<std::string, int64_t> records;  // sample -> records of R1
  int64_t total = 0;
  std::vector<std::pair<std::string, int>> files = {{"Undetermined", 0}};
  for (size_t k = 0; k < kSamples.size(); ++k) files.emplace_back(kSamples[k], static_cast<int>(k + 1));
  for (const auto& f : files) {
    const int64_t r1 = CountRecords(Gunzip(FastqPath(s_out, f.first, f.second, 1)), kReadLength);
    const int64_t r2 = CountRecords(Gunzip(FastqPath(s_out, f.first, f.second, 2)), kReadLength);
    EXPECT_GE(r1, 0) << f.first << " R1 has a malformed record";
    EXPECT_EQ(r1, r2) << f.first;
    records[f.first] = r1;
    total += r1;
  }
  EXPECT_EQ(total, passing);
  // Most clusters of the sample carry a sample's indexes.
  for (const std::string& s : kSamples) EXPECT_GT(records[s], 0) << s;

  // Demultiplex_Stats.csv: Lane,SampleID,Index,# Reads,...
  std::istringstream stats(ReadFile(s_out + "/Reports/Demultiplex_Stats.csv"));
  std::string line;
  std::getline(stats, line);
  std::map<std::string, int64_t> reported;
  while (std::getline(stats, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 4u) << line;
    reported[cells[1]] = std::stoll(cells[3]);
  }
  EXPECT_EQ(reported, records);
}


// A cycle reader that cannot start (no thread, no memory) is a failure of
// the run, not a missing file: the run ends with the start's error and a
// non-zero status, writes no no-calls in place of the cycle and leaves no
// completion marker, without --strict-mode too.
TEST(SampleRunWithoutReaderThreads, FailsWithTheStartError) {
  TempDir dir;
  const std::string out = dir.file("out");
  const runfold_e2e::Result r =
      runfold_e2e::RunProgram(runfold_e2e::BinaryDir() + "/tests/e2e/sample_run/runfold_no_reader_threads",
                              {"--bcl-input-directory", kRun, "--output-directory", out}, dir.file("log.txt"));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Could not start reading " + kRun), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Resource temporarily unavailable"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("no-calls used"), std::string::npos) << r.output;
  EXPECT_FALSE(Exists(out + "/Logs/FastqComplete.txt"));
}

}  // namespace
