// S3 operations of FileUtils while the S3 client is not part of the build:
// every S3 location fails with the infrastructure error of a location that
// cannot be served, never with a crash or a false success. The S3 backend's
// own source replaces this file.

#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"
#include "infra/storage/internal/remote_iterators.h"

namespace infra {

using storage_internal::kReasonNotServed;
using storage_internal::ThrowNotServed;

bool FileUtils::FileExistsS3(const std::string& location) {
  ThrowNotServed("Can't check file existence", location, kReasonNotServed);
}

uint64_t FileUtils::FileSizeS3(const std::string& location) {
  ThrowNotServed("Can't retrieve file size", location, kReasonNotServed);
}

bool FileUtils::DirectoryExistsS3(const std::string& path) {
  const std::string prefix = g_hosttype_str[kHostS3];
  ThrowNotServed("Can't check directory existence", StringStartsWith(path, prefix) ? path : prefix + path,
                 kReasonNotServed);
}

bool FileUtils::LoadFileInMemoryS3(const std::string& url, std::string& /*contents*/) {
  ThrowNotServed("Can't load data from file", url, kReasonNotServed);
}

bool FileUtils::CreateFileWithContentsS3(const std::string& url, const void* /*data*/, uint64_t /*size*/) {
  ThrowNotServed("Can't create file", url, kReasonNotServed);
}

bool FileUtils::FileCopyS3(const std::string& source, const std::string& /*destination*/) {
  ThrowNotServed("can't copy file", source, kReasonNotServed);
}

bool FileUtils::FileCopyLocalToS3(const std::string& /*source*/, const std::string& destination) {
  ThrowNotServed("can't copy file", destination, kReasonNotServed);
}

// No client: DirIteratorS3 reports the location as not served.
std::shared_ptr<S3ListClient> storage_internal::MakeS3ListClient() { return nullptr; }

}  // namespace infra
