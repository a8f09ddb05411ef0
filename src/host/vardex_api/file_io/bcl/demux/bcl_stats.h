// Conversion statistics: what every conversion thread counts while it writes
// records, per lane and sample.
//
// Ownership and threads: one bcl_stats_t per conversion thread and one per
// worker. A record is written by one thread at a time; merges
// (bclstats_accumulate) run on the thread that owns the target after the
// source's thread has finished its tile or run. No locks, no atomics: the
// per-thread records are merged after the join.
//
// Layout: lane_stats[l - 1] is lane l; sample_stats[0] is Undetermined and
// sample_stats[k] the lane's k-th sample. Reads are counted for the tile being
// converted and booked under the tile number by update_bytile_bclstats.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "infra/public/flat_hash.h"
#include "vardex_api/file_io/bcl/run_records/read_info.h"

struct BCLConversionSettings;
struct FlowCellInfo;

struct quality_metrics_t {
  uint64_t yield = 0;            // bases written
  uint64_t yieldQ30 = 0;         // of those, bases with quality 30 or more
  uint64_t qualityScoreSum = 0;  // sum of the quality scores
  uint64_t lastCyclesQ30 = 0;    // Q30 bases among the last (at most 10) bases of each read

  quality_metrics_t& operator+=(const quality_metrics_t& rhs);
};

struct bcl_sample_stats_t {
  int64_t rawClusterTotal = 0;         // CBCL input: clusters of converted tiles before filtering
  int64_t readsCurrentTile = 0;        // clusters given this sample in the tile being converted
  int64_t failedReadsCurrentTile = 0;  // of those, clusters that failed the pass filter
  infra::flat_hash_map<int32_t, int64_t> readsByTile;        // tile number -> reads
  infra::flat_hash_map<int32_t, int64_t> failedReadsByTile;  // tile number -> failed reads
  uint64_t perfectIndexReads = 0;      // sample 0: every Undetermined cluster
  uint64_t oneMismatchIndexReads = 0;
  std::vector<quality_metrics_t> perReadQualityMetrics;  // one per read of the sample's settings group
  // Element i: reads whose adapter starts at cycle position i; the last
  // element counts reads without adapter. Empty when the read does not exist.
  std::vector<int64_t> numReadsClippedAtCycle_r1;
  std::vector<int64_t> numReadsClippedAtCycle_r2;

  // Adds every counter and map entry of rhs. Quality and clipped-at-cycle
  // vectors must have equal lengths (assertion otherwise).
  bcl_sample_stats_t& operator+=(const bcl_sample_stats_t& rhs);
};

// Index-hopping key: (index-1 entry, index-2 entry) of the demultiplexing map.
using index_entry_pair_t = std::pair<int32_t, int32_t>;

struct bcl_lane_stats_t {
  std::vector<bcl_sample_stats_t> sample_stats;
  infra::flat_hash_map<index_entry_pair_t, uint64_t> indexHoppingCounts;
  // Barcode value of an unmatched index window -> clusters.
  infra::flat_hash_map<int64_t, int64_t> unknownBarcodeCounts;
  // Letters of index read 1 and index read 2 in every unknown-barcode value:
  // the lengths of the lane-wide index windows the values were built from
  // (0 for an index read the lane does not use). Decode the values with
  // these, not with the length of one sample's index.
  int32_t unknownBarcodeLength1 = 0;
  int32_t unknownBarcodeLength2 = 0;
};

struct bcl_stats_t {
  std::vector<bcl_lane_stats_t> lane_stats;  // element l - 1 for lane l
};

// Entries of the two clipped-at-cycle vectors: per genomic read (in order)
// its cycles + 1, counting the used (template) cycles when trimUMI is 1 and
// all of the read's cycles otherwise; -1 for a read that does not exist. A
// third genomic read is an assertion failure.
void readinfo_bounds(int trimUMI, const std::vector<ReadInfo>& readInfos, int& entriesR1, int& entriesR2);

// Sizes the record for the flow cell: one lane record per lane, per lane with
// samples one sample record per sample plus Undetermined, and per sample the
// quality vector and the clipped-at-cycle vectors of its settings group. New
// elements are zero; existing counts stay.
void resize_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, bcl_stats_t& stats);

// Books every sample's current-tile reads and failed reads under the tile
// number and zeroes the current-tile counters.
void update_bytile_bclstats(int32_t tile, bcl_stats_t& stats);

// Adds src into accum lane by lane; both need the same lanes and, per lane,
// the same number of samples (assertion otherwise).
void bclstats_accumulate(bcl_stats_t& accum, const bcl_stats_t& src);

// Sum of the counts of a per-tile map.
[[nodiscard]] int64_t accumReadCount(const infra::flat_hash_map<int32_t, int64_t>& byTile);

// For a clipped-at-cycle vector v of n elements: adapter bases =
// sum v[i] * (n - 1 - i), sample bases = sum v[i] * i.
void accumu_sampleread_atrim(const std::vector<int64_t>& clippedAtCycle, int64_t& adapterBases,
                             int64_t& sampleBases);

// a / b, 0 when b is 0.
[[nodiscard]] double safe_ratio(double a, double b);
// Logs "Error writing statistics file: <system error>" for a negative
// fprintf result.
void code_check(int fprintfResult);
// Decimal digits of n (1 for 0; the minus sign not counted).
[[nodiscard]] int printedDigitsInNumber(int64_t n);
