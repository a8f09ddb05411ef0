// FlowCellInfo: the one description of the run being converted. It holds
// what RunInfo.xml says (identity, flow-cell layout, tile naming and list,
// the reads), what the run folder holds (input layouts, directories, the
// tile selection of config.xml) and what the sample sheet says (per lane:
// samples, their numbers, projects and indexes; the settings groups).
//
// Ownership and life: the entry creates one empty record; the RunInfo.xml
// and config.xml readers, the sample-sheet loader and the run-folder set-up
// fill it on the main thread. After the set-up nobody changes it: the
// conversion copies it, and every thread only reads its copy, so it has no
// lock. Copies are deep, except adapterLocators (see BCLSampleSettingsGroup).
//
// Lane tables (every member named ...ByLane) are indexed by the lane number
// itself; entry 0 stands for no lane and holds nothing. Within a lane the
// per-sample lists run in parallel: position i of each list belongs to the
// lane's i-th sample. A lane beyond a table's end, or with an empty list, has
// no samples: read lane tables through LaneEntry() or after
// SizeLaneTables(), never by raw index with a lane taken from outside.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/read_info.h"

class AdapterLocatorWithIndels;

// Layout of the base-call files. The layout types stay integers (values
// also come from tests and tools); code names them by these constants.
using BCLFileFormat = int32_t;
enum : int32_t {
  UndetectedBCLFileFormat = -1,                // no base-call file found (yet)
  NonaggregatedUncompressedBCLFileFormat = 0,  // one .bcl file per tile and cycle
  NonaggregatedCompressedBCLFileFormat = 1,    // one .bcl.gz file per tile and cycle
  AggregatedBgzfBCLFileFormat = 2,             // one block-gzip file per lane and cycle, .bci index per lane
  CbclBCLFileFormat = 3,                       // CBCL files, many tiles of one cycle and surface
};
// Layout of the cluster-position files.
using BCLPositionFileFormat = int32_t;
enum : int32_t {
  UndetectedPositionFileFormat = -1,
  ClocsPerTilePositionFileFormat = 0,  // <tile prefix>clocs, binned, one per tile
  LocsPerTilePositionFileFormat = 1,   // <tile prefix>locs, one per tile
  SingleLocsPositionFileFormat = 2,    // s.locs, one for the run: every tile has the same positions
  LocsPerLanePositionFileFormat = 3,   // s_<lane>.locs, one per lane
};
// Layout of the pass-filter files.
using BCLFilterFileFormat = int32_t;
enum : int32_t {
  UndetectedFilterFileFormat = -1,
  PerTileFilterFileFormat = 0,  // <tile prefix>filter
  PerLaneFilterFileFormat = 1,  // s_<lane>.filter with an s_<lane>.bci tile index
};

// The settings one group of samples shares. A new group is all zero, empty
// and false. adapterLocators are not owned: a copied group points at the
// same locators, which live until the process ends.
struct BCLSampleSettingsGroup {
  std::string overrideCycles;         // the group's OverrideCycles text; empty when none
  int32_t barcodeMismatchesIndex1 = 0;
  int32_t barcodeMismatchesIndex2 = 0;
  // Adapter sequences per read: [0] from AdapterRead1, [1] from AdapterRead2.
  // The sample-sheet set-up may turn each text in place into base codes
  // (A 0, C 1, G 2, T 3, anything else 200).
  std::vector<std::vector<std::string>> adapters;
  float adapterStringency = 0.0f;
  bool trimAdapters = false;          // AdapterBehavior: true trims, false masks
  int32_t minTrimmedReadLength = 0;
  int32_t maskShortReadsLength = 0;
  std::vector<ReadInfo> groupReadInfos;  // the run's reads with the group's OverrideCycles applied
  std::vector<umi_range_t> umiRanges;
  std::vector<std::vector<AdapterLocatorWithIndels*>> adapterLocators;  // per read, per adapter
};

