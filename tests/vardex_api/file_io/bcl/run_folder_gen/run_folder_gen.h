// A small synthetic run folder for tests: RunInfo.xml, base-call files in
// one of the four layouts, filter files, positions and (block-gzip) bci
// files, all derived from a seed, plus the ground truth the loaders must
// reproduce. Optionally the run carries samples: their index sequences are
// planted into chosen clusters (exact, with 1 or 2 mismatches, or as a
// hopped index pair), adapters are planted into genomic reads, and a
// sample sheet is written in the legacy or the sectioned (version 2)
// dialect.
//
// Base-call bytes use the qualities of kQualityScores (bin 0 scores 0 and
// is the no-call), so the same truth can be written as BCL, gzip BCL, CBCL
// and block-gzip. The encoders are exposed so that tests can build single
// files and damage them. File names and CBCL headers are written from the
// formats' own description here, never through the converter's path
// builders or header writer, so a conversion of a generated run also checks
// the names and headers the converter expects.
//
// Two ways to use it:
//   GenerateRunFolder(dir, desc)          truth + planting + files in one go;
//   MakeRun(dir, desc), edit the truth with PlantSequence / SetPassFilter,
//   then WriteRun(run, desc)              for hand-placed cases.
// Planting draws from its own random stream (seed-derived), so a shape
// without samples or adapters gives exactly the bytes it always gave.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

