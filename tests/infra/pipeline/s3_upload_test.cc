// The S3 upload stage: part sizes from the size hint and the buffer limits,
// the part limit, a missing target, and uploads through the stage against a
// real S3-compatible store (s3rver behind its signature gate, reached
// through a pass-through that can refuse part uploads and counts the
// multipart uploads left open): byte-identical objects, an empty last part,
// a refused part retried after the back-off (pauses recorded, not slept)
// without its text's secrets reaching any output, a part that keeps failing
// with a one-buffer pool, a refused completion retried or reported, and
// cancelled or stopped uploads that leave nothing behind.
#include "infra/pipeline/s3_upload.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/transfer_log.h"
#include "object_transfer/transfer_handle.h"
#include "support/expect_infra_error.h"
#include "support/random_bytes.h"
#include "support/s3/s3_server.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::CaptureInfraError;
using runfold_test::ExpectInfraError;
using runfold_test::S3Server;
using runfold_test::ScopedS3Environment;
using testing::HasSubstr;
using testing::Not;

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kPart = 5 * kMiB;  // the smallest part
constexpr char kUnit[] = "src/host/infra/pipeline/infra_pipeline_aws";
constexpr char kBucket[] = "out";

TEST(S3UploadSizes, PartSizeFollowsTheHintAndTheBufferLimits) {
  constexpr uint64_t kGiB = kMiB << 10;
  const struct {
    uint64_t hint;
    uint32_t partSize;
  } cases[] = {
      {100 * kGiB, 16 * kMiB},  // a ten-thousandth is 11 MiB: below the buffer size
      {500 * kGiB, 52 * kMiB},  // 53,687,091 bytes, rounded up to whole MiB
      {10 * kMiB, 16 * kMiB},
      {5 * (kGiB << 10), 525 * kMiB},  // exactly 5 TiB
  };
  for (const auto& c : cases) {
    S3UploadProcessor stage("s3ul");
    EXPECT_EQ(stage.GetBufferSize(), 16 * kMiB);
    stage.HintOutputSize(c.hint);
    EXPECT_EQ(stage.GetBufferSize(), c.partSize) << c.hint;
  }
  S3UploadProcessor stage("s3ul");
  ExpectInfraError([&] { stage.HintOutputSize(5 * (kGiB << 10) + 1); }, kUnit,
                   "Expected 5242881MB output file exceeds maximum of 5242880MB for S3");
  EXPECT_EQ(stage.GetBufferSize(), 16 * kMiB);

  ExpectInfraError([&] { stage.ConfigureBuffers(5242879, 4); }, kUnit,
                   "Buffer size 5242879 too small, need value >= 5242880");
  stage.ConfigureBuffers(5242880, 4);
  EXPECT_EQ(stage.GetBufferSize(), 5242880u);
  stage.HintOutputSize(10 * kMiB);  // the 5 MiB floor
  EXPECT_EQ(stage.GetBufferSize(), 5242880u);
  stage.ConfigureBuffers(0, 0);
  EXPECT_EQ(stage.GetNumBuffers(), 4u);
}

TEST(S3UploadSizes, TheTenThousandAndFirstPartIsRefused) {
  S3UploadProcessor::PartCounter parts;
  for (int i = 1; i <= S3UploadProcessor::kMaxParts; ++i) ASSERT_EQ(parts.Next(), i);
  ExpectInfraError([&] { (void)parts.Next(); }, kUnit, "Too many parts, S3 limited to 10000");
  EXPECT_EQ(parts.Count(), 10000);
}

TEST(S3UploadStream, CallsThatCannotWork) {
  AwsS3UlStream stream("s3ul#0", "k");
  ExpectInfraError([&] { stream.ReturnBuffer(1, nullptr, 0); }, kUnit, "call not allowed");
  const unsigned char byte = 0;
  ExpectInfraError([&] { stream.SendBuffer(1, &byte, 1, false); }, kUnit, "m_thdl -- TransferHandle is NULL");
  EXPECT_EQ(stream.GetDumpableClass(), "AwsS3UlStream");
}

