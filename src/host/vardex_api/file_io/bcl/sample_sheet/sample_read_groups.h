// The read groups of a run's samples: one per sample and lane, named after
// the sample's indexes and the lane.
//
// The name is [index.][index2.]lane: the sample's first index and "." when
// it is not empty, the sample's second index and "." when the lane has a
// second-index column, then the lane number in decimal (a lane without
// indexes gives the lane alone). fastq_list.csv lists the same names as
// RGID.
//
// register_sample_read_groups runs once on the main thread during the run
// set-up, before any reader of the registry exists, and only when the reads
// stream to the mapping sender instead of FASTQ files.
#pragma once

#include <cstddef>
#include <string>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

class ReadGroupList;

// Read-group name of the lane's sample-th sample (from 0).
[[nodiscard]] std::string sample_read_group_name(const FlowCellInfo& flowCell, int lane, size_t sample);

// Registers every sample of the lanes to convert (onlyLane alone, or every
// lane of the sample tables when it is -1) in registry, with its Sample_ID,
// the library "UnknownLibrary" and the lane number as platform unit, and
// stores each sample's read-group id in flowCell.sampleReadGroupsByLane
// (sized to the lane tables; lanes outside the range stay empty).
// totalNumSamples (the samples to convert, counted before a split run keeps
// one) above 65500 is an assertion failure, since read-group ids are 16-bit.
void register_sample_read_groups(FlowCellInfo& flowCell, int onlyLane, int totalNumSamples, ReadGroupList& registry);
