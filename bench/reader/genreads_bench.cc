// The tile reader's conversion per cluster: reads 151+8+8+151, four
// dual-index samples (most clusters perfect matches, some one mismatch away,
// some unknown), adapter trimming on both genomic reads with about one read
// in ten carrying the adapter (or no adapters at all), binned qualities. Each iteration converts two
// tiles of 131072 clusters through the whole read generation (passes,
// assignment, statistics, adapters, read names, records) with the given
// number of conversion threads; consumer threads drop the segments.
// Items are clusters; bytes are the FASTQ text produced.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/vardex_api/file_io/bcl/reader/reader_fixture.h"
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"

namespace {

// Each iteration converts kTiles * kClusters = 262,144 clusters.
constexpr int32_t kClusters = 131072;
constexpr int kTiles = 2;
// Four dual-index samples, each with two 8-base indexes.
const char* const kSamples[4][2] = {
    {"ACGTACGT", "TTGGCCAA"}, {"CAGTTGCA", "GGATCCTA"}, {"TGCAAGTC", "AACCGGTT"}, {"GTCAGATC", "CTAGCTAG"}};
const std::string kAdapter1 = "CTGTCTCTTATACACATCT";
const std::string kAdapter2 = "AGATCGGAAGAGCGTCGTG";

// Built once, it holds the run directory, the flowcell and its settings, a template tile that is
// deep-copied for every tile, and the translated adapters. The destructor removes the directory.
struct Setup {
  std::string dir;
  reader_test::ReaderRun run;
  tile_data_t templ;
  // The adapters are kept after translation so a run with adapters off can clear them and a later
  // run can put them back.
  std::vector<std::vector<std::string>> adapters;  // translated

  Setup() : dir(make_dir()), run(dir) {
    run.fc = demux_test::make_flowcell(8, 8, {demux_test::GroupDesc(1, 8, 1, 8)}, 1, 151);
    for (const auto& s : kSamples) demux_test::add_sample(run.fc, 1, s[0], s[1]);
    BCLSampleSettingsGroup& g = run.fc.settingsGroups[0];
    g.adapters = {{kAdapter1}, {kAdapter2}};
    TranslateAdaptersToIndices(g.adapters);
    adapters = g.adapters;
    g.adapterStringency = 0.9f;
    g.trimAdapters = true;
    g.minTrimmedReadLength = 35;
    g.maskShortReadsLength = 22;
    run.prepare();
    build_template();
    for (int k = 0; k < kTiles; ++k) {
      reader_test::Tile t;
      t.wi = reader_test::tile_item(1, 1, 1, 1 + k);
      t.clusters.assign(static_cast<size_t>(kClusters), reader_test::Cluster(""));
      run.tiles.push_back(t);
    }
    run.write_filter_files();
    resize_stats(*run.settings, run.fc, run.stats);
  }
  ~Setup() { std::filesystem::remove_all(dir); }

