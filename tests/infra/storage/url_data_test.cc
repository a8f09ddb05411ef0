// Small fetches of the cloud environment against the fault-injecting server
// on 127.0.0.1 (URL data with its messages, the header-sending GET) and
// tinyproxy, and the command runner with its JSON replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "infra/storage/cloud_services.h"
#include "infra/storage/curl_easy.h"
#include "infra/util/sys_logger.h"
#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace infra {
namespace {

using runfold_test::FaultServer;
using runfold_test::FaultServerBody;
using runfold_test::ScopedEnv;
using runfold_test::TempDir;
using runfold_test::TinyProxy;
using testing::HasSubstr;

// A request limit that a stalled reply reaches quickly.
constexpr long kShortTimeoutMs = 1000;

class UrlDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new FaultServer(); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    SysLogger::SetSinkForTesting([this](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_log += record + "\n";
    });
    CloudServices::SetRequestTimeoutMs(kShortTimeoutMs);
    // The metadata address points at the test's server.
    AlibabaSettings settings;
    settings.metadataEndpoint = s_server->Url("").substr(std::string("http://").size());
    CloudServices::SetAlibabaSettings(settings);
  }
  void TearDown() override {
    SysLogger::SetSinkForTesting(nullptr);
    CloudServices::SetRequestTimeoutMs(0);
    CloudServices::SetAlibabaSettings(AlibabaSettings());
    CloudServices::SetCredentials("", "");
  }
  std::string TakeLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    out.swap(m_log);
    return out;
  }
  static std::string MetadataUrl(const std::string& path) {
    return "http://" + CloudServices::GetAlibabaSettings().metadataEndpoint + path;
  }

  static FaultServer* s_server;
  ScopedEnv m_httpsProxy{"https_proxy", nullptr};
  ScopedEnv m_httpProxy{"http_proxy", nullptr};

 private:
  std::mutex m_mutex;
  std::string m_log;
};

FaultServer* UrlDataTest::s_server = nullptr;

TEST_F(UrlDataTest, RepliesAndTheirMessages) {
  struct Case {
    std::string url;
    bool ok;
    std::string body;     // on success
    std::string message;  // logged (and on standard error) on failure
  };
  const std::vector<Case> cases = {
      {MetadataUrl("/ok/0"), true, "", ""},
      {MetadataUrl("/ok/300"), true, FaultServerBody(300), ""},
      {MetadataUrl("/code403/5"), false, "", "Server HTTP error 403 (Forbidden)"},
      {MetadataUrl("/missing/5"), false, "", "Server HTTP error 404 (Not found)"},
      {MetadataUrl("/code400/5"), false, "", "Server HTTP error 400 (Bad request)"},
      {MetadataUrl("/code405/5"), false, "", "Server HTTP error 405\n"},
      {MetadataUrl("/code500/5"), false, "", "Server HTTP error 500\n"},
      // A redirect is followed on the same server only.
      {MetadataUrl("/moved/ok/20"), true, FaultServerBody(20), ""},
      {MetadataUrl("/redirect/20"), false, "", "Server HTTP error 302\n"},
      // Half the body, then the connection closes: no answer.
      {MetadataUrl("/short/1000"), false, "", "Server communication error 0"},
      {"http://127.0.0.1:1/latest/meta-data/instance-id", false, "", "Server communication error 0"},
      {MetadataUrl("/stall/10"), false, "", "Timeout waiting on reply from server " + MetadataUrl("/stall/10")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string out = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(CloudServices::GetUrlData(c.url, out), c.ok);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string log = TakeLog();
    if (c.ok) {
      EXPECT_EQ(out, c.body);
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(out, "untouched");
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(err, HasSubstr(c.message));
  }
}

TEST_F(UrlDataTest, CredentialsAreSentOnlyWhenAUserIsSet) {
  struct Case {
    std::string user;
    std::string password;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"", "", "none"},
      {"", "ignored", "none"},
      {"alice", "pw", "Basic YWxpY2U6cHc="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    CloudServices::SetCredentials(c.user, c.password);
    for (const std::string path : {"/whoami/0", "/moved/whoami/0"}) {
      std::string out;
      ASSERT_TRUE(CloudServices::GetUrlData(MetadataUrl(path), out)) << TakeLog();
      EXPECT_EQ(out, c.seen);
    }
  }
  // A URL with a password is logged masked.
  CloudServices::SetCredentials("", "");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CloudServices::GetUrlData("http://bob:hidden@" + s_server->Url("/stall/5").substr(7), out));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("hidden")));
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("Timeout waiting on reply from server http://XXX:YYYYYY@127.0.0.1:"));
  EXPECT_THAT(log, testing::Not(HasSubstr("hidden")));
}

