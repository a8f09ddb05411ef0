// fastq_list.csv: the list of the FASTQ files a conversion will write, in
// the output's Reports/ directory, written once before any FASTQ file
// exists.
//
// Columns RGID,RGSM,RGLB,Lane,Read1File,Read2File; one row per sample and
// lane of the converted lanes (--bcl-only-lane, or 1 up to the last lane of
// the sample sheet), in sample-sheet order. Undetermined has no row. A sample
// whose read-1 file was listed already in the same lane (the same Sample_ID
// twice) gets no second row; each lane lists its own files even when lanes
// are merged into the same files.
//   RGID: the sample's read-group name, [index.][index2.]lane
//         (sample_read_groups.h);
//   RGSM: the Sample_ID; RGLB: "UnknownLibrary"; Lane: the lane number;
//   Read1File, Read2File: the read-1 and read-2 paths as the conversion
//         names them (output directory included); Read2File is empty unless
//         the run has exactly two genomic reads.
// A field holding a comma, a double quote or a line end is written in double
// quotes with its quotes doubled; other fields as they are.
//
// Errors: a file that cannot be created or written (a symbolic link standing
// at its path included) is an assertion failure ("Could not create output
// file <path>"); nothing is caught. Called on the
// driver thread.
#pragma once

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

// Writes settings.reportsDir + "/fastq_list.csv", replacing an earlier one.
void write_fastq_list(const BCLConversionSettings& settings, const FlowCellInfo& flowCell);
