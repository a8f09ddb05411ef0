/*
 * Assigns clusters to samples by looking up the letters of their index windows in the
 * demultiplexing map. Each window is turned into a number by barcode_value. find_value looks that
 * number up in an index table to get an entry and a mismatch count. dm_combined_cell then turns
 * the entry, or a pair of entries for dual indexes, into a sample position. The per-cluster
 * functions write a sample number for every cluster and update the lane's statistics: perfect and
 * one-mismatch counts, unknown barcodes and index-hopping pairs.
 */
#include "vardex_api/file_io/bcl/demux/demux_assign.h"

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/demux/demux_messages.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/demux_assign.cc";
}  // namespace

namespace {

struct Found {
  int32_t entry;
  int32_t mismatches;
};

// A value missing from the table gives entry -1 with 0 mismatches, so callers test the entry, not
// the mismatch count.
inline Found find_value(const demuxmap_index_t& index, int64_t value) {
  const auto it = index.values.find(value);
  if (it == index.values.end()) return {-1, 0};
  return {it->second.entry, it->second.num_mismatches};
}

// A filter byte of 0, or a control word with kControlClusterBit set, excludes the cluster. Either
// array may be null, which skips that test.
inline bool excluded(size_t i, const uint16_t* control, const uint8_t* filter) {
  return (filter != nullptr && filter[i] == 0) || (control != nullptr && (control[i] & kControlClusterBit) != 0);
}

// Computed by repeated multiplication, so pow5(0) is 1 and pow5(3) is 125.
constexpr int64_t pow5(int n) {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 5;
  return v;
}

}  // namespace

// Reports the mismatches even when the combined cell is negative and -1 is returned.
int dm_lookup_entry(const demux_map_t& map, const char* letters, int length, int& mismatches) {
  const Found f = find_value(map.index1, barcode_value(letters, length));
  mismatches = f.mismatches;
  if (f.entry < 0) return -1;
  return dm_combined_cell(map, static_cast<uint64_t>(f.entry));
}

int dm_lookup_entry(const demux_map_t& map, const char* letters1, int length1, const char* letters2, int length2,
                    int& mismatches1, int& mismatches2, int& entry1, int& entry2) {
  const Found f1 = find_value(map.index1, barcode_value(letters1, length1));
  const Found f2 = find_value(map.index2, barcode_value(letters2, length2));
  mismatches1 = f1.mismatches;
  mismatches2 = f2.mismatches;
  entry1 = f1.entry;
  entry2 = f2.entry;
  if (f1.entry < 0 || f2.entry < 0) return -1;
  // The cell is row-major in the index-1 entry. For example, with 4 index-2 entries, entry1 2 and
  // entry2 3 give cell 11.
  return dm_combined_cell(map, static_cast<uint64_t>(f1.entry) * static_cast<uint64_t>(map.index2.num_entries) +
                                   static_cast<uint64_t>(f2.entry));
}

int CreateClusterSampleMap(const demux_map_t& map, const std::vector<std::string>& sampleBarcodes,
                           demux_rows_view indexBases, int startColumn, int length, int32_t* sampleNumbers,
                           bcl_lane_stats_t& laneStats, int statsSize, const uint16_t* control, const uint8_t* filter,
                           int indexReadNumber) {
  // With no sample barcodes, nothing is logged per cluster, sampleNumbers is left untouched and 0
  // clusters are reported.
  if (sampleBarcodes.empty()) {
    demux_internal::log_no_index_entries();
    return 0;
  }
  VARDEX_ASSERT_AT(kSourceUnit, 59,
                   statsSize >= 1 && statsSize <= static_cast<int>(laneStats.sample_stats.size()));
  VARDEX_ASSERT_AT(kSourceUnit, 60,
                   length >= 0 && length <= kMaxBarcodeLetters && startColumn >= 1 &&
                       (indexBases.rowCount == 0 || startColumn - 1 + length <= indexBases.rowLength),
                   "index window of ", length, " letters from column ", startColumn, " outside rows of ",
                   indexBases.rowLength);
  // Any index read number other than 2 is recorded as index read 1. The length is recorded even
  // when no cluster turns out unknown.
  if (indexReadNumber == 2) {
    laneStats.unknownBarcodeLength2 = length;
  } else {
    laneStats.unknownBarcodeLength1 = length;
  }
  bcl_sample_stats_t* samples = laneStats.sample_stats.data();
  const int clusters = indexBases.rowCount;
  const size_t offset = static_cast<size_t>(startColumn - 1);
  for (int i = 0; i < clusters; ++i) {
    // Excluded clusters get -1, apart from Undetermined's 0, and are not counted anywhere.
    if (excluded(static_cast<size_t>(i), control, filter)) {
      sampleNumbers[i] = -1;
      continue;
    }
    const char* window = reinterpret_cast<const char*>(indexBases.row(i)) + offset;
    const int64_t value = barcode_value(window, length);
    const Found f = find_value(map.index1, value);
    // A missing value and a found entry without a sample cell both end up as Undetermined.
    const int32_t position = f.entry < 0 ? -1 : dm_combined_cell(map, static_cast<uint64_t>(f.entry));
    if (position < 0) {
      ++laneStats.unknownBarcodeCounts[value];
      sampleNumbers[i] = 0;
      ++samples[0].perfectIndexReads;  // every Undetermined cluster is counted here
      continue;
    }
    // Positions start at 0, while sample 0 is Undetermined, hence the +1. The result must stay
    // below statsSize, the number of usable sample records.
    const int32_t sampleIndex = position + 1;
    if (sampleIndex >= statsSize) demux_internal::fail_demux_check("sampleIndex < statsSize", 218);
    sampleNumbers[i] = sampleIndex;
    // Clusters matched with two or more mismatches get a sample number but raise neither counter.
    if (f.mismatches == 0) {
      ++samples[sampleIndex].perfectIndexReads;
    } else if (f.mismatches == 1) {
      ++samples[sampleIndex].oneMismatchIndexReads;
    }
  }
  return clusters;
}

