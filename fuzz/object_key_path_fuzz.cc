// Object keys of a listing mapped to local paths by the directory download:
// the first line of the input is the key prefix, the rest the key. Whatever
// the key holds, the path is either refused (empty) or lies below the
// target folder, with no "." or ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "infra/storage/s3/s3_client.h"
#include "object_transfer/transfer_manager.h"

namespace {

constexpr const char kRoot[] = "/target/folder";

// An executor that runs nothing: mapping keys starts no transfer.
class IdleExecutor : public infra::s3::Executor {
 public:
  bool Submit(std::function<void()>) override { return false; }
};

Aws::Transfer::TransferManager& Manager() {
  static IdleExecutor executor;
  static std::shared_ptr<Aws::Transfer::TransferManager> manager = [] {
    infra::s3::ClientConfiguration config;
    config.endpointOverride = "http://127.0.0.1:9";
    config.credentials = infra::s3::Credentials{"id", "secret", ""};
    Aws::Transfer::TransferManagerConfiguration transfer(&executor);
    transfer.s3Client = std::make_shared<infra::s3::Client>(config);
    transfer.bufferPoolBytes = 0;
    return Aws::Transfer::TransferManager::Create(transfer);
  }();
  return *manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string prefix = newline == std::string::npos ? "" : text.substr(0, newline);
  const std::string key = newline == std::string::npos ? text : text.substr(newline + 1);
  const std::string path = Manager().DetermineFilePath(kRoot, prefix, key);
  if (path.empty()) return 0;
  const std::string root = std::string(kRoot) + "/";
  if (path.compare(0, root.size(), root) != 0 || path.size() == root.size()) std::abort();
  const std::string rest = "/" + path.substr(root.size()) + "/";
  if (rest.find("//") != std::string::npos || rest.find("/./") != std::string::npos ||
      rest.find("/../") != std::string::npos) {
    std::abort();
  }
  return 0;
}
