// Per-sample CBCL output of one tile of 2^20 clusters over 24 cycles into
// 1 + 8 output sets, on 1 and 4 threads. The rate is base calls (clusters x
// cycles) per second; files go to a scratch directory.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"
#include "vardex_api/file_io/bcl/per_sample_output/cbcl_output.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

// One tile of 1048576 clusters over 24 cycles, so each iteration converts 25165824 base calls; the
// map below is sized from kMaxIterations.
constexpr int kClusters = 1 << 20;
constexpr int kCycles = 24;
constexpr int kSamples = 8;
constexpr int kMaxIterations = 4;
const uint8_t* const kScores = runfold_test::kQualityScores;

void BM_PerSampleCbclTile(benchmark::State& state) {
  runfold_test::TempDir dir;
  runfold_test::WriteFile(dir.file("RunInfo.xml"), "<RunInfo/>\n");
  BCLConversionSettings settings;
  settings.inputDir = dir.path();
  settings.outputDir = dir.path();
  settings.numConversionThreads = static_cast<int32_t>(state.range(0));
  FlowCellInfo fc;
  fc.laneCount = 1;
  ReadInfo read;
  read.startCycle = 1;
  read.endCycle = kCycles;
  fc.readInfos.push_back(read);
  fc.SizeLaneTables();
  for (int s = 0; s < kSamples; ++s) {
    fc.sampleIDsByLane[1].push_back("Sample" + std::to_string(s + 1));
    fc.sampleNumbersByLane[1].push_back(s + 1);
  }
  // One CBCL header for tile 1101 with kClusters clusters is encoded, parsed once, and the same
  // parsed header is appended to the table of each of the 24 cycles.
  const std::string image = runfold_test::EncodeCbclHeader({runfold_test::CbclTile{1101, kClusters, std::string()}}, true);
  std::string reason;
  pscbcl_header input(parse_quenta_header_image(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &reason));
  quenta_header_table headers(kCycles);
  for (auto& cycle : headers) cycle.emplace_back(input.get(), input->header_size);

  // Binned qualities as an instrument writes them (the top bin ~85%).
  std::mt19937 rng(11);
  tile_data_t tile;
  tile.cycleRows.resize(kClusters, kCycles);
  tile.rowBytes.assign(kCycles, kClusters);
  tile.missingCycles.assign(kCycles, 0);
  for (int c = 0; c < kCycles; ++c) {
    uint8_t* row = tile.cycleRows.row(c);
    for (int i = 0; i < kClusters; ++i) {
      const uint32_t r = rng() % 100;
      // Each byte is a quality times 4 plus a two-bit base: r of 0 or 1 gives a zero byte (about
      // 2%), 2..84 picks kScores[3], 85..94 kScores[2] and 95..99 kScores[1].
      row[i] = r < 2 ? 0 : static_cast<uint8_t>(kScores[r < 85 ? 3 : r < 95 ? 2 : 1] * 4 + rng() % 4);
    }
  }
  for (int i = 0; i < kClusters; ++i) tile.iclocs.emplace_back(1000 + rng() % 20000, 1000 + rng() % 20000);
  std::vector<int32_t> map(static_cast<size_t>(kClusters) * kMaxIterations);
  // rng() % 10 minus 1 gives -1..8, so each map entry is -1 or one of nine output sets, 0 plus the
  // eight sample numbers.
  for (auto& v : map) v = static_cast<int32_t>(rng() % (kSamples + 2)) - 1;

  const std::vector<WorkItem> noZeroTiles;
  pscbcl_lane_writer writer(settings, fc, headers, noZeroTiles);
  writer.StartLane(1, map, "bench");
  writer.StartSurface(1);
  // Only this loop is timed: writer setup and Finish fall outside it, and every iteration converts
  // the same tile again.
  for (auto _ : state) writer.ConvertTile(1101, tile, tile.iclocs, kClusters);
  writer.Finish();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClusters * kCycles);
}
// The argument sets numConversionThreads to 1 or 4; the iteration count is fixed at
// kMaxIterations, and real time is used because the work is spread over threads.
BENCHMARK(BM_PerSampleCbclTile)->Arg(1)->Arg(4)->Iterations(kMaxIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