int CreateClusterSampleMap2(const demux_map_t& map, const std::vector<std::string>& sampleBarcodes1,
                            const std::vector<std::string>& sampleBarcodes2, demux_rows_view indexBases1,
                            demux_rows_view indexBases2, int startColumn1, int length1, int startColumn2, int length2,
                            int32_t* sampleNumbers, bcl_lane_stats_t& laneStats, int statsSize,
                            const uint16_t* control, const uint8_t* filter) {
  if (sampleBarcodes1.empty() || sampleBarcodes2.empty()) {
    demux_internal::log_no_index_entries();
    return 0;
  }
  // Both row sets must describe the same clusters, because row i of each is read together.
  if (indexBases1.rowCount != indexBases2.rowCount) demux_internal::fail_demux_check("clusters1.rows == clusters2.rows", 43);
  if (sampleBarcodes1.size() != sampleBarcodes2.size())
    demux_internal::fail_demux_check("sampleBarcodes1.size() == sampleBarcodes2.size()", 44);
  VARDEX_ASSERT_AT(kSourceUnit, 111,
                   statsSize >= 1 && statsSize <= static_cast<int>(laneStats.sample_stats.size()));
  VARDEX_ASSERT_AT(kSourceUnit, 112,
                   length1 >= 0 && length2 >= 0 && length1 + length2 <= kMaxBarcodeLetters &&
                       startColumn1 >= 1 && startColumn2 >= 1 &&
                       (indexBases1.rowCount == 0 || (startColumn1 - 1 + length1 <= indexBases1.rowLength &&
                                                      startColumn2 - 1 + length2 <= indexBases2.rowLength)),
                   "index windows outside their rows");
  laneStats.unknownBarcodeLength1 = length1;
  laneStats.unknownBarcodeLength2 = length2;
  bcl_sample_stats_t* samples = laneStats.sample_stats.data();
  // Combining the two values: for example, with length2 = 2, shift2 is 25, so value1 3 and value2
  // 7 are counted under 3*25 + 7 = 82.
  const int64_t shift2 = pow5(length2);  // index-2 letters are the less significant digits
  const uint64_t entries2 = static_cast<uint64_t>(map.index2.num_entries);
  const int clusters = indexBases1.rowCount;
  const size_t offset1 = static_cast<size_t>(startColumn1 - 1);
  const size_t offset2 = static_cast<size_t>(startColumn2 - 1);
  for (int i = 0; i < clusters; ++i) {
    if (excluded(static_cast<size_t>(i), control, filter)) {
      sampleNumbers[i] = -1;
      continue;
    }
    const int64_t value1 = barcode_value(reinterpret_cast<const char*>(indexBases1.row(i)) + offset1, length1);
    const int64_t value2 = barcode_value(reinterpret_cast<const char*>(indexBases2.row(i)) + offset2, length2);
    const Found f1 = find_value(map.index1, value1);
    const Found f2 = find_value(map.index2, value2);
    int32_t position = -1;
    if (f1.entry >= 0 && f2.entry >= 0) {
      position = dm_combined_cell(map, static_cast<uint64_t>(f1.entry) * entries2 + static_cast<uint64_t>(f2.entry));
      // Both windows matched known entries, but the pair has no sample. It is counted as index
      // hopping under the entry pair and also as an unknown barcode.
      if (position < 0) ++laneStats.indexHoppingCounts[index_entry_pair_t(f1.entry, f2.entry)];
    }
    if (position < 0) {
      ++laneStats.unknownBarcodeCounts[value1 * shift2 + value2];
      sampleNumbers[i] = 0;
      ++samples[0].perfectIndexReads;
      continue;
    }
    const int32_t sampleIndex = position + 1;
    if (sampleIndex >= statsSize) demux_internal::fail_demux_check("sampleIndex >= 0 && sampleIndex < statsSize", 136);
    sampleNumbers[i] = sampleIndex;
    // Perfect needs 0 mismatches in both indexes. If both are at most 1 but not both 0, including
    // 1 and 1, the cluster counts as one-mismatch. More than 1 in either index raises neither
    // counter.
    if (f1.mismatches == 0 && f2.mismatches == 0) {
      ++samples[sampleIndex].perfectIndexReads;
    } else if (f1.mismatches <= 1 && f2.mismatches <= 1) {
      ++samples[sampleIndex].oneMismatchIndexReads;
    }
  }
  // The count includes excluded clusters, since every row gets a sample number.
  return clusters;
}
