// Hostile and unlucky input end to end: run-folder files that are named pipes
// or devices, endless or huge text inputs, absurd RunInfo.xml dimensions, a
// sample sheet of a hundred thousand rows, files that exist but cannot be
// read, and command lines with stray words, empty values or malformed
// numbers. Each case damages a valid small run folder made inside the test
// and runs the built binary under a time and a memory limit: the run must end
// by itself with its exit status and the message naming the file, field or
// option, leave no completion marker when it fails, and write nothing large.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

using runfold_acceptance::RunOptions;
using runfold_acceptance::RunResult;
using runfold_acceptance::RunRunfold;
using runfold_test::GeneratedRun;
using runfold_test::RunFolderDesc;
using runfold_test::TempDir;

// Generous bounds: a small run takes well under a second and 200 MB; the
// faults these cases guard against hang for good or grow to gigabytes.
constexpr int kTimeLimitSeconds = 60;
constexpr long long kMemoryLimit = 2LL << 30;
// A failed run writes its logs and copies of the text inputs, nothing more.
constexpr uintmax_t kFailedOutputLimit = 8 << 20;
constexpr int kLargeSheetIndexLength = 10;
// What the usage text starts with.
constexpr char kUsage[] = "Run BCL Conversion (BCL directory to *.fastq.gz)";

