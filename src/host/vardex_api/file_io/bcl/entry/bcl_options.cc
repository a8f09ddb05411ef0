/*
 * Declares the runfold command-line options, reads them into a BCLConversionSettings record, and
 * checks and prepares the output folder before conversion starts. Every valued option is kept as
 * text by the parser and converted by the readers here, so failures of number, switch and
 * thread-count checks name the option. ParseRunfoldCommandLine runs first and refuses stray words
 * and empty values. BCLOptions_init then starts the settings from defaults, parses the options
 * into them and, only on success, reads the run folder into a FlowCellInfo. validate_bcl_options
 * locks the output folder before creating Logs/ and Reports/, and removes an old completion marker
 * before logging starts.
 */
#include "vardex_api/file_io/bcl/entry/bcl_options.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "infra/crypto/version.h"
#include "infra/storage/file_utils.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/thread_utils.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/entry/bcl_run_setup.h"
#include "vardex_api/file_io/bcl/entry/fastq_complete.h"
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/run_exit.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_options.cc";
}  // namespace

namespace po = boost::program_options;

namespace {

// Used for numHwThreads only when hardware_concurrency reports 0, and so also becomes the upper
// bound of every thread option.
constexpr int kFallbackHwThreads = 48;

// One text token per valued option: numbers and switches are converted by
// the readers, so "--strict-mode true" is the switch form.
po::typed_value<std::string>* text_value() { return po::value<std::string>(); }

// Every number and range failure of option_int ends here as std::invalid_argument, quoting the
// text and the option name.
[[noreturn]] void raise_bad_option_value(const std::string& name, const std::string& text, const char* problem) {
  throw std::invalid_argument("the value '" + text + "' of option '--" + name + "' " + problem);
}

// An optional sign and decimal digits that fit an int, nothing else (no
// blanks, no base prefix); anything else is refused naming the option.
int option_int(const std::string& name, const std::string& text) {
  // i skips one leading sign. A lone "+" or "-", or empty text, leaves i at the end and is refused
  // on the next line.
  size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (i == text.size()) raise_bad_option_value(name, text, "is not a whole number");
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') raise_bad_option_value(name, text, "is not a whole number");
  }
  const bool negative = text[0] == '-';
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    value = value * 10 + (text[i] - '0');
    // Allowing one past INT_MAX lets "-2147483648" reach 2147483648 and then negate to INT_MIN.
    // The check also stops the 64-bit accumulator from growing on long digit strings.
    if (value > int64_t{std::numeric_limits<int>::max()} + 1) raise_bad_option_value(name, text, "is out of range");
  }
  if (negative) value = -value;
  // After negation, "2147483648" stays above INT_MAX and is refused here, while "-2147483648"
  // passes.
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
    raise_bad_option_value(name, text, "is out of range");
  return static_cast<int>(value);
}

}  // namespace

void AddBCLDuplicateUniversalOptions(po::options_description& desc) {
  desc.add_options()                                 //
      ("help,h", "Print this help message")          //
      ("version,V", "Print the version and exit")    //
      ("output-directory", text_value(), "Output BCL directory for BCL conversion (must be specified)")  //
      ("force,f", "Force: allow destination diretory to already exist");
}

void AddBCLUserVisibleOptions_runfold(po::options_description& desc) {
  desc.add_options()  //
      ("bcl-input-directory", text_value(), "Input BCL directory for BCL conversion (must be specified)")  //
      ("sample-sheet", text_value(),
       "Path to SampleSheet.csv file (default searched for in --bcl-input-directory)")  //
      ("bcl-only-lane", text_value(), "Convert only specified lane number (default all lanes)")  //
      ("strict-mode", text_value(), "Abort if any files are missing (false by default)")         //
      ("first-tile-only", text_value(), "Only convert first tile of input (for testing & debugging)")  //
      ("tiles", text_value(), "Process only a subset of tiles by a regular expression")               //
      ("exclude-tiles", text_value(), "Exclude set of tiles by a regular expression")                 //
      ("bcl-sampleproject-subdirectories", text_value(),
       "Output to subdirectories based upon sample sheet 'Sample_Project' column")  //
      ("shared-thread-odirect-output", text_value(),
       "Use linux native asynchronous io (io_submit) for file output (Default=false)")  //
      ("bcl-num-parallel-tiles", text_value(), "# of tiles to process in parallel (default 1)")  //
      ("bcl-num-conversion-threads", text_value(),
       "# of threads for conversion (per tile, default # cpu threads)")  //
      ("bcl-num-compression-threads", text_value(),
       "# of threads for fastq.gz output compression (per tile, default # cpu threads, or HW+12)")  //
      ("bcl-num-decompression-threads", text_value(),
       "# of threads for bcl/cbcl input decompression (per tile, default half # cpu threads, or HW+8. Only "
       "applies when preloading files)")  //
      ("bcl-only-matched-reads", text_value(),
       "For pure BCL conversion, do not output files for 'Undetermined' [unmatched] reads (output by default)")  //
      ("run-info", text_value(), "Path to RunInfo.xml file (default root of BCL input directory)")  //
      ("no-lane-splitting", text_value(), "Do not split FASTQ file by lane (false by default)")     //
      ("num-unknown-barcodes-reported", text_value(), "# of Top Unknown Barcodes to output (1000 by default)")  //
      ("bcl-validate-sample-sheet-only", text_value(),
       "Only validate RunInfo.xml & SampleSheet files (produce no FASTQ files)");
}

