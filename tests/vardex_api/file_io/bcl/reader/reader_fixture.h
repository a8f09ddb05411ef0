// In-memory tiles for the tile reader: a run folder that holds only the
// filter files the reader loads, tiles built as the loading side delivers
// them (uncompressed BCL rows with the 4-byte cluster count), and a harness
// that runs one reader over a tile queue and collects every segment per read
// with one consumer thread per queue, as the demultiplexing feed does.
// Shared by the tests and the benchmark; no test framework here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/vardex_api/file_io/bcl/demux/demux_fixture.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/reader/record_segments.h"

namespace reader_test {

// A base-call byte: base letter and quality; 'N' is the no-call 0.
inline uint8_t call(char base, int quality) {
  switch (base) {
    case 'A': return static_cast<uint8_t>(quality << 2 | 0);
    case 'C': return static_cast<uint8_t>(quality << 2 | 1);
    case 'G': return static_cast<uint8_t>(quality << 2 | 2);
    case 'T': return static_cast<uint8_t>(quality << 2 | 3);
    default: return 0;
  }
}

// One cluster: its base over every cycle of the run (letters, N = no-call),
// one quality for all calls or one per cycle, and its pass-filter flag.
struct Cluster {
  Cluster(std::string b, int q = 30, bool passes = true) : bases(std::move(b)), quality(q), pass(passes) {}
  std::string bases;
  int quality = 30;
  bool pass = true;
  std::vector<int> qualities;  // per cycle; overrides quality when not empty
};

struct Tile {
  WorkItem wi;
  int64_t order = 0;
  std::vector<Cluster> clusters;
  bool withFilter = true;     // false: the filter file is missing and the tile brings no flags
  bool withPositions = true;  // false: the tile arrives without positions
  int32_t rowBytesOverride = -1;  // >= 0: every row claims this many valid bytes
  bool countHeader = true;        // rows start with the BCL file's 4-byte cluster count
  bool passingRowsOnly = false;   // CBCL: rows hold the passing clusters only
};

inline WorkItem tile_item(int lane, int top, int swath, int tile) {
  WorkItem wi;
  wi.lane = lane;
  wi.top = top;
  wi.swath = swath;
  wi.tile = tile;
  wi.section = -2;
  return wi;
}

inline std::string filter_image(const std::vector<uint8_t>& flags) {
  std::string image(12, '\0');
  image[4] = 3;
  const uint32_t n = static_cast<uint32_t>(flags.size());
  for (int b = 0; b < 4; ++b) image[static_cast<size_t>(8 + b)] = static_cast<char>((n >> (8 * b)) & 0xFF);
  image.append(flags.begin(), flags.end());
  return image;
}

// Tile data as the loader delivers uncompressed BCL: row c holds the 4-byte
// cluster count, then one call per cluster (block-gzip tiles: no count);
// (1000 + i, 2000 + i) positions.
inline tile_data_t* make_tile_data(const Tile& t, int cycles) {
  std::vector<const Cluster*> inRows;
  for (const Cluster& cl : t.clusters)
    if (cl.pass || !t.passingRowsOnly) inRows.push_back(&cl);
  const int32_t n = static_cast<int32_t>(inRows.size());
  const int32_t h = t.countHeader ? 4 : 0;
  auto* d = new tile_data_t;
  d->cycleRows.resize(std::max(1, h + n), cycles);
  d->rowBytes.assign(static_cast<size_t>(cycles), t.rowBytesOverride >= 0 ? t.rowBytesOverride : h + n);
  d->missingCycles.assign(static_cast<size_t>(cycles), 0);
  for (int32_t c = 0; c < cycles; ++c) {
    uint8_t* row = d->cycleRows.row(c);
    for (int b = 0; b < h; ++b) row[b] = static_cast<uint8_t>((static_cast<uint32_t>(n) >> (8 * b)) & 0xFF);
    for (int32_t i = 0; i < n; ++i) {
      const Cluster& cl = *inRows[static_cast<size_t>(i)];
      const char base = static_cast<size_t>(c) < cl.bases.size() ? cl.bases[static_cast<size_t>(c)] : 'A';
      const int q = cl.qualities.empty() ? cl.quality : cl.qualities[static_cast<size_t>(c)];
      row[h + i] = call(base, q);
    }
  }
  if (t.withFilter)
    for (const Cluster& cl : t.clusters) d->filterData.push_back(cl.pass ? 1 : 0);
  if (t.withPositions)
    for (int32_t i = 0; i < static_cast<int32_t>(t.clusters.size()); ++i) d->iclocs.emplace_back(1000 + i, 2000 + i);
  return d;
}

// One conversion: settings, flow cell, maps and the tiles to push.
struct ReaderRun {
  std::unique_ptr<BCLConversionSettings> settings = bcl_conversion_settings_with_defaults();
  FlowCellInfo fc;
  bcl_pregenerated_data maps;
  bcl_stats_t stats;
  std::string dir;
  std::vector<Tile> tiles;
  int64_t tileQueueCapacity = 64;

  // What the consumers took: per read, (order number, segment) in queue order.
  std::vector<std::vector<std::pair<int64_t, std::unique_ptr<SegmentData>>>> taken;
  std::vector<std::unique_ptr<SegmentQueue>> queues;

