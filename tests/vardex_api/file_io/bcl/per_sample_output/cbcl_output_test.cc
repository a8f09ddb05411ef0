// Per-sample CBCL output: a generated CBCL lane and a demux map go through
// the output, and every set's CBCL, filter and locs files are read back with
// the run-folder readers and compared with the generator's truth.
#include "vardex_api/file_io/bcl/per_sample_output/cbcl_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/tile_input/tile_loader_harness.h"

namespace {

using namespace runfold_test;
using ::testing::HasSubstr;

// Returns true whenever stat succeeds, so a directory counts as existing too; the tests use it for
// both files and output folders.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Inflates one gzip member into a string. Window bits 31 make zlib expect a gzip wrapper. Output
// is collected in 4096-byte chunks until inflate stops returning Z_OK. The member must end cleanly
// with Z_STREAM_END and use up every input byte, so a tile's byte range that held trailing data or
// a second member fails here.
std::string Gunzip(const std::string& member) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  s.avail_in = static_cast<uInt>(member.size());
  char buf[4096];
  int rc = Z_OK;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "one member per block";
  inflateEnd(&s);
  return out;
}

// Builds the tile number that the CBCL tile records, find_tilerec and the output file names are
// keyed by.
int TileInt(const WorkItem& wi) { return GenerateQuentaTileInt(wi.lane, wi.top, wi.swath, wi.section, wi.tile); }

// Returns the truth indexes of clusters whose filter byte has bit 0 set, in tile order. The demux
// map holds one value per such index, in this same order.
std::vector<size_t> PassingIndexes(const GeneratedTile& t) {
  std::vector<size_t> out;
  for (size_t i = 0; i < t.filter.size(); ++i)
    if (t.filter[i] & 1) out.push_back(i);
  return out;
}

// A generated CBCL lane (lane 1) with its settings, input headers, the split
// into converted and zero-cluster tiles, and a demux map.
struct CbclLane {
  // Owns the temporary folder that holds both the generated run and the out folder.
  TempDir dir;
  GeneratedRun run;
  BCLConversionSettings settings;
  quenta_header_table headers;
  // Set equal to items when the lane is built. Skip removes a tile from items but not from this
  // list, so the loader still delivers that tile, only without filter data.
  std::vector<WorkItem> loadItems;  // handed to the tile loader, in order
  std::vector<WorkItem> items;      // converted, in order
  std::vector<WorkItem> zeroItems;  // dropped for holding no clusters
  std::vector<WorkItem> skipped;    // loaded without a filter file
  // Entry k belongs to items[k]. Entry i of it sends passing cluster i to set v (0 is
  // Undetermined, 1..n are the samples), or drops the cluster when v is -1.
  std::vector<std::vector<int32_t>> mapByTile;  // per converted tile, one value per passing cluster

  // Lane 1's sample list is replaced by `samples`, numbered 1..n. A CBCL header is read for every
  // cycle and surface, and the lane's tiles are split into converted and zero-cluster tiles. A
  // random map is then drawn for the converted tiles.
  CbclLane(const RunFolderDesc& shape, const std::vector<std::string>& samples, uint32_t mapSeed) {
    run = GenerateRunFolder(dir.path(), shape);
    FlowCellInfo& fc = run.fc;
    fc.sampleIDsByLane[1] = samples;
    fc.sampleNumbersByLane[1].clear();
    for (size_t i = 0; i < samples.size(); ++i) fc.sampleNumbersByLane[1].push_back(static_cast<int>(i) + 1);
    settings.inputDir = run.root;
    settings.outputDir = dir.path() + "/out";
    // The out folder must be new; the mkdir expectation fails if it is already there.
    EXPECT_EQ(mkdir(settings.outputDir.c_str(), 0770), 0);
    // Pointing demuxMap at the out folder makes MapPath resolve to out/demux_map_L001.
    settings.demuxMap = settings.outputDir;
    settings.numConversionThreads = 3;
    settings.numHwThreads = 4;
    settings.numDecompressionThreads = 2;
    settings.firstCycle = 1;
    settings.lastCycle = fc.NumCycles();
    settings.outputFormat = CBCLSeqFormat;
    headers.resize(static_cast<size_t>(fc.NumCycles()));
    for (int s = 1; s <= fc.surfaceCount; ++s) {
      std::vector<std::string> paths;
      // Fills one path per cycle for surface s. headers[c] therefore collects one header per
      // surface, in order 1..surfaceCount.
      GenerateBCLFilePaths(fc.baseCallsDir, 3, "L001/", nullptr, 1, fc.NumCycles(), s, paths);
      for (size_t c = 0; c < paths.size(); ++c) {
        uint64_t size = 0;
        quenta_header_t* h = read_quenta_header(paths[c], true, &size);
        headers[c].emplace_back(h, size);
      }
    }
    for (const WorkItem& wi : run.LaneItems(1))
      (quenta_tile_has_zero_clusters(fc, settings, headers, wi) ? zeroItems : items).push_back(wi);
    loadItems = items;
    SetMap(mapSeed);
  }
  // Releases the headers read in the constructor; entries added elsewhere go through the same
  // call.
  ~CbclLane() { free_quenta_header_v(headers); }

