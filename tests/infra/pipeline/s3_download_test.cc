// The S3 download stage against a real S3-compatible store (s3rver behind
// its signature gate): whole objects and ranges below a key prefix arrive in
// order and flagged as the job asks, failed parts are fetched again after
// the back-off (pauses recorded, not slept), and bad jobs fail before any
// transfer starts.
#include "infra/pipeline/s3_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "infra/crypto/base64.h"
#include "infra/pipeline/data_buffer.h"
#include "support/expect_infra_error.h"
#include "infra/storage/cloud_services.h"
#include "support/s3/s3_server.h"
#include "support/web/web_servers.h"

namespace infra {
namespace {

using runfold_test::CaptureInfraError;
using runfold_test::S3Server;
using runfold_test::ScopedS3Environment;
using testing::HasSubstr;

constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kPartSize = kMiB;  // the smallest part
constexpr const char* kBucket = "data";

// Builds deterministic test data where byte i is (7*i + 3) mod 251, so byte 0 is 3 and byte 1 is
// 10. The period of 251 does not divide 1 MiB (1048576 mod 251 is 149), so a part delivered at the
// wrong offset or out of order makes the comparison fail.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) % 251);
  return data;
}

// Collects one run's output. The mutex guards bytes and flags, which the produce callback appends
// to. The retry sleeper appends to pauses without taking it.
struct Download {
  std::mutex mutex;
  std::string bytes;
  std::vector<uint32_t> flags;
  std::vector<int> pauses;
  std::string error;   // the stage's exception, if any
  std::string stdOut;  // standard output while it ran
};

// Runs one stage inline over one job (pipeline buffers of 700000 bytes, so
// parts and buffers do not line up) and collects what it produced.
void RunStage(const std::string& url, const job_desc& desc, Download& d, int faultPart = 0, int faults = 0) {
  auto stage = std::make_shared<S3DownloadProcessor>("rdrs3");
  // Two worker threads and two transfer buffers of 1 MiB each, so each ranged request fetches one
  // 1 MiB part.
  stage->SetNumThreads(2).ConfigureBuffers(kPartSize, 2);
  // Records each back-off in milliseconds instead of sleeping. This keeps the retry tests fast and
  // lets them check the exact doubling sequence.
  stage->SetRetrySleeper([&d](int ms) { d.pauses.push_back(ms); });
  // InjectFault is called only when faults is positive, so the default arguments give a fault-free
  // run.
  if (faults > 0) stage->InjectFault(faultPart, faults);
  // With 700000-byte pipeline buffers, the big object of 2109497 bytes arrives in 4 buffers, since
  // 3 * 700000 = 2100000 leaves 9497 bytes. The 2 MiB object arrives in 3 buffers.
  stage->UseProduceBufferManager(GenericBufferManager::Create("test", 3, 700000));
  stage->RegisterProduceCallback([&d](ByteDataBuffer* b, const job_desc& jd) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // Copies the buffer's bytes under the lock and records its flags. The buffer is then
      // released so the pool of three can be refilled.
      d.bytes.append(reinterpret_cast<const char*>(b->m_data), b->m_size);
      d.flags.push_back(jd.flags);
    }
    b->Release();
  });
  stage->FeedJob(url, desc);
  // CaptureInfraError returns the stage's error text, or an empty string, and puts everything
  // printed meanwhile into d.stdOut.
  d.error = CaptureInfraError(
      [&] {
        stage->Run();
        stage->WaitUntilFinished();
      },
      &d.stdOut);
  // After a failure the stage is waited on again, so its threads are done before d, which the
  // callbacks hold by reference, goes out of scope.
  if (!d.error.empty()) stage->WaitUntilFinished();
}

class S3DownloadTest : public ::testing::Test {
 protected:
  // One store serves the whole suite. It holds a 2 MiB + 12345 byte object, an object of exactly
  // two parts, and an empty object.
  static void SetUpTestSuite() {
    s_server = new S3Server({kBucket});
    s_server->Put(kBucket, "runs/r1/big.bin", Pattern(kBigSize));
    s_server->Put(kBucket, "runs/r1/exact.bin", Pattern(2 * kMiB));
    s_server->Put(kBucket, "runs/r1/empty.bin", "");
  }
  static void TearDownTestSuite() { delete s_server; }

  static constexpr size_t kBigSize = 2 * kMiB + 12345;
  static S3Server* s_server;
  // Each test points the S3 environment at the suite's store for its own lifetime.
  ScopedS3Environment m_env{*s_server};
};

S3Server* S3DownloadTest::s_server = nullptr;

