// The mismatch-rate adapter search on 151-base reads, per read.
//  - Conversion: the read-generation benchmark's mix, 19-letter adapters,
//    about one read in ten running into the adapter at base 20..139.
//  - Demux: 33-letter adapter, a third of the reads running into it at base
//    40..149, one read in fifty with a no-call.
//  - List: the conversion mix searched with a list of two adapters.
//  - NoAdapter: random reads only, the usual case and the slowest per read.
// The counter per_read (seconds per read) is the figure to compare. Searching
// one start at a time after a three-letter screen took, on the shared 8-thread
// machine, about 1.12 us (Conversion), 1.54 us (Demux), 1.15 us (NoAdapter)
// and 2.40 us (List) per read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/demux/adapter_locator.h"

namespace {

constexpr int kReads = 4096;
constexpr int kLength = 151;

std::string translated(const std::string& adapter) {
  std::vector<std::vector<std::string>> lists = {{adapter}};
  TranslateAdaptersToIndices(lists);
  return lists[0][0];
}

// kReads reads of kLength calls; every adapterEvery-th read (0: none) runs
// into the adapter at a start in [from, from + span).
std::vector<uint8_t> make_reads(const std::string& adapter, int adapterEvery, int from, int span, int noCallEvery) {
  std::mt19937 rng(11);
  static const int kBins[4] = {2, 12, 23, 37};
  std::vector<uint8_t> reads;
  for (int r = 0; r < kReads; ++r) {
    std::string bases;
    for (int c = 0; c < kLength; ++c) bases += "ACGT"[rng() & 3];
    if (adapterEvery > 0 && r % adapterEvery == 0) {
      const size_t at = static_cast<size_t>(from) + rng() % static_cast<uint32_t>(span);
      bases.replace(at, std::string::npos, adapter.substr(0, std::min(adapter.size(), kLength - at)));
      bases.resize(kLength, 'A');
    }
    for (char b : bases) {
      const int q = rng() % 100 < 85 ? kBins[3] : kBins[rng() % 3];
      reads.push_back(static_cast<uint8_t>((q << 2) | valueForBase(b)));
    }
    if (noCallEvery > 0 && r % noCallEvery == 0) reads[reads.size() - 1 - rng() % kLength] = 0;
  }
  return reads;
}

// Seconds of CPU time per read, shown with an SI prefix ("350n" is 350 ns).
void set_per_read(benchmark::State& state) {
  state.counters["per_read"] =
      benchmark::Counter(kReads, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_single(benchmark::State& state, const std::string& adapter, const std::vector<uint8_t>& reads) {
  const std::string codes = translated(adapter);
  for (auto _ : state) {
    for (int r = 0; r < kReads; ++r) {
      benchmark::DoNotOptimize(OrbreyDetectTrimSequence(reads.data() + r * kLength, kLength,
                                                        reinterpret_cast<const uint8_t*>(codes.data()),
                                                        static_cast<int>(codes.size()), 0.9f));
    }
  }
  set_per_read(state);
}

const std::string kAdapter1 = "CTGTCTCTTATACACATCT";
const std::string kAdapter2 = "AGATCGGAAGAGCGTCGTG";
const std::string kLongAdapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCA";

void BM_Conversion(benchmark::State& state) { run_single(state, kAdapter1, make_reads(kAdapter1, 10, 20, 120, 0)); }
BENCHMARK(BM_Conversion);

void BM_Demux(benchmark::State& state) {
  run_single(state, kLongAdapter, make_reads(kLongAdapter, 3, 40, 110, 50));
}
BENCHMARK(BM_Demux);

void BM_NoAdapter(benchmark::State& state) { run_single(state, kAdapter1, make_reads(kAdapter1, 0, 0, 1, 0)); }
BENCHMARK(BM_NoAdapter);

void BM_List(benchmark::State& state) {
  const std::vector<uint8_t> reads = make_reads(kAdapter2, 10, 20, 120, 0);
  const std::vector<std::string> list = {translated(kAdapter1), translated(kAdapter2)};
  for (auto _ : state) {
    for (int r = 0; r < kReads; ++r)
      benchmark::DoNotOptimize(OrbreyDetectTrimSequence(reads.data() + r * kLength, kLength, list, 0.9f));
  }
  set_per_read(state);
}
BENCHMARK(BM_List);

}  // namespace

BENCHMARK_MAIN();