  // Counts set 0 (Undetermined) plus one set per sample. With two samples this is 3, so valid map
  // values run from -1 to 2.
  int NumSets() const { return 1 + static_cast<int>(run.fc.sampleIDsByLane[1].size()); }

  // Random sets, -1 included.
  void SetMap(uint32_t seed) {
    // The map is a pure function of the seed and the current items, so a fixed seed reproduces it.
    std::mt19937 rng(seed);
    mapByTile.clear();
    for (const WorkItem& wi : items) {
      std::vector<int32_t> values(PassingIndexes(run.Tile(wi)).size());
      // rng() % (NumSets + 1) - 1 spans -1..NumSets-1. For example, two samples give % 4, which
      // yields 0..3 and then -1..2.
      for (auto& v : values) v = static_cast<int32_t>(rng() % static_cast<uint32_t>(NumSets() + 1)) - 1;
      mapByTile.push_back(values);
    }
  }
  // Removes the filter file of converted tile k: it is loaded without data
  // and takes no map values.
  void Skip(size_t k, uint32_t mapSeed) {
    // The item is copied because the erase below would invalidate a reference into items.
    const WorkItem wi = items[k];
    const std::string path = run.fc.baseCallsDir + "L001/" + bcl_tile_prefix(1, wi.top, wi.swath, wi.tile) + "filter";
    EXPECT_EQ(remove(path.c_str()), 0);
    skipped.push_back(wi);
    // The map is redrawn afterwards, so mapByTile again has one entry per remaining converted
    // tile.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
    SetMap(mapSeed);
  }
  std::string MapPath() const { return pscbcl_demux_map_path(settings, 1); }
  // Writes the int32 values of every converted tile in items order, in native byte order. Each
  // dropped value removes 4 trailing bytes, which makes the last tile's share of the map too
  // short.
  void WriteMap(size_t dropValues = 0) const {
    std::string bytes;
    for (const auto& t : mapByTile) bytes.append(reinterpret_cast<const char*>(t.data()), 4 * t.size());
    bytes.resize(bytes.size() - 4 * dropValues);
    WriteFile(MapPath(), bytes);
  }

  // The converted tiles as the tile preloader delivers them.
  LoadedLane Load() const {
    // Copies the run, keeps only the tiles in loadItems, and keeps them in the order the reader
    // would take them.
    GeneratedRun loadRun = run;
    loadRun.tiles.clear();
    for (const WorkItem& wi : loadItems) loadRun.tiles.push_back(run.Tile(wi));
    return LoadLanePreloaded(loadRun, settings, 1, 1, 1);
  }
};

// The lane loop of the per-sample CBCL output over loaded tiles.
void RunOutput(const CbclLane& l, const LoadedLane& loaded) {
  std::vector<int32_t> map;
  load_demux_map(l.MapPath(), map);
  pscbcl_lane_writer w(l.settings, l.run.fc, l.headers, l.zeroItems);
  w.StartLane(1, map, l.MapPath());
  for (const auto& [order, lt] : loaded.tiles) {
    if (lt.item.top != w.surface()) w.StartSurface(lt.item.top);
    const tile_data_t& d = *lt.data;
    // A tile whose filter file was removed arrives with no filter data. It is handed to SkipTile
    // instead of being converted.
    if (d.filterData.empty()) {
      w.SkipTile(TileInt(lt.item));
      continue;
    }
    const uint64_t clusters = static_cast<uint64_t>(NumUnfilteredClusters(d.filterData));
    // Declared per tile, and ConvertTile uses the result within the same iteration. The reference
    // that pscbcl_tile_positions returns may point into this object, so it must live until
    // ConvertTile returns.
    cluster_positions scratch;
    const cluster_positions& positions =
        pscbcl_tile_positions(l.settings, l.run.fc, lt.item, d, d.filterData, clusters, scratch);
    w.ConvertTile(TileInt(lt.item), d, positions, clusters);
  }
  w.Finish();
}

void RunOutput(const CbclLane& l) { RunOutput(l, l.Load()); }

