// Run folders read over http:// and https:// convert exactly like the same
// folder read from disk (FASTQ content and reports); a web folder without
// RunInfo.xml and a server that goes away during the run fail with their
// errors, a non-zero exit and no completion marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_run.h"
#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace {

namespace fs = boost::filesystem;
using runfold_e2e::ConversionOutcome;
using runfold_e2e::Result;
using runfold_e2e::RunProgram;
using runfold_test::FaultServer;
using runfold_test::NginxServer;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using testing::HasSubstr;

const std::string kMaker = runfold_e2e::BinaryDir() + "/bench/run_folder_maker/make_run_folder";
const std::string kRunfold = runfold_e2e::RunfoldBinary();
const char kCompletionMarker[] = "/Logs/FastqComplete.txt";

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}


// Sets an environment variable of this process (and so of the programs it
// starts) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(m_name.c_str()); }

 private:
  std::string m_name;
};

class WebRunTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Readable by nginx's worker processes.
    chmod(m_dir.path().c_str(), 0755);
    const Result made = RunProgram(kMaker,
                                   {"--output", m_run, "--layout", GetParam(), "--threads", "2", "--surfaces", "2",
                                    "--tiles-per-swath", "2", "--clusters", "400", "--reads", "26+8+8+26",
                                    "--samples", "3", "--seed", "11"},
                                   m_dir.file("make.log"));
    ASSERT_EQ(made.status, 0) << made.output;
  }
  Result Convert(const std::string& input, const std::string& out, const std::string& program = kRunfold) {
    return RunProgram(program, {"--bcl-input-directory", input, "--output-directory", out}, m_dir.file("log.txt"));
  }

  TempDir m_dir;
  const std::string m_run = m_dir.file("run");
};

TEST_P(WebRunTest, HttpAndHttpsConvertLikeTheLocalFolder) {
  TempDir certDir;
  const runfold_test::TestCertificates certs = runfold_test::MakeTestCertificates(certDir);
  NginxServer nginx(m_dir.path(), &certs);
  ScopedEnv ca("SSL_CERT_FILE", certs.caCert);

  const Result local = Convert(m_run, m_dir.file("out_local"));
  ASSERT_EQ(local.status, 0) << local.output;
  const auto expected = ConversionOutcome(m_dir.file("out_local"));
  ASSERT_GT(expected.size(), 8u);
  for (const std::string& url : {nginx.HttpUrl("/run"), nginx.HttpsUrl("/run")}) {
    SCOPED_TRACE(url);
    const std::string out = m_dir.file(url.substr(0, url.find(':')) + "_out");
    const Result r = Convert(url, out);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Exists(out + kCompletionMarker));
    EXPECT_EQ(ConversionOutcome(out), expected);
  }
}

// Batch schedulers limit a job's address space. A CBCL run of two tiles per
// lane has 1272 files, each tile a range of every one of them; a block-gzip
// run of the same shape reads its lane's 318 cycle files all at once, a
// download each. Read over http, both must convert under
// `ulimit -v 3000000` as they do from disk, so the downloads under way, their
// threads and their buffers must not cost address space by the gigabyte.
// `timeout` bounds a run that would hang.
TEST_P(WebRunTest, ManyFilesConvertUnderAnAddressSpaceLimit) {
  if (GetParam() != "cbcl") GTEST_SKIP() << "the many-file cases are made here, one per layout";
  for (const std::string layout : {"cbcl", "bgzf"}) {
    SCOPED_TRACE(layout);
    const std::string name = "many_" + layout;
    const std::string run = m_dir.file(name);
    const Result made = RunProgram(kMaker,
                                   {"--output", run, "--layout", layout, "--threads", "2", "--lanes", "2",
                                    "--surfaces", "2", "--tiles-per-swath", "1", "--clusters", "200", "--reads",
                                    "151+8+8+151", "--samples", "2", "--seed", "5"},
                                   m_dir.file("make.log"));
    ASSERT_EQ(made.status, 0) << made.output;
    NginxServer nginx(m_dir.path());
    const Result local = Convert(run, m_dir.file(name + "_local"));
    ASSERT_EQ(local.status, 0) << local.output;
    const std::string out = m_dir.file(name + "_http");
    const Result r =
        RunProgram("/usr/bin/timeout",
                   {"300", "/usr/bin/prlimit", "--as=" + std::to_string(3000000ull * 1024), "--", kRunfold,
                    "--bcl-input-directory", nginx.HttpUrl("/" + name), "--output-directory", out},
                   m_dir.file("log.txt"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Exists(out + kCompletionMarker));
    EXPECT_EQ(ConversionOutcome(out), ConversionOutcome(m_dir.file(name + "_local")));
  }
}

TEST_P(WebRunTest, MissingRunInfoFails) {
  NginxServer nginx(m_dir.path());
  fs::remove(m_run + "/RunInfo.xml");
  const std::string out = m_dir.file("out");
  const Result r = Convert(nginx.HttpUrl("/run"), out);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("Input run folder does not exist at " + nginx.HttpUrl("/run")));
  EXPECT_FALSE(Exists(out + kCompletionMarker));
}

