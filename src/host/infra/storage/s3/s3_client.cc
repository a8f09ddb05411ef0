/*
 * Implements an S3 REST client on top of HttpClient. Each public Client call fills a Call, passes
 * it to a RequestRunner built on the spot over the client's configuration and credentials, and
 * turns the Reply into its result record. The runner builds the URL, signs with SigV4 when there
 * are credentials, and sends the request. It repeats retryable failures with a doubling pause and
 * maps every non-2xx reply to an Error through ServiceError. The asynchronous variants run the
 * same synchronous method on a PooledExecutor, which the client creates on first use unless the
 * configuration supplies one.
 */
#include "infra/storage/s3/s3_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "infra/storage/http_client.h"
#include "infra/storage/s3/internal/s3_xml.h"
#include "infra/storage/s3/sigv4.h"

namespace infra {
namespace s3 {

namespace {

// Threads of the executor a client makes for its asynchronous calls when the
// configuration brings none.
constexpr size_t kDefaultAsyncThreads = 4;
// Pause before the first repeat of a failed request; doubled each time.
constexpr int kFirstRetryPauseMs = 50;
// Location constraints that are not region names.
constexpr const char* kLegacyEuConstraint = "EU";
// The service reports the old "EU" constraint for this region, and GetBucketLocation translates
// it.
constexpr const char* kLegacyEuRegion = "eu-west-1";
// DNS label limits of a bucket name usable as a virtual host.
constexpr size_t kMinHostBucket = 3;
constexpr size_t kMaxHostBucket = 63;

using Query = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One row of kErrorCodes: the service's code, the type it maps to, and whether Run may repeat a
// request that failed with it.
struct ErrorCodeEntry {
  const char* code;
  ErrorType type;
  bool retryable;
};

// The service's error codes the system acts on or reports.
constexpr ErrorCodeEntry kErrorCodes[] = {
    {"AccessDenied", ErrorType::kAccessDenied, false},
    {"BucketAlreadyExists", ErrorType::kBucketAlreadyExists, false},
    {"BucketAlreadyOwnedByYou", ErrorType::kBucketAlreadyOwnedByYou, false},
    {"IncompleteSignature", ErrorType::kIncompleteSignature, false},
    {"InternalError", ErrorType::kInternalFailure, true},
    {"InvalidAccessKeyId", ErrorType::kInvalidAccessKeyId, false},
    {"InvalidArgument", ErrorType::kInvalidParameterValue, false},
    {"InvalidObjectState", ErrorType::kInvalidObjectState, false},
    {"InvalidRange", ErrorType::kInvalidParameterValue, false},
    {"InvalidToken", ErrorType::kInvalidClientTokenId, false},
    {"ExpiredToken", ErrorType::kRequestExpired, false},
    {"MissingSecurityHeader", ErrorType::kMissingAuthenticationToken, false},
    {"NoSuchBucket", ErrorType::kNoSuchBucket, false},
    {"NoSuchKey", ErrorType::kNoSuchKey, false},
    {"NoSuchUpload", ErrorType::kNoSuchUpload, false},
    {"RequestTimeTooSkewed", ErrorType::kRequestTimeTooSkewed, false},
    {"RequestTimeout", ErrorType::kRequestTimeout, true},
    {"ServiceUnavailable", ErrorType::kServiceUnavailable, true},
    {"SignatureDoesNotMatch", ErrorType::kSignatureDoesNotMatch, false},
    {"SlowDown", ErrorType::kSlowDown, true},
    {"Throttling", ErrorType::kThrottling, true},
};

// A request as the client builds it, before signing.
struct Call {
  std::string method = "GET";
  std::string bucket;
  std::string key;  // empty for bucket calls
  Query query;
  Headers headers;  // x-amz-* and other signed headers
  // Borrowed upload bytes. Every attempt resends from this pointer, so the bytes must stay valid
  // until Run returns, retries included.
  const void* body = nullptr;
  uint64_t bodySize = 0;
  std::string range;
  // When set, the reply body goes straight into this caller memory instead of Reply::body. An
  // error reply is then read back out of it.
  void* buffer = nullptr;  // fixed body buffer (GetObject)
  size_t bufferSize = 0;
  uint64_t maxBody = 0;  // 0: the request's default
  // Polled during the transfer; returning false abandons the request, and Run then stops repeating
  // it.
  std::function<bool()> continueRequest;
  std::function<void(uint64_t)> dataReceived;
  // Called between attempts, so the caller can discard whatever a failed attempt delivered.
  std::function<void()> requestRetry;
};

// The HTTP outcome, plus the body text when no fixed buffer was used.
struct Reply {
  HttpReply http;
  std::string body;
};

// Only a name that is one valid lowercase DNS label can go in the host name. For example,
// "my-bucket" qualifies, while "My.Bucket" or "ab" falls back to path style.
bool IsHostBucket(const std::string& bucket) {
  if (bucket.size() < kMinHostBucket || bucket.size() > kMaxHostBucket) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-';
  });
}

// Scheme and authority of an endpoint URL ("http://127.0.0.1:9000/x").
void SplitEndpoint(const std::string& endpoint, std::string& scheme, std::string& authority) {
  const auto sep = endpoint.find("://");
  scheme = sep == std::string::npos ? "https" : endpoint.substr(0, sep);
  const auto start = sep == std::string::npos ? 0 : sep + 3;
  authority = endpoint.substr(start, endpoint.find('/', start) - start);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether a 206 reply holds the range asked for ("bytes=<a>-<b>"): it starts
// at a and ends at b, or at the object's end when that comes first.
bool RangeDelivered(const std::string& asked, const HttpReply& reply) {
  const auto range = HttpClient::ParseContentRange(reply.Header("content-range"));
  if (!range) return false;
  const std::string unit = "bytes=";
  const auto dash = asked.find('-');
  if (asked.compare(0, unit.size(), unit) != 0 || dash == std::string::npos) return false;
  const auto first = HttpClient::ParseDecimal(asked.substr(unit.size(), dash - unit.size()));
  const std::string lastText = asked.substr(dash + 1);
  // An open range such as "bytes=100-" reads up to the object's end. Its last byte is therefore
  // taken as UINT64_MAX, and only the clipped-end test can accept it.
  const auto last = lastText.empty() ? std::optional<uint64_t>(UINT64_MAX) : HttpClient::ParseDecimal(lastText);
  if (!first || !last || range->first != *first) return false;
  // Worked example: asked "bytes=0-99", got "bytes 0-49/50". The last bytes differ, so the test
  // below accepts the reply because 49 + 1 equals the total of 50.
  if (range->last == *last) return true;
  // Clipped at the object's end.
  return range->last < *last && range->total && range->last + 1 == *range->total;
}

Error TransportError(const HttpReply& reply) {
  // Failures before any reply are always retryable network errors, carrying whatever code the
  // transport recorded.
  Error error(ErrorType::kNetworkConnection, "", reply.error.empty() ? "No response" : reply.error, true);
  error.responseCode = reply.code;
  return error;
}

// The error of a reply that is not a success: the service's code and message
// from the body, or (HEAD replies carry no body) from the reply code alone.
Error ServiceError(const Reply& reply) {
  Error error;
  error.responseCode = reply.http.code;
  std::string code;
  std::string message;
  // The table's codes are unique, so at most one row matches. An unlisted code keeps the type
  // kUnknown and the Error's default retryable flag.
  if (xml::ParseError(reply.body, code, message)) {
    error.exceptionName = code;
    error.message = message;
    error.type = ErrorType::kUnknown;
    for (const ErrorCodeEntry& entry : kErrorCodes) {
      if (code == entry.code) {
        error.type = entry.type;
        error.retryable = entry.retryable;
      }
    }
  } else {
    switch (reply.http.code) {
      case kHttpNotFound:
        error.type = ErrorType::kResourceNotFound;
        error.exceptionName = "NotFound";
        error.message = "Not Found";
        break;
      case kHttpForbidden:
        error.type = ErrorType::kAccessDenied;
        error.exceptionName = "Forbidden";
        error.message = "Forbidden";
        break;
      case kHttpRangeNotSatisfiable:
        error.type = ErrorType::kInvalidParameterValue;
        error.exceptionName = "InvalidRange";
        error.message = "The requested range is not satisfiable";
        break;
      default:
        error.type = ErrorType::kUnknown;
        error.exceptionName = "";
        error.message = "Unexpected reply code " + std::to_string(reply.http.code);
        break;
    }
  }
  // Any 5xx reply is retryable whatever its body says, for example a 503 naming a code that is not
  // in the table.
  if (reply.http.code >= 500) error.retryable = true;
  return error;
}

void AddCustomerKey(const CustomerKey& key, Headers& headers) {
  // An empty key adds no headers. Otherwise the key is always sent, while the algorithm and the
  // MD5 are sent only when given.
  if (key.Empty()) return;
  if (!key.algorithm.empty()) headers.emplace_back("x-amz-server-side-encryption-customer-algorithm", key.algorithm);
  headers.emplace_back("x-amz-server-side-encryption-customer-key", key.keyBase64);
  if (!key.keyMd5Base64.empty()) headers.emplace_back("x-amz-server-side-encryption-customer-key-MD5", key.keyMd5Base64);
}

void AddObjectHeaders(const std::string& contentType, const std::map<std::string, std::string>& metadata,
                      const std::string& sse, const CustomerKey& key, Headers& headers) {
  if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
  // Each metadata entry becomes its own x-amz-meta- header and is signed along with the other
  // headers.
  for (const auto& [name, value] : metadata) headers.emplace_back("x-amz-meta-" + name, value);
  if (!sse.empty()) headers.emplace_back("x-amz-server-side-encryption", sse);
  AddCustomerKey(key, headers);
}

// Empty when there is no proxy host. A missing scheme defaults to http, a zero port is left out of
// the URL, and credentials are added only when a user name is set.
std::string ProxyUrl(const ClientConfiguration& config) {
  if (config.proxyHost.empty()) return {};
  std::string url = (config.proxyScheme.empty() ? "http" : config.proxyScheme) + "://";
  if (!config.proxyUserName.empty()) {
    url += UriEncode(config.proxyUserName, false) + ":" + UriEncode(config.proxyPassword, false) + "@";
  }
  url += config.proxyHost;
  if (config.proxyPort != 0) url += ":" + std::to_string(config.proxyPort);
  return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request execution, shared by every call.

class RequestRunner {
 public:
  // Holds references only, so the runner must not outlive the Client. Every call here meets this
  // by building the runner as a temporary.
  RequestRunner(const ClientConfiguration& config, const Credentials& credentials)
      : m_config(config), m_credentials(credentials) {}

  // Sends the call (repeating retryable failures); a reply with a 2xx code
  // is success, any other is turned into the Error.
  [[nodiscard]] Outcome<Reply> Run(const Call& call) const {
    // With maxAttempts 3 the pauses are 50 ms, then 100 ms, before the third and last attempt. A
    // value below 1 still allows one attempt.
    int pauseMs = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
      Outcome<Reply> outcome = Once(call);
      if (!outcome.IsSuccess() && call.continueRequest && !call.continueRequest()) {
        // Abandoned by the caller: not a fault to repeat.
        Error error = outcome.GetError();
        error.retryable = false;
        return error;
      }
      if (outcome.IsSuccess() || !outcome.GetError().retryable || attempt >= std::max(1, m_config.maxAttempts)) {
        return outcome;
      }
      HttpClient::Sleep(pauseMs);
      pauseMs *= 2;
      // Called after the pause and before the next attempt, so a GetObject caller can drop the
      // partial data.
      if (call.requestRetry) call.requestRetry();
    }
  }

 private:
  Outcome<Reply> Once(const Call& call) const {
    std::string scheme;
    std::string authority;
    std::string path;
    // An endpoint override always uses path style with its own scheme. Otherwise a bucket that
    // fits a DNS label, with virtual addressing on, goes in the host
    // ("b1.s3.us-east-1.amazonaws.com/key"). Everything else uses path style on the regional host.
    if (!m_config.endpointOverride.empty()) {
      SplitEndpoint(m_config.endpointOverride, scheme, authority);
      path = "/" + UriEncode(call.bucket, false);
      if (!call.key.empty()) path += "/" + UriEncode(call.key, true);
    } else if (m_config.useVirtualAddressing && IsHostBucket(call.bucket)) {
      scheme = "https";
      authority = call.bucket + ".s3." + m_config.region + ".amazonaws.com";
      path = "/" + UriEncode(call.key, true);
    } else {
      scheme = "https";
      authority = "s3." + m_config.region + ".amazonaws.com";
      path = "/" + UriEncode(call.bucket, false);
      if (!call.key.empty()) path += "/" + UriEncode(call.key, true);
    }

    std::string query;
    for (const auto& [name, value] : call.query) {
      // Query pairs keep the call's order, and the signer receives the same pairs.
      query += query.empty() ? "?" : "&";
      query += UriEncode(name, false) + "=" + UriEncode(value, false);
    }

    Headers signedHeaders = call.headers;
    signedHeaders.emplace_back("host", authority);
    // Every request declares its payload unsigned, so the body is never hashed and the signature
    // covers only the method, path, query and headers.
    signedHeaders.emplace_back("x-amz-content-sha256", kUnsignedPayload);
    HttpRequest request;
    request.url = scheme + "://" + authority + path + query;
    request.method = call.method;
    request.range = call.range;
    request.upload = call.body;
    request.uploadSize = call.bodySize;
    request.proxy = ProxyUrl(m_config);
    request.timeoutMs = m_config.requestTimeoutMs;
    request.connectTimeoutMs = m_config.connectTimeoutMs;
    // A key with "/../" is signed as it is; sent merged, it would name
    // another object than the one signed for.
    request.pathAsIs = true;
    request.shouldContinue = call.continueRequest;
    request.onData = call.dataReceived;
    if (call.maxBody != 0) request.maxBody = call.maxBody;
    // Without credentials the request goes out unsigned. With credentials, Sign's headers are
    // added after the host and payload headers it covered.
    if (!m_credentials.Empty()) {
      SigningRequest signing;
      signing.method = call.method;
      signing.path = path;
      signing.query = call.query;
      signing.headers = signedHeaders;
      signing.payloadHash = kUnsignedPayload;
      SigningKeys keys{m_credentials.accessKeyId, m_credentials.secretKey, m_credentials.sessionToken};
      // The time is read on each attempt, so a repeat after a pause is signed with the current
      // date.
      SigningScope scope{m_config.region, "s3", std::time(nullptr)};
      for (auto& header : Sign(signing, keys, scope)) signedHeaders.push_back(std::move(header));
    }
    for (const auto& [name, value] : signedHeaders) {
      // Only the host header's name is rewritten, to "Host"; every other header keeps the name it
      // was signed with.
      request.headers.push_back((Lower(name) == "host" ? std::string("Host") : name) + ": " + value);
    }

    Reply reply;
    if (call.buffer != nullptr) {
      reply.http = HttpClient::GetInto(request, call.buffer, call.bufferSize);
    } else {
      reply.http = HttpClient::Get(request, &reply.body);
    }
    // The order of these checks matters: no reply, then the size cap, then the status code, then
    // buffer overflow, then a transfer error after the reply began. A non-2xx reply is checked
    // before overflow, so the service's own error is the one reported.
    if (!reply.http.Replied()) return TransportError(reply.http);
    if (reply.http.tooLarge) {
      Error error(ErrorType::kInternalFailure, "BodyTooLarge",
                  HttpClient::TooLargeText("s3://" + call.bucket + "/" + call.key, reply.http, request.maxBody),
                  false);
      error.responseCode = reply.http.code;
      return error;
    }
    if (reply.http.code < 200 || reply.http.code > 299) {
      if (call.buffer != nullptr) {
        // The error document went into the caller's buffer.
        reply.body.assign(static_cast<const char*>(call.buffer),
                          static_cast<size_t>(std::min<uint64_t>(reply.http.received, call.bufferSize)));
      }
      return ServiceError(reply);
    }
    // Overflow is not retryable, because a repeat would not fit the same buffer either.
    if (reply.http.overflow) {
      Error error(ErrorType::kInternalFailure, "BufferTooSmall",
                  "Reply body longer than the " + std::to_string(call.bufferSize) + "-byte buffer", false);
      error.responseCode = reply.http.code;
      return error;
    }
    if (!reply.http.error.empty()) {
      // A transfer broken off after the reply began (stall, cancel, reset).
      Error error(ErrorType::kNetworkConnection, "", reply.http.error, true);
      error.responseCode = reply.http.code;
      return error;
    }
    return reply;
  }

  // References into the Client that built this runner.
  const ClientConfiguration& m_config;
  const Credentials& m_credentials;
};

// ---------------------------------------------------------------------------

PooledExecutor::PooledExecutor(size_t threads) {
  // Always at least one worker, so every accepted task has a thread to run it.
  const size_t count = std::max<size_t>(1, threads);
  {
    MutexLock lock(m_mutex);
    // m_live counts the workers still running. It is set before the threads start, so Submit
    // already sees them.
    m_live = count;
  }
  for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this] { Work(); });
}