  explicit ReaderRun(std::string root) : dir(std::move(root)) {
    settings->numConversionThreads = 1;
    settings->outputDir = dir;
  }

  // Flow-cell paths, per-tile BCL layout, and the maps of every lane.
  void prepare() {
    fc.baseCallsDir = dir + "/BaseCalls/";
    fc.intensitiesDir = dir + "/Intensities/";
    fc.bclFileFormat = NonaggregatedUncompressedBCLFileFormat;
    fc.positionFileFormat = 1;
    fc.filterFileFormat = 0;
    fc.runNumber = 7;
    fc.SizeLaneTables();
    maps.demuxMaps.assign(static_cast<size_t>(fc.laneCount) + 1, nullptr);
    for (int lane = 1; lane <= fc.laneCount; ++lane) {
      auto map = dm_init();
      if (construct_demux_map(fc, lane, *map, true) == 0) maps.demuxMaps[static_cast<size_t>(lane)] = std::move(map);
    }
  }

  void write_filter_files() {
    for (const Tile& t : tiles) {
      char prefix[32];
      std::snprintf(prefix, sizeof(prefix), "L%03d/s_%d_%d%d%02d.filter", t.wi.lane, t.wi.lane, t.wi.top, t.wi.swath,
                    t.wi.tile);
      const std::string path = fc.baseCallsDir + prefix;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      if (!t.withFilter) {
        std::filesystem::remove(path);
        continue;
      }
      std::vector<uint8_t> flags;
      for (const Cluster& cl : t.clusters) flags.push_back(cl.pass ? 1 : 0);
      std::ofstream(path, std::ios::binary) << filter_image(flags);
    }
  }

  // Queues for the reads that get output (all but index reads unless they
  // are written too); none in the demultiplexing-map mode.
  std::vector<SegmentQueue*> make_queues() {
    queues.clear();
    std::vector<SegmentQueue*> slots;
    for (const ReadInfo& r : fc.readInfos) {
      const bool output = (!r.isIndexRead || settings->createFastqForIndexReads != 0) &&
                          settings->outputFormat != DemuxMapFormat;
      queues.push_back(output ? std::make_unique<SegmentQueue>() : nullptr);
      slots.push_back(queues.back().get());
    }
    return slots;
  }

  // Pushes the tiles from a thread of its own (the queue may be smaller than
  // the tile list), runs the reader and collects the segments. Returns the
  // reader's exception, if any, without rethrowing.
  std::exception_ptr run() {
    write_filter_files();
    resize_stats(*settings, fc, stats);
    const std::vector<SegmentQueue*> slots = make_queues();
    tileQueue = new_tile_queue(tileQueueCapacity);
    const int cycles = fc.NumCycles();
    std::thread producer([&] {
      for (const Tile& t : tiles) tileQueue->push({new bcl_tile(make_tile_data(t, cycles), t.order, t.wi), t.order}, false);
      tileQueue->push({nullptr, -1}, true);
    });
    std::exception_ptr error;
    {
      BCLReader reader(settings.get(), &fc, &maps, nullptr, nullptr, &stats, slots, nullptr);
      reader.StartGenerateReadsThread();
      taken.clear();
      taken.resize(slots.size());
      std::vector<std::thread> consumers;
      for (size_t r = 0; r < slots.size(); ++r) {
        if (slots[r] == nullptr) continue;
        consumers.emplace_back([this, r, q = slots[r]] {
          int64_t order = 0;
          std::unique_ptr<SegmentData> seg;
          while (q->consume_segment(order, seg)) taken[r].emplace_back(order, std::move(seg));
        });
      }
      for (std::thread& c : consumers) c.join();
      try {
        reader.RethrowIfFailed();
      } catch (...) {
        error = std::current_exception();
      }
    }
    producer.join();
    delete tileQueue;
    tileQueue = nullptr;
    return error;
  }

  // The records of one read in queue order, one string per written record.
  std::vector<std::string> records(size_t read) const {
    std::vector<std::string> out;
    for (const auto& entry : taken[read]) {
      const SegmentData& s = *entry.second;
      for (const auto& range : s.recordOffsets)
        if (range.second > range.first)
          out.emplace_back(s.recordText.data() + range.first, s.recordText.data() + range.second);
    }
    return out;
  }
};

// Y<genomic> Y<genomic> without index reads and one sample of the whole
// lane; the caller adjusts the group, then calls prepare().
inline ReaderRun one_sample_run(const std::string& root, int genomic) {
  ReaderRun run(root);
  run.fc = demux_test::make_flowcell(0, 0, {demux_test::GroupDesc()}, 1, genomic);
  demux_test::add_sample(run.fc, 1, "", "");
  return run;
}

// Converts one tile 1101 of lane 1 holding the clusters.
inline std::exception_ptr convert_tile(ReaderRun& run, std::vector<Cluster> clusters, bool withPositions = true) {
  Tile t;
  t.wi = tile_item(1, 1, 1, 1);
  t.clusters = std::move(clusters);
  t.withPositions = withPositions;
  run.tiles.push_back(t);
  return run.run();
}

}  // namespace reader_test
