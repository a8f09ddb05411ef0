// infra::s3::Client: the system's one S3 client, a thin layer over the
// libcurl transport of infra::HttpClient and OpenSSL. Every S3 request of the
// file operations, the directory iterator, the transfer manager and the
// pipeline stages goes through it.
//
// Calls: GetBucketLocation, HeadBucket, HeadObject, ListObjectsV2 (one page;
// the caller follows the continuation token), GetObject (whole or one byte
// range, into a growing string or into a caller's fixed buffer), PutObject,
// and the multipart upload calls CreateMultipartUpload, UploadPart,
// CompleteMultipartUpload and AbortMultipartUpload. The *Async forms run the
// same call on the configuration's executor and hand the outcome to a
// completion handler on one of its threads.
//
// Every call returns an Outcome: either its result or an Error holding the
// S3 error type (ErrorType, printed as a number by callers), the exception
// name (the service's error code text such as "NoSuchKey"), the message and
// the reply code (-1 when no reply came). Calls never throw for a failed
// request.
//
// Requests are signed with AWS Signature Version 4 (sigv4.h) over the
// credentials of the configuration; the payload is never signed
// ("UNSIGNED-PAYLOAD"). Without credentials requests go unsigned (public
// buckets). Addressing: virtual-host style on the public endpoint
// (bucket.s3.<region>.amazonaws.com) when the bucket name is a valid host
// label and the configuration asks for it; path style (endpoint/bucket/key)
// otherwise and always with an endpoint override (S3-compatible stores).
//
// Failed requests whose error is retryable (no reply, 5xx, throttling) are
// sent again up to ClientConfiguration::maxAttempts times with a short
// growing pause; the request's retry handler is told before each repeat.
//
// Secrets: the secret key, the session token and customer encryption keys
// are never printed or logged; an Error's message never holds them.
//
// Thread-safety: a Client is immutable after construction; any number of
// threads may call it at once. Request and result objects belong to the
// caller. The client must outlive its asynchronous calls (holders keep it in
// a shared pointer); the completion handler must not destroy the executor it
// runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/public/mutex.h"

namespace infra {
namespace s3 {

// Error types of S3 requests. The numbers are part of what users see (the
// file operations print them) and stay fixed; kInvalidParameterValue (6) and
// kUnknown (100) are also produced by the transfer manager itself.
enum class ErrorType : int {
  kIncompleteSignature = 0,
  kInternalFailure = 1,
  kInvalidAction = 2,
  kInvalidClientTokenId = 3,
  kInvalidParameterCombination = 4,
  kInvalidQueryParameter = 5,
  kInvalidParameterValue = 6,
  kMissingAction = 7,
  kMissingAuthenticationToken = 8,
  kMissingParameter = 9,
  kRequestExpired = 11,
  kServiceUnavailable = 12,
  kThrottling = 13,
  kValidation = 14,
  kAccessDenied = 15,
  kResourceNotFound = 16,
  kUnrecognizedClient = 17,
  kMalformedQueryString = 18,
  kSlowDown = 19,
  kRequestTimeTooSkewed = 20,
  kInvalidSignature = 21,
  kSignatureDoesNotMatch = 22,
  kInvalidAccessKeyId = 23,
  kRequestTimeout = 24,
  kNetworkConnection = 99,
  kUnknown = 100,
  kBucketAlreadyExists = 129,
  kBucketAlreadyOwnedByYou = 130,
  kInvalidObjectState = 131,
  kNoSuchBucket = 132,
  kNoSuchKey = 133,
  kNoSuchUpload = 134,
};

struct Error {
  ErrorType type = ErrorType::kUnknown;
  std::string exceptionName;  // the service's error code text
  std::string message;
  long responseCode = -1;  // reply code; -1 when no reply came
  bool retryable = false;

  Error() = default;
  Error(ErrorType t, std::string name, std::string msg, bool canRetry)
      : type(t), exceptionName(std::move(name)), message(std::move(msg)), retryable(canRetry) {}
  [[nodiscard]] int TypeNumber() const { return static_cast<int>(type); }
};

// Result or error of one call.
template <typename R>
class Outcome {
 public:
  Outcome(R result) : m_success(true), m_result(std::move(result)) {}  // NOLINT: implicit by design
  Outcome(Error error) : m_success(false), m_error(std::move(error)) {}  // NOLINT
  [[nodiscard]] bool IsSuccess() const { return m_success; }
  const R& GetResult() const { return m_result; }
  R& GetResult() { return m_result; }
  const Error& GetError() const { return m_error; }