PooledExecutor::~PooledExecutor() {
  {
    MutexLock lock(m_mutex);
    // After the stop flag is set, a worker exits only once the queue is empty. The destructor
    // therefore runs every task already submitted before the joins finish.
    m_stopping = true;
  }
  m_cv.NotifyAll();
  for (std::thread& t : m_threads) t.join();
}

bool PooledExecutor::Submit(std::function<void()> task) {
  {
    MutexLock lock(m_mutex);
    // Tasks are refused only after every worker has exited, which happens during destruction.
    if (m_live == 0) return false;
    m_tasks.push_back(std::move(task));
  }
  m_cv.NotifyOne();
  return true;
}

void PooledExecutor::Work() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(m_mutex);
      m_cv.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return m_stopping || !m_tasks.empty(); });
      // An empty queue here means the stop flag is set, because the wait otherwise returns only
      // once a task is queued.
      if (m_tasks.empty()) {
        --m_live;
        return;
      }
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // The task runs outside the lock, so workers run tasks in parallel and a task may submit more
    // work.
    task();
  }
}

// ---------------------------------------------------------------------------

bool IsKnownServerSideEncryption(const std::string& name) { return name == "AES256" || name == "aws:kms"; }

// Credentials given in the configuration take precedence over ResolveCredentials. Either way they
// are then removed from m_config, so m_credentials holds the only copy.
Client::Client(ClientConfiguration config) : m_config(std::move(config)) {
  m_credentials = m_config.credentials ? *m_config.credentials : ResolveCredentials();
  m_config.credentials.reset();  // the one copy lives in m_credentials
  MutexLock lock(m_executorMutex);
  // A null executor is filled in later, by RunAsync on first use.
  m_executor = m_config.executor;
}