TEST_F(UrlDataTest, CurlEasySendsItsHeadersAndLeavesStatusesToTheCaller) {
  CurlEasy curl;
  curl.AddHeader("Metadata: true");
  EXPECT_THAT(curl.Get(s_server->Url("/echo/0")), HasSubstr("Metadata: true"));
  EXPECT_EQ(curl.GetResponseCode(), 200);
  // The same handle serves the next request, headers still set.
  EXPECT_EQ(curl.Get(s_server->Url("/missing/0")), "not here");
  EXPECT_EQ(curl.GetResponseCode(), 404);
  EXPECT_EQ(curl.Get(s_server->Url("/moved/ok/10")), FaultServerBody(10));
  EXPECT_EQ(curl.Get(s_server->Url("/redirect/10")), "");
  EXPECT_EQ(curl.GetResponseCode(), 302);
  struct Case {
    std::string url;
    CURLcode code;
  };
  const std::vector<Case> failures = {
      {"http://127.0.0.1:1/", CURLE_COULDNT_CONNECT},
      {s_server->Url("/stall/10"), CURLE_OPERATION_TIMEDOUT},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.url);
    try {
      (void)curl.Get(c.url);
      ADD_FAILURE() << "no exception";
    } catch (const CurlEasy::CurlException& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), curl_easy_strerror(c.code));
    }
    EXPECT_EQ(curl.GetResponseCode(), 0);
  }
}

TEST_F(UrlDataTest, CurlEasyTakesTheProxyUnlessToldNotTo) {
  TinyProxy proxy;
  ScopedEnv viaProxy("http_proxy", proxy.Url().c_str());
  // One handle: the bypass is undone when it is switched off again.
  CurlEasy curl;
  for (const bool noProxy : {true, false}) {
    SCOPED_TRACE(noProxy);
    const std::string path = noProxy ? "/ok/31" : "/ok/32";
    curl.SetNoProxy(noProxy);
    EXPECT_EQ(curl.Get(s_server->Url(path)), FaultServerBody(noProxy ? 31 : 32));
    EXPECT_EQ(proxy.Log().find(path) != std::string::npos, !noProxy);
  }
}

TEST(CloudCommands, RunCommandCollectsOutputWithoutAShell) {
  TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    std::string output;  // exact, or a part of it when partial
    bool partial;
  };
  const std::string marker = dir.file("marker");
  const std::vector<Case> cases = {
      {{"printf", "%s", "two words"}, true, "two words", false},
      // Shell syntax in an argument is just text.
      {{"printf", "%s", "$(touch " + marker + "); exit 3"}, true, "$(touch " + marker + "); exit 3", false},
      {{"sh", "-c", "printf partial; exit 1"}, false, "partial", false},
      {{"/nonexistent/faascmd", "list_instances"}, false, "No such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::string output;
    EXPECT_EQ(CloudServices::RunCommand(c.argv, output), c.ok);
    if (c.partial) {
      EXPECT_THAT(output, HasSubstr(c.output));
    } else {
      EXPECT_EQ(output, c.output);
    }
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(CloudCommands, JsonRepliesAndTheirMembers) {
  Json::Value value;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CloudServices::RunCommand(
      {"printf", "%s", R"({"InstanceId":"i-1","Count":3,"Instances":{"instance":[{"FpgaUUID":"f1"}]}})"}, value));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  struct Case {
    std::string name;
    bool found;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"InstanceId", true, "i-1"},
      {"Count", true, "3"},
      {"Instances", true, R"({"instance":[{"FpgaUUID":"f1"}]})"},
      {"instanceid", false, "untouched"},  // names are exact
      {"FpgaUUID", false, "untouched"},    // only the top level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(CloudServices::GetJsonValue(value, out, c.name), c.found);
    EXPECT_EQ(out, c.text);
  }
  std::string out = "untouched";
  EXPECT_FALSE(CloudServices::GetJsonValue(Json::Value("text"), out, "InstanceId"));

  // A failing command: false without a message; a reply that is not JSON:
  // both lines of the complaint.
  Json::Value other;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CloudServices::RunCommand({"sh", "-c", "printf '{}'; exit 1"}, other));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CloudServices::RunCommand({"printf", "%s", "not json"}, other));
  const std::string complaint = testing::internal::GetCapturedStdout();
  EXPECT_THAT(complaint, testing::StartsWith("ERROR reading JSON reply from server: "));
  EXPECT_THAT(complaint, HasSubstr("\nREPLY: not json\n"));
}

TEST(CloudCommands, TrimCutsToAtMostNCharacters) {
  const std::vector<std::pair<size_t, std::string>> cases = {{3, "abc"}, {6, "abcdef"}, {10, "abcdef"}, {0, ""}};
  for (const auto& [n, expected] : cases) {
    std::string text = "abcdef";
    CloudServices::Trim(text, n);
    EXPECT_EQ(text, expected) << n;
  }
}

}  // namespace
}  // namespace infra