 private:
  bool m_success;
  R m_result{};
  Error m_error;
};

struct NoResult {};

// ---- Credentials and configuration ----

struct Credentials {
  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;  // empty when none
  [[nodiscard]] bool Empty() const { return accessKeyId.empty() || secretKey.empty(); }
};

// Runs tasks on its own threads; the S3 client's asynchronous calls and the
// transfer manager use it.
class Executor {
 public:
  virtual ~Executor() = default;
  // False when the task was refused (the executor is shutting down).
  [[nodiscard]] virtual bool Submit(std::function<void()> task) = 0;
};

// A fixed set of threads taking tasks from one queue in submission order.
// The destructor runs every task already submitted, then joins the threads;
// tasks may submit further tasks until the last thread has left. Submit is
// refused only once no thread is left to run the task.
class PooledExecutor : public Executor {
 public:
  explicit PooledExecutor(size_t threads);
  ~PooledExecutor() override;
  PooledExecutor(const PooledExecutor&) = delete;
  PooledExecutor& operator=(const PooledExecutor&) = delete;
  [[nodiscard]] bool Submit(std::function<void()> task) override;

 private:
  void Work();
  Mutex m_mutex;
  CondVar m_cv;
  std::deque<std::function<void()>> m_tasks GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;
  size_t m_live GUARDED_BY(m_mutex) = 0;  // threads not yet left
  std::vector<std::thread> m_threads;
};

enum class PayloadSigning { kAlways, kNever };

struct ClientConfiguration {
  static constexpr const char* kDefaultRegion = "us-east-1";
  static constexpr int kDefaultMaxAttempts = 3;
  static constexpr long kDefaultConnectTimeoutMs = 1000 * 30;

  std::string region = kDefaultRegion;
  // "scheme://host[:port]" of an S3-compatible store; empty for the public
  // endpoint of the region. Requests to an override use path style.
  std::string endpointOverride;
  bool useVirtualAddressing = true;
  PayloadSigning payloadSigning = PayloadSigning::kNever;
  // The proxy every request goes through; empty host: the transport's rule
  // (https_proxy / http_proxy / no_proxy).
  std::string proxyScheme;
  std::string proxyHost;
  unsigned proxyPort = 0;
  std::string proxyUserName;
  std::string proxyPassword;
  long connectTimeoutMs = kDefaultConnectTimeoutMs;
  long requestTimeoutMs = 0;  // whole-request limit; 0 for none (the stall limit applies)
  int maxAttempts = kDefaultMaxAttempts;
  std::optional<Credentials> credentials;  // none: resolved from the environment
  std::shared_ptr<Executor> executor;      // for the *Async calls; made on demand
};

// The configuration the environment asks for: region from AWS_REGION (else
// the profile's "region" in ~/.aws/config, else us-east-1); endpoint from
// AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL. Credentials are left to the
// client (ResolveCredentials).
[[nodiscard]] ClientConfiguration EnvironmentConfiguration();

// Credentials from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY /
// AWS_SESSION_TOKEN; else from the profile AWS_PROFILE (default "default")
// of ~/.aws/credentials, then of ~/.aws/config. Empty when none is found
// (requests then go unsigned). No instance-metadata lookup is made.
[[nodiscard]] Credentials ResolveCredentials();

// ---- Requests and results ----

// Server-side encryption with a customer key (base64 key and base64 MD5).
struct CustomerKey {
  std::string algorithm;  // "AES256"; empty: the header is left out
  std::string keyBase64;
  std::string keyMd5Base64;
  [[nodiscard]] bool Empty() const { return keyBase64.empty(); }
};

struct HeadObjectRequest {
  std::string bucket;
  std::string key;
  std::string versionId;
  CustomerKey customerKey;
};

struct HeadObjectResult {
  uint64_t contentLength = 0;
  std::string contentType;
  std::string eTag;
  std::string versionId;
  std::map<std::string, std::string> metadata;  // x-amz-meta-* without the prefix
};

struct ListObjectsV2Request {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string continuationToken;
  int maxKeys = 0;  // 0: the service's default
};

struct ObjectSummary {
  std::string key;
  uint64_t size = 0;
  std::string eTag;
};

struct ListObjectsV2Result {
  std::vector<ObjectSummary> contents;
  std::vector<std::string> commonPrefixes;
  bool isTruncated = false;
  std::string nextContinuationToken;
};

// Where a GetObject body goes: a growing string, or a fixed buffer of the
// caller (a body longer than the buffer fails the request).
struct GetObjectRequest {
  std::string bucket;
  std::string key;
  std::string range;  // "bytes=first-last", empty for the whole object
  std::string versionId;
  CustomerKey customerKey;
  void* buffer = nullptr;  // null: the body goes to GetObjectResult::body
  size_t bufferSize = 0;
  // Most bytes GetObjectResult::body takes (0: the whole-load limit of
  // set-up files, HttpRequest::maxBody); a longer body fails the request.
  uint64_t maxBody = 0;
  // Asked while the body arrives; false abandons the request (it fails).
  std::function<bool()> continueRequest;
  // Bytes of the body as they arrive (counted again from 0 on a repeat).
  std::function<void(uint64_t bytes)> dataReceived;
  // Called before a failed attempt is sent again.
  std::function<void()> requestRetry;
};

struct GetObjectResult {
  std::string body;           // when no buffer was given
  uint64_t bytesReceived = 0;  // body bytes written
  uint64_t contentLength = 0;  // of this reply (the range's length)
  std::string contentRange;
  std::string contentType;
  std::string eTag;
  std::string versionId;
};

struct PutObjectRequest {
  std::string bucket;
  std::string key;
  const void* data = nullptr;  // the body, not copied; must live until the call returns
  uint64_t size = 0;
  std::string contentType;
  std::map<std::string, std::string> metadata;
  std::string serverSideEncryption;  // "AES256", "aws:kms"; empty for none
  CustomerKey customerKey;
};

struct PutObjectResult {
  std::string eTag;
  std::string versionId;
};

struct CreateMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string contentType;
  std::map<std::string, std::string> metadata;
  std::string serverSideEncryption;
  CustomerKey customerKey;
};

struct CreateMultipartUploadResult {
  std::string uploadId;
};

struct UploadPartRequest {
  std::string bucket;
  std::string key;
  std::string uploadId;
  int partNumber = 0;  // 1..10000
  const void* data = nullptr;
  uint64_t size = 0;
  std::string contentMd5;  // base64; empty for none
  CustomerKey customerKey;
  std::function<bool()> continueRequest;
};

struct UploadPartResult {
  std::string eTag;
};

struct CompletedPart {
  int partNumber = 0;
  std::string eTag;
};

struct CompleteMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string uploadId;
  std::vector<CompletedPart> parts;  // in part-number order
};

