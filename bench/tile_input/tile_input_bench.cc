// Nibble expansion and early filtering of CBCL tile blocks, and loading a
// whole lane in each input layout (preloader or block-gzip tile cutter).
// Rates are base calls (clusters x cycles) per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <random>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"
#include "vardex_api/file_io/bcl/tile_input/tile_loader_harness.h"
#include "vardex_api/zlib_inflate.h"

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

// One gzip BCL cycle file of a tile: a count header, then a byte per cluster
// (base in the low two bits, one of four quality bins above), deflated at
// zlib's default level.
std::vector<uint8_t> GzipBclRow(size_t clusters) {
  std::mt19937 rng(11);
  std::vector<uint8_t> raw(4 + clusters);
  const uint8_t bins[4] = {2, 12, 23, 37};
  for (size_t i = 4; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(bins[rng() % 4] << 2 | (rng() & 3));
  z_stream s{};
  (void)deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> gz(deflateBound(&s, raw.size()));
  s.next_in = raw.data();
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = gz.data();
  s.avail_out = static_cast<uInt>(gz.size());
  (void)deflate(&s, Z_FINISH);
  gz.resize(s.total_out);
  (void)deflateEnd(&s);
  return gz;
}

// Inflating a gzip BCL row as the tile loading does (Arg 1), next to plain
// zlib checking the member's CRC itself (Arg 0, the reference). Rates are
// inflated bytes per second.
void BM_InflateBclRow(benchmark::State& state) {
  std::vector<uint8_t> gz = GzipBclRow(500000);
  std::vector<uint8_t> out(500004);
  for (auto _ : state) {
    uint64_t n = 0;
    if (state.range(0) == 0) {
      z_stream s{};
      (void)inflateInit2(&s, 31);
      s.next_in = gz.data();
      s.avail_in = static_cast<uInt>(gz.size());
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      if (inflate(&s, Z_NO_FLUSH) != Z_STREAM_END) state.SkipWithError("inflate failed");
      n = s.total_out;
      (void)inflateEnd(&s);
    } else if (zlib_inflate_inthread_inline(gz.data(), gz.data() + gz.size(), out.data(), out.data() + out.size(), n,
                                            "row", nullptr, false) != 0) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_InflateBclRow)->Arg(0)->Arg(1);

// The start of a CBCL lane: every cycle's header of one surface (318
// cycles, 8 tiles each), each file followed by 256 KiB of tile blocks as a
// real one is. Files stay in the page cache, so this is the per-file cost
// of opening and reading, not the disk.
void BM_ReadCbclHeaders(benchmark::State& state) {
  static runfold_test::TempDir dir;
  static std::vector<std::string> paths;
  if (paths.empty()) {
    std::vector<runfold_test::CbclTile> tiles;
    for (uint32_t t = 0; t < 8; ++t) tiles.push_back(runfold_test::CbclTile{1101 + t, 500000, std::string(32768, 'x')});
    std::string file = runfold_test::EncodeCbclHeader(tiles, true);
    for (const auto& t : tiles) file += t.block;
    for (int c = 0; c < 318; ++c) {
      paths.push_back(dir.file("C" + std::to_string(c + 1) + ".1_1.cbcl"));
      runfold_test::WriteFile(paths.back(), file);
    }
  }
  for (auto _ : state) {
    for (const std::string& p : paths) {
      uint64_t size = 0;
      quenta_header_t* h = read_quenta_header(p, true, &size);
      benchmark::DoNotOptimize(h);
      free_quenta_header(h);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_ReadCbclHeaders)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  runfold_test::RunFolderDesc desc;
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
