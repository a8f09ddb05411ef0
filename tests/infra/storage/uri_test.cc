#include <string>

#include <gtest/gtest.h>

#include "infra/storage/uri.h"
#include "infra/util/vardex_exception.h"

namespace {

using infra::URI;

TEST(UriTest, Parsing) {
  const struct {
    const char* text;
    const char* error;  // empty: valid
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
  } cases[] = {
      {"proxy.example.org", "Missing scheme separator", "http", "", "", "", 80},
      {"https://proxy", "", "https", "", "", "proxy", 443},
      {"HTTPS://proxy", "", "HTTPS", "", "", "proxy", 80},
      {"socks5://proxy:1080", "", "socks5", "", "", "proxy", 1080},
      {"ftp://h", "", "ftp", "", "", "h", 80},
      {"http://user@proxy:3128", "Missing colon in credentials", "http", "", "", "", 80},
      {"https://user@proxy", "Missing colon in credentials", "https", "", "", "", 443},
      {"http://:@proxy:8080", "", "http", "", "", "proxy", 8080},
      {"http://u:p:q@proxy", "", "http", "u", "p:q", "proxy", 80},
      {"http://u:p@x@proxy", "", "http", "u", "p", "x@proxy", 80},
      {"http://proxy:", "Empty string for port number", "http", "", "", "proxy:", 80},
      {"http://proxy:80a", "Invalid characters found in port number", "http", "", "", "proxy:80a", 80},
      {"http://proxy:8080/", "Invalid characters found in port number", "http", "", "", "proxy:8080/", 80},
      {"http://proxy:65536", "Invalid characters found in port number", "http", "", "", "proxy:65536", 80},
      {"http://proxy:99999999999999999999", "Invalid characters found in port number", "http", "", "", "proxy:99999999999999999999", 80},
      {"http://proxy:65535", "", "http", "", "", "proxy", 65535},
      {"http://proxy/path", "", "http", "", "", "proxy/path", 80},
      {"://host", "", "", "", "", "host", 80},
      {"http://", "", "http", "", "", "", 80},
  };
  for (const auto& c : cases) {
    const URI uri(c.text);
    EXPECT_EQ(uri.GetErrorMessage(), c.error) << c.text;
    EXPECT_EQ(static_cast<bool>(uri), std::string(c.error).empty()) << c.text;
    EXPECT_EQ(uri.scheme(), c.scheme) << c.text;
    EXPECT_EQ(uri.user(), c.user) << c.text;
    EXPECT_EQ(uri.password(), c.password) << c.text;
    EXPECT_EQ(uri.host(), c.host) << c.text;
    EXPECT_EQ(uri.port(), c.port) << c.text;
  }
}

TEST(UriTest, Printing) {
  EXPECT_EQ(URI("http://proxy").GetString(), "http://proxy:80");
  EXPECT_EQ(URI("https://proxy").GetString(), "https://proxy:443");
  EXPECT_EQ(URI("http://:@proxy:8080").GetString(), "http://proxy:8080");
  // Credentials are printed only when both parts are present.
  EXPECT_EQ(URI("http://u:@proxy:8080").GetString(), "http://proxy:8080");
  const URI withCredentials("http://bob:secret@proxy:3128");
  EXPECT_EQ(withCredentials.GetString(), "http://bob:secret@proxy:3128");
  EXPECT_EQ(withCredentials.GetMaskedString(), "http://XXX:YYYYYY@proxy:3128");
  URI noPort("http://proxy");
  noPort.SetPort(0);
  EXPECT_EQ(noPort.GetString(), "http://proxy");
  EXPECT_EQ(URI("http://proxy:").GetString(), "");
  EXPECT_EQ(URI("http://proxy:").GetMaskedString(), "");
}

TEST(UriTest, PrintingWithoutSchemeOrHostRaises) {
  const struct {
    URI uri;
    const char* message;
  } cases[] = {
      {URI("://host"), "No scheme configured"},
      {URI("http://"), "No host configured"},
      {URI(), "No host configured"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    try {
      (void)c.uri.GetMaskedString();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const infra::InfraException& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Assertion failed in ", 0), 0u) << what;
      EXPECT_EQ(what.substr(what.size() - std::string(c.message).size()), c.message);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFRA error: " + what + "\n");
      continue;
    }
    testing::internal::GetCapturedStdout();
  }
}

TEST(UriTest, Setters) {
  URI uri("http://proxy:8080");
  uri.SetHost("1.2.3.4");
  EXPECT_EQ(uri.GetErrorMessage(), "Host '1.2.3.4' contains invalid characters");
  EXPECT_EQ(uri.host(), "proxy");
  uri.SetHost("my-proxy");
  EXPECT_EQ(uri.GetErrorMessage(), "Host 'my-proxy' contains invalid characters");
  uri.SetHost("proxy2.example.org");
  EXPECT_EQ(uri.host(), "proxy2.example.org");
  // A good setter does not clear an earlier error.
  EXPECT_FALSE(uri);

  URI scheme;
  scheme.SetScheme("https2");
  EXPECT_TRUE(scheme);
  EXPECT_EQ(scheme.scheme(), "https2");
  for (const char* bad : {"", "2http", "ht-tp", "ht tp"}) {
    URI u;
    u.SetScheme(bad);
    EXPECT_EQ(u.GetErrorMessage(), std::string("Scheme '") + bad + "' is invalid or contains invalid characters");
    EXPECT_EQ(u.scheme(), "http");
  }

  URI creds;
  creds.SetCredentials("bob", "pa:ss");
  EXPECT_EQ(creds.user(), "bob");
  EXPECT_EQ(creds.password(), "");
  EXPECT_EQ(creds.GetErrorMessage(), "Password 'pa:ss' contains invalid characters");
  URI badUser;
  badUser.SetCredentials("b\tob", "pw");
  EXPECT_EQ(badUser.GetErrorMessage(), "User 'b\tob' contains invalid characters");
  EXPECT_EQ(badUser.user(), "");
  EXPECT_EQ(badUser.password(), "");
  URI empty;
  empty.SetCredentials("", "");
  EXPECT_TRUE(empty);
}

TEST(UriTest, CopyMoveAndReset) {
  URI a("https://u:p@h:1");
  URI b(std::move(a));
  EXPECT_EQ(b.GetString(), "https://u:p@h:1");
  EXPECT_EQ(a.scheme(), "");
  EXPECT_EQ(a.host(), "");

  URI c("http://x:2");
  URI d("bad");
  d = std::move(c);  // swaps every field, port included
  EXPECT_EQ(d.GetString(), "http://x:2");
  EXPECT_EQ(c.GetErrorMessage(), "Missing scheme separator");
  EXPECT_EQ(c.port(), 80);

  URI e = b;
  EXPECT_EQ(e.GetMaskedString(), "https://X:Y@h:1");
  e.Reset();
  EXPECT_TRUE(e);
  EXPECT_EQ(e.scheme(), "http");
  EXPECT_EQ(e.port(), 80);
  EXPECT_EQ(e.host(), "");
}

}  // namespace
