/*
 * The S3 iterator holds one loaded page (m_outcome) and an index into its keys. An empty
 * m_request.bucket means no page is loaded, so Next asks for the next page with the saved
 * continuation token and then hands out keys one by one. After the last key it clears the bucket
 * to load another page, or sets m_done when the page was not truncated. GetDirIterator strips the
 * scheme prefix before building the S3 or FIFO iterator.
 */
#include "infra/storage/dir_iterator.h"

#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"
#include "infra/storage/internal/remote_iterators.h"
#include "infra/util/vardex_exception.h"

namespace infra {

bool DirIterator::Next(std::string& /*entry*/) { return false; }

DirIteratorLocalFs::DirIteratorLocalFs(const std::string& path) : DirIterator(path) {
  const std::string local = storage_internal::LocalPathOf(path);
  // status() reports a missing path as not found rather than raising, so m_isDir is false and Next
  // yields nothing.
  m_isDir = boost::filesystem::is_directory(boost::filesystem::status(local));
  if (m_isDir) {
    m_path = FileUtils::AbsolutePath(local);
    m_dirIter = boost::filesystem::directory_iterator(m_path);
  }
}

bool DirIteratorLocalFs::Next(std::string& entry) {
  // A default-constructed directory_iterator is the end iterator.
  if (!m_isDir || m_dirIter == boost::filesystem::directory_iterator()) return false;
  entry = m_dirIter->path().string();
  ++m_dirIter;
  return true;
}

DirIteratorS3::DirIteratorS3(const std::string& location, S3ListClientFactory factory)
    : DirIterator(location), m_factory(std::move(factory)) {
  if (!m_factory) m_factory = storage_internal::MakeS3ListClient;
  while (!m_path.empty() && m_path.back() == '/') m_path.pop_back();
  // With trailing slashes stripped, "bkt/dir/" gives bucket "bkt" and prefix "dir", and "bkt"
  // alone gives an empty prefix that lists the bucket's top level.
  const size_t slash = m_path.find('/');
  if (slash == std::string::npos) {
    m_bucket = m_path;
  } else {
    m_bucket = m_path.substr(0, slash);
    m_prefix = m_path.substr(slash + 1);
  }
}

bool DirIteratorS3::Next(std::string& entry) {
  if (m_done) return false;
  if (!m_client) {
    // The client is made lazily, on the first Next.
    m_client = m_factory();
    if (!m_client) {
      storage_internal::ThrowNotServed("Can't list directory", "s3://" + m_path,
                                       storage_internal::kReasonNotServed);
    }
  }
  if (m_request.bucket.empty()) {
    // Pages may hold only common prefixes (subdirectories) and still be
    // truncated: the walk goes on to the next page until one holds objects
    // or the listing ends.
    do {
      m_request.bucket = m_bucket;
      m_request.delimiter = "/";
      // With delimiter "/", prefix "dir/" returns only keys directly under dir; deeper keys fold
      // into common prefixes, which are not yielded.
      m_request.prefix = m_prefix.empty() ? std::string() : m_prefix + "/";
      if (!m_continuationToken.empty()) m_request.continuationToken = m_continuationToken;
      m_outcome = m_client->ListObjectsV2(m_request);
      // m_done is not set here, but m_request.bucket stays filled, so the next call takes the
      // branch below and ends the walk.
      if (!m_outcome.success) return false;
      if (m_outcome.truncated) {
        // A continuation the walk has had before (or none) would list the
        // same pages for ever.
        if (m_outcome.nextContinuationToken.empty() || !m_seenTokens.insert(m_outcome.nextContinuationToken).second) {
          m_done = true;
          INFRA_THROW("Can't list directory s3://", m_path, " because the store repeats its continuation token");
        }
        m_continuationToken = m_outcome.nextContinuationToken;
      }
      m_index = 0;
    } while (m_outcome.keys.empty() && m_outcome.truncated);
  } else if (!m_outcome.success) {
    m_done = true;
    return false;
  }
  const std::vector<std::string>& keys = m_outcome.keys;
  // A final page with no objects leaves the bucket set, so every later call also answers false
  // here.
  if (keys.empty() || m_index >= keys.size()) return false;
  entry = "s3://" + m_bucket + "/" + keys[m_index];
  ++m_index;
  if (m_index == keys.size()) {
    m_request.bucket.clear();
    if (!m_outcome.truncated) m_done = true;
    m_index = 0;
  }
  return true;
}

std::shared_ptr<DirIterator> FileUtils::GetDirIterator(const std::string& location) {
  switch (GetHostType(location)) {
    case kHostLocal:
      return std::make_shared<DirIteratorLocalFs>(location);
    case kHostS3:
      return std::make_shared<DirIteratorS3>(location.substr(std::string(g_hosttype_str[kHostS3]).size()));
    case kHostFifo:
      return std::make_shared<DirIteratorLocalFs>(
          "/" + location.substr(std::string(g_hosttype_str[kHostFifo]).size()));
    case kHostAzure:
      return storage_internal::MakeAzureDirIterator(location);
    default:
      return std::make_shared<DirIterator>(location);
  }
}

}  // namespace infra
