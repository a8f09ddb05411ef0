// infra::ClientConfiguration: what a cloud or web client is made from. The
// object-store client and the web client of this build read only its proxy
// fields; everything else about a request is set by the caller. A default
// configuration has no proxy (empty host). A value type.
#pragma once

#include <cstdint>
#include <string>

namespace infra {

enum class ProxyScheme { kHttp, kHttps };

struct ClientConfiguration {
  ProxyScheme proxyScheme = ProxyScheme::kHttp;
  std::string proxyHost;  // empty: requests go direct
  uint16_t proxyPort = 0;
  std::string proxyUserName;
  std::string proxyPassword;

  [[nodiscard]] bool HasProxy() const { return !proxyHost.empty(); }
  // "http" or "https".
  [[nodiscard]] static const char* SchemeName(ProxyScheme scheme);
  // "<scheme>://<host>:<port>", without credentials (the transport gets
  // them separately); empty without a proxy.
  [[nodiscard]] std::string ProxyAddress() const;
  // The same with "XXX:YYY@" before the host when credentials are set, for
  // logs.
  [[nodiscard]] std::string MaskedProxy() const;
};

}  // namespace infra
