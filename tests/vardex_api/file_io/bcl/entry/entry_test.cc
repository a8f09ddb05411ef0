// Runs of the built runfold binary: exit statuses, usage and error lines of
// option handling and validation, the output tree and the Info.log records.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

// Passed to posix_spawn so the child gets the test process's own environment.
extern char** environ;

namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// status stays -1 when the spawn fails, when the run is killed at its limit, or when the child
// does not exit normally. out and err stay empty in the first two cases.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The binary is looked up under RUNFOLD_BINARY_DIR, or under the current directory when that
// variable is unset.
std::string RunfoldPath() {
  const char* dir = std::getenv("RUNFOLD_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/host/vardex_api/file_io/bcl/runfold";
}

// Runs runfold (or the given copy of it) with args; standard output and
// error go to files in scratch. A run still going after `limitSeconds` is
// killed and reported with status -1.
RunResult RunBinary(const std::vector<std::string>& args, const TempDir& scratch,
                    const std::string& binary = RunfoldPath(), int limitSeconds = 0) {
  // Every run truncates the same two files, so reusing a scratch directory overwrites the previous
  // run's captured text.
  const std::string outPath = scratch.file("stdout.txt");
  const std::string errPath = scratch.file("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 of the child are reopened onto the files; the 0600 mode applies only when
  // a file is created.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // argv[0] is the binary path and the list ends with a null pointer. The strings stay valid
  // because binary and args outlive the spawn call.
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunResult r;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns at once with status -1 and no output.
  if (rc != 0) return r;
  int wstatus = 0;
  constexpr int kPollsPerSecond = 20;
  // With no limit the wait blocks. With a limit the child is polled every 50 ms (1000000 / 20
  // microseconds) for at most limitSeconds * 20 polls, so 60 seconds gives 1200 polls.
  pid_t ended = limitSeconds > 0 ? waitpid(pid, &wstatus, WNOHANG) : waitpid(pid, &wstatus, 0);
  for (int polls = 0; ended == 0 && polls < limitSeconds * kPollsPerSecond; ++polls) {
    usleep(1000000 / kPollsPerSecond);
    ended = waitpid(pid, &wstatus, WNOHANG);
  }
  // If the child is still running after the last poll, it is killed and reaped so no zombie
  // remains, and the result keeps status -1 without reading output.
  if (ended == 0) {
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, &wstatus, 0);
    return r;
  }
  // Only a normal exit sets status. A child ended by a signal keeps -1, but whatever it wrote is
  // still read.
  if (ended == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// True for any path stat can reach, file or directory; stat follows links, so a dangling link
// counts as missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The middle of the usage text; tests search for it as a substring, so the version line before it
// and the option list after it are outside this constant.
const char kUsageHead[] =
    "\nRun BCL Conversion (BCL directory to *.fastq.gz)\n"
    "  runfold --bcl-input-directory <BCL_ROOT_DIR> --output-directory <PATH> [options]\n\nOptions:\n";

// One lane with two tiles, a 5-cycle read and a 3-cycle index read. These match kSheetHead's
// Read1Cycles and Index1Cycles, so the sheet passes the reads checks.
const char kRunInfo[] =
    "<?xml version=\"1.0\"?>\n"
    "<RunInfo Version=\"5\">\n"
    "  <Run Id=\"R1\" Number=\"7\">\n"
    "    <Flowcell>FC1</Flowcell>\n"
    "    <Instrument>I1</Instrument>\n"
    "    <Date>2026-01-01</Date>\n"
    "    <Reads>\n"
    "      <Read Number=\"1\" NumCycles=\"5\" IsIndexedRead=\"N\"/>\n"
    "      <Read Number=\"2\" NumCycles=\"3\" IsIndexedRead=\"Y\"/>\n"
    "    </Reads>\n"
    "    <FlowcellLayout LaneCount=\"1\" SurfaceCount=\"1\" SwathCount=\"1\" TileCount=\"2\">\n"
    "      <TileSet TileNamingConvention=\"FourDigit\">\n"
    "        <Tiles><Tile>1_1101</Tile><Tile>1_1102</Tile></Tiles>\n"
    "      </TileSet>\n"
    "    </FlowcellLayout>\n"
    "  </Run>\n"
    "</RunInfo>\n";

const char kSheetHead[] = "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,5\nIndex1Cycles,3\n";
// Both samples carry 3-base indexes to fit the 3-cycle index read. The index collision case reuses
// one index to provoke a hamming distance error.
const char kSheetRows[] = "[Runfold_Data]\nSample_ID,index\nS1,ACG\nS2,TTA\n";
// A sheet of the run: the head, a settings section with `settings` added, the rows.
std::string Sheet(const std::string& settings = "", const std::string& head = kSheetHead,
                  const std::string& rows = kSheetRows) {
  return head + "[Runfold_Settings]\nBarcodeMismatchesIndex1,0\n" + settings + rows;
}
// Fixture writes exactly this text, and ValidateSampleSheetOnly expects it back byte for byte in
// Reports/.
const std::string kSampleSheet = Sheet();

// A run folder with RunInfo.xml and a sample sheet; out is a path below the
// scratch directory that does not exist yet.
struct Fixture {
  // Declared first because members initialise in declaration order, and in and out are built from
  // dir.
  TempDir dir;
  std::string in;
  std::string out;
  // baseCalls: the run folder also holds generated base calls for its two
  // tiles, so that a run goes on to convert them.
  explicit Fixture(bool baseCalls = false) : in(dir.file("run")), out(dir.file("out")) {
    mkdir(in.c_str(), 0700);
    if (baseCalls) {
      runfold_test::RunFolderDesc shape;
      shape.reads = {{5, false}, {3, true}};
      (void)runfold_test::GenerateRunFolder(dir.path(), shape);
    }
    WriteFile(in + "/RunInfo.xml", kRunInfo);
    WriteFile(in + "/SampleSheet.csv", kSampleSheet);
  }
  // The input and output directory options always come first, followed by extra in the given
  // order.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--bcl-input-directory", in, "--output-directory", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// With no arguments runfold prints its version line and usage to standard error and exits 0.
// --version prints only the version line, while --help prints the usage but exits 1.
TEST(RunfoldEntry, UsageAndVersion) {
  TempDir scratch;
  RunResult none = RunBinary({}, scratch);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err.rfind("runfold Version ", 0), 0u) << none.err;
  EXPECT_NE(none.err.find(kUsageHead), std::string::npos) << none.err;
  // Every visible option with its help text, in declaration order.
  const std::vector<std::string> inOrder = {
      "-h [ --help ]", "Print this help message", "-V [ --version ]", "Print the version and exit",
      "--output-directory arg", "Output BCL directory for BCL conversion (must be specified)", "-f [ --force ]",
      "Force: allow destination diretory to already exist", "--bcl-input-directory arg", "--sample-sheet arg",
      "--bcl-only-lane arg", "--strict-mode arg", "--first-tile-only arg", "--tiles arg", "--exclude-tiles arg",
      "--bcl-sampleproject-subdirectories arg", "--shared-thread-odirect-output arg",
      "--bcl-num-parallel-tiles arg", "--bcl-num-conversion-threads arg", "--bcl-num-compression-threads arg",
      "--bcl-num-decompression-threads arg", "--bcl-only-matched-reads arg", "--run-info arg",
      "--no-lane-splitting arg", "--num-unknown-barcodes-reported arg", "--bcl-validate-sample-sheet-only arg",
      "Only validate RunInfo.xml & SampleSheet files (produce no FASTQ files)"};
  // at moves past each match, so the loop checks order as well as presence.
  size_t at = 0;
  for (const std::string& item : inOrder) {
    const size_t found = none.err.find(item, at);
    ASSERT_NE(found, std::string::npos) << item;
    at = found + item.size();
  }
  EXPECT_EQ(none.err.find("Vardex internal config"), std::string::npos);
  // The option list ends the usage text, followed by one empty line.
  const std::string tail = "(produce no FASTQ files)\n\n";
  // Compares the last tail.size() characters. The loop above found every option, so err is longer
  // than tail and the subtraction cannot wrap.
  EXPECT_EQ(none.err.compare(none.err.size() - tail.size(), tail.size(), tail), 0) << none.err;
  EXPECT_EQ(none.err.find("ERROR"), std::string::npos);

  RunResult version = RunBinary({"--version"}, scratch);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err.rfind("runfold Version ", 0), 0u);
  EXPECT_EQ(version.err.find("Run BCL Conversion"), std::string::npos);

  RunResult help = RunBinary({"--help"}, scratch);
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.err.find(kUsageHead), std::string::npos);
  EXPECT_EQ(help.err.find("ERROR"), std::string::npos);
}

// A copy of runfold that runs as another user (set-user-ID): the loader
// takes its heap settings out of the environment, so the restart that adds
// them must not happen, or the program would restart for ever.
TEST(RunfoldEntry, SetUserIdCopyStartsOnce) {
  // Giving the copy another owner needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the copy another owner";
  TempDir scratch;
  const std::string copy = scratch.file("runfold");
  WriteFile(copy, ReadFile(RunfoldPath()));
  constexpr uid_t kNobody = 65534;
  // Passing -1 as the group leaves the copy's group unchanged.
  ASSERT_EQ(chown(copy.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chmod(copy.c_str(), S_ISUID | 0755), 0);
  // The other user must reach the copy to start it over.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  // The limit turns an endless restart loop into a killed run with status -1 instead of a hung
  // test.
  constexpr int kLimitSeconds = 60;
  RunResult version = RunBinary({"--version"}, scratch, copy, kLimitSeconds);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.err.rfind("runfold Version ", 0), 0u) << version.err;
}

struct Case {
  std::vector<std::string> args;  // after the input and output directories (unless noDirs)
  int status;
  std::string stderrFragment;  // empty: not checked
  std::string absentFragment;  // must not appear on standard error (empty: not checked)
  bool noDirs = false;
};

// The two noDirs cases parse without directories. An output directory alone prints usage but no
// ERROR line. Options other than --version fail with status 1 before any conversion.
TEST(RunfoldEntry, OptionAndValidationErrors) {
  const std::string usage = kUsageHead;
  const std::vector<Case> cases = {
      {{"--version", "--no-such-option"}, 1, "FASTQ files)\n\nERROR: unrecognised option '--no-such-option'\n\n", "", true},
      {{"--output-directory", "/nonexistent-out"}, 1, usage, "ERROR", true},
      {{"--strict-mode", "TRUE"}, 1,
       "-- false -- Error: argument 'strict-mode': should be 'true' or 'false', but invalid value 'TRUE' found instead",
       ""},
      {{"--first-tile-only", "1"}, 1, "should be 'true' or 'false', but invalid value '1' found instead", ""},
      {{"--bcl-only-lane", "x"}, 1,
       "ERROR: the value 'x' of option '--bcl-only-lane' is not a whole number\n\n", ""},
      {{"--bcl-num-parallel-tiles", "0"}, 1,
       "ERROR: Command line setting 'bcl-num-parallel-tiles' must be between 1 and ", ""},
      {{"--bcl-num-conversion-threads", "100000"}, 1,
       "ERROR: Command line setting 'bcl-num-conversion-threads' must be between 1 and ", ""},
      {{"--bcl-use-hw", "true"}, 1, "ERROR: unrecognised option '--bcl-use-hw'", ""},
      {{"--num-unknown-barcodes-reported", "-5"}, 1,
       "ERROR: Parameter to '--num-unknown-barcodes-reported' must be 'all' or a whole number\n", ""},
      {{"--num-unknown-barcodes-reported", "5x"}, 1, "must be 'all' or a whole number", ""},
      {{"--num-unknown-barcodes-reported", "1e3"}, 1, "must be 'all' or a whole number", ""},
      {{"--num-unknown-barcodes-reported", "all"}, 0, "", "num-unknown-barcodes-reported"},
      {{"--num-unknown-barcodes-reported", "0"}, 0, "", "num-unknown-barcodes-reported"},
      {{"--num-unknown-barcodes-reported", "25"}, 0, "", "num-unknown-barcodes-reported"},
      {{"--first-tile-only", "true", "--tiles", "s_1"}, 1,
       "ERROR: --first-tile-only cannot be used in conjunction with --tiles or --exclude-tiles options\n", ""},
      {{"--first-tile-only", "true", "--exclude-tiles", "s_1_1101"}, 1, "--first-tile-only cannot be used", ""},
      {{"--first-tile-only", "true"}, 0, "", "--first-tile-only cannot"},
  };
  for (const Case& c : cases) {
    // Only cases expected to succeed get generated base calls, so their run can go on through
    // conversion.
    Fixture fx(c.status == 0);
    std::vector<std::string> args = c.noDirs ? c.args : fx.Args(c.args);
    RunResult r = RunBinary(args, fx.dir);
    // The last argument is enough to tell cases apart in failure messages.
    std::string label = args.empty() ? "" : args.back();
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    }
    if (!c.stderrFragment.empty()) {
      EXPECT_NE(r.err.find(c.stderrFragment), std::string::npos) << label << "\n" << r.err;
    }
    if (!c.absentFragment.empty()) {
      EXPECT_EQ(r.err.find(c.absentFragment), std::string::npos) << label << "\n" << r.err;
    }
    // Every failing case must also print the usage text.
    if (c.status == 1) {
      EXPECT_NE(r.err.find(usage), std::string::npos) << label;
    }
    // Exactly the successful runs print Conversion Complete and leave the FastqComplete marker; a
    // failed run must leave neither.
    EXPECT_EQ(r.out.find("Conversion Complete.\n") != std::string::npos, c.status == 0) << label;
    EXPECT_EQ(Exists(fx.out + "/Logs/FastqComplete.txt"), c.status == 0) << label;
  }
}

