// Runs the tile input of one lane of a generated run folder the way the
// conversion drives it and collects what reaches the tile queue.
#pragma once

#include <aio.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/file_io/bcl/tile_input/bclbgzf_tilecutter.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace runfold_test {

#if defined(__SANITIZE_THREAD__)
// glibc's POSIX aio lets its helper threads start further helpers, which
// ThreadSanitizer cannot follow (it crashes in its allocator). One helper
// thread keeps every thread start on our own, instrumented threads.
inline const bool kAioOneThread = [] {
  aioinit init{};
  init.aio_threads = 1;
  init.aio_num = 64;
  aio_init(&init);
  return true;
}();
#endif

struct LoadedTile {
  WorkItem item;
  std::unique_ptr<tile_data_t> data;
};

struct LoadedLane {
  std::map<int64_t, LoadedTile> tiles;  // by order number
  int duplicates = 0;                   // order numbers seen twice
  int closingElements = 0;
};

inline void PopAll(tile_queue_t& queue, LoadedLane& out) {
  for (;;) {
    auto [element, last] = queue.pop();
    if (element.first == nullptr) {
      if (element.second == -1) ++out.closingElements;
      if (last) break;
      continue;
    }
    const int64_t order = bcltile_orderint(element.first);
    const WorkItem wi = bcltile_workitem(element.first);
    std::unique_ptr<tile_data_t> data(bcltile_deinit(element.first));
    if (out.tiles.count(order)) ++out.duplicates;
    out.tiles[order] = LoadedTile{wi, std::move(data)};
    if (last) break;
  }
}

inline BCLConversionSettings DefaultSettings() {
  BCLConversionSettings s;
  s.numHwThreads = 4;
  s.numDecompressionThreads = 2;
  return s;
}

// Per-tile layouts through the preloader with `setupThreads` set-up threads
// and a tile queue of `parallelTiles`. The preloader's kept error goes to
// *error when given; onError is its error handler.
inline LoadedLane LoadLanePreloaded(const GeneratedRun& run, const BCLConversionSettings& settings, int lane,
                                    int setupThreads = 2, int parallelTiles = 2,
                                    std::exception_ptr* error = nullptr, std::function<void()> onError = {}) {
  const FlowCellInfo& fc = run.fc;
  quenta_header_table headers;
  if (fc.bclFileFormat == CbclBCLFileFormat) {
    headers.resize(static_cast<size_t>(fc.NumCycles()));
    for (int s = 1; s <= fc.surfaceCount; ++s) {
      std::vector<std::string> paths;
      GenerateBCLFilePaths(fc.baseCallsDir, 3, bcl_lane_folder(lane).c_str(), nullptr, 1, fc.NumCycles(), s, paths);
      for (size_t c = 0; c < paths.size(); ++c) {
        uint64_t size = 0;
        quenta_header_t* h = read_quenta_header(paths[c], settings.strictMode, &size);
        headers[c].emplace_back(h, size);
      }
    }
  }
  cluster_positions slocs;
  if (fc.positionFileFormat == 2) read_position_data(2, &fc, nullptr, nullptr, -1, 0, slocs, settings.strictMode);
  LoadedLane out;
  std::unique_ptr<tile_queue_t> queue(new_tile_queue(parallelTiles));
  workitems_queue* wiq = wiq_init(run.LaneItems(lane), 0);
  TilePreloadJob job;
  job.fc = &fc;
  job.settings = &settings;
  job.workItems = wiq;
  job.headers = &headers;
  job.singleLocs = &slocs;
  job.setupThreads = setupThreads;
  job.onError = std::move(onError);
  TilePreloader preloader(*queue, std::move(job));
  PopAll(*queue, out);
  preloader.Join();
  if (error != nullptr) {
    *error = preloader.TakeError();
    EXPECT_FALSE(preloader.TakeError()) << "taking the error clears the slot";
  }
  (void)wiq_deinit(wiq);
  free_quenta_header_v(headers);
  return out;
}

// Block-gzip lanes: the cutter runs in the calling thread (so its
// assertions reach the caller) with a queue large enough for every tile.
inline LoadedLane LoadLaneCut(const GeneratedRun& run, const BCLConversionSettings& settings, int lane,
                              const std::vector<WorkItem>* items = nullptr) {
  const FlowCellInfo& fc = run.fc;
  LoadedLane out;
  std::vector<uint8_t> filter;
  cluster_positions positions;
  if (load_bclbgzf_metadata_files(lane, &fc, &settings, filter, positions) != 0) return out;
  std::vector<std::string> paths;
  GenerateBCLFilePaths(fc.baseCallsDir, fc.bclFileFormat, bcl_lane_folder(lane).c_str(), nullptr, 1, fc.NumCycles(),
                       1, paths);
  file_array_streamer* fas = fas_init(paths, &fc, &settings);
  const std::vector<WorkItem> laneItems = items ? *items : run.LaneItems(lane);
  tileQueue = new_tile_queue(static_cast<int64_t>(laneItems.size()) + 2);
  workitems_queue* wiq = wiq_init(laneItems, 0);
  struct Cleanup {
    file_array_streamer* fas;
    workitems_queue* wiq;
    ~Cleanup() {
      fas_deinit(fas, 1);
      WorkItem wi;
      while (wiq_consume_next(wiq, &wi), wi.lane != -2) {
      }
      (void)wiq_deinit(wiq);
      // Tiles left behind by a failed cut are freed, not leaked.
      tileQueue->push({nullptr, -1}, true);
      for (;;) {
        auto [element, last] = tileQueue->pop();
        bcltile_discard(element);
        if (last) break;
      }
      delete tileQueue;
      tileQueue = nullptr;
    }
  } cleanup{fas, wiq};
  bclbgzf_tilecutter_thread(fas_get_queues(fas), positions, filter, wiq, fas_get_asios(fas), &fc, &settings);
  PopAll(*tileQueue, out);
  return out;
}

}  // namespace runfold_test