TEST_P(WebRunTest, ServerGoingAwayFailsTheRun) {
  // A full run counts the requests; a second server goes away halfway.
  int total = 0;
  {
    FaultServer server({"--root", m_dir.path()});
    const Result r = Convert(server.Url("/files/run"), m_dir.file("out_full"));
    ASSERT_EQ(r.status, 0) << r.output;
    total = server.CountAll();
  }
  FaultServer server({"--root", m_dir.path(), "--exit-after", std::to_string(total / 2)});
  const std::string out = m_dir.file("out");
  // Every request the run still makes meets the dead server and is retried
  // with pauses: the program with short pauses fails the same way in seconds.
  const Result r = Convert(server.Url("/files/run"), out, runfold_e2e::ShortPauseRunfoldBinary());
  EXPECT_EQ(r.status, 1);  // not ended by a signal
  // Whichever request meets the dead server first names it: a size query
  // or a range of a download under way.
  EXPECT_THAT(r.output, testing::AnyOf(HasSubstr("HTTP download failed for " + server.Url("/files/run")),
                                       HasSubstr("Can't retrieve size of " + server.Url("/files/run"))));
  EXPECT_THAT(r.output, HasSubstr("INFRA error: "));
  // An orderly error of the run: in Errors.log, and no abort on the way.
  EXPECT_THAT(r.output, testing::Not(HasSubstr("terminate called")));
  EXPECT_THAT(ReadFile(out + "/Logs/Errors.log"),
              testing::AnyOf(HasSubstr("HTTP download failed for " + server.Url("/files/run")),
                             HasSubstr("Can't retrieve size of " + server.Url("/files/run"))));
  EXPECT_FALSE(Exists(out + kCompletionMarker));
}

// Misbehaving servers end the run with a clear error, status 1 and no
// completion marker, in bounded memory: each case names the file the server
// mistreats (by the end of its name) and how.
TEST_P(WebRunTest, HostileServersEndTheRunWithAClearError) {
  // A bcl.gz file claiming an impossible size is a corrupt file, which the
  // missing-file policy turns into no-calls; the CBCL reader has no such
  // policy for its data, so the claim reaches the download stage.
  if (GetParam() != "cbcl") GTEST_SKIP() << "the data-file cases are those of CBCL runs";
  FaultServer server({"--root", m_dir.path()});
  const std::string dead = "http://127.0.0.1:" + std::to_string(runfold_test::FreePort()) + "/run";
  struct Case {
    std::string input;
    std::string message;
    // A case whose requests are retried runs the program with short pauses.
    std::string program = kRunfold;
  };
  const std::vector<Case> cases = {
      {server.Url("/hostile/endless/RunInfo.xml/run"),
       "RunInfo.xml is too large (more than 67108864 bytes; the limit is 67108864)"},
      {server.Url("/hostile/huge/RunInfo.xml/run"), "RunInfo.xml is too large (104857600 bytes; the limit is 67108864)"},
      {server.Url("/hostile/endless/SampleSheet.csv/run"),
       "SampleSheet.csv is too large (more than 67108864 bytes; the limit is 67108864)"},
      {server.Url("/hostile/claim/.cbcl/run"), "bytes is more than this stage can fetch"},
      // The right length from the wrong offset: retried, then the run fails.
      {server.Url("/hostile/offset0/.cbcl/run"), "HTTP download failed for " + server.Url("/hostile/offset0/.cbcl/run"),
       runfold_e2e::ShortPauseRunfoldBinary()},
      // Nothing listens: the reason, not just a missing folder.
      {dead, "Input run folder does not exist at " + dead + ": Failed to connect to 127.0.0.1 port"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.input);
    const std::string out = m_dir.file("hostile_" + std::to_string(i));
    const Result r = Convert(c.input, out, c.program);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
    EXPECT_THAT(r.output, testing::Not(HasSubstr("terminate called")));
    EXPECT_FALSE(Exists(out + kCompletionMarker));
    // The largest child so far (servers and runs alike) stayed small: an
    // endless body or a claimed size never turned into memory.
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 1024 * 1024) << "KiB";
  }
}

