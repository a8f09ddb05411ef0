/*
 * Turns a run folder into a filled FlowCellInfo and a completed BCLConversionSettings.
 * ProcessBCLDirectory runs five stages in a fixed order, and each stage reads what the earlier
 * ones wrote into those two records. The stages are: RunInfo.xml, tile filters and config.xml; the
 * sample sheet, located, copied into Reports/ and loaded; the sheet's settings merged; the
 * per-lane sample tables; and the input folders, cycle range and output limits. A SampleLists
 * value carries the loaded sheet rows from stage two to stage four. A failed check ends the run
 * through run_error_exit or an assertion macro with its message.
 */
#include "vardex_api/file_io/bcl/entry/bcl_run_setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "infra/public/flat_hash.h"
#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/entry/internal/input_layouts.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/run_records/read_info.h"
#include "vardex_api/file_io/bcl/run_records/read_layout.h"
#include "vardex_api/file_io/bcl/run_records/run_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_read_groups.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet.h"
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/read_csv.h"
#include "vardex_api/read_group_list.h"
#include "vardex_api/run_exit.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_run_setup.cc";
}  // namespace

using bcl_internal::format_text;

namespace {

// The host type GetHostType reports for a local path; any other value is treated as remote, so
// local_copy fetches the file and check_lane_folders skips its stat calls.
constexpr int kLocalHostType = 1;
// Upper limit on the index bases of one settings group, summed over its index reads; the message
// at the check states the same 27, so both must change together.
constexpr int kMaxIndexBases = 27;
// A lane with this many samples or more turns shared-thread output on when the command line left
// it unset.
constexpr int kSharedOutputSampleCount = 5000;
// Only strictly more samples than this in one lane turn hardware compression and decompression
// off.
constexpr int kNoHwSampleCount = 10000;
// Label that check_text_input is given for either sample sheet location.
constexpr char kSheetLabel[] = "Sample sheet file";

// The working lists the sample-sheet loader fills.
struct SampleLists {
  // Parallel lists, one entry per sample row of the sheet; lineNumbers, lanes, ids, barcodes1 and
  // groupIndexes must share one length, which build_lane_tables asserts, while projects and
  // barcodes2 stay empty when the sheet has no such column and are tested for emptiness before
  // use.
  std::vector<int> lineNumbers;
  std::vector<int> lanes;
  std::vector<std::string> ids;
  std::vector<std::string> projects;
  std::vector<std::string> barcodes1;
  std::vector<std::string> barcodes2;
  // Position in fc.settingsGroups of the group each sample row belongs to.
  std::vector<int> groupIndexes;
  // The sheet's setting names and values, read by name in merge_settings.
  SettingsMap settings;
  // The [Reads] section as key/value pairs at matching positions; load_sample_sheet compares them
  // with RunInfo.xml.
  std::vector<std::string> readsKeys;
  std::vector<std::string> readsValues;
  // Becomes fc.noLaneColumn and decides whether no-lane-splitting mode is allowed.
  bool hasLaneColumn = false;
};

// A remote file is fetched into the intermediate-results folder; a local one
// is used where it is.
std::string local_copy(const std::string& path, const BCLConversionSettings& settings) {
  // The copy is named under intermediateResultsDir; a copy that fails stops the run at the
  // assertion, so callers always get a readable local path.
  if (infra::FileUtils::GetHostType(path) == kLocalHostType) return path;
  const std::string local = infra::FileUtils::GetLocalFilename(path, settings.intermediateResultsDir);
  const bool copied = infra::FileUtils::FileCopy(path, local, 0);
  CLOG_ASSERT_AT(kSourceUnit, 64, copied, "Failed to copy remote file %s to %s\n", path.c_str(),
                 local.c_str());
  return local;
}

// The run's inputs kept beside its reports: never written through a link
// left in Reports/, never readable by more users than the input itself.
void copy_to_reports(const std::string& source, const std::string& target, const BCLConversionSettings& settings) {
  // The source is made local first; CopyToOutputFile reports success with an empty error text.
  const std::string error = infra::CopyToOutputFile(local_copy(source, settings), target);
  CLOG_ASSERT_AT(kSourceUnit, 72, error.empty(), "Failed to copy file %s to %s: %s\n", source.c_str(),
                 target.c_str(), error.c_str());
}

// config.xml tile numbers are surface*1000 + swath*100 + tile; the filter
// works on run tile names.
std::string config_tile_name(int lane, int number, bool fiveDigit) {
  // Example: lane 1, number 2316, five-digit tiles gives surface 2, swath 3, tile 16, so 2*10000 +
  // 3*1000 + 16 = 23016 and the name "1_23016"; without five-digit tiles it stays "1_2316". The
  // lane is the caller's vector index.
  if (!fiveDigit) return std::to_string(lane) + "_" + std::to_string(number);
  const int surface = number / 1000;
  const int swath = (number / 100) % 10;
  const int tile = number % 100;
  return std::to_string(lane) + "_" + std::to_string(surface * 10000 + swath * 1000 + tile);
}

// --tiles/--exclude-tiles act on the tiles config.xml selects as well. The
// tiles of all lanes are filtered as one list, as RunInfo.xml's are: a term
// must match some tile of the run, not one of every lane.
void filter_config_tiles(const BCLConversionSettings& settings, FlowCellInfo& fc) {
  // With neither --tiles nor --exclude-tiles there is nothing to drop.
  if (settings.tileList.empty() && settings.excludeTileList.empty()) return;
  std::vector<std::string> names;
  // Names are built lane by lane in the same order the loop below walks the numbers, so the
  // counter at keeps names and numbers in step.
  for (size_t lane = 0; lane < fc.configTilesByLane.size(); ++lane)
    for (int n : fc.configTilesByLane[lane]) names.push_back(config_tile_name(static_cast<int>(lane), n, fc.fiveDigitTiles));
  if (names.empty()) return;
  // A filtered copy is made so that names keeps one entry per tile and stays aligned with the
  // numbers.
  std::vector<std::string> kept = names;
  FilterTileList(kept, settings.tileList, settings.excludeTileList);
  size_t at = 0;
  for (std::vector<int>& numbers : fc.configTilesByLane) {
    std::vector<int> keptNumbers;
    for (int n : numbers) {
      // A tile survives only when its name is still in the filtered copy; each lookup scans the
      // whole kept list.
      if (std::find(kept.begin(), kept.end(), names[at]) != kept.end()) keptNumbers.push_back(n);
      ++at;
    }
    // A lane whose tiles were all filtered out ends with an empty list.
    numbers.swap(keptNumbers);
  }
}

// True when any term fills begin[0] with a value other than -1; the caller treats that as a term
// that picks a lane.
bool names_lane(const std::vector<tile_range_t>& terms) {
  return std::any_of(terms.begin(), terms.end(), [](const tile_range_t& t) { return t.begin[0] != -1; });
}

// Every lane to convert has its folder of base calls. A lane without one
// can only give no-calls, and a LaneCount far beyond the run folder would
// walk hundreds of absent lanes. A run folder without any lane folder is
// left to the input detection, which says that no base calls were found;
// a run that reads no base calls (validation only) goes without.
void check_lane_folders(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  // Validation-only runs read no base calls, and runs split by sample ID choose their input
  // folders only in plan_run, so neither is checked here.
  if (settings.validateSampleSheetOnly || !settings.subdirsBasedOnSampleId.empty()) return;
  // Remote base calls cannot be stat'ed, so their lanes go unchecked.
  if (infra::FileUtils::GetHostType(fc.baseCallsDir) != kLocalHostType) return;
  // With --bcl-only-lane just that lane is checked, otherwise lanes 1 to LaneCount.
  const int first = settings.onlyLane != -1 ? settings.onlyLane : 1;
  const int last = settings.onlyLane != -1 ? settings.onlyLane : fc.laneCount;
  int firstMissing = 0;
  std::string present;  // "1, 3": the lanes the user can still convert
  for (int lane = first; lane <= last; ++lane) {
    struct stat st;
    const std::string folder = fc.baseCallsDir + format_text("L%03d", lane);
    // Example: baseCallsDir ".../BaseCalls/" and lane 3 give the folder ".../BaseCalls/L003".
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      present += (present.empty() ? "" : ", ") + std::to_string(lane);
    } else if (firstMissing == 0) {
      firstMissing = lane;
    }
  }
  // Example: LaneCount 4 with folders L001 and L003 gives present "1, 3" and firstMissing 2, so
  // the run ends naming lane 2 and suggesting one run per lane. With no lane folder at all present
  // is empty and the run goes on.
  if (!present.empty() && firstMissing != 0) {
    run_error_exit(format_text("In RunInfo.xml file: 'LaneCount' value %d does not match the run folder: lane %d "
                               "has no folder %sL%03d. To convert the lanes that are there, run once per lane with "
                               "--bcl-only-lane <lane> (lanes with a folder: %s)\n",
                               fc.laneCount, firstMissing, fc.baseCallsDir.c_str(), firstMissing, present.c_str()));
  }
}