Outcome<std::string> Client::GetBucketLocation(const std::string& bucket) const {
  Call call;
  call.bucket = bucket;
  // Sent as ?location with an empty value; the reply is a LocationConstraint document.
  call.query = {{"location", ""}};
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  std::string constraint;
  if (!xml::ParseLocation(outcome.GetResult().body, constraint)) {
    return Error(ErrorType::kUnknown, "MalformedReply", "Bucket location reply is not readable", false);
  }
  // An empty constraint means the default region, and "EU" becomes its region name. Any other text
  // is returned as the region itself.
  if (constraint.empty()) return std::string(ClientConfiguration::kDefaultRegion);
  if (constraint == kLegacyEuConstraint) return std::string(kLegacyEuRegion);
  return constraint;
}

Outcome<NoResult> Client::HeadBucket(const std::string& bucket) const {
  Call call;
  call.method = "HEAD";
  call.bucket = bucket;
  // A HEAD reply has no body, so ServiceError types a failure from the status alone; for example,
  // a 404 gives kResourceNotFound.
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  return NoResult();
}

Outcome<HeadObjectResult> Client::HeadObject(const HeadObjectRequest& request) const {
  Call call;
  call.method = "HEAD";
  call.bucket = request.bucket;
  call.key = request.key;
  if (!request.versionId.empty()) call.query.emplace_back("versionId", request.versionId);
  AddCustomerKey(request.customerKey, call.headers);
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  const HttpReply& http = outcome.GetResult().http;
  HeadObjectResult result;
  const auto length = HttpClient::ParseDecimal(http.Header("content-length"));
  // A success without a Content-Length is treated as a malformed reply, not as a zero-size object.
  if (!length) return Error(ErrorType::kUnknown, "MalformedReply", "Object head without a content length", false);
  result.contentLength = *length;
  result.contentType = http.Header("content-type");
  result.eTag = http.Header("etag");
  result.versionId = http.Header("x-amz-version-id");
  static const std::string kMeta = "x-amz-meta-";
  for (const auto& [name, value] : http.headers) {
    // A header starting with the lowercase prefix becomes a metadata entry without it; for
    // example, "x-amz-meta-color: red" gives metadata["color"] = "red".
    if (name.compare(0, kMeta.size(), kMeta) == 0) result.metadata[name.substr(kMeta.size())] = value;
  }
  return result;
}

