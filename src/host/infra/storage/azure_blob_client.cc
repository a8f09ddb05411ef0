/*
 * Implements a small Azure Blob REST client on top of HttpClient. StorageAccount derives the
 * public blob URLs and the request URLs from the credentials and an optional service endpoint.
 * Every BlobClient operation fills a Call and passes it to Send, which adds date and version
 * headers, signs with the shared key or attaches the bearer token, sends the request, and turns
 * any status the operation did not list into a StorageError. Listings are parsed from the reply
 * XML by plain string search. Uploads use a single PutBlob, or one PutBlock per block followed by
 * PutBlockList with ids from BlockId.
 */
#include "infra/storage/azure_blob_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <utility>

#include "infra/crypto/base64.h"
#include "infra/storage/http_client.h"

namespace infra::azure {

namespace {

// The service version every request asks for; bearer tokens need at least
// 2017-11-09.
constexpr char kServiceVersion[] = "2021-08-06";
constexpr char kOctetStream[] = "application/octet-stream";

// Formats the current time in UTC in the form x-ms-date takes. gmtime_r writes into a local tm, so
// the concurrent upload tasks share no static buffer.
std::string HttpDate() {
  char text[64];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// key holds the raw key bytes. The 32-byte SHA-256 digest is base64-encoded, and an encoding
// failure gives an empty string.
std::string HmacSha256Base64(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  std::string out;
  if (!EncodeBase64(std::string(reinterpret_cast<const char*>(digest), length), out)) out.clear();
  return out;
}

// Finds the first open at or after from, then the first close after it. The result is empty when
// either is missing, so an absent element looks the same as an empty one; Between("<a>x</a>",
// "<a>", "</a>") gives "x".
std::string Between(const std::string& text, const std::string& open, const std::string& close, size_t from = 0) {
  const size_t a = text.find(open, from);
  if (a == std::string::npos) return {};
  const size_t b = text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

// Only these five named entities are decoded; numeric character references are copied through as
// text.
std::string XmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += c;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Only &, < and > are escaped, which is enough for element text such as block ids; quotes are left
// as they are.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Unreserved characters are kept and every other byte becomes %XX in upper-case hex, so multibyte
// UTF-8 is encoded byte by byte; "a b/ä" with keepSlash gives "a%20b/%C3%A4".
std::string PercentEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------- credentials

StorageCredentials StorageCredentials::SharedKey(const std::string& accountName, const std::string& keyBytes) {
  // SharedKey fills only the key and BearerToken only the token; Send picks the authorization from
  // whichever kind these credentials are.
  StorageCredentials c;
  c.m_accountName = accountName;
  c.m_key = keyBytes;
  return c;
}

StorageCredentials StorageCredentials::BearerToken(const std::string& accountName, const std::string& token) {
  StorageCredentials c;
  c.m_accountName = accountName;
  c.m_token = token;
  return c;
}

// ---------------------------------------------------------------- account

StorageAccount::StorageAccount(StorageCredentials credentials, std::string endpointSuffix,
                               std::string serviceEndpoint)
    : m_credentials(std::move(credentials)) {
  m_publicBase = "https://" + m_credentials.AccountName() + ".blob." + endpointSuffix;
  while (!serviceEndpoint.empty() && serviceEndpoint.back() == '/') serviceEndpoint.pop_back();
  // A service endpoint, with trailing slashes removed, replaces the public base for requests only;
  // BlobUri still builds on the public base.
  m_requestBase = serviceEndpoint.empty() ? m_publicBase : serviceEndpoint;
  const size_t scheme = m_requestBase.find("://");
  const size_t slash = m_requestBase.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  m_basePath = slash == std::string::npos ? std::string() : m_requestBase.substr(slash);
}

std::string StorageAccount::BlobUri(const std::string& container, const std::string& blob) const {
  // Names are not percent-encoded here; the iterator compares these URIs with its own URL prefix.
  return m_publicBase + "/" + container + (blob.empty() ? "" : "/" + blob);
}

std::string StorageAccount::RequestPath(const std::string& container, const std::string& blob) const {
  // The container is fully encoded and the blob keeps its slashes: container "c" and blob "a b/x"
  // give m_basePath + "/c/a%20b/x". The same path goes into the request URL and the string to
  // sign.
  return m_basePath + "/" + PercentEncode(container, false) + (blob.empty() ? "" : "/" + PercentEncode(blob, true));
}

std::string StorageAccount::RequestUrl(const std::string& container, const std::string& blob,
                                       const std::string& query) const {
  const size_t scheme = m_requestBase.find("://");
  const size_t slash = m_requestBase.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  // origin is the scheme and host of the request base, without its path.
  const std::string origin = slash == std::string::npos ? m_requestBase : m_requestBase.substr(0, slash);
  return origin + RequestPath(container, blob) + (query.empty() ? "" : "?" + query);
}

// ---------------------------------------------------------------- helpers

bool ParseListPage(const std::string& xml, ListPage& page) {
  // The page is reset first, so a false return leaves no stale items behind.
  page = ListPage{};
  if (xml.find("<EnumerationResults") == std::string::npos) return false;
  const size_t blobsStart = xml.find("<Blobs>");
  const size_t blobsEnd = xml.find("</Blobs>");
  // Only the first Blobs section is searched. A listing without one yields no items but can still
  // carry a marker.
  if (blobsStart != std::string::npos && blobsEnd != std::string::npos && blobsEnd > blobsStart) {
    const std::string blobs = xml.substr(blobsStart, blobsEnd - blobsStart);
    size_t pos = 0;
    for (;;) {
      const size_t blob = blobs.find("<Blob>", pos);
      const size_t prefix = blobs.find("<BlobPrefix>", pos);
      if (blob == std::string::npos && prefix == std::string::npos) break;
      // Whichever tag comes first in the text is taken next, so items keep the service's order
      // even when blobs and prefixes are mixed.
      const bool isDirectory = prefix != std::string::npos && (blob == std::string::npos || prefix < blob);
      const size_t at = isDirectory ? prefix : blob;
      const std::string close = isDirectory ? "</BlobPrefix>" : "</Blob>";
      const size_t end = blobs.find(close, at);
      // An item with no closing tag, or one without a Name, fails the whole page.
      if (end == std::string::npos) return false;
      const std::string item = blobs.substr(at, end - at);
      if (item.find("<Name>") == std::string::npos) return false;
      page.items.push_back(ListItem{XmlUnescape(Between(item, "<Name>", "</Name>")), isDirectory});
      pos = end + close.size();
    }
  }
  // A missing NextMarker gives an empty marker, which ends the callers' walks.
  page.nextMarker = XmlUnescape(Between(xml, "<NextMarker>", "</NextMarker>"));
  return true;
}

// Encodes n as 8 bytes, least significant first, then base64; every id is 12 characters, as Azure
// requires all block ids of one blob to be the same length. n = 1 gives the bytes 01 followed by
// seven 00.
std::string BlockId(uint64_t n) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::string id;
  if (!EncodeBase64(bytes, id)) id.clear();
  return id;
}

// ---------------------------------------------------------------- requests

struct BlobClient::Call {
  std::string method = "GET";
  std::string container;
  std::string blob;
  // std::map keeps names sorted, so the string to sign lists the query parameters and x-ms headers
  // in sorted order.
  std::map<std::string, std::string> query;    // name -> value (unencoded)
  std::map<std::string, std::string> msHeaders;  // lower-case x-ms-* names
  std::string contentType;
  const void* body = nullptr;
  size_t bodySize = 0;
  std::vector<long> expected;
  // Outputs.
  long status = -1;
  HttpReply reply;
  // When set, Send has the reply written into this buffer through GetInto, and no body string is
  // returned.
  unsigned char* into = nullptr;  // fixed buffer for the body, when set
  size_t capacity = 0;
  uint64_t maxBody = 0;  // of a growing body; 0: the request's default
};

BlobClient::BlobClient(StorageAccount account) : m_account(std::move(account)) {}

std::string BlobClient::Send(Call& call) const {
  const StorageCredentials& cred = m_account.Credentials();
  // The date and version are set on every Send, so a Call used again gets a fresh date.
  call.msHeaders["x-ms-date"] = HttpDate();
  call.msHeaders["x-ms-version"] = kServiceVersion;
  std::string query;
  for (const auto& [name, value] : call.query) {
    // Only the values are percent-encoded; the names are used as they are.
    query += (query.empty() ? "" : "&") + name + "=" + PercentEncode(value, false);
  }
  HttpRequest request;
  request.url = m_account.RequestUrl(call.container, call.blob, query);
  request.method = call.method;
  // Sent as signed: a blob name with dot segments stays the blob's name.
  request.pathAsIs = true;
  request.upload = call.body;
  request.uploadSize = call.bodySize;
  if (call.maxBody != 0) request.maxBody = call.maxBody;
  for (const auto& [name, value] : call.msHeaders) request.headers.push_back(name + ": " + value);
  const bool sendsBody = call.method != "GET" && call.method != "HEAD";
  if (sendsBody) request.headers.push_back("Content-Type: " + call.contentType);
  if (cred.IsAccountKey()) {
    // The string to sign is the method, then the standard header fields (left empty except the
    // body length and content type), the sorted x-ms headers as name:value lines, "/account" plus
    // the request path, and then each query parameter as name:value. A 5-byte PUT has the length
    // field "5"; a GET or an empty body leaves it empty.
    std::string toSign = call.method + "\n\n\n";
    toSign += (sendsBody && call.bodySize > 0) ? std::to_string(call.bodySize) : "";
    toSign += "\n\n" + (sendsBody ? call.contentType : std::string()) + "\n\n\n\n\n\n\n";
    for (const auto& [name, value] : call.msHeaders) toSign += name + ":" + value + "\n";
    toSign += "/" + cred.AccountName() + m_account.RequestPath(call.container, call.blob);
    for (const auto& [name, value] : call.query) toSign += "\n" + name + ":" + value;
    request.headers.push_back("Authorization: SharedKey " + cred.AccountName() + ":" +
                              HmacSha256Base64(cred.KeyBytes(), toSign));
  } else if (cred.IsBearerToken()) {
    request.headers.push_back("Authorization: Bearer " + cred.Token());
  }
  std::string body;
  call.reply = call.into != nullptr ? HttpClient::GetInto(request, call.into, call.capacity)
                                    : HttpClient::Get(request, &body);
  call.status = call.reply.code;
  // A reply larger than allowed throws before the status is looked at.
  if (call.reply.tooLarge) throw StorageError(call.status, HttpClient::TooLargeText(request.url, call.reply, request.maxBody));
  if (!call.reply.Replied()) {
    throw StorageError(-1, "no reply from " + HttpClient::Masked(request.url) + ": " + call.reply.error);
  }
  // For an unlisted status, the message is built from the x-ms-error-code header or <Code>, plus
  // the first line of <Message>, for example "404 BlobNotFound: The specified blob does not
  // exist.". With GetInto the body string stays empty, so only the header code can appear.
  if (std::find(call.expected.begin(), call.expected.end(), call.status) == call.expected.end()) {
    std::string code = call.reply.Header("x-ms-error-code");
    std::string message = Between(body, "<Message>", "</Message>");
    if (code.empty()) code = Between(body, "<Code>", "</Code>");
    const size_t line = message.find('\n');
    if (line != std::string::npos) message.resize(line);
    std::string text = std::to_string(call.status);
    if (!code.empty()) text += " " + code;
    if (!message.empty()) text += ": " + XmlUnescape(message);
    throw StorageError(call.status, text);
  }
  // The status was one of the expected ones but the transfer reported an error, so the body may be
  // incomplete.
  if (!call.reply.error.empty()) {
    throw StorageError(call.status, "reply cut short: " + call.reply.error);
  }
  return body;
}

bool BlobClient::ContainerExists(const std::string& container) const {
  Call call;
  call.method = "HEAD";
  call.container = container;
  call.query = {{"restype", "container"}};
  // 404 is listed as expected, so a missing container gives false instead of an exception.
  call.expected = {kHttpOk, kHttpNotFound};
  Send(call);
  return call.status == kHttpOk;
}

bool BlobClient::BlobExists(const std::string& container, const std::string& blob) const {
  Call call;
  call.method = "HEAD";
  call.container = container;
  call.blob = blob;
  call.expected = {kHttpOk, kHttpNotFound};
  Send(call);
  return call.status == kHttpOk;
}

uint64_t BlobClient::BlobSize(const std::string& container, const std::string& blob) const {
  Call call;
  call.method = "HEAD";
  call.container = container;
  call.blob = blob;
  call.expected = {kHttpOk};
  Send(call);
  // The HEAD reply's content-length is the size of the blob. A missing or unparsable value throws.
  const auto size = HttpClient::ParseDecimal(call.reply.Header("content-length"));
  if (!size) throw StorageError(call.status, "reply without a usable content-length");
  return *size;
}

void BlobClient::GetBlob(const std::string& container, const std::string& blob, std::string& contents,
                         uint64_t maxBody) const {
  Call call;
  call.container = container;
  call.blob = blob;
  call.maxBody = maxBody;
  call.expected = {kHttpOk};
  contents = Send(call);
  const auto size = HttpClient::ParseDecimal(call.reply.Header("content-length"));
  // A missing content-length skips this check; a mismatch throws.
  if (size && *size != contents.size()) {
    throw StorageError(call.status, "reply of " + std::to_string(contents.size()) + " bytes instead of " +
                                        std::to_string(*size));
  }
}

void BlobClient::GetBlobRange(const std::string& container, const std::string& blob, uint64_t offset,
                              uint64_t length, std::vector<unsigned char>& out) const {
  // out is resized first; a length of 0 returns an empty vector without sending a request.
  out.resize(length);
  if (length == 0) return;
  Call call;
  call.container = container;
  call.blob = blob;
  // The range is inclusive: offset 100 with length 50 gives "bytes=100-149".
  call.msHeaders["x-ms-range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  // A 200 reply is accepted as well; the whole blob then arrives, and the overflow and received
  // checks below reject anything other than exactly length bytes.
  call.expected = {kHttpPartial, kHttpOk};
  call.into = out.data();
  call.capacity = out.size();
  Send(call);
  if (call.reply.overflow || call.reply.received != length) {
    throw StorageError(call.status, "range reply of " + std::to_string(call.reply.received) + " bytes instead of " +
                                        std::to_string(length));
  }
}

void BlobClient::PutBlob(const std::string& container, const std::string& blob, const void* data,
                         size_t size) const {
  Call call;
  call.method = "PUT";
  call.container = container;
  call.blob = blob;
  call.msHeaders["x-ms-blob-type"] = "BlockBlob";
  call.contentType = kOctetStream;
  call.body = data;
  call.bodySize = size;
  // Only 201 Created counts as success; every other status throws.
  call.expected = {201};
  Send(call);
}

void BlobClient::PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                          const void* data, size_t size) const {
  Call call;
  call.method = "PUT";
  call.container = container;
  call.blob = blob;
  call.query = {{"comp", "block"}, {"blockid", blockId}};
  call.contentType = kOctetStream;
  call.body = data;
  call.bodySize = size;
  call.expected = {201};
  Send(call);
}

void BlobClient::PutBlockList(const std::string& container, const std::string& blob,
                              const std::vector<std::string>& ids) const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& id : ids) xml += "<Latest>" + XmlEscape(id) + "</Latest>";
  xml += "</BlockList>";
  Call call;
  call.method = "PUT";
  call.container = container;
  call.blob = blob;
  call.query = {{"comp", "blocklist"}};
  call.contentType = "application/xml";
  // xml outlives Send, which is all the body pointer needs.
  call.body = xml.data();
  call.bodySize = xml.size();
  call.expected = {201};
  Send(call);
}

ListPage BlobClient::ListBlobs(const std::string& container, const std::string& prefix,
                               const std::string& delimiter, const std::string& marker, uint32_t maxResults) const {
  Call call;
  call.container = container;
  call.query = {{"restype", "container"}, {"comp", "list"}};
  if (!prefix.empty()) call.query["prefix"] = prefix;
  if (!delimiter.empty()) call.query["delimiter"] = delimiter;
  if (!marker.empty()) call.query["marker"] = marker;
  // A value of 0 leaves the page size to the service's default.
  if (maxResults != 0) call.query["maxresults"] = std::to_string(maxResults);
  call.expected = {kHttpOk};
  const std::string xml = Send(call);
  ListPage page;
  if (!ParseListPage(xml, page)) throw StorageError(call.status, "listing reply not understood");
  return page;
}

bool BlobClient::CreateContainer(const std::string& container) const {
  Call call;
  call.method = "PUT";
  call.container = container;
  call.query = {{"restype", "container"}};
  call.contentType = kOctetStream;
  // 409 is expected as well, so the call returns true only when this request created the container
  // and false when it already existed.
  call.expected = {201, 409};
  Send(call);
  return call.status == 201;
}

}  // namespace infra::azure
