// Cluster-to-sample assignment: turns each cluster's index letters into a
// sample number through the lane's demultiplexing map (demux_map.h) and counts
// perfect and one-mismatch matches, index hopping and unknown barcodes into
// the calling thread's lane statistics.
//
// Sample numbers: -1 not written (failed the pass filter or a control
// cluster; nothing is counted), 0 Undetermined, k >= 1 the lane's k-th sample.
//
// Threads: each conversion thread calls these for its own clusters with its
// own statistics; the map is only read. Per cluster the work is one or two
// base-5 encodings and hash probes, plus a hash update for an Undetermined
// cluster; nothing is allocated except when a statistics map grows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/demux/demux_rows_view.h"

// Single lookup in index1: the sample position, or -1. mismatches is the
// stored value's mismatch count (0 when absent).
[[nodiscard]] int dm_lookup_entry(const demux_map_t& map, const char* letters, int length, int& mismatches);

// Dual lookup: the sample position when both indexes are found and their
// combination belongs to a sample, else -1. An index not found gets
// mismatches 0 and entry -1.
[[nodiscard]] int dm_lookup_entry(const demux_map_t& map, const char* letters1, int length1, const char* letters2,
                                  int length2, int& mismatches1, int& mismatches2, int& entry1, int& entry2);

// Bit of a control word that marks a control cluster.
constexpr uint16_t kControlClusterBit = 2;

// Single-index lanes, and lanes with only index-2 sequences (then with the
// index-2 list and letters, and indexReadNumber 2, which records the unknown
// barcodes as index-2 letters). indexBases has one row per cluster; the window
// is length letters from the 1-based startColumn. control and filter are per
// cluster or null. Returns the number of clusters (0 when the list is empty,
// after logging "no Index/Barcode entries for all lanes").
[[nodiscard]] int CreateClusterSampleMap(const demux_map_t& map, const std::vector<std::string>& sampleBarcodes,
                                         demux_rows_view indexBases, int startColumn, int length,
                                         int32_t* sampleNumbers, bcl_lane_stats_t& laneStats, int statsSize,
                                         const uint16_t* control, const uint8_t* filter, int indexReadNumber = 1);

// Dual-index lanes. A -1 result whose two indexes were both found counts as
// index hopping of the entry pair; every -1 result counts the unknown barcode
// of the index-1 letters followed by the index-2 letters.
[[nodiscard]] int CreateClusterSampleMap2(const demux_map_t& map, const std::vector<std::string>& sampleBarcodes1,
                                          const std::vector<std::string>& sampleBarcodes2, demux_rows_view indexBases1,
                                          demux_rows_view indexBases2, int startColumn1, int length1,
                                          int startColumn2, int length2, int32_t* sampleNumbers,
                                          bcl_lane_stats_t& laneStats, int statsSize, const uint16_t* control,
                                          const uint8_t* filter);