// The same through the tile reader: the preloader feeds the tile queue and
// GenerateCBCL consumes it on this thread.
void RunReader(const CbclLane& l, const FlowCellInfo& fc) {
  bcl_stats_t stats;
  resize_stats(l.settings, fc, stats);
  cluster_positions slocs;
  // With position format 2 every tile shares one positions file, which is read once here and
  // handed to the loader.
  if (fc.positionFileFormat == 2) read_position_data(2, &fc, nullptr, nullptr, -1, 0, slocs, false);
  tileQueue = new_tile_queue(1);
  workitems_queue* wiq = wiq_init(l.loadItems, 0);
  std::unique_ptr<TilePreloader> preloader;
  if (fc.bclFileFormat == CbclBCLFileFormat) {
    TilePreloadJob job;
    job.fc = &fc;
    job.settings = &l.settings;
    job.workItems = wiq;
    job.headers = &l.headers;
    job.singleLocs = &slocs;
    preloader = std::make_unique<TilePreloader>(*tileQueue, std::move(job));
  } else {
    // With non-CBCL input no loader is started. The queue receives a single null entry instead of
    // tiles.
    tileQueue->push({nullptr, -1}, true);
  }
  std::exception_ptr error;
  {
    // Kept in its own scope so the reader is destroyed before the loader is joined.
    BCLReader reader(&l.settings, &fc, nullptr, wiq, &l.zeroItems, &stats, {}, &l.headers);
    try {
      reader.GenerateCBCL();
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Returns only when the reader took every tile the loader produced.
  if (preloader) preloader->Join();
  WorkItem wi;
  // Consumes what is left until the item with lane -2 that ends the queue, and only then
  // deinitializes it.
  while (wiq_consume_next(wiq, &wi), wi.lane != -2) {
  }
  (void)wiq_deinit(wiq);
  delete tileQueue;
  tileQueue = nullptr;
  if (error) std::rethrow_exception(error);
}

void RunReader(const CbclLane& l) { RunReader(l, l.run.fc); }

// Reads set `set`'s files back and compares them with the truth.
void ExpectSetMatches(const CbclLane& l, int set) {
  const FlowCellInfo& fc = l.run.fc;
  SCOPED_TRACE("set " + std::to_string(set));
  for (size_t k = 0; k < l.items.size(); ++k) {
    const WorkItem& wi = l.items[k];
    const GeneratedTile& t = l.run.Tile(wi);
    const std::vector<size_t> passing = PassingIndexes(t);
    // Example: if passing is {0, 3, 4} and the tile's map is {1, -1, 1}, then set 1 gets mine =
    // {0, 4}.
    std::vector<size_t> mine;  // truth indexes of the set's clusters
    for (size_t i = 0; i < passing.size(); ++i)
      if (l.mapByTile[k][i] == set) mine.push_back(passing[i]);
    std::vector<std::string> paths;
    // Cycle 0 is used for the per-tile filter and locs files. The paths vector receives one entry
    // per set, indexed by set number.
    ProduceCBCLOutputFilePaths(l.settings, fc, 1, 0, wi.top, TileInt(wi), "filter", paths);
    std::vector<uint8_t> flags;
    EXPECT_EQ(LoadFilterFile(0, flags, paths[static_cast<size_t>(set)], true), mine.size());
    EXPECT_EQ(flags, std::vector<uint8_t>(mine.size(), 1));
    const std::string filterImage = ReadFile(paths[static_cast<size_t>(set)]);
    ASSERT_GE(filterImage.size(), 8u);
    EXPECT_EQ(filterImage.substr(0, 8), std::string("\0\0\0\0\1\0\0\0", 8));
    ProduceCBCLOutputFilePaths(l.settings, fc, 1, 0, wi.top, TileInt(wi), "locs", paths);
    const std::string locs = ReadFile(paths[static_cast<size_t>(set)]);
    // For example, 5 clusters give 12 + 40 = 52 bytes.
    EXPECT_EQ(locs.size(), 12 + 8 * mine.size());
    cluster_positions positions;
    EXPECT_EQ(read_locs(reinterpret_cast<const uint8_t*>(locs.data()), locs.size(), 0, positions), 0);
    cluster_positions expectedPositions;
    for (size_t i : mine) expectedPositions.push_back(t.positions[i]);
    EXPECT_EQ(positions, expectedPositions) << "tile " << TileInt(wi);
  }
  for (int s = 1; s <= fc.surfaceCount; ++s)
    for (int c = 1; c <= fc.NumCycles(); ++c) {
      std::vector<std::string> paths;
      ProduceCBCLOutputFilePaths(l.settings, fc, 1, c, s, 0, "cbcl", paths);
      const std::string& path = paths[static_cast<size_t>(set)];
      if (c < l.settings.firstCycle || c > l.settings.lastCycle) {
        EXPECT_FALSE(Exists(path)) << path;
        continue;
      }
      uint64_t headerSize = 0;
      quenta_header_t* hdr = read_quenta_header(path, true, &headerSize);
      ASSERT_NE(hdr, nullptr) << path;
      const std::string file = ReadFile(path);
      uint8_t qvals[4];
      quenta_get_4qvals(hdr, qvals);
      std::vector<WorkItem> zeros = l.zeroItems;
      // A tile loaded without filter data must get the same empty records as a tile with no
      // clusters.
      zeros.insert(zeros.end(), l.skipped.begin(), l.skipped.end());
      for (const WorkItem& zero : zeros) {
        if (zero.top != s) continue;
        const tilerec_t* rec = find_tilerec(hdr, static_cast<uint32_t>(TileInt(zero)));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->num_clusters, 0u);
        EXPECT_EQ(rec->uncompSize, 0u);
        EXPECT_EQ(rec->compSize, 0u);
      }
      uint64_t blocksEnd = headerSize;
      for (size_t k = 0; k < l.items.size(); ++k) {
        const WorkItem& wi = l.items[k];
        if (wi.top != s) continue;
        const GeneratedTile& t = l.run.Tile(wi);
        const std::vector<size_t> passing = PassingIndexes(t);
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < passing.size(); ++i)
          if (l.mapByTile[k][i] == set) expected.push_back(t.calls[static_cast<size_t>(c - 1)][passing[i]]);
        const tilerec_t* rec = find_tilerec(hdr, static_cast<uint32_t>(TileInt(wi)));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->num_clusters, expected.size());
        // Two calls are packed per byte. For example, 5 clusters give (5 + 1) / 2 = 3 bytes.
        EXPECT_EQ(rec->uncompSize, (expected.size() + 1) / 2);
        uint64_t begin = 0, end = 0;
        quenta_get_tile_byterange(hdr, headerSize, static_cast<uint32_t>(TileInt(wi)), &begin, &end);
        ASSERT_LE(end, file.size());
        blocksEnd = std::max(blocksEnd, end);
        const std::string packed = Gunzip(file.substr(begin, end - begin));
        // The buffer has two bytes of room beyond the expected count; outEnd reports how many
        // calls were written, and the resize trims to that.
        std::vector<uint8_t> calls(expected.size() + 2);
        uint8_t* outEnd = nullptr;
        ASSERT_EQ(cbcl_nibble_expansion_onebuffer(qvals, expected.size(), calls.data(), calls.data() + calls.size(),
                                                  reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), 1,
                                                  s, TileInt(wi), c, true, &outEnd),
                  0);
        calls.resize(static_cast<size_t>(outEnd - calls.data()));
        EXPECT_EQ(calls, expected) << "tile " << TileInt(wi) << " cycle " << c;
      }
      // The largest block end over the surface's tiles must be the file size, so no bytes sit
      // after the last block.
      EXPECT_EQ(blocksEnd, file.size()) << "nothing after the last block";
      free_quenta_header(hdr);
    }
}

