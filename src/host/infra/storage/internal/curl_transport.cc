/*
 * Sets up libcurl for web requests: a one-time global initialisation, the proxy choice with the
 * no_proxy list honoured, TLS verification and the connect time-out. PerformFollowingSameOrigin
 * turns off libcurl's own redirect following and steps through 3xx replies itself. It goes to the
 * next hop only while the target keeps the scheme, host and port of the current URL and the hop
 * budget allows.
 */
#include "infra/storage/internal/curl_transport.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "infra/storage/internal/proxy_rules.h"

namespace infra {
namespace storage_internal {

namespace {

// Redirect statuses carry their target in "location".
constexpr long kFirstRedirectCode = 300;
constexpr long kLastRedirectCode = 399;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// "scheme://host:port" of a URL (default port filled in); empty when it
// cannot be parsed.
std::string Origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    origin.append(text).push_back('|');
    curl_free(text);
  }
  return origin;
}

}  // namespace

// call_once makes concurrent first requests run curl_global_init exactly once, since that call is
// not thread-safe.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool TargetListedInNoProxy(const std::string& url) {
  // Only the lower-case variable is read. When it is unset, no host is excluded.
  const char* list = std::getenv("no_proxy");
  if (list == nullptr) return false;
  const std::string host = UrlHost(url);
  return MatchNoProxy(list, {host}, host).kind != NoProxyMatch::kNone;
}

void ApplyTransportOptions(CURL* curl, const std::string& url, const ClientConfiguration& config, bool bypassProxy) {
  // The request goes direct when the caller bypasses the proxy, when the configuration has none,
  // or when the host is listed in no_proxy. An empty CURLOPT_PROXY then turns off any proxy,
  // including one libcurl would take from the environment.
  const bool direct = bypassProxy || !config.HasProxy() || TargetListedInNoProxy(url);
  // libcurl copies string options, so the temporaries may go.
  curl_easy_setopt(curl, CURLOPT_PROXY, direct ? "" : config.ProxyAddress().c_str());
  // Set both ways: a handle that serves several requests keeps its options,
  // and an empty list also keeps libcurl from reading no_proxy itself.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, bypassProxy ? "*" : "");
  if (!direct && !config.proxyUserName.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, config.proxyUserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, config.proxyPassword.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ca);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
}

CURLcode PerformFollowingSameOrigin(CURL* curl, const std::string& url, int maxRedirects,
                                    const std::function<void()>& beforeRetry) {
  // With libcurl's own following off, every reply comes back here to be checked. With maxRedirects
  // at 0, the first reply is returned as it is.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  std::string current = url;
  for (int hop = 0;; ++hop) {
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK || hop >= maxRedirects) return rc;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // A status outside 300–399 is the final reply.
    if (code < kFirstRedirectCode || code > kLastRedirectCode) return rc;
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return rc;
    const std::string next = location;
    const std::string origin = Origin(current);
    // When the current origin cannot be parsed or the target's differs, the 3xx reply itself is
    // what the caller gets.
    if (origin.empty() || Origin(next) != origin) return rc;
    // This runs before the next perform, so the caller can clear whatever the redirect reply left
    // behind.
    if (beforeRetry) beforeRetry();
    current = next;
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
  }
}

}  // namespace storage_internal
}  // namespace infra
