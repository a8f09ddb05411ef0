// The command line of the runfold executable: declaration of the visible
// options, typed readers over the parsed option map, the copy of every value
// into BCLConversionSettings, the validation that creates the output tree
// (Logs/, Reports/) and opens the customer log, and BCLOptions_init, which
// hands the entry a complete settings record and flow-cell description.
//
// Every option that takes a value takes one text token; numbers and switches
// ("true"/"false") are converted by the readers. Reader failures are thrown
// (Assertion, std::invalid_argument naming the option and its value) for the
// entry to print after the usage text; a failed validation check writes its own error line and makes
// BCLOptions_init return null. Steps that must end the run with a fixed
// status throw RunExit (run_exit.h); nothing here ends the process.
// Runs once on the main thread before any other thread exists.
#pragma once

#include <boost/program_options.hpp>
#include <memory>
#include <string>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

// The settings record and the flow-cell description of one run.
struct BCLOptions {
  std::unique_ptr<BCLConversionSettings> settings;
  std::unique_ptr<FlowCellInfo> flowCell;
};

// --help, --version, --output-directory, --force.
void AddBCLDuplicateUniversalOptions(boost::program_options::options_description& desc);
// The eighteen options of the standalone converter, in usage order.
void AddBCLUserVisibleOptions_runfold(boost::program_options::options_description& desc);

// Typed readers over the parsed option map.
[[nodiscard]] bool SettingExists(const boost::program_options::variables_map& vm, const std::string& name);
[[nodiscard]] std::string GetString(const boost::program_options::variables_map& vm, const std::string& name);
[[nodiscard]] std::string GetValue(const boost::program_options::variables_map& vm, const std::string& name,
                                   const std::string& defaultValue);
// Accepts an optional sign and decimal digits that fit an int; anything else
// throws std::invalid_argument "the value '<text>' of option '--<name>' is not
// a whole number" (or "is out of range").
[[nodiscard]] int GetValue(const boost::program_options::variables_map& vm, const std::string& name,
                           int defaultValue);
// Only "true" and "false" are accepted; any other text is an Assertion.
[[nodiscard]] bool GetBool(const boost::program_options::variables_map& vm, const std::string& name,
                           bool defaultValue);
// -1 when absent; else an int in 1..maximum (outside: error line, Assertion;
// not a number: as GetValue).
[[nodiscard]] int GetThreadSetting(const boost::program_options::variables_map& vm, const std::string& name,
                                   int maximum);

// Fills the record from the option map and returns validate_bcl_options'
// result (0 success, nonzero failure).
[[nodiscard]] int ParseBCLCmdLineOptions(const boost::program_options::variables_map& vm,
                                         BCLConversionSettings& settings, bool runfoldOnly);
// Checks the options, creates outputDir, Logs/ and Reports/, opens the
// customer log in Logs/. 0 when acceptable, 1 after the first failed check
// (its error line written).
[[nodiscard]] int validate_bcl_options(BCLConversionSettings& settings);

// Parses the command line with desc into a map. Refused with
// std::invalid_argument (besides the library's own parse errors): a word
// that belongs to no option, and an option given an empty value.
[[nodiscard]] boost::program_options::variables_map ParseRunfoldCommandLine(
    int argc, char** argv, const boost::program_options::options_description& desc);

// Writes the usage text for desc to standard error.
void Usage(const boost::program_options::options_description& desc);
// With "version" in the map: writes the version line and throws RunExit
// with status 0. Otherwise does nothing.
void BCLOptions_init_runfold_only(const boost::program_options::variables_map& vm);
// Null when --bcl-input-directory is absent or the options fail validation;
// else the settings and the flow-cell description after the run-folder set-up.
[[nodiscard]] std::unique_ptr<BCLOptions> BCLOptions_init(const boost::program_options::variables_map& vm,
                                                          bool runfoldOnly);

[[nodiscard]] bool BCLOptions_conversion_only(const BCLOptions* options);
[[nodiscard]] bool BCLOptions_use_hw(const BCLOptions* options);
[[nodiscard]] std::string BCLOptions_input_dir(const BCLOptions* options);
[[nodiscard]] std::string BCLOptions_output_dir(const BCLOptions* options);
