// Report files of a conversion: the five CSV reports written into the
// output's Reports/ directory after the lanes of an input folder, and the
// output-size estimate.
//
// Call contract (the driver, after merging the workers' statistics into one
// bcl_stats_t and giving it its shape with resize_stats):
//   output_report_files(settings, fc, onlyLane, folderWorkItems, demuxData, stats)
// opens, in this order, IndexMetricsOut.bin ("wb", index_metrics_out.h),
// Demultiplex_Stats.csv, Quality_Metrics.csv, Adapter_Metrics.csv,
// Index_Hopping_Counts.csv and Top_Unknown_Barcodes.csv ("w") at
// settings.reportsDir + "/" + name, hands each to its writer below and closes
// it. A file that cannot be created is skipped with
// "could not create file '%s': %s. Skipping metrics output\n" (or "...
// Skipping IndexMetricsOut.bin file output\n"); the other reports are still
// written, and then, as after any write error, the run ends with
// "Not every report could be written to <reportsDir>" (RunExit, status 1).
// A symbolic link at a report's path is not followed (the file cannot be
// created). A later call replaces the files of an earlier one.
//
// The output_* writers only format what they are given into an open stream;
// they neither open nor close it. Every number comes from the statistics and
// the per-lane sample lists of the flow cell (position k - 1 of
// sampleIDsByLane / sampleBarcodesByLane1 / sampleBarcodesByLane2 belongs to
// sample_stats[k]). Lanes: onlyLane > 0 writes only that lane, otherwise
// lanes 1 .. stats.lane_stats.size(); a lane without samples gets no rows.
// Fractions are printed as fractions (not percent), 0 for a zero
// denominator. Every failed write of a row (a row of Demultiplex_Stats.csv
// is written in up to four pieces, each checked) logs
// "Error writing statistics file: %s\n" with the system error text and the
// report goes on. A broken statistics invariant raises Assertion.
//
// Threads: the writers keep no state; they read their arguments, which must
// not change during the call. The driver calls them on its own thread after
// all workers of the folder were joined.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/demux/bcl_stats.h"

struct BCLConversionSettings;
struct FlowCellInfo;
struct WorkItem;
struct bcl_pregenerated_data;

// Report file names inside Reports/.
extern const char kDemultiplexStatsFile[];   // "Demultiplex_Stats.csv"
extern const char kQualityMetricsFile[];     // "Quality_Metrics.csv"
extern const char kAdapterMetricsFile[];     // "Adapter_Metrics.csv"
extern const char kIndexHoppingFile[];       // "Index_Hopping_Counts.csv"
extern const char kTopUnknownBarcodesFile[]; // "Top_Unknown_Barcodes.csv"

// Writes all six report files of an input folder (see the contract above).
void output_report_files(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                         const std::vector<WorkItem>& folderWorkItems, const bcl_pregenerated_data& demuxData,
                         const bcl_stats_t& stats);

// Demultiplex_Stats.csv. Requires at least one genomic read and index lists
// of matching shape (Assertion otherwise). The header comes once, before the
// first lane written; a run without any lane with samples gives an empty file.
void output_demux_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                        const bcl_stats_t& stats, FILE* file);
// One lane: its samples in sample-sheet order, then Undetermined. index2s is
// null when the lane has no index-2 list. headerWritten is set once the
// header line is out.
void output_stats_for_lane(const FlowCellInfo& fc, int lane, const std::vector<std::string>& sampleIDs,
                           const std::vector<std::string>& index1s, const std::vector<std::string>* index2s,
                           const bcl_lane_stats_t& laneStats, FILE* file, bool& headerWritten);
// One row; index2 null for none (the Undetermined row).
void output_stats_line(const FlowCellInfo& fc, int lane, const std::string& sampleID, const std::string& index,
                       const std::string* index2, const bcl_sample_stats_t& sampleStats, int64_t laneTotal,
                       FILE* file);

// Quality_Metrics.csv: one row per lane, sample (then Undetermined) and read;
// index reads only with CreateFastqForIndexReads.
void output_quality_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                          const bcl_stats_t& stats, FILE* file);
void output_quality_stats_sample(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane,
                                 const std::string& sampleID, const std::string& index, const std::string& index2,
                                 const bcl_sample_stats_t& sampleStats, FILE* file);

// Adapter_Metrics.csv: one row per lane, sample (then Undetermined) and
// genomic read.
void output_adaptertrimming_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                                  const bcl_stats_t& stats, FILE* file);
void output_adaptertrimming_stats_sample(const FlowCellInfo& fc, int lane, const std::string& sampleID,
                                         const std::string& index, const std::string& index2,
                                         const bcl_sample_stats_t& sampleStats, FILE* file);

// Index_Hopping_Counts.csv: rows only for lanes whose demultiplexing map has
// unique dual indexes (indextype 2): one per sample, then one per ordered
// pair of distinct samples (also with a count of 0).
void output_indexhopping_stats(const bcl_pregenerated_data& demuxData, const BCLConversionSettings& settings,
                               const FlowCellInfo& fc, int onlyLane, const bcl_stats_t& stats, FILE* file);

// Top_Unknown_Barcodes.csv: per lane the most frequent unknown barcodes
// (settings.numUnknownBarcodesReported: empty = 1000, "all" = no limit);
// ties at the cut-off are all written. Barcode values are decoded with the
// lane's unknownBarcodeLength1/2, the windows they were built from.
void output_topunknownbarcodes_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                                     const bcl_stats_t& stats, FILE* file);

// Estimated output bytes: clusters passing the filter (tile filter files of
// every lane, surface, swath and tile, or the per-lane filter files; only
// surface 1, swath 1, tile 1 with firstTileOnly) times (cycles of the written
// reads + instrument name length + flow-cell name length + digits of the run
// number + 79). Unreadable filter files count 0 clusters. Not used by a
// conversion.
[[nodiscard]] int64_t PredictOutputSizeUsingBCL(const BCLConversionSettings& settings, const FlowCellInfo& fc);
