// Run folders stored in an S3-compatible object store below a key prefix
// convert exactly like the same folder read from disk (FASTQ content and
// reports); wrong credentials, a missing bucket and a missing object fail
// with their errors, a non-zero exit and no completion marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_run.h"
#include "infra/storage/file_utils.h"
#include "support/s3/s3_server.h"
#include "support/test_support.h"

namespace {

namespace fs = boost::filesystem;
using runfold_e2e::ConversionOutcome;
using runfold_e2e::Result;
using runfold_e2e::RunProgram;
using runfold_test::ReadFile;
using runfold_test::S3Server;
using runfold_test::ScopedS3Environment;
using runfold_test::TempDir;
using testing::HasSubstr;

// The run-folder generator in the build tree, run as a separate process.
const std::string kMaker = runfold_e2e::BinaryDir() + "/bench/run_folder_maker/make_run_folder";
const std::string kRunfold = runfold_e2e::RunfoldBinary();
// Appended to an output directory. Its presence means the conversion finished.
const char kCompletionMarker[] = "/Logs/FastqComplete.txt";
constexpr const char* kBucket = "seq";
// The run folder's URL: bucket seq with a key prefix below it. The failure cases derive missing
// folders from it.
const std::string kRunUrl = std::string("s3://") + kBucket + "/site/2026/run";


// Parameterised by the generator's --layout value; instantiated below for cbcl and bgzf.
class S3RunTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Members are built in declaration order: m_dir, m_run, then the server and the environment
  // built from it. All of them exist before SetUp uploads the folder.
  void SetUp() override {
    const Result made = RunProgram(kMaker,
                                   {"--output", m_run, "--layout", GetParam(), "--threads", "2", "--surfaces", "2",
                                    "--tiles-per-swath", "2", "--clusters", "400", "--reads", "26+8+8+26",
                                    "--samples", "3", "--seed", "11"},
                                   m_dir.file("make.log"));
    ASSERT_EQ(made.status, 0) << made.output;
    // Stored with the file layer's own upload (checked against the server by
    // the storage tests), one object per file of the folder.
    testing::internal::CaptureStdout();
    for (fs::recursive_directory_iterator it(m_run), end; it != end; ++it) {
      if (!fs::is_regular_file(it->path())) continue;
      const std::string rel = fs::relative(it->path(), m_run).string();
      // Each object key is the prefix plus the file's path relative to the run folder, so the
      // store mirrors the local tree.
      ASSERT_TRUE(infra::FileUtils::FileCopy(it->path().string(), kRunUrl + "/" + rel)) << rel;
    }
    testing::internal::GetCapturedStdout();
  }
  // Every call truncates and rewrites the same log.txt; the output comes back in Result.
  Result Convert(const std::string& input, const std::string& out) {
    return RunProgram(kRunfold, {"--bcl-input-directory", input, "--output-directory", out}, m_dir.file("log.txt"));
  }

  TempDir m_dir;
  const std::string m_run = m_dir.file("run");
  S3Server m_server{{kBucket}};
  ScopedS3Environment m_env{m_server};
};

// The local conversion is the reference. More than 8 compared files rules out a near-empty
// outcome. ConversionOutcome masks each output path, so out_local and out_s3 can compare equal.
TEST_P(S3RunTest, FolderBelowAPrefixConvertsLikeTheLocalFolder) {
  const Result local = Convert(m_run, m_dir.file("out_local"));
  ASSERT_EQ(local.status, 0) << local.output;
  const auto expected = ConversionOutcome(m_dir.file("out_local"));
  ASSERT_GT(expected.size(), 8u);
  const std::string out = m_dir.file("out_s3");
  const Result r = Convert(kRunUrl, out);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(out + kCompletionMarker));
  EXPECT_EQ(ConversionOutcome(out), expected);
  // Shows that the files were read from the store rather than from disk.
  EXPECT_THAT(r.output, HasSubstr("Streaming " + kRunUrl + "/"));
}

// Wrong credentials and a missing bucket fail at the bucket's region lookup,
// a missing folder at the set-up's check, before any run file is read.
class S3RunFailureTest : public ::testing::Test {
 protected:
  Result Convert(const std::string& input, const std::string& out) {
    return RunProgram(kRunfold, {"--bcl-input-directory", input, "--output-directory", out}, m_dir.file("log.txt"));
  }
  TempDir m_dir;
  // There is no environment member; each case builds its own with that case's keys.
  S3Server m_server{{kBucket}};
};

TEST_F(S3RunFailureTest, FailuresEndTheRunWithoutCompletionMarker) {
  // The run prefix holds only RunInfo.xml and the "norun" prefix only a sample sheet. Each input
  // therefore exists, yet neither is a complete run.
  m_server.Put(kBucket, "site/2026/run/RunInfo.xml", "<RunInfo/>");
  m_server.Put(kBucket, "site/2026/norun/SampleSheet.csv", "[Data]\n");
  const struct {
    const char* name;
    std::string accessKey, secretKey, input;
    std::vector<std::string> messages;
  } cases[] = {
      {"wrong secret", S3Server::kAccessKey, "not-the-secret", kRunUrl,
       {"Error retrieving bucket location : seq", "SignatureDoesNotMatch", "Bucket seq error retrieving location"}},
      {"unknown key id", "NOSUCHKEYID", S3Server::kSecretKey, kRunUrl,
       {"Error retrieving bucket location : seq", "InvalidAccessKeyId", "Bucket seq error retrieving location"}},
      {"missing bucket", S3Server::kAccessKey, S3Server::kSecretKey, "s3://nobucket/site/2026/run",
       {"Error retrieving bucket location : nobucket", "NoSuchBucket", "Bucket nobucket error retrieving location"}},
      {"missing run folder", S3Server::kAccessKey, S3Server::kSecretKey, kRunUrl + "x",
       {"Input run folder does not exist at " + kRunUrl + "x"}},
      {"missing RunInfo.xml", S3Server::kAccessKey, S3Server::kSecretKey, "s3://seq/site/2026/norun",
       {"S3 get object failed with error 133: The specified key does not exist.",
        "Failed to copy remote file s3://seq/site/2026/norun/RunInfo.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one iteration, so one case's credentials never leak into the next.
    ScopedS3Environment env(m_server, c.accessKey, c.secretKey);
    const std::string out = m_dir.file(std::string("out_") + c.name);
    const Result r = Convert(c.input, out);
    // Any non-zero status is accepted, since the failures surface at different stages.
    EXPECT_NE(r.status, 0);
    for (const std::string& m : c.messages) EXPECT_THAT(r.output, HasSubstr(m));
    // The wrong secret must not be echoed in the output.
    EXPECT_EQ(r.output.find("not-the-secret"), std::string::npos);
    // No case may leave the completion marker behind.
    EXPECT_FALSE(fs::exists(out + kCompletionMarker));
  }
}

// The lambda names the instances Cbcl and BlockGzip; every parameter other than "cbcl" is named
// BlockGzip.
INSTANTIATE_TEST_SUITE_P(Layouts, S3RunTest, testing::Values("cbcl", "bgzf"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "cbcl" ? std::string("Cbcl") : std::string("BlockGzip");
                         });

}  // namespace