// Stage 1: folder names, RunInfo.xml, tile filters, config.xml.
void read_run_files(BCLConversionSettings& settings, FlowCellInfo& fc) {
  // Both paths end in "/" so later names such as config.xml or L001 are appended directly.
  fc.intensitiesDir = settings.inputDir + "/" + "Data/Intensities" + "/";
  fc.baseCallsDir = settings.inputDir + "/" + "Data/Intensities/BaseCalls" + "/";
  // The default path is written back so that stage two copies the same RunInfo.xml into Reports/.
  if (settings.runInfo.empty()) settings.runInfo = settings.inputDir + "/RunInfo.xml";
  (void)check_text_input(settings.runInfo, "RunInfo.xml file");  // a missing file is reported by the reader
  // The parser always reads a local file.
  const std::string runInfo = local_copy(settings.runInfo, settings);
  ParseBCLRunInfoFile(runInfo, fc.laneCount, fc.surfaceCount, fc.swathCount, fc.tileCount, fc.sectionPerLane,
                      fc.lanePerSection, fc.runNumber, fc.instrument, fc.flowcell, fc.readInfos, fc.fiveDigitTiles,
                      fc.runInfoTiles);
  // Converting a lane the run does not have would read past every lane table.
  if (settings.onlyLane != -1 && (settings.onlyLane < 1 || settings.onlyLane > fc.laneCount)) {
    run_error_exit("--bcl-only-lane " + std::to_string(settings.onlyLane) +
                   " is not a lane of this run (lanes 1 to " + std::to_string(fc.laneCount) + ")\n");
  }

  check_lane_folders(settings, fc);

  // Recorded before filtering, so a RunInfo.xml that lists no tiles is not reported as filtered
  // down to nothing.
  const bool hadTiles = !fc.runInfoTiles.empty();
  // The tile terms are parsed only after RunInfo.xml, because their meaning depends on its
  // five-digit tile flag; filter_config_tiles below relies on these parsed lists too.
  if (!settings.tiles.empty()) parse_tile_re(settings.tiles, settings.tileList, fc.fiveDigitTiles);
  if (!settings.excludeTiles.empty()) parse_tile_re(settings.excludeTiles, settings.excludeTileList, fc.fiveDigitTiles);
  FilterTileList(fc.runInfoTiles, settings.tileList, settings.excludeTileList);
  if (hadTiles && fc.runInfoTiles.empty()) {
    clog_error("Sample Sheet Error: tile filtering commands resulted in a run with no tiles present\n");
    VARDEX_ASSERT_AT(kSourceUnit, 163, false);
  }
  // Both conflicts are written out before the single assertion, so the user sees every offending
  // option at once.
  if (settings.onlyLane != -1) {
    bool refused = false;
    if (names_lane(settings.tileList)) {
      clog_error("Sample Sheet Error: lane filtering cannot be specified by both '--tiles' and '--bcl-only-lane' "
                 "options\n");
      refused = true;
    }
    if (names_lane(settings.excludeTileList)) {
      clog_error("Sample Sheet Error: lane filtering cannot be specified by both '--exclude-tiles' and "
                 "'--bcl-only-lane' options\n");
      refused = true;
    }
    if (refused) VARDEX_ASSERT_AT(kSourceUnit, 177, false);
  }

  // config.xml is optional: when check_text_input finds no file, the config tile lists stay as
  // they were.
  const std::string config = fc.baseCallsDir + "config.xml";
  if (check_text_input(config, "config.xml file")) {
    ParseConfigXMLFile(local_copy(config, settings), fc.configTilesByLane);
    filter_config_tiles(settings, fc);
  }
}

