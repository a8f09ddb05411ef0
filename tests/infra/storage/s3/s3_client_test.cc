// The S3 client against a real S3-compatible store (s3rver) that checks
// request signatures: every call, the multipart upload, listing pages and
// the errors of wrong credentials, a missing bucket and a missing key.

#include "infra/storage/s3/s3_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "support/random_bytes.h"
#include "support/s3/s3_server.h"

namespace infra {
namespace s3 {
namespace {

using runfold_test::S3Server;

constexpr const char* kBucket = "runs";

ClientConfiguration ConfigFor(const S3Server& server, const std::string& key = S3Server::kAccessKey,
                              const std::string& secret = S3Server::kSecretKey) {
  ClientConfiguration config;
  config.region = S3Server::kRegion;
  config.endpointOverride = server.Endpoint();
  config.credentials = Credentials{key, secret, ""};
  return config;
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + 5) % 251);
  return data;
}

// One server for the suite; the tests use keys of their own.
class S3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new S3Server({kBucket, "other"}); }
  static void TearDownTestSuite() { delete s_server; }

  static S3Server* s_server;
  S3Server& m_server = *s_server;
  Client m_client{ConfigFor(*s_server)};
};

S3Server* S3ClientTest::s_server = nullptr;

TEST_F(S3ClientTest, PutHeadGetWholeAndRanged) {
  const std::string data = Pattern(1000);
  PutObjectRequest put;
  put.bucket = kBucket;
  put.key = "dir/sub dir/obj+1.bin";
  put.data = data.data();
  put.size = data.size();
  put.contentType = "application/octet-stream";
  put.metadata = {{"origin", "test"}};
  const auto putOutcome = m_client.PutObject(put);
  ASSERT_TRUE(putOutcome.IsSuccess()) << putOutcome.GetError().message;
  EXPECT_FALSE(putOutcome.GetResult().eTag.empty());
  EXPECT_EQ(m_server.Get(kBucket, "dir/sub%20dir/obj%2B1.bin"), data);

  const auto head = m_client.HeadObject({kBucket, put.key, "", {}});
  ASSERT_TRUE(head.IsSuccess()) << head.GetError().message;
  EXPECT_EQ(head.GetResult().contentLength, 1000u);
  EXPECT_EQ(head.GetResult().contentType, "application/octet-stream");
  EXPECT_EQ(head.GetResult().metadata.at("origin"), "test");

  GetObjectRequest get;
  get.bucket = kBucket;
  get.key = put.key;
  const auto whole = m_client.GetObject(get);
  ASSERT_TRUE(whole.IsSuccess()) << whole.GetError().message;
  EXPECT_EQ(whole.GetResult().body, data);

  // A range into a caller's buffer, with the bytes counted as they arrive.
  std::string buffer(100, 'x');
  uint64_t counted = 0;
  get.range = "bytes=996-999";
  get.buffer = buffer.data();
  get.bufferSize = buffer.size();
  get.dataReceived = [&](uint64_t n) { counted += n; };
  const auto ranged = m_client.GetObject(get);
  ASSERT_TRUE(ranged.IsSuccess()) << ranged.GetError().message;
  EXPECT_EQ(ranged.GetResult().bytesReceived, 4u);
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(buffer.substr(0, 4), data.substr(996, 4));
  EXPECT_EQ(buffer[4], 'x');
  EXPECT_EQ(ranged.GetResult().contentRange, "bytes 996-999/1000");
}

TEST_F(S3ClientTest, BodyLongerThanTheBufferFailsWithoutOverrun) {
  m_server.Put(kBucket, "big", Pattern(64));
  std::string buffer(17, '\0');
  buffer[16] = 'G';  // guard byte
  GetObjectRequest get;
  get.bucket = kBucket;
  get.key = "big";
  get.buffer = buffer.data();
  get.bufferSize = 16;
  const auto outcome = m_client.GetObject(get);
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ(buffer[16], 'G');
}

TEST_F(S3ClientTest, AbandonedGetFails) {
  m_server.Put(kBucket, "obj", Pattern(4096));
  GetObjectRequest get;
  get.bucket = kBucket;
  get.key = "obj";
  get.continueRequest = [] { return false; };
  const auto outcome = m_client.GetObject(get);
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_FALSE(outcome.GetError().retryable);
}

TEST_F(S3ClientTest, BucketCalls) {
  const auto location = m_client.GetBucketLocation(kBucket);
  ASSERT_TRUE(location.IsSuccess()) << location.GetError().message;
  EXPECT_EQ(location.GetResult(), "us-east-1");  // the empty constraint
  EXPECT_TRUE(m_client.HeadBucket(kBucket).IsSuccess());
  const auto missing = m_client.HeadBucket("nobucket");
  ASSERT_FALSE(missing.IsSuccess());
  EXPECT_EQ(missing.GetError().responseCode, 404);
}

