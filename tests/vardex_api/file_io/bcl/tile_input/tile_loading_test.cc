// The tile preloader over generated run folders in the per-tile layouts:
// loaded tiles equal the generator's truth byte for byte, every order number
// arrives once and the closing element once; missing and corrupt input.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <system_error>

#include "infra/util/vardex_exception.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/tile_input/tile_loader_harness.h"
#include "vardex_api/file_io/io_file_reader.h"

namespace runfold_test {
namespace {

// Unlike the cutter test's Row, this one assumes the row exists. It is only used on tiles that
// have rows.
std::vector<uint8_t> Row(const tile_data_t& d, int c) {
  const uint8_t* r = d.cycleRows.row(c);
  return std::vector<uint8_t>(r, r + d.rowBytes[static_cast<size_t>(c)]);
}

// Keeps the entries whose filter byte has bit 0 set. For example, filter {1, 0, 3} over row {a, b,
// c} gives {a, c}.
std::vector<uint8_t> Passing(const GeneratedTile& t, const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < row.size(); ++i)
    if (t.filter[i] & 1) out.push_back(row[i]);
  return out;
}

cluster_positions PassingPositions(const GeneratedTile& t) {
  cluster_positions out;
  for (size_t i = 0; i < t.positions.size(); ++i)
    if (t.filter[i] & 1) out.push_back(t.positions[i]);
  return out;
}

// What a loaded row of cycle c must hold.
std::vector<uint8_t> ExpectedRow(BCLFileFormat layout, const GeneratedTile& t, int c) {
  const auto& calls = t.calls[static_cast<size_t>(c)];
  if (layout == CbclBCLFileFormat) return Passing(t, calls);
  if (layout == AggregatedBgzfBCLFileFormat) return calls;
  const std::string bcl = EncodeBcl(calls);
  return std::vector<uint8_t>(bcl.begin(), bcl.end());
}

// Every order number 0 to n-1 must arrive exactly once with the work item the lane lists at that
// position. The closing element must arrive once, and no cycle may be flagged missing.
void ExpectLaneMatches(const GeneratedRun& run, const LoadedLane& lane, int laneNumber) {
  const std::vector<WorkItem> items = run.LaneItems(laneNumber);
  EXPECT_EQ(lane.closingElements, 1);
  EXPECT_EQ(lane.duplicates, 0);
  ASSERT_EQ(lane.tiles.size(), items.size());
  for (size_t o = 0; o < items.size(); ++o) {
    ASSERT_TRUE(lane.tiles.count(static_cast<int64_t>(o))) << "order " << o;
    const LoadedTile& lt = lane.tiles.at(static_cast<int64_t>(o));
    EXPECT_EQ(lt.item, items[o]);
    const GeneratedTile& t = run.Tile(lt.item);
    const tile_data_t& d = *lt.data;
    // The loading's scratch memory is given back before the tile is handed on.
    EXPECT_EQ(d.scratchRows.data, nullptr) << "tile " << o;
    EXPECT_EQ(d.filterData, t.filter);
    const BCLFileFormat layout = run.fc.bclFileFormat;
    // Positions are filtered to passing clusters only for CBCL with position format 2. Every other
    // combination keeps all of the tile's positions.
    if (layout == CbclBCLFileFormat && run.fc.positionFileFormat == 2)
      EXPECT_EQ(d.iclocs, PassingPositions(t));
    else
      EXPECT_EQ(d.iclocs, t.positions);
    for (int c = 0; c < run.fc.NumCycles(); ++c) {
      EXPECT_EQ(d.missingCycles[static_cast<size_t>(c)], 0) << "cycle " << c + 1;
      EXPECT_EQ(Row(d, c), ExpectedRow(layout, t, c)) << "tile " << o << " cycle " << c + 1;
    }
  }
}

// filteredFrom feeds cbclFilteredFromCycle, and clusters lists one count per tile in generation
// order.
struct LayoutCase {
  const char* name;
  BCLFileFormat layout;
  BCLPositionFileFormat positions;
  int filteredFrom;
  std::vector<int> clusters;
};

// Each case builds two lanes with two surfaces of three tiles. Several cluster lists include an
// empty or a one-cluster tile. Block-gzip runs go through the cutter and the rest through the
// preloader, as the conversion routes them.
TEST(TileLoading, EveryLayoutMatchesTheGenerator) {
  const LayoutCase cases[] = {
      {"bcl+locs", NonaggregatedUncompressedBCLFileFormat, 1, 0, {37, 20, 1}},
      {"bcl.gz+clocs", NonaggregatedCompressedBCLFileFormat, 0, 0, {37, 0, 5001}},
      {"cbcl unfiltered+s.locs", CbclBCLFileFormat, 2, 0, {33}},
      {"cbcl filtered from 3+locs", CbclBCLFileFormat, 1, 3, {37, 20, 7}},
      {"bgzf+lane locs", AggregatedBgzfBCLFileFormat, 3, 0, {37, 20, 3000}},
      {"bgzf+s.locs", AggregatedBgzfBCLFileFormat, 2, 0, {400}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunFolderDesc desc;
    desc.layout = c.layout;
    desc.positionFormat = c.positions;
    desc.cbclFilteredFromCycle = c.filteredFrom;
    desc.clusterCounts = c.clusters;
    desc.surfaces = 2;
    desc.tilesPerSwath = 3;
    desc.lanes = 2;
    desc.bgzfMemberBytes = 777;
    const GeneratedRun run = GenerateRunFolder(dir.path(), desc);
    const BCLConversionSettings settings = DefaultSettings();
    for (int lane = 1; lane <= 2; ++lane) {
      const LoadedLane loaded = c.layout == AggregatedBgzfBCLFileFormat ? LoadLaneCut(run, settings, lane)
                                                                        : LoadLanePreloaded(run, settings, lane);
      ExpectLaneMatches(run, loaded, lane);
    }
  }
}

TEST(TileLoading, OneSetupThreadAndOneParallelTile) {
  TempDir dir;
  RunFolderDesc desc;
  desc.layout = NonaggregatedCompressedBCLFileFormat;
  desc.tilesPerSwath = 5;
  const GeneratedRun run = GenerateRunFolder(dir.path(), desc);
  // One set-up thread and a tile queue of one is the narrowest pipeline; it must still deliver
  // every tile in order.
  ExpectLaneMatches(run, LoadLanePreloaded(run, DefaultSettings(), 1, 1, 1), 1);
}

// Block-gzip tiles equal the per-tile tiles of the same data.
TEST(TileLoading, BlockGzipEqualsPerTileInput) {
  TempDir a, b;
  RunFolderDesc desc;
  desc.clusterCounts = {50, 1, 260};
  desc.tilesPerSwath = 3;
  desc.layout = NonaggregatedUncompressedBCLFileFormat;
  const GeneratedRun perTile = GenerateRunFolder(a.path(), desc);
  desc.layout = AggregatedBgzfBCLFileFormat;
  desc.positionFormat = 3;
  desc.bgzfMemberBytes = 100;
  const GeneratedRun lane = GenerateRunFolder(b.path(), desc);
  // Both folders come from the same description and differ only in layout and position format.
  // Each tile must therefore carry the same filter, positions and calls.
  const LoadedLane x = LoadLanePreloaded(perTile, DefaultSettings(), 1);
  const LoadedLane y = LoadLaneCut(lane, DefaultSettings(), 1);
  ASSERT_EQ(x.tiles.size(), y.tiles.size());
  for (const auto& [order, tile] : x.tiles) {
    const tile_data_t& p = *tile.data;
    const tile_data_t& q = *y.tiles.at(order).data;
    EXPECT_EQ(p.filterData, q.filterData);
    EXPECT_EQ(p.iclocs, q.iclocs);
    for (int c = 0; c < perTile.fc.NumCycles(); ++c) {
      // Per-tile rows hold the encoded BCL, whose first four bytes the block-gzip rows lack. Those
      // bytes are skipped before comparing.
      std::vector<uint8_t> withHeader = Row(p, c);
      EXPECT_EQ(std::vector<uint8_t>(withHeader.begin() + 4, withHeader.end()), Row(q, c));
    }
  }
}

GeneratedRun SmallRun(const TempDir& dir, BCLFileFormat layout, int filteredFrom = 0) {
  RunFolderDesc desc;
  desc.layout = layout;
  desc.cbclFilteredFromCycle = filteredFrom;
  desc.tilesPerSwath = 2;
  return GenerateRunFolder(dir.path(), desc);
}

// The cycle is 1-based. The paths cover cycles 1 to N of the tile's surface, so index cycle - 1
// picks the file.
std::string CyclePath(const GeneratedRun& run, const WorkItem& wi, int cycle) {
  std::vector<std::string> paths;
  GenerateBCLFilePaths(run.fc.baseCallsDir, run.fc.bclFileFormat, bcl_lane_folder(wi.lane).c_str(),
                       bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile).c_str(), 1, run.fc.NumCycles(), wi.top,
                       paths);
  return paths[static_cast<size_t>(cycle - 1)];
}

// The row is read for cycleRows.rowLength bytes, not rowBytes, so the whole row reserved for the
// cycle is checked to be zero.
void ExpectZeroRow(const tile_data_t& d, int c) {
  EXPECT_EQ(d.missingCycles[static_cast<size_t>(c)], 1) << "cycle " << c + 1;
  const uint8_t* r = d.cycleRows.row(c);
  for (int32_t i = 0; i < d.cycleRows.rowLength; ++i) ASSERT_EQ(r[i], 0) << "cycle " << c + 1;
}

// Damaged cycles become no-calls with the policy's warning; the other cycles
// and tiles load normally.
TEST(TileLoading, MissingAndCorruptCyclesAreNoCalls) {
  struct Case {
    const char* name;
    BCLFileFormat layout;
    int filteredFrom;
    // The warning has '%' where the damaged file's path goes; it is substituted before searching
    // stderr.
    std::function<void(const std::string&)> damage;  // applied to cycle 2 of tile 2 (or its CBCL file)
    const char* warning;
  } cases[] = {
      {"missing bcl", 0, 0, [](const std::string& p) { boost::filesystem::remove(p); },
       "WARNING: Missing bcl file '%': no-calls used for missing cycle within the tile\n"},
      {"bcl one byte longer", 0, 0, [](const std::string& p) { WriteFile(p, ReadFile(p) + "x"); },
       "WARNING: Missing or corrupt bcl file '%': no-calls used for missing cycle within the tile\n"},
      {"bcl count disagrees with filter", 0, 0,
       [](const std::string& p) {
         std::string s = ReadFile(p);
         s[0] = static_cast<char>(s[0] + 1);
         WriteFile(p, s);
       },
       "WARNING: Missing or corrupt bcl file '%'"},
      {"gzip garbage", 1, 0, [](const std::string& p) { WriteFile(p, "not a gzip member at all"); },
       "WARNING: Corrupt bcl file '%': no-calls used for missing cycle within the tile\n"},
      {"gzip count disagrees", 1, 0,
       [](const std::string& p) { WriteFile(p, Gzip(EncodeBcl(std::vector<uint8_t>(3, 5)))); },
       "WARNING: Corrupt bcl file '%'"},
      {"missing cbcl", 3, 0, [](const std::string& p) { boost::filesystem::remove(p); },
       "WARNING: Missing cbcl file '%': no-calls used for missing cycle across the lane+surface\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const GeneratedRun run = SmallRun(dir, c.layout, c.filteredFrom);
    const std::vector<WorkItem> items = run.LaneItems(1);
    const std::string path = CyclePath(run, items[1], 2);
    c.damage(path);
    testing::internal::CaptureStderr();
    const LoadedLane lane = LoadLanePreloaded(run, DefaultSettings(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string warning = c.warning;
    // Only the first '%' is replaced, and each warning has exactly one.
    warning.replace(warning.find('%'), 1, path);
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    ASSERT_EQ(lane.tiles.size(), 2u);
    const tile_data_t& damaged = *lane.tiles.at(1).data;
    ExpectZeroRow(damaged, 1);
    if (c.layout == CbclBCLFileFormat) ExpectZeroRow(*lane.tiles.at(0).data, 1);  // one file for the surface
    // Cycles 1 and 3 of the damaged tile still load as the generator wrote them.
    for (int cyc : {0, 2}) EXPECT_EQ(Row(damaged, cyc), ExpectedRow(c.layout, run.Tile(items[1]), cyc));
  }
}

TEST(TileLoading, CorruptCbclBlockIsReportedPerTile) {
  TempDir dir;
  const GeneratedRun run = SmallRun(dir, CbclBCLFileFormat);
  const std::vector<WorkItem> items = run.LaneItems(1);
  // Rewrite cycle 1 with tile 2's block one call short.
  const GeneratedTile& t0 = run.Tile(items[0]);
  const GeneratedTile& t1 = run.Tile(items[1]);
  // Tile 2's cycle-1 block is declared and packed with its last two calls dropped. Tile 1's block
  // is intact, so only tile 2's row must be zeros.
  std::vector<uint8_t> shortCalls(t1.calls[0].begin(), t1.calls[0].end() - 2);
  WriteFile(CyclePath(run, items[0], 1),
            EncodeCbcl({CbclTile{1101, static_cast<uint32_t>(t0.calls[0].size()), Gzip(PackNibbles(t0.calls[0]))},
                        CbclTile{1102, static_cast<uint32_t>(shortCalls.size()), Gzip(PackNibbles(shortCalls))}},
                       false));
  testing::internal::CaptureStderr();
  const LoadedLane lane = LoadLanePreloaded(run, DefaultSettings(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Corruption is at lane 1, surface 1, tile 1102, cycle 1: no-calls used for this "
                     "tile-cycle-surface\n"),
            std::string::npos)
      << err;
  ExpectZeroRow(*lane.tiles.at(1).data, 0);
  EXPECT_EQ(Row(*lane.tiles.at(0).data, 0), ExpectedRow(CbclBCLFileFormat, t0, 0));
}

TEST(TileLoading, MissingFilterAndAllCyclesMissing) {
  TempDir dir;
  const GeneratedRun run = SmallRun(dir, NonaggregatedUncompressedBCLFileFormat);
  const std::vector<WorkItem> items = run.LaneItems(1);
  // Tile 1 loses its filter file, and tile 2 loses every cycle file.
  boost::filesystem::remove(run.fc.baseCallsDir + "L001/s_1_1101.filter");
  for (int c = 1; c <= run.fc.NumCycles(); ++c) boost::filesystem::remove(CyclePath(run, items[1], c));
  testing::internal::CaptureStderr();
  const LoadedLane lane = LoadLanePreloaded(run, DefaultSettings(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Missing filter file '" + run.fc.baseCallsDir +
                     "L001/s_1_1101.filter': tile will be skipped\n"),
            std::string::npos);
  EXPECT_EQ(lane.closingElements, 1);
  ASSERT_EQ(lane.tiles.size(), 2u);
  const tile_data_t& noFilter = *lane.tiles.at(0).data;
  // A tile without a filter is still handed on, so the lane count stays whole. It has no filter
  // data, positions or rows.
  EXPECT_TRUE(noFilter.filterData.empty());
  EXPECT_TRUE(noFilter.iclocs.empty());
  EXPECT_EQ(noFilter.cycleRows.data, nullptr);
  const tile_data_t& allMissing = *lane.tiles.at(1).data;
  // Tile 2 keeps its filter, but all its cycles read as no-calls.
  EXPECT_EQ(allMissing.filterData, run.Tile(items[1]).filter);
  for (int c = 0; c < run.fc.NumCycles(); ++c) ExpectZeroRow(allMissing, c);
}

// A gzip BCL that does not compress (stored blocks) is longer than its
// content: its row is sized from the file, so it loads normally.
TEST(TileLoading, IncompressibleGzipBclLoads) {
  TempDir dir;
  RunFolderDesc desc;
  desc.layout = NonaggregatedCompressedBCLFileFormat;
  desc.clusterCounts = {70000};
  desc.tilesPerSwath = 1;
  const GeneratedRun run = GenerateRunFolder(dir.path(), desc);
  const WorkItem wi = run.LaneItems(1)[0];
  const std::string path = CyclePath(run, wi, 1);
  // Level 0 writes stored blocks. The assertion makes sure the file is indeed larger than the
  // 70000 calls, so the row really has to be sized from the file.
  const std::string stored = Gzip(EncodeBcl(run.Tile(wi).calls[0]), 0);
  ASSERT_GT(stored.size(), 70000u + 24);
  WriteFile(path, stored);
  ExpectLaneMatches(run, LoadLanePreloaded(run, DefaultSettings(), 1), 1);
}

// Strict mode: the stop raised on a loading thread is kept for the driver
// (the first one, handed to the error handler once) instead of ending the
// process there, and the lane still drains with the cycle as no-calls.
TEST(TileLoading, StrictModeKeepsTheErrorOfAMissingCycle) {
  TempDir dir;
  const GeneratedRun run = SmallRun(dir, NonaggregatedUncompressedBCLFileFormat);
  const WorkItem first = run.LaneItems(1)[0];
  boost::filesystem::remove(CyclePath(run, first, 2));
  BCLConversionSettings strict = DefaultSettings();
  strict.strictMode = true;
  std::atomic<int> handled{0};
  std::exception_ptr error;
  // Both the handler count and the kept error are checked. The handler runs once, the lane still
  // delivers every tile and the closing element, and the error is kept rather than thrown.
  const LoadedLane lane = LoadLanePreloaded(run, strict, 1, 2, 2, &error, [&handled] { ++handled; });
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(lane.tiles.size(), run.LaneItems(1).size());
  EXPECT_EQ(lane.closingElements, 1);
  for (const auto& t : lane.tiles) {
    if (t.second.item == first) {
      EXPECT_EQ(t.second.data->missingCycles[1], 1);
    }
  }
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const VardexException& e) {
    // The kept exception is a VardexException whose text names missing_files.cc.
    EXPECT_NE(std::string(e.what()).find("missing_files.cc"), std::string::npos) << e.what();
  }
}

// A CBCL tile whose filter file lists one cluster more or fewer than the
// tile (and the shared s.locs) has: the filter file is the one named.
TEST(TileLoading, AFilterFileOfTheWrongLengthIsNamedInStrictMode) {
  for (const int delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    TempDir dir;
    RunFolderDesc desc;
    desc.layout = CbclBCLFileFormat;
    desc.positionFormat = 2;
    desc.clusterCounts = {33};
    desc.tilesPerSwath = 2;
    const GeneratedRun run = GenerateRunFolder(dir.path(), desc);
    const WorkItem wi = run.LaneItems(1)[1];
    const std::string filter =
        run.fc.baseCallsDir + bcl_lane_folder(wi.lane) + bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile) + "filter";
    std::string image = ReadFile(filter);
    // For delta -1 the count becomes 32, and the file is cut to 44 bytes. The first 12 bytes are
    // kept, the new count goes at byte 8, and any added cluster is padded with 1, which is a
    // passing value.
    const uint32_t count = 33 + delta;
    image.resize(12 + count, '\1');
    std::memcpy(&image[8], &count, 4);
    WriteFile(filter, image);
    BCLConversionSettings strict = DefaultSettings();
    strict.strictMode = true;
    std::exception_ptr error;
    testing::internal::CaptureStderr();
    (void)LoadLanePreloaded(run, strict, 1, 1, 1, &error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(error);
    EXPECT_NE(err.find("Filter file is corrupt '" + filter + "': aborting operation (strict mode enabled)"),
              std::string::npos)
        << err;
    // The report must name the filter file, not the shared positions file that disagrees with it
    // too.
    EXPECT_EQ(err.find("s.locs"), std::string::npos) << err;
  }
}

// Once the run has failed, tiles start no further reads: the failing tile's
// cycles are left out, and the tiles set up after it are handed on without
// data.
TEST(TileLoading, NoReadsAfterTheRunFailed) {
  TempDir dir;
  const GeneratedRun run = SmallRun(dir, NonaggregatedUncompressedBCLFileFormat);
  const std::vector<WorkItem> items = run.LaneItems(1);
  ASSERT_GE(items.size(), 2u);
  boost::filesystem::remove(CyclePath(run, items[0], 2));
  BCLConversionSettings strict = DefaultSettings();
  strict.strictMode = true;
  std::exception_ptr error;
  // One set-up thread and a queue of one make tile 1 fail before the later tiles are set up.
  const LoadedLane lane = LoadLanePreloaded(run, strict, 1, 1, 1, &error);
  ASSERT_TRUE(error);
  ASSERT_EQ(lane.tiles.size(), items.size());
  EXPECT_EQ(lane.closingElements, 1);
  for (const auto& t : lane.tiles) {
    const tile_data_t& d = *t.second.data;
    if (t.second.item == items[0]) {
      ASSERT_EQ(d.missingCycles.size(), static_cast<size_t>(run.fc.NumCycles()));
      // The failing tile has every cycle zeroed, not just cycle 2, because no further reads start
      // once the run has failed.
      for (int c = 0; c < run.fc.NumCycles(); ++c) ExpectZeroRow(d, c);
    } else {
      // Tiles after the failure arrive with no filter and no rows.
      EXPECT_TRUE(d.filterData.empty()) << "tile " << t.first;
      EXPECT_EQ(d.cycleRows.data, nullptr) << "tile " << t.first;
    }
  }
}

// A cycle reader that cannot start for lack of a thread or of memory says
// nothing about the file: the run fails with the start's error (without
// strict mode too), and no cycle is reported as missing.
void FailReaderStartForLackOfThreads() {
  // The two start failures differ only in the error they raise. Their texts, "Resource temporarily
  // unavailable" and "Cannot allocate memory", are the reasons the run error must carry.
  throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
}
void FailReaderStartForLackOfMemory() { throw std::bad_alloc(); }

TEST(TileLoading, AReaderThatCannotStartFailsTheRun) {
  struct Case {
    const char* name;
    BCLFileFormat layout;
    void (*hook)();
    const char* reason;
  } cases[] = {
      {"bcl, no thread", NonaggregatedUncompressedBCLFileFormat, FailReaderStartForLackOfThreads,
       "Resource temporarily unavailable"},
      {"gzip bcl, no memory", 1, FailReaderStartForLackOfMemory, "Cannot allocate memory"},
      {"cbcl, no thread", CbclBCLFileFormat, FailReaderStartForLackOfThreads, "Resource temporarily unavailable"},
      {"block gzip, no memory", AggregatedBgzfBCLFileFormat, FailReaderStartForLackOfMemory,
       "Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const GeneratedRun run = SmallRun(dir, c.layout);
    // The hook is cleared by a destructor, so an ASSERT leaving the loop early cannot carry it
    // into other tests.
    struct Hook {
      explicit Hook(void (*h)()) { IoFileReader::SetStartHookForTesting(h); }
      ~Hook() { IoFileReader::SetStartHookForTesting(nullptr); }
    } hook(c.hook);
    std::exception_ptr error;
    testing::internal::CaptureStderr();
    // The cutter runs in the calling thread, so its error is caught here. The preloader keeps its
    // error and hands it out through the pointer.
    if (c.layout == AggregatedBgzfBCLFileFormat) {
      try {
        (void)LoadLaneCut(run, DefaultSettings(), 1);
      } catch (...) {
        error = std::current_exception();
      }
    } else {
      (void)LoadLanePreloaded(run, DefaultSettings(), 1, 2, 2, &error);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // A failed start says nothing about the file, so no cycle may be turned into no-calls.
    EXPECT_EQ(err.find("no-calls used"), std::string::npos) << err;
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const ReaderStartError& e) {
      EXPECT_NE(std::string(e.what()).find("Could not start reading " + run.fc.baseCallsDir), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      // Any other exception type counts as a failure, even if its text matches.
      ADD_FAILURE() << "not a start failure: " << e.what();
    }
  }
}

}  // namespace
}  // namespace runfold_test