// Stage 2: the sample sheet located, copied to Reports/, loaded; [Reads] checked.
void load_sample_sheet(BCLConversionSettings& settings, FlowCellInfo& fc, SampleLists& s) {
  // Reset here; build_lane_tables sets it to the highest sample lane.
  fc.maxSampleLane = 0;
  std::string sheet;
  if (settings.sampleSheet.empty()) {
    sheet = settings.inputDir + "/SampleSheet.csv";
    if (!check_text_input(sheet, kSheetLabel)) {
      run_error_exit("Sample sheet file not found in input run folder at " + sheet + "\n");
    }
  } else {
    sheet = settings.sampleSheet;
    if (!check_text_input(sheet, kSheetLabel)) {
      run_error_exit("Sample sheet file specified on command line (--sample-sheet) not found at " + sheet + "\n");
    }
  }
  // The local copy serves both the report copy and the loader.
  sheet = local_copy(sheet, settings);
  copy_to_reports(sheet, settings.outputDir + "/Reports/SampleSheet.csv", settings);
  // settings.runInfo was settled in stage one, so the copy matches the file that was parsed.
  copy_to_reports(settings.runInfo, settings.outputDir + "/Reports/RunInfo.xml", settings);

  // The loader refills the per-lane data columns from nothing.
  for (auto& lane : fc.dataColumnsByLane) lane.clear();
  fc.dataColumnsByLane.clear();
  LoadSampleSheet(&fc, sheet, s.lineNumbers, s.lanes, s.ids, s.projects, s.barcodes1, s.barcodes2, s.groupIndexes,
                  fc.dataColumnsByLane, s.settings, s.readsKeys, s.readsValues, s.hasLaneColumn);
  fc.noLaneColumn = !s.hasLaneColumn;

  // Only the four cycle keys are checked; any other [Reads] key is ignored.
  for (size_t k = 0; k < s.readsKeys.size(); ++k) {
    const std::string& key = s.readsKeys[k];
    const std::string& value = s.readsValues[k];
    int nth = 0;
    bool index = false;
    if (key == "Read1Cycles") {
      nth = 1;
    } else if (key == "Read2Cycles") {
      nth = 2;
    } else if (key == "Index1Cycles") {
      nth = 1, index = true;
    } else if (key == "Index2Cycles") {
      nth = 2, index = true;
    } else {
      continue;
    }
    int r = 0;
    // Finds the nth read of the requested kind in RunInfo order. Example: reads Y, I, I, Y give
    // Index2Cycles position 2 and Read2Cycles position 3; when too few reads of that kind exist, r
    // ends at the list size and the assertion below fires.
    for (int seen = 0; r < static_cast<int>(fc.readInfos.size()); ++r) {
      if (fc.readInfos[static_cast<size_t>(r)].isIndexRead == index && ++seen == nth) break;
    }
    CLOG_ASSERT_AT(
        kSourceUnit, 232, r < (int)fc.readInfos.size(),
        "Sample Sheet Error: [Reads] section has '%s' key, but insufficient %s reads for such a setting "
        "according to the RunInfo.xml file\n",
        key.c_str(), index ? "index" : "genomic");
    const ReadInfo& read = fc.readInfos[static_cast<size_t>(r)];
    // Example: a read over cycles 152 to 161 expects "10".
    const std::string expected = std::to_string(read.endCycle - read.startCycle + 1);
    const char* expected_cycles_str = expected.c_str();
    // The comparison is on text, so a sheet value "010" does not match an expected "10".
    CLOG_ASSERT_AT(
        kSourceUnit, 239, strcmp(expected_cycles_str, value.c_str()) == 0,
        "Sample Sheet Error: [Reads] section has '%s' cycles for %s, but expected %s based upon "
        "RunInfo.xml file. NOTE that read lengths are derived from RunInfo.xml only, and editing the "
        "Sample Sheet's [Read] section will not affect conversion apart from producing this terminal "
        "error. Please ensure that they match.\n",
        value.c_str(), key.c_str(), expected_cycles_str);
  }
}

