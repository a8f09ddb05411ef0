// The Azure download and upload stages against the blob storage emulator on
// 127.0.0.1, some runs through a counting relay that shows how many block
// uploads overlap, injects a failed block and counts ranged reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/pipeline/azure_stages.h"
#include "infra/pipeline/data_buffer.h"
#include "infra/storage/cloud_services.h"
#include "support/azurite/azurite_server.h"
#include "support/expect_infra_error.h"
#include "support/random_bytes.h"
#include "support/test_support.h"
#include "infra/pipeline/testing/collected.h"

namespace infra {
namespace {

using runfold_test::AzuriteServer;
using runfold_test::CaptureInfraError;
using runfold_test::CountingProxy;
using runfold_test::ExpectInfraError;
using testing::HasSubstr;

constexpr uint32_t kMiB = 1048576;
constexpr char kUnit[] = "src/host/infra/pipeline/infra_pipeline_azure";

using pipeline_testing::Collected;

class AzureStagesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new AzuriteServer;
    s_server->Use();
    Client().CreateContainer("stage");
    s_20MiB = new std::string(runfold_test::RandomBytes(20 * kMiB, 3));
    Put("big", *s_20MiB);
    Put("exact16", s_20MiB->substr(0, 16 * kMiB));
    Put("empty", "");
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_20MiB;
    CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
  }
  void SetUp() override {
    ASSERT_TRUE(s_server->Running());
    s_server->Use();
  }
  static azure::BlobClient Client() { return azure::BlobClient(CloudServices::GetAzureStorageAccount()); }
  static void Put(const std::string& blob, const std::string& data) {
    Client().PutBlob("stage", blob, data.data(), data.size());
  }
  static std::string Url(const std::string& blob) { return AzuriteServer::Url("stage/" + blob); }
  static void UseEndpoint(const std::string& endpoint) {
    AzureSettings settings = CloudServices::GetAzureSettings();
    settings.blobEndpoint = endpoint;
    CloudServices::SetAzureSettings(settings);
  }

  // Runs a download stage inline over the jobs; returns its error, if any.
  static std::string Download(const std::vector<std::pair<std::string, job_desc>>& jobs, Collected& out,
                              std::string* stdOut = nullptr, uint32_t buffers = 3) {
    auto stage = std::make_shared<AzureDownloadProcessor>("azdl");
    stage->ConfigureBuffers(8 * kMiB, 4);
    stage->UseProduceBufferManager(GenericBufferManager::Create("test", buffers, stage->GetBufferSize()));
    stage->RegisterProduceCallback(out.Callback());
    for (const auto& [url, desc] : jobs) stage->FeedJob(url, desc);
    std::string printed;
    const std::string error = CaptureInfraError([&] { stage->Run(); }, &printed);
    stage->WaitUntilFinished();
    if (stdOut != nullptr) *stdOut = printed;
    return error;
  }

  static AzuriteServer* s_server;
  static std::string* s_20MiB;
};

AzuriteServer* AzureStagesTest::s_server = nullptr;
std::string* AzureStagesTest::s_20MiB = nullptr;

TEST_F(AzureStagesTest, DownloadFillsWholeBuffersAndFlagsTheLast) {
  struct Case {
    std::string blob;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> flags;
  };
  const std::vector<Case> cases = {
      {"big", {8 * kMiB, 8 * kMiB, 4 * kMiB}, {0, 0, JOB_FLAG_LAST}},
      // The second buffer ends the blob inside the copy: nothing is left over.
      {"exact16", {8 * kMiB, 8 * kMiB}, {0, JOB_FLAG_LAST}},
      // An empty blob is an empty stream with its end.
      {"empty", {0}, {JOB_FLAG_LAST}},
  };
  for (const auto& c : cases) {
    Collected out;
    std::string printed;
    EXPECT_EQ(Download({{Url(c.blob), job_desc{JOB_FLAG_LAST, 0, 0}}}, out, &printed), "") << c.blob;
    EXPECT_EQ(out.sizes, c.sizes) << c.blob;
    EXPECT_EQ(out.flags, c.flags) << c.blob;
    EXPECT_THAT(printed, HasSubstr("URL:       " + Url(c.blob) + "\naccount  : devstoreaccount1\n"
                                   "container: stage\nblob:      " + c.blob + ", size = "));
    EXPECT_THAT(printed, HasSubstr("Downloaded " + std::to_string(c.sizes.size() == 1 && c.sizes[0] == 0
                                                                      ? 0
                                                                      : out.bytes.size()) +
                                   " bytes from stage/" + c.blob + "\n"));
    EXPECT_THAT(printed, testing::ContainsRegex("Downloaded [0-9.e+-]+ seconds, throughput [0-9.a-z+-]+MBps\n"));
  }
}

