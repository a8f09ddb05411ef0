// The web download stage against real servers on 127.0.0.1: nginx for whole
// files, ranges and empty files, the fault-injecting server for replies that
// must be retried (with the pauses recorded, not slept) and for failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/http_download.h"
#include "infra/storage/http_client.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"
#include "infra/pipeline/testing/collected.h"
#include "support/web/web_servers.h"

namespace infra {
namespace {

using runfold_test::CaptureInfraError;
using runfold_test::FaultServer;
using runfold_test::FaultServerBody;
using runfold_test::NginxServer;
using runfold_test::TempDir;
using runfold_test::WriteFile;
using testing::HasSubstr;

constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kPartSize = kMiB;  // the smallest download buffer

using pipeline_testing::Collected;

struct Download {
  Collected out;
  std::vector<int> pauses;
  std::string error;   // the stage's exception, if any
  std::string stdOut;  // standard output while it ran
};

// Runs one stage inline over one job and collects what it produced.
void RunStage(const std::string& url, const job_desc& desc, Download& d, uint32_t threads = 2) {
  auto stage = std::make_shared<HttpDownloadProcessor>("rdrhttp");
  stage->SetNumThreads(threads).ConfigureBuffers(kPartSize, 2);
  stage->SetRetrySleeper([&d](int ms) { d.pauses.push_back(ms); });
  stage->UseProduceBufferManager(GenericBufferManager::Create("test", 3, 700000));
  stage->RegisterProduceCallback(d.out.Callback());
  stage->FeedJob(url, desc);
  d.error = CaptureInfraError(
      [&] {
        stage->Run();
        stage->WaitUntilFinished();
      },
      &d.stdOut);
  if (!d.error.empty()) stage->WaitUntilFinished();
}

class HttpDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_root = new TempDir();
    WriteFile(s_root->file("data.bin"), FaultServerBody(kFileSize));
    WriteFile(s_root->file("empty.bin"), "");
    s_nginx = new NginxServer(s_root->path());
    s_faults = new FaultServer();
  }
  static void TearDownTestSuite() {
    delete s_faults;
    delete s_nginx;
    delete s_root;
  }
  void SetUp() override { HttpClient::SetSleeper([](int) {}); }
  void TearDown() override { HttpClient::SetSleeper(nullptr); }

  static constexpr size_t kFileSize = 3 * kMiB + 12345;
  static TempDir* s_root;
  static NginxServer* s_nginx;
  static FaultServer* s_faults;
};

TempDir* HttpDownloadTest::s_root = nullptr;
NginxServer* HttpDownloadTest::s_nginx = nullptr;
FaultServer* HttpDownloadTest::s_faults = nullptr;

TEST_F(HttpDownloadTest, RangesOfOneBufferEach) {
  HttpDownloadProcessor stage("rdrhttp");
  stage.SetNumThreads(1).ConfigureBuffers(kPartSize, 1);
  EXPECT_EQ(stage.Initialize(s_nginx->HttpUrl("/data.bin"), 0, 0), kFileSize);
  const auto jobs = stage.PendingJobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(stage.PartCount(), 4);
  const std::vector<std::string> ranges = {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727",
                                           "bytes=3145728-3158072"};
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].part, static_cast<int>(i + 1));
    EXPECT_EQ(jobs[i].range, ranges[i]);
  }
  // A range inside the file, and one past its end.
  EXPECT_EQ(stage.Initialize(s_nginx->HttpUrl("/data.bin"), 100, 200), kFileSize);
  ASSERT_EQ(stage.PendingJobs().size(), 1u);
  EXPECT_EQ(stage.PendingJobs()[0].range, "bytes=100-199");
  std::string out;
  EXPECT_THAT(CaptureInfraError([&] { (void)stage.Initialize(s_nginx->HttpUrl("/data.bin"), kFileSize, 0); }, &out),
              HasSubstr("Invalid range 3158073-0 for "));
}

TEST_F(HttpDownloadTest, WholeFilesAndRangesArriveInOrder) {
  struct Case {
    std::string path;
    job_desc desc;
    std::string expected;
    size_t buffers;  // produced, the last one flagged last
  };
  const std::string body = FaultServerBody(kFileSize);
  const std::vector<Case> cases = {
      {"/data.bin", {JOB_FLAG_LAST, 0, 0}, body, 5},
      {"/data.bin", {JOB_FLAG_LAST | JOB_FLAG_RANGE, 1000, 2 * kMiB + 7}, body.substr(1000, 2 * kMiB + 7 - 1000), 3},
      {"/data.bin", {JOB_FLAG_LAST | JOB_FLAG_RANGE, 3 * kMiB, UINT64_MAX}, body.substr(3 * kMiB), 1},
      // An empty file is an empty stream with its end marker.
      {"/empty.bin", {JOB_FLAG_LAST, 0, 0}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.desc.rangeStart));
    Download d;
    RunStage(s_nginx->HttpUrl(c.path), c.desc, d);
    ASSERT_EQ(d.error, "") << d.stdOut;
    EXPECT_TRUE(d.out.bytes == c.expected) << d.out.bytes.size() << " vs " << c.expected.size();
    ASSERT_EQ(d.out.flags.size(), c.buffers);
    for (size_t i = 0; i + 1 < d.out.flags.size(); ++i) EXPECT_EQ(d.out.flags[i], 0u);
    EXPECT_EQ(d.out.flags.back(), JOB_FLAG_LAST);
    EXPECT_TRUE(d.pauses.empty());
    EXPECT_THAT(d.stdOut, HasSubstr("HTTP stream rdrhttp#"));
  }
}

