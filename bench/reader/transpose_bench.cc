// Cycle transpose throughput (bytes_per_second = matrix bytes moved): a
// 151-cycle read over one pass of 131072 clusters, the conversion's shape.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/reader/bcl_transpose.h"

namespace {

// Builds c rows of n random bytes, one pointer per row, then times transpose_bcl on them with the
// named method; out lives outside the loop, so each iteration reuses it.
void BM_Transpose(benchmark::State& state, const std::string& method) {
  const int32_t c = static_cast<int32_t>(state.range(0));
  const int32_t n = static_cast<int32_t>(state.range(1));
  // A fixed seed gives every method the same input.
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(c), std::vector<uint8_t>(static_cast<size_t>(n)));
  std::vector<const uint8_t*> ptrs;
  for (auto& row : rows) {
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    ptrs.push_back(row.data());
  }
  rect_vector out;
  for (auto _ : state) {
    transpose_bcl(ptrs.data(), c, method, out, n);
    // DoNotOptimize and ClobberMemory keep the result's writes from being discarded as unused.
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  // Counts c*n bytes per iteration: the 151 by 131072 shape moves 19,791,872 bytes each time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c * n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Transpose, new_tiled, std::string("new_tiled"))->Args({151, 131072})->Args({8, 131072});
BENCHMARK_CAPTURE(BM_Transpose, new_columnar, std::string("new_columnar"))->Args({151, 131072});
BENCHMARK_CAPTURE(BM_Transpose, old_rowwise, std::string("old_rowwise"))->Args({151, 131072});
BENCHMARK_CAPTURE(BM_Transpose, old_columnar, std::string("old_columnar"))->Args({151, 131072});

BENCHMARK_MAIN();