void Replace(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = runfold_test::ReadFile(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  runfold_test::WriteFile(path, text);
}

// Puts a named pipe where a file was; nobody ever writes to it.
void MakeFifo(const std::string& path) {
  boost::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// A sparse file of `bytes` bytes: huge to the converter, nothing on disk.
void MakeHugeFile(const std::string& path, off_t bytes) {
  runfold_test::WriteFile(path, "x");
  ASSERT_EQ(truncate(path.c_str(), bytes), 0) << path;
}

// A link that points at itself: the path exists, yet no open of it can
// succeed, not even for root (ELOOP).
void MakeLinkLoop(const std::string& path) {
  boost::filesystem::remove(path);
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0) << path;
}

void CbclShape(RunFolderDesc& d) {
  d.layout = CbclBCLFileFormat;
  d.positionFormat = 2;
  d.clusterCounts = {60};
}

void TwoLaneShape(RunFolderDesc& d) {
  d.lanes = 2;
  d.clusterCounts = {60, 60};
}

void BgzfShape(RunFolderDesc& d) {
  d.layout = AggregatedBgzfBCLFileFormat;
  d.positionFormat = 2;
  d.clusterCounts = {60};
}

// A version-2 sheet of `rows` samples with unique dual indexes of 10 bases
// (every index 1 and every index 2 distinct, as on unique-dual-index
// plates); `duplicateLast` repeats the first pair in the last row.
std::string LargeSheet(int rows, bool duplicateLast) {
  auto bases = [](int value) {
    std::string s;
    for (int i = 0; i < kLargeSheetIndexLength; ++i, value /= 4) s += "ACGT"[value % 4];
    return s;
  };
  std::string text = "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,20\nRead2Cycles,20\nIndex1Cycles,10\n"
                     "Index2Cycles,10\n[Runfold_Settings]\nBarcodeMismatchesIndex1,0\nBarcodeMismatchesIndex2,0\n"
                     "[Runfold_Data]\nSample_ID,index,index2\n";
  for (int i = 0; i < rows; ++i) {
    const int pair = duplicateLast && i == rows - 1 ? 0 : i;
    text += "Sample" + std::to_string(i) + "," + bases(pair) + "," + bases(pair + rows) + "\n";
  }
  return text;
}

void TenBaseIndexes(RunFolderDesc& d) {
  d.reads = {{20, false}, {kLargeSheetIndexLength, true}, {kLargeSheetIndexLength, true}, {20, false}};
  d.samples = {{"S1", "ACGTACGTAC", "TTGACATTGA", 0, "", {}}};
}

struct Outcome {
  int status = 1;
  std::vector<std::string> messages;  // each must appear on standard error
  bool usage = false;                 // the usage text must be printed
};

struct HostileCase {
  const char* name;
  std::function<void(RunFolderDesc&)> shape;  // null keeps the small dual-index run
  // Damages the written run folder and edits the command line (which holds
  // --bcl-input-directory and --output-directory); returns what the run
  // must show.
  std::function<Outcome(const GeneratedRun&, const TempDir&, std::vector<std::string>&)> damage;
};

std::vector<HostileCase> Cases() {
  using Args = std::vector<std::string>;
  return {
      // ---- Inputs that are not regular files, or never end.
      {"bcl_file_is_fifo", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/C3.1/s_1_1101.bcl";
         MakeFifo(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"cbcl_file_is_fifo", CbclShape,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/C4.1/L001_1.cbcl";
         MakeFifo(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"bgzf_file_is_fifo", BgzfShape,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/0004.bcl.bgzf";
         MakeFifo(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"bci_file_is_fifo", BgzfShape,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1.bci";
         MakeFifo(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"filter_file_is_fifo", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1_1102.filter";
         MakeFifo(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"positions_file_is_fifo", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.intensitiesDir + "L001/s_1_1101.locs";
         MakeFifo(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"base_call_file_is_directory", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/C2.1/s_1_1102.bcl";
         boost::filesystem::remove(p);
         boost::filesystem::create_directory(p);
         return Outcome{1, {"Input file " + p + " is not a regular file"}};
       }},
      {"sample_sheet_is_dev_zero", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--sample-sheet", "/dev/zero"});
         return Outcome{1, {"Sample sheet file /dev/zero is not a regular file"}};
       }},
      {"sample_sheet_is_fifo", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         MakeFifo(run.root + "/SampleSheet.csv");
         return Outcome{1, {"Sample sheet file " + run.root + "/SampleSheet.csv is not a regular file"}};
       }},
      {"sample_sheet_huge", nullptr,
       [](const GeneratedRun&, const TempDir& dir, Args& args) {
         MakeHugeFile(dir.file("huge.csv"), off_t{4} << 30);
         args.insert(args.end(), {"--sample-sheet", dir.file("huge.csv")});
         return Outcome{1, {"Sample sheet file " + dir.file("huge.csv") + " is too large (4294967296 bytes;"}};
       }},
      {"run_info_is_dev_zero", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--run-info", "/dev/zero"});
         return Outcome{1, {"RunInfo.xml file /dev/zero is not a regular file"}};
       }},
      {"run_info_huge", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         MakeHugeFile(run.root + "/RunInfo.xml", off_t{1} << 40);
         return Outcome{1, {"RunInfo.xml file " + run.root + "/RunInfo.xml is too large (1099511627776 bytes;"}};
       }},
      {"config_xml_is_fifo", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         MakeFifo(run.fc.baseCallsDir + "config.xml");
         return Outcome{1, {"config.xml file " + run.fc.baseCallsDir + "config.xml is not a regular file"}};
       }},
      // ---- Absurd RunInfo.xml dimensions.
      {"num_cycles_ten_million", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         Replace(run.root + "/RunInfo.xml", "NumCycles=\"20\"", "NumCycles=\"10000000\"");
         return Outcome{1, {"In RunInfo.xml file: 'NumCycles' value 10000000 of read 1 is not supported"}};
       }},
      {"num_cycles_billion", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         Replace(run.root + "/RunInfo.xml", "NumCycles=\"6\"", "NumCycles=\"1000000000\"");
         return Outcome{1, {"In RunInfo.xml file: 'NumCycles' value 1000000000 of read 2 is not supported"}};
       }},
      {"num_cycles_adding_up", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.root + "/RunInfo.xml";
         Replace(p, "NumCycles=\"20\"", "NumCycles=\"1100\"");
         Replace(p, "NumCycles=\"20\"", "NumCycles=\"1100\"");
         return Outcome{1, {"In RunInfo.xml file: the 'NumCycles' values of the reads add up to 2212 cycles, more than "
                            "the 2048 supported"}};
       }},
      {"lane_count_zero", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         Replace(run.root + "/RunInfo.xml", "LaneCount=\"1\"", "LaneCount=\"0\"");
         return Outcome{1, {"In RunInfo.xml file: 'LaneCount' value 0 is not supported (it must lie between 1 and 999)"}};
       }},
      {"lane_count_not_a_number", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         Replace(run.root + "/RunInfo.xml", "LaneCount=\"1\"", "LaneCount=\"one\"");
         return Outcome{1, {"In RunInfo.xml file: 'LaneCount' value 'one' is not a whole number"}};
       }},
      {"lane_count_beyond_lane_folders", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         Replace(run.root + "/RunInfo.xml", "LaneCount=\"1\"", "LaneCount=\"999\"");
         // The remedy names the lanes that can be converted.
         return Outcome{1, {"In RunInfo.xml file: 'LaneCount' value 999 does not match the run folder: lane 2 has no "
                            "folder " + run.fc.baseCallsDir + "L002. To convert the lanes that are there, run once "
                            "per lane with --bcl-only-lane <lane> (lanes with a folder: 1)\n"}};
       }},
      {"lane_folder_missing", TwoLaneShape,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         boost::filesystem::remove_all(run.fc.baseCallsDir + "L001");
         return Outcome{1, {"In RunInfo.xml file: 'LaneCount' value 2 does not match the run folder: lane 1 has no "
                            "folder " + run.fc.baseCallsDir + "L001. To convert the lanes that are there, run once "
                            "per lane with --bcl-only-lane <lane> (lanes with a folder: 2)\n"}};
       }},
      {"tile_count_beyond_files", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.root + "/RunInfo.xml";
         Replace(p, "SurfaceCount=\"1\"", "SurfaceCount=\"9\"");
         Replace(p, "SwathCount=\"1\"", "SwathCount=\"9\"");
         Replace(p, "TileCount=\"2\"", "TileCount=\"99\"");
         return Outcome{0, {}};
       }},
      // ---- Sample sheets of many rows validate in near-linear time.
      {"sample_sheet_of_100000_rows", TenBaseIndexes,
       [](const GeneratedRun& run, const TempDir&, Args& args) {
         runfold_test::WriteFile(run.root + "/SampleSheet.csv", LargeSheet(100000, false));
         args.insert(args.end(), {"--bcl-validate-sample-sheet-only", "true"});
         return Outcome{0, {}};
       }},
      {"sample_sheet_of_100000_rows_one_pair_twice", TenBaseIndexes,
       [](const GeneratedRun& run, const TempDir&, Args& args) {
         runfold_test::WriteFile(run.root + "/SampleSheet.csv", LargeSheet(100000, true));
         args.insert(args.end(), {"--bcl-validate-sample-sheet-only", "true"});
         return Outcome{1, {"Sample Sheet Error: Multiple entries with identical indices AAAAAAAAAA and AAGGGCAGCA in "
                            "lane 1"}};
       }},
      // ---- Messages that name the file, the field or the option.
      // A lane's filter file whose count was rewritten to match its shorter
      // length: whole in itself, short against the lane's tile index.
      {"lane_filter_short_in_strict_mode",
       [](RunFolderDesc& d) {
         BgzfShape(d);
         d.positionFormat = 3;
       },
       [](const GeneratedRun& run, const TempDir&, Args& args) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1.filter";
         runfold_test::WriteFile(p, runfold_test::EncodeFilter(std::vector<uint8_t>(30, 1)));
         args.insert(args.end(), {"--strict-mode", "true"});
         return Outcome{1, {"ERROR: Filter file holds 30 clusters where the tile index " + run.fc.baseCallsDir +
                            "L001/s_1.bci lists 120 for the lane '" + p + "': aborting operation"}};
       }},
      {"lane_filter_short", BgzfShape,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1.filter";
         runfold_test::WriteFile(p, runfold_test::EncodeFilter(std::vector<uint8_t>(30, 1)));
         // The run's only lane is skipped, so no tile is converted: a failed run.
         return Outcome{1, {"WARNING: Filter file holds 30 clusters where the tile index " + run.fc.baseCallsDir +
                                "L001/s_1.bci lists 120 for the lane '" + p + "': lane will be skipped",
                            "ERROR: No tile of the run could be converted"}};
       }},
      // Per-tile filter files that are whole but list no cluster, against
      // base-call files that hold some: every cycle is refused, no tile is
      // converted, and the run says so (once an internal assertion).
      {"tile_filters_empty", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         for (const char* tile : {"1101", "1102"}) {
           runfold_test::WriteFile(run.fc.baseCallsDir + "L001/s_1_" + tile + ".filter",
                                   runfold_test::EncodeFilter({}));
         }
         return Outcome{1, {"ERROR: No tile of the run could be converted"}};
       }},
      {"sample_sheet_cannot_be_read", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         MakeLinkLoop(run.root + "/SampleSheet.csv");
         return Outcome{1, {"Sample sheet file " + run.root + "/SampleSheet.csv cannot be read: Too many levels of "
                            "symbolic links"}};
       }},
      {"run_info_cannot_be_read", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         MakeLinkLoop(run.root + "/RunInfo.xml");
         return Outcome{1, {"RunInfo.xml file " + run.root + "/RunInfo.xml cannot be read: Too many levels of "
                            "symbolic links"}};
       }},
      {"bcl_file_cannot_be_read_in_strict_mode", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args& args) {
         const std::string p = run.fc.baseCallsDir + "L001/C3.1/s_1_1101.bcl";
         MakeLinkLoop(p);
         args.insert(args.end(), {"--strict-mode", "true"});
         return Outcome{1, {"File '" + p + "' cannot be read (Too many levels of symbolic links): aborting operation"}};
       }},
      {"filter_file_cannot_be_read", nullptr,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1_1102.filter";
         MakeLinkLoop(p);
         return Outcome{0, {"File '" + p + "' cannot be read (Too many levels of symbolic links): tile will be skipped"}};
       }},
      {"bci_file_cannot_be_read", BgzfShape,
       [](const GeneratedRun& run, const TempDir&, Args&) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1.bci";
         MakeLinkLoop(p);
         return Outcome{1, {"File '" + p + "' cannot be read (Too many levels of symbolic links): lane will be skipped",
                            "ERROR: No tile of the run could be converted"}};
       }},
      {"only_lane_not_a_number", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--bcl-only-lane", "abc"});
         return Outcome{1, {"ERROR: the value 'abc' of option '--bcl-only-lane' is not a whole number"}, true};
       }},
      {"only_lane_out_of_range", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--bcl-only-lane", "99999999999999"});
         return Outcome{1, {"ERROR: the value '99999999999999' of option '--bcl-only-lane' is out of range"}, true};
       }},
      {"threads_not_a_number", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--bcl-num-conversion-threads", "x"});
         return Outcome{1, {"ERROR: the value 'x' of option '--bcl-num-conversion-threads' is not a whole number"},
                        true};
       }},
      {"threads_in_hex", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--bcl-num-compression-threads", "0x2"});
         return Outcome{1, {"ERROR: the value '0x2' of option '--bcl-num-compression-threads' is not a whole number"},
                        true};
       }},
      // ---- Command lines that would silently do something else.
      {"stray_word_after_tiles", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--tiles", "s_1_1101", "s_1_1102"});
         return Outcome{1, {"ERROR: unexpected argument 's_1_1102' (every option takes one value)"}, true};
       }},
      {"empty_sample_sheet_value", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--sample-sheet", ""});
         return Outcome{1, {"ERROR: option '--sample-sheet' has an empty value"}, true};
       }},
      {"empty_run_info_value", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--run-info", ""});
         return Outcome{1, {"ERROR: option '--run-info' has an empty value"}, true};
       }},
      {"empty_tiles_value", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--tiles", ""});
         return Outcome{1, {"ERROR: option '--tiles' has an empty value"}, true};
       }},
      {"empty_only_lane_value", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.end(), {"--bcl-only-lane", ""});
         return Outcome{1, {"ERROR: option '--bcl-only-lane' has an empty value"}, true};
       }},
      {"help_with_a_conversion", nullptr,
       [](const GeneratedRun&, const TempDir&, Args& args) {
         args.insert(args.begin(), "--help");
         return Outcome{1, {}, true};
       }},
  };
}

