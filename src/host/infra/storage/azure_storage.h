// The Azure blob kind of the directory iterators: DirIteratorAzure walks the
// blobs directly below a container or virtual directory URL, as full blob
// URLs, one listing page at a time (the service's page size unless one is
// given); virtual directories and deeper blobs are not yielded. The
// constructor fetches the first page and lets the missing-credentials error
// and service errors out; Next lets a failed page request out, and raises
// "Can't list directory <url> because the store repeats its listing marker"
// when a page's marker is one the walk has had before. A URL that
// cannot be taken apart, or a missing container, yields nothing (after a
// debug line). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "infra/storage/azure_blob_client.h"
#include "infra/storage/dir_iterator.h"

namespace infra {

class DirIteratorAzure : public DirIterator {
 public:
  // pageSize 0: the service's default page size.
  explicit DirIteratorAzure(const std::string& url, uint32_t pageSize = 0);
  ~DirIteratorAzure() override;
  [[nodiscard]] bool Next(std::string& name) override;

 private:
  void FetchPage();

  std::string m_urlPrefix;
  std::unique_ptr<azure::BlobClient> m_client;
  std::string m_container;  // empty: nothing to list
  std::string m_prefix;     // the listed directory with its '/', or empty
  uint32_t m_pageSize = 0;
  std::string m_continuationToken;
  azure::ListPage m_page;
  std::set<std::string> m_seenMarkers;
  uint32_t m_index = 0;
  bool m_ended = false;
};

}  // namespace infra