// A CBCL run with per-tile locs and 2 surfaces × 2 tiles. The reads total 4 + 2 + 3 = 9 cycles,
// and the cluster counts are given per tile. Only tile 1102 has none, which leaves 3 converted
// tiles and 1 zero tile.
RunFolderDesc TwoSurfaceDesc() {
  RunFolderDesc shape;
  shape.layout = CbclBCLFileFormat;
  shape.positionFormat = 1;
  shape.surfaces = 2;
  shape.tilesPerSwath = 2;
  shape.reads = {{4, false}, {2, true}, {3, false}};
  shape.clusterCounts = {37, 0, 20, 15};  // 1101, 1102 (no clusters), 2101, 2102
  shape.cbclFilteredFromCycle = 3;
  shape.seed = 7;
  return shape;
}

TEST(PerSampleCbcl, EverySetReadsBackAsItsShareOfTheLane) {
  CbclLane l(TwoSurfaceDesc(), {"Alpha", "Beta"}, 11);
  ASSERT_EQ(l.items.size(), 3u);
  ASSERT_EQ(l.zeroItems.size(), 1u);
  // Tile 2102 goes nowhere: empty blocks, 12-byte filter and locs files.
  std::fill(l.mapByTile[2].begin(), l.mapByTile[2].end(), -1);
  l.WriteMap();
  RunOutput(l);
  for (int set = 0; set < l.NumSets(); ++set) ExpectSetMatches(l, set);
  // Every set folder must receive a copy of the run's RunInfo.xml and its own
  // Data/Intensities/L001 folder.
  for (const char* name : {"Undetermined_L001", "Alpha_L001", "Beta_L001"}) {
    const std::string root = l.settings.outputDir + "/" + name;
    EXPECT_EQ(ReadFile(root + "/RunInfo.xml"), ReadFile(l.run.root + "/RunInfo.xml"));
    EXPECT_TRUE(Exists(root + "/Data/Intensities/L001"));
  }
  std::vector<std::string> paths;
  ProduceCBCLOutputFilePaths(l.settings, l.run.fc, 1, 0, 2, 2102, "filter", paths);
  // paths[1] is Alpha's file. Since the map sends no cluster of 2102 to any set, the file is
  // exactly this 12-byte image.
  EXPECT_EQ(ReadFile(paths[1]), std::string("\0\0\0\0\1\0\0\0\0\0\0\0", 12));
}

