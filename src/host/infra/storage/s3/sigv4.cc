/*
 * Computes AWS Signature Version 4 values for one request. ComputeSignature builds the canonical
 * request from the method, the path, the encoded and sorted query, and the lowercased,
 * canonicalised headers, adding x-amz-date and the session token when the caller left them out. It
 * hashes that request into the string to sign, derives the signing key through a chain of
 * HMAC-SHA256 steps, and assembles the Authorization value. Sign returns only the headers the
 * caller must add to the request. The payload hash is taken as given, never computed here.
 */
#include "infra/storage/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace infra {
namespace s3 {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kTerminator = "aws4_request";

// Lowercase hex, two characters per byte, high nibble first: byte 0xAB becomes "ab".
std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// Returns the raw 32-byte digest rather than hex, because each step of the key chain uses it as
// the next key.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Header values are trimmed and inner runs of blanks become one blank.
std::string CanonicalValue(const std::string& value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is remembered only after some text has been written, and emitted only before the
      // next non-blank, so "  a \t b  " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The first eight characters of an AmzDate value, the YYYYMMDD part used in the credential scope.
std::string DateOnly(const std::string& amzDate) { return amzDate.substr(0, 8); }

// The name comparison ignores case, so a caller's "X-Amz-Date" counts as present.
bool HasHeader(const SigningRequest& request, const std::string& lowerName) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return Lower(h.first) == lowerName; });
}

}  // namespace

// Unreserved characters pass through; every other byte, including each byte of a multibyte
// character, becomes %XX in uppercase hex: a space gives "%20", and "a/b" with keepSlash false
// gives "a%2Fb".
std::string UriEncode(const std::string& text, bool keepSlash) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string AmzDate(std::time_t when) {
  std::tm tm{};
  // Always UTC, giving the sixteen-character form YYYYMMDDTHHMMSSZ.
  gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string HexSha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

SignatureParts ComputeSignature(const SigningRequest& request, const SigningKeys& keys, const SigningScope& scope) {
  const std::string amzDate = AmzDate(scope.when);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(Lower(name), CanonicalValue(value));
  if (!HasHeader(request, "x-amz-date")) headers.emplace_back("x-amz-date", amzDate);
  if (!keys.sessionToken.empty() && !HasHeader(request, "x-amz-security-token")) {
    headers.emplace_back("x-amz-security-token", keys.sessionToken);
  }
  // Sorting on the name alone keeps the caller's order among repeated names, and that order fixes
  // the order in which their values are joined.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Repeated header names join their values with commas.
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    // For a repeated name, the previous line's newline becomes a comma, so "a:1" then "a:2" gives
    // "a:1,2\n" and "a" appears once in signedHeaders.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonicalHeaders.back() = ',';
      canonicalHeaders += headers[i].second + "\n";
      continue;
    }
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += headers[i].first;
  }

  std::vector<std::pair<std::string, std::string>> query;
  // Names and values are both encoded with '/' escaped, and the pairs are sorted after encoding,
  // by name and then by value.
  for (const auto& [name, value] : request.query) query.emplace_back(UriEncode(name, false), UriEncode(value, false));
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [name, value] : query) {
    if (!canonicalQuery.empty()) canonicalQuery += '&';
    canonicalQuery += name + "=" + value;
  }

  SignatureParts parts;
  parts.signedHeaders = signedHeaders;
  // An empty path is signed as "/"; any other path is used exactly as given, without UriEncode.
  parts.canonicalRequest = request.method + "\n" + (request.path.empty() ? "/" : request.path) + "\n" +
                           canonicalQuery + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" +
                           request.payloadHash;
  const std::string credentialScope =
      DateOnly(amzDate) + "/" + scope.region + "/" + scope.service + "/" + kTerminator;
  parts.stringToSign = std::string(kAlgorithm) + "\n" + amzDate + "\n" + credentialScope + "\n" +
                       HexSha256(parts.canonicalRequest);
  // The key chain starts from "AWS4" plus the secret, then hashes in the date, the region, the
  // service and "aws4_request"; the final HMAC over the string to sign is hex-encoded as the
  // signature.
  const std::string dateKey = Hmac("AWS4" + keys.secretKey, DateOnly(amzDate));
  const std::string regionKey = Hmac(dateKey, scope.region);
  const std::string serviceKey = Hmac(regionKey, scope.service);
  const std::string signingKey = Hmac(serviceKey, kTerminator);
  const std::string signature = Hmac(signingKey, parts.stringToSign);
  parts.signature = Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  parts.authorization = std::string(kAlgorithm) + " Credential=" + keys.accessKeyId + "/" + credentialScope +
                        ", SignedHeaders=" + signedHeaders + ", Signature=" + parts.signature;
  return parts;
}

std::vector<std::pair<std::string, std::string>> Sign(const SigningRequest& request, const SigningKeys& keys,
                                                      const SigningScope& scope) {
  std::vector<std::pair<std::string, std::string>> added;
  // Both this and ComputeSignature derive the same x-amz-date from scope.when, so the added header
  // matches the signed one; ComputeSignature sees the unmodified request and adds the same headers
  // internally.
  if (!HasHeader(request, "x-amz-date")) added.emplace_back("x-amz-date", AmzDate(scope.when));
  if (!keys.sessionToken.empty() && !HasHeader(request, "x-amz-security-token")) {
    added.emplace_back("x-amz-security-token", keys.sessionToken);
  }
  added.emplace_back("Authorization", ComputeSignature(request, keys, scope).authorization);
  return added;
}

}  // namespace s3
}  // namespace infra
