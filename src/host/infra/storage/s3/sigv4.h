// Request signing with AWS Signature Version 4, header form.
//
// Sign() takes one request (method, canonical URI path as sent, query
// parameters, headers to sign, payload hash) and returns the headers to add:
// "Authorization", and "x-amz-date" / "x-amz-security-token" when they were
// not among the given headers. The caller sends every header it passed in
// (the signature covers them) plus the returned ones.
//
// Pure functions, no state: safe on any thread. The secret key and the
// session token are read, never stored or printed.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace infra {
namespace s3 {

// The payload hash value of requests whose body is not signed.
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body.
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningRequest {
  std::string method;
  std::string path;  // already URI-encoded as sent, starting with '/'
  // Query parameters, decoded (encoded by the signer); repeated names allowed.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign: names in any case, values as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct SigningKeys {
  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;
};

struct SigningScope {
  std::string region;
  std::string service = "s3";
  std::time_t when = 0;  // request time, UTC seconds
};

// Headers the caller adds to the request (see the top comment).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> Sign(const SigningRequest& request,
                                                                    const SigningKeys& keys,
                                                                    const SigningScope& scope);

// The pieces of a signature, for tests and diagnostics (no secret in them).
struct SignatureParts {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // lower-case hex
  std::string signedHeaders;  // "host;x-amz-date"
  std::string authorization;  // the full Authorization header value
};
[[nodiscard]] SignatureParts ComputeSignature(const SigningRequest& request, const SigningKeys& keys,
                                              const SigningScope& scope);

// RFC 3986 percent-encoding of everything but unreserved characters; '/' is
// kept when keepSlash (object keys in paths).
[[nodiscard]] std::string UriEncode(const std::string& text, bool keepSlash);
// "20150830T123600Z" and "20150830" of a UTC time.
[[nodiscard]] std::string AmzDate(std::time_t when);
[[nodiscard]] std::string HexSha256(const std::string& data);

}  // namespace s3
}  // namespace infra
