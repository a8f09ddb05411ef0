// FASTQ read names: the header line of every written cluster of a range,
//   <prefix><x>:<y>[:<UMI>[+<UMI>...]] <read>:<filtered>:<control>:<index>
// where a reverse UMI range is written "r" + its letters, <filtered> is "Y"
// for a cluster that failed the pass filter, and <index> holds the settings
// group's used index-1 letters, "+" and its used index-2 letters (only the
// index-2 letters without an index-1 read), or the sample number without
// index reads. The name-only form stops before the blank.
//
// produce_seq_headers writes one header per cluster into a row of a
// preallocated matrix, byte by byte: no text objects per cluster. Each
// conversion thread writes its own rows; the flow cell and the tile's arrays
// are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/demux/demux_rows_view.h"
#include "vardex_api/file_io/bcl/run_records/read_info.h"

struct FlowCellInfo;

using cluster_position_t = std::pair<int32_t, int32_t>;  // (x, y)

// Row width that holds the longest header the flow cell's settings groups can
// produce with this prefix (with index-2 letters when hasIndex2Letters).
[[nodiscard]] int seq_header_row_width(const FlowCellInfo& fc, size_t prefixLength, bool nameOnly,
                                       bool hasIndex2Letters);

// prefix, x, ":", y and the UMI part; no terminating zero. Returns the bytes
// written. readRows holds the cluster's row of every read (null for a read
// without data); rows equal to index1Row or index2Row hold letters, the
// others base-call bytes.
[[nodiscard]] int strcpy_sequenceName_short(char* dest, const std::string& prefix, cluster_position_t position,
                                            const uint8_t* index1Row, const uint8_t* index2Row,
                                            const std::vector<umi_range_t>& umiRanges,
                                            const uint8_t* const* readRows);

// The writer behind produce_seq_headers, for callers that size the rows
// themselves: rows holds (end - start) rows of width bytes, width at least
// seq_header_row_width. Arguments as for produce_seq_headers.
void write_seq_headers(const FlowCellInfo& fc, int lane, char* rows, int width, std::vector<int32_t>& headerLengths,
                       bool nameOnly, const std::string& prefix, const int32_t* sampleNumbers, const uint8_t* filter,
                       const std::vector<uint16_t>& control, demux_rows_view index1, demux_rows_view index2,
                       const cluster_position_t* positions, const std::vector<int>& perLaneSampleNumbers,
                       bool secondRead, int start, int end, int positionOffset,
                       const std::vector<demux_rows_view>& readRows);

// Raises the assertion of an empty cluster range.
[[noreturn]] void seq_headers_fail_empty_range();

// Writes the header of every cluster i in [0, end - start) whose sample number
// (sampleNumbers[i]) is not negative into row i of headerRows and its length
// into headerLengths[i] (resized to end - start). Cluster i uses the position
// at positionOffset + i and the pass-filter flag and control word at
// start + i: filter (null when there are none) and control (empty when there
// are none) are indexed by the cluster's number in the tile. index1 and
// index2 are the range's index-letter rows (index2.data may be null);
// readRows has one entry per read of the run (the letter rows for an index
// read, the base-call rows for a genomic read; an empty view without data).
// perLaneSampleNumbers are the lane's sample numbers (the S numbers) printed
// without index reads. Rect is the caller's byte matrix with
// resize(rowLength, rowCount) and a data member.
template <typename Rect>
void produce_seq_headers(const FlowCellInfo& fc, int lane, Rect& headerRows, std::vector<int32_t>& headerLengths,
                         bool nameOnly, const std::string& prefix, const int32_t* sampleNumbers,
                         const uint8_t* filter, const std::vector<uint16_t>& control, demux_rows_view index1,
                         demux_rows_view index2, const cluster_position_t* positions,
                         const std::vector<int>& perLaneSampleNumbers, bool secondRead, int start, int end,
                         int positionOffset, const std::vector<demux_rows_view>& readRows) {
  if (end - start < 1) seq_headers_fail_empty_range();
  const int width = seq_header_row_width(fc, prefix.size(), nameOnly, index2.data != nullptr);
  headerRows.resize(width, end - start);
  write_seq_headers(fc, lane, reinterpret_cast<char*>(headerRows.data), width, headerLengths, nameOnly, prefix,
                    sampleNumbers, filter, control, index1, index2, positions, perLaneSampleNumbers, secondRead,
                    start, end, positionOffset, readRows);
}

namespace fastq {
// "@", the name, a line feed, then rest unchanged. Returns the bytes written.
[[nodiscard]] size_t fill_buffer_whole_record(char* dest, const char* name, size_t nameLength, const char* rest,
                                              size_t restLength);
}  // namespace fastq