TEST(PerSampleCbcl, TheReaderConvertsTheLaneFromTheTileQueue) {
  CbclLane l(TwoSurfaceDesc(), {"A", "B"}, 41);
  l.Skip(1, 42);  // tile 2101 arrives without data: its records read size 0
  l.WriteMap();
  RunReader(l);
  for (int set = 0; set < l.NumSets(); ++set) ExpectSetMatches(l, set);
}

TEST(PerSampleCbcl, TheReaderStopsOnACorruptMapAndReleasesTheLoader) {
  CbclLane l(TwoSurfaceDesc(), {"A", "B"}, 43);
  // Cluster 1 of the first converted tile gets a value below -1; with two samples the allowed
  // range is -1 to 2.
  l.mapByTile[0][1] = -7;
  l.WriteMap();
  try {
    RunReader(l);
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    EXPECT_THAT(e.what(), HasSubstr("-- value >= -1 && value < numOutputFiles -- Demux map file '" + l.MapPath() +
                                    "' is corrupt: value -7 of cluster 1 is not an output set of the lane (-1 to 2)"));
  }
  // The second run can only reach the open failure if the first run's error left no queue or
  // loader behind.
  std::remove(l.MapPath().c_str());
  try {
    RunReader(l);
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    EXPECT_THAT(e.what(), HasSubstr("-- fptr -- Unable to open demux input file " + l.MapPath()));
  }
}

TEST(PerSampleCbcl, OnlyCbclInputCanBeSplit) {
  CbclLane l(TwoSurfaceDesc(), {"A"}, 45);
  // Only the copy handed to the reader is changed. RunReader then starts no loader, and the reader
  // has to refuse the input on its own.
  FlowCellInfo fc = l.run.fc;
  fc.bclFileFormat = NonaggregatedCompressedBCLFileFormat;
  try {
    RunReader(l, fc);
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    EXPECT_THAT(e.what(), ::testing::EndsWith(" -- flowCell->bclFileFormat == CbclBCLFileFormat -- Per-sample CBCL can "
                                              "only be generated from CBCL-based input"));
  }
}

TEST(PerSampleCbcl, SingleThreadAndOneSetLane) {
  // With no samples the lane has only set 0, so only the Undetermined folder may appear.
  CbclLane l(TwoSurfaceDesc(), {}, 3);
  l.settings.numConversionThreads = 1;
  l.WriteMap();
  RunOutput(l);
  ExpectSetMatches(l, 0);
  EXPECT_FALSE(Exists(l.settings.outputDir + "/S1_L001"));
}

TEST(PerSampleCbcl, OnlyTheCycleRangeIsWritten) {
  CbclLane l(TwoSurfaceDesc(), {"A"}, 5);
  // Only cycles 3..5 of the 9 are written. ExpectSetMatches also checks that the other cycles have
  // no files.
  l.settings.firstCycle = 3;
  l.settings.lastCycle = 5;
  l.WriteMap();
  RunOutput(l);
  ExpectSetMatches(l, 0);
  ExpectSetMatches(l, 1);
  const std::string calls = l.settings.outputDir + "/A_L001/Data/Intensities/BaseCalls/L001/";
  EXPECT_FALSE(Exists(calls + "C2.1"));
  EXPECT_TRUE(Exists(calls + "C3.1"));
  EXPECT_TRUE(Exists(calls + "C5.1"));
  EXPECT_FALSE(Exists(calls + "C6.1"));
}

TEST(PerSampleCbcl, PositionsFileForTheRunKeepsPassingClustersOnly) {
  RunFolderDesc shape = TwoSurfaceDesc();
  // One surface and one cluster count for all tiles, read from the shared positions file.
  // RunReader is not used here, so the output reads the positions itself.
  shape.positionFormat = 2;  // one s.locs for every tile: one cluster count
  shape.clusterCounts = {30};
  shape.surfaces = 1;
  CbclLane l(shape, {"A", "B", "C"}, 9);
  l.WriteMap();
  RunOutput(l);
  for (int set = 0; set < l.NumSets(); ++set) ExpectSetMatches(l, set);
}

TEST(PerSampleCbcl, ASecondRunWarnsPerSetAndReplacesTheFiles) {
  CbclLane l(TwoSurfaceDesc(), {"A", "B"}, 21);
  l.WriteMap();
  RunOutput(l);
  l.SetMap(22);
  l.WriteMap();
  // Loaded before stderr is captured, so the captured text comes only from the writer.
  const LoadedLane loaded = l.Load();
  testing::internal::CaptureStderr();
  RunOutput(l, loaded);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* name : {"Undetermined_L001", "A_L001", "B_L001"})
    EXPECT_THAT(err, HasSubstr("psCBCL subdirectory '" + l.settings.outputDir + "/" + name + "' already exists\n"));
  for (int set = 0; set < l.NumSets(); ++set) ExpectSetMatches(l, set);
}