TEST_F(AzureStagesTest, SeveralBlobsAndRangesOnOneStage) {
  Collected out;
  // A job without the last flag hands on buffers all flagged 0; a range is
  // fetched as that range only.
  EXPECT_EQ(Download({{Url("big"), job_desc{0, 0, 0}},
                      {Url("big"), job_desc{JOB_FLAG_LAST | JOB_FLAG_RANGE, 1000, 1000 + 9 * kMiB}}},
                     out),
            "");
  EXPECT_EQ(out.flags, (std::vector<uint32_t>{0, 0, 0, 0, JOB_FLAG_LAST}));
  EXPECT_EQ(out.bytes, *s_20MiB + s_20MiB->substr(1000, 9 * kMiB));
}

TEST_F(AzureStagesTest, DownloadFailuresEndTheStageWithTheirText) {
  Collected out;
  std::string error = Download({{Url("missing"), job_desc{JOB_FLAG_LAST, 0, 0}}}, out);
  EXPECT_THAT(error, HasSubstr(kUnit));
  EXPECT_THAT(error, HasSubstr("Azure URL: " + Url("missing") + " does not exist\n"));
  // Another account than the credentials'.
  error = Download({{"https://otheraccount.blob.core.windows.net/stage/big", job_desc{JOB_FLAG_LAST, 0, 0}}}, out);
  EXPECT_THAT(error, HasSubstr("storage_creds.account_name().compare(utility::conversions::to_string_t("
                               "account_name)) == 0 -- "));
  // No credentials: the size query fails, and so does the run.
  CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
  error = Download({{Url("big"), job_desc{JOB_FLAG_LAST, 0, 0}}}, out);
  EXPECT_THAT(error, HasSubstr("cannot determine size for " + Url("big") +
                               ": Azure account credentials not initialized"));
  // A service that goes away: the size cannot be found out.
  s_server->Use();
  UseEndpoint("http://127.0.0.1:1/devstoreaccount1");
  error = Download({{Url("big"), job_desc{JOB_FLAG_LAST, 0, 0}}}, out);
  EXPECT_THAT(error, HasSubstr("cannot determine size for " + Url("big") + ": "));
  EXPECT_TRUE(out.sizes.empty());
}

TEST_F(AzureStagesTest, RangesWaitingForTheConsumerAreBounded) {
  CountingProxy proxy(*s_server, 0);
  UseEndpoint(proxy.Endpoint());
  auto stage = std::make_shared<AzureDownloadProcessor>("azdl");
  stage->ConfigureBuffers(kMiB, 4).SetRangeSize(kMiB);
  stage->UseProduceBufferManager(GenericBufferManager::Create("test", 2, kMiB));
  std::atomic<int> delivered{0};
  std::atomic<bool> hold{true};
  stage->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
    ++delivered;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b->Release();
  });
  stage->UseOwnThread(true);
  stage->FeedJob(Url("big"), job_desc{JOB_FLAG_LAST, 0, 0});
  testing::internal::CaptureStdout();
  stage->Run();
  // The consumer holds its first buffer: the range thread may fill the
  // waiting list (two batches) and have one batch in flight, no more.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int fetched = proxy.Read().ranges;
  hold = false;
  stage->WaitUntilFinished();
  testing::internal::GetCapturedStdout();
  EXPECT_LE(fetched, static_cast<int>(MsgQ::kMaxPieces + 2 * AzureDownloadProcessor::kRangesPerBatch));
  EXPECT_GE(fetched, 1);
  EXPECT_EQ(delivered.load(), 20);
  EXPECT_EQ(proxy.Read().ranges, 20);
}

