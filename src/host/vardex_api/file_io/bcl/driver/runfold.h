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

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

class ReadSender;

[[nodiscard]] int runfold(BCLConversionSettings& settings, FlowCellInfo& flowCell, ReadSender* downstream);

// Linear interpolation of a setting over a range: b for f <= a, d for
// f >= c, else b + (f - a) / (c - a) * (d - b) computed in single precision
// and rounded to the nearest integer, halves away from zero.
[[nodiscard]] int lerp(int a, int b, int c, int d, int f);