bool SettingExists(const po::variables_map& vm, const std::string& name) { return vm.count(name) != 0; }

std::string GetString(const po::variables_map& vm, const std::string& name) { return GetValue(vm, name, std::string()); }

// Absent options give the default. Present ones were already checked non-empty by
// ParseRunfoldCommandLine.
std::string GetValue(const po::variables_map& vm, const std::string& name, const std::string& defaultValue) {
  if (!SettingExists(vm, name)) return defaultValue;
  return vm[name].as<std::string>();
}

int GetValue(const po::variables_map& vm, const std::string& name, int defaultValue) {
  if (!SettingExists(vm, name)) return defaultValue;
  return option_int(name, vm[name].as<std::string>());
}

// Only the exact words "true" and "false" are accepted; "True", "1" or "yes" fail the assertion.
bool GetBool(const po::variables_map& vm, const std::string& name, bool defaultValue) {
  if (!SettingExists(vm, name)) return defaultValue;
  const std::string text = vm[name].as<std::string>();
  if (text == "true") return true;
  if (text == "false") return false;
  VARDEX_ASSERT_AT(kSourceUnit, 116, false, "Error: argument '", name,
                   "': should be 'true' or 'false', but invalid value '", text, "' found instead");
  return false;
}

// An absent option gives -1, the automatic value of the thread planner. A given value must lie in
// 1..maximum. For example, with 32 hardware threads, 0 and 33 are both refused.
int GetThreadSetting(const po::variables_map& vm, const std::string& name, int maximum) {
  if (!SettingExists(vm, name)) return -1;
  const int value = option_int(name, vm[name].as<std::string>());
  if (value < 1 || value > maximum) {
    clog_error("Command line setting '%s' must be between 1 and %d (based upon detected # of HW threads)\n",
               name.c_str(), maximum);
    VARDEX_ASSERT_AT(kSourceUnit, 127, false);
  }
  return value;
}