namespace runfold_test {

// Scores of CBCL quality bins 0..3; bin 0 (score 0) is the no-call.
constexpr uint8_t kQualityScores[4] = {0, 12, 23, 37};

// One sample-sheet row and the sample whose index is planted. lane 0 writes
// the row without a Lane cell: the sheet then has no Lane column (every row
// must use 0) and the sample belongs to every lane.
struct SampleDesc {
  std::string id;
  std::string index;   // index-1 sequence; empty when the row has none
  std::string index2;  // index-2 sequence; empty for single-index rows
  int lane = 0;
  std::string project;  // Sample_Project cell; the column is written when any sample has one
  // Cells of SampleSheetDesc::extraColumns, in that order.
  std::vector<std::string> extraCells;
};

// How clusters of every tile are given planted sequences. Each cluster
// draws one category: exact index of a random sample of its lane, that
// index with 1 or 2 substitutions (a substitute is another base, or a
// no-call one time in four), a hopped pair (index 1 of one sample with
// index 2 of another; dual-index lanes with two distinct pairs only), or
// nothing (its index cycles keep random bases). Shares are fractions of
// clusters; the rest is unplanted.
struct PlantDesc {
  double exactShare = 0.6;
  double oneMismatchShare = 0.1;
  double twoMismatchShare = 0.05;
  double hoppedShare = 0.05;
  // Cycle offset of the planted index inside index read 1 / 2 (for masks
  // such as N2I8 that skip leading cycles).
  int indexOffset1 = 0;
  int indexOffset2 = 0;
  // Adapter sequence per genomic read (first, second); empty plants none.
  // A planted adapter starts at a random position of the read (from
  // adapterOffset on) and runs to the read's end or the adapter's end;
  // no-calls already there stay.
  std::array<std::string, 2> adapters;
  double adapterShare = 0.3;
  int adapterOffset = 0;
};

// What was planted into one cluster (the bytes in `calls` are the truth;
// this only tells tests which cases a run covers).
struct PlantedCluster {
  int sample = -1;   // position in RunFolderDesc::samples of the planted index 1 (or only index)
  int sample2 = -1;  // position of the sample whose index 2 was planted (differs when hopped)
  int mismatches = 0;
  std::array<int, 2> adapterAt = {{-1, -1}};  // per genomic read, position in the read or -1
};

enum class SheetDialect { Legacy, V2 };

// The sample sheet of a generated run. Rows come from RunFolderDesc::samples.
struct SampleSheetDesc {
  SheetDialect dialect = SheetDialect::Legacy;
  // [Header] entries; version 2 always gets FileFormatVersion,2 first.
  std::vector<std::pair<std::string, std::string>> header;
  // [Settings] (legacy) or [Runfold_Settings] (version 2) entries. A
  // version-2 sheet needs at least one (SoftwareVersion is harmless).
  std::vector<std::pair<std::string, std::string>> settings;
  // Version 2: write [Reads] with the RunInfo.xml read lengths.
  bool writeReads = true;
  // Write the index column even when every sample's index is empty.
  bool indexColumn = false;
  // Per-sample columns after Lane, Sample_ID, Sample_Project, index, index2.
  std::vector<std::string> extraColumns;
};

struct RunFolderDesc {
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
  // One cluster in failOneIn fails the pass filter, one base call in
  // noCallOneIn is a no-call (0: never).
  uint32_t failOneIn = 4;
  uint32_t noCallOneIn = 20;
  // Samples whose indexes are planted (see PlantDesc) and that the sample
  // sheet lists; empty plants nothing.
  std::vector<SampleDesc> samples;
  PlantDesc plant;
  // Reads (1-based numbers) marked IsReverseComplement="Y" in RunInfo.xml;
  // an index planted into such a read is the reverse complement of the
  // sample's sequence, as the instrument reads it.
  std::vector<int> reverseComplementReads;
  // RunInfo.xml lists every tile (<Tiles>), which the tile filters need.
  bool runInfoTileList = false;
  // Five-digit tile names (TileNamingConvention "FiveDigit") with this many
  // sections per swath, numbered from 1, when above 0: tiles are walked
  // lane, surface, swath, section, tile, and files, CBCL tile records and
  // bci entries carry the five-digit numbers. RunInfo.xml gives the count as
  // SectionPerLane.
  int sections = 0;
  // BaseCalls/config.xml lists every tile of every lane (four-digit numbers)
  // in walk order.
  bool configXml = false;
  // Written as run/SampleSheet.csv when set.
  bool writeSampleSheet = false;
  SampleSheetDesc sheet;
};

struct GeneratedTile {
  WorkItem item;                     // lane, surface, swath, tile; numClusters from the bci for block-gzip
  std::vector<uint8_t> filter;       // one flag byte per cluster
  std::vector<std::pair<int32_t, int32_t>> positions;  // per cluster, as the position files encode them
  std::vector<std::vector<uint8_t>> calls;  // per cycle, one base-call byte per cluster
  std::vector<uint32_t> clocs;  // per cluster: bin << 16 | dx << 8 | dy, the clocs encoding of the position
  std::vector<PlantedCluster> planted;  // per cluster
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
GeneratedRun GenerateRunFolder(const std::string& dir, const RunFolderDesc& desc);
// The truth of that run folder (planting included), nothing written.
GeneratedRun MakeRun(const std::string& dir, const RunFolderDesc& desc);
// Writes the files of a run made by MakeRun (possibly edited since) and,
// when desc.writeSampleSheet is set, its sample sheet.
void WriteRun(const GeneratedRun& run, const RunFolderDesc& desc);

// Overwrites the calls of one cluster from run cycle firstCycle (1-based)
// on with letters A, C, G, T or N (N is the no-call). A written base keeps
// the call's quality, or takes the top bin where the call was a no-call;
// with keepNoCalls, no-calls stay as they are.
void PlantSequence(GeneratedTile& tile, int cluster, int firstCycle, const std::string& letters,
                   bool keepNoCalls = false);
// Sets a cluster's pass-filter flag (1 passes, 0 fails).
void SetPassFilter(GeneratedTile& tile, int cluster, bool pass);
// First run cycle (1-based) of read `read` (position in desc.reads).
int ReadFirstCycle(const RunFolderDesc& desc, size_t read);

// Reverse complement over A, C, G, T (N stays N).
std::string ReverseComplement(const std::string& letters);
// Sample sheet text for desc.samples in desc.sheet's dialect.
std::string SampleSheetText(const RunFolderDesc& desc);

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
// The tiles of a file EncodeCbcl wrote (blocks cut by the recorded sizes),
// for tests that rewrite one; throws std::invalid_argument on other bytes.
std::vector<CbclTile> DecodeCbcl(const std::string& file, bool* nonPfExcluded);
// RunInfo.xml text for the desc.
std::string RunInfoXml(const RunFolderDesc& desc);
// config.xml text listing the tiles of every lane of the desc.
std::string ConfigXml(const RunFolderDesc& desc);
// The tile's number as RunInfo.xml and the read names give it: four digits,
// or five with a section.
int TileNumber(const WorkItem& item);

}  // namespace runfold_test