Outcome<ListObjectsV2Result> Client::ListObjectsV2(const ListObjectsV2Request& request) const {
  Call call;
  call.bucket = request.bucket;
  // list-type=2 selects the V2 listing. Empty fields and a maxKeys of zero or less are left out of
  // the query.
  call.query.emplace_back("list-type", "2");
  if (!request.prefix.empty()) call.query.emplace_back("prefix", request.prefix);
  if (!request.delimiter.empty()) call.query.emplace_back("delimiter", request.delimiter);
  if (!request.continuationToken.empty()) call.query.emplace_back("continuation-token", request.continuationToken);
  if (request.maxKeys > 0) call.query.emplace_back("max-keys", std::to_string(request.maxKeys));
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  ListObjectsV2Result result;
  if (!xml::ParseListObjectsV2(outcome.GetResult().body, result)) {
    return Error(ErrorType::kUnknown, "MalformedReply", "Object listing reply is not readable", false);
  }
  return result;
}

Outcome<GetObjectResult> Client::GetObject(const GetObjectRequest& request) const {
  Call call;
  call.bucket = request.bucket;
  call.key = request.key;
  call.range = request.range;
  if (!request.versionId.empty()) call.query.emplace_back("versionId", request.versionId);
  AddCustomerKey(request.customerKey, call.headers);
  call.buffer = request.buffer;
  call.bufferSize = request.bufferSize;
  call.maxBody = request.maxBody;
  call.continueRequest = request.continueRequest;
  call.dataReceived = request.dataReceived;
  call.requestRetry = request.requestRetry;
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  Reply& reply = outcome.GetResult();
  GetObjectResult result;
  result.body = std::move(reply.body);
  result.bytesReceived = reply.http.received;
  // Without a Content-Length the received count is used as the length, so the cut-short check
  // below cannot fail.
  result.contentLength = HttpClient::ParseDecimal(reply.http.Header("content-length")).value_or(reply.http.received);
  result.contentRange = reply.http.Header("content-range");
  result.contentType = reply.http.Header("content-type");
  result.eTag = reply.http.Header("etag");
  result.versionId = reply.http.Header("x-amz-version-id");
  // A 206 reply must cover the range asked for. A 200 reply skips this test and is checked only by
  // its length. Both errors below come back after Run has finished, so Run does not repeat them;
  // they are only marked retryable for the caller.
  if (reply.http.code == kHttpPartial && !RangeDelivered(request.range, reply.http)) {
    // The right length from the wrong place is no data: a failed attempt.
    Error error(ErrorType::kNetworkConnection, "",
                "Got the range \"" + result.contentRange + "\" instead of \"" + request.range + "\"", true);
    error.responseCode = reply.http.code;
    return error;
  }
  // For example, a Content-Length of 1000 with 600 bytes received gives a retryable network error.
  if (result.bytesReceived != result.contentLength) {
    Error error(ErrorType::kNetworkConnection, "", "Object body cut short: received " +
                                                        std::to_string(result.bytesReceived) + " of " +
                                                        std::to_string(result.contentLength) + " bytes",
                true);
    error.responseCode = reply.http.code;
    return error;
  }
  return result;
}

