// Demultiplexing maps: per lane and index read, every index value a cluster
// may show and still belong to a sample (each substitution within the
// sample's mismatch tolerance, and every letter at the index cycles the
// sample's settings group does not use), mapped to the sample's entry; a
// combined table turns the entries found into the sample's position.
//
// Building the maps is also the sample sheet's collision check: samples whose
// variants meet, or samples with identical indexes, are reported as "Sample
// Sheet Error: " lines and fail the lane.
//
// Lifecycle and threads: init_demux_maps builds the maps on the calling
// thread before the conversion starts. Afterwards a map is only read: any
// number of conversion threads look values up at once without locks
// (demux_assign.h). bcl_pregenerated_data owns the maps; a map shared by
// several lanes is freed once, when the last slot lets it go.
//
// Index windows: for index read k the lane-wide window is the cycle range
// [lo, hi] of index_cycle_range (1-based within the read). A group that uses
// cycles first .. first + len - 1 of the read masks the other window
// positions; a sample's masked index string is N at those positions and its
// sequence in between, so every string has the window's length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/public/flat_hash.h"
#include "vardex_api/file_io/bcl/demux/demux_barcode.h"

struct BCLConversionSettings;
struct FlowCellInfo;

// The mapped value of one stored barcode value.
struct dm_sampleinfo_t {
  int32_t entry = -1;         // entry of the sample index that produced the value
  int8_t num_mismatches = 0;  // unmasked positions that differ from the entry's index (0..2)
  int8_t length = 0;          // letters of the value
  bool all_masked_n = false;  // every masked position holds N; with 0 mismatches: the canonical value
};

// One index read of a lane.
struct demuxmap_index_t {
  infra::flat_hash_map<int64_t, dm_sampleinfo_t> values;
  // Distinct canonical index strings inserted so far; the next new one gets
  // this number as its entry.
  int32_t num_entries = 0;
  // Canonical masked string of each entry, kept for the collision message
  // (the canonical value itself may not be stored when it collided).
  std::vector<std::string> canonical;
};

struct demux_map_t {
  demuxmap_index_t index1;  // index 1, or index 2 in a lane that only has index-2 sequences
  demuxmap_index_t index2;  // index 2 of a dual-index lane; empty otherwise
  // Single: cell e = sample position of index1 entry e. Dual: cell
  // e1 * index2.num_entries + e2. -1: no sample (dual: index hopping).
  // The cells are a dense table while it stays small; when the lane's index-1
  // and index-2 entries multiply past kDenseCombineCells (thousands of unique
  // dual indexes, where the table would take gigabytes), only the samples'
  // own cells are kept, in sparseCombine, and combinemap is empty. Read cells
  // through dm_combined_cell.
  std::vector<int32_t> combinemap;
  infra::flat_hash_map<uint64_t, int32_t> sparseCombine;
  bool sparse = false;
  // 0 single index or none; 2 unique dual indexes; 1 dual with a shared index.
  int32_t indextype = 0;
};

// Largest dense combined table: 16M cells (64 MiB), e.g. 4096 x 4096 entries.
constexpr uint64_t kDenseCombineCells = uint64_t{1} << 24;

// The sample position of a combined cell, -1 for none.
[[nodiscard]] inline int32_t dm_combined_cell(const demux_map_t& map, uint64_t cell) {
  if (!map.sparse) return map.combinemap[static_cast<size_t>(cell)];
  const auto found = map.sparseCombine.find(cell);
  return found == map.sparseCombine.end() ? -1 : found->second;
}

// The per-lane maps shared read-only by all workers, indexed by lane number
// (slot 0 and the slots of lanes not built stay null).
struct bcl_pregenerated_data {
  std::vector<std::shared_ptr<const demux_map_t>> demuxMaps;

  // The map of the lane, or null.
  [[nodiscard]] const demux_map_t* map_for_lane(int lane) const {
    if (lane < 0 || static_cast<size_t>(lane) >= demuxMaps.size()) return nullptr;
    return demuxMaps[static_cast<size_t>(lane)].get();
  }
};

