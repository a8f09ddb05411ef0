// Per-cluster costs of the demultiplexing hot paths: sample assignment
// (single and dual index), adapter detection on 151-base reads with both
// detectors, and read-name building.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/demux/adapter_locator.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/demux/demux_assign.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/reader/seq_headers.h"

namespace {

constexpr int kClusters = 8192;
constexpr int kIndexLength = 8;
constexpr int kSamples = 96;

std::string random_bases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

// Reads Y151, I8, I8, Y151; one settings group; 96 samples with random
// unique dual indexes.
struct DemuxFixture {
  FlowCellInfo fc;
  std::unique_ptr<demux_map_t> map;
  std::string letters1;
  std::string letters2;
  std::vector<int32_t> samples;
  bcl_lane_stats_t stats;

  explicit DemuxFixture(bool dual) {
    std::mt19937 rng(42);
    const int lengths[] = {151, kIndexLength, kIndexLength, 151};
    int cycle = 1;
    // Cycles run on without gaps: dual gives 1..151, 152..159, 160..167 and 168..318; single skips
    // the second index, so the last read starts at cycle 160.
    for (int i = 0; i < 4; ++i) {
      if (!dual && i == 2) continue;
      ReadInfo r;
      r.startCycle = cycle;
      r.endCycle = cycle + lengths[i] - 1;
      r.templateLength = r.usedLength = lengths[i];
      r.isIndexRead = i == 1 || i == 2;
      fc.readInfos.push_back(r);
      cycle += lengths[i];
    }
    BCLSampleSettingsGroup g;
    g.barcodeMismatchesIndex1 = 1;
    g.barcodeMismatchesIndex2 = 1;
    g.groupReadInfos = fc.readInfos;
    fc.settingsGroups.push_back(g);
    fc.laneCount = 1;
    // Lane tables have two entries and are indexed by lane number 1; entry 0 stays empty.
    fc.sampleSettingsGroupByLane = {{}, {0}};
    fc.sampleBarcodesByLane1.resize(2);
    fc.sampleBarcodesByLane2.resize(2);
    fc.sampleIDsByLane.resize(2);
    fc.sampleNumbersByLane.resize(2);
    // Indexes at least three letters apart, so tolerance 1 never collides.
    auto distinct_index = [&](const std::vector<std::string>& taken) {
      for (;;) {
        std::string candidate = random_bases(rng, kIndexLength);
        bool ok = true;
        for (const std::string& t : taken) {
          int d = 0;
          for (int k = 0; k < kIndexLength; ++k) d += candidate[k] != t[k];
          // d counts differing letters; a candidate is kept only if it is at least three letters
          // from every taken index, and the first one is kept at once since nothing is taken yet.
          ok = ok && d >= 3;
        }
        if (ok) return candidate;
      }
    };
    for (int s = 0; s < kSamples; ++s) {
      fc.sampleBarcodesByLane1[1].push_back(distinct_index(fc.sampleBarcodesByLane1[1]));
      if (dual) fc.sampleBarcodesByLane2[1].push_back(distinct_index(fc.sampleBarcodesByLane2[1]));
      fc.sampleSettingsGroupByLane[1].push_back(0);
      fc.sampleIDsByLane[1].push_back("S" + std::to_string(s));
      fc.sampleNumbersByLane[1].push_back(s + 1);
    }
    map = dm_init();
    // A map that fails to build aborts the run instead of timing a half-built map.
    if (construct_demux_map(fc, 1, *map, false) != 0) std::abort();
    // 90 % of the clusters carry a sample's index with up to one mismatch.
    for (int c = 0; c < kClusters; ++c) {
      const int s = static_cast<int>(rng() % kSamples);
      std::string i1 = fc.sampleBarcodesByLane1[1][s];
      // Single mode draws a random second index, so letters2 has the same layout in both modes.
      std::string i2 = dual ? fc.sampleBarcodesByLane2[1][s] : random_bases(rng, kIndexLength);
      if (rng() % 10 == 0) i1 = random_bases(rng, kIndexLength);
      // One in four clusters then gets one position overwritten with any of ACGTN, which may leave
      // the letter unchanged or put in an N.
      if (rng() % 4 == 0) i1[rng() % kIndexLength] = "ACGTN"[rng() % 5];
      letters1 += i1;
      letters2 += i2;
    }
    samples.resize(kClusters);
    // kSamples + 1 entries, the same count passed to both assignment calls.
    stats.sample_stats.resize(kSamples + 1);
  }
};

void BM_AssignSingleIndex(benchmark::State& state) {
  DemuxFixture f(false);
  // The view reads letters1 as kClusters rows of kIndexLength letters: cluster c's index starts at
  // letters1[c * 8].
  const demux_rows_view rows(f.letters1.data(), kIndexLength, kClusters);
  for (auto _ : state) {
    // Assignments go into f.samples and are overwritten on every iteration, while the same map and
    // stats are reused.
    benchmark::DoNotOptimize(CreateClusterSampleMap(*f.map, f.fc.sampleBarcodesByLane1[1], rows, 1, kIndexLength,
                                                    f.samples.data(), f.stats, kSamples + 1, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kClusters);
}
BENCHMARK(BM_AssignSingleIndex);

void BM_AssignDualIndex(benchmark::State& state) {
  DemuxFixture f(true);
  const demux_rows_view rows1(f.letters1.data(), kIndexLength, kClusters);
  const demux_rows_view rows2(f.letters2.data(), kIndexLength, kClusters);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CreateClusterSampleMap2(*f.map, f.fc.sampleBarcodesByLane1[1],
                                                     f.fc.sampleBarcodesByLane2[1], rows1, rows2, 1, kIndexLength, 1,
                                                     kIndexLength, f.samples.data(), f.stats, kSamples + 1, nullptr,
                                                     nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kClusters);
}
BENCHMARK(BM_AssignDualIndex);

void BM_HeadersDualIndex(benchmark::State& state) {
  DemuxFixture f(true);
  // Only the first 4096 clusters get headers, so both index views cover a prefix of the fixture's
  // letters.
  const int n = 4096;
  const demux_rows_view rows1(f.letters1.data(), kIndexLength, n);
  const demux_rows_view rows2(f.letters2.data(), kIndexLength, n);
  std::vector<cluster_position_t> positions;
  for (int i = 0; i < n; ++i) positions.emplace_back(10000 + i * 7, 20000 + i * 3);
  std::vector<uint8_t> filter(n, 1);
  std::vector<int32_t> samples(n);
  // Sample numbers cycle through 0..96, spreading every sample value over the headers.
  for (int i = 0; i < n; ++i) samples[i] = i % (kSamples + 1);
  // One view per read; only the two index reads, at positions 1 and 2, are filled.
  std::vector<demux_rows_view> reads(4);
  reads[1] = rows1;
  reads[2] = rows2;
  struct Rect {
    std::vector<char> storage;
    char* data = nullptr;
    int32_t rowLength = 0;
    int32_t rowCount = 0;
    // Storage only grows, so after the first iteration the same buffer is reused and data,
    // rowLength and rowCount are simply reset on each call.
    void resize(int a, int b) {
      if (storage.size() < static_cast<size_t>(a) * b) storage.resize(static_cast<size_t>(a) * b);
      data = storage.data();
      rowLength = a;
      rowCount = b;
    }
  } rows;
  std::vector<int32_t> lengths;
  const std::string prefix = "A00123:417:HXXXXXXXX:1:1101:";
  for (auto _ : state) {
    produce_seq_headers(f.fc, 1, rows, lengths, false, prefix, samples.data(), filter.data(), {}, rows1, rows2,
                        positions.data(), f.fc.sampleNumbersByLane[1], false, 0, n, 0, reads);
    benchmark::DoNotOptimize(rows.data);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HeadersDualIndex);

// 151-base reads, a third of them running into the adapter at a random
// point, one in fifty with a no-call.
struct AdapterFixture {
  static constexpr int kReads = 2048;
  static constexpr int kLength = 151;
  std::string adapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCA";
  std::vector<uint8_t> reads;

  AdapterFixture() {
    std::mt19937 rng(7);
    for (int r = 0; r < kReads; ++r) {
      std::string bases = random_bases(rng, kLength);
      if (r % 3 == 0) {
        // The start is 40..149 and the adapter is cut to what fits: at 140 eleven letters go in;
        // at 100 all 33 go in, ending at base 133, and resize pads with A back to 151.
        const size_t at = 40 + rng() % 110;
        bases.replace(at, std::string::npos, adapter.substr(0, std::min(adapter.size(), kLength - at)));
        bases.resize(kLength, 'A');
      }
      // Every call gets quality 30 in the upper bits (30 << 2 is 120) over the two-bit base from
      // valueForBase.
      for (char b : bases) reads.push_back(static_cast<uint8_t>((30 << 2) | valueForBase(b)));
      // A zero byte, the no-call, lands at a random position within the read just added.
      if (r % 50 == 0) reads[reads.size() - 1 - rng() % kLength] = 0;
    }
  }
};

void BM_AdapterMismatchRate(benchmark::State& state) {
  AdapterFixture f;
  std::vector<std::vector<std::string>> lists = {{f.adapter}};
  TranslateAdaptersToIndices(lists);
  // codes refers into lists, which lives through the timed loop.
  const std::string& codes = lists[0][0];
  for (auto _ : state) {
    for (int r = 0; r < AdapterFixture::kReads; ++r) {
      benchmark::DoNotOptimize(OrbreyDetectTrimSequence(f.reads.data() + r * AdapterFixture::kLength,
                                                        AdapterFixture::kLength,
                                                        reinterpret_cast<const uint8_t*>(codes.data()),
                                                        static_cast<int>(codes.size()), 0.9f));
    }
  }
  state.SetItemsProcessed(state.iterations() * AdapterFixture::kReads);
}
BENCHMARK(BM_AdapterMismatchRate);

void BM_AdapterWithIndels(benchmark::State& state) {
  AdapterFixture f;
  // The locator is built once outside the timed loop with the same 0.9 rate, so only
  // identifyAdapter over each 151-byte read is timed.
  const AdapterLocatorWithIndels locator(f.adapter, 0.9f, 0);
  for (auto _ : state) {
    for (int r = 0; r < AdapterFixture::kReads; ++r) {
      const uint8_t* begin = f.reads.data() + r * AdapterFixture::kLength;
      benchmark::DoNotOptimize(locator.identifyAdapter(begin, begin + AdapterFixture::kLength));
    }
  }
  state.SetItemsProcessed(state.iterations() * AdapterFixture::kReads);
}
BENCHMARK(BM_AdapterWithIndels);

}  // namespace

BENCHMARK_MAIN();
