// The Azure blob kind of FileUtils and its directory iterator. Every call
// builds its own account and client from the process's credentials and
// keeps nothing; failures end in one line on standard output and false (or
// 0), never an exception.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <stdexcept>
#include <vector>

#include "infra/storage/azure_storage.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"
#include "infra/storage/internal/location.h"
#include "infra/storage/internal/remote_iterators.h"
#include "infra/util/string_utils.h"
#include "infra/util/vardex_exception.h"

namespace infra {

using storage_internal::ErrnoText;
using storage_internal::PrintOut;

namespace {

constexpr size_t kSchemeLength = 8;  // "https://"
// Uploads of local files: blocks of 32 MiB, eight of them in flight.
constexpr uint64_t kUploadBlockSize = 32u << 20;
// With 32 MiB blocks and eight in flight, up to about 256 MiB of the file can be held in memory at
// once.
constexpr size_t kUploadParallelism = 8;
// Debug lines of the iterator's constructor name where it stopped.
constexpr int kDebugNotAzure = 336;
constexpr int kDebugNoContainer = 342;

// Every URL printed in this file goes through Masked.
std::string Shown(const std::string& url) { return HttpClient::Masked(url); }

// Builds a new client on each call from the account CloudServices holds at that moment, so no
// client is kept between operations.
azure::BlobClient MakeClient() { return azure::BlobClient(CloudServices::GetAzureStorageAccount()); }

// Runs f inside the operations' guard: any standard exception becomes
// "<prefix><url>: <text>" and the failure value.
template <typename T, typename F>
T Guarded(const char* prefix, const std::string& url, T failure, F f) {
  // Only std::exception is caught; anything else propagates. For example, with the prefix "ERROR
  // loading ", a failure prints "ERROR loading <masked url>: <what>" and the call returns the
  // failure value.
  try {
    return f();
  } catch (const std::exception& e) {
    PrintOut(prefix + Shown(url) + ": " + e.what() + "\n");
    return failure;
  }
}

bool IsLocal(const std::string& path) { return FileUtils::GetHostType(path) == FileUtils::kHostLocal; }
bool IsAzure(const std::string& url) { return FileUtils::GetHostType(url) == FileUtils::kHostAzure; }

// The whole blob into contents after the container and blob checks; a
// body over maxBody bytes (0: the default whole-load limit) fails.
bool DownloadChecked(const azure::BlobClient& client, const std::string& url, const std::string& container,
                     const std::string& blob, std::string& contents, uint64_t maxBody = 0) {
  // The container is checked before the blob, so the message says which one is missing. Each check
  // is its own HEAD request.
  if (!client.ContainerExists(container)) {
    PrintOut("ERROR: Container " + container + " does not exist\n");
    return false;
  }
  if (!client.BlobExists(container, blob)) {
    PrintOut("ERROR: Azure file " + Shown(url) + " does not exist\n");
    return false;
  }
  // GetBlob throws when the body is larger than maxBody or when its length disagrees with
  // content-length; the caller's Guarded turns that into false.
  client.GetBlob(container, blob, contents, maxBody);
  return true;
}

// Uploads a local file in blocks, kUploadParallelism in flight, and commits
// them; a small file goes up in one request.
void UploadFile(const azure::BlobClient& client, const std::string& path, uint64_t size,
                const std::string& container, const std::string& blob) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Unable to open local file " + path + ": " + ErrnoText(errno));
  // The buffer is resized first, so it always holds exactly length bytes. A file shorter than
  // expected makes read fail and throw, so zero bytes are never uploaded in place of data.
  auto readBlock = [&](std::vector<char>& data, uint64_t length) {
    data.resize(length);
    if (length > 0 && !in.read(data.data(), static_cast<std::streamsize>(length))) {
      throw std::runtime_error("read of local file " + path + " failed: " + ErrnoText(errno));
    }
  };
  // A file of at most one block, an empty file included, goes up in a single PutBlob; for example,
  // a 10 MiB file takes one request.
  if (size <= kUploadBlockSize) {
    std::vector<char> data;
    readBlock(data, size);
    client.PutBlob(container, blob, data.data(), data.size());
    return;
  }
  std::vector<std::string> ids;
  std::vector<std::future<void>> inFlight;
  auto waitAll = [&] {
    for (auto& f : inFlight) f.get();
    inFlight.clear();
  };
  try {
    // For example, a 100 MiB file gives blocks at 0, 32, 64 and 96 MiB, the last one 4 MiB long.
    // The ids are numbered 0 to 3 in file order, which is the order PutBlockList commits.
    for (uint64_t offset = 0; offset < size; offset += kUploadBlockSize) {
      // The shared pointer keeps the block's bytes alive inside the async task after this
      // iteration ends.
      auto data = std::make_shared<std::vector<char>>();
      readBlock(*data, std::min(kUploadBlockSize, size - offset));
      const std::string id = azure::BlockId(ids.size());
      ids.push_back(id);
      // client, container and blob are captured by reference. This holds only because every task
      // is waited for before the function returns, on success and on failure alike.
      inFlight.push_back(std::async(std::launch::async, [&client, &container, &blob, id, data] {
        client.PutBlock(container, blob, id, data->data(), data->size());
      }));
      // Once eight tasks are running, all of them are joined before more is read. get() rethrows
      // any exception a task raised.
      if (inFlight.size() == kUploadParallelism) waitAll();
    }
    waitAll();
  } catch (...) {
    for (auto& f : inFlight) {
      if (f.valid()) f.wait();
    }
    throw;
  }
  client.PutBlockList(container, blob, ids);
}

}  // namespace

