// The Azure services object and the process's storage credentials: Shared
// Key from the environment, managed-identity tokens from a stand-in
// metadata service on 127.0.0.1, and the account requested without
// credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/storage/cloud_services.h"
#include "infra/util/sys_logger.h"
#include "support/cloud/metadata_server.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::MetadataServer;
using runfold_test::TempDir;
using testing::HasSubstr;

// The exact path and query the metadata server records; the resource URL is percent-encoded, and a
// client id, when set, is appended after it.
constexpr char kTokenPath[] = "/metadata/identity/oauth2/token";
constexpr char kTokenQuery[] = "?api-version=2020-09-01&resource=https%3A%2F%2Fstorage.azure.com%2F";

// Collects system-log records instead of writing them.
class LogRecords {
 public:
  // Installs the sink on construction and removes it on destruction, so records are collected only
  // while the object lives; the mutex guards the list shared by the sink and Take.
  LogRecords() {
    SysLogger::SetSinkForTesting([this](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_records.push_back(record);
    });
  }
  ~LogRecords() { SysLogger::SetSinkForTesting(nullptr); }
  // Returns a copy and does not clear, so records pile up over a test and callers look at the size
  // or the last record.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_records;
};

class AzureCredentialsTest : public testing::Test {
 protected:
  // Each test starts with no credentials, none of the three environment variables, a plugin path
  // that does not exist (so the host does not look like Azure) and the local metadata server as
  // the token endpoint.
  void SetUp() override {
    m_saved = CloudServices::GetAzureSettings();
    CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
    unsetenv("AZ_ACCOUNT_NAME");
    unsetenv("AZ_ACCOUNT_KEY");
    unsetenv("AZR_IDENT_CLIENT_ID");
    AzureSettings settings = m_saved;
    settings.pluginPath = m_dir.file("no-plugin.so");
    settings.metadataEndpoint = m_server.Endpoint();
    CloudServices::SetAzureSettings(settings);
  }
  void TearDown() override {
    CloudServices::SetAzureSettings(m_saved);
    CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
  }
  // Makes this machine look like an Azure host.
  void OnAzureHost() {
    // An empty file at the plugin path is enough; its contents are never read here.
    runfold_test::WriteFile(m_dir.file("plugin.so"), "");
    AzureSettings settings = CloudServices::GetAzureSettings();
    settings.pluginPath = m_dir.file("plugin.so");
    CloudServices::SetAzureSettings(settings);
  }
  // Authenticates through a fresh CloudServicesAzure and keeps what it wrote to stderr, so callers
  // can check the message or its absence.
  bool Authenticate(std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    const bool ok = CloudServicesAzure().Authenticate();
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return ok;
  }

  TempDir m_dir;
  MetadataServer m_server;
  LogRecords m_log;
  AzureSettings m_saved;
};

TEST_F(AzureCredentialsTest, SharedKeyFromTheEnvironmentOnAnyHost) {
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  // KeyBytes below must come back as the decoded text, not this encoded form.
  setenv("AZ_ACCOUNT_KEY", "c2EagyO6ZUrhjF==", 1);  // "secret-key"
  EXPECT_TRUE(Authenticate());
  const azure::StorageCredentials& c = CloudServices::GetAzureStorageCredentials();
  EXPECT_TRUE(c.IsAccountKey());
  EXPECT_FALSE(c.IsBearerToken());
  EXPECT_EQ(c.AccountName(), "acct");
  EXPECT_EQ(c.KeyBytes(), "secret-key");
  // Shared Key needs no token, so the metadata server gets no request and nothing is logged.
  EXPECT_EQ(m_server.Requests(), "");
  EXPECT_TRUE(m_log.Take().empty());
  // Each account is a new object over the same credentials.
  const azure::StorageAccount a = CloudServices::GetAzureStorageAccount();
  EXPECT_EQ(a.Credentials().KeyBytes(), "secret-key");
  // The blob URI is built from the account name, container and blob path.
  EXPECT_EQ(a.BlobUri("c", "d/e"), "https://acct.blob.core.windows.net/c/d/e");
}

// A key without an account name fails quietly: nothing on stderr, nothing logged, and the account
// still throws.
TEST_F(AzureCredentialsTest, NothingSetWithoutAnAccountName) {
  setenv("AZ_ACCOUNT_KEY", "c2EagyO6ZUrhjF==", 1);
  std::string err;
  EXPECT_FALSE(Authenticate(&err));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(m_log.Take().empty());
  try {
    (void)CloudServices::GetAzureStorageAccount();
    ADD_FAILURE() << "an account without credentials";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Azure account credentials not initialized");
  }
}