Outcome<PutObjectResult> Client::PutObject(const PutObjectRequest& request) const {
  Call call;
  call.method = "PUT";
  call.bucket = request.bucket;
  call.key = request.key;
  // The data is only pointed to, so it must stay valid until this call returns, retries included.
  call.body = request.data;
  call.bodySize = request.size;
  AddObjectHeaders(request.contentType, request.metadata, request.serverSideEncryption, request.customerKey,
                   call.headers);
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  PutObjectResult result;
  result.eTag = outcome.GetResult().http.Header("etag");
  result.versionId = outcome.GetResult().http.Header("x-amz-version-id");
  return result;
}

Outcome<CreateMultipartUploadResult> Client::CreateMultipartUpload(
    const CreateMultipartUploadRequest& request) const {
  Call call;
  call.method = "POST";
  call.bucket = request.bucket;
  call.key = request.key;
  // ?uploads opens a multipart upload. Content type, metadata and encryption headers are sent
  // here; UploadPart sends only the customer key and the MD5.
  call.query = {{"uploads", ""}};
  AddObjectHeaders(request.contentType, request.metadata, request.serverSideEncryption, request.customerKey,
                   call.headers);
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  CreateMultipartUploadResult result;
  if (!xml::ParseCreateMultipartUpload(outcome.GetResult().body, result.uploadId)) {
    return Error(ErrorType::kUnknown, "MalformedReply", "Multipart upload reply is not readable", false);
  }
  return result;
}