int ParseBCLCmdLineOptions(const po::variables_map& vm, BCLConversionSettings& s, bool runfoldOnly) {
  // numHwThreads is set first because it bounds the four thread options read further down.
  s.numHwThreads = static_cast<int32_t>(infra::hardware_concurrency());
  if (s.numHwThreads == 0) {
    clog_warning("failed to detect # of CPU threads. Operating as if nproc == %d\n", kFallbackHwThreads);
    s.numHwThreads = kFallbackHwThreads;
  }
  s.runfoldOnly = runfoldOnly;
  // Written only when given, so the global keeps its own default otherwise.
  if (SettingExists(vm, "shared-thread-odirect-output")) {
    VardexOptions::linuxnative_asio_output = GetBool(vm, "shared-thread-odirect-output", false) ? 1 : 0;
  }
  s.conversionOnly = GetBool(vm, "bcl-conversion-only", runfoldOnly);

  s.inputDir = GetValue(vm, "bcl-input-directory", std::string());
  s.subdirsBasedOnSampleId = GetValue(vm, "bcl-subdirs-based-on-sampleid", std::string());
  s.runInfo = GetValue(vm, "run-info", std::string());
  s.outputDir = GetValue(vm, "output-directory", std::string());
  // Without --demux-map the demux map goes to the output folder.
  s.demuxMap = GetValue(vm, "demux-map", s.outputDir);
  s.intermediateResultsDir = GetValue(vm, "intermediate-results-dir", std::string());
  // An absent --intermediate-results-dir falls back to the output folder. Empty given values never
  // reach this point.
  if (s.intermediateResultsDir.empty()) s.intermediateResultsDir = s.outputDir;
  s.sampleSheet = GetValue(vm, "sample-sheet", std::string());
  s.sampleFilterList = GetValue(vm, "bcl-sample-filter-list", std::string());
  s.libraryParams = GetValue(vm, "bcl-library-params", std::string());
  s.fastqCompressionFormatOverride = GetValue(vm, "fastq-compression-format-override", std::string());

  s.onlyLane = GetValue(vm, "bcl-only-lane", -1);
  s.sampleProjectSubdirectories = GetBool(vm, "bcl-sampleproject-subdirectories", false);
  s.onlyRead = GetValue(vm, "bcl-only-read", -1);
  s.clustersPerPass = GetValue(vm, "bcl-clusters-per-pass", 131072);
  s.useHw = GetBool(vm, "bcl-use-hw", !runfoldOnly);
  // --force carries no value, so only its presence counts.
  s.force = SettingExists(vm, "force");

  // Kept as text because "all" is allowed. It is checked as a whole number in
  // validate_bcl_options.
  s.numUnknownBarcodesReported = GetValue(vm, "num-unknown-barcodes-reported", std::string());
  s.outputInstrumentation = GetBool(vm, "bcl-output-instrumentation", false);
  s.firstTileOnly = GetBool(vm, "first-tile-only", false);
  s.tiles = GetValue(vm, "tiles", std::string());
  s.excludeTiles = GetValue(vm, "exclude-tiles", std::string());

  s.onlyMatchedReads = GetBool(vm, "bcl-only-matched-reads", false);
  s.writeNoFastqs = GetBool(vm, "bcl-write-no-fastqs", false);
  s.compressFastq = GetBool(vm, "bcl-compress-fastq", true);
  s.consolidateFastqSegments = GetBool(vm, "bcl-consolidate-fastq-segments", false);
  s.transposeMethod = GetValue(vm, "bcl-transpose-method", std::string("new_tiled"));

  // Changed only when given, so the default record's value stands otherwise.
  if (SettingExists(vm, "no-lane-splitting")) s.no_lane_splitting = GetBool(vm, "no-lane-splitting", false) ? 1 : 0;

  s.numParallelTiles = GetThreadSetting(vm, "bcl-num-parallel-tiles", s.numHwThreads);
  s.firstCycle = GetValue(vm, "bcl-first-cycle", -1);
  s.lastCycle = GetValue(vm, "bcl-last-cycle", -1);
  s.numConversionThreads = GetThreadSetting(vm, "bcl-num-conversion-threads", s.numHwThreads);
  s.numCompressionThreads = GetThreadSetting(vm, "bcl-num-compression-threads", s.numHwThreads);
  s.numDecompressionThreads = GetThreadSetting(vm, "bcl-num-decompression-threads", s.numHwThreads);

  s.mapAlignMode = !GetBool(vm, "bcl-conversion-only", runfoldOnly);
  s.validateSampleSheetOnly = GetBool(vm, "bcl-validate-sample-sheet-only", false);
  if (s.validateSampleSheetOnly) s.useHw = false;
  s.strictMode = GetBool(vm, "strict-mode", false);

  s.numHwDecompressors = GetValue(vm, "bcl-num-hw-decompressors", s.useHw ? -1 : 0);
  s.numHwCompressors = GetValue(vm, "bcl-num-hw-compressors", s.useHw ? -1 : 0);

  // The default format follows mapAlignMode: vbam when mapping, fastq for conversion only.
  const std::string format = GetValue(vm, "bcl-output-format", std::string(s.mapAlignMode ? "vbam" : "fastq"));
  if (format == "fastq") {
    s.outputFormat = FastqSeqFormat;
  } else if (format == "cbcl") {
    s.outputFormat = CBCLSeqFormat;
  } else if (format == "demuxmap") {
    s.outputFormat = DemuxMapFormat;
  } else if (format == "vbam") {
    s.outputFormat = VbamSeqFormat;
  } else {
    clog_error("Unknown or unsupported bcl output format '%s'\n", format.c_str());
    // An unknown format ends the run here, before the output folder is touched.
    raise_run_exit("Unknown or unsupported bcl output format '" + format + "'");
  }
  s.ozxReference = GetValue(vm, "ozx-reference", std::string());
  // The result of validate_bcl_options becomes the parse result: 0 to go on, 1 to stop with the
  // error already logged.
  return validate_bcl_options(s);
}