// Every CBCL file answered with the wrong range keeps its download stage
// retrying, so a run holds many stages at once. Under an address-space limit
// (1 GiB, which those stages exceed) the run still fails with its error and
// status 1, never an abort from a thread that could not start or a buffer
// that could not be had.
TEST_P(WebRunTest, WrongRangesUnderAnAddressSpaceLimitFailWithAnError) {
  if (GetParam() != "cbcl") GTEST_SKIP() << "the data-file cases are those of CBCL runs";
  FaultServer server({"--root", m_dir.path()});
  const std::string input = server.Url("/hostile/offset0/.cbcl/run");
  const std::string out = m_dir.file("out");
  const Result r = RunProgram("/usr/bin/prlimit",
                              {"--as=" + std::to_string(1ull << 30), "--", runfold_e2e::ShortPauseRunfoldBinary(),
                               "--bcl-input-directory", input, "--output-directory", out},
                              m_dir.file("log.txt"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, testing::AnyOf(HasSubstr("HTTP download failed for " + input),
                                       HasSubstr("Can't start a download thread for " + input)));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("terminate called")));
  EXPECT_FALSE(Exists(out + kCompletionMarker));
}

// A server that sends 2 bytes a second is given up on once a request moves
// less than the low-speed floor over the window (here 1 s instead of 60 s,
// through the program with short pauses): a set-up file and a data file
// each end the run with status 1 and the file named, instead of holding it.
TEST_P(WebRunTest, TrickleEndsTheRunWithinTheLowSpeedWindow) {
  if (GetParam() != "cbcl") GTEST_SKIP() << "the data-file case is that of CBCL runs";
  FaultServer server({"--root", m_dir.path()});
  ScopedEnv stall("RUNFOLD_TEST_STALL_SECONDS", "1");
  const std::string runInfo = server.Url("/hostile/trickle/RunInfo.xml/run");
  const std::string cbcl = server.Url("/hostile/trickle/.cbcl/run");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {runInfo, "Failed to copy remote file " + runInfo + "/RunInfo.xml"},
      {cbcl, "HTTP download failed for " + cbcl + "/Data/Intensities/BaseCalls/L001/"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string out = m_dir.file("trickle_" + std::to_string(i));
    const Result r = Convert(cases[i].first, out, runfold_e2e::ShortPauseRunfoldBinary());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(cases[i].second));
    EXPECT_FALSE(Exists(out + kCompletionMarker));
  }
}

// Under a batch scheduler or through tee, standard output is a pipe: the
// console lines must arrive as they are written, not at the run's end. A
// trickling data file holds the run while the command line is looked for;
// `timeout` bounds the case, and a program ended by it never shows lines it
// still held back.
TEST_P(WebRunTest, ConsoleLinesReachAPipeWhileTheRunGoesOn) {
  if (GetParam() != "cbcl") GTEST_SKIP() << "the trickling data file is a CBCL file";
  FaultServer server({"--root", m_dir.path()});
  runfold_test::ChildProcess run({"timeout", "30", kRunfold, "--bcl-input-directory",
                                  server.Url("/hostile/trickle/.cbcl/run"), "--output-directory", m_dir.file("out")},
                                 m_dir.file("stderr.txt"), /*pipeOut=*/true);
  ASSERT_TRUE(run.Running());
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) seen = run.ReadLine().rfind("Command Line: ", 0) == 0;
  EXPECT_TRUE(seen) << ReadFile(m_dir.file("stderr.txt"));
  EXPECT_TRUE(run.Alive()) << "the line came only at the end of the run";
  EXPECT_FALSE(Exists(m_dir.file("out") + kCompletionMarker));
}

TEST_P(WebRunTest, PreSignedSheetLeavesNoSignatureBehind) {
  // The sheet's URL carries signature values: the run converts, and no file
  // name, output file or log holds them.
  FaultServer server({"--root", m_dir.path()});
  const std::string out = m_dir.file("out");
  const Result r = RunProgram(kRunfold,
                              {"--bcl-input-directory", server.Url("/files/run"), "--sample-sheet",
                               server.Url("/files/run/SampleSheet.csv?X-Amz-Signature=sigvalue4&Signature=sigvalue2"),
                               "--output-directory", out},
                              m_dir.file("log.txt"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Exists(out + kCompletionMarker));
  EXPECT_TRUE(Exists(out + "/SampleSheet.csv"));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("sigvalue")));
  for (fs::recursive_directory_iterator it(out), end; it != end; ++it) {
    SCOPED_TRACE(it->path().string());
    EXPECT_EQ(it->path().filename().string().find('?'), std::string::npos);
    if (fs::is_regular_file(it->path()) && it->path().extension() != ".gz") {
      EXPECT_THAT(ReadFile(it->path().string()), testing::Not(HasSubstr("sigvalue")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WebRunTest, testing::Values("cbcl", "bcl.gz"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "cbcl" ? std::string("Cbcl") : std::string("GzipBcl");
                         });

}  // namespace