Outcome<UploadPartResult> Client::UploadPart(const UploadPartRequest& request) const {
  Call call;
  call.method = "PUT";
  call.bucket = request.bucket;
  call.key = request.key;
  // partNumber comes before uploadId, and that order is kept both in the URL and in what is
  // signed.
  call.query = {{"partNumber", std::to_string(request.partNumber)}, {"uploadId", request.uploadId}};
  call.body = request.data;
  call.bodySize = request.size;
  call.continueRequest = request.continueRequest;
  // Content-MD5 is optional. When given, it is signed along with the other headers.
  if (!request.contentMd5.empty()) call.headers.emplace_back("Content-MD5", request.contentMd5);
  AddCustomerKey(request.customerKey, call.headers);
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  UploadPartResult result;
  result.eTag = outcome.GetResult().http.Header("etag");
  return result;
}

Outcome<CompleteMultipartUploadResult> Client::CompleteMultipartUpload(
    const CompleteMultipartUploadRequest& request) const {
  // Call only points at this body, which stays alive on this stack frame for the whole Run,
  // retries included.
  const std::string body = xml::CompleteMultipartUploadBody(request.parts);
  Call call;
  call.method = "POST";
  call.bucket = request.bucket;
  call.key = request.key;
  call.query = {{"uploadId", request.uploadId}};
  call.headers.emplace_back("Content-Type", "application/xml");
  call.body = body.data();
  call.bodySize = body.size();
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  // The service may report a failure of the assembly inside a 200 reply.
  std::string code;
  std::string message;
  if (xml::ParseError(outcome.GetResult().body, code, message)) return ServiceError(outcome.GetResult());
  CompleteMultipartUploadResult result;
  if (!xml::ParseCompleteMultipartUpload(outcome.GetResult().body, result)) {
    return Error(ErrorType::kUnknown, "MalformedReply", "Multipart completion reply is not readable", false);
  }
  return result;
}

