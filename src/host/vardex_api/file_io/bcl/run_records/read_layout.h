// Read layout override (OverrideCycles): which cycles of each read are
// genomic (Y), index (I), UMI (U) or skipped (N), e.g. "Y151;I8;U8I8;Y151",
// one ';'-separated element per read, each a sequence of a letter and a
// count. parse_bases_mask rewrites the layout fields of a read list whose
// cycle ranges come from RunInfo.xml and collects the UMI segments. Also the
// small functions on read lists: GenerateBaseMask, eliminate_excluded_umi_entries,
// negate_genomic_reads, and read_adapter_sequence for adapter files.
//
// Errors are sample-sheet errors of the user: the "Sample Sheet Error: ..."
// line goes to the customer log and RunExit(1) is thrown; the lists are then
// left partly rewritten. No state is kept; safe on any thread for lists
// nobody else touches.
#pragma once

#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/read_info.h"

// Applies `mask` to `reads` (templateStart/Length, usedStart/Length) and
// appends one umi_range_t per U segment to `umis`. The four flags are set
// when skipped cycles (N) sit between used segments of one read:
//   nUsedBetweenYandU          Y..N..U or U..N..Y in a genomic read
//   nUsedBetweenIandU          I..N..U or U..N..I in an index read
//   nUsedBetweenUandUinGenomic U..N..U in a genomic read
//   nUsedBetweenUandUinIndex   U..N..U in an index read
// Reverse-complemented index reads get their Y/I start and their new UMI
// ranges mirrored within the read.
void parse_bases_mask(const std::string& mask, std::vector<ReadInfo>& reads, std::vector<umi_range_t>& umis,
                      bool& nUsedBetweenYandU, bool& nUsedBetweenIandU, bool& nUsedBetweenUandUinGenomic,
                      bool& nUsedBetweenUandUinIndex);

// "y151-I8-I8-y151" for reads of 151, 8, 8, 151 cycles with two index reads
// in the middle; empty for an empty list.
[[nodiscard]] std::string GenerateBaseMask(const std::vector<ReadInfo>& reads);

// Removes the UMI ranges of the excluded read positions, then the excluded
// reads themselves (positions refer to the list as it was on entry;
// positions outside the list are ignored). Remaining UMI ranges keep their
// read positions.
void eliminate_excluded_umi_entries(std::vector<ReadInfo>& reads, std::vector<umi_range_t>& umis,
                                    const std::vector<int>& excludedReads);

// Every genomic read uses no cycle; index reads are unchanged.
void negate_genomic_reads(std::vector<ReadInfo>& reads);

// Appends the lines of an adapter file, skipping lines that start with '>'.
// Lines are read in pieces of at most 1023 bytes, each piece taken as a
// line. A file that cannot be opened is a run error ("Cannot open adapter
// sequence file for reading: <path>"): logged, then RunExit(1).
void read_adapter_sequence(const std::string& path, std::vector<std::string>& sequences);
