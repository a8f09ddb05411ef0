// Directory iterators: one way to walk the entries of a directory whatever its
// backend. FileUtils::GetDirIterator(location) picks the kind:
//   local path            -> DirIteratorLocalFs (entries of that directory)
//   "fifo://" URI         -> DirIteratorLocalFs over the pipe's directory
//   "s3://bucket/prefix"  -> DirIteratorS3 (objects directly under the prefix)
//   Azure blob URL        -> the Azure iterator (blobs directly under the path)
//   anything else         -> a plain DirIterator that yields nothing
// Next() gives the full location of the next entry and answers false once
// there are no more (the out text is then unchanged). Subdirectories are not
// entered and, for S3, common prefixes are not yielded. An iterator moves
// forward only, cannot be restarted and is used by one thread at a time; the
// caller owns it through the shared pointer. Destroying it closes its
// directory handle or drops its client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace infra {

class DirIterator {
 public:
  explicit DirIterator(const std::string& path) : m_path(path) {}
  virtual ~DirIterator() = default;
  DirIterator(const DirIterator&) = delete;
  DirIterator& operator=(const DirIterator&) = delete;

  // The base yields nothing.
  [[nodiscard]] virtual bool Next(std::string& entry);

  const std::string& path() const { return m_path; }

 protected:
  std::string m_path;
};

// Entries of a local directory in file-system order, as absolute paths. A
// location that is not a directory (or does not exist) yields nothing; an
// unreadable directory raises the file-system library's error from the
// constructor, an error while advancing raises it from Next.
class DirIteratorLocalFs : public DirIterator {
 public:
  explicit DirIteratorLocalFs(const std::string& path);
  ~DirIteratorLocalFs() override = default;
  [[nodiscard]] bool Next(std::string& entry) override;

 private:
  bool m_isDir = false;
  boost::filesystem::directory_iterator m_dirIter;
};

// One ListObjectsV2 page request and its outcome, as the S3 iterator needs them.
struct S3ListObjectsRequest {
  std::string bucket;  // empty: no page is loaded
  std::string prefix;
  std::string delimiter;
  std::string continuationToken;
};

struct S3ListObjectsOutcome {
  bool success = false;
  std::vector<std::string> keys;  // objects of the page, keys include the prefix
  bool truncated = false;
  std::string nextContinuationToken;
};

// The S3 client's listing call. The S3 backend supplies the implementation
// (made from the cloud services' client configuration).
class S3ListClient {
 public:
  virtual ~S3ListClient() = default;
  virtual S3ListObjectsOutcome ListObjectsV2(const S3ListObjectsRequest& request) = 0;
};

using S3ListClientFactory = std::function<std::shared_ptr<S3ListClient>()>;

// Objects directly under an S3 prefix, page by page, as "s3://bucket/key".
// The client is made on the first Next. A failed page request ends the walk
// silently; a truncated page without objects (only subdirectories) is passed
// over for the next one. A truncated page whose continuation token is empty
// or one the walk has had before ends it with the infrastructure error
// "Can't list directory s3://<path> because the store repeats its
// continuation token", instead of listing the same pages for ever.
class DirIteratorS3 : public DirIterator {
 public:
  // `location` is without "s3://". The default factory is the S3 backend's.
  explicit DirIteratorS3(const std::string& location, S3ListClientFactory factory = S3ListClientFactory());
  ~DirIteratorS3() override = default;
  [[nodiscard]] bool Next(std::string& entry) override;

 private:
  bool m_done = false;
  std::string m_bucket;
  std::string m_prefix;  // without trailing '/'
  uint32_t m_index = 0;
  std::string m_continuationToken;
  std::set<std::string> m_seenTokens;
  std::shared_ptr<S3ListClient> m_client;
  S3ListObjectsRequest m_request;
  S3ListObjectsOutcome m_outcome;
  S3ListClientFactory m_factory;
};

}  // namespace infra
