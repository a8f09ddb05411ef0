// The manager's directory operations: every object below a key prefix into a
// local folder, and every file below a local folder to keys below a prefix.
#include <fcntl.h>

#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <set>
#include <system_error>

#include "infra/util/output_files.h"
#include "infra/util/vardex_exception.h"
#include "object_transfer/transfer_manager.h"

namespace Aws {
namespace Transfer {

namespace {

using infra::s3::ErrorType;

// Content type of every object of a directory upload.
constexpr const char kDirectoryUploadContentType[] = "binary/octet-stream";

// The context shared by every listing of one directory download.
class DownloadDirectoryContext : public infra::s3::AsyncCallerContext {
 public:
  DownloadDirectoryContext(std::string root, std::string prefix)
      : rootDirectory(std::move(root)), prefix(std::move(prefix)) {}
  const std::string rootDirectory;
  const std::string prefix;
  // Continuation tokens handed out so far. Pages are asked for one after
  // the other (the next from the previous one's handler), never at once.
  mutable std::set<std::string> seenTokens;
};

// A directory marker is an empty object whose key ends with "/"; an empty
// object with any other key is an empty file.
bool IsDirectoryMarker(const std::string& key, uint64_t size) {
  return size == 0 && !key.empty() && key.back() == '/';
}

// The first symbolic link met on the way from root down to path (root
// itself not counted: the caller chose it), or an empty text when there is
// none. Nothing is written through a link planted in the folder, as the
// converter's outputs never are.
std::string LinkOnTheWay(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path inside = fs::path(path).lexically_relative(root);
  fs::path at = root;
  for (const fs::path& component : inside) {
    at /= component;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return at.string();
  }
  return "";
}

// A download stream over a descriptor it owns.
class DescriptorStream : public std::iostream {
 public:
  explicit DescriptorStream(int fd)
      : std::iostream(nullptr), m_buffer(fd, std::ios_base::out | std::ios_base::binary) {
    rdbuf(&m_buffer);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> m_buffer;
};

// The target of one object of a directory download, opened when its first
// bytes arrive as the converter opens its outputs: no link followed below
// the folder, however the folder changed since the listing was checked, no
// FIFO or device, readable by its owner only. Null when refused.
std::iostream* OpenDirectoryTarget(const std::string& root, const std::string& relative) {
  const int fd = infra::OpenOutputFileBelow(root, relative, O_TRUNC, 0600);
  return fd < 0 ? nullptr : new DescriptorStream(fd);
}

}  // namespace

std::string TransferManager::DetermineFilePath(const std::string& directory, const std::string& prefix,
                                               const std::string& keyName) {
  std::string rest = keyName;
  if (!prefix.empty()) {
    const size_t at = keyName.find(prefix);
    if (at != std::string::npos) rest = keyName.substr(at + prefix.size());
    // The "/" between a prefix without one and the names below it.
    if (!rest.empty() && rest.front() == '/' && prefix.back() != '/') rest.erase(0, 1);
  }
  // A key names a file below the folder only through plain names: no
  // absolute key, no empty, "." or ".." component (a marker's one trailing
  // "/" aside).
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.front() == '/') return "";
  std::string relative;
  size_t begin = 0;
  while (begin <= rest.size()) {
    size_t end = rest.find('/', begin);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(begin, end - begin);
    if (component.empty() || component == "." || component == "..") return "";
    if (!relative.empty()) relative += '/';
    relative += component;
    begin = end + 1;
  }
  const std::filesystem::path root = std::filesystem::path(directory).lexically_normal();
  const std::filesystem::path joined = (root / relative).lexically_normal();
  const std::filesystem::path inside = joined.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return "";
  return directory + "/" + relative;
}

void TransferManager::DownloadToDirectory(const std::string& directory, const std::string& bucketName,
                                          const std::string& prefix) {
  VARDEX_ASSERT(m_transferConfig.transferInitiatedCallback);
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  auto context = std::make_shared<DownloadDirectoryContext>(directory, prefix);
  infra::s3::ListObjectsV2Request request;
  request.bucket = bucketName;
  request.prefix = prefix;
  SendListing(request, context);
}

void TransferManager::SendListing(const infra::s3::ListObjectsV2Request& request, const CallerContext& context) {
  SendAsync(&infra::s3::Client::ListObjectsV2Async, request, &TransferManager::HandleListObjectsResponse, context);
}

void TransferManager::HandleListObjectsResponse(const infra::s3::ListObjectsV2Request& request,
                                                const infra::s3::Outcome<infra::s3::ListObjectsV2Result>& outcome,
                                                const CallerContext& context) {
  const auto& directoryContext = static_cast<const DownloadDirectoryContext&>(*context);
  if (!outcome.IsSuccess()) {
    if (m_transferConfig.errorCallback) {
      auto handle = std::make_shared<TransferHandle>(request.bucket, "", "");
      m_transferConfig.errorCallback(this, handle, outcome.GetError());
    }
    return;
  }
  const auto& result = outcome.GetResult();
  if (result.isTruncated) {
    // A store that repeats a token it gave before (or gives none) would be
    // listed for ever: the walk ends with an error after this page.
    if (result.nextContinuationToken.empty() || !directoryContext.seenTokens.insert(result.nextContinuationToken).second) {
      if (m_transferConfig.errorCallback) {
        auto handle = std::make_shared<TransferHandle>(request.bucket, "", "");
        m_transferConfig.errorCallback(
            this, handle,
            TransferError(ErrorType::kUnknown, "RepeatedContinuationToken",
                          "Listing of " + request.bucket + "/" + request.prefix +
                              " stopped: the store repeats its continuation token",
                          false));
      }
    } else {
      infra::s3::ListObjectsV2Request next = request;
      next.continuationToken = result.nextContinuationToken;
      SendListing(next, context);
    }
  }
  // The listing has no delimiter, so it already holds the objects below every
  // marker: a marker only makes its folder, and no key is listed (and
  // downloaded into the same file) twice.
  for (const auto& object : result.contents) {
    const std::string& key = object.key;
    const uint64_t size = object.size;
    if (size == 0 && key == request.prefix) continue;
    const std::string path = DetermineFilePath(directoryContext.rootDirectory, directoryContext.prefix, key);
    if (path.empty()) {
      // A key that would name a path outside the folder is skipped, and said so.
      auto handle = std::make_shared<TransferHandle>(request.bucket, key, "");
      TransferError error(
          ErrorType::kInvalidParameterValue, "InvalidObjectKey",
          "Key " + key + " does not name a file below " + directoryContext.rootDirectory + ": skipped", false);
      handle->SetError(error);
      handle->UpdateStatus(TransferStatus::FAILED);
      TriggerErrorCallback(handle, error);
      continue;
    }
    const std::string link = LinkOnTheWay(directoryContext.rootDirectory, path);
    if (!link.empty()) {
      auto handle = std::make_shared<TransferHandle>(request.bucket, key, "");
      TransferError error(ErrorType::kInvalidParameterValue, "InvalidObjectKey",
                          "Key " + key + " would be written through the symbolic link " + link + ": skipped", false);
      handle->SetError(error);
      handle->UpdateStatus(TransferStatus::FAILED);
      TriggerErrorCallback(handle, error);
      continue;
    }
    if (IsDirectoryMarker(key, size)) {
      std::error_code ignored;
      std::filesystem::create_directories(path, ignored);
      continue;
    }
    const std::string root = directoryContext.rootDirectory;
    const std::string relative = path.substr(root.size() + 1);
    auto handle = DownloadFile(
        request.bucket, key, [root, relative] { return OpenDirectoryTarget(root, relative); },
        DownloadConfiguration(), path, nullptr);
    m_transferConfig.transferInitiatedCallback(this, handle);
  }
}

void TransferManager::UploadDirectory(const std::string& directory, const std::string& bucketName,
                                      const std::string& prefix, const std::map<std::string, std::string>& metadata) {
  VARDEX_ASSERT(m_transferConfig.transferInitiatedCallback);
  auto self = shared_from_this();
  const bool submitted = m_transferConfig.transferExecutor->Submit([self, directory, bucketName, prefix, metadata] {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, ec);
    if (ec) return;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code typeError;
      if (!it->is_regular_file(typeError) || typeError) continue;
      const std::string relative = it->path().lexically_relative(directory).generic_string();
      const std::string key = prefix + "/" + relative;
      auto handle = self->UploadFile(it->path().string(), bucketName, key, kDirectoryUploadContentType, metadata,
                                     nullptr);
      self->m_transferConfig.transferInitiatedCallback(self.get(), handle);
    }
  });
  (void)submitted;  // a refused walk starts no upload, as an unreadable folder
}

}  // namespace Transfer
}  // namespace Aws