namespace {

// One level of the output tree; false on a file-system error.
bool ensure_directory(const std::string& path) {
  try {
    // Exceptions from the file-system calls are turned into false, so callers log one uniform
    // message.
    if (infra::FileUtils::DirectoryExistsLocal(path)) return true;
    return infra::FileUtils::CreateDirectoryLocal(path);
  } catch (const std::exception&) {
    return false;
  }
}

// A web folder cannot be listed: an http(s) run folder counts as present when
// its RunInfo.xml (or the --run-info file given) can be fetched.
// A web run folder is there when its RunInfo.xml is; a server that cannot
// be reached at all gives its reason (in unreachable), so the user looks at
// the server rather than the path.
bool input_folder_exists(const BCLConversionSettings& s, std::string& unreachable) {
  const int type = infra::FileUtils::GetHostType(s.inputDir);
  if (type != infra::FileUtils::kHostHttp && type != infra::FileUtils::kHostHttps) {
    return infra::FileUtils::DirectoryExists(s.inputDir);
  }
  const std::string runInfo = s.runInfo.empty() ? s.inputDir + "/RunInfo.xml" : s.runInfo;
  // A --run-info on a different kind of host than the input folder, such as a local file, is
  // checked with the general FileExists.
  if (infra::FileUtils::GetHostType(runInfo) != type) return infra::FileUtils::FileExists(runInfo);
  return infra::FileUtils::FileExistsHttp(runInfo, unreachable);
}

}  // namespace

int validate_bcl_options(BCLConversionSettings& s) {
  // Both folders are checked before anything is created on disk.
  if (s.inputDir.empty() || s.outputDir.empty()) {
    clog_error("you must specify input and output directories\n");
    return 1;
  }
  // Only conversion-only runs refuse an existing output folder; other runs reuse it without
  // --force.
  if (s.conversionOnly && infra::FileUtils::DirectoryExists(s.outputDir) && !s.force) {
    clog_error("Output folder should not exist before run: %s (use '--force' to override)\n", s.outputDir.c_str());
    return 1;
  }
  const std::string logsDir = s.outputDir + "/Logs/";
  const std::string reportsDir = s.outputDir + "/Reports/";
  // The output folder itself must exist before it can be locked.
  if (!ensure_directory(s.outputDir)) {
    clog_error("Output folder directory structure can not be created at %s\n", s.outputDir.c_str());
    return 1;
  }
  // One run at a time per output folder, from before anything in it is
  // created or truncated until the process ends.
  auto lock = std::make_shared<infra::OutputFolderLock>();
  std::string why;
  if (!lock->Acquire(s.outputDir, &why)) {
    clog_error("Output folder %s cannot be used: %s\n", s.outputDir.c_str(), why.c_str());
    return 1;
  }
  // Stored in the settings, so the shared lock lives as long as the settings record and any copies
  // of its pointer.
  s.outputLock = std::move(lock);
  // Logs/ and Reports/ are created only after the lock is held, so a second run never creates
  // folders in a folder it cannot use.
  if (!ensure_directory(logsDir) || !ensure_directory(reportsDir)) {
    clog_error("Output folder directory structure can not be created at %s\n", s.outputDir.c_str());
    return 1;
  }
  // A reused folder may hold links planted in place of Logs/ or Reports/:
  // the run writes only into real folders of its own user.
  for (const std::string& dir : {logsDir, reportsDir}) {
    why = infra::CheckOwnedFolder(dir);
    if (!why.empty()) {
      clog_error("Output folder %s cannot be used: %s %s\n", s.outputDir.c_str(), dir.c_str(), why.c_str());
      return 1;
    }
  }
  s.logsDir = logsDir;
  s.reportsDir = reportsDir;
  // A marker of an earlier run in this folder goes before anything is
  // written: a run that fails from here on must not look complete.
  if (!bcl_remove_fastqcomplete_file(s.logsDir)) return 1;
  // The customer log opens only after Logs/ has passed the ownership check and the old marker is
  // gone.
  customer_logger_init(s.logsDir.c_str());
  std::string unreachable;
  if (!input_folder_exists(s, unreachable)) {
    // The input path is logged only through MaskUrlSecrets, both with and without a reason.
    const std::string shown = CmdLineUtils::MaskUrlSecrets(s.inputDir);
    if (unreachable.empty()) {
      clog_error("Input run folder does not exist at %s\n", shown.c_str());
    } else {
      clog_error("Input run folder does not exist at %s: %s\n", shown.c_str(), unreachable.c_str());
    }
    return 1;
  }
  if (!s.numUnknownBarcodesReported.empty() && s.numUnknownBarcodesReported != "all") {
    bool error = false;
    (void)reliable_strtoul(s.numUnknownBarcodesReported, error);
    if (error) {
      clog_error("Parameter to '--num-unknown-barcodes-reported' must be 'all' or a whole number\n");
      return 1;
    }
  }
  // -1 is the value for not given, so only 1 is accepted beyond that.
  if (s.onlyRead != -1 && s.onlyRead != 1) {
    clog_error("--bcl-only-read <#> can only be set to '1'\n");
    return 1;
  }
  if (s.firstTileOnly && (!s.tiles.empty() || !s.excludeTiles.empty())) {
    clog_error("--first-tile-only cannot be used in conjunction with --tiles or --exclude-tiles options\n");
    return 1;
  }
  return 0;
}