// A damaged map stops the lane with its message before the damaged tile
// writes anything.
TEST(PerSampleCbcl, CorruptDemuxMapIsAnErrorNotAnOutOfBoundsWrite) {
  struct Case {
    const char* name;
    std::function<void(CbclLane&)> damage;  // on the map of the good lane
    size_t dropValues;
    // Tiles are written in items order, so the tiles before this index must have files and the
    // tiles from it on must not.
    size_t badTile;  // index in items of the first tile that must not be written
    std::string message;
  };
  // Every case uses two samples, so 3 sets and valid values -1..2. For example, 3 equals the
  // number of sets and is still refused. Dropping one value leaves the last tile one short, which
  // the bounds check on the map catches. An empty map fails on the first tile.
  const std::vector<Case> cases = {
      {"value = number of sets", [](CbclLane& l) { l.mapByTile[1][3] = 3; }, 0, 1,
       "' is corrupt: value 3 of cluster "},
      {"value far beyond", [](CbclLane& l) { l.mapByTile[0][0] = 1 << 30; }, 0, 0,
       "' is corrupt: value 1073741824 of cluster 0 is not an output set of the lane (-1 to 2)"},
      {"value below -1", [](CbclLane& l) { l.mapByTile[2].back() = -2; }, 0, 2, "' is corrupt: value -2 of cluster "},
      {"one value short", [](CbclLane&) {}, 1, 2,
       "-- (demux_map_tile + (clustersInTile - 1)) < (&demux_map[0] + demux_map.size()) -- Demux map file '"},
      {"empty map", [](CbclLane& l) { l.mapByTile.clear(); }, 0, 0, " holds 0 values, the tile needs "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh lane from the same seed, so earlier cases leave no files behind.
    CbclLane l(TwoSurfaceDesc(), {"A", "B"}, 31);
    // Copied before the damage, because the empty-map case clears mapByTile and every case's file
    // checks use this list.
    const std::vector<WorkItem> items = l.items;
    c.damage(l);
    l.WriteMap(c.dropValues);
    std::string message;
    try {
      RunOutput(l);
    } catch (const Assertion& e) {
      message = e.what();
    }
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_THAT(message, ::testing::StartsWith("Assertion failed in vardex_api/file_io/bcl/bcl_reader line "));
    EXPECT_THAT(message, HasSubstr("Demux map file '" + l.MapPath() + "'"));
    for (size_t k = 0; k < items.size(); ++k) {
      std::vector<std::string> paths;
      ProduceCBCLOutputFilePaths(l.settings, l.run.fc, 1, 0, items[k].top, TileInt(items[k]), "filter", paths);
      // paths[0] is Undetermined's filter file for the tile. For example, with badTile 1 only the
      // first tile's file exists.
      EXPECT_EQ(Exists(paths[0]), k < c.badTile) << "tile " << TileInt(items[k]);
    }
  }
}

TEST(PerSampleCbcl, SetsOfOneNameAreRefused) {
  for (const std::vector<std::string>& samples :
       {std::vector<std::string>{"A", "B", "A"}, std::vector<std::string>{"Undetermined"}}) {
    CbclLane l(TwoSurfaceDesc(), samples, 51);
    l.WriteMap();
    try {
      RunOutput(l);
      ADD_FAILURE() << "no error";
    } catch (const Assertion& e) {
      EXPECT_THAT(e.what(), HasSubstr(" -- each output set has its own name -- Lane 1 has two output sets named '" +
                                      (samples.size() == 3 ? std::string("A") : std::string("Undetermined")) +
                                      "': per-sample CBCL output needs one folder per set"));
    }
    // The name check must refuse the lane before any set folder is created.
    EXPECT_FALSE(Exists(l.settings.outputDir + "/Undetermined_L001"));
  }
}

TEST(PerSampleCbcl, DemuxMapFile) {
  TempDir dir;
  std::vector<int32_t> map;
  try {
    load_demux_map(dir.file("demux_map_L001"), map);
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    EXPECT_THAT(e.what(), HasSubstr("-- fptr -- Unable to open demux input file " + dir.file("demux_map_L001")));
  }
  // Trailing bytes short of a value are ignored.
  const int32_t values[3] = {-1, 0, 7};
  // 12 bytes make three values; the two extra bytes are shorter than a value and must be ignored.
  WriteFile(dir.file("m"), std::string(reinterpret_cast<const char*>(values), 12) + "xy");
  load_demux_map(dir.file("m"), map);
  EXPECT_EQ(map, std::vector<int32_t>({-1, 0, 7}));

  BCLConversionSettings settings;
  settings.outputDir = "/o";
  // Without demuxMap the map lies in outputDir, and the lane number is padded to three digits; for
  // example, lane 3 gives L003.
  EXPECT_EQ(pscbcl_demux_map_path(settings, 3), "/o/demux_map_L003");
  settings.demuxMap = "/maps";
  EXPECT_EQ(pscbcl_demux_map_path(settings, 12), "/maps/demux_map_L012");
}

TEST(PerSampleCbcl, OutputPaths) {
  FlowCellInfo fc;
  fc.laneCount = 12;
  fc.SizeLaneTables();
  fc.sampleIDsByLane[12] = {"MySample"};
  fc.sampleNumbersByLane[12] = {1};
  BCLConversionSettings settings;
  settings.outputDir = "/out";
  struct Case {
    int cycle, surface, tile;
    const char* kind;
    std::string set1;
  };
  const std::vector<Case> cases = {
      {0, 1, 1101, "locs", "/out/MySample_L0012/Data/Intensities/L0012/s_12_1101.locs"},
      {0, 2, 2314, "filter", "/out/MySample_L0012/Data/Intensities/BaseCalls/L0012/s_12_2314.filter"},
      {25, 2, 0, "cbcl", "/out/MySample_L0012/Data/Intensities/BaseCalls/L0012/C25.1/L0012_2.cbcl"},
  };
  for (const Case& c : cases) {
    // Filled with leftovers to show that the call replaces the list rather than appending: one
    // sample gives exactly two paths.
    std::vector<std::string> paths = {"old", "entries", "dropped"};
    ProduceCBCLOutputFilePaths(settings, fc, 12, c.cycle, c.surface, c.tile, c.kind, paths);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], c.set1);
    // Set 0's path is set 1's path with the Undetermined folder in place of the sample's folder.
    EXPECT_EQ(paths[0], "/out/Undetermined_L0012" + c.set1.substr(std::string("/out/MySample_L0012").size()));
  }
  testing::internal::CaptureStderr();
  std::vector<std::string> paths;
  // An unknown kind only prints to stderr and leaves a single path.
  ProduceCBCLOutputFilePaths(settings, fc, 1, 0, 1, 1101, "bcl", paths);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("ProduceCBCLOutputFilePaths(): invalidate format specifier"));
  EXPECT_EQ(paths, std::vector<std::string>({"/out/Undetermined_L001/Data/Intensities/"}));
}

