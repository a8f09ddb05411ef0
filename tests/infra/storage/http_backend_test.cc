// File operations on web locations against real servers on 127.0.0.1: the
// fault-injecting server for retries, pauses and bad replies, nginx over
// http and https (with a test CA), and tinyproxy for the proxy variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "infra/storage/file_utils.h"
#include "infra/linux/system_info.h"
#include "infra/storage/http_client.h"
#include "infra/util/string_utils.h"
#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace infra {
namespace {

using runfold_test::FaultServer;
using runfold_test::FaultServerBody;
using runfold_test::NginxServer;
using runfold_test::ReadFile;
using runfold_test::ScopedEnv;
using runfold_test::TempDir;
using runfold_test::TinyProxy;
using runfold_test::WriteFile;
using testing::ElementsAreArray;
using testing::HasSubstr;

const std::vector<int> kAllProbePauses = {200, 400, 600, 800, 1000};

// Records the retry pauses instead of sleeping.
class RecordedPauses {
 public:
  RecordedPauses() {
    HttpClient::SetSleeper([this](int ms) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pauses.push_back(ms);
    });
  }
  ~RecordedPauses() { HttpClient::SetSleeper(nullptr); }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> out;
    out.swap(m_pauses);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_pauses;
};

class HttpBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new FaultServer(); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  static std::string Url(const std::string& path) { return s_server->Url(path); }
  static FaultServer* s_server;
  RecordedPauses m_pauses;
  ScopedEnv m_noProxyA{"http_proxy", nullptr};
  ScopedEnv m_noProxyB{"https_proxy", nullptr};
};

FaultServer* HttpBackendTest::s_server = nullptr;

TEST_F(HttpBackendTest, ExistenceRetriesWithGrowingPauses) {
  struct Case {
    std::string path;
    bool exists;
    std::vector<int> pauses;
    int requests;
  };
  const std::vector<Case> cases = {
      {"/ok/10", true, {}, 1},
      {"/ignore/10", true, {}, 1},  // 200 to the first-byte probe
      {"/fail2/10", true, {200, 400}, 3},
      {"/code500/10", false, kAllProbePauses, 5},
      {"/code302/10", false, kAllProbePauses, 5},
      // A 404 is the server's answer: no retry.
      {"/missing/10", false, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileUtils::FileExistsHttp(Url(c.path)), c.exists);
    EXPECT_THAT(m_pauses.Take(), ElementsAreArray(c.pauses));
    EXPECT_EQ(s_server->Count(c.path), c.requests);
  }
  // No server at all: every attempt fails without a reply.
  const std::string dead = "http://127.0.0.1:" + std::to_string(runfold_test::FreePort()) + "/x";
  EXPECT_FALSE(FileUtils::FileExists(dead));
  EXPECT_THAT(m_pauses.Take(), ElementsAreArray(kAllProbePauses));
}