// Each block has its own Fixture, so every scenario starts with a fresh scratch directory.
TEST(RunfoldEntry, MissingDirectoriesAndOutputTree) {
  {
    Fixture fx;
    RunResult r = RunBinary({"--bcl-input-directory", fx.in}, fx.dir);
    EXPECT_EQ(r.status, 1);
    // The error line comes before the usage text.
    const size_t error = r.err.find("ERROR: you must specify input and output directories\n");
    ASSERT_NE(error, std::string::npos) << r.err;
    EXPECT_LT(error, r.err.find("Run BCL Conversion"));
  }
  {
    Fixture fx;
    // A pre-existing output folder is refused with status 1, and nothing is written into it, so no
    // Logs appears.
    mkdir(fx.out.c_str(), 0700);
    RunResult r = RunBinary(fx.Args({}), fx.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Output folder should not exist before run: " + fx.out +
                         " (use '--force' to override)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(fx.out + "/Logs"));
    // With --force the existing folder is used.
    RunResult forced = RunBinary(fx.Args({"--force"}), fx.dir);
    EXPECT_EQ(forced.err.find("should not exist"), std::string::npos) << forced.err;
    EXPECT_TRUE(Exists(fx.out + "/Logs/Info.log"));
    EXPECT_TRUE(Exists(fx.out + "/Reports"));
  }
  {
    Fixture fx;
    // An output path whose parent directories are missing is refused with an error naming the full
    // path.
    const std::string deep = fx.dir.file("missing/parent/out");
    RunResult r = RunBinary({"--bcl-input-directory", fx.in, "--output-directory", deep}, fx.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Output folder directory structure can not be created at " + deep + "\n"),
              std::string::npos)
        << r.err;
  }
  {
    // The missing input is reported once the customer log is open.
    Fixture fx;
    // The error also appears in the output's Logs/Errors.log, so the output tree and customer log
    // exist before the input folder is checked.
    const std::string missing = fx.dir.file("no-run");
    RunResult r = RunBinary({"--bcl-input-directory", missing, "--output-directory", fx.out}, fx.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Input run folder does not exist at " + missing + "\n"), std::string::npos);
    EXPECT_NE(ReadFile(fx.out + "/Logs/Errors.log").find("Input run folder does not exist at " + missing),
              std::string::npos);
  }
}

// A run that stops at format detection leaves Info.log without a Command Line record. A
// validate-only run records the version and every argument, each followed by one space, including
// a trailing one.
TEST(RunfoldEntry, InfoLogRecordsVersionAndCommandLine) {
  Fixture fx;
  RunResult r = RunBinary(fx.Args({"--strict-mode", "false"}), fx.dir);
  // No base-call files: the layout detection ends the run before any conversion.
  EXPECT_NE(r.err.find("ERROR: Could not detect input BCL file format based upon files present\n"), std::string::npos)
      << r.err;
  const std::string info = ReadFile(fx.out + "/Logs/Info.log");
  EXPECT_EQ(info.find("Command Line: "), std::string::npos) << info;
  EXPECT_EQ(r.status, 1);
  // --force is needed because the first run left the output folder behind.
  RunResult v = RunBinary(fx.Args({"--force", "--bcl-validate-sample-sheet-only", "true"}), fx.dir);
  const std::string vinfo = ReadFile(fx.out + "/Logs/Info.log");
  EXPECT_NE(vinfo.find("runfold Version "), std::string::npos) << vinfo;
  EXPECT_NE(vinfo.find("Command Line: --bcl-input-directory " + fx.in + " --output-directory " + fx.out +
                      " --force --bcl-validate-sample-sheet-only true \n"),
            std::string::npos)
      << vinfo;
}

}  // namespace

namespace {

// A validation-only run exits 0, copies both inputs into Reports/, writes the readmask and the
// completion marker, and logs Conversion Complete.
TEST(RunfoldEntry, ValidateSampleSheetOnly) {
  Fixture fx;
  RunResult r = RunBinary(fx.Args({"--bcl-validate-sample-sheet-only", "true"}), fx.dir);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The inputs are kept in Reports/ byte for byte.
  EXPECT_EQ(ReadFile(fx.out + "/Reports/SampleSheet.csv"), kSampleSheet);
  EXPECT_EQ(ReadFile(fx.out + "/Reports/RunInfo.xml"), kRunInfo);
  // The two entries follow kRunInfo's reads in order, 5 cycles and then 3.
  EXPECT_EQ(ReadFile(fx.out + "/Reports/readmask"), "G5,I3");
  EXPECT_NE(ReadFile(fx.out + "/Logs/FastqComplete.txt").find("runfold Version "), std::string::npos);
  const std::string info = ReadFile(fx.out + "/Logs/Info.log");
  EXPECT_NE(info.find("shared-thread-linux-native-asio output is disabled\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Conversion Complete.\n"), std::string::npos) << info;
}

// A fragment may hold %IN%, which is replaced by the fixture's run folder because that path is
// only known at run time.
struct SetupCase {
  std::string name;
  std::string sheet;               // written as the run folder's SampleSheet.csv (empty: none)
  std::vector<std::string> extra;  // options after the directories
  int status;
  std::string fragment;            // on standard error ("%IN%" is the run folder)
};

// Every case adds --bcl-validate-sample-sheet-only true, so failures come from option, run folder
// and sheet checks rather than conversion. Only the vardex format case (with a warning) and the
// --tiles term without a lane succeed.
TEST(RunfoldEntry, RunFolderSetupErrors) {
  const std::string ok = kSampleSheet;
  const std::vector<SetupCase> cases = {
      {"no sample sheet", "", {}, 1, "ERROR: Sample sheet file not found in input run folder at %IN%/SampleSheet.csv\n"},
      {"missing --sample-sheet", ok, {"--sample-sheet", "/nonexistent/sheet.csv"}, 1,
       "ERROR: Sample sheet file specified on command line (--sample-sheet) not found at /nonexistent/sheet.csv\n"},
      {"reads section differs", Sheet("", "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,05\n"),
       {}, 1, "Sample Sheet Error: [Reads] section has '05' cycles for Read1Cycles, but expected 5 based upon"},
      {"reads section index2", Sheet("", std::string(kSheetHead) + "Index2Cycles,3\n"), {}, 1,
       "Sample Sheet Error: [Reads] section has 'Index2Cycles' key, but insufficient index reads"},
      {"lane outside the run", ok, {"--bcl-only-lane", "2"}, 1,
       "ERROR: --bcl-only-lane 2 is not a lane of this run (lanes 1 to 1)\n"},
      {"lane 0", ok, {"--bcl-only-lane", "0"}, 1, "ERROR: --bcl-only-lane 0 is not a lane of this run"},
      {"lane with --tiles naming a lane", ok, {"--bcl-only-lane", "1", "--tiles", "s_1_1101"}, 1,
       "Sample Sheet Error: lane filtering cannot be specified by both '--tiles' and '--bcl-only-lane' options\n"},
      {"unknown compression format",
       Sheet("FastqCompressionFormat,bzip2\n"), {}, 1,
       "ERROR: Sample Sheet Error: Unsupported FastqCompressionFormat 'bzip2' (supported: gzip)\n"},
      {"vardex compression format",
       Sheet("FastqCompressionFormat,vardex-interleaved\n"), {},
       0, "WARNING: FastqCompressionFormat 'vardex' is not supported by runfold. Format 'gzip' will be used.\n"},
      {"TrimUMI without UMI", Sheet("TrimUMI,1\n"), {}, 1,
       "Sample Sheet Error: Cannot specify a TrimUMI setting if no UMI sequences are defined"},
      {"index collision", Sheet("", kSheetHead, "[Runfold_Data]\nSample_ID,index\nS1,ACG\nS2,ACG\n"), {}, 1,
       "Sample Sheet Error: hamming distance errors occurred in the Sample Sheet"},
      {"tiles and lane without lane term", ok, {"--bcl-only-lane", "1", "--tiles", "1101"}, 0, ""},
  };
  for (const SetupCase& c : cases) {
    Fixture fx;
    // The fixture's default sheet is removed first, so an empty sheet field means the run folder
    // has no sample sheet.
    std::remove((fx.in + "/SampleSheet.csv").c_str());
    if (!c.sheet.empty()) WriteFile(fx.in + "/SampleSheet.csv", c.sheet);
    std::vector<std::string> extra = c.extra;
    extra.push_back("--bcl-validate-sample-sheet-only");
    extra.push_back("true");
    RunResult r = RunBinary(fx.Args(extra), fx.dir);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    std::string fragment = c.fragment;
    const size_t at = fragment.find("%IN%");
    // Only the first %IN% is replaced; each fragment holds at most one.
    if (at != std::string::npos) fragment.replace(at, 4, fx.in);
    if (!fragment.empty()) {
      EXPECT_NE(r.err.find(fragment), std::string::npos) << c.name << "\n" << r.err;
    }
    EXPECT_EQ(Exists(fx.out + "/Logs/FastqComplete.txt"), c.status == 0) << c.name;
  }
}

}  // namespace