TEST(PerSampleCbcl, PositionFilesKeepClusterOrderAcrossGatherThreads) {
  TempDir dir;
  cluster_positions positions;
  std::vector<int32_t> values;
  for (int i = 0; i < 10; ++i) {
    // Even positions go to set 1 and odd positions to set 2. This matches the per-set counts {0,
    // 5, 5} passed below.
    positions.emplace_back(1000 + i, 2000 + 3 * i);
    values.push_back(1 + i % 2);
  }
  const std::vector<std::string> paths = {dir.file("u.locs"), dir.file("a.locs"), dir.file("b.locs")};
  std::vector<cluster_positions> lists;
  pscbcl_write_position_files(paths, values.data(), values.size(), positions, {0, 5, 5}, 2, lists);
  const cluster_positions set1 = {positions[0], positions[2], positions[4], positions[6], positions[8]};
  // Set 1 must keep the cluster order of the input, whatever split the two gather threads made.
  EXPECT_EQ(lists[1], set1);
  EXPECT_TRUE(lists[0].empty());
  const std::string image = ReadFile(paths[1]);
  cluster_positions back;
  ASSERT_EQ(read_locs(reinterpret_cast<const uint8_t*>(image.data()), image.size(), 5, back), 0);
  EXPECT_EQ(back, set1);
  // Set 0 has no clusters, so its locs file is the 12-byte header alone.
  EXPECT_EQ(ReadFile(paths[0]).size(), 12u);
}