Outcome<NoResult> Client::AbortMultipartUpload(const AbortMultipartUploadRequest& request) const {
  Call call;
  call.method = "DELETE";
  call.bucket = request.bucket;
  call.key = request.key;
  call.query = {{"uploadId", request.uploadId}};
  auto outcome = RequestRunner(m_config, m_credentials).Run(call);
  if (!outcome.IsSuccess()) return outcome.GetError();
  return NoResult();
}

// Every asynchronous method goes through here. The executor is created under the lock on first
// use; the request is then copied into a task that runs the synchronous member and passes the
// outcome to the handler. Returns false when the executor refuses the task, and the handler is
// then never called. The task captures this, so the client must outlive its pending tasks.
template <typename Req, typename R>
bool Client::RunAsync(const Req& request, CompletionHandler<Req, R> handler, ContextPtr context,
                      Outcome<R> (Client::*call)(const Req&) const) const {
  std::shared_ptr<Executor> executor;
  {
    MutexLock lock(m_executorMutex);
    // Four workers, unless the configuration brought its own executor.
    if (!m_executor) m_executor = std::make_shared<PooledExecutor>(kDefaultAsyncThreads);
    executor = m_executor;
  }
  return executor->Submit([this, request, handler = std::move(handler), context = std::move(context), call] {
    const Outcome<R> outcome = (this->*call)(request);
    if (handler) handler(*this, request, outcome, context);
  });
}

// The request is copied into the task, but any buffer it names is caller memory and must stay
// valid until the handler runs.
bool Client::GetObjectAsync(const GetObjectRequest& request,
                            CompletionHandler<GetObjectRequest, GetObjectResult> handler,
                            ContextPtr context) const {
  return RunAsync(request, std::move(handler), std::move(context), &Client::GetObject);
}

bool Client::ListObjectsV2Async(const ListObjectsV2Request& request,
                                CompletionHandler<ListObjectsV2Request, ListObjectsV2Result> handler,
                                ContextPtr context) const {
  return RunAsync(request, std::move(handler), std::move(context), &Client::ListObjectsV2);
}

bool Client::PutObjectAsync(const PutObjectRequest& request,
                            CompletionHandler<PutObjectRequest, PutObjectResult> handler,
                            ContextPtr context) const {
  return RunAsync(request, std::move(handler), std::move(context), &Client::PutObject);
}

bool Client::UploadPartAsync(const UploadPartRequest& request,
                             CompletionHandler<UploadPartRequest, UploadPartResult> handler,
                             ContextPtr context) const {
  return RunAsync(request, std::move(handler), std::move(context), &Client::UploadPart);
}

}  // namespace s3
}  // namespace infra
