// Cloud services: the singletons and the client library's use count, the
// encryption parameters, the no_proxy and proxy-text rules as tables, and
// the client configuration read from the environment with its log lines.
#include "infra/storage/cloud_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "infra/linux/system_info.h"
#include "infra/storage/internal/proxy_rules.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::ScopedEnv;
using storage_internal::ConfigurationFromProxyText;
using storage_internal::MatchNoProxy;
using storage_internal::NoProxyMatch;
using testing::HasSubstr;

// Collects the system-log records of one scope.
class LogLines {
 public:
  LogLines() {
    SysLogger::SetSinkForTesting([this](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_text += record + "\n";
    });
  }
  ~LogLines() { SysLogger::SetSinkForTesting(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

TEST(CloudServices, SingletonsShareOneObjectAndCountLibraryUsers) {
  EXPECT_EQ(CloudServices::Instance(), CloudServices::Init());
  EXPECT_EQ(CloudServices::InstanceAlibaba(), CloudServices::InitAlibaba());
  EXPECT_NE(CloudServices::Instance(), CloudServices::InstanceAlibaba());
  EXPECT_NE(dynamic_cast<CloudServicesAws*>(CloudServices::Instance().get()), nullptr);
  const int32_t users = CloudClientLibraryUsers();
  EXPECT_EQ(users, 2);
  {
    CloudServicesAws extra;
    EXPECT_EQ(CloudClientLibraryUsers(), users + 1);
  }
  EXPECT_EQ(CloudClientLibraryUsers(), users);
}

TEST(CloudServices, EncryptionParameters) {
  const std::string hexKey(64, 'a');            // 32 bytes
  const std::string base64Key(43, 'A');         // 32 zero bytes with its "="
  struct Case {
    std::string mode;
    std::string key;
    bool set;
    std::string error;
    bool get;  // the getter's answer afterwards
    size_t keyBytes;
  };
  const std::vector<Case> cases = {
      {"OFF", "zz!", true, "", false, 0},
      {"Off", "", true, "", false, 0},
      {"AES256", "", true, "", true, 0},  // keys managed by the store
      {"AES256", hexKey, true, "", true, 32},
      {"aws:kms", base64Key + "=", true, "", true, 32},
      {"AES256", "abcd", true, "", true, 2},  // hexadecimal first
      {"AES256", "key!", false, "key is neither hex nor base64 format", false, 0},
      {"aes256", hexKey, false, "mode not recognized", false, 0},
      {"", "", false, "mode not recognized", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.key);
    CloudServicesAws services;
    std::string mode = "untouched";
    std::string key = "untouched";
    EXPECT_FALSE(services.GetReadEncryptionParams(mode, key));  // nothing configured yet
    // A failed set replaces an earlier good one with "off".
    std::string error;
    ASSERT_TRUE(services.SetWriteEncryptionParams("AES256", "", error));
    EXPECT_EQ(services.SetWriteEncryptionParams(c.mode, c.key, error), c.set);
    if (!c.set) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(services.GetWriteEncryptionParams(mode, key), c.get);
    if (c.get) {
      EXPECT_EQ(mode, c.mode);
      EXPECT_EQ(key.size(), c.keyBytes);
    } else {
      EXPECT_EQ(mode, "untouched");
    }
    EXPECT_FALSE(services.GetReadEncryptionParams(mode, key));  // directions are separate
  }
  // The cloud FPGA kind has no encryption.
  std::string error;
  std::string mode;
  std::string key;
  EXPECT_FALSE(CloudServices::InstanceAlibaba()->SetReadEncryptionParams("AES256", "", error));
  EXPECT_EQ(error, "encryption not supported");
  EXPECT_FALSE(CloudServices::InstanceAlibaba()->GetWriteEncryptionParams(mode, key));
}

TEST(ProxyRules, NoProxyMatchesAnAddressExactlyOrATailOfTheName) {
  const std::set<std::string> addresses = {"10.1.2.3", "192.168.7.40"};
  const std::string name = "lab.example.org";
  struct Case {
    std::string list;
    NoProxyMatch kind;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"", NoProxyMatch::kNone, ""},
      {",,", NoProxyMatch::kNone, ""},
      {"192.168.7.40", NoProxyMatch::kAddress, "192.168.7.40"},
      {"other.net,,10.1.2.3", NoProxyMatch::kAddress, "10.1.2.3"},
      // Addresses match whole: neither a tail nor a prefix of one counts.
      {"2.3,10.1.2", NoProxyMatch::kNone, ""},
      {"10.1.2.0/24", NoProxyMatch::kNone, ""},
      {"lab.example.org", NoProxyMatch::kName, "lab.example.org"},
      {".example.org", NoProxyMatch::kName, ".example.org"},
      {"ample.org", NoProxyMatch::kName, "ample.org"},  // a tail through a label
      {"example.org ", NoProxyMatch::kNone, ""},        // entries are not trimmed
      {"EXAMPLE.ORG", NoProxyMatch::kNone, ""},
      {"example.com,org", NoProxyMatch::kName, "org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const auto hit = MatchNoProxy(c.list, addresses, name);
    EXPECT_EQ(hit.kind, c.kind);
    EXPECT_EQ(hit.entry, c.entry);
  }
  // A host without a domain name matches no name entry.
  EXPECT_EQ(MatchNoProxy("org", addresses, "").kind, NoProxyMatch::kNone);
}

TEST(ProxyRules, ProxyTexts) {
  struct Case {
    std::string text;
    std::string warning;  // without the line end; empty: accepted
    ProxyScheme scheme;
    std::string host;
    uint16_t port;
    std::string user;
    std::string password;
  };
  const ProxyScheme http = ProxyScheme::kHttp;
  const ProxyScheme https = ProxyScheme::kHttps;
  const std::vector<Case> cases = {
      {"http://proxy.example.org:3128", "", http, "proxy.example.org", 3128, "", ""},
      {"https://proxy", "", https, "proxy", 443, "", ""},
      {"http://proxy", "", http, "proxy", 80, "", ""},
      {"http://:@proxy:8080", "", http, "proxy", 8080, "", ""},
      {"http://alice:s3cret@proxy:3128", "", http, "proxy", 3128, "alice", "s3cret"},
      {"proxy:3128", "WARNING: ignoring invalid proxy proxy:3128: Missing scheme separator", http, "", 0, "", ""},
      {"alice:s3cret@proxy.corp:3128",
       "WARNING: ignoring invalid proxy XXX:YYY@proxy.corp:3128: Missing scheme separator", http, "", 0, "", ""},
      {"http://proxy:3128/", "WARNING: ignoring invalid proxy http://proxy:3128/: Invalid characters found in port number", http, "", 0, "", ""},
      {"socks5://proxy:1080", "WARNING: scheme socks5 not supported, ignoring proxy settings", http, "", 0, "", ""},
      {"HTTP://proxy", "WARNING: scheme HTTP not supported, ignoring proxy settings", http, "", 0, "", ""},
      {"http://alice:@proxy:3128", "WARNING: missing username or password, ignoring proxy settings", http, "", 0, "", ""},
      {"http://:s3cret@proxy:3128", "WARNING: missing username or password, ignoring proxy settings", http, "", 0, "", ""},
      {"http://", "WARNING: missing proxy host, ignoring proxy settings", http, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string warning = "stale";
    const ClientConfiguration config = ConfigurationFromProxyText(c.text, &warning);
    if (!c.warning.empty()) {
      EXPECT_EQ(warning, c.warning + "\n");
      EXPECT_FALSE(config.HasProxy());
      EXPECT_EQ(config.proxyPort, 0);
      EXPECT_EQ(config.proxyUserName, "");
      continue;
    }
    EXPECT_EQ(warning, "");
    EXPECT_EQ(config.proxyScheme, c.scheme);
    EXPECT_EQ(config.proxyHost, c.host);
    EXPECT_EQ(config.proxyPort, c.port);
    EXPECT_EQ(config.proxyUserName, c.user);
    EXPECT_EQ(config.proxyPassword, c.password);
  }
}

TEST(CloudServices, ClientConfigurationFromTheEnvironment) {
  struct Case {
    const char* httpsProxy;
    const char* httpProxy;
    const char* noProxy;
    std::string proxy;   // MaskedProxy() of the result; empty: none
    std::string logged;  // a line of the system log
    std::string output;  // standard output
  };
  const std::string addresses = GetAllIpAddresses();
  const std::vector<std::string> own = StringUtils::Split(addresses, ' ');
  const std::string ownList = own.empty() ? "" : "example.invalid,," + own[0];
  std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, "", "", ""},
      {nullptr, "http://proxy:3128", nullptr, "http://proxy:3128", "http_proxy=http://proxy:3128", ""},
      {"https://alice:s3cret@secure", "http://other:1", nullptr, "https://XXX:YYY@secure:443",
       "proxy detected, will use https://XXX:YYY@secure:443", ""},
      {"https://alice:s3cret@secure", nullptr, nullptr, "https://XXX:YYY@secure:443",
       "https_proxy=https://XXXXX:YYYYYY@secure", ""},
      {nullptr, "socks5://proxy:1080", nullptr, "", "http_proxy=socks5://proxy:1080",
       "WARNING: scheme socks5 not supported, ignoring proxy settings\n"},
      {nullptr, "http://proxy:3128", ",,", "http://proxy:3128", "no_proxy=,,", ""},
  };
  if (!own.empty()) {
    cases.push_back({"http://proxy:3128", nullptr, ownList.c_str(), "",
                     "proxy ignored because IP " + own[0] + " was found in no_proxy", ""});
  }
  const std::string domain = GetDomainName();
  if (!domain.empty()) {
    cases.push_back({"http://proxy:3128", nullptr, domain.c_str(), "",
                     "proxy ignored because host/domain " + domain + " was found in no_proxy", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.httpsProxy ? c.httpsProxy : "-") + " " + (c.httpProxy ? c.httpProxy : "-") + " " +
                 (c.noProxy ? c.noProxy : "-"));
    ScopedEnv a("https_proxy", c.httpsProxy);
    ScopedEnv b("http_proxy", c.httpProxy);
    ScopedEnv d("no_proxy", c.noProxy);
    LogLines log;
    testing::internal::CaptureStdout();
    const ClientConfiguration config = CloudServices::GetAwsClientConfiguration();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(config.HasProxy() ? config.MaskedProxy() : "", c.proxy);
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    EXPECT_THAT(log.Text(), testing::Not(HasSubstr("s3cret")));
    if (config.HasProxy()) {
      EXPECT_THAT(log.Text(), HasSubstr("proxy detected, will use " + c.proxy));
    } else {
      EXPECT_THAT(log.Text(), testing::Not(HasSubstr("proxy detected")));
    }
    EXPECT_EQ(out, c.output);
  }
}

}  // namespace
}  // namespace infra