TEST_F(HttpBackendTest, SizeFromTheProbeReply) {
  struct Case {
    std::string path;
    uint64_t size;
    bool known;
  };
  const std::vector<Case> cases = {
      {"/ok/1234", 1234, true},
      {"/ok/0", 0, true},  // an empty file: 416 with the total 0
      {"/ignore/777", 777, true},  // the whole file offered: its length
      {"/star/50", 0, false},      // total "*": unknown, never an exception
      {"/badlen/50", 0, false},
      {"/missing/50", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t size = 99;
    EXPECT_EQ(FileUtils::QueryFileSizeHttp(Url(c.path), size), c.known);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(FileUtils::FileSize(Url(c.path)), c.size);
  }
}

TEST_F(HttpBackendTest, WholeLoadsCountOnlyCompleteReplies) {
  struct Case {
    std::string path;
    bool ok;
    int requests;
    std::vector<std::string> lines;  // expected on standard output, in order
  };
  const std::vector<Case> cases = {
      {"/ok/5000", true, 1, {}},
      {"/fail2/300", true, 3, {"ERROR: received code 500", "ERROR: received code 500"}},
      {"/code503/10", false, 3, {"ERROR: received code 503", "ERROR: received code 503", "ERROR: received code 503"}},
      // Half the body, then the connection closes: never a zero-filled success.
      {"/short/100", false, 3, {}},
      {"/missing/11", false, 3, {"ERROR: received code 404", "ERROR: received code 404", "ERROR: received code 404"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body = "old";
    testing::internal::CaptureStdout();
    const bool ok = FileUtils::LoadFileInMemory(Url(c.path), body);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << out;
    EXPECT_EQ(s_server->Count(c.path), c.requests);
    if (c.ok) {
      const size_t size = std::stoul(c.path.substr(c.path.rfind('/') + 1));
      EXPECT_EQ(body, FaultServerBody(size));
    } else {
      EXPECT_EQ(body, "");
    }
    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    if (!c.lines.empty()) {
      EXPECT_EQ(out, expected);
    }
    if (c.path.rfind("/short", 0) == 0) {
      EXPECT_THAT(out, HasSubstr("ERROR: received 50 of 100 bytes"));
    }
  }
  EXPECT_TRUE(m_pauses.Take().empty());  // whole loads retry at once
}

TEST_F(HttpBackendTest, WholeLoadsStopAtTheLimit) {
  // An endless or oversized body ends the load after one request with the
  // size text, keeps no bytes, and leaves no destination file behind.
  struct Case {
    std::string path;
    std::string size;  // as the message gives it
  };
  const std::vector<Case> cases = {
      {"/endless/100", "more than 67108864 bytes"},
      {"/huge/100", "104857600 bytes"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string line =
        "ERROR: " + Url(c.path) + " is too large (" + c.size + "; the limit is 67108864)\n";
    const std::string dest = dir.file("copy");
    // Without the limit the load would grow until memory runs out: it runs
    // under a limit of its own, so that it then fails instead.
    std::string body = "old";
    EXPECT_EQ(runfold_test::StepsWithMemoryLimit({
                  [&] { return FileUtils::LoadFileInMemory(Url(c.path), body); },
                  [&] { return body.empty(); },
                  [&] { return FileUtils::FileCopy(Url(c.path), dest); },
              }),
              (std::vector<std::string>{"false", line, "true", "", "false", line}));
    EXPECT_NE(access(dest.c_str(), F_OK), 0);
    EXPECT_EQ(s_server->Count(c.path), 2);
  }
}

TEST_F(HttpBackendTest, RedirectsAreNotFollowed) {
  std::string body;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FileUtils::LoadFileInMemory(Url("/redirect/12"), body));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("ERROR: received code 302"));
  EXPECT_EQ(s_server->Count("/ok/12"), 0);
}

TEST_F(HttpBackendTest, StalledReplyIsAbandoned) {
  // Silence after the headers, and 2 bytes a second, which keeps a
  // connection alive but is no transfer: each attempt ends after the
  // (shortened) low-speed window instead of hanging or taking the 50 s the
  // trickled body would need.
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"/stall/100", "ERROR: received 0 of 100 bytes"},
      {"/trickle/100", " of 100 bytes from "},
  };
  HttpClient::SetStallSeconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body;
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FileUtils::LoadFileInMemory(Url(c.path), body));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(s_server->Count(c.path), 3);
    EXPECT_THAT(out, HasSubstr(c.line));
  }
  HttpClient::SetStallSeconds(0);
}

TEST_F(HttpBackendTest, CopyToLocalFile) {
  TempDir dir;
  const std::string dest = dir.file("copy.bin");
  EXPECT_TRUE(FileUtils::FileCopy(Url("/ok/4000"), dest));
  EXPECT_EQ(ReadFile(dest), FaultServerBody(4000));

  struct Refused {
    std::string source;
    std::string destination;
    std::string line;
  };
  const std::vector<Refused> refused = {
      {"s3://bucket/key", dest, "ERROR: File s3://bucket/key not on HTTP host\n"},
      {Url("/ok/10"), "s3://bucket/key", "ERROR: copy to destination s3://bucket/key not supported\n"},
  };
  for (const Refused& r : refused) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FileUtils::FileCopyHttp(r.source, r.destination));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
  }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FileUtils::FileCopy(Url("/code500/10"), dest));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("ERROR: received code 500"));
}

TEST_F(HttpBackendTest, SecretsInUrlsAreMaskedInMessages) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FileUtils::FileCopyHttp("ftp://user:secret@host/x?sig=abcdef", "/tmp/x"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::Not(HasSubstr("secret")));
  EXPECT_THAT(out, testing::Not(HasSubstr("abcdef")));
}

// ---------------------------------------------------------------- nginx

class NginxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(m_root.file("data.bin"), FaultServerBody(300000));
    WriteFile(m_root.file("empty.bin"), "");
  }
  TempDir m_certDir;
  runfold_test::TestCertificates m_certs = runfold_test::MakeTestCertificates(m_certDir);
  TempDir m_root;
  NginxServer m_nginx{m_root.path(), &m_certs};
  ScopedEnv m_noProxyA{"http_proxy", nullptr};
  ScopedEnv m_noProxyB{"https_proxy", nullptr};
};

TEST_F(NginxBackendTest, HttpAndHttpsWithTheTestCa) {
  ScopedEnv ca("SSL_CERT_FILE", m_certs.caCert.c_str());
  for (const std::string& url : {m_nginx.HttpUrl("/data.bin"), m_nginx.HttpsUrl("/data.bin")}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(FileUtils::FileExists(url));
    EXPECT_EQ(FileUtils::FileSize(url), 300000u);
    std::string body;
    EXPECT_TRUE(FileUtils::LoadFileInMemory(url, body));
    EXPECT_EQ(body, FaultServerBody(300000));
    TempDir dest;
    EXPECT_TRUE(FileUtils::FileCopy(url, dest.file("copy")));
    EXPECT_EQ(ReadFile(dest.file("copy")), body);
    uint64_t size = 1;
    EXPECT_TRUE(FileUtils::QueryFileSizeHttp(url.substr(0, url.rfind('/')) + "/empty.bin", size));
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(NginxBackendTest, HttpsVerificationStaysOn) {
  // The system's CA bundle does not know the test CA: the peer is refused.
  RecordedPauses pauses;
  TempDir other;
  const runfold_test::TestCertificates otherCa = runfold_test::MakeTestCertificates(other);
  ScopedEnv ca("SSL_CERT_FILE", otherCa.caCert.c_str());
  EXPECT_FALSE(FileUtils::FileExists(m_nginx.HttpsUrl("/data.bin")));
  std::string body;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FileUtils::LoadFileInMemory(m_nginx.HttpsUrl("/data.bin"), body));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("ERROR: no reply from"));
}

