// Nibble expansion and early filtering of CBCL tile blocks, and loading a
// whole lane in each input layout (preloader or block-gzip tile cutter).
// Rates are base calls (clusters x cycles) per second.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/quenta.h"
#include "vardex_api/file_io/bcl/tile_loading/tile_loader_harness.h"

namespace {

// About one real tile's worth of clusters.
constexpr int kClusters = 1 << 20;

std::vector<uint8_t> RandomPacked(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v((n + 1) / 2);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_NibbleExpansion(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> packed = RandomPacked(n);
  std::vector<uint8_t> out(n);
  const uint8_t q[4] = {0, 12, 23, 37};
  for (auto _ : state) {
    uint8_t* end = nullptr;
    benchmark::DoNotOptimize(cbcl_nibble_expansion_onebuffer(q, n, out.data(), out.data() + n, packed.data(),
                                                             packed.size(), 1, 1, 1101, 1, false, &end));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_NibbleExpansion)->Arg(4096)->Arg(kClusters);

void BM_EarlyFilter(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::mt19937 rng(3);
  std::vector<uint8_t> filter(n), calls(n), out(n);
  for (auto& f : filter) f = rng() % 5 != 0;
  for (auto& c : calls) c = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    uint8_t* end = nullptr;
    benchmark::DoNotOptimize(cbcl_earlyfilter_onebuffer(filter, out.data(), out.data() + n, calls.data(), n, 1, 1,
                                                        1101, 1, false, &end));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_EarlyFilter)->Arg(kClusters);

// One generated run folder per layout, kept for the whole program.
struct Folder {
  std::unique_ptr<runfold_test::TempDir> dir;
  runfold_test::GeneratedRun run;
};

const Folder& FolderFor(BCLFileFormat layout) {
  static std::map<BCLFileFormat, Folder> folders;
  auto it = folders.find(layout);
  if (it != folders.end()) return it->second;
  Folder f;
  f.dir = std::make_unique<runfold_test::TempDir>();
  runfold_test::RunFolderSpec desc;
  desc.layout = layout;
  desc.positionFormat = layout == AggregatedBgzfBCLFileFormat ? 3 : 1;
  desc.cbclFilteredFromCycle = layout == CbclBCLFileFormat ? 3 : 0;
  desc.reads = {{12, false}, {4, true}};
  desc.tilesPerSwath = 4;
  desc.clusterCounts = {kClusters / 4};
  desc.bgzfMemberBytes = 65536;
  f.run = runfold_test::GenerateRunFolder(f.dir->path(), desc);
  return folders.emplace(layout, std::move(f)).first->second;
}

void BM_LoadLane(benchmark::State& state) {
  const BCLFileFormat layout = static_cast<BCLFileFormat>(state.range(0));
  const Folder& f = FolderFor(layout);
  BCLConversionSettings settings = runfold_test::DefaultSettings();
  settings.numHwThreads = 8;
  settings.numDecompressionThreads = 8;
  for (auto _ : state) {
    runfold_test::LoadedLane lane = layout == AggregatedBgzfBCLFileFormat
                                        ? runfold_test::LoadLaneCut(f.run, settings, 1)
                                        : runfold_test::LoadLanePreloaded(f.run, settings, 1, 2, 2);
    benchmark::DoNotOptimize(lane.tiles.size());
  }
  int64_t calls = 0;
  for (const auto& t : f.run.tiles) calls += static_cast<int64_t>(t.filter.size()) * f.run.fc.NumCycles();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * calls);
}
BENCHMARK(BM_LoadLane)
    ->ArgName("layout")
    ->Arg(NonaggregatedUncompressedBCLFileFormat)
    ->Arg(NonaggregatedCompressedBCLFileFormat)
    ->Arg(AggregatedBgzfBCLFileFormat)
    ->Arg(CbclBCLFileFormat)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
