// The acceptance check of one conversion: generate the run folder, run the
// built runfold on it, and compare every FASTQ file (every record: name,
// sequence, quality, order), fastq_list.csv and the five CSV reports with
// the model; outputs must also pass gzip -t and seqkit stats where those
// tools are installed.
#pragma once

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

}  // namespace runfold_acceptance