struct FlowCellInfo {
  std::string intensitiesDir;  // run folder + "/Data/Intensities/"
  std::string baseCallsDir;    // run folder + "/Data/Intensities/BaseCalls/"
  std::string instrument;      // RunInfo.xml Instrument
  int32_t runNumber = 0;       // RunInfo.xml Run Number attribute
  bool bclCompressed = false;  // false only for uncompressed per-tile .bcl input
  std::string flowcell;        // RunInfo.xml Flowcell
  BCLFileFormat bclFileFormat = NonaggregatedUncompressedBCLFileFormat;
  BCLPositionFileFormat positionFileFormat = ClocsPerTilePositionFileFormat;
  BCLFilterFileFormat filterFileFormat = PerTileFilterFileFormat;
  // One group per distinct combination of per-sample settings; a group's
  // number is its position. Groups are only ever appended.
  std::deque<BCLSampleSettingsGroup> settingsGroups;
  // Per lane: [0] is the group of the lane's Undetermined entry (0),
  // [i + 1] the group of the lane's i-th sample.
  std::vector<std::vector<int>> sampleSettingsGroupByLane;
  std::vector<ReadInfo> readInfos;  // the run's reads in RunInfo.xml order
  // Per lane: each column of the sample sheet's data section by name ("Lane",
  // "Sample_ID", "Sample_Project", "index", "index2" when the header matches
  // one of these regardless of case, else the header as written), with the
  // values of the lane's rows in row order.
  std::vector<std::map<std::string, std::vector<std::string>>> dataColumnsByLane;
  // Per lane, per sample: the sample's S number (its 1-based order among the
  // distinct Sample_IDs of the sheet), the number in its output file names.
  std::vector<std::vector<int>> sampleNumbersByLane;
  std::vector<std::vector<std::string>> sampleIDsByLane;
  std::vector<std::vector<std::string>> sampleProjectsByLane;   // empty per lane without Sample_Project
  std::vector<std::vector<std::string>> sampleBarcodesByLane1;  // index
  std::vector<std::vector<std::string>> sampleBarcodesByLane2;  // index2; empty per lane for single-index sheets
  std::vector<std::vector<uint16_t>> sampleReadGroupsByLane;    // only filled in map/align mode
  std::vector<std::string> runInfoTiles;  // "1_1101"-style names from RunInfo.xml, document order
  // config.xml tile selection: position = the lane's Index; per lane the tile
  // numbers (surface*1000 + swath*100 + tile) in file order.
  std::vector<std::vector<int>> configTilesByLane;
  int32_t maxSampleLane = 0;   // highest lane holding a sample
  int32_t laneCount = 0;
  int32_t surfaceCount = 0;
  int32_t swathCount = 0;
  int32_t tileCount = 0;       // tiles per swath
  int32_t sectionPerLane = 0;  // -2 when RunInfo.xml has none
  int32_t lanePerSection = 0;  // -2 when RunInfo.xml has none
  bool fiveDigitTiles = false; // TileNamingConvention "FiveDigit"
  bool noLaneColumn = false;   // the data section has no Lane column

  // endCycle of the last read: the run's cycle count; 0 without reads.
  [[nodiscard]] int NumCycles() const;
  [[nodiscard]] int NumIndexReads() const;
  [[nodiscard]] int NumNonIndexReads() const;
  // Length of sampleIDsByLane[lane]; 0 for a lane below 0 or beyond the table.
  [[nodiscard]] int NumSamplesForLane(int lane) const;
  // lane >= 1: NumSamplesForLane(lane); lane < 1: the sum over lanes 1 to
  // maxSampleLane.
  [[nodiscard]] int TotalNumSamples(int lane) const;
  // lane >= 1: NumSamplesForLane(lane); lane < 1: the largest over lanes 1
  // to maxSampleLane, never below 0.
  [[nodiscard]] int LargestNumSamplesPerLane(int lane) const;
  // True when some lane lists two equal Sample_IDs next to each other.
  [[nodiscard]] bool SampleIDDuplicationExists() const;
  // isIndexRead of the first read holding the cycle; an assertion failure
  // when no read holds it.
  [[nodiscard]] bool IsIndexCycle(int cycle) const;

  // Grows every lane table to at least laneCount + 1 and maxSampleLane + 1
  // lane entries (new entries empty; new sampleSettingsGroupByLane entries
  // hold the single Undetermined group 0), so that any lane of the run can
  // be indexed. Existing entries are kept.
  void SizeLaneTables();
};

// Entry `lane` of a lane table, or an empty list when the lane lies outside
// the table: lanes without samples never read past a table's end.
template <typename T>
const std::vector<T>& LaneEntry(const std::vector<std::vector<T>>& table, int lane) {
  static const std::vector<T> kEmpty;
  if (lane < 0 || static_cast<size_t>(lane) >= table.size()) return kEmpty;
  return table[static_cast<size_t>(lane)];
}

// The number of the settings group that holds exactly these values,
// appending a new group when none does. The argument order is fixed: the
// stringency (float) comes before the trim flag (bool).
[[nodiscard]] int settingsgroup_for_settings(FlowCellInfo* fc, const char* overrideCycles, int barcodeMismatchesIndex1,
                                             int barcodeMismatchesIndex2,
                                             const std::vector<std::vector<std::string>>& adapters,
                                             float adapterStringency, bool trimAdapters);
// A call with the trim flag and the stringency swapped would convert both
// silently; this overload turns that mistake into a compile error.
int settingsgroup_for_settings(FlowCellInfo* fc, const char* overrideCycles, int barcodeMismatchesIndex1,
                               int barcodeMismatchesIndex2, const std::vector<std::vector<std::string>>& adapters,
                               bool trimAdapters, float adapterStringency) = delete;