// One request to the pass-through's controls; the body of the answer.
std::string Control(const std::string& url, bool post) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << url;
  return body;
}

// What one run of the stage gave.
struct Outcome {
  std::string error;  // the stage's infrastructure error, if any
  std::string out;    // standard output meanwhile
  int32_t state = 0;
  std::vector<int> pauses;
  int produced = 0;  // buffers handed on
  bool accepted = true;  // every write was taken
};

class S3UploadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new S3Server({kBucket});
    s_passThrough = new runfold_test::ChildProcess(
        {runfold_test::PythonInterpreter(), RUNFOLD_ABORT_PASS_THROUGH, s_server->Endpoint()}, "/dev/null",
        true);
    s_passEndpoint = new std::string("http://127.0.0.1:" + s_passThrough->ReadLine());
    s_logDir = new runfold_test::TempDir;
    DataProcessorLogger::Configure(s_logDir->path());
  }
  static void TearDownTestSuite() {
    delete s_passThrough;
    delete s_server;
    delete s_passEndpoint;
    delete s_logDir;
  }
  void SetUp() override { setenv("AWS_ENDPOINT_URL_S3", s_passEndpoint->c_str(), 1); }
  void TearDown() override {
    for (const char* kind : {"parts", "completes"}) FailNext(kind, 0, "");
  }

  static std::string Key(const std::string& name) {
    return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
  }
  static int OpenUploads() { return std::atoi(Control(*s_passEndpoint + "/__control/open-uploads", false).c_str()); }
  // The next `count` requests of a kind ("parts" uploads, "completes" of
  // uploads; -1: all) are refused with 403 and `message`.
  static void FailNext(const std::string& kind, int count, const std::string& message) {
    char* escaped = curl_easy_escape(nullptr, message.c_str(), static_cast<int>(message.size()));
    Control(*s_passEndpoint + "/__control/fail-" + kind + "?count=" + std::to_string(count) +
                "&status=403&message=" + escaped,
            true);
    curl_free(escaped);
  }
  // The transfer log's lines so far.
  static std::string Log() {
    std::string text;
    DIR* dir = opendir(s_logDir->path().c_str());
    while (dirent* e = readdir(dir)) {
      if (std::string(e->d_name).rfind("streaming_log_", 0) == 0) text += runfold_test::ReadFile(s_logDir->file(e->d_name));
    }
    closedir(dir);
    return text;
  }

  // Runs a stage (2 threads, one 5 MiB pool buffer each unless threads says
  // otherwise) on its own thread and writes `data` through WriteBuffer in
  // 5 MiB pipeline buffers; the stream ends with the last write, or with an
  // empty write when emptyEnd.
  static Outcome Upload(const std::string& key, const std::string& data, bool emptyEnd = false,
                        uint32_t threads = 2) {
    Outcome o;
    auto stage = std::make_shared<S3UploadProcessor>("s3ul");
    stage->SetNumThreads(threads).ConfigureBuffers(kPart, 1);
    EXPECT_TRUE(stage->SetOutput(std::string("s3://") + kBucket + "/" + key));
    stage->SetRetrySleeper([&o](int ms) { o.pauses.push_back(ms); });
    stage->UseProduceBufferManager(GenericBufferManager::Create("test", 3, stage->GetBufferSize()));
    stage->RegisterProduceCallback([&o](ByteDataBuffer* b, const job_desc&) {
      ++o.produced;
      b->Release();
    });
    std::exception_ptr failure;
    stage->RegisterErrorCallback([&failure](std::exception_ptr e) { failure = e; });
    stage->UseOwnThread(true);
    o.error = CaptureInfraError(
        [&] {
          stage->Run();
          o.accepted = stage->WriteBuffer(data.data(), data.size(), !emptyEnd);
          if (emptyEnd) o.accepted = stage->WriteBuffer(nullptr, 0, true) && o.accepted;
          stage->WaitUntilFinished();
          if (failure) std::rethrow_exception(failure);
        },
        &o.out);
    o.state = stage->GetState();
    return o;
  }

  // Upload, with a hang reported as a failure within `limit` rather than at
  // the suite's time-out. The stage's threads cannot be stopped then, so the
  // test program ends.
  static Outcome UploadWithin(std::chrono::seconds limit, const std::string& key, const std::string& data,
                              bool emptyEnd, uint32_t threads) {
    auto outcome = std::async(std::launch::async, [&] { return Upload(key, data, emptyEnd, threads); });
    if (outcome.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: the upload stage of %s hangs\n", key.c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
    return outcome.get();
  }

  static S3Server* s_server;
  static runfold_test::ChildProcess* s_passThrough;
  static std::string* s_passEndpoint;
  static runfold_test::TempDir* s_logDir;
  ScopedS3Environment m_env{*s_server};
};