TEST_F(HttpDownloadTest, RepliesThatDoNotDeliverTheRangeAreRetried) {
  const std::vector<int> series = {250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2250, 2500};
  std::vector<int> twice = series;
  twice.insert(twice.end(), series.begin(), series.end());
  struct Case {
    std::string path;
    std::vector<int> pauses;  // of the failing part
    int requests;             // to the path, the size probe included
  };
  const std::vector<Case> cases = {
      {"/probe500/" + std::to_string(2 * kMiB), twice, 21},  // 10, requeued, 10 more
      {"/probe403/" + std::to_string(2 * kMiB), series, 11},  // refused: no requeue
      {"/probe401/" + std::to_string(500), series, 11},
      // 200 to a range that is not the whole file (the body overflows the part).
      {"/ignore/" + std::to_string(2 * kMiB), twice, 21},
      // Half the body, then the connection closes.
      {"/short/" + std::to_string(1000), twice, 21},
      // A complete 206 reply with half the range: never padded to the part.
      {"/halfrange/" + std::to_string(2 * kMiB), twice, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Download d;
    testing::internal::CaptureStderr();
    RunStage(s_faults->Url(c.path), job_desc{JOB_FLAG_LAST, 0, 0}, d, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(d.error, HasSubstr("HTTP download failed for " + s_faults->Url(c.path)));
    EXPECT_THAT(d.stdOut, HasSubstr("ERROR: Too many retries for partid 1"));
    EXPECT_THAT(err, HasSubstr("rdrhttp#"));
    EXPECT_EQ(d.pauses, c.pauses);
    EXPECT_EQ(s_faults->Count(c.path), c.requests);
    EXPECT_TRUE(d.out.bytes.empty());
  }
}

TEST_F(HttpDownloadTest, PartialRepliesMustNameTheRangeAsked) {
  // The right length from the wrong place in the file is retried like a
  // short reply, then fails the download: never delivered as data.
  const std::vector<int> series = {250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2250, 2500};
  std::vector<int> twice = series;
  twice.insert(twice.end(), series.begin(), series.end());
  Download d;
  testing::internal::CaptureStderr();
  RunStage(s_faults->Url("/offset0/5000"), job_desc{JOB_FLAG_LAST | JOB_FLAG_RANGE, 1000, 2000}, d, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(d.error, HasSubstr("HTTP download failed for " + s_faults->Url("/offset0/5000")));
  EXPECT_THAT(err, HasSubstr("Got the range \"bytes 0-999/5000\" instead of \"bytes 1000-1999/5000\""));
  EXPECT_EQ(d.pauses, twice);
  EXPECT_TRUE(d.out.bytes.empty());
}

TEST_F(HttpDownloadTest, ClaimedSizeCostsNothingBeforeData) {
  // A probe claiming 10^18 bytes: more ranges than a stream can number, so
  // the job fails at once, with no range laid out or asked for.
  Download d;
  RunStage(s_faults->Url("/claim/5000"), job_desc{JOB_FLAG_LAST, 0, 0}, d, 1);
  EXPECT_THAT(d.error, HasSubstr("Can't download " + s_faults->Url("/claim/5000") +
                                 ": its size of 1000000000000000000 bytes is more than this stage can fetch"));
  EXPECT_EQ(s_faults->Count("/claim/5000"), 1);
  // Below that bound the ranges come from a cursor: a claimed size of a
  // few TiB lays out nothing before the first range is fetched.
  HttpDownloadProcessor stage("rdrhttp");
  stage.SetNumThreads(1).ConfigureBuffers(kPartSize, 1);
  EXPECT_EQ(stage.Initialize(s_faults->Url("/claim/5000"), 0, uint64_t{1} << 42), uint64_t{1000000000000000000});
  EXPECT_EQ(stage.PartCount(), int64_t{1} << 22);
  const auto jobs = stage.PendingJobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].range, "bytes=1048576-2097151");
}

TEST_F(HttpDownloadTest, WholeFileMayComeAs200) {
  // A server that ignores ranges still serves a file of one part.
  Download d;
  RunStage(s_faults->Url("/ignore/5000"), job_desc{JOB_FLAG_LAST, 0, 0}, d);
  ASSERT_EQ(d.error, "") << d.stdOut;
  EXPECT_EQ(d.out.bytes, FaultServerBody(5000));
}

TEST_F(HttpDownloadTest, FailuresBeforeAnyThreadStarts) {
  struct Case {
    std::string url;
    job_desc desc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/key", {JOB_FLAG_LAST, 0, 0}, "URL s3://bucket/key is not an HTTP file"},
      {s_nginx->HttpUrl("/data.bin"), {JOB_FLAG_LAST | JOB_FLAG_RANGE, 100, 50}, " has an invalid range 100-50"},
      {s_nginx->HttpUrl("/nothing.bin"), {JOB_FLAG_LAST, 0, 0}, "Can't retrieve size of "},
      {s_faults->Url("/star/100"), {JOB_FLAG_LAST, 0, 0}, "Can't retrieve size of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Download d;
    RunStage(c.url, c.desc, d);
    EXPECT_THAT(d.error, HasSubstr(c.message));
    EXPECT_THAT(d.error, HasSubstr("src/host/infra/pipeline/infra_pipeline_aws"));
    EXPECT_TRUE(d.out.bytes.empty());
  }
}

TEST_F(HttpDownloadTest, SmallBuffersAreRefused) {
  HttpDownloadProcessor stage("rdrhttp");
  std::string out;
  EXPECT_THAT(CaptureInfraError([&] { stage.ConfigureBuffers(kMiB - 1, 1); }, &out),
              HasSubstr("Buffer size 1048575 too small, need value >= 1048576"));
}

}  // namespace
}  // namespace infra