// Both spellings that name the vardex format.
bool is_vardex_format(const std::string& format) { return format == "vardex" || format == "vardex-interleaved"; }

// Stage 3: the sheet's settings merged into the record and the groups.
void merge_settings(BCLConversionSettings& settings, FlowCellInfo& fc, const SampleLists& s) {
  bool present = false;
  settings.findAdaptersWithIndels = GetBool_Map(s.settings, "FindAdaptersWithIndels", false, present);

  // Only gzip is accepted from the sheet. A vardex spelling becomes gzip with a warning in
  // runfold-only mode; any other value, vardex outside that mode included, ends the run.
  const auto format = s.settings.find("FastqCompressionFormat");
  if (format != s.settings.end()) {
    if (is_vardex_format(format->second) && settings.runfoldOnly) {
      clog_warning("FastqCompressionFormat 'vardex' is not supported by runfold. Format 'gzip' will be used.\n");
      settings.fastqCompressionFormat = "gzip";
    } else if (format->second == "gzip") {
      settings.fastqCompressionFormat = "gzip";
    } else {
      // Refused here, before any output file exists, rather than deep in the conversion.
      run_error_exit("Sample Sheet Error: Unsupported FastqCompressionFormat '" + format->second +
                     "' (supported: gzip)\n");
    }
  }
  // The command-line override replaces the sheet's format whatever its text; only a vardex
  // spelling in runfold-only mode is cleared instead.
  if (!settings.fastqCompressionFormatOverride.empty()) {
    if (is_vardex_format(settings.fastqCompressionFormatOverride) && settings.runfoldOnly) {
      clog_warning("FastqCompressionFormat 'vardex' is not supported by runfold. 'fastq-compression-format-override' "
                   "setting ignored, format 'gzip' will be used.\n");
      settings.fastqCompressionFormatOverride.clear();
    } else {
      settings.fastqCompressionFormat = settings.fastqCompressionFormatOverride;
    }
  }

  // TrimUMI is refused unless some settings group, as the loader left them, has UMI ranges from
  // OverrideCycles.
  if (s.settings.count("TrimUMI") != 0) {
    const bool anyUmi = std::any_of(fc.settingsGroups.begin(), fc.settingsGroups.end(),
                                    [](const BCLSampleSettingsGroup& g) { return !g.umiRanges.empty(); });
    if (!anyUmi) {
      clog_error("Sample Sheet Error: Cannot specify a TrimUMI setting if no UMI sequences are defined via an "
                 "OverrideCycles setting.\n");
      VARDEX_ASSERT_AT(kSourceUnit, 284, false);
    }
  }
  // Example: index reads of 10 and 10 template bases give 20 and pass; 17 and 12 give 29 and are
  // refused.
  for (const BCLSampleSettingsGroup& g : fc.settingsGroups) {
    int indexBases = 0;
    for (const ReadInfo& r : g.groupReadInfos) {
      if (r.isIndexRead) indexBases += r.templateLength;
    }
    if (indexBases > kMaxIndexBases) {
      clog_error("Sample Sheet Error: No more than 27 total bases can be used as index bases for demuxing\n");
      VARDEX_ASSERT_AT(kSourceUnit, 294, false);
    }
  }
  // Must come before the length bounds below, which pick the template or the used length by its
  // value.
  settings.trimUMI = GetIntInRange_Map(s.settings, "TrimUMI", 0, 1, 1);

  // Each group's trimming limits are capped by its genomic read lengths; a position outside the
  // group's read list counts as length 0.
  for (BCLSampleSettingsGroup& g : fc.settingsGroups) {
    int first = -1;
    int second = -1;
    GetSeqLocsFromReadInfos(g.groupReadInfos, first, second);
    auto length = [&](int pos) {
      if (pos < 0 || pos >= static_cast<int>(g.groupReadInfos.size())) return 0;
      const ReadInfo& r = g.groupReadInfos[static_cast<size_t>(pos)];
      return settings.trimUMI == 1 ? r.templateLength : r.usedLength;
    };
    const int l1 = length(first);
    const int l2 = length(second);
    // The bound is the shorter of the two reads when both have length, else the one that has
    // length, else 0. Example: 151 and 101 give 101; 151 and 0 give 151.
    int bound = 0;
    if (l1 > 0 && l2 > 0) {
      bound = std::min(l1, l2);
    } else {
      bound = l1 > 0 ? l1 : (l2 > 0 ? l2 : 0);
    }
    // Computed first because it is the upper limit and default cap for MaskShortReads.
    g.minTrimmedReadLength = GetIntInRange_Map(s.settings, "MinimumTrimmedReadLength", 0, bound,
                                               std::min(bound, settings.minimumTrimmedReadLength));
    g.maskShortReadsLength = GetIntInRange_Map(s.settings, "MaskShortReads", 0, g.minTrimmedReadLength,
                                               std::min(g.minTrimmedReadLength, settings.maskShortReads));
  }
  // Must be set before the OverrideCycles checks at the end, which read it.
  settings.createFastqForIndexReads = GetIntInRange_Map(s.settings, "CreateFastqForIndexReads", 0, 1, 0);
  settings.minimumAdapterOverlap = GetIntInRange_Map(s.settings, "MinimumAdapterOverlap", 1, 3, 1);

  bool wasPresent = false;
  // A command-line value of -1 means unset; both set and different is a conflict, and otherwise
  // the sheet fills the unset value.
  const bool nls_value = GetBool_Map(s.settings, "NoLaneSplitting", false, wasPresent);
  CLOG_ASSERT_AT(
      kSourceUnit, 326,
      !(wasPresent && settings.no_lane_splitting != -1 && settings.no_lane_splitting != int(nls_value)),
      "Sample Sheet Error: Conflict between command line & sample sheet for setting 'NoLaneSplitting'\n");
  if (settings.no_lane_splitting == -1) settings.no_lane_splitting = nls_value ? 1 : 0;
  // No-lane-splitting needs the same samples on every lane, so a Lane column is refused.
  if (settings.no_lane_splitting == 1 && s.hasLaneColumn) {
    VARDEX_ASSERT_AT(
        kSourceUnit, 330, false,
        "no-lane-splitting mode requires the sample sheet to have no Lane column in the [Data] section "
        "(symmetric samples across all lanes)");
  }

  // With UMI trimming off, each group's OverrideCycles is parsed again over a fresh copy of the
  // run's reads only to learn where N cycles sit.
  if (settings.trimUMI == 0) {
    for (const BCLSampleSettingsGroup& g : fc.settingsGroups) {
      if (g.overrideCycles.empty()) continue;
      std::vector<ReadInfo> reads = fc.readInfos;
      std::vector<umi_range_t> umis;
      bool nUsedBetweenYandU = false;
      bool nUsedBetweenIandU = false;
      bool nUsedBetweenUandUinGenomic = false;
      bool nUsedBetweenUandUinIndex = false;
      parse_bases_mask(g.overrideCycles, reads, umis, nUsedBetweenYandU, nUsedBetweenIandU,
                       nUsedBetweenUandUinGenomic, nUsedBetweenUandUinIndex);
      // trimUMI is 0 inside this block, so each check fails exactly when its flag is set; the two
      // index-read checks apply only when index FASTQs are written.
      CLOG_ASSERT_AT(
          kSourceUnit, 346, settings.trimUMI || !nUsedBetweenYandU,
          "Error in OverrideCycles: 'N' can not be specified between Y and U or between U and U in a "
          "genomic read if UMI trimming is disabled.\n");
      if (settings.createFastqForIndexReads == 1) {
        CLOG_ASSERT_AT(
            kSourceUnit, 350,
            settings.trimUMI || settings.createFastqForIndexReads == false || !nUsedBetweenIandU,
            "Error in OverrideCycles: 'N' can not be specified between I and U in an index read if UMI "
            "trimming is disabled and CreateFastqForIndexReads is enabled.\n");
      }
      CLOG_ASSERT_AT(
          kSourceUnit, 354, settings.trimUMI || !nUsedBetweenUandUinGenomic,
          "Error in OverrideCycles: 'N' can not be specified between U and U in a genomic read if UMI "
          "trimming is disabled.\n");
      if (settings.createFastqForIndexReads == 1) {
        CLOG_ASSERT_AT(
            kSourceUnit, 358,
            settings.trimUMI || settings.createFastqForIndexReads == false || !nUsedBetweenUandUinIndex,
            "Error in OverrideCycles: 'N' can not be specified between U and U in an index read if UMI "
            "trimming is disabled and CreateFastqForIndexReads is enabled.\n");
      }
    }
  }
}

