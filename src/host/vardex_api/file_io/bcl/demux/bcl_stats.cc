/*
 * Keeps the per-thread conversion statistics in shape and merges them, and provides small helpers
 * for writing the report. resize_stats sizes a record from the flow cell before counting starts.
 * Converters then raise the current-tile counters, and update_bytile_bclstats moves those counters
 * into the per-tile maps before the next tile is counted. bclstats_accumulate adds one record into
 * another, lane by lane and sample by sample, and checks that both records have the same shape.
 */
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"

#include <algorithm>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/demux_messages.h"

namespace {

// Each key of from adds its count to the same key of into, and the key is created in into when it
// is not there yet.
template <typename Map>
void add_map(Map& into, const Map& from) {
  for (const auto& kv : from) into[kv.first] += kv.second;
}

}  // namespace

quality_metrics_t& quality_metrics_t::operator+=(const quality_metrics_t& rhs) {
  yield += rhs.yield;
  yieldQ30 += rhs.yieldQ30;
  qualityScoreSum += rhs.qualityScoreSum;
  lastCyclesQ30 += rhs.lastCyclesQ30;
  return *this;
}

bcl_sample_stats_t& bcl_sample_stats_t::operator+=(const bcl_sample_stats_t& rhs) {
  const int numReads = static_cast<int>(perReadQualityMetrics.size());
  // All three shape checks run before any counter changes, so a record whose vectors differ in
  // length gets no counters added.
  if (numReads != static_cast<int>(rhs.perReadQualityMetrics.size()))
    demux_internal::fail_stats_check("numReads == (int)rhs.perReadQualityMetrics.size()", 616);
  if (numReadsClippedAtCycle_r1.size() != rhs.numReadsClippedAtCycle_r1.size())
    demux_internal::fail_stats_check("numReadsClippedAtCycle_r1.size() == rhs.numReadsClippedAtCycle_r1.size()", 626);
  if (numReadsClippedAtCycle_r2.size() != rhs.numReadsClippedAtCycle_r2.size())
    demux_internal::fail_stats_check("numReadsClippedAtCycle_r2.size() == rhs.numReadsClippedAtCycle_r2.size()", 627);

  rawClusterTotal += rhs.rawClusterTotal;
  readsCurrentTile += rhs.readsCurrentTile;
  failedReadsCurrentTile += rhs.failedReadsCurrentTile;
  add_map(readsByTile, rhs.readsByTile);
  add_map(failedReadsByTile, rhs.failedReadsByTile);
  perfectIndexReads += rhs.perfectIndexReads;
  oneMismatchIndexReads += rhs.oneMismatchIndexReads;
  // Quality metrics are added element by element in read order, so element r of both records must
  // describe the same read of the same settings group.
  for (int r = 0; r < numReads; ++r) perReadQualityMetrics[r] += rhs.perReadQualityMetrics[r];
  for (size_t i = 0; i < numReadsClippedAtCycle_r1.size(); ++i)
    numReadsClippedAtCycle_r1[i] += rhs.numReadsClippedAtCycle_r1[i];
  for (size_t i = 0; i < numReadsClippedAtCycle_r2.size(); ++i)
    numReadsClippedAtCycle_r2[i] += rhs.numReadsClippedAtCycle_r2[i];
  return *this;
}

// Index reads are skipped. The first genomic read sets entriesR1 and the second sets entriesR2.
// For example, with trimUMI 0, startCycle 1 and endCycle 151, the read has 151 cycles and gets 152
// entries: 151 adapter positions plus the no-adapter slot.
void readinfo_bounds(int trimUMI, const std::vector<ReadInfo>& readInfos, int& entriesR1, int& entriesR2) {
  entriesR1 = -1;
  entriesR2 = -1;
  for (const ReadInfo& r : readInfos) {
    if (r.isIndexRead) continue;
    const int cycles = trimUMI == 1 ? r.templateLength : r.endCycle - r.startCycle + 1;
    if (entriesR1 == -1) {
      entriesR1 = cycles + 1;
    } else {
      // A third genomic read finds entriesR2 already set and fails the check.
      if (entriesR2 != -1) demux_internal::fail_stats_check("num_cycle_entries_r2 == -1", 37);
      entriesR2 = cycles + 1;
    }
  }
}

