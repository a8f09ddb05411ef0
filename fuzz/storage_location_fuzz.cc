// Feeds arbitrary text to the location parsers of the file layer: host-type
// classification, path decomposition, the S3 and named-pipe forms, the
// proxy address parser and the proxy rules (proxy text, no_proxy list). None
// of them may crash, and a few invariants that callers rely on are checked. A URI that prints raises only the documented
// infrastructure error for a missing scheme or host.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "infra/storage/file_utils.h"
#include "infra/storage/internal/proxy_rules.h"
#include "infra/storage/uri.h"
#include "infra/util/vardex_exception.h"

using infra::FileUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const int hostType = FileUtils::GetHostType(text);
  if (hostType < 0 || hostType > 6) std::abort();
  if (FileUtils::GetHostTypeMask(text) != (1u << hostType)) std::abort();

  std::string directory;
  std::string name;
  (void)FileUtils::GetHostTypeAndPath(text, directory, name);
  FileUtils::GetPathAndFilename(text, directory, name);
  std::string shortUrl;
  FileUtils::GetShortUrl(text, shortUrl);
  if (shortUrl.size() > text.size()) std::abort();
  // Local paths are resolved against the file system; only the text forms here.
  if (hostType != FileUtils::kHostLocal) FileUtils::Decompose(text, directory, name);
  if (hostType == FileUtils::kHostS3) {
    std::string bucket;
    std::string key;
    if (FileUtils::DecomposeS3(text, bucket, key) && (bucket.empty() || key.empty())) std::abort();
  }
  // A location whose last path segment is no file name (empty, ".", "..")
  // is refused with the documented error; anything else names a file in the
  // folder given.
  try {
    const std::string local = FileUtils::GetLocalFilename(text, "/w");
    if (local != text) {
      const std::string leaf = local.rfind("/w/", 0) == 0 ? local.substr(3) : std::string("/");
      if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) std::abort();
    }
  } catch (const infra::InfraException&) {
  }
  const std::string uri = FileUtils::PathToNamedFifoUri(text);
  (void)FileUtils::NamedFifoUriToNormalPath(uri);
  (void)FileUtils::NamedFifoUriToFifoPath(uri);
  (void)FileUtils::NamedFifoUriToNormalPath(text);

  const infra::URI address(text);
  try {
    const std::string printed = address.GetString();
    const std::string masked = address.GetMaskedString();
    if (printed.size() != masked.size()) std::abort();
    if (!address && !printed.empty()) std::abort();
  } catch (const infra::InfraException&) {
    if (!address || (!address.scheme().empty() && !address.host().empty())) std::abort();
  }

  // A proxy text gives either a proxy or a warning line, never both.
  std::string warning;
  const infra::ClientConfiguration config = infra::storage_internal::ConfigurationFromProxyText(text, &warning);
  if (config.HasProxy() == !warning.empty()) std::abort();
  if (!warning.empty() && warning.back() != '\n') std::abort();
  const auto hit = infra::storage_internal::MatchNoProxy(text, {"10.1.2.3"}, "lab.example.org");
  if ((hit.kind == infra::storage_internal::NoProxyMatch::kNone) != hit.entry.empty()) std::abort();
  return 0;
}
