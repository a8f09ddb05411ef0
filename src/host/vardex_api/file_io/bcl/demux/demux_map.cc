/*
 * Builds the per-lane demultiplexing maps and checks the sample sheet while doing so.
 * init_demux_maps chooses the lanes and calls construct_demux_map for each one. That function gets
 * each settings group's masked window positions from ComputeMaskedIndicesForGroupsInIndex and
 * passes every sample's index to index_insert. index_insert stores the canonical value, its masked
 * variants and its mismatch variants, made with produce_masked_values, in a hash map.
 * construct_demux_map then fills the combined table that turns entries into sample positions. A
 * collision or a repeated index combination fails the lane, and init_demux_maps then stops the
 * run.
 */
#include "vardex_api/file_io/bcl/demux/demux_map.h"

#include <climits>
#include <cstdio>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/demux_messages.h"
#include "vardex_api/file_io/bcl/demux/internal/demux_watchdog.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/demux_map.cc";
}  // namespace

namespace {

// Letters tried at an unmasked position, in the order the variants are made.
constexpr char kBases[] = "NACGT";

// The unmasked positions of a string of the given length.
std::vector<int> unmasked_positions(size_t length, const std::vector<int>& masked) {
  // Masked positions outside [0, length) are ignored.
  std::vector<bool> isMasked(length, false);
  for (int p : masked) {
    if (p >= 0 && static_cast<size_t>(p) < length) isMasked[static_cast<size_t>(p)] = true;
  }
  std::vector<int> out;
  for (size_t i = 0; i < length; ++i) {
    if (!isMasked[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

const BCLSampleSettingsGroup& group_of_sample(const FlowCellInfo& fc, const std::vector<int>& groups, size_t t) {
  // Sample t's group is read from groups[t + 1], so groups needs at least t + 2 items.
  VARDEX_ASSERT_AT(kSourceUnit, 31, t + 1 < groups.size(), "sample ", t, " has no settings group");
  const int g = groups[t + 1];
  VARDEX_ASSERT_AT(kSourceUnit, 33, g >= 0 && static_cast<size_t>(g) < fc.settingsGroups.size(),
                   "settings group ", g, " does not exist");
  return fc.settingsGroups[static_cast<size_t>(g)];
}

}  // namespace

std::unique_ptr<demux_map_t> dm_init() { return std::make_unique<demux_map_t>(); }

void dm_deinit(std::unique_ptr<demux_map_t> map) { map.reset(); }

int32_t dm_indextype(const demux_map_t& map) { return map.indextype; }

void index_cycle_range(const FlowCellInfo& fc, int k, int& lo, int& hi) {
  lo = INT_MAX;
  hi = 0;
  for (const BCLSampleSettingsGroup& group : fc.settingsGroups) {
    const ReadInfo& read = GetIthIndexRead(group.groupReadInfos, k);
    // Last used cycle is start + length - 1: templateStart 1 and templateLength 8 cover cycles
    // 1..8.
    lo = std::min(lo, read.templateStart);
    hi = std::max(hi, read.templateStart + read.templateLength - 1);
  }
}

void active_index_reads(const FlowCellInfo& fc, int lane, bool& has1, bool& has2) {
  const std::vector<std::string>& list1 = LaneEntry(fc.sampleBarcodesByLane1, lane);
  const std::vector<std::string>& list2 = LaneEntry(fc.sampleBarcodesByLane2, lane);
  // Only the first sequence is checked; an empty first sequence counts as no index read for the
  // lane.
  has1 = !list1.empty() && !list1.front().empty();
  has2 = !list2.empty() && !list2.front().empty();
}

void ComputeMaskedIndicesForGroupsInIndex(const FlowCellInfo& fc, int k, std::vector<std::vector<int>>& masked) {
  int lo = 0;
  int hi = 0;
  index_cycle_range(fc, k, lo, hi);
  masked.resize(fc.settingsGroups.size());
  for (size_t g = 0; g < fc.settingsGroups.size(); ++g) {
    const ReadInfo& read = GetIthIndexRead(fc.settingsGroups[g].groupReadInfos, k);
    const int first = read.templateStart;
    const int last = read.templateStart + read.templateLength - 1;
    // With lo 1 and hi 10, a group using cycles 1..8 masks {8, 9}, and one using 3..10 masks {0,
    // 1}.
    for (int c = lo; c < first; ++c) masked[g].push_back(c - lo);
    for (int c = last + 1; c <= hi; ++c) masked[g].push_back(c - lo);
  }
}

void setup_masked_string(const std::string& sequence, const std::vector<int>& masked, std::string& out) {
  size_t leading = 0;
  while (leading < masked.size() && masked[leading] == static_cast<int>(leading)) ++leading;
  out.assign(leading, 'N');
  out += sequence;
  out.append(masked.size() - leading, 'N');
}

int32_t index_insert(demuxmap_index_t& index, const std::vector<int>& masked, const std::string& sequence,
                     int8_t tolerance, const char* indexName, int lane, reported_pairs_t& reported, bool& collision) {
  std::string s;
  setup_masked_string(sequence, masked, s);
  // The sample gets the next entry number unless its canonical value already belongs to an earlier
  // entry.
  const int32_t newEntry = index.num_entries;
  int32_t entry = newEntry;
  const int64_t sampleValue = barcode_value(sequence);

  // try_emplace never overwrites, so the first sample to store a value keeps it. The step returns
  // true only when the incoming canonical value (0 mismatches, all masked N) meets another entry's
  // canonical value; that entry is then reused.
  auto step = [&](const std::string& v, int8_t mismatches, bool first) -> bool {
    const auto inserted = index.values.try_emplace(
        barcode_value(v), dm_sampleinfo_t{newEntry, mismatches, static_cast<int8_t>(v.size()), first});
    if (inserted.second) return false;
    const dm_sampleinfo_t& r = inserted.first->second;
    if (mismatches == 0 && first && r.num_mismatches == 0 && r.all_masked_n) {
      entry = r.entry;  // the same canonical index as an earlier sample
      return true;
    }
    // Any other meeting is a collision; each (sample value, other canonical value) pair is logged
    // only once per lane.
    collision = true;
    const std::string& other = index.canonical[static_cast<size_t>(r.entry)];
    if (reported.insert({sampleValue, barcode_value(other)}).second)
      demux_internal::log_hamming_collision(tolerance, sequence, other, v, indexName, lane);
    return false;
  };

  // A true return means an earlier sample owns the same canonical value, so that entry comes back
  // with no new entry number, canonical string or variants.
  if (produce_masked_values(s, masked, 0, step)) return entry;
  ++index.num_entries;
  index.canonical.push_back(s);  // s holds N at every masked position again

  const std::vector<int> unmasked = unmasked_positions(s.size(), masked);
  // One mismatch: each unmasked position takes the four other letters of "NACGT", and each variant
  // gets every masked value; 8 unmasked letters give 32 variants.
  if (tolerance >= 1) {
    for (int p : unmasked) {
      const char original = s[p];
      for (const char* x = kBases; *x; ++x) {
        if (*x == original) continue;
        s[p] = *x;
        produce_masked_values(s, masked, 1, step);
      }
      s[p] = original;
    }
  }
  // Two mismatches: position pairs with i < j are each taken once, so 8 unmasked letters give 28
  // pairs × 16 letter pairs = 448 variants.
  if (tolerance >= 2) {
    for (size_t i = 0; i < unmasked.size(); ++i) {
      const int p = unmasked[i];
      const char originalP = s[p];
      for (const char* x = kBases; *x; ++x) {
        if (*x == originalP) continue;
        s[p] = *x;
        for (size_t j = i + 1; j < unmasked.size(); ++j) {
          const int q = unmasked[j];
          const char originalQ = s[q];
          for (const char* y = kBases; *y; ++y) {
            if (*y == originalQ) continue;
            s[q] = *y;
            produce_masked_values(s, masked, 2, step);
          }
          s[q] = originalQ;
        }
      }
      // Restoring both letters keeps s canonical for the next position.
      s[p] = originalP;
    }
  }
  return entry;
}

int construct_demux_map(const FlowCellInfo& fc, int lane, demux_map_t& map, bool report) {
  demux_internal::WatchdogRegistration watchdog("cnstr-demxmap-sngl");

  bool has1 = false;
  bool has2 = false;
  active_index_reads(fc, lane, has1, has2);
  // Without index sequences the map stays empty with indextype 0.
  if (!has1 && !has2) return 0;
  const std::vector<std::string>& list1 = LaneEntry(fc.sampleBarcodesByLane1, lane);
  const std::vector<std::string>& list2 = LaneEntry(fc.sampleBarcodesByLane2, lane);
  // In a lane with only index-2 sequences, index1 holds them.
  const std::vector<std::string>& primary = has1 ? list1 : list2;
  const bool dual = has1 && has2;
  // Sample t pairs list1[t] with list2[t], so the lists must have equal lengths.
  if (dual && list1.size() != list2.size()) demux_internal::fail_demux_lists_differ();

  int32_t indextype = dual ? 2 : 0;
  std::vector<std::vector<int>> maskedPrimary;
  std::vector<std::vector<int>> maskedSecondary;
  ComputeMaskedIndicesForGroupsInIndex(fc, has1 ? 1 : 2, maskedPrimary);
  if (dual) ComputeMaskedIndicesForGroupsInIndex(fc, 2, maskedSecondary);
  const std::vector<int>& groups = LaneEntry(fc.sampleSettingsGroupByLane, lane);
  const char* primaryName = has1 ? "i7" : "i5";

  reported_pairs_t reported;
  bool failed = false;
  for (size_t t = 0; t < primary.size(); ++t) {
    watchdog.checkin();
    const BCLSampleSettingsGroup& group = group_of_sample(fc, groups, t);
    const size_t g = static_cast<size_t>(groups[t + 1]);
    const int8_t tolerance1 =
        static_cast<int8_t>(has1 ? group.barcodeMismatchesIndex1 : group.barcodeMismatchesIndex2);
    bool collision = false;
    const int32_t e1 =
        index_insert(map.index1, maskedPrimary[g], primary[t], tolerance1, primaryName, lane, reported, collision);
    if (dual) {
      const int32_t e2 = index_insert(map.index2, maskedSecondary[g], list2[t],
                                      static_cast<int8_t>(group.barcodeMismatchesIndex2), "i5", lane, reported,
                                      collision);
      // Entries count distinct canonical strings, so an entry below t means this or an earlier
      // sample reused an index, and the lane becomes type 1.
      if (e1 < static_cast<int32_t>(t) || e2 < static_cast<int32_t>(t)) indextype = 1;
    }
    // The loop goes on after a collision, so every collision in the lane is logged before the lane
    // fails.
    if (collision) failed = true;
  }
  // After a collision the combined table is not built.
  if (failed) {
    map.indextype = indextype;
    return 1;
  }

  const int32_t entries2 = dual ? map.index2.num_entries : 0;
  // A single-index lane has entries2 0, so cells = index-1 entries; 5000 × 5000 = 25M cells exceed
  // 16M and go sparse.
  const uint64_t cells = static_cast<uint64_t>(map.index1.num_entries) * static_cast<uint64_t>(std::max(1, entries2));
  map.sparse = cells > kDenseCombineCells;
  if (map.sparse) {
    map.sparseCombine.reserve(primary.size());
  } else {
    map.combinemap.assign(static_cast<size_t>(cells), -1);
  }
  std::string masked;
  for (size_t t = 0; t < primary.size(); ++t) {
    const size_t g = static_cast<size_t>(groups[t + 1]);
    // Here no collision occurred, so each canonical value should be stored with 0 mismatches; the
    // checks stop the run otherwise.
    setup_masked_string(primary[t], maskedPrimary[g], masked);
    const auto it1 = map.index1.values.find(barcode_value(masked));
    if (it1 == map.index1.values.end()) demux_internal::fail_canonical_missing("combinemap_index != -1");
    if (it1->second.num_mismatches != 0) demux_internal::fail_canonical_missing("num_mismatches1 == 0");
    size_t cell = static_cast<size_t>(it1->second.entry);
    if (dual) {
      setup_masked_string(list2[t], maskedSecondary[g], masked);
      const auto it2 = map.index2.values.find(barcode_value(masked));
      if (it2 == map.index2.values.end()) demux_internal::fail_canonical_missing("combinemap_index != -1");
      if (it2->second.num_mismatches != 0) demux_internal::fail_canonical_missing("num_mismatches2 == 0");
      // Row-major cell: with 3 index-2 entries, e1 2 and e2 1 give cell 7.
      cell = cell * static_cast<size_t>(entries2) + static_cast<size_t>(it2->second.entry);
    }
    // emplace inserts -1 only when the cell is new, so an existing sample stays visible.
    int32_t& slot = map.sparse ? map.sparseCombine.emplace(cell, -1).first->second : map.combinemap[cell];
    if (slot == -1) {
      slot = static_cast<int32_t>(t);
      continue;
    }
    // A second sample in the same cell has an identical index (combination). Only the first sample
    // keeps the cell, and the lane fails.
    failed = true;
    if (report) {
      if (dual) {
        demux_internal::log_identical_indices(list1[t], list2[t], lane);
      } else {
        demux_internal::log_identical_index(primary[t], lane);
      }
    }
  }
  map.indextype = indextype;
  return failed ? 1 : 0;
}

void init_demux_maps(const BCLConversionSettings& settings, const FlowCellInfo& fc, bcl_pregenerated_data& data,
                     bool exitOnError, bool shareAcrossLanes) {
  std::vector<int> lanes;
  // The vector is sized so that the slot number equals the lane number; every other slot stays
  // null.
  if (settings.onlyLane >= 1) {
    data.demuxMaps.resize(static_cast<size_t>(settings.onlyLane) + 1);
    lanes.push_back(settings.onlyLane);
  } else {
    // A negative lane count builds no lane.
    const int laneCount = std::max(0, fc.laneCount);
    data.demuxMaps.resize(static_cast<size_t>(laneCount) + 1);
    for (int lane = 1; lane <= laneCount; ++lane) lanes.push_back(lane);
  }

  std::shared_ptr<const demux_map_t> firstBuilt;
  for (int lane : lanes) {
    auto& slot = data.demuxMaps[static_cast<size_t>(lane)];
    // Shared lanes reuse the first map; their own barcodes are neither inserted nor checked.
    if (shareAcrossLanes && firstBuilt) {
      slot = firstBuilt;
      continue;
    }
    std::unique_ptr<demux_map_t> map = dm_init();
    if (construct_demux_map(fc, lane, *map, true) != 0) {
      dm_deinit(std::move(map));
      // The slot is cleared before fail_hamming_errors ends the run or raises.
      slot.reset();
      demux_internal::fail_hamming_errors(exitOnError);
    }
    if (dm_indextype(*map) == 1) demux_internal::warn_index_hopping_undetectable(lane);
    slot = std::shared_ptr<const demux_map_t>(std::move(map));
    if (!firstBuilt) firstBuilt = slot;
  }
}

void produce_masked_values_unit_test(const std::string& index) {
  // Indexes of two letters or fewer are skipped.
  if (index.size() <= 2) return;
  std::fprintf(stderr, "Index %s\n", index.c_str());
  std::string value = index;
  // Masks first, middle and last letter, so 125 values (5^3) are printed; the step returns false
  // to keep the enumeration going.
  const std::vector<int> masked = {0, static_cast<int>(index.size() / 2), static_cast<int>(index.size() - 1)};
  (void)produce_masked_values(value, masked, 0, [](const std::string& v, int8_t, bool) {
    std::fprintf(stderr, "  %s\n", v.c_str());
    return false;
  });
  std::fprintf(stderr, "\n");
}
