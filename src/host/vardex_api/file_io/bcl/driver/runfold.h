// The conversion entry: converts the run described by the settings record
// and the flow-cell description (neither is changed: the driver works on
// copies) and returns 0 once every FASTQ file is complete and closed and the
// reports are written. In the validate-only mode it writes Reports/readmask
// and nothing else. Called once, on the main thread.
//
// Errors: a failure anywhere in the conversion (the driver, a worker, a
// loading thread, the output writer) is raised as an exception, the first
// one, after every thread the conversion started has ended and every output
// file is closed; the entry logs it and ends the run with status 1 and no
// completion marker.
#pragma once

#include <string>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

class ReadSender;

[[nodiscard]] int runfold(BCLConversionSettings& settings, FlowCellInfo& flowCell, ReadSender* downstream);

// Linear interpolation of a setting over a range: b for f <= a, d for
// f >= c, else b + (f - a) / (c - a) * (d - b) computed in single precision
// and rounded to the nearest integer, halves away from zero.
[[nodiscard]] int lerp(int a, int b, int c, int d, int f);

// Completion marker of a finished conversion: "FastqComplete.txt" in dir (the
// output's Logs/ directory) with the program's version line and the UTC
// completion time, never written through a symbolic link at its path. A file
// that cannot be created, written or closed is an error line and false: the
// run has not completed, and what stands at the path (a partial file, a link)
// is removed so that nothing claims it did.
[[nodiscard]] bool bcl_write_fastqcomplete_file(const char* programName, const std::string& dir,
                                                const char* version);
// Removes the marker an earlier run left in dir, so that a run into an
// existing output folder (--force) is never taken for complete before it
// wrote its own. True when no marker is left; false (with the error logged)
// when one exists and cannot be removed.
[[nodiscard]] bool bcl_remove_fastqcomplete_file(const std::string& dir);

// 0 when the file exists; otherwise warns "missing file '<path>': <description>"
// and returns 1.
[[nodiscard]] int check_file_existence(const std::string& path, const char* description);
// 1 when the file does not exist, 0 when it does; no message.
[[nodiscard]] int check_file_existence(const std::string& path);