TEST_F(S3ClientTest, ListingPagesPrefixesAndContinuation) {
  for (const char* key : {"run/a", "run/b", "run/c", "run/sub/x", "run/sub2/y", "runx", "top"}) {
    m_server.Put(kBucket, key, key);
  }
  ListObjectsV2Request request;
  request.bucket = kBucket;
  request.prefix = "run/";
  request.delimiter = "/";
  const auto all = m_client.ListObjectsV2(request);
  ASSERT_TRUE(all.IsSuccess()) << all.GetError().message;
  std::vector<std::string> keys;
  for (const auto& o : all.GetResult().contents) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"run/a", "run/b", "run/c"}));
  EXPECT_EQ(all.GetResult().commonPrefixes, (std::vector<std::string>{"run/sub/", "run/sub2/"}));
  EXPECT_EQ(all.GetResult().contents[0].size, 5u);
  EXPECT_FALSE(all.GetResult().isTruncated);

  // Two keys a page: objects and prefixes come across several pages.
  request.maxKeys = 2;
  std::vector<std::string> seen;
  int pages = 0;
  do {
    const auto page = m_client.ListObjectsV2(request);
    ASSERT_TRUE(page.IsSuccess()) << page.GetError().message;
    ++pages;
    for (const auto& o : page.GetResult().contents) seen.push_back(o.key);
    for (const auto& p : page.GetResult().commonPrefixes) seen.push_back(p);
    request.continuationToken = page.GetResult().isTruncated ? page.GetResult().nextContinuationToken : "";
    ASSERT_LT(pages, 10);
  } while (!request.continuationToken.empty());
  EXPECT_GE(pages, 2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"run/a", "run/b", "run/c", "run/sub/", "run/sub2/"}));
}

// (The test server has no multipart abort, so AbortMultipartUpload is not
// exercised here.)
TEST_F(S3ClientTest, MultipartUploadComplete) {
  constexpr size_t kPart = 5 * 1024 * 1024;  // the service's least part size but for the last
  const std::string data = Pattern(kPart + 123);
  const auto created = m_client.CreateMultipartUpload({kBucket, "mp/object", "text/plain", {}, "", {}});
  ASSERT_TRUE(created.IsSuccess()) << created.GetError().message;
  const std::string uploadId = created.GetResult().uploadId;
  CompleteMultipartUploadRequest complete{kBucket, "mp/object", uploadId, {}};
  for (int part = 1; part <= 2; ++part) {
    UploadPartRequest up;
    up.bucket = kBucket;
    up.key = "mp/object";
    up.uploadId = uploadId;
    up.partNumber = part;
    up.data = data.data() + (part - 1) * kPart;
    up.size = part == 1 ? kPart : data.size() - kPart;
    const auto uploaded = m_client.UploadPart(up);
    ASSERT_TRUE(uploaded.IsSuccess()) << uploaded.GetError().message;
    complete.parts.push_back({part, uploaded.GetResult().eTag});
  }
  const auto done = m_client.CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.IsSuccess()) << done.GetError().exceptionName << ": " << done.GetError().message;
  EXPECT_EQ(m_server.Get(kBucket, "mp/object"), data);

}