  static std::string make_dir() {
    // mkdtemp rewrites the pattern's XXXXXX in place, so the returned string is the directory that
    // was created.
    std::string pattern = (std::filesystem::temp_directory_path() / "genreads_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  // Rows as the loader delivers uncompressed BCL: count, then one call per
  // cluster; qualities binned as on current instruments.
  void build_template() {
    // Each cycle row is a 4-byte cluster count followed by one call byte per cluster, so each row
    // is 131,076 bytes.
    const int cycles = run.fc.NumCycles();
    std::mt19937 rng(11);
    static const int kBins[4] = {2, 12, 23, 37};
    templ.cycleRows.resize(4 + kClusters, cycles);
    templ.rowBytes.assign(static_cast<size_t>(cycles), 4 + kClusters);
    templ.missingCycles.assign(static_cast<size_t>(cycles), 0);
    std::vector<std::string> bases(static_cast<size_t>(kClusters));
    for (int32_t i = 0; i < kClusters; ++i) {
      std::string s;
      for (int c = 0; c < 151; ++c) s += "ACGT"[rng() & 3];
      // kind < 10 (10%) puts an N into index 1. kind >= 95 (5%) replaces index 1 with TTTTTTTT,
      // which matches no sample. All other clusters keep an exact sample pair.
      const uint32_t kind = rng() % 100;
      const auto& sample = kSamples[rng() % 4];
      std::string i1 = sample[0];
      std::string i2 = sample[1];
      if (kind < 10) i1[rng() % 8] = 'N';
      if (kind >= 95) i1 = "TTTTTTTT";
      std::string r2;
      for (int c = 0; c < 151; ++c) r2 += "ACGT"[rng() & 3];
      // One cluster in ten gets the adapters at the same offset p (20-139) in both genomic reads.
      // The adapter is cut to fit, so at p = 139 only 12 adapter bases go in and the read stays
      // 151 bases long.
      if (rng() % 10 == 0) {
        const size_t p = 20 + rng() % 120;
        s.replace(p, std::min(kAdapter1.size(), s.size() - p), kAdapter1.substr(0, s.size() - p));
        r2.replace(p, std::min(kAdapter2.size(), r2.size() - p), kAdapter2.substr(0, r2.size() - p));
      }
      // Bases are concatenated in read order, and cycle c's row takes the character at position c.
      bases[static_cast<size_t>(i)] = s + i1 + i2 + r2;
    }
    for (int c = 0; c < cycles; ++c) {
      uint8_t* row = templ.cycleRows.row(c);
      const uint32_t n = kClusters;
      std::memcpy(row, &n, 4);
      for (int32_t i = 0; i < kClusters; ++i) {
        const int r = static_cast<int>(rng() % 100);
        // About 85% of calls get the top bin, 37. The rest get 2, 12 or 23, chosen by r % 3.
        const int q = r < 85 ? kBins[3] : kBins[r % 3];
        row[4 + i] = reader_test::call(bases[static_cast<size_t>(i)][static_cast<size_t>(c)], q);
      }
    }
    // Every cluster gets filter value 1. Locations are x = 1000 + i % 30000 and y = 1000 + i / 7.
    templ.filterData.assign(static_cast<size_t>(kClusters), 1);
    for (int32_t i = 0; i < kClusters; ++i) templ.iclocs.emplace_back(1000 + i % 30000, 1000 + i / 7);
  }

  // A fresh heap copy is made for each tile of each iteration, so the template itself is never
  // given to a bcl_tile.
  tile_data_t* clone() const {
    auto* d = new tile_data_t;
    d->cycleRows.resize(templ.cycleRows.rowLength, templ.cycleRows.rowCount);
    std::memcpy(d->cycleRows.data, templ.cycleRows.data,
                static_cast<size_t>(templ.cycleRows.rowLength) * static_cast<size_t>(templ.cycleRows.rowCount));
    d->rowBytes = templ.rowBytes;
    d->missingCycles = templ.missingCycles;
    d->filterData = templ.filterData;
    d->iclocs = templ.iclocs;
    return d;
  }
};

void BM_GenerateReads(benchmark::State& state) {
  static Setup* setup = new Setup;  // built once: the template takes seconds
  reader_test::ReaderRun& run = setup->run;
  // Settings are changed before the timed loop, so every iteration of a run uses the same thread
  // count and adapter choice.
  run.settings->numConversionThreads = static_cast<int32_t>(state.range(0));
  // An argument of 0 clears the adapters, and 1 restores the translated copy kept in Setup.
  run.fc.settingsGroups[0].adapters = state.range(1) != 0 ? setup->adapters : std::vector<std::vector<std::string>>{};
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Building the queues, the tiles and the consumer threads happens with timing paused, so only
    // GenerateReads is measured.
    state.PauseTiming();
    const std::vector<SegmentQueue*> slots = run.make_queues();
    // The queue has room for both tiles and the closing {nullptr, -1} entry, which is pushed with
    // true.
    tileQueue = new_tile_queue(kTiles + 1);
    for (int k = 0; k < kTiles; ++k)
      tileQueue->push({new bcl_tile(setup->clone(), k, run.tiles[static_cast<size_t>(k)].wi), k}, false);
    tileQueue->push({nullptr, -1}, true);
    std::atomic<uint64_t> produced{0};
    std::vector<std::thread> consumers;
    for (SegmentQueue* q : slots) {
      // Null slots get no consumer. Each consumer adds the second field of every segment's last
      // record offset to the atomic total, since several consumers add to it at once.
      if (q == nullptr) continue;
      consumers.emplace_back([q, &produced] {
        int64_t order = 0;
        std::unique_ptr<SegmentData> seg;
        while (q->consume_segment(order, seg))
          if (!seg->recordOffsets.empty()) produced += static_cast<uint64_t>(seg->recordOffsets.back().second);
      });
    }
    BCLReader reader(run.settings.get(), &run.fc, &run.maps, nullptr, nullptr, &run.stats, slots, nullptr);
    state.ResumeTiming();
    reader.GenerateReads();
    state.PauseTiming();
    // Consumers are joined after GenerateReads returns, with timing paused, and RethrowIfFailed is
    // called before the bytes are counted.
    for (std::thread& c : consumers) c.join();
    reader.RethrowIfFailed();
    bytes += produced;
    // The tile queue is deleted and reset to null each iteration, ready for the next iteration's
    // new queue.
    delete tileQueue;
    tileQueue = nullptr;
    state.ResumeTiming();
  }
  // Items are iterations * 2 * 131072 clusters, and bytes are the consumer totals summed over
  // iterations.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTiles * kClusters);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

// Arguments: conversion threads, adapters on (1) or off (0).
BENCHMARK(BM_GenerateReads)->Args({1, 1})->Args({1, 0})->Args({4, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
