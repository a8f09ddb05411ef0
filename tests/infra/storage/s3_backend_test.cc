// S3 locations through FileUtils against a real S3-compatible store
// (s3rver), with region, endpoint and credentials taken from the
// environment as users set them. Run folders sit below a key prefix.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "infra/debug/replay_config.h"
#include "infra/storage/dir_iterator.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"
#include "infra/storage/s3/s3_client.h"
#include "support/expect_infra_error.h"
#include "support/s3/s3_server.h"

namespace infra {
namespace {

using runfold_test::ExpectInfraError;
using runfold_test::ReadFile;
using runfold_test::S3Server;
using runfold_test::ScopedS3Environment;
using runfold_test::TempDir;
using runfold_test::WriteFile;

constexpr const char* kBucket = "runs";
const std::string kRun = std::string("s3://") + kBucket + "/deep/prefix/run";

std::string CaptureOut(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

std::string CaptureErr(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// One server for the suite; the tests write only keys of their own.
class S3BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new S3Server({kBucket});
    s_server->Put(kBucket, "deep/prefix/run/RunInfo.xml", "<RunInfo/>");
    s_server->Put(kBucket, "deep/prefix/run/Data/Intensities/BaseCalls/L001/0001.bcl.bgzf", "calls");
    s_server->Put(kBucket, "deep/prefix/run/SampleSheet.csv", "[Data]\n");
    s_server->Put(kBucket, "deep/prefix/runfile", "not a folder");
  }
  static void TearDownTestSuite() { delete s_server; }

  static S3Server* s_server;
  S3Server& m_server = *s_server;
  ScopedS3Environment m_env{*s_server};
};

S3Server* S3BackendTest::s_server = nullptr;

TEST_F(S3BackendTest, ObjectsBelowAKeyPrefix) {
  std::string out = CaptureOut([&] {
    EXPECT_TRUE(FileUtils::FileExists(kRun + "/RunInfo.xml"));
    EXPECT_FALSE(FileUtils::FileExists(kRun + "/absent.xml"));
    EXPECT_FALSE(FileUtils::FileExists("s3://runs"));  // no key
    EXPECT_EQ(FileUtils::FileSize(kRun + "/RunInfo.xml"), 10u);
    EXPECT_EQ(FileUtils::FileSize(kRun + "/absent.xml"), 0u);
    EXPECT_TRUE(FileUtils::FileHasContent(kRun + "/SampleSheet.csv"));
  });
  EXPECT_EQ(out, "");  // head-based operations are silent

  std::string contents;
  EXPECT_TRUE(FileUtils::LoadFileInMemory(kRun + "/RunInfo.xml", contents));
  EXPECT_EQ(contents, "<RunInfo/>");
  out = CaptureOut([&] { EXPECT_FALSE(FileUtils::LoadFileInMemory(kRun + "/absent.xml", contents)); });
  EXPECT_EQ(out, "S3 get object failed with error 133: The specified key does not exist.\n");
}

TEST_F(S3BackendTest, UploadsAndDownloads) {
  TempDir dir;
  const std::string data(70000, 'q');
  ASSERT_TRUE(FileUtils::CreateFileWithContents(kRun + "/Reports/made.txt", data.data(), data.size()));
  EXPECT_EQ(m_server.Get(kBucket, "deep/prefix/run/Reports/made.txt"), data);

  WriteFile(dir.file("local.txt"), "local bytes");
  ASSERT_TRUE(FileUtils::CopyToRemoteLocationIfNecessary(dir.file("local.txt"), kRun + "/Reports/copy.txt"));
  EXPECT_EQ(m_server.Get(kBucket, "deep/prefix/run/Reports/copy.txt"), "local bytes");

  ASSERT_TRUE(FileUtils::FileCopy(kRun + "/SampleSheet.csv", dir.file("SampleSheet.csv")));
  EXPECT_EQ(ReadFile(dir.file("SampleSheet.csv")), "[Data]\n");
  const std::string out = CaptureOut([&] { EXPECT_FALSE(FileUtils::FileCopy(kRun + "/absent", dir.file("x"))); });
  EXPECT_EQ(out, "S3 get object failed with error 133: The specified key does not exist.\n");
  EXPECT_EQ(CaptureOut([&] { EXPECT_FALSE(FileUtils::FileCopyS3(kRun + "/SampleSheet.csv", kRun + "/x")); }),
            "ERROR: copy to non-local destination " + kRun + "/x not supported\n");
}

TEST_F(S3BackendTest, ReplayRecordsCopyToAnS3Destination) {
  // Linking the storage layer installs the replay record's remote copy.
  const ReplayConfig::RemoteCopyFn copy = ReplayConfig::GetRemoteCopy();
  ASSERT_NE(copy, nullptr);
  TempDir dir;
  WriteFile(dir.file("replay.json"), "{}\n");
  ASSERT_TRUE(copy(dir.file("replay.json"), kRun + "/Logs/replay.json"));
  EXPECT_EQ(m_server.Get(kBucket, "deep/prefix/run/Logs/replay.json"), "{}\n");
}

TEST_F(S3BackendTest, DirectoryExistsBelowAPrefix) {
  const struct {
    std::string location;
    bool exists;
  } cases[] = {
      {"s3://runs", true},  // the bucket itself
      {kRun, true},
      {kRun + "/", true},
      {"runs/deep/prefix/run", true},  // without "s3://"
      {kRun + "/Data/Intensities/BaseCalls/L001", true},
      {"s3://runs/deep/prefix/ru", false},
      {"s3://runs/deep/prefix/runfile", false},  // an object, not a folder
      {"s3://runs/nothing/here", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileUtils::DirectoryExistsS3(c.location), c.exists) << c.location;
  }
  EXPECT_TRUE(FileUtils::DirectoryExists(kRun));
}

TEST_F(S3BackendTest, SiblingsListedBeforeTheFolderDoNotHideIt) {
  // "sib-2/" and "sib.bak" sort before "sib/" in a listing of the prefix
  // "sib": the check must still find the folder.
  m_server.Put(kBucket, "deep/sibs/sib-2/RunInfo.xml", "<RunInfo/>");
  m_server.Put(kBucket, "deep/sibs/sib.bak", "old");
  m_server.Put(kBucket, "deep/sibs/sib/RunInfo.xml", "<RunInfo/>");
  EXPECT_TRUE(FileUtils::DirectoryExistsS3("s3://runs/deep/sibs/sib"));
  EXPECT_TRUE(FileUtils::DirectoryExistsS3("s3://runs/deep/sibs/sib-2"));
  EXPECT_FALSE(FileUtils::DirectoryExistsS3("s3://runs/deep/sibs/sib.bak"));
  EXPECT_FALSE(FileUtils::DirectoryExistsS3("s3://runs/deep/sibs/si"));
}

TEST_F(S3BackendTest, IteratorListsObjectsDirectlyUnderThePrefix) {
  auto it = FileUtils::GetDirIterator(kRun + "/");
  std::vector<std::string> entries;
  std::string entry;
  while (it->Next(entry)) entries.push_back(entry);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{kRun + "/RunInfo.xml", kRun + "/SampleSheet.csv"}));
}

