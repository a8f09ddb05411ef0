// IndexMetricsOut.bin: per lane, sample, tile and genomic read the number of
// reads of the tile that went to the sample, in a compact binary form.
//
// Layout (little-endian, no padding): one version byte (2), then records up
// to the end of the file, none when the run has no index reads. A record is
//   lane u16, tile u32, read u16 (genomic read 1, 2, ...),
//   index name (string: index-1 sequence, plus "-" and the index-2 sequence
//   when the lane's index-2 list has an entry for the sample),
//   reads u64 (the sample's reads booked under the tile, 0 when none),
//   sample ID (string), project (string; "default" when the sample has none)
// and a string is a u16 byte length followed by the bytes, no terminator.
//
// Call contract (the driver): open the file with mode "wb" (on failure log
// "could not create file '%s': %s. Skipping IndexMetricsOut.bin file
// output\n" and skip it), call output_indexmetricsout_stats with all work
// items of the input folder and the merged statistics, then close it
// ("Error closing file '%s'\n" when that fails). output_report_files
// (bcl_reports.h) does exactly this. A failed field write logs its message
// with the stream's error code and writing goes on.
//
// Threads: stateless; the caller owns the stream and must not share it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/demux/bcl_stats.h"

struct BCLConversionSettings;
struct FlowCellInfo;
struct WorkItem;

extern const char kIndexMetricsOutFile[];  // "IndexMetricsOut.bin"

// Records for lane after lane (in work-item order), sample 1..n in
// sample-sheet order (Undetermined is not written), the lane's work items in
// list order and the run's genomic reads in order.
void output_indexmetricsout_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc,
                                  const std::vector<WorkItem>& workItems, const bcl_stats_t& stats, FILE* file);

// One string field. Texts longer than 65535 bytes are cut at 65535 so that
// the length field always describes the bytes that follow.
void indexmetricsout_writestring(const std::string& text, FILE* file);

// Lists a file as text on standard output: the header
// "Lane\tTile\tRead\tNumR\tindex\tsample\tproject\n", then one line per record.
// A file that cannot be opened raises Assertion ("fptr"); the end of the file
// and damaged records are reported on standard error ("fread-error: ...").
void indexmetricsout2tsv(const std::string& path);
