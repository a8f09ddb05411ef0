// CRC-32C throughput: the instruction path against the table fallback, over
// sizes that stay in the short-block, long-block and mixed paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "infra/crypto/crc32c.h"
#include "infra/crypto/internal/crc32c_sw.h"

namespace {

// Bytes come from a linear congruential generator seeded with 12345, taking bits 16..23 of each
// state, so both benchmarks see identical input for a given size.
std::vector<unsigned char> Data(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

void BM_Crc32cDispatch(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    // Each call starts from the previous iteration's result, so the loop forms one dependency
    // chain that cannot be hoisted out.
    crc = crc32c_hw(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cTables(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = infra::internal::crc32c_sw(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 64, 1000, 65536 and 1 MiB inputs; SetBytesProcessed turns the time into bytes per second for
// comparison with the table path.
BENCHMARK(BM_Crc32cDispatch)->Arg(64)->Arg(1000)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Crc32cTables)->Arg(64)->Arg(1000)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