TEST_F(S3BackendTest, BucketLocationAndItsFailure) {
  std::string region = "unchanged";
  ASSERT_TRUE(FileUtils::GetBucketLocation(kBucket, region));
  EXPECT_EQ(region, "us-east-1");

  // A missing bucket: five attempts, three lines, region untouched; every
  // object operation on it raises.
  region = "unchanged";
  const std::string err = CaptureErr([&] { EXPECT_FALSE(FileUtils::GetBucketLocation("nobucket", region)); });
  EXPECT_EQ(err,
            "Error retrieving bucket location : nobucket\n"
            "  exception : NoSuchBucket\n"
            "  message   : The specified bucket does not exist\n");
  EXPECT_EQ(region, "unchanged");
  testing::internal::CaptureStderr();
  ExpectInfraError([] { (void)FileUtils::FileExists("s3://nobucket/run/RunInfo.xml"); }, "infra_filesystem_utils",
                   "Bucket nobucket error retrieving location");
  ExpectInfraError([] { (void)FileUtils::DirectoryExists("s3://nobucket/run"); }, "infra_filesystem_utils",
                   "Bucket nobucket error retrieving location");
  testing::internal::GetCapturedStderr();
}

TEST_F(S3BackendTest, WrongCredentialsFailTheLocationLookup) {
  const struct {
    const char* key;
    const char* secret;
    std::string lines;
  } cases[] = {
      {"NOSUCHKEY", "whatever",
       "  exception : InvalidAccessKeyId\n"
       "  message   : The AWS Access Key Id you provided does not exist in our records.\n"},
      {S3Server::kAccessKey, "whatever",
       "  exception : SignatureDoesNotMatch\n"
       "  message   : The request signature we calculated does not match the signature you provided. Check your "
       "key and signing method.\n"},
  };
  for (const auto& c : cases) {
    ScopedS3Environment wrong(m_server, c.key, c.secret);
    const std::string err = CaptureErr([] {
      ExpectInfraError([] { (void)FileUtils::DirectoryExists(kRun); }, "infra_filesystem_utils",
                       "Bucket runs error retrieving location");
    });
    EXPECT_EQ(err, "Error retrieving bucket location : runs\n" + c.lines);
    EXPECT_EQ(err.find("whatever"), std::string::npos);
  }
}

