// The proxy rules of the storage area, as pure functions of their inputs so
// that tests can feed them any host, list or text; CloudServices applies
// them to the environment and the host's identity.
#pragma once

#include <set>
#include <string>

#include "infra/storage/client_configuration.h"

namespace infra {
namespace storage_internal {

enum class NoProxyMatch {
  kNone,     // no entry matches
  kAddress,  // an entry equals one of the addresses
  kName,     // an entry is a tail of the name
};

struct NoProxyHit {
  NoProxyMatch kind = NoProxyMatch::kNone;
  std::string entry;  // the entry that matched
};

// The first entry of a comma-separated no_proxy list that equals one of the
// addresses exactly or that the name ends with (plain, case-sensitive tail,
// no dot boundary). Empty entries are skipped; entries are not trimmed.
[[nodiscard]] NoProxyHit MatchNoProxy(const std::string& list, const std::set<std::string>& addresses,
                                      const std::string& name);

// The configuration a proxy text ("scheme://[user:password@]host[:port]")
// gives. On a problem the result has no proxy and *warning holds the one
// line (with its end) to show; otherwise *warning is left empty.
[[nodiscard]] ClientConfiguration ConfigurationFromProxyText(const std::string& text, std::string* warning);

// A proxy text as messages may show it: any credentials masked, even in a
// text that is not a valid URL.
[[nodiscard]] std::string MaskedProxyText(const std::string& text);

// The host of a URL: between "://" (and any "user@") and the port or path;
// an IPv6 literal keeps its brackets.
[[nodiscard]] std::string UrlHost(const std::string& url);

}  // namespace storage_internal
}  // namespace infra