void resize_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, bcl_stats_t& stats) {
  // A laneCount of zero or less gives no lane records, and resize drops any lane records beyond
  // laneCount.
  const size_t laneCount = fc.laneCount > 0 ? static_cast<size_t>(fc.laneCount) : 0u;
  stats.lane_stats.resize(laneCount);
  for (size_t l = 1; l <= laneCount; ++l) {
    // Lanes are numbered from 1, while lane_stats is indexed from 0.
    const std::vector<int>& groups = LaneEntry(fc.sampleSettingsGroupByLane, static_cast<int>(l));
    if (groups.empty()) continue;
    bcl_lane_stats_t& lane = stats.lane_stats[l - 1];
    // The extra element is Undetermined at index 0, so sample k of the lane sits at index k.
    const size_t samples = static_cast<size_t>(fc.NumSamplesForLane(static_cast<int>(l))) + 1;
    lane.sample_stats.resize(samples);
    // Element j of the sample records takes the settings group groups[j]. When groups has fewer
    // entries than there are records, the remaining records keep their current vector sizes.
    for (size_t j = 0; j < lane.sample_stats.size() && j < groups.size(); ++j) {
      const int g = groups[j];
      // A group number outside settingsGroups is skipped, and that record's vectors are left as
      // they were.
      if (g < 0 || static_cast<size_t>(g) >= fc.settingsGroups.size()) continue;
      const std::vector<ReadInfo>& reads = fc.settingsGroups[static_cast<size_t>(g)].groupReadInfos;
      int r1 = -1;
      int r2 = -1;
      readinfo_bounds(settings.trimUMI, reads, r1, r2);
      bcl_sample_stats_t& s = lane.sample_stats[j];
      s.perReadQualityMetrics.resize(reads.size());
      s.numReadsClippedAtCycle_r1.resize(static_cast<size_t>(std::max(r1, 0)));
      s.numReadsClippedAtCycle_r2.resize(static_cast<size_t>(std::max(r2, 0)));
    }
  }
}

void update_bytile_bclstats(int32_t tile, bcl_stats_t& stats) {
  for (bcl_lane_stats_t& lane : stats.lane_stats) {
    for (bcl_sample_stats_t& s : lane.sample_stats) {
      // Adds to the tile's current total rather than replacing it, so a tile number booked twice
      // collects both counts. This must run after each tile, before the next tile's counting
      // starts, or reads are booked under the wrong tile.
      s.readsByTile[tile] += s.readsCurrentTile;
      s.failedReadsByTile[tile] += s.failedReadsCurrentTile;
      s.readsCurrentTile = 0;
      s.failedReadsCurrentTile = 0;
    }
  }
}

void bclstats_accumulate(bcl_stats_t& accum, const bcl_stats_t& src) {
  if (accum.lane_stats.size() != src.lane_stats.size())
    demux_internal::fail_stats_check("accum.lane_stats.size() == src.lane_stats.size()", 638);
  for (size_t i = 0; i < accum.lane_stats.size(); ++i) {
    bcl_lane_stats_t& to = accum.lane_stats[i];
    const bcl_lane_stats_t& from = src.lane_stats[i];
    if (to.sample_stats.size() != from.sample_stats.size())
      demux_internal::fail_stats_check(
          "accum.lane_stats[i].sample_stats.size() == src.lane_stats[i].sample_stats.size()", 640);
    for (size_t k = 0; k < to.sample_stats.size(); ++k) to.sample_stats[k] += from.sample_stats[k];
    add_map(to.indexHoppingCounts, from.indexHoppingCounts);
    add_map(to.unknownBarcodeCounts, from.unknownBarcodeCounts);
    // These are lengths, not counts, so merging keeps the larger one instead of adding them.
    to.unknownBarcodeLength1 = std::max(to.unknownBarcodeLength1, from.unknownBarcodeLength1);
    to.unknownBarcodeLength2 = std::max(to.unknownBarcodeLength2, from.unknownBarcodeLength2);
  }
}

int64_t accumReadCount(const infra::flat_hash_map<int32_t, int64_t>& byTile) {
  int64_t sum = 0;
  for (const auto& kv : byTile) sum += kv.second;
  return sum;
}

// Index i counts reads clipped after i bases, which leaves n - 1 - i adapter bases. For example, v
// = [1,0,2,5] with n = 4 gives 1*3 + 2*1 = 5 adapter bases and 2*2 + 5*3 = 19 sample bases. Their
// sum, 24, equals 8 reads times 3 cycles.
void accumu_sampleread_atrim(const std::vector<int64_t>& clippedAtCycle, int64_t& adapterBases,
                             int64_t& sampleBases) {
  adapterBases = 0;
  sampleBases = 0;
  const int64_t n = static_cast<int64_t>(clippedAtCycle.size());
  for (int64_t i = 0; i < n; ++i) {
    adapterBases += clippedAtCycle[static_cast<size_t>(i)] * (n - 1 - i);
    sampleBases += clippedAtCycle[static_cast<size_t>(i)] * i;
  }
}

double safe_ratio(double a, double b) { return b == 0.0 ? 0.0 : a / b; }

void code_check(int fprintfResult) {
  if (fprintfResult < 0) demux_internal::log_stats_write_error();
}

int printedDigitsInNumber(int64_t n) {
  // Negating through uint64_t keeps INT64_MIN representable. For example, -305 becomes 305 and
  // gives 3 digits.
  uint64_t v = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  int digits = 1;
  while (v >= 10) {
    v /= 10;
    ++digits;
  }
  return digits;
}
