// Demux-map values of the per-sample CBCL output: whatever the map holds, a
// tile's range and values are either accepted (every value -1 or an output
// set, counts adding up to the tile's non-negative values) or refused with
// an assertion; nothing is read outside the map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/per_sample_output/cbcl_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int numOutputFiles = 1 + data[0] % 8;
  const uint64_t tileClusters = data[1];
  // Built exactly to size so that a read past the end is seen.
  std::vector<int32_t> map((size - 2) / 4);
  if (!map.empty()) memcpy(map.data(), data + 2, 4 * map.size());
  uint64_t first = 0;
  for (int tile = 0; tile < 4; ++tile) {
    std::vector<int64_t> counts;
    try {
      count_demux_map_tile(map, first, tileClusters, numOutputFiles, "fuzz", counts);
    } catch (const Assertion&) {
      return 0;
    }
    if (counts.size() != static_cast<size_t>(numOutputFiles)) std::abort();
    const int64_t total = std::accumulate(counts.begin(), counts.end(), int64_t{0});
    int64_t expected = 0;
    for (uint64_t i = first; i < first + tileClusters; ++i) expected += map[i] >= 0;
    if (total != expected) std::abort();
    first += tileClusters;
  }
  return 0;
}