TEST_F(AzureStagesTest, BufferSettingsAndSizeHints) {
  AzureDownloadProcessor down("azdl");
  down.ConfigureBuffers(0, 2);
  EXPECT_EQ(down.GetBufferSize(), 134217728u);
  EXPECT_EQ(down.GetNumBuffers(), 4u);
  down.ConfigureBuffers(1048576, 9);
  EXPECT_EQ(down.GetBufferSize(), 1048576u);
  EXPECT_EQ(down.GetNumBuffers(), 9u);
  ExpectInfraError([&] { down.ConfigureBuffers(1048575, 4); }, kUnit,
                   "Buffer size 1048575 too small, need value >= 1048576");

  AzureUploadProcessor up("azul");
  up.ConfigureBuffers(0, 0);
  EXPECT_EQ(up.GetBufferSize(), 16777216u);
  EXPECT_EQ(up.GetNumBuffers(), 4u);
  ExpectInfraError([&] { up.ConfigureBuffers(5242879, 4); }, kUnit,
                   "Buffer size 5242879 too small, need value >= 5242880");
  const struct {
    uint32_t bufferSize;
    uint64_t hint;
    uint32_t block;
  } hints[] = {
      {5242880, 262144000000ull, 5242880},   {5242880, 262144049999ull, 5242880},
      {5242880, 262144050000ull, 6291456},   {5242880, 1000000000000ull, 20971520},
      {5242880, 1099511627775ull, 22020096}, {16777216, 262144000000ull, 16777216},
      {16777216, 0, 16777216},
  };
  for (const auto& h : hints) {
    AzureUploadProcessor stage("azul");
    stage.ConfigureBuffers(h.bufferSize, 4).HintOutputSize(h.hint);
    EXPECT_EQ(stage.GetBufferSize(), h.block) << h.hint;
  }
  ExpectInfraError([&] { up.HintOutputSize(1099511627776ull); }, kUnit, "Output file size exceeds 1TB.");
}

// Feeds buffers of one block each to an upload stage running on its own
// thread; the last one flagged unless `end` is false.
struct Upload {
  std::shared_ptr<GenericBufferManager> manager;  // outlives the stage's queued jobs
  std::shared_ptr<AzureUploadProcessor> stage;
  std::string out;
  std::string error;

  explicit Upload(const std::string& url, bool force = true) {
    stage = std::make_shared<AzureUploadProcessor>("azul");
    stage->ConfigureBuffers(5 * kMiB, 8);
    manager = GenericBufferManager::Create("up", 8, stage->GetBufferSize());
    std::ostringstream report;
    EXPECT_TRUE(stage->SetOutput(url, force, report));
  }
  void Feed(const std::vector<std::string>& blocks, bool end) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      ByteDataBuffer* b = manager->GetBuffer();
      std::memcpy(b->m_data, blocks[i].data(), blocks[i].size());
      b->m_size = static_cast<uint32_t>(blocks[i].size());
      const bool last = end && i + 1 == blocks.size();
      stage->FeedJob(b, job_desc{last ? JOB_FLAG_LAST : 0u, 0, 0});
      b->Release();
    }
  }
  void Run(const std::vector<std::string>& blocks, bool end = true) {
    Feed(blocks, end);
    if (!end) stage->Done();
    error = CaptureInfraError([&] { stage->Run(); }, &out);
    stage->WaitUntilFinished();
  }
};

std::vector<std::string> Blocks(int count, unsigned seed) {
  std::vector<std::string> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(runfold_test::RandomBytes(kMiB + 17 * i, seed + i));
  return blocks;
}

std::string Joined(const std::vector<std::string>& blocks) {
  std::string all;
  for (const auto& b : blocks) all += b;
  return all;
}

