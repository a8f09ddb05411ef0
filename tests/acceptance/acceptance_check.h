// The acceptance check of one conversion: generate the run folder, run the
// built runfold on it, and compare every FASTQ file (every record: name,
// sequence, quality, order), fastq_list.csv and the five CSV reports with
// the model; outputs must also pass gzip -t and seqkit stats where those
// tools are installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acceptance/conversion_model.h"
#include "acceptance/runfold_runner.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace runfold_acceptance {

// Compares one output directory with the model (gtest failures name the
// first differing record or report line). outputDir must be the directory
// the model was computed for.
void CompareOutput(const std::string& outputDir, const ExpectedConversion& expected, const std::string& scratchDir);

// Generates desc below scratch, converts it with extraArgs and compares.
// Returns the result of the run.
RunResult ConvertAndCompare(const runfold_test::RunFolderDesc& desc, const std::vector<std::string>& extraArgs,
                            ModelOptions model, const std::string& scratchDir);
// The same for a run folder already written (for truths edited by hand);
// the output goes to scratchDir/out.
RunResult RunAndCompare(const runfold_test::GeneratedRun& run, const runfold_test::RunFolderDesc& desc,
                        const std::vector<std::string>& extraArgs, ModelOptions model, const std::string& scratchDir);

// A small dual-index run (one lane, two tiles of 60 and 45 clusters, reads
// 20+6+6+20, two samples, version-2 sheet with one index-1 mismatch allowed)
// for the damaged- and bad-input runs; seed picks the base calls.
runfold_test::RunFolderDesc SmallDualIndexRun(uint32_t seed);

// Replaces the first occurrence of from in the file at path by to; a
// missing from is a test failure.
void ReplaceInFile(const std::string& path, const std::string& from, const std::string& to);

// A run that must fail cleanly: no hang, no signal, status 1, each of
// messages on standard error, and no completion marker in outputDir.
void ExpectFailedRun(const RunResult& r, const std::string& outputDir, const std::vector<std::string>& messages);

}  // namespace runfold_acceptance
