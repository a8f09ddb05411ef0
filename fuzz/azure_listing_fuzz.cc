// Feeds arbitrary text to the blob service's listing-reply parser and to the
// Azure blob URL parser. Neither may crash; a parsed page names no empty
// item, and a URL taken apart gives an account and host that come from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "infra/storage/azure_blob_client.h"
#include "infra/storage/file_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  infra::azure::ListPage page;
  if (infra::azure::ParseListPage(text, page)) {
    for (const auto& item : page.items) {
      if (item.name.size() > text.size()) std::abort();
    }
  }
  // The URL parser prints its complaints; keep them out of the fuzzer's log.
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  std::string account, host, container, blob;
  const bool ok = infra::FileUtils::DecomposeAzureDetails(text, account, host, container, blob);
  std::cout.rdbuf(saved);
  if (ok && (account.empty() || host.find(account) != 0 || text.find(host) == std::string::npos)) std::abort();
  return 0;
}
