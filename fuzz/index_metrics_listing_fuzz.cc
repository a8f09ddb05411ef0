// IndexMetricsOut.bin listing over arbitrary bytes: every record is read
// field by field into bounded buffers; damaged files end the listing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vardex_api/file_io/bcl/reports/index_metrics_out.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/index_metrics_listing_fuzz." + std::to_string(getpid());
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;
  indexmetricsout2tsv(path);
  return 0;
}