// A cycle the loader marked missing, or a row shorter than the tile, is
// written as no-calls, never as whatever the row's memory held.
TEST(PerSampleCbcl, MissingAndShortCyclesAreNoCalls) {
  TempDir dir;
  WriteFile(dir.file("RunInfo.xml"), "<RunInfo/>\n");
  BCLConversionSettings settings;
  settings.inputDir = settings.outputDir = dir.path();
  settings.numConversionThreads = 2;
  FlowCellInfo fc;
  fc.laneCount = 1;
  ReadInfo read;
  read.startCycle = 1;
  read.endCycle = 3;
  fc.readInfos.push_back(read);
  fc.SizeLaneTables();
  const std::string image = EncodeCbclHeader({CbclTile{1101, 10, std::string()}}, true);
  std::string reason;
  pscbcl_header input(parse_quenta_header_image(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &reason));
  ASSERT_TRUE(input) << reason;
  quenta_header_table headers(3);
  // The same 10-cluster header serves all three cycles.
  for (auto& cycle : headers) cycle.emplace_back(input.get(), input->header_size);
  tile_data_t tile;
  tile.cycleRows.resize(10, 3);
  // Fills 10 clusters × 3 cycles = 30 bytes with one call value, so anything else in the output
  // comes from the missing or short cycles.
  std::fill(tile.cycleRows.data, tile.cycleRows.data + 30, static_cast<uint8_t>(kQualityScores[3] * 4 + 2));
  tile.rowBytes = {10, 10, 6};      // cycle 3 holds 6 clusters
  tile.missingCycles = {0, 1, 0};   // cycle 2 is missing
  make_up_positions(10, tile.iclocs);
  // All ten clusters go to set 0, which is why only paths[0] is read back.
  const std::vector<int32_t> map(10, 0);
  const std::vector<WorkItem> none;
  {
    pscbcl_lane_writer writer(settings, fc, headers, none);
    writer.StartLane(1, map, "map");
    writer.StartSurface(1);
    writer.ConvertTile(1101, tile, tile.iclocs, 10);
    writer.Finish();
  }
  const std::vector<std::vector<uint8_t>> expected = {
      std::vector<uint8_t>(10, kQualityScores[3] * 4 + 2), std::vector<uint8_t>(10, 0),
      {150, 150, 150, 150, 150, 150, 0, 0, 0, 0}};
  for (int c = 1; c <= 3; ++c) {
    std::vector<std::string> paths;
    ProduceCBCLOutputFilePaths(settings, fc, 1, c, 1, 0, "cbcl", paths);
    uint64_t size = 0;
    quenta_header_t* hdr = read_quenta_header(paths[0], true, &size);
    ASSERT_NE(hdr, nullptr);
    // The file holds a single tile, so everything after the header is that tile's block.
    const std::string packed = Gunzip(ReadFile(paths[0]).substr(size));
    free_quenta_header(hdr);
    std::vector<uint8_t> calls(10);
    uint8_t* end = nullptr;
    ASSERT_EQ(cbcl_nibble_expansion_onebuffer(kQualityScores, 10, calls.data(), calls.data() + 10,
                                              reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), 1, 1,
                                              1101, c, true, &end),
              0);
    EXPECT_EQ(calls, expected[static_cast<size_t>(c - 1)]) << "cycle " << c;
  }
}

TEST(PerSampleCbcl, IncompressibleTileBlockFits) {
  // Random nibbles over all four quality values do not compress; the member
  // of a large tile needs more than 64 bytes beyond its input.
  TempDir dir;
  const uint8_t qvals[4] = {2, 12, 23, 37};
  std::mt19937 rng(5);
  std::vector<uint8_t> calls(2'000'000);
  for (auto& b : calls) b = static_cast<uint8_t>(qvals[rng() % 4] * 4 + rng() % 4);
  quenta_header_t hdr;
  // The record starts with placeholder values, so the checks below show that pscbcl_write_block
  // overwrote every field.
  hdr.tilerecs = {{1101, 9, 9, 9}};
  hdr.num_tile_records = 1;
  pscbcl_output_file f;
  f.path = dir.file("x.cbcl");
  f.fp.reset(fopen(f.path.c_str(), "wb"));
  pscbcl_write_block(calls.data(), calls.size(), &hdr, f, 1101, qvals);
  EXPECT_EQ(hdr.tilerecs[0].num_clusters, calls.size());
  // 2,000,000 calls pack two per byte into 1,000,000 bytes.
  EXPECT_EQ(hdr.tilerecs[0].uncompSize, calls.size() / 2);
  f.fp.reset();
  const std::string packed = Gunzip(ReadFile(f.path));
  // The file holds only this block, so its size must equal the recorded compressed size.
  EXPECT_EQ(ReadFile(f.path).size(), hdr.tilerecs[0].compSize);
  ASSERT_EQ(packed.size(), calls.size() / 2);
  std::vector<uint8_t> back(calls.size());
  uint8_t* end = nullptr;
  ASSERT_EQ(cbcl_nibble_expansion_onebuffer(qvals, calls.size(), back.data(), back.data() + back.size(),
                                            reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), 1, 1,
                                            1101, 1, true, &end),
            0);
  EXPECT_EQ(back, calls);
  // A quality outside the header's four values stops the packing.
  calls[777] = 30 * 4 + 1;
  try {
    pscbcl_write_block(calls.data(), calls.size(), &hdr, f, 1101, qvals);
    ADD_FAILURE() << "no error";
  } catch (const Assertion& e) {
    EXPECT_THAT(e.what(), HasSubstr(" -- qual < 4 -- "));
  }
}

}  // namespace