uintmax_t BytesBelow(const std::string& dir) {
  uintmax_t total = 0;
  boost::system::error_code ec;
  for (boost::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (boost::filesystem::is_regular_file(it->symlink_status())) total += boost::filesystem::file_size(it->path());
  }
  return total;
}

class HostileInput : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileInput, EndsWithItsMessageWithinBounds) {
  const HostileCase c = Cases()[GetParam()];
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(11);
  if (c.shape) c.shape(desc);
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
  const std::string out = dir.file("out");
  std::vector<std::string> args = {"--bcl-input-directory", run.root, "--output-directory", out};
  const Outcome want = c.damage(run, dir, args);
  RunOptions limits;
  limits.timeoutSeconds = kTimeLimitSeconds;
  limits.memoryLimit = kMemoryLimit;
  const RunResult r = RunRunfold(args, dir.path(), limits);

  EXPECT_FALSE(r.timedOut) << "runfold did not end within " << kTimeLimitSeconds << " s";
  EXPECT_FALSE(r.memoryExceeded) << "runfold passed " << kMemoryLimit << " bytes of memory";
  EXPECT_EQ(r.signal, 0) << "runfold died by signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.status, want.status) << r.err;
  for (const std::string& m : want.messages) {
    EXPECT_NE(r.err.find(m), std::string::npos) << "no \"" << m << "\" in\n" << r.err;
  }
  EXPECT_EQ(r.err.find(kUsage) != std::string::npos, want.usage) << r.err;
  if (want.status != 0) {
    EXPECT_FALSE(boost::filesystem::exists(out + "/Logs/FastqComplete.txt"));
    EXPECT_LE(BytesBelow(out), kFailedOutputLimit);
  }
  // Refused command lines never get as far as the output folder.
  if (want.usage) {
    EXPECT_FALSE(boost::filesystem::exists(out));
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileInput, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Cases()[info.param].name; });

}  // namespace