// ---------------------------------------------------------------- URLs

bool FileUtils::DecomposeAzureDetails(const std::string& url, std::string& account, std::string& host,
                                      std::string& container, std::string& blob) {
  auto fail = [&url](const char* reason) {
    PrintOut("ERROR: File " + Shown(url) + reason);
    return false;
  };
  if (!StringStartsWith(url, "https://")) return fail(" is not an Azure URI\n");
  const size_t slash = url.find('/', kSchemeLength);
  if (slash == std::string::npos) return fail(" is not an Azure URI (container missing)\n");
  host = url.substr(kSchemeLength, slash - kSchemeLength);
  const size_t dot = host.find('.');
  // A dot at position 0 would leave the account name empty.
  if (dot == 0 || dot == std::string::npos) return fail(" is not an Azure URI (account missing)\n");
  account = host.substr(0, dot);
  const size_t second = url.find('/', slash + 1);
  // With no second slash, the rest of the URL is the container and the blob is empty: ".../cont"
  // gives "cont" and "". A trailing slash, as in ".../cont/", also gives an empty blob.
  if (second == std::string::npos) {
    container = url.substr(slash + 1);
    blob.clear();
  } else {
    container = url.substr(slash + 1, second - slash - 1);
    blob = url.substr(second + 1);
  }
  return true;
}

bool FileUtils::DecomposeAzure(const std::string& url, std::string& container, std::string& blob) {
  std::string account;
  std::string host;
  return DecomposeAzureDetails(url, account, host, container, blob);
}

// ---------------------------------------------------------------- blobs

bool FileUtils::FileExistsAzure(const std::string& url) {
  std::string container;
  std::string blob;
  if (!DecomposeAzure(url, container, blob)) return false;
  // Both checks must succeed. A missing container returns false without the blob request being
  // sent.
  return Guarded("WARNING: existence check failed for ", url, false, [&] {
    const azure::BlobClient client = MakeClient();
    return client.ContainerExists(container) && client.BlobExists(container, blob);
  });
}

uint64_t FileUtils::FileSizeAzure(const std::string& url) {
  std::string container;
  std::string blob;
  if (!DecomposeAzure(url, container, blob)) return 0;
  // Returns 0 for a missing blob as well as for an error, so the caller cannot tell an empty blob
  // from an absent one.
  return Guarded("cannot determine size for ", url, uint64_t{0}, [&]() -> uint64_t {
    const azure::BlobClient client = MakeClient();
    if (!client.ContainerExists(container) || !client.BlobExists(container, blob)) return 0;
    return client.BlobSize(container, blob);
  });
}

bool FileUtils::LoadFileInMemoryAzure(const std::string& url, std::string& contents) {
  // A size of 0 means no exact size is required.
  return LoadFileInMemoryAzure(url, contents, 0);
}

// size 0: the blob within the request's default body limit; otherwise
// exactly size bytes, taken as they arrive and never allocated from the
// announced size (a longer body fails).
bool FileUtils::LoadFileInMemoryAzure(const std::string& url, std::string& contents, uint64_t size) {
  std::string container;
  std::string blob;
  // The host type is checked before parsing, so a URL that is not classified as Azure is refused
  // even if it would parse.
  if (!IsAzure(url) || !DecomposeAzure(url, container, blob)) {
    PrintOut("ERROR: File " + Shown(url) + " not in Azure\n");
    return false;
  }
  return Guarded("ERROR loading ", url, false, [&] {
    std::string data;
    if (!DownloadChecked(MakeClient(), url, container, blob, data, size)) return false;
    // For example, size 100 with an 80-byte body prints "received 80 of 100 bytes" and returns
    // false. contents is left unchanged, because the data is moved into it only on success.
    if (size != 0 && data.size() != size) {
      PrintOut("ERROR: Azure file " + Shown(url) + ": received " + std::to_string(data.size()) + " of " +
               std::to_string(size) + " bytes\n");
      return false;
    }
    contents = std::move(data);
    return true;
  });
}

