// ProcessBCLDirectory: completes the run's description once the command line
// is validated. It reads RunInfo.xml (and config.xml when present), applies
// the tile filters, copies the sample sheet and RunInfo.xml into Reports/,
// loads and checks the sample sheet, merges the sheet's settings into the
// settings record and the settings groups, builds the per-lane sample
// tables, registers the samples' read groups when the reads stream to the
// mapping sender, and settles the input folders, cycle range and output mode.
//
// Runs once on the main thread before any worker exists. Every fatal
// problem is written to the customer log and thrown (RunExit for an error
// exit with status 1, Assertion for a failed check); nothing already
// written (the Reports/ copies) is undone.
#pragma once

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

void ProcessBCLDirectory(BCLConversionSettings& settings, FlowCellInfo* fc);