S3Server* S3UploadTest::s_server = nullptr;
runfold_test::ChildProcess* S3UploadTest::s_passThrough = nullptr;
std::string* S3UploadTest::s_passEndpoint = nullptr;
runfold_test::TempDir* S3UploadTest::s_logDir = nullptr;

TEST_F(S3UploadTest, BuffersBecomePartsOfOneObject) {
  const struct {
    std::string name;
    size_t size;
    bool emptyEnd;
    int parts;  // the last one may be empty
  } cases[] = {
      {"three", 2 * kPart + 12345, false, 3},
      {"one-byte", 1, false, 1},
      {"empty-end", kPart, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = runfold_test::RandomBytes(c.size, 11);
    const std::string key = Key(c.name);
    const Outcome o = Upload(key, data, c.emptyEnd);
    ASSERT_EQ(o.error, "") << o.out;
    EXPECT_EQ(o.state, DataProcessor::kFinished);
    EXPECT_TRUE(s_server->Get(kBucket, key) == data);
    EXPECT_EQ(o.produced, c.emptyEnd ? c.parts - 1 : c.parts) << "every buffer is handed on";
    EXPECT_THAT(o.out, HasSubstr("S3 DL stream " + key + " OK, sent " + std::to_string(c.size) + "B in "));
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("," + key + ",0,start\n"));
    const size_t lastSize = c.emptyEnd ? 0 : (c.size - 1) % kPart + 1;
    EXPECT_THAT(log, HasSubstr("," + key + "," + std::to_string(lastSize) + ",part " + std::to_string(c.parts) +
                               "\n"));
    EXPECT_THAT(log, Not(HasSubstr("," + key + ",0,part " + std::to_string(c.parts + 1))));
    EXPECT_TRUE(o.pauses.empty());
  }
  EXPECT_EQ(OpenUploads(), 0);
}

