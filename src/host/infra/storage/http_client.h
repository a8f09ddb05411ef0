// infra::HttpClient: one request over libcurl, the single road every web
// request of the system takes (file operations on http(s) locations, the
// HTTP download stage, the S3 client, URL data).
//
// A request either gets a reply (status code, the headers of the final
// reply with lower-case names, the body bytes received) or none (code -1
// and the transport's error text). The body goes to a growing string or to a
// fixed buffer; a body longer than the buffer stops the transfer and marks
// the reply `overflow`, so a server that ignores a range never writes past a
// buffer. A growing string takes at most the request's `maxBody` bytes (64
// MiB unless the request says otherwise, the limit of local set-up files):
// a reply that announces or sends more is stopped and marked `tooLarge`, so
// an endless body never exhausts memory.
//
// Every request: the proxy is the request's explicit one, else that of the
// client configuration (CloudServices::GetAwsClientConfiguration, or the one
// the request carries) skipped for a host listed in no_proxy; it is always set
// explicitly, so the transport's own environment rules never apply; TLS peer
// and host verification stay on, with the CA bundle named by SSL_CERT_FILE
// when that variable is set; a redirect is followed only when the request
// allows it and only to the same scheme, host and port; connecting gives up
// after the request's connect time-out (30 s unless it names one), and a
// transfer that moves less than 1 KiB per second on average over the stall
// time (60 s) is abandoned, so neither a dead server nor one that trickles
// bytes holds a run.
//
// Retry pauses of the callers go through HttpClient::Sleep, which tests
// replace (SetSleeper) to record pauses instead of sleeping.
//
// Thread-safety: every request is independent (its own handle); the sleeper
// and stall time are set by tests before requests run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/storage/client_configuration.h"

namespace infra {

// The reply codes the file operations and the download stage act on.
enum HttpStatus : long {
  kHttpNoReply = -1,
  kHttpOk = 200,
  kHttpPartial = 206,
  kHttpUnauthorized = 401,
  kHttpForbidden = 403,
  kHttpNotFound = 404,
  kHttpGone = 410,
  kHttpRangeNotSatisfiable = 416,
};

// The largest body loaded whole into memory: the limit local set-up files
// (sample sheet, RunInfo.xml, config.xml) have.
constexpr uint64_t kMaxWholeBodyBytes = uint64_t{64} << 20;

struct HttpReply {
  long code = -1;  // -1: no reply
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names
  uint64_t received = 0;                       // body bytes received
  bool overflow = false;                       // body longer than the buffer
  bool timedOut = false;                       // abandoned by a time or stall limit
  bool tooLarge = false;                       // body over the request's maxBody

  [[nodiscard]] bool Replied() const { return code >= 0; }
  // The header's value, or an empty text when absent.
  [[nodiscard]] std::string Header(const std::string& name) const;
};

struct HttpRequest {
  std::string url;
  std::string range;  // value of the "range" header, empty for none
  std::string user;   // basic authentication when not empty
  std::string password;
  long timeoutMs = 0;  // whole-request limit; 0 for none (the stall limit applies)
  long connectTimeoutMs = 0;  // 0: the transport's 30 s
  // The path goes out exactly as given, dot segments included (a signed
  // request's path must be the one signed); otherwise the transport merges
  // "/./" and "/../" as a browser would.
  bool pathAsIs = false;
  // Most body bytes a growing string takes (Get only).
  uint64_t maxBody = kMaxWholeBodyBytes;
  int sameOriginRedirects = 0;  // redirects to follow (same scheme, host and port only)
  // The configuration to take the proxy from; null: a fresh one per request.
  std::shared_ptr<const ClientConfiguration> config;

  // Further request forms (the S3 client's): the method ("GET", "HEAD",
  // "PUT", "POST", "DELETE"), extra headers ("Name: value"), a body sent
  // from memory (not copied; PUT and POST), an explicit proxy URL (empty:
  // the client configuration's), a hook asked while the transfer runs (false
  // abandons it) and one told of each arriving body chunk.
  std::string method = "GET";
  std::vector<std::string> headers;
  const void* upload = nullptr;
  uint64_t uploadSize = 0;
  std::string proxy;
  std::function<bool()> shouldContinue;
  std::function<void(uint64_t bytes)> onData;
};

class HttpClient {
 public:
  static constexpr long kDefaultStallS = 60;

  // The request (GET unless it names another method) into a growing
  // string (body may be null to discard it).
  [[nodiscard]] static HttpReply Get(const HttpRequest& request, std::string* body);
  // The request into buf, at most capacity bytes.
  [[nodiscard]] static HttpReply GetInto(const HttpRequest& request, void* buf, size_t capacity);

  // An unsigned decimal number filling the whole text; none otherwise.
  [[nodiscard]] static std::optional<uint64_t> ParseDecimal(const std::string& text);
  // The total of a "content-range" value ("bytes 0-0/1234"); none when it is
  // absent or not a number ("*").
  [[nodiscard]] static std::optional<uint64_t> ContentRangeTotal(const std::string& value);

  // "<location> is too large (<n> bytes; the limit is <limit>)", or
  // "(more than <limit> bytes; ...)" when the reply announced no length;
  // the location masked.
  [[nodiscard]] static std::string TooLargeText(const std::string& location, const HttpReply& reply,
                                                uint64_t limit = kMaxWholeBodyBytes);

  // The byte span of a "content-range" value ("bytes 10-19/1234", total
  // "*" for unknown); none when it is absent or malformed.
  struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    std::optional<uint64_t> total;
  };
  [[nodiscard]] static std::optional<ContentRange> ParseContentRange(const std::string& value);
  // Why a 206 reply's content-range does not describe the bytes asked for
  // ([first, first + length), in a file of total bytes when known), or an
  // empty text when it does.
  [[nodiscard]] static std::string ContentRangeMismatch(const HttpReply& reply, uint64_t first, uint64_t length,
                                                        std::optional<uint64_t> total);

  // The URL as logs may show it: credentials and signature values masked.
  [[nodiscard]] static std::string Masked(const std::string& url);

  using Sleeper = std::function<void(int ms)>;
  static void Sleep(int ms);
  static void SetSleeper(Sleeper sleeper);
  // The low-speed window (tests shorten it; 0 restores 60 s).
  static void SetStallSeconds(long seconds);
  [[nodiscard]] static long StallSeconds();
};

}  // namespace infra