TEST_F(S3BackendTest, ErrorCodeAndRemoteErrorText) {
  EXPECT_EQ(FileUtils::GetErrorCode(kRun + "/absent"), 404);
  ExpectInfraError([] { (void)FileUtils::GetErrorCode(kRun + "/RunInfo.xml"); }, "infra_filesystem_utils",
                   "Expected a bad response, instead received 200");
  const struct {
    std::string location;
    int code;
    std::string text;
  } cases[] = {
      {"s3://b/k", -1, "ERROR: Could not resolve host: s3://b/k; Name or service not known\n"},
      {"s3://b/k", 403, "ERROR: 403 Remote file is not accessible s3://b/k\n"},
      {"https://s3.amazonaws.com/bkt/run/x", 301, "ERROR: 301 Retry using https://bkt.s3.amazonaws.com/run/x\n"},
      {"https://example.org/bkt/x", 301, "ERROR: 301 Remote file is not accessible https://example.org/bkt/x\n"},
      {"file:///x", 500, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FileUtils::GetRemoteError(c.location, c.code, out);
    EXPECT_EQ(out.str(), c.text) << c.location;
  }
}

// ---------------------------------------------------------------- hostile store

// The fault-injecting web server posing as the store (path style: bucket
// and key are the server's path), for replies a real store never gives.
class HostileStoreTest : public ::testing::Test {
 protected:
  runfold_test::FaultServer m_server;
  TempDir m_home;
  std::string m_endpoint = m_server.Url("");
  runfold_test::ScopedEnv m_vars[7] = {{"AWS_ENDPOINT_URL", m_endpoint.c_str()},
                                       {"AWS_ENDPOINT_URL_S3", nullptr},
                                       {"AWS_ACCESS_KEY_ID", "key"},
                                       {"AWS_SECRET_ACCESS_KEY", "secret"},
                                       {"AWS_REGION", "us-east-1"},
                                       {"HOME", m_home.path().c_str()},
                                       {"http_proxy", nullptr}};
};

TEST_F(HostileStoreTest, WholeObjectLoadsStopAtTheLimit) {
  struct Case {
    std::string location;
    std::string size;
  };
  const std::vector<Case> cases = {
      {"s3://endless/100", "more than 67108864 bytes"},
      {"s3://huge/100", "104857600 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string text = c.location + " is too large (" + c.size + "; the limit is 67108864)";
    TempDir dir;
    const std::string dest = dir.file("copy");
    // Without the limit the load would grow until memory runs out: it runs
    // under a limit of its own, so that it then fails instead.
    std::string body = "old";
    const std::vector<std::string> fields = runfold_test::StepsWithMemoryLimit({
        [&] { return FileUtils::LoadFileInMemory(c.location, body); },
        [&] { return FileUtils::FileCopy(c.location, dest); },
    });
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "false");
    EXPECT_THAT(fields[1], testing::HasSubstr(text));
    EXPECT_EQ(fields[2], "false");
    EXPECT_THAT(fields[3], testing::HasSubstr(text));
    EXPECT_FALSE(FileUtils::FileExistsLocal(dest));
  }
}

TEST_F(HostileStoreTest, KeysWithDotSegmentsAreSentAsSigned) {
  // The server answers with the path it got: the one that was signed, dot
  // segments and all, not a merged one naming another object.
  const s3::Client client(s3::EnvironmentConfiguration());
  for (const std::string key : {"run/../other", "run/./x", "a/b/../../c"}) {
    s3::GetObjectRequest request;
    request.bucket = "path";
    request.key = key;
    const auto outcome = client.GetObject(request);
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().message;
    EXPECT_EQ(outcome.GetResult().body, "/path/" + key);
  }
}

TEST_F(HostileStoreTest, ProxyCredentialsOfTheConfigurationAreSent) {
  // The store behind a proxy that asks for Basic authentication.
  runfold_test::TinyProxy proxy("runner", "s3cret");
  const std::string hostPort = proxy.Url().substr(proxy.Url().find("://") + 3);
  const std::vector<std::pair<std::string, long>> cases = {{"s3cret", 200}, {"", 407}, {"wrong", 401}};
  for (const auto& [password, code] : cases) {
    SCOPED_TRACE(password);
    s3::ClientConfiguration config = s3::EnvironmentConfiguration();
    config.proxyScheme = "http";
    config.proxyHost = "127.0.0.1";
    config.proxyPort = static_cast<unsigned>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
    if (!password.empty()) {
      config.proxyUserName = "runner";
      config.proxyPassword = password;
    }
    config.maxAttempts = 1;
    const s3::Client client(config);
    s3::GetObjectRequest request;
    request.bucket = "ok";
    request.key = "300";
    const auto outcome = client.GetObject(request);
    EXPECT_EQ(outcome.IsSuccess(), password == "s3cret");
    if (outcome.IsSuccess()) {
      EXPECT_EQ(outcome.GetResult().body, runfold_test::FaultServerBody(300));
    } else {
      EXPECT_EQ(outcome.GetError().responseCode, code);
    }
  }
}

TEST_F(HostileStoreTest, RangedGetMustNameTheRangeAsked) {
  HttpClient::SetSleeper([](int) {});
  const s3::Client client(s3::EnvironmentConfiguration());
  struct Case {
    std::string key;
    std::string range;
    size_t first;
    size_t length;  // of the bytes that arrive
  };
  const std::vector<Case> cases = {
      {"5000", "bytes=1000-1999", 1000, 1000},
      {"5000", "bytes=4000-9999", 4000, 1000},  // clipped at the object's end
      {"5000", "bytes=0-99", 0, 100},
  };
  for (const std::string bucket : {"ok", "offset0"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(bucket + " " + c.range);
      s3::GetObjectRequest request;
      request.bucket = bucket;
      request.key = c.key;
      request.range = c.range;
      const auto outcome = client.GetObject(request);
      // The wrong bytes of the right length: every attempt fails.
      const bool wrong = std::string(bucket) == "offset0" && c.range != "bytes=0-99";
      ASSERT_EQ(outcome.IsSuccess(), !wrong);
      if (wrong) {
        EXPECT_THAT(outcome.GetError().message, testing::StartsWith("Got the range \"bytes 0-"));
        EXPECT_TRUE(outcome.GetError().retryable);
      } else {
        EXPECT_EQ(outcome.GetResult().body, runfold_test::FaultServerBody(5000).substr(c.first, c.length));
      }
    }
  }
  HttpClient::SetSleeper(nullptr);
}

}  // namespace
}  // namespace infra