TEST_F(S3UploadTest, ARefusedPartIsSentAgainAndItsSecretsStayHidden) {
  // A store's error text may quote a pre-signed URL, and the key it was
  // signed with.
  FailNext("parts", 1,
           "denied for https://store.example/out/x?X-Amz-Signature=SIGSECRET1&sig=SIGSECRET2&x=1 signed with " +
               std::string(S3Server::kSecretKey));
  const std::string data = runfold_test::RandomBytes(2 * kPart + 100, 12);
  const std::string key = Key("retried");
  const Outcome o = Upload(key, data);
  ASSERT_EQ(o.error, "") << o.out;
  EXPECT_TRUE(s_server->Get(kBucket, key) == data);
  EXPECT_EQ(o.pauses, (std::vector<int>{1000}));
  EXPECT_THAT(o.out, HasSubstr("Streaming " + key + " error: denied for https://store.example/out/x?"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("," + key + ",,denied for https://store.example/out/x?"));
  for (const std::string secret : {"SIGSECRET1", "SIGSECRET2", S3Server::kSecretKey}) {
    EXPECT_THAT(o.out, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(OpenUploads(), 0);
}

TEST_F(S3UploadTest, APartThatKeepsFailingEndsTheUploadWithoutHangingOrLeftovers) {
  // One thread with one pool buffer: the failed part holds the only buffer
  // while the stage waits to send the next one.
  FailNext("parts", -1, "denied");
  const std::string key = Key("failing");
  const Outcome o = UploadWithin(std::chrono::seconds(60), key, runfold_test::RandomBytes(3 * kPart, 13), false, 1);
  EXPECT_THAT(o.error, HasSubstr("S3 upload failed for " + key));
  EXPECT_THAT(o.error, HasSubstr(kUnit));
  EXPECT_EQ(o.pauses, (std::vector<int>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_FALSE(s_server->Get(kBucket, key).has_value());
  EXPECT_EQ(OpenUploads(), 0) << "the upload was aborted on the server";
}

// The same with both finishers of each stopped attempt forced to try: the
// failed part's response waits after the part is marked failed until the
// upload is cancelled (so it tries to finish the stopped upload, as the
// upload task does), and the second of the two to try is held back until the
// next attempt is under way (at most 300 ms each). A finisher of a stopped
// attempt must not take the completion of the next one, which could then
// never finish.
TEST_F(S3UploadTest, ALateFinisherOfAStoppedAttemptLeavesTheNextAttemptAlone) {
  using Aws::Transfer::TransferHandle;
  using Aws::Transfer::TransferStatus;
  using Step = TransferHandle::RaceStep;
  struct Race {
    std::mutex mutex;
    int finishers = 0;  // completion-lock tries since the last failed part
  };
  auto race = std::make_shared<Race>();
  auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  TransferHandle::SetRaceHookForTesting([race, waitFor](const TransferHandle& handle, Step step) {
    if (step == Step::kPartFailing) {
      // An attempt finished while its part is still in flight: its end can
      // only come from this part, and a wait for the end starts meanwhile.
      if (!handle.ShouldContinue() || !Aws::Transfer::IsFinishedStatus(handle.GetStatus())) return;
      waitFor([&] { return !handle.ShouldContinue(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (step == Step::kPartFailed) {
      if (!handle.ShouldContinue() || handle.GetStatus() != TransferStatus::IN_PROGRESS) return;
      {
        std::lock_guard<std::mutex> lock(race->mutex);
        race->finishers = 0;
      }
      waitFor([&] { return !handle.ShouldContinue(); });
      return;
    }
    int n;
    {
      std::lock_guard<std::mutex> lock(race->mutex);
      n = ++race->finishers;
    }
    if (n != 2) return;
    waitFor([&] { return Aws::Transfer::IsFinishedStatus(handle.GetStatus()); });
    waitFor([&] { return handle.GetStatus() == TransferStatus::IN_PROGRESS; });
  });
  FailNext("parts", -1, "denied");
  const std::string key = Key("failing");
  const Outcome o = UploadWithin(std::chrono::seconds(60), key, runfold_test::RandomBytes(3 * kPart, 13), false, 1);
  TransferHandle::SetRaceHookForTesting(nullptr);
  EXPECT_THAT(o.error, HasSubstr("S3 upload failed for " + key));
  EXPECT_EQ(o.pauses, (std::vector<int>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_FALSE(s_server->Get(kBucket, key).has_value());
  EXPECT_EQ(OpenUploads(), 0) << "the upload was aborted on the server";
}

TEST_F(S3UploadTest, ARefusedCompletionIsRetriedOrReported) {
  // Every part is stored; only the request that joins them fails.
  const struct {
    std::string name;
    int refusals;  // -1: every completion
    std::vector<int> pauses;
    bool stored;
  } cases[] = {
      {"once", 1, {1000}, true},
      {"always", -1, {1000, 2000, 4000, 8000, 16000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailNext("completes", c.refusals, "completion refused");
    const std::string data = runfold_test::RandomBytes(kPart + 7, 15);
    const std::string key = Key(c.name);
    const Outcome o = Upload(key, data);
    EXPECT_EQ(o.pauses, c.pauses);
    EXPECT_THAT(o.out, HasSubstr("Streaming " + key + " error: completion refused"));
    EXPECT_THAT(Log(), HasSubstr("," + key + ",,completion refused"));
    if (c.stored) {
      EXPECT_EQ(o.error, "") << o.out;
      EXPECT_EQ(o.state, DataProcessor::kFinished);
      EXPECT_TRUE(s_server->Get(kBucket, key) == data);
    } else {
      EXPECT_THAT(o.error, HasSubstr("S3 upload failed for " + key));
      EXPECT_FALSE(s_server->Get(kBucket, key).has_value());
    }
    EXPECT_EQ(OpenUploads(), 0) << "completed or aborted";
  }
}

TEST_F(S3UploadTest, AnUploadStoppedBeforeItsEndLeavesNothing) {
  // Cancelled, or its input stopped (Done) without an end mark: neither
  // waits for an end that will not come, and neither stores a part object.
  for (const bool cancel : {true, false}) {
    const std::string key = Key(cancel ? "cancelled" : "stopped");
    SCOPED_TRACE(key);
    auto stage = std::make_shared<S3UploadProcessor>("s3ul");
    stage->SetNumThreads(2).ConfigureBuffers(kPart, 1);
    ASSERT_TRUE(stage->SetOutput(std::string("s3://") + kBucket + "/" + key));
    stage->UseProduceBufferManager(GenericBufferManager::Create("test", 3, kPart));
    stage->UseOwnThread(true);
    const std::string data = runfold_test::RandomBytes(2 * kPart, 14);
    testing::internal::CaptureStdout();
    stage->Run();
    EXPECT_TRUE(stage->WriteBuffer(data.data(), data.size(), false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both parts handed over, and the upload open on the server.
    while ((Log().find("," + key + "," + std::to_string(kPart) + ",part 2") == std::string::npos ||
            OpenUploads() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int openBefore = OpenUploads();
    if (cancel) {
      stage->Cancel();
    } else {
      stage->Done();
    }
    stage->WaitUntilFinished();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(openBefore, 1);
    if (cancel) {
      EXPECT_EQ(stage->GetState(), DataProcessor::kCancelled);
    } else {
      EXPECT_EQ(stage->GetResult(), 1);
      EXPECT_THAT(out, HasSubstr("S3 upload of " + key + " ended before its last buffer, nothing stored"));
    }
    EXPECT_THAT(out, Not(HasSubstr(" OK, sent")));
    EXPECT_EQ(OpenUploads(), 0);
    EXPECT_FALSE(s_server->Get(kBucket, key).has_value());
  }
}

TEST_F(S3UploadTest, MissingTargetsFailBeforeAnyTransfer) {
  const struct {
    std::string url;
    bool taken;
    std::string message;
  } cases[] = {
      {"https://host/out/x", false, "!m_bucket.empty() -- No S3 bucket name provided"},
      {"s3://nobucket/x", true, "Bucket nobucket error retrieving location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto stage = std::make_shared<S3UploadProcessor>("s3ul");
    EXPECT_EQ(stage->SetOutput(c.url), c.taken);
    stage->UseProduceBufferManager(GenericBufferManager::Create("test", 1, kPart));
    std::string out;
    testing::internal::CaptureStderr();
    const std::string error = CaptureInfraError([&] { stage->Run(); }, &out);
    testing::internal::GetCapturedStderr();
    stage->WaitUntilFinished();
    EXPECT_THAT(error, HasSubstr(kUnit));
    EXPECT_THAT(error, testing::EndsWith(c.message));
  }
  EXPECT_EQ(OpenUploads(), 0);
}

}  // namespace
}  // namespace infra
