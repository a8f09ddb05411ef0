/*
 * Turns proxy text and no_proxy lists into decisions without reading the environment: MatchNoProxy
 * tests a host against a list, ConfigurationFromProxyText parses one proxy URL into a
 * ClientConfiguration or a warning, and UrlHost pulls out the host those checks compare. The
 * ClientConfiguration members at the end write a configured proxy back out as text, either plain
 * or with its credentials hidden.
 */
#include "infra/storage/internal/proxy_rules.h"

#include "infra/storage/uri.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/string_utils.h"

namespace infra {
namespace storage_internal {

namespace {

// The ports a proxy scheme implies when the text gives port 0.
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

// Every refusal returns a default configuration, which carries no proxy, and fills the warning
// with its line end, so callers get both from one return.
ClientConfiguration Refuse(std::string* warning, const std::string& text) {
  *warning = text + "\n";
  return {};
}

}  // namespace

NoProxyHit MatchNoProxy(const std::string& list, const std::set<std::string>& addresses, const std::string& name) {
  for (const std::string& entry : StringUtils::Split(list, ',')) {
    if (entry.empty()) continue;
    if (addresses.count(entry) != 0) return {NoProxyMatch::kAddress, entry};
    if (StringUtils::EndsWith(name, entry)) return {NoProxyMatch::kName, entry};
  }
  return {};
}

ClientConfiguration ConfigurationFromProxyText(const std::string& text, std::string* warning) {
  warning->clear();
  const URI uri(text);
  // The raw text may carry a password, so the invalid-URI warning shows it masked.
  if (!uri) return Refuse(warning, "WARNING: ignoring invalid proxy " + MaskedProxyText(text) + ": " + uri.GetErrorMessage());
  ClientConfiguration config;
  // The checks run in this order: URI validity, scheme, credential pairing, host. The first one
  // that fails decides the warning.
  if (uri.scheme() == "http") {
    config.proxyScheme = ProxyScheme::kHttp;
    config.proxyPort = kHttpPort;
  } else if (uri.scheme() == "https") {
    config.proxyScheme = ProxyScheme::kHttps;
    config.proxyPort = kHttpsPort;
  } else {
    return Refuse(warning, "WARNING: scheme " + uri.scheme() + " not supported, ignoring proxy settings");
  }
  if (uri.port() != 0) config.proxyPort = uri.port();
  const bool hasUser = !uri.user().empty();
  const bool hasPassword = !uri.password().empty();
  // A user without a password, or a password without a user, refuses the whole proxy instead of
  // using it without authentication.
  if (hasUser != hasPassword) return Refuse(warning, "WARNING: missing username or password, ignoring proxy settings");
  if (hasUser) {
    config.proxyUserName = uri.user();
    config.proxyPassword = uri.password();
  }
  if (uri.host().empty()) return Refuse(warning, "WARNING: missing proxy host, ignoring proxy settings");
  config.proxyHost = uri.host();
  return config;
}

std::string MaskedProxyText(const std::string& text) {
  // Text without '@' cannot hold credentials, so it comes back untouched and the masker is not
  // called.
  if (text.find('@') == std::string::npos) return text;
  return CmdLineUtils::MaskUrlCredentials(text.c_str());
}

std::string UrlHost(const std::string& url) {
  auto pos = url.find("://");
  pos = pos == std::string::npos ? 0 : pos + 3;
  const auto end = url.find_first_of("/?#", pos);
  std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace storage_internal

const char* ClientConfiguration::SchemeName(ProxyScheme scheme) {
  return scheme == ProxyScheme::kHttps ? "https" : "http";
}

std::string ClientConfiguration::ProxyAddress() const {
  // Empty when no proxy is set. MaskedProxy has no such check and formats the fields whatever they
  // hold.
  if (!HasProxy()) return {};
  return std::string(SchemeName(proxyScheme)) + "://" + proxyHost + ":" + std::to_string(proxyPort);
}

std::string ClientConfiguration::MaskedProxy() const {
  // The placeholder appears only when both user and password are set, the same pairing that
  // ConfigurationFromProxyText requires.
  const std::string credentials = !proxyUserName.empty() && !proxyPassword.empty() ? "XXX:YYY@" : "";
  return std::string(SchemeName(proxyScheme)) + "://" + credentials + proxyHost + ":" + std::to_string(proxyPort);
}

}  // namespace infra
