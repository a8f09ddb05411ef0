// HTTP(S) operations of FileUtils while the HTTP client is not part of the
// build: every web location fails with the infrastructure error of a location
// that cannot be served, never with a crash or a false success. The HTTP(S)
// backend's own source replaces this file.

#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"

namespace infra {

using storage_internal::kReasonNotServed;
using storage_internal::ThrowNotServed;

bool FileUtils::FileExistsHttp(const std::string& url) {
  ThrowNotServed("Can't check file existence", url, kReasonNotServed);
}

uint64_t FileUtils::FileSizeHttp(const std::string& url) {
  ThrowNotServed("Can't retrieve file size", url, kReasonNotServed);
}

bool FileUtils::LoadFileInMemoryHttp(const std::string& url, std::string& /*contents*/) {
  ThrowNotServed("Can't load data from file", url, kReasonNotServed);
}

}  // namespace infra