// ---------------------------------------------------------------- proxy

TEST(HttpProxyTest, ProxyVariablesAndNoProxy) {
  FaultServer server;
  TinyProxy proxy;
  const std::string proxyUrl = proxy.Url();
  // The same proxy with credentials (it asks for none, so it lets them pass).
  const std::string withUser = "http://user:secret@" + proxyUrl.substr(proxyUrl.find("://") + 3);
  // One of this host's own addresses in no_proxy turns the proxy off for
  // every request, whatever its target.
  const std::vector<std::string> ownAddresses = StringUtils::Split(GetAllIpAddresses(), ' ');
  const std::string ownAddress = ownAddresses.empty() ? "" : ",," + ownAddresses[0];
  struct Case {
    const char* httpsProxy;
    const char* httpProxy;
    const char* noProxy;
    bool ok;
    bool throughProxy;
    std::string output;  // on standard output (once per request)
  };
  std::vector<Case> cases = {
      {nullptr, proxyUrl.c_str(), nullptr, true, true, ""},
      {proxyUrl.c_str(), nullptr, nullptr, true, true, ""},
      {withUser.c_str(), nullptr, nullptr, true, true, ""},
      // https_proxy is taken before http_proxy: a dead one fails the request.
      {"http://127.0.0.1:1", proxyUrl.c_str(), nullptr, false, false, ""},
      // A proxy that cannot be used is ignored with a warning.
      {"socks5://127.0.0.1:1", proxyUrl.c_str(), nullptr, true, false,
       "WARNING: scheme socks5 not supported, ignoring proxy settings\n"},
      {"user:secret@127.0.0.1:1", nullptr, nullptr, true, false,
       "WARNING: ignoring invalid proxy XXX:YYY@127.0.0.1:1: Missing scheme separator\n"},
      // The target's own name or address in no_proxy goes direct.
      {nullptr, proxyUrl.c_str(), "127.0.0.1", true, false, ""},
      {nullptr, proxyUrl.c_str(), "example.org,,0.0.1", true, false, ""},  // a tail of the host
      {nullptr, proxyUrl.c_str(), "example.org", true, true, ""},
      {nullptr, nullptr, nullptr, true, false, ""},
  };
  if (!ownAddress.empty()) cases.push_back({nullptr, proxyUrl.c_str(), ownAddress.c_str(), true, false, ""});
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/ok/" + std::to_string(100 + n++);
    SCOPED_TRACE(path);
    ScopedEnv a("https_proxy", c.httpsProxy);
    ScopedEnv b("http_proxy", c.httpProxy);
    ScopedEnv d("no_proxy", c.noProxy);
    std::string body;
    testing::internal::CaptureStdout();
    const bool ok = FileUtils::LoadFileInMemory(server.Url(path), body);
    const std::string out = testing::internal::GetCapturedStdout();
    const bool viaProxy = proxy.Log().find(path) != std::string::npos;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(viaProxy, c.throughProxy);
    if (c.output.empty() && c.ok) {
      EXPECT_EQ(out, "");
    }
    EXPECT_THAT(out, HasSubstr(c.output));
    EXPECT_THAT(out, testing::Not(HasSubstr("secret")));
  }
}

TEST(HttpProxyTest, ProxyCredentialsAreSent) {
  // A proxy that asks for Basic authentication passes only requests that
  // carry its user and password.
  FaultServer server;
  TinyProxy proxy("runner", "s3cret");
  const std::string hostPort = proxy.Url().substr(proxy.Url().find("://") + 3);
  struct Case {
    std::string proxyUrl;
    bool ok;
    std::string refusal;  // the proxy's code when it refuses
  };
  const std::vector<Case> cases = {
      {"http://runner:s3cret@" + hostPort, true, ""},
      {"http://" + hostPort, false, "407"},
      {"http://runner:wrong@" + hostPort, false, "401"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/ok/" + std::to_string(200 + n++);
    SCOPED_TRACE(c.proxyUrl);
    ScopedEnv a("https_proxy", nullptr);
    ScopedEnv b("http_proxy", c.proxyUrl.c_str());
    ScopedEnv d("no_proxy", nullptr);
    std::string body;
    testing::internal::CaptureStdout();
    const bool ok = FileUtils::LoadFileInMemory(server.Url(path), body);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << out;
    EXPECT_EQ(server.Count(path), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_THAT(out, HasSubstr("ERROR: received code " + c.refusal));
    }
    EXPECT_THAT(out, testing::Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace infra