bool FileUtils::CreateFileWithContentsAzure(const std::string& url, const void* data, uint64_t size) {
  std::string container;
  std::string blob;
  if (!DecomposeAzure(url, container, blob)) return false;
  return Guarded("ERROR creating ", url, false, [&] {
    const azure::BlobClient client = MakeClient();
    // A missing container makes the call fail rather than have one created.
    if (!client.ContainerExists(container)) return false;  // containers are never created here
    client.PutBlob(container, blob, data, static_cast<size_t>(size));
    return true;
  });
}

bool FileUtils::FileCopyFromAzure(const std::string& source, const std::string& destination) {
  std::string container;
  std::string blob;
  if (!IsAzure(source) || !DecomposeAzure(source, container, blob)) {
    PrintOut("ERROR: File " + Shown(source) + " not in Azure\n");
    return false;
  }
  if (!IsLocal(destination)) {
    PrintOut("ERROR: copy to non-local destination " + destination + " not supported\n");
    return false;
  }
  return Guarded("ERROR copying file ", source, false, [&] {
    std::string data;
    if (!DownloadChecked(MakeClient(), source, container, blob, data)) return false;
    const std::string path = storage_internal::LocalPathOf(destination);
    // The whole blob is downloaded before the file is opened, so a failed download leaves an
    // existing destination untouched; trunc then replaces its old contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      PrintOut("Unable to create local file " + path + ": " + ErrnoText(errno) + "\n");
      return false;
    }
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the stream; checking it after close also catches errors from that final
    // flush.
    out.close();
    // A full disk must not pass for a complete copy.
    if (!out) {
      PrintOut("ERROR: write to destination file failed: " + ErrnoText(errno) + "\n");
      return false;
    }
    return true;
  });
}