// An account name without a key off Azure is an error, written both to stderr and to the system
// log, and no token is requested.
TEST_F(AzureCredentialsTest, AccountNameAloneOffAzureIsRefused) {
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  std::string err;
  EXPECT_FALSE(Authenticate(&err));
  EXPECT_THAT(err, HasSubstr("ERROR: AZ_ACCOUNT_NAME env var is passed in a non-Azure host."));
  const auto records = m_log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr("ERROR: AZ_ACCOUNT_NAME env var is passed in a non-Azure host."));
  EXPECT_EQ(m_server.Requests(), "");
}

TEST_F(AzureCredentialsTest, ManagedIdentityTokenWithEncodedClientId) {
  OnAzureHost();
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  // The "&" and "=" are percent-encoded, so the client id cannot add its own query parameter; the
  // recorded query ends in "client_id=id%26resource%3Devil".
  setenv("AZR_IDENT_CLIENT_ID", "id&resource=evil", 1);
  m_server.Reply(kTokenPath, R"({"access_token":"tok-123","expires_in":"3599"})");
  EXPECT_TRUE(Authenticate());
  const azure::StorageCredentials& c = CloudServices::GetAzureStorageCredentials();
  EXPECT_TRUE(c.IsBearerToken());
  EXPECT_EQ(c.Token(), "tok-123");
  EXPECT_EQ(m_server.Requests(),
            std::string(kTokenPath) + kTokenQuery + "&client_id=id%26resource%3Devil\ttrue\n");
  EXPECT_TRUE(m_log.Take().empty());
}

TEST_F(AzureCredentialsTest, TokenRequestNeverGoesThroughAProxy) {
  // A proxy set for every request (here one that does not exist) is not
  // asked for the token.
  runfold_test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  runfold_test::ScopedEnv noProxy("no_proxy", nullptr);
  OnAzureHost();
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  m_server.Reply(kTokenPath, R"({"access_token":"tok-456","expires_in":"3599"})");
  EXPECT_TRUE(Authenticate());
  EXPECT_EQ(CloudServices::GetAzureStorageCredentials().Token(), "tok-456");
  EXPECT_EQ(m_server.Requests(), std::string(kTokenPath) + kTokenQuery + "\ttrue\n");
}

TEST_F(AzureCredentialsTest, TokenReplyFailures) {
  OnAzureHost();
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  struct Case {
    std::string body;
    int status;
    std::string logged;  // start of the one record
  };
  // Non-200 replies log the status followed by the body when there is one; a 200 with a bad body
  // logs the JSON parse error.
  const std::vector<Case> cases = {
      {"no identity here", 404, "ERROR: retrieving Azure token: 404\nno identity here"},
      {"", 500, "ERROR: retrieving Azure token: 500"},
      {"{not json", 200, "ERROR: parsing json: "},
  };
  for (const auto& c : cases) {
    m_server.Reply(kTokenPath, c.body, c.status);
    EXPECT_FALSE(Authenticate()) << c.logged;
    const auto records = m_log.Take();
    // Records pile up across cases, so the last one is the one this case produced.
    ASSERT_FALSE(records.empty()) << c.logged;
    EXPECT_THAT(records.back(), HasSubstr(c.logged));
    // A failed reply never leaves a token in the credentials.
    EXPECT_FALSE(CloudServices::GetAzureStorageCredentials().IsBearerToken());
  }
  // A reply without a token is an assertion failure.
  m_server.Reply(kTokenPath, R"({"token_type":"Bearer"})");
  runfold_test::ExpectInfraError([&] { (void)CloudServicesAzure().Authenticate(); },
                                 "src/host/infra/storage/infra_cloud_utils",
                                 "g_azureStorageCredentials.is_bearer_token() -- ");
}

TEST_F(AzureCredentialsTest, SilentMetadataServiceTimesOut) {
  OnAzureHost();
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  // A listener that never answers.
  runfold_test::SilentListener silent;
  AzureSettings settings = CloudServices::GetAzureSettings();
  settings.metadataEndpoint = silent.Endpoint();
  // A one-second timeout against a listener that never answers; the 30-second bound only shows the
  // call does not hang.
  settings.tokenTimeoutS = 1;
  CloudServices::SetAzureSettings(settings);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Authenticate());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  const auto records = m_log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr("ERROR: retrieving Azure token: "));
}

TEST_F(AzureCredentialsTest, ServicesObjectAuthenticatesOncePerProcess) {
  OnAzureHost();
  setenv("AZ_ACCOUNT_NAME", "acct", 1);
  // The 410 reply makes the single authentication fail.
  m_server.Reply(kTokenPath, "gone", 410);
  const auto first = CloudServices::InstanceAzure();
  const auto second = CloudServices::InitAzure();
  // InstanceAzure and InitAzure return the same shared object, so authentication runs once per
  // process.
  EXPECT_EQ(first, second);
  EXPECT_FALSE(static_cast<CloudServicesAzure*>(first.get())->Authenticated());
  // One request, also after a refused authentication.
  EXPECT_EQ(m_server.Requests(), std::string(kTokenPath) + kTokenQuery + "\ttrue\n");
}

}  // namespace
}  // namespace infra