template <typename T>
void erase_at(std::vector<T>& list, size_t i) {
  // An index past the end leaves the list unchanged.
  if (i < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

// Keeps only the sample rows whose Sample_ID and lane both appear together in one row of the
// filter CSV; any removal sets onlyMatchedReads.
void apply_sample_filter_list(BCLConversionSettings& settings, SampleLists& s) {
  CsvColumns columns;
  const char* file = settings.sampleFilterList.c_str();
  csv_file_to_columns(file, columns, ',');
  const std::vector<std::string>& bcl = find_col_strict(columns, "BCL", file);
  const std::vector<std::string>& ids = find_col_strict(columns, "SampleID", file);
  const std::vector<std::string>& lanes = find_col_strict(columns, "Lane", file);
  // Row 0 of each column is treated as the header; the BCL column's length sets how many data rows
  // are scanned.
  const size_t rows = bcl.empty() ? 0 : bcl.size() - 1;
  for (size_t i = 0; i < s.ids.size();) {
    // Lanes are compared as decimal text, so a filter lane "01" does not match lane 1.
    const std::string lane = std::to_string(s.lanes[i]);
    bool keep = false;
    for (size_t row = 1; row <= rows && row < ids.size() && row < lanes.size(); ++row) {
      if (ids[row] == s.ids[i] && lanes[row] == lane) {
        keep = true;
        break;
      }
    }
    // After an erase i stays put, because the next row has moved into that position.
    if (keep) {
      ++i;
      continue;
    }
    erase_at(s.lineNumbers, i);
    erase_at(s.lanes, i);
    erase_at(s.ids, i);
    erase_at(s.barcodes1, i);
    erase_at(s.groupIndexes, i);
    if (!s.barcodes2.empty()) erase_at(s.barcodes2, i);
    if (!s.projects.empty()) erase_at(s.projects, i);
    settings.onlyMatchedReads = true;
  }
}

// ASCII letters, digits, '-' and '_' only; an empty name passes here and is refused separately by
// its caller.
bool project_name_ok(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Only ASCII capitals are lowered; other bytes are kept, so non-ASCII spellings never count as
// equal.
std::string ascii_lower_copy(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The first pair (i < j) of names that differ but are equal without regard to
// ASCII case, in the order a walk over all pairs would meet it (smallest i,
// then smallest j), found in one pass: sheets may list a hundred thousand
// samples.
bool first_mixed_case_pair(const std::vector<std::string>& names, size_t& first, size_t& second) {
  struct Spelling {
    size_t first;     // where the name first appears
    size_t conflict;  // first later position with another spelling; 0 for none
  };
  infra::flat_hash_map<std::string, Spelling> byLower;
  byLower.reserve(names.size());
  bool found = false;
  for (size_t j = 0; j < names.size(); ++j) {
    auto inserted = byLower.emplace(ascii_lower_copy(names[j]), Spelling{j, 0});
    Spelling& seen = inserted.first->second;
    // A new name, a group already in conflict, or the same spelling again adds nothing; a group's
    // later conflicts have a larger j than the one recorded.
    if (inserted.second || seen.conflict != 0 || names[seen.first] == names[j]) continue;
    seen.conflict = j;
    // Conflicts are met by increasing j, but an earlier-starting group may conflict later.
    // Example: "b", "A", "a", "B" finds (1,2) at j=2, then (0,3) at j=3 replaces it because 0 < 1,
    // matching the pair-walk order.
    if (!found || seen.first < first) {
      first = seen.first;
      second = j;
      found = true;
    }
  }
  return found;
}

// Stage 4: sample lists validated, filtered and spread into per-lane tables.
void build_lane_tables(BCLConversionSettings& settings, FlowCellInfo& fc, SampleLists& s) {
  // The loader accepts a sheet without index columns only when no index
  // cycles are read, and then returns no index list at all. Every sample
  // has the empty index there, just as with an index column left blank, so
  // the list gets one empty entry per sample and every per-lane table keeps
  // the length of its lane's Sample_ID list.
  if (s.barcodes1.empty() && s.barcodes2.empty()) s.barcodes1.assign(s.lanes.size(), std::string());
  // Named as the checks' messages name them.
  const std::vector<int>& sampleLanes = s.lanes;
  // The assertions below must all hold before the rows are spread by lane.
  const std::vector<std::string>& sampleIDs = s.ids;
  const std::vector<std::string>& sampleBarcodes1 = s.barcodes1;
  const std::vector<int>& sampleLineNumbers = s.lineNumbers;
  CLOG_ASSERT_AT(kSourceUnit, 456, sampleLanes.size() != 0, "%s", "");
  CLOG_ASSERT_AT(kSourceUnit, 457, sampleLanes.size() == sampleIDs.size(), "%s", "");
  CLOG_ASSERT_AT(kSourceUnit, 458, sampleLanes.size() == sampleBarcodes1.size(), "%s", "");
  CLOG_ASSERT_AT(kSourceUnit, 459, sampleLanes.size() == sampleLineNumbers.size(), "%s", "");
  // A second index list must cover every row the first one does.
  if (!s.barcodes2.empty() && s.barcodes2.size() != s.barcodes1.size()) {
    run_error_exit("Sample Sheet Error: All entries in Sample Sheet must have the same number of indexes\n");
  }

  // Demultiplex-map output passes the run's reads and every group's reads to negate_genomic_reads.
  if (settings.outputFormat == DemuxMapFormat) {
    negate_genomic_reads(fc.readInfos);
    for (BCLSampleSettingsGroup& g : fc.settingsGroups) negate_genomic_reads(g.groupReadInfos);
  } else if (settings.onlyRead != -1) {
    std::vector<int> excluded;
    int genomic = 0;
    for (size_t r = 0; r < fc.readInfos.size(); ++r) {
      if (fc.readInfos[r].isIndexRead) continue;
      if (++genomic != settings.onlyRead) excluded.push_back(static_cast<int>(r));
    }
    std::vector<umi_range_t> scratch;
    eliminate_excluded_umi_entries(fc.readInfos, scratch, excluded);
    for (BCLSampleSettingsGroup& g : fc.settingsGroups) {
      g.umiRanges.erase(std::remove_if(g.umiRanges.begin(), g.umiRanges.end(),
                                       [&](const umi_range_t& u) {
                                         return std::find(excluded.begin(), excluded.end(), u.read) != excluded.end();
                                       }),
                        g.umiRanges.end());
    }
  }

  // Filtering happens before numbering, so S numbers count only the kept samples.
  if (!settings.sampleFilterList.empty()) apply_sample_filter_list(settings, s);

  fc.sampleNumbersByLane.clear();
  fc.sampleIDsByLane.clear();
  fc.sampleBarcodesByLane1.clear();
  fc.sampleBarcodesByLane2.clear();
  fc.sampleProjectsByLane.clear();
  fc.sampleSettingsGroupByLane.clear();
  // S numbers: 1-based order of first appearance of each Sample_ID in the sheet.
  infra::flat_hash_map<std::string, int> sampleNumbers;
  sampleNumbers.reserve(s.ids.size());
  for (size_t i = 0; i < s.ids.size(); ++i) {
    const int lane = s.lanes[i];
    // Lanes index the tables directly, so a negative lane is refused.
    VARDEX_ASSERT_AT(kSourceUnit, 498, lane >= 0, "sample lane ", lane);
    const size_t L = static_cast<size_t>(lane);
    // Tables grow to the highest lane plus one, so slot 0 exists and lanes may be sparse. Each
    // lane's settings-group list starts with a 0 entry, which puts a lane's sample k at k+1;
    // plan_run reads it that way.
    if (L >= fc.sampleIDsByLane.size()) {
      fc.sampleNumbersByLane.resize(L + 1);
      fc.sampleIDsByLane.resize(L + 1);
      fc.sampleBarcodesByLane1.resize(L + 1);
      fc.sampleBarcodesByLane2.resize(L + 1);
      fc.sampleProjectsByLane.resize(L + 1);
      fc.sampleSettingsGroupByLane.resize(L + 1, std::vector<int>{0});
      fc.maxSampleLane = lane;
    }
    const int next = static_cast<int>(sampleNumbers.size()) + 1;
    // emplace keeps a Sample_ID's first number. Example: A on lane 1, B on lane 1, A on lane 2
    // give lane 1 the numbers 1, 2 and lane 2 the number 1.
    fc.sampleNumbersByLane[L].push_back(sampleNumbers.emplace(s.ids[i], next).first->second);
    fc.sampleIDsByLane[L].push_back(s.ids[i]);
    fc.sampleBarcodesByLane1[L].push_back(s.barcodes1[i]);
    fc.sampleSettingsGroupByLane[L].push_back(s.groupIndexes[i]);
    if (!s.barcodes2.empty()) fc.sampleBarcodesByLane2[L].push_back(s.barcodes2[i]);
    if (!s.projects.empty()) fc.sampleProjectsByLane[L].push_back(s.projects[i]);
  }
  fc.SizeLaneTables();

  // Project names are checked only when per-project subdirectories are requested, since they
  // become folder names.
  if (settings.sampleProjectSubdirectories) {
    if (s.projects.empty()) {
      clog_warning("Sample Sheet Warning: Command line indicates to create per-project subdirectories, but "
                   "'Sample_Project' is not a column in the provided sample sheet. No per-sample subdirectories "
                   "will be created\n");
    } else {
      for (size_t lane = 1; lane < fc.sampleProjectsByLane.size(); ++lane) {
        for (const std::string& project : fc.sampleProjectsByLane[lane]) {
          if (project.empty()) {
            run_error_exit("Sample Sheet Error: If column 'Sample_Project' is present, every entry must have a "
                           "(non-empty) value\n");
          }
          if (!project_name_ok(project)) {
            run_error_exit("Sample Sheet Error: 'Sample_Project' entries can have only alphanumeric characters, "
                           "hyphens (-), and underscores (_)\n");
          }
        }
      }
      size_t first = 0;
      size_t second = 0;
      // The mixed-case check runs over every sheet row, not lane by lane.
      if (first_mixed_case_pair(s.projects, first, second)) {
        run_error_exit("Sample Sheet Error: Having mixed case for the same value of 'Sample_Project' is "
                       "unsupported (" + s.projects[first] + ", " + s.projects[second] + ")\n");
      }
    }
  }

  // Adapters are passed to TranslateAdaptersToIndices only when indel matching is off.
  if (!settings.findAdaptersWithIndels) {
    for (BCLSampleSettingsGroup& g : fc.settingsGroups) TranslateAdaptersToIndices(g.adapters);
  }
  // Validation-only runs build the demux maps into a throwaway record so that their checks run
  // without converting.
  if (settings.validateSampleSheetOnly) {
    bcl_pregenerated_data scratch;
    init_demux_maps(settings, fc, scratch, true, fc.noLaneColumn);
  }
}

// Stage 5: input folders and run limits.
void plan_run(BCLConversionSettings& settings, FlowCellInfo& fc) {
  // Counted before a run split by sample keeps only its one sample.
  const int totalNumSamples = fc.TotalNumSamples(settings.onlyLane);
  // Highest lane with a table slot; the tables' slot 0 makes the size one more than this.
  const int lastLane = static_cast<int>(fc.sampleIDsByLane.size()) - 1;
  const int firstInRange = settings.onlyLane != -1 ? settings.onlyLane : 1;
  const int lastInRange = settings.onlyLane != -1 ? settings.onlyLane : lastLane;

  // In every lane in range that lists the chosen Sample_ID, each table is cut down to that one
  // sample; lanes without it keep their tables.
  if (!settings.subdirsBasedOnSampleId.empty()) {
    bool some_lane_was_readgroup_inited = false;
    for (int l = firstInRange; l <= lastInRange; ++l) {
      if (l < 0 || l > lastLane) continue;
      const size_t L = static_cast<size_t>(l);
      const std::vector<std::string>& ids = fc.sampleIDsByLane[L];
      const auto it = std::find(ids.begin(), ids.end(), settings.subdirsBasedOnSampleId);
      if (it == ids.end()) continue;
      const int i = static_cast<int>(it - ids.begin());
      auto keep_one = [i](auto& list) {
        if (list.empty()) return;
        auto value = list[static_cast<size_t>(i)];
        list.assign(1, value);
      };
      keep_one(fc.sampleIDsByLane[L]);
      keep_one(fc.sampleNumbersByLane[L]);
      keep_one(fc.sampleBarcodesByLane1[L]);
      keep_one(fc.sampleBarcodesByLane2[L]);
      keep_one(fc.sampleProjectsByLane[L]);
      if (L < fc.sampleReadGroupsByLane.size()) keep_one(fc.sampleReadGroupsByLane[L]);
      VARDEX_ASSERT_AT(kSourceUnit, 583, l < (int)fc.sampleSettingsGroupByLane.size());
      VARDEX_ASSERT_AT(kSourceUnit, 584, (i + 1) < (int)fc.sampleSettingsGroupByLane[L].size());
      // i + 1 because the lane's settings-group list opens with the 0 entry.
      const int onlyUsedGroup = fc.sampleSettingsGroupByLane[L][static_cast<size_t>(i + 1)];
      VARDEX_ASSERT_AT(kSourceUnit, 586, onlyUsedGroup < (int)fc.settingsGroups.size());
      VARDEX_ASSERT_AT(kSourceUnit, 587, 0 < (int)fc.settingsGroups.size());
      // The sample's group moves to slot 0 and the list shrinks to it, so the lane map becomes the
      // leading entry plus one sample in group 0.
      if (onlyUsedGroup != 0) fc.settingsGroups[0] = fc.settingsGroups[static_cast<size_t>(onlyUsedGroup)];
      fc.settingsGroups.resize(1);
      fc.sampleSettingsGroupByLane[L] = {0, 0};
      some_lane_was_readgroup_inited = true;
    }
    // Fails when no lane in range lists the chosen sample.
    VARDEX_ASSERT_AT(kSourceUnit, 593, some_lane_was_readgroup_inited,
                     "Sample Sheet Error: Did not find specified sample ID in the sample sheet "
                     "(--bcl-subdirs-based-on-sampleid)\n");
  }

  // Reads streamed to the mapping sender carry their sample's read group.
  if (settings.mapAlignMode) register_sample_read_groups(fc, settings.onlyLane, totalNumSamples, GetReadGroupList());

  // Without a sample split the whole run folder is one input with the lane choice; otherwise the
  // first sample folder replaces the paths set in stage one.
  if (settings.subdirsBasedOnSampleId.empty()) {
    settings.inputSubdirs.emplace_back(settings.inputDir, settings.onlyLane);
  } else {
    SubDirsForSampleSubdir(settings, fc, settings.inputSubdirs);
    if (!settings.inputSubdirs.empty()) {
      const std::string& folder = settings.inputSubdirs.front().first;
      fc.intensitiesDir = folder + "/" + "Data/Intensities" + "/";
      fc.baseCallsDir = folder + "/" + "Data/Intensities/BaseCalls" + "/";
    }
  }

  // Input layout detection reads the base call files, which validation-only runs skip.
  if (!settings.validateSampleSheetOnly) {
    detect_input_layouts(fc, settings.onlyLane, settings.firstTileOnly);
  }

  // Only the aggregated BGZF format streams tiles instead of preloading them.
  settings.preloadTiles = fc.bclFileFormat != AggregatedBgzfBCLFileFormat;
  // Parallel tiles are turned off with a warning, setting -1, for the formats and output modes
  // listed.
  if (settings.numParallelTiles > 1) {
    const char* reason = nullptr;
    if (fc.bclFileFormat == 2) {
      reason = "for bgzf file input format (Fendra, Pelmo)";
    } else if (settings.outputFormat == CBCLSeqFormat) {
      reason = " in CBCL output mode";
    } else if (settings.outputFormat == DemuxMapFormat) {
      reason = " when generating demultiplex maps";
    }
    if (reason != nullptr) {
      clog_warning("Cannot use 'bcl-num-parallel-tiles' > 1 %s\n", reason);
      settings.numParallelTiles = -1;
    }
  }

  // With neither end given the whole run is converted. Giving just one end leaves the other at -1,
  // which the checks refuse, so both ends are needed and must satisfy 1 <= first <= last <=
  // NumCycles.
  if (settings.firstCycle == -1 && settings.lastCycle == -1) {
    settings.firstCycle = 1;
    settings.lastCycle = fc.NumCycles();
  } else {
    VARDEX_ASSERT_AT(kSourceUnit, 636, settings.firstCycle >= 1);
    VARDEX_ASSERT_AT(kSourceUnit, 637, settings.lastCycle <= fc.NumCycles());
    VARDEX_ASSERT_AT(kSourceUnit, 638, settings.firstCycle <= settings.lastCycle);
  }

  // Largest sample count of any lane, or of the chosen lane. Example: 6000 samples turn shared
  // output on when unset; 12000 also turn all hardware use off.
  const int largest = fc.LargestNumSamplesPerLane(settings.onlyLane);
  if (VardexOptions::linuxnative_asio_output == -1) {
    if (largest < kSharedOutputSampleCount) {
      VardexOptions::linuxnative_asio_output = 0;
    } else {
      clog_warning("High sample count: setting shared-thread-linux-native-asio output to 'enabled'\n");
      VardexOptions::linuxnative_asio_output = 1;
    }
  }
  if (largest > kNoHwSampleCount) {
    settings.useHw = false;
    settings.numHwDecompressors = 0;
    settings.numHwCompressors = 0;
  }
  const bool enabled = VardexOptions::linuxnative_asio_output != 0;
  clog_info("shared-thread-linux-native-asio output is %s\n", enabled ? "enabled" : "disabled");
  if (enabled) {
    clog_info("WARNING: shared-thread-linux-native-asio output could have low performance or hang if output "
              "directory is on a distributed file system\n");
  }
}

}  // namespace

// The stages depend on each other's results and must run in this order; fc must not be null, and
// the sample lists exist only for stages two to four.
void ProcessBCLDirectory(BCLConversionSettings& settings, FlowCellInfo* fc) {
  VARDEX_ASSERT_AT(kSourceUnit, 666, fc != nullptr);
  read_run_files(settings, *fc);
  SampleLists lists;
  load_sample_sheet(settings, *fc, lists);
  merge_settings(settings, *fc, lists);
  build_lane_tables(settings, *fc, lists);
  plan_run(settings, *fc);
}
