// A small synthetic run folder for tests: RunInfo.xml, base-call files in
// one of the four layouts, filter files, positions and (block-gzip) bci
// files, all derived from a seed, plus the ground truth the loaders must
// reproduce.
//
// Base-call bytes use the qualities of kQualityScores (bin 0 scores 0 and
// is the no-call), so the same truth can be written as BCL, gzip BCL, CBCL
// and block-gzip. The encoders are exposed so that tests can build single
// files and damage them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/work_items.h"

namespace runfold_test {

// Scores of CBCL quality bins 0..3; bin 0 (score 0) is the no-call.
constexpr uint8_t kQualityScores[4] = {0, 12, 23, 37};

struct RunFolderSpec {
  BCLFileFormat layout = NonaggregatedUncompressedBCLFileFormat;
  BCLPositionFileFormat positionFormat = 1;  // 0 clocs, 1 locs, 2 s.locs, 3 per-lane locs
  int lanes = 1;
  int surfaces = 1;
  int swaths = 1;
  int tilesPerSwath = 2;
  // (cycles, index read) per read.
  std::vector<std::pair<int, bool>> reads = {{5, false}, {3, true}};
  // Clusters of tile k (in work-item order over the whole run) are
  // clusterCounts[k % size].
  std::vector<int> clusterCounts = {37, 20};
  uint32_t seed = 1;
  // CBCL: cycles from this one (1-based) on hold only passing clusters; 0
  // keeps every cycle unfiltered.
  int cbclFilteredFromCycle = 0;
  // Block-gzip: uncompressed bytes per gzip member.
  size_t bgzfMemberBytes = 1000;
};

struct GeneratedTile {
  WorkItem item;                     // lane, surface, swath, tile; numClusters from the bci for block-gzip
  std::vector<uint8_t> filter;       // one flag byte per cluster
  std::vector<std::pair<int32_t, int32_t>> positions;  // per cluster, as the position files encode them
  std::vector<std::vector<uint8_t>> calls;  // per cycle, one base-call byte per cluster
  std::vector<uint32_t> clocs;  // per cluster: bin << 16 | dx << 8 | dy, the clocs encoding of the position
};

struct GeneratedRun {
  std::string root;  // the run folder
  FlowCellInfo fc;   // layouts, directories, reads, dimensions, a sample per lane
  std::vector<GeneratedTile> tiles;  // work-item order
  // The lane's work items, in order.
  std::vector<WorkItem> LaneItems(int lane) const;
  // The truth of the tile with this item.
  const GeneratedTile& Tile(const WorkItem& wi) const;
};

// Writes the run folder below dir (dir/run) and returns its truth.
GeneratedRun GenerateRunFolder(const std::string& dir, const RunFolderSpec& desc);

// File encoders.
std::string EncodeBcl(const std::vector<uint8_t>& calls);
std::string Gzip(const std::string& data, int level = 1);
// Members of at most memberBytes input bytes each.
std::string BlockGzip(const std::string& data, size_t memberBytes);
std::string EncodeFilter(const std::vector<uint8_t>& flags);
std::string EncodeLocs(const std::vector<std::pair<int32_t, int32_t>>& positions);
std::string EncodeBci(const std::vector<std::pair<uint32_t, uint32_t>>& records);
// Packs base-call bytes (kQualityScores qualities) into CBCL nibbles.
std::string PackNibbles(const std::vector<uint8_t>& calls);
struct CbclTile {
  uint32_t tileNum;
  uint32_t numClusters;
  std::string block;  // gzip member
};
// A complete CBCL file: header (bins of kQualityScores) and blocks.
std::string EncodeCbcl(const std::vector<CbclTile>& tiles, bool nonPfExcluded);
// Just the header bytes of such a file.
std::string EncodeCbclHeader(const std::vector<CbclTile>& tiles, bool nonPfExcluded);
// RunInfo.xml text for the desc.
std::string RunInfoXml(const RunFolderSpec& desc);

}  // namespace runfold_test
