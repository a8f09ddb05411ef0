// Missing-file policy of the run-folder readers: what happens when a
// base-call, tile-index, filter or positions file is absent, unreadable or
// corrupt.
//
// Outside strict mode each function writes one warning "<problem> '<path>':
// <consequence>" (for a file that exists but cannot be opened: "File '<path>'
// cannot be read (<reason>): <consequence>") and returns; the caller then applies the consequence the
// warning names (no-calls, a skipped tile or lane, made-up positions). In
// strict mode the same line is written as an error with the consequence
// replaced by "aborting operation (strict mode enabled)" and an Assertion
// (condition "false") is raised, which stops the run.
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

void log_missing_bcl_file(bool strict, const char* problem, BCLFileFormat format, const std::string& path);
void log_missing_bci_file(bool strict, const char* problem, const std::string& path);
void log_missing_filter_file(bool strict, const char* problem, BCLFilterFileFormat format, const std::string& path);
// A tile's filter file lists another number of clusters than the tile has
// (its positions then are made up for the tile).
void log_tile_filter_mismatch(bool strict, const std::string& filterPath);
// A lane's filter file and tile index that disagree on the lane's clusters
// (either can be the short one): the filter-file policy line, naming both
// files and both counts.
void log_lane_filter_bci_mismatch(bool strict, BCLFilterFileFormat format, const std::string& filterPath,
                                  unsigned long long filterClusters, const std::string& bciPath,
                                  unsigned long long bciClusters);
// Format -1 is an assertion failure (an internal error, not a missing file).
void log_missing_positions_file(bool strict, const char* problem, BCLPositionFileFormat format,
                                const std::string& path);
