// What every libcurl request of the storage area shares: the library's
// one-time set-up, the transport options (proxy, TLS, connect time-out) and
// redirects that stay on one origin.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

#include "infra/storage/client_configuration.h"

namespace infra {
namespace storage_internal {

// Gives up connecting after this long.
constexpr long kConnectTimeoutS = 30;
// The least a transfer moves, in bytes per second averaged over the stall
// time: far below any real transfer, far above a server that trickles bytes
// to hold a request open.
constexpr long kLowSpeedBytesPerSecond = 1024;

// Initialises libcurl once per process (thread-safe).
void CurlGlobalInit();

// Sets on the handle: the proxy of the configuration, or none when the
// configuration has none, when the URL's host is listed in no_proxy or when
// bypassProxy is set (the proxy option is always set, so libcurl's own
// environment rules never apply); TLS peer and host verification with the
// CA bundle named by SSL_CERT_FILE when that is set; the connect time-out;
// no signals.
void ApplyTransportOptions(CURL* curl, const std::string& url, const ClientConfiguration& config, bool bypassProxy);

// Performs the request; a redirect (3xx with a location) to the same scheme,
// host and port is followed, up to maxRedirects times, calling beforeRetry
// first (to drop the body so far). A redirect elsewhere ends the request
// with the redirect's own reply.
CURLcode PerformFollowingSameOrigin(CURL* curl, const std::string& url, int maxRedirects,
                                    const std::function<void()>& beforeRetry);

// True when the URL's host is listed in the no_proxy variable (equal to an
// entry, or ending with it).
[[nodiscard]] bool TargetListedInNoProxy(const std::string& url);

}  // namespace storage_internal
}  // namespace infra
