/*
 * Runs single HTTP requests through libcurl's easy interface and parses the length headers their
 * replies carry. Get and GetInto each build a Transfer that ties the caller's reply and body sink
 * to the callbacks. Perform then configures a fresh handle from the HttpRequest, runs it with
 * same-origin redirects, and maps the libcurl result onto the reply's code and error. A body goes
 * either to a string bounded by the request's maxBody or to a fixed buffer that stops the transfer
 * once full. The shared state is the stall time applied to every transfer and an optional sleeper
 * that replaces real pauses in Sleep.
 */
#include "infra/storage/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "infra/storage/cloud_services.h"
#include "infra/storage/internal/curl_transport.h"
#include "infra/util/cmd_line_utils.h"

namespace infra {

namespace {

// Read once per transfer as CURLOPT_LOW_SPEED_TIME. It is atomic so SetStallSeconds may run on
// another thread.
std::atomic<long> g_stallSeconds{HttpClient::kDefaultStallS};

// Guards g_sleeper; Sleep copies it under the lock and calls the copy outside it.
std::mutex g_sleeperMutex;
HttpClient::Sleeper g_sleeper;

// Header names are stored lowercased, so callers look them up as "content-length" whatever case
// the server sent.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Links one transfer's callbacks to its state. body is set by Get and buf/capacity by GetInto,
// never both. reply belongs to the caller, and request is filled in by Perform. uploaded counts
// the bytes OnUpload has handed out.
struct Transfer {
  HttpReply* reply;
  std::string* body = nullptr;
  unsigned char* buf = nullptr;
  size_t capacity = 0;
  const HttpRequest* request = nullptr;
  uint64_t uploaded = 0;
};

size_t OnUpload(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const uint64_t left = t->request->uploadSize - t->uploaded;
  // Returning 0 tells libcurl the upload is over. With uploadSize 10 and a 16384-byte buffer, the
  // first call gives 10 and the next gives 0.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  if (take > 0) std::memcpy(data, static_cast<const unsigned char*>(t->request->upload) + t->uploaded, take);
  t->uploaded += take;
  return take;
}

// Installed only when the request has shouldContinue.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->shouldContinue() ? 0 : 1;  // non-zero abandons the transfer
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The line still holds its CR/LF, which Trim removes. The blank line ending the headers has no
  // ':' and is skipped. A repeated header keeps its last value.
  const std::string line(data, size * count);
  // Each status line starts a new reply (an interim 100, a proxy's CONNECT
  // answer): only the headers of the final reply are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    t->reply->headers.clear();
  } else {
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      t->reply->headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // onData sees every chunk, including one refused below.
  if (t->request->onData) t->request->onData(n);
  if (t->body != nullptr) {
    // An announced length over the limit is refused before any byte is
    // kept; an unannounced one once the bytes pass it.
    const auto announced = HttpClient::ParseDecimal(t->reply->Header("content-length"));
    // received never passes maxBody, because each append is checked first, so the subtraction
    // cannot wrap. With maxBody 100 and 90 received, a 20-byte chunk sets tooLarge.
    if ((announced && *announced > t->request->maxBody) || n > t->request->maxBody - t->reply->received) {
      t->reply->tooLarge = true;
      return 0;  // stops the transfer
    }
    t->body->append(data, n);
    t->reply->received += n;
    return n;
  }
  // With GetInto's one-byte buffer, a 5-byte chunk stores 1 byte, sets overflow and aborts.
  // libcurl then reports CURLE_WRITE_ERROR, which Perform still treats as a reply.
  const uint64_t room = t->capacity - t->reply->received;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
  if (take > 0) std::memcpy(t->buf + t->reply->received, data, take);
  t->reply->received += take;
  if (n > take) {
    t->reply->overflow = true;
    return 0;  // stops the transfer
  }
  return n;
}

HttpReply Perform(const HttpRequest& request, Transfer& transfer) {
  // Called before every curl_easy_init.
  storage_internal::CurlGlobalInit();
  HttpReply& reply = *transfer.reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "cannot create an HTTP handle";
    return reply;
  }
  // libcurl writes its message here during the transfer, so the buffer must outlive the perform
  // call.
  char errorText[CURL_ERROR_SIZE] = {0};
  transfer.request = &request;
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    // The body is read from memory; no "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
    // CURLOPT_UPLOAD alone sends PUT, so POST is named explicitly.
    if (request.method == "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.shouldContinue) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  // An explicit proxy is used for every request; otherwise the client
  // configuration's rule applies.
  std::shared_ptr<const ClientConfiguration> config = request.config;
  if (!config) {
    // Without a configuration in the request, the AWS client configuration is used when no proxy
    // is given; otherwise a default one is used. The explicit proxy is set after the transport
    // options, so it overrides them.
    config = std::make_shared<const ClientConfiguration>(
        request.proxy.empty() ? CloudServices::GetAwsClientConfiguration() : ClientConfiguration());
  }
  storage_internal::ApplyTransportOptions(curl, request.url, *config, false);
  if (!request.proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  // A transfer slower than kLowSpeedBytesPerSecond for the stall time is aborted.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, storage_internal::kLowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stallSeconds.load());
  // Zero or negative limits leave libcurl's own defaults.
  if (request.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  if (request.timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  if (request.pathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (!request.range.empty()) {
    // The value's "bytes=" unit is what the header carries.
    const auto eq = request.range.find('=');
    // CURLOPT_RANGE takes only the byte range: "bytes=0-0" becomes "0-0".
    const std::string byteRange = eq == std::string::npos ? request.range : request.range.substr(eq + 1);
    curl_easy_setopt(curl, CURLOPT_RANGE, byteRange.c_str());
  }
  if (!request.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // A followed redirect starts the reply over.
  const CURLcode rc = storage_internal::PerformFollowingSameOrigin(
      curl, request.url, request.sameOriginRedirects, [&transfer] {
        // Bytes and headers from a redirect response must not mix with the final one.
        transfer.reply->received = 0;
        transfer.reply->headers.clear();
        transfer.uploaded = 0;
        if (transfer.body != nullptr) transfer.body->clear();
      });
  // libcurl leaves code 0 when no status line arrived, and that becomes -1.
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // A reply cut short by a full buffer still counts as a reply; any other
  // transport failure after the status line leaves a reply with a short
  // body, which callers detect by comparing the length.
  reply.code = code > 0 ? code : -1;
  // An abort caused by overflow or tooLarge is a write error, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (reply.overflow || reply.tooLarge))) {
    reply.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    reply.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    // For a partial body, a timeout or a receive error, or when headers arrived, the status code
    // is kept. Other failures report no reply.
    if (rc != CURLE_PARTIAL_FILE && rc != CURLE_OPERATION_TIMEDOUT && rc != CURLE_RECV_ERROR &&
        reply.headers.empty()) {
      reply.code = -1;
    }
  }
  curl_easy_cleanup(curl);
  // The header list is freed only after the handle is cleaned up.
  curl_slist_free_all(headers);
  return reply;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  // name must be lowercase, as OnHeader stores it.
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply HttpClient::Get(const HttpRequest& request, std::string* body) {
  HttpReply reply;
  std::string discard;
  // With no body the bytes still go to a local string, so the maxBody limit still applies.
  Transfer transfer{&reply, body != nullptr ? body : &discard};
  if (body != nullptr) body->clear();
  return Perform(request, transfer);
}

HttpReply HttpClient::GetInto(const HttpRequest& request, void* buf, size_t capacity) {
  HttpReply reply;
  // A null body selects OnBody's fixed-buffer path.
  Transfer transfer{&reply, nullptr, static_cast<unsigned char*>(buf), capacity};
  return Perform(request, transfer);
}

std::optional<uint64_t> HttpClient::ParseDecimal(const std::string& text) {
  // Only plain digits; no sign or spaces. Texts over 20 characters are refused, and the overflow
  // check refuses "18446744073709551616".
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> HttpClient::ContentRangeTotal(const std::string& value) {
  const auto slash = value.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return ParseDecimal(value.substr(slash + 1));
}

// "bytes 0-99/1000" gives 0, 99 and 1000. The total must exceed last, and "*" leaves it unset.
std::optional<HttpClient::ContentRange> HttpClient::ParseContentRange(const std::string& value) {
  const std::string unit = "bytes ";
  if (value.compare(0, unit.size(), unit) != 0) return std::nullopt;
  const auto dash = value.find('-', unit.size());
  const auto slash = value.find('/', unit.size());
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
  const auto first = ParseDecimal(value.substr(unit.size(), dash - unit.size()));
  const auto last = ParseDecimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string total = value.substr(slash + 1);
  if (total != "*") {
    range.total = ParseDecimal(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// Empty when the reply covers first to first+length-1 and, if both totals are known, they agree.
// Asking for 100 and 50 expects "bytes 100-149/…".
std::string HttpClient::ContentRangeMismatch(const HttpReply& reply, uint64_t first, uint64_t length,
                                             std::optional<uint64_t> total) {
  const std::string text = reply.Header("content-range");
  const auto range = ParseContentRange(text);
  const bool matches = range && length > 0 && range->first == first && range->last == first + length - 1 &&
                       (!total || !range->total || *range->total == *total);
  if (matches) return {};
  std::string asked = "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/";
  asked += total ? std::to_string(*total) : std::string("*");
  return "Got the range \"" + text + "\" instead of \"" + asked + "\"";
}

std::string HttpClient::TooLargeText(const std::string& location, const HttpReply& reply, uint64_t limit) {
  const auto announced = ParseDecimal(reply.Header("content-length"));
  // The announced size is shown only when it exceeds the limit; otherwise the text says "more
  // than" the limit.
  const std::string size = announced && *announced > limit ? std::to_string(*announced) + " bytes"
                                                            : "more than " + std::to_string(limit) + " bytes";
  return Masked(location) + " is too large (" + size + "; the limit is " + std::to_string(limit) + ")";
}

std::string HttpClient::Masked(const std::string& url) { return CmdLineUtils::MaskUrlSecrets(url); }

void HttpClient::Sleep(int ms) {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(g_sleeperMutex);
    sleeper = g_sleeper;
  }
  // A set sleeper replaces the real pause, and no lock is held while it runs.
  if (sleeper) {
    sleeper(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void HttpClient::SetSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(g_sleeperMutex);
  g_sleeper = std::move(sleeper);
}

long HttpClient::StallSeconds() { return g_stallSeconds.load(); }

// Zero or a negative value restores kDefaultStallS.
void HttpClient::SetStallSeconds(long seconds) { g_stallSeconds = seconds > 0 ? seconds : kDefaultStallS; }

}  // namespace infra