TEST_F(AzureStagesTest, UploadSixBuffersWithAtMostFourInFlight) {
  // Each block waits at the proxy until four are in flight, so the count
  // shows the stage's four parallel uploads even when a busy machine starts
  // them more than the 300 ms hold apart; a fifth would still be counted.
  CountingProxy proxy(*s_server, 300, 0, 4);
  UseEndpoint(proxy.Endpoint());
  const auto blocks = Blocks(6, 40);
  Upload up(Url("uploaded"));
  up.Run(blocks);
  EXPECT_EQ(up.error, "");
  EXPECT_EQ(up.stage->GetResult(), 0);
  EXPECT_THAT(up.out, testing::ContainsRegex("Upload [0-9.e+-]+ seconds, throughput [0-9.a-z+-]+MBps\n"));
  const auto stats = proxy.Read();
  EXPECT_EQ(stats.blocks, 6);
  EXPECT_EQ(stats.maxInFlight, 4);
  EXPECT_EQ(stats.blockLists, 1);
  std::string back;
  Client().GetBlob("stage", "uploaded", back);
  EXPECT_EQ(back, Joined(blocks));
  // An existing blob is refused without force.
  std::ostringstream report;
  AzureUploadProcessor again("azul");
  EXPECT_FALSE(again.SetOutput(Url("uploaded"), false, report));
  EXPECT_EQ(report.str(), "URL:       " + Url("uploaded") +
                              "\naccount  : devstoreaccount1\ncontainer: stage\nblob:      uploaded\n");
  EXPECT_TRUE(again.SetOutput(Url("new-one"), false, report));
}

TEST_F(AzureStagesTest, UploadsThatDoNotEndCommitNothing) {
  const auto old = Blocks(2, 60);
  Put("kept", Joined(old));
  {
    // Cancelled after three blocks are up, before the last buffer.
    CountingProxy proxy(*s_server, 0);
    UseEndpoint(proxy.Endpoint());
    Upload up(Url("kept"));
    up.stage->UseOwnThread(true);
    up.Feed(Blocks(3, 70), false);
    testing::internal::CaptureStdout();
    up.stage->Run();
    for (int i = 0; i < 600 && proxy.Read().blocks < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    up.stage->Cancel();
    up.stage->WaitUntilFinished();
    up.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(up.stage->GetState(), DataProcessor::kCancelled);
    EXPECT_THAT(up.out, HasSubstr("Azure upload of stage/kept ended before its last buffer, nothing committed"));
    EXPECT_EQ(proxy.Read().blocks, 3);
    EXPECT_EQ(proxy.Read().blockLists, 0);
  }
  {
    // The input ends without its last buffer (Done).
    Upload up(Url("kept"));
    up.Run(Blocks(3, 75), false);
    EXPECT_EQ(up.stage->GetResult(), 1);
    EXPECT_THAT(up.out, HasSubstr("nothing committed"));
  }
  {
    // The fifth block fails: the error is raised and nothing is committed.
    CountingProxy proxy(*s_server, 0, 5);
    UseEndpoint(proxy.Endpoint());
    Upload up(Url("kept"));
    up.Run(Blocks(6, 80));
    EXPECT_THAT(up.error, HasSubstr("failed, nothing committed: 500"));
    EXPECT_EQ(proxy.Read().blockLists, 0);
  }
  s_server->Use();
  std::string back;
  Client().GetBlob("stage", "kept", back);
  EXPECT_EQ(back, Joined(old));
  // An end marker without a buffer adds no block; an input of nothing
  // creates no blob.
  Upload none(Url("never"));
  none.stage->UseProduceBufferManager(none.manager);
  EXPECT_TRUE(none.stage->WriteBuffer(nullptr, 0, true));
  none.error = CaptureInfraError([&] { none.stage->Run(); }, &none.out);
  none.stage->WaitUntilFinished();
  EXPECT_EQ(none.error, "");
  EXPECT_FALSE(Client().BlobExists("stage", "never"));
}

}  // namespace
}  // namespace infra