bool FileUtils::FileCopyToAzure(const std::string& source, const std::string& destination) {
  std::string container;
  std::string blob;
  if (!IsAzure(destination) || !DecomposeAzure(destination, container, blob)) {
    PrintOut("ERROR: Destination file " + Shown(destination) + " is not a valid Azure URL\n");
    return false;
  }
  if (!IsLocal(source)) {
    PrintOut("ERROR: copy from non-local source " + source + " is not supported\n");
    return false;
  }
  if (!FileExists(source, 0)) {
    PrintOut("ERROR file " + source + " does not exist\n");
    return false;
  }
  // The size is read once before the upload, and UploadFile uses it to choose between one request
  // and a block upload.
  const uint64_t size = FileSize(source, 0);
  return Guarded("ERROR copying file ", source, false, [&] {
    const azure::BlobClient client = MakeClient();
    if (!client.ContainerExists(container)) {
      PrintOut("ERROR: Container " + container + " does not exist\n");
      return false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    UploadFile(client, storage_internal::LocalPathOf(source), size, container, blob);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    // The elapsed nanoseconds are cut to whole milliseconds and shown as seconds. Throughput
    // counts whole MiB of the size, so 96 MiB in 3 s shows 32 MBps.
    const double seconds = static_cast<double>(ns.count() / 1000000) / 1000.0;
    std::cout << "Uploaded " << seconds << " seconds, throughput " << static_cast<double>(size >> 20) / seconds
              << "MBps" << std::endl;
    return true;
  });
}

bool FileUtils::FileCopyAzure(const std::string& source, const std::string& destination) {
  // Only local-to-Azure and Azure-to-local copies are handled; Azure-to-Azure and local-to-local
  // copies are refused.
  if (IsLocal(source) && IsAzure(destination)) return FileCopyToAzure(source, destination);
  if (IsAzure(source) && IsLocal(destination)) return FileCopyFromAzure(source, destination);
  PrintOut("ERROR: copy from " + Shown(source) + " to " + Shown(destination) + " is not supported\n");
  PrintOut("       one of them must an Azure URL and the other must be a local path\n");
  return false;
}

// ---------------------------------------------------------------- directories

namespace {

// The same text is used by the directory check and by the iterator when the store returns a
// listing marker a second time.
constexpr const char* kRepeatedMarker = "the store repeats its listing marker";

// Walks the hierarchical listing of prefix (every page) for the item named
// `expected`: true for a virtual directory of that name, false for a blob
// of that name or when neither is listed.
bool ListingHasDirectory(const azure::BlobClient& client, const std::string& container, const std::string& prefix,
                         const std::string& expected) {
  std::string marker;
  std::set<std::string> seen;
  do {
    // The "/" delimiter makes the service group names below prefix into BlobPrefix items, which
    // ParseListPage marks as isDirectory.
    const azure::ListPage page = client.ListBlobs(container, prefix, "/", marker);
    // In name order a blob "x" comes before the folder "x/"; services that
    // list folders first on a page must not change the answer.
    for (const auto& item : page.items) {
      if (!item.isDirectory && item.name == expected) return false;
    }
    for (const auto& item : page.items) {
      if (!item.isDirectory) continue;
      std::string name = item.name;
      // Directory names are listed with a trailing slash; for example, "a/b/" matches expected
      // "a/b".
      if (!name.empty() && name.back() == '/') name.pop_back();
      if (name == expected) return true;
    }
    marker = page.nextMarker;
    // A marker the walk has had before would list the same pages for ever.
    if (!marker.empty() && !seen.insert(marker).second) throw std::runtime_error(kRepeatedMarker);
  } while (!marker.empty());
  return false;
}

}  // namespace

bool FileUtils::DirectoryExistsAzure(const std::string& url) {
  std::string container;
  std::string blob;
  if (!DecomposeAzure(url, container, blob)) return false;
  try {
    const azure::BlobClient client = MakeClient();
    if (!client.ContainerExists(container)) return false;
    std::string path = blob;
    if (!path.empty() && path.back() == '/') path.pop_back();
    // The container root counts as a directory once the container exists.
    if (path.empty()) return true;
    // Each level is checked in turn. For "a/b/c", prefix "" is listed to find "a", then "a/" to
    // find "a/b", then "a/b/" to find "a/b/c"; the first level that is missing answers false.
    const std::vector<std::string> components = StringUtils::Split(path, '/');
    std::string expected;
    for (const auto& component : components) {
      const std::string prefix = expected.empty() ? std::string() : expected + "/";
      expected = prefix + component;
      if (!ListingHasDirectory(client, container, prefix, expected)) return false;
    }
    return true;
  } catch (const std::exception& e) {
    PrintOut("WARNING: failed existence check for " + Shown(url) + ": " + e.what() + "\n");
    return false;
  }
}

DirIteratorAzure::DirIteratorAzure(const std::string& url, uint32_t pageSize)
    : DirIterator(url), m_pageSize(pageSize) {
  // The trailing "/" means m_urlPrefix matches only names inside this directory, never a sibling
  // with a longer name.
  m_urlPrefix = StringUtils::EndsWith(url, "/") ? url : url + "/";
  m_client = std::make_unique<azure::BlobClient>(CloudServices::GetAzureStorageAccount());
  std::string container;
  std::string blob;
  // When parsing fails or the container is missing, m_container stays empty and Next returns false
  // at once; the printed constant tells the two cases apart.
  if (!FileUtils::DecomposeAzure(url, container, blob)) {
    PrintOut("azure dirit " + std::to_string(kDebugNotAzure) + "\n");
    return;
  }
  if (!m_client->ContainerExists(container)) {
    PrintOut("azure dirit " + std::to_string(kDebugNoContainer) + "\n");
    return;
  }
  if (!blob.empty() && blob.back() == '/') blob.pop_back();
  m_container = container;
  m_prefix = blob.empty() ? std::string() : blob + "/";
  FetchPage();
}

DirIteratorAzure::~DirIteratorAzure() = default;

// Each fetch replaces the page and restarts m_index. An empty token asks for the first page.
void DirIteratorAzure::FetchPage() {
  m_page = m_client->ListBlobs(m_container, m_prefix, "/", m_continuationToken, m_pageSize);
  m_index = 0;
}

bool DirIteratorAzure::Next(std::string& name) {
  for (;;) {
    if (m_ended || m_container.empty()) return false;
    while (m_index < m_page.items.size()) {
      const azure::ListItem& item = m_page.items[m_index++];
      // Subdirectories are skipped; only blobs directly inside the directory are returned.
      if (item.isDirectory) continue;
      const std::string uri = m_client->Account().BlobUri(m_container, item.name);
      // Names are compared as full public URIs. With the prefix ".../c/d/", the name ".../c/d/f"
      // is accepted, while ".../c/d/e/f" is rejected by the slash search below.
      if (uri.size() < m_urlPrefix.size() || !StringStartsWith(uri, m_urlPrefix)) continue;
      if (uri.find('/', m_urlPrefix.size() + 1) != std::string::npos) continue;
      name = uri;
      return true;
    }
    // When a page is used up, an empty next marker ends the listing for good; a marker seen before
    // ends it with a throw.
    m_continuationToken = m_page.nextMarker;
    if (m_continuationToken.empty()) {
      m_ended = true;
      return false;
    }
    if (!m_seenMarkers.insert(m_continuationToken).second) {
      m_ended = true;
      INFRA_THROW("Can't list directory ", Shown(m_urlPrefix), " because ", kRepeatedMarker);
    }
    FetchPage();
  }
}

std::shared_ptr<DirIterator> storage_internal::MakeAzureDirIterator(const std::string& url) {
  return std::make_shared<DirIteratorAzure>(url);
}

}  // namespace infra
