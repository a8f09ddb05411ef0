// Azure blob operations of FileUtils while the Azure storage client is not
// part of the build: every blob location fails with the infrastructure error
// of a location that cannot be served, never with a crash or a false success.
// The Azure backend's own sources replace this file.

#include <memory>

#include "infra/storage/dir_iterator.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"
#include "infra/storage/internal/remote_iterators.h"

namespace infra {

using storage_internal::kReasonNotServed;
using storage_internal::ThrowNotServed;

uint64_t FileUtils::FileSizeAzure(const std::string& url) {
  ThrowNotServed("Can't retrieve file size", url, kReasonNotServed);
}

bool FileUtils::LoadFileInMemoryAzure(const std::string& url, std::string& /*contents*/) {
  ThrowNotServed("Can't load data from file", url, kReasonNotServed);
}

bool FileUtils::CreateFileWithContentsAzure(const std::string& url, const void* /*data*/, uint64_t /*size*/) {
  ThrowNotServed("Can't create file", url, kReasonNotServed);
}

bool FileUtils::DirectoryExistsAzure(const std::string& url) {
  ThrowNotServed("Can't check directory existence", url, kReasonNotServed);
}

bool FileUtils::FileCopyAzure(const std::string& source, const std::string& destination) {
  // Name the side that is the blob.
  const bool sourceIsBlob = GetHostType(source) == kHostAzure;
  ThrowNotServed("can't copy file", sourceIsBlob ? source : destination, kReasonNotServed);
}

std::shared_ptr<DirIterator> storage_internal::MakeAzureDirIterator(const std::string& url) {
  ThrowNotServed("Can't list directory", url, kReasonNotServed);
}

}  // namespace infra