struct CompleteMultipartUploadResult {
  std::string eTag;
  std::string location;
};

struct AbortMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string uploadId;
};

// Context handed unchanged to the completion handler of an asynchronous call.
class AsyncCallerContext {
 public:
  virtual ~AsyncCallerContext() = default;
};
using ContextPtr = std::shared_ptr<const AsyncCallerContext>;

class Client;

template <typename Req, typename R>
using CompletionHandler = std::function<void(const Client&, const Req&, const Outcome<R>&, const ContextPtr&)>;

class Client {
 public:
  // Credentials not set in the configuration are resolved from the
  // environment once, here.
  explicit Client(ClientConfiguration config);

  [[nodiscard]] const ClientConfiguration& Configuration() const { return m_config; }

  // The bucket's region; the empty location constraint (the service's
  // default region) comes back as "us-east-1".
  [[nodiscard]] Outcome<std::string> GetBucketLocation(const std::string& bucket) const;
  [[nodiscard]] Outcome<NoResult> HeadBucket(const std::string& bucket) const;
  [[nodiscard]] Outcome<HeadObjectResult> HeadObject(const HeadObjectRequest& request) const;
  [[nodiscard]] Outcome<ListObjectsV2Result> ListObjectsV2(const ListObjectsV2Request& request) const;
  [[nodiscard]] Outcome<GetObjectResult> GetObject(const GetObjectRequest& request) const;
  [[nodiscard]] Outcome<PutObjectResult> PutObject(const PutObjectRequest& request) const;
  [[nodiscard]] Outcome<CreateMultipartUploadResult> CreateMultipartUpload(
      const CreateMultipartUploadRequest& request) const;
  [[nodiscard]] Outcome<UploadPartResult> UploadPart(const UploadPartRequest& request) const;
  [[nodiscard]] Outcome<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const CompleteMultipartUploadRequest& request) const;
  [[nodiscard]] Outcome<NoResult> AbortMultipartUpload(const AbortMultipartUploadRequest& request) const;

  // Asynchronous forms: the request is copied; the handler runs on an
  // executor thread. False when the executor refused the call (the handler
  // is then not called).
  [[nodiscard]] bool GetObjectAsync(const GetObjectRequest& request,
                                    CompletionHandler<GetObjectRequest, GetObjectResult> handler,
                                    ContextPtr context = nullptr) const;
  [[nodiscard]] bool ListObjectsV2Async(const ListObjectsV2Request& request,
                                        CompletionHandler<ListObjectsV2Request, ListObjectsV2Result> handler,
                                        ContextPtr context = nullptr) const;
  [[nodiscard]] bool PutObjectAsync(const PutObjectRequest& request,
                                    CompletionHandler<PutObjectRequest, PutObjectResult> handler,
                                    ContextPtr context = nullptr) const;
  [[nodiscard]] bool UploadPartAsync(const UploadPartRequest& request,
                                     CompletionHandler<UploadPartRequest, UploadPartResult> handler,
                                     ContextPtr context = nullptr) const;

 private:
  template <typename Req, typename R>
  bool RunAsync(const Req& request, CompletionHandler<Req, R> handler, ContextPtr context,
                Outcome<R> (Client::*call)(const Req&) const) const;

  ClientConfiguration m_config;
  Credentials m_credentials;
  mutable Mutex m_executorMutex;
  // The configuration's executor, or one made at the first asynchronous call.
  mutable std::shared_ptr<Executor> m_executor GUARDED_BY(m_executorMutex);
};

// Server-side encryption names the service knows ("AES256", "aws:kms").
[[nodiscard]] bool IsKnownServerSideEncryption(const std::string& name);

}  // namespace s3
}  // namespace infra
