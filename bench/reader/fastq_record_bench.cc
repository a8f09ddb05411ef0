// Record formatting per cluster: the sequence, separator and quality lines
// of one 151-cycle read (items = clusters), as the conversion threads write
// them back to back into a segment.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vardex_api/file_io/bcl/reader/fastq_record.h"

namespace {

void BM_WriteFastqSequence(benchmark::State& state) {
  const int32_t L = static_cast<int32_t>(state.range(0));
  const int32_t K = static_cast<int32_t>(state.range(1));
  constexpr int kClusters = 4096;
  std::mt19937 rng(3);
  std::vector<uint8_t> calls(static_cast<size_t>(L) * kClusters);
  for (auto& b : calls) b = (rng() % 50 == 0) ? 0 : static_cast<uint8_t>(rng());
  std::vector<char> text((2 * static_cast<size_t>(L) + 4) * kClusters);
  for (auto _ : state) {
    char* p = text.data();
    for (int k = 0; k < kClusters; ++k) p = write_fastq_sequence_raw(p, calls.data() + static_cast<size_t>(k) * L, L, K);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClusters);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kClusters * (2 * L + 4));
}

}  // namespace

BENCHMARK(BM_WriteFastqSequence)->Args({151, 151})->Args({151, 120})->Args({8, 8});

BENCHMARK_MAIN();
