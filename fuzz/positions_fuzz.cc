// locs and clocs parsers: any image either fails or yields positions that
// lie inside what the image can describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vardex_api/file_io/bcl/formats/read_clocs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cluster_positions p;
  if (read_locs(data, size, 0, p) == 0 && 12 + 8 * p.size() > size) std::abort();
  if (read_clocs(data, size, 0, p) == 0 && 5 + 2 * p.size() > size) std::abort();
  (void)read_clocs(data, size, 3, p);
  return 0;
}