// Pairs (sample index value, other entry's canonical value) already reported
// in a lane; shared by both index maps of the lane.
using reported_pairs_t = infra::flat_hash_set<std::pair<int64_t, int64_t>>;

[[nodiscard]] std::unique_ptr<demux_map_t> dm_init();
// Frees the map; a null map is ignored.
void dm_deinit(std::unique_ptr<demux_map_t> map);
[[nodiscard]] int32_t dm_indextype(const demux_map_t& map);

// lo and hi over every settings group's k-th index read (k = 1 or 2): the
// smallest first and the largest last used cycle, 1-based within the read.
// Without settings groups lo stays at the largest int and hi at 0.
void index_cycle_range(const FlowCellInfo& fc, int k, int& lo, int& hi);

// Whether the lane's first index-1 (index-2) sequence exists and is not empty.
void active_index_reads(const FlowCellInfo& fc, int lane, bool& has1, bool& has2);

// Per settings group, the masked window positions (0-based from lo) of index
// read k, ascending: the leading positions, then the trailing ones.
void ComputeMaskedIndicesForGroupsInIndex(const FlowCellInfo& fc, int k, std::vector<std::vector<int>>& masked);

// The masked index string of a sequence: one N per leading masked position,
// the sequence, then N for the remaining masked positions.
void setup_masked_string(const std::string& sequence, const std::vector<int>& masked, std::string& out);

// Enumerates the masked values of value: sets every masked position to N,
// calls step(value, mismatches, first) and advances the masked positions like
// an odometer over "NACGT" (the first position fastest) until every value was
// seen. Returns true as soon as a step returns true. Without masked positions
// the step runs once. value is left with N at every masked position.
template <typename Step>
bool produce_masked_values(std::string& value, const std::vector<int>& masked, int8_t mismatches, Step&& step) {
  for (int p : masked) value[static_cast<size_t>(p)] = 'N';
  bool first = true;
  for (;;) {
    if (step(static_cast<const std::string&>(value), mismatches, first)) return true;
    first = false;
    size_t i = 0;
    for (; i < masked.size(); ++i) {
      char& c = value[static_cast<size_t>(masked[i])];
      // "NACGT": N->A->C->G->T, and T carries over to N.
      switch (c) {
        case 'N': c = 'A'; break;
        case 'A': c = 'C'; break;
        case 'C': c = 'G'; break;
        case 'G': c = 'T'; break;
        default: c = 'N'; break;
      }
      if (c != 'N') break;
    }
    if (i == masked.size()) return false;
  }
}

// Inserts one sample index with its variants into the map; returns the
// sample's entry (an earlier sample's entry when the canonical values are
// identical). Colliding values set collision and are reported once per pair
// of the lane as "Sample Sheet Error: Insufficient hamming distance ...".
[[nodiscard]] int32_t index_insert(demuxmap_index_t& index, const std::vector<int>& masked, const std::string& sequence,
                                   int8_t tolerance, const char* indexName, int lane, reported_pairs_t& reported,
                                   bool& collision);

// Builds one lane's map. Returns 0 when complete, 1 after collision or
// identical-index errors (report switches the identical-index messages on).
[[nodiscard]] int construct_demux_map(const FlowCellInfo& fc, int lane, demux_map_t& map, bool report);

// Builds the maps of the lanes to convert into data (see the file comment).
// A failed lane logs "Sample Sheet Error: hamming distance errors occurred in
// the Sample Sheet" and then ends the run with status 1 (exitOnError) or
// raises Assertion. With shareAcrossLanes every lane after the first built
// shares the first lane's map.
void init_demux_maps(const BCLConversionSettings& settings, const FlowCellInfo& fc, bcl_pregenerated_data& data,
                     bool exitOnError, bool shareAcrossLanes);

// Diagnostic listing of the masked enumeration of one index (standard error).
void produce_masked_values_unit_test(const std::string& index);