TEST_F(S3ClientTest, ErrorsCarryTypeNameMessageAndCode) {
  m_server.Put(kBucket, "present", "x");
  const Client wrongSecret(ConfigFor(m_server, S3Server::kAccessKey, "not-the-secret"));
  const Client unknownKey(ConfigFor(m_server, "NOSUCHKEYID", S3Server::kSecretKey));
  struct Case {
    const char* name;
    const Client& client;
    std::string bucket, key;
    ErrorType type;
    const char* exception;
    long code;
  } cases[] = {
      {"wrong secret", wrongSecret, kBucket, "present", ErrorType::kSignatureDoesNotMatch, "SignatureDoesNotMatch", 403},
      {"unknown key id", unknownKey, kBucket, "present", ErrorType::kInvalidAccessKeyId, "InvalidAccessKeyId", 403},
      {"missing bucket", m_client, "nobucket", "present", ErrorType::kNoSuchBucket, "NoSuchBucket", 404},
      {"missing key", m_client, kBucket, "absent", ErrorType::kNoSuchKey, "NoSuchKey", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetObjectRequest get;
    get.bucket = c.bucket;
    get.key = c.key;
    const auto outcome = c.client.GetObject(get);
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(outcome.GetError().type, c.type);
    EXPECT_EQ(outcome.GetError().exceptionName, c.exception);
    EXPECT_FALSE(outcome.GetError().message.empty());
    EXPECT_EQ(outcome.GetError().responseCode, c.code);
    EXPECT_FALSE(outcome.GetError().retryable);
    EXPECT_EQ(outcome.GetError().message.find("not-the-secret"), std::string::npos);
    // A head has no body: the reply code tells the error.
    const auto head = c.client.HeadObject({c.bucket, c.key, "", {}});
    ASSERT_FALSE(head.IsSuccess());
    EXPECT_EQ(head.GetError().responseCode, c.code);
  }
}

TEST_F(S3ClientTest, NoServerIsARetryableNetworkError) {
  ClientConfiguration config = ConfigFor(m_server);
  config.endpointOverride = "http://127.0.0.1:" + std::to_string(runfold_test::FreePort());
  config.maxAttempts = 2;
  int retries = 0;
  GetObjectRequest get;
  get.bucket = kBucket;
  get.key = "k";
  get.requestRetry = [&] { ++retries; };
  const auto outcome = Client(config).GetObject(get);
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ(outcome.GetError().type, ErrorType::kNetworkConnection);
  EXPECT_EQ(outcome.GetError().responseCode, -1);
  EXPECT_TRUE(outcome.GetError().retryable);
  EXPECT_EQ(retries, 1);
}

TEST_F(S3ClientTest, ConnectTimeoutIsTheConfigurationsValue) {
  // Nothing ever completes the connection: the request gives up after the
  // configured time, which the transport's reason names, not after 30 s.
  runfold_test::FullListener listener;
  for (const long timeoutMs : {300L, 900L}) {
    SCOPED_TRACE(timeoutMs);
    ClientConfiguration config = ConfigFor(m_server);
    config.endpointOverride = "http://" + listener.Endpoint();
    config.connectTimeoutMs = timeoutMs;
    config.maxAttempts = 1;
    GetObjectRequest get;
    get.bucket = kBucket;
    get.key = "k";
    const auto outcome = Client(config).GetObject(get);
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(outcome.GetError().type, ErrorType::kNetworkConnection);
    // The transport words it "Failed to connect to 127.0.0.1 port <p> after
    // <n> ms: Timeout was reached" or "Connection timeout after <n> ms",
    // depending on which of its timers fires first.
    const std::string& message = outcome.GetError().message;
    std::smatch waited;
    ASSERT_TRUE(std::regex_search(message, waited, std::regex("[Tt]imeout.* after ([0-9]+) ms|after ([0-9]+) ms: Timeout was reached")))
        << message;
    const std::string ms = waited[1].matched ? waited[1].str() : waited[2].str();
    EXPECT_GE(std::stol(ms), timeoutMs);
    EXPECT_LT(std::stol(ms), ClientConfiguration::kDefaultConnectTimeoutMs);
  }
}

struct TagContext : AsyncCallerContext {
  explicit TagContext(int t) : tag(t) {}
  int tag;
};

TEST_F(S3ClientTest, AsyncCallsRunOnTheExecutorWithTheirContext) {
  m_server.Put(kBucket, "a", "alpha");
  ClientConfiguration config = ConfigFor(m_server);
  config.executor = std::make_shared<PooledExecutor>(2);
  const Client client(config);
  std::promise<std::pair<std::string, int>> got;
  const auto caller = std::this_thread::get_id();
  GetObjectRequest get;
  get.bucket = kBucket;
  get.key = "a";
  ASSERT_TRUE(client.GetObjectAsync(
      get,
      [&](const Client&, const GetObjectRequest& req, const Outcome<GetObjectResult>& outcome,
          const ContextPtr& context) {
        EXPECT_NE(std::this_thread::get_id(), caller);
        EXPECT_EQ(req.key, "a");
        got.set_value({outcome.IsSuccess() ? outcome.GetResult().body : outcome.GetError().message,
                       static_cast<const TagContext&>(*context).tag});
      },
      std::make_shared<TagContext>(7)));
  const auto [body, tag] = got.get_future().get();
  EXPECT_EQ(body, "alpha");
  EXPECT_EQ(tag, 7);
}

TEST(PooledExecutor, RunsEveryTaskSubmittedBeforeAndDuringShutdown) {
  std::atomic<int> ran{0};
  {
    PooledExecutor executor(3);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(executor.Submit([&] {
        ++ran;
        // A task may still submit while the pool drains.
        if (!executor.Submit([&] { ++ran; })) ADD_FAILURE() << "refused during drain";
      }));
    }
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace s3
}  // namespace infra