TEST_F(S3DownloadTest, ObjectsAndRangesArriveInOrder) {
  const std::string big = Pattern(kBigSize);
  const struct {
    std::string key;
    job_desc desc;
    std::string expected;
    // The range end is exclusive. The range 100 to kMiB + 200 yields kMiB + 100 bytes, which is
    // 1048676 bytes and needs 2 buffers.
    size_t buffers;  // pipeline buffers produced
  } cases[] = {
      {"runs/r1/big.bin", {JOB_FLAG_LAST, 0, 0}, big, 4},
      {"runs/r1/exact.bin", {JOB_FLAG_LAST, 0, 0}, Pattern(2 * kMiB), 3},
      {"runs/r1/big.bin", {JOB_FLAG_LAST | JOB_FLAG_RANGE, 100, kMiB + 200}, big.substr(100, kMiB + 100), 2},
      // An end beyond the object stops at its end.
      {"runs/r1/big.bin", {JOB_FLAG_LAST | JOB_FLAG_RANGE, 2 * kMiB, 3 * kMiB}, big.substr(2 * kMiB), 1},
      // An empty object: one empty buffer carrying the end.
      {"runs/r1/empty.bin", {JOB_FLAG_LAST, 0, 0}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.desc.rangeStart));
    Download d;
    RunStage(std::string("s3://") + kBucket + "/" + c.key, c.desc, d);
    ASSERT_EQ(d.error, "");
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch prints two sizes rather than
    // megabytes of bytes.
    EXPECT_TRUE(d.bytes == c.expected) << d.bytes.size() << " bytes instead of " << c.expected.size();
    ASSERT_EQ(d.flags.size(), c.buffers);
    // Only the final buffer may carry JOB_FLAG_LAST; every earlier buffer must have flags 0.
    for (size_t i = 0; i < d.flags.size(); ++i) EXPECT_EQ(d.flags[i], i + 1 == c.buffers ? JOB_FLAG_LAST : 0u);
    EXPECT_THAT(d.stdOut, HasSubstr("Streaming s3://data/" + c.key + " OK, received " +
                                    std::to_string(c.expected.size()) + "B in "));
    EXPECT_TRUE(d.pauses.empty());
  }
}

TEST_F(S3DownloadTest, FailedPartsAreFetchedAgainAfterTheBackOff) {
  Download d;
  // Part 2 fails twice before it succeeds, so the back-off doubles once: 1000 ms, then 2000 ms.
  RunStage("s3://data/runs/r1/big.bin", {JOB_FLAG_LAST, 0, 0}, d, 2, 2);
  ASSERT_EQ(d.error, "");
  EXPECT_TRUE(d.bytes == Pattern(kBigSize));
  EXPECT_EQ(d.pauses, (std::vector<int>{1000, 2000}));
  EXPECT_THAT(d.stdOut, HasSubstr("Streaming runs/r1/big.bin error: "));
  EXPECT_THAT(d.stdOut, HasSubstr("Injected DL fault"));
  // The retries still end with a single buffer marked last.
  EXPECT_EQ(d.flags.back(), JOB_FLAG_LAST);
}

TEST_F(S3DownloadTest, ACancelledDownloadReportsItselfCancelled) {
  // The stage runs on its own thread; the consumer holds the first buffer
  // until the stage has been cancelled, so the cancel lands mid-object.
  auto stage = std::make_shared<S3DownloadProcessor>("rdrs3");
  stage->SetNumThreads(2).ConfigureBuffers(kPartSize, 2);
  stage->UseProduceBufferManager(GenericBufferManager::Create("test", 3, 700000));
  // The stage runs on its own thread, so Run returns at once and this thread can call Cancel.
  stage->UseOwnThread(true);
  std::mutex mutex;
  std::condition_variable cond;
  bool produced = false;
  bool cancelled = false;
  size_t received = 0;
  stage->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
    std::unique_lock<std::mutex> lock(mutex);
    received += b->m_size;
    produced = true;
    cond.notify_all();
    // Blocks the stage's delivery inside the callback until the test has cancelled, so the
    // download cannot finish first.
    cond.wait(lock, [&] { return cancelled; });
    lock.unlock();
    b->Release();
  });
  stage->FeedJob("s3://data/runs/r1/big.bin", {JOB_FLAG_LAST, 0, 0});
  // Standard output is captured by hand here because CaptureInfraError is not used in this test.
  testing::internal::CaptureStdout();
  stage->Run();
  {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return produced; });
  }
  // Cancel is called while the first buffer's callback is still blocked.
  stage->Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
  }
  cond.notify_all();
  stage->WaitUntilFinished();
  const std::string out = testing::internal::GetCapturedStdout();
  // Only part of the object may have been delivered.
  EXPECT_LT(received, kBigSize);
  EXPECT_THAT(out, HasSubstr("Streaming s3://data/runs/r1/big.bin cancelled, received "));
  EXPECT_THAT(out, testing::Not(HasSubstr(" OK, received")));
}