void Usage(const po::options_description& desc) {
  // Version, description, usage line and option table all go to standard error.
  std::cerr << "runfold Version " << getHostVersion(8) << std::endl;
  std::cerr << std::endl;
  std::cerr << "Run BCL Conversion (BCL directory to *.fastq.gz)" << std::endl;
  std::cerr << "  runfold --bcl-input-directory <BCL_ROOT_DIR> --output-directory <PATH> [options]" << std::endl;
  std::cerr << std::endl;
  // The library's text ends with its own line end; then one empty line.
  std::cerr << desc;
  std::cerr << std::endl;
}

po::variables_map ParseRunfoldCommandLine(int argc, char** argv, const po::options_description& desc) {
  // Parsed against desc alone; the library refuses options desc does not declare.
  const po::parsed_options parsed = po::command_line_parser(argc, argv).options(desc).run();
  for (const po::option& o : parsed.options) {
    // Without a positional description the library keeps words that belong
    // to no option and stores nothing for them: "--tiles s_1_1101 s_1_1102"
    // would quietly convert one tile.
    if (o.position_key >= 0 || o.string_key.empty()) {
      const std::string word = o.original_tokens.empty() ? std::string() : o.original_tokens.front();
      throw std::invalid_argument("unexpected argument '" + word + "' (every option takes one value)");
    }
    // An empty value would silently stand for the default (an empty
    // --sample-sheet would take the run folder's own sheet). Switches such
    // as --force carry no value at all.
    if (o.value.size() == 1 && o.value.front().empty()) {
      throw std::invalid_argument("option '--" + o.string_key + "' has an empty value");
    }
  }
  po::variables_map vm;
  // Values are stored only after every option has passed the checks above, so a refused command
  // line leaves no variables map.
  po::store(parsed, vm);
  return vm;
}

void BCLOptions_init_runfold_only(const po::variables_map& vm) {
  // Without --version this returns and the run goes on.
  if (!SettingExists(vm, "version")) return;
  std::cerr << "runfold Version " << getHostVersion(8) << std::endl;
  // Ends the run through raise_run_exit with 0 after printing the version.
  raise_run_exit("version", 0);
}

std::unique_ptr<BCLOptions> BCLOptions_init(const po::variables_map& vm, bool runfoldOnly) {
  // nullptr means either not a BCL run (no input folder given) or options that failed validation,
  // with the reason already logged.
  if (!SettingExists(vm, "bcl-input-directory")) return nullptr;
  auto options = std::make_unique<BCLOptions>();
  options->settings = bcl_conversion_settings_with_defaults();
  if (ParseBCLCmdLineOptions(vm, *options->settings, runfoldOnly) != 0) return nullptr;
  options->flowCell = std::make_unique<FlowCellInfo>();
  // The flow cell is read only after the settings have parsed and the output folder is prepared.
  ProcessBCLDirectory(*options->settings, options->flowCell.get());
  return options;
}

// These accessors take null or settings-less options and then give false or an empty string.
bool BCLOptions_conversion_only(const BCLOptions* o) { return o != nullptr && o->settings && o->settings->conversionOnly; }
bool BCLOptions_use_hw(const BCLOptions* o) { return o != nullptr && o->settings && o->settings->useHw; }
std::string BCLOptions_input_dir(const BCLOptions* o) {
  return (o != nullptr && o->settings) ? o->settings->inputDir : std::string();
}
std::string BCLOptions_output_dir(const BCLOptions* o) {
  return (o != nullptr && o->settings) ? o->settings->outputDir : std::string();
}
