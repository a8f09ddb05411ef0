// A small client of the Azure blob service over the one HTTP road of the
// system (http_client.h): existence and properties of containers and blobs,
// whole and ranged reads, single-shot and block uploads, and listings by
// pages.
//
//  - StorageCredentials: an account name with either a Shared Key (the
//    decoded key bytes; each request is signed with HMAC-SHA256) or a bearer
//    token (sent as "Authorization: Bearer"). Never printed or logged.
//  - StorageAccount: credentials plus where the account's blob service
//    answers. Its blob URLs (BlobUri) always have the public form
//    "https://<account>.blob.<suffix>/<container>/<blob>"; requests go to
//    that endpoint too unless a service endpoint is given (an emulator, a
//    private endpoint), which then takes the form "<scheme>://<host>[:port]
//    /<account>" and is used as the base of every request path.
//  - BlobClient: the requests. Each call is one request on the calling
//    thread (blocking; the HTTP layer's connect and stall limits apply) and
//    keeps nothing; a client may be used from several threads at once.
//
// Failures: a reply outside the request's expected codes, or no reply at
// all, raises StorageError, whose text is the status, the service's error
// code and message ("404 BlobNotFound: The specified blob does not exist.")
// or the transport's error. Existence tests answer false for 404 and raise
// for anything else. Texts never carry a key, token or signature.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace infra::azure {

class StorageError : public std::runtime_error {
 public:
  StorageError(long status, const std::string& text) : std::runtime_error(text), m_status(status) {}
  [[nodiscard]] long Status() const { return m_status; }

 private:
  long m_status;
};

class StorageCredentials {
 public:
  StorageCredentials() = default;
  // keyBytes: the account key as decoded from base64.
  [[nodiscard]] static StorageCredentials SharedKey(const std::string& accountName, const std::string& keyBytes);
  [[nodiscard]] static StorageCredentials BearerToken(const std::string& accountName, const std::string& token);

  [[nodiscard]] const std::string& AccountName() const { return m_accountName; }
  [[nodiscard]] bool IsAccountKey() const { return !m_key.empty(); }
  [[nodiscard]] bool IsBearerToken() const { return !m_token.empty(); }
  [[nodiscard]] const std::string& KeyBytes() const { return m_key; }
  [[nodiscard]] const std::string& Token() const { return m_token; }

 private:
  std::string m_accountName;
  std::string m_key;
  std::string m_token;
};

class StorageAccount {
 public:
  // serviceEndpoint empty: "https://<account>.blob.<endpointSuffix>".
  StorageAccount(StorageCredentials credentials, std::string endpointSuffix, std::string serviceEndpoint = "");

  [[nodiscard]] const StorageCredentials& Credentials() const { return m_credentials; }
  // The public URL of a blob (or of the container when blob is empty).
  [[nodiscard]] std::string BlobUri(const std::string& container, const std::string& blob) const;
  // Where requests for container/blob go, with the query appended.
  [[nodiscard]] std::string RequestUrl(const std::string& container, const std::string& blob,
                                       const std::string& query) const;
  // The path part of RequestUrl (what Shared Key signs after the account).
  [[nodiscard]] std::string RequestPath(const std::string& container, const std::string& blob) const;

 private:
  StorageCredentials m_credentials;
  std::string m_publicBase;   // https://<account>.blob.<suffix>
  std::string m_requestBase;  // scheme://host[:port][/<account>]
  std::string m_basePath;     // the path of m_requestBase ("" or "/<account>")
};

// One item of a listing page: a blob, or a virtual directory (a common
// prefix ending in the delimiter).
struct ListItem {
  std::string name;
  bool isDirectory = false;
};

struct ListPage {
  std::vector<ListItem> items;
  std::string nextMarker;  // empty on the last page
};

// The listing reply's items and marker; false when the text is not such a
// reply. Names are unescaped.
[[nodiscard]] bool ParseListPage(const std::string& xml, ListPage& page);

// Everything but the unreserved characters percent-encoded; '/' kept when
// keepSlash (blob names are paths).
[[nodiscard]] std::string PercentEncode(const std::string& text, bool keepSlash);

// Block ids: block n as the 8 bytes of n, least significant first, in
// base64 (12 characters).
[[nodiscard]] std::string BlockId(uint64_t n);

class BlobClient {
 public:
  explicit BlobClient(StorageAccount account);

  [[nodiscard]] const StorageAccount& Account() const { return m_account; }

  [[nodiscard]] bool ContainerExists(const std::string& container) const;
  [[nodiscard]] bool BlobExists(const std::string& container, const std::string& blob) const;
  // The blob's size; StorageError (404) when it does not exist.
  [[nodiscard]] uint64_t BlobSize(const std::string& container, const std::string& blob) const;
  // The whole blob; a body over maxBody bytes (0: the whole-load limit of
  // set-up files, HttpRequest::maxBody) raises StorageError.
  void GetBlob(const std::string& container, const std::string& blob, std::string& contents,
               uint64_t maxBody = 0) const;
  // length bytes from offset into out (resized to length); a reply of
  // another length raises StorageError.
  void GetBlobRange(const std::string& container, const std::string& blob, uint64_t offset, uint64_t length,
                    std::vector<unsigned char>& out) const;
  // Creates or replaces a block blob with the bytes.
  void PutBlob(const std::string& container, const std::string& blob, const void* data, size_t size) const;
  // Stages one block; nothing is visible until PutBlockList.
  void PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                const void* data, size_t size) const;
  // Commits the blocks (latest versions), creating or replacing the blob.
  void PutBlockList(const std::string& container, const std::string& blob, const std::vector<std::string>& ids) const;
  // One page of the blobs whose names start with prefix; with a delimiter,
  // names are cut after the first delimiter past the prefix and returned as
  // virtual directories. maxResults 0: the service's page size.
  [[nodiscard]] ListPage ListBlobs(const std::string& container, const std::string& prefix,
                                   const std::string& delimiter, const std::string& marker,
                                   uint32_t maxResults = 0) const;
  // Creates a container; false when it exists already.
  bool CreateContainer(const std::string& container) const;

 private:
  struct Call;
  std::string Send(Call& call) const;

  StorageAccount m_account;
};

}  // namespace infra::azure