TEST_F(S3DownloadTest, AMissingObjectFailsAfterFiveRetries) {
  Download d;
  RunStage("s3://data/runs/r1/absent.bin", {JOB_FLAG_LAST, 0, 0}, d);
  EXPECT_THAT(d.error, HasSubstr("S3 download failed for runs/r1/absent.bin"));
  // A missing object is tried five times, with the pause doubling from 1000 to 16000 ms, and only
  // then does the stage fail.
  EXPECT_EQ(d.pauses, (std::vector<int>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_TRUE(d.bytes.empty());
}

TEST(S3DownloadEncryptionTest, ObjectsAreReadWithTheReadCustomerKey) {
  // The fault server as a store that serves the object only to requests
  // carrying a customer key.
  runfold_test::FaultServer store;
  runfold_test::TempDir home;
  const std::string endpoint = store.Url("");
  // Points the AWS client at the fault server with fixed credentials and region, and sets HOME to
  // a temporary directory.
  runfold_test::ScopedEnv vars[] = {{"AWS_ENDPOINT_URL", endpoint.c_str()}, {"AWS_ENDPOINT_URL_S3", nullptr},
                                    {"AWS_ACCESS_KEY_ID", "key"},           {"AWS_SECRET_ACCESS_KEY", "secret"},
                                    {"AWS_REGION", "us-east-1"},            {"HOME", home.path().c_str()},
                                    {"http_proxy", nullptr}};
  std::string error;
  // Sets a process-wide read key of 64 'a' characters on the CloudServices singleton.
  ASSERT_TRUE(CloudServices::Instance()->SetReadEncryptionParams("AES256", std::string(64, 'a'), error)) << error;
  Download d;
  RunStage("s3://sse/5000", {JOB_FLAG_LAST, 0, 0}, d);
  std::string off;
  // Encryption is switched off before any assertion, so a failed check cannot leave the singleton
  // configured for later tests.
  ASSERT_TRUE(CloudServices::Instance()->SetReadEncryptionParams("off", "", off));
  EXPECT_EQ(d.error, "") << d.stdOut;
  EXPECT_TRUE(d.bytes == runfold_test::FaultServerBody(5000));
}

TEST_F(S3DownloadTest, BadJobsFailBeforeAnyTransfer) {
  const struct {
    std::string url;
    job_desc desc;
    std::string message;
  } cases[] = {
      {"http://host/data/x", {JOB_FLAG_LAST, 0, 0}, "File http://host/data/x is not an S3 file"},
      {"s3://data/runs/r1/big.bin", {JOB_FLAG_LAST | JOB_FLAG_RANGE, 100, 100},
       "File s3://data/runs/r1/big.bin has an invalid range 100-100"},
      {"s3://nobucket/runs/x", {JOB_FLAG_LAST, 0, 0}, "Bucket nobucket - could not get location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Download d;
    // The failures write to stderr; it is captured and discarded to keep the test output quiet.
    testing::internal::CaptureStderr();
    RunStage(c.url, c.desc, d);
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(d.error, HasSubstr(c.message));
    // Every error names the pipeline unit that raised it.
    EXPECT_THAT(d.error, HasSubstr("src/host/infra/pipeline/infra_pipeline_aws"));
    EXPECT_TRUE(d.bytes.empty());
  }
  S3DownloadProcessor stage("rdrs3");
  std::string out;
  // A buffer of 1 MiB - 1 bytes is below the 1 MiB floor.
  EXPECT_THAT(CaptureInfraError([&] { stage.ConfigureBuffers(kMiB - 1, 8); }, &out),
              HasSubstr("Buffer size 1048575 too small, need value >= 1048576"));
}

TEST(ConfigureEncryption, ModesAndCustomerKey) {
  Aws::Transfer::TransferManagerConfiguration config(nullptr);
  const std::string key(32, 'k');
  ConfigureEncryption(config, "AES256", key);
  EXPECT_EQ(config.encryptionMode, "AES256");
  std::string encoded;
  ASSERT_TRUE(EncodeBase64(key, encoded));
  // The customer key is stored base64-encoded.
  EXPECT_EQ(config.encryptionKey, encoded);
  // base64 of the 16-byte MD5 of 32 'k' characters
  EXPECT_EQ(config.encryptionKeyMd5.size(), 24u);

  Aws::Transfer::TransferManagerConfiguration kms(nullptr);
  // KMS mode takes no customer key, so the key and its digest stay empty.
  ConfigureEncryption(kms, "aws:kms", "");
  EXPECT_EQ(kms.encryptionMode, "aws:kms");
  EXPECT_EQ(kms.encryptionKey, "");
  EXPECT_EQ(kms.encryptionKeyMd5, "");

  std::string out;
  EXPECT_THAT(CaptureInfraError([&] { ConfigureEncryption(kms, "rot13", key); }, &out),
              HasSubstr("Encryption mode 'rot13' not supported"));
  // The error for an unsupported mode must not echo the key.
  EXPECT_EQ(out.find(key), std::string::npos);
}

}  // namespace
}  // namespace infra
