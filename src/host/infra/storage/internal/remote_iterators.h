// Hooks between the directory iterators and the remote backends.
#pragma once

#include <memory>
#include <string>

#include "infra/storage/dir_iterator.h"

namespace infra {
namespace storage_internal {

// The S3 backend's client for listings (the environment's region, endpoint
// and credentials).
std::shared_ptr<S3ListClient> MakeS3ListClient();

// The Azure backend's iterator for a blob URL.
std::shared_ptr<DirIterator> MakeAzureDirIterator(const std::string& url);

}  // namespace storage_internal
}  // namespace infra
