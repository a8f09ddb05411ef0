/*
 * Loads a sample sheet and turns it into a settings map and sample rows for the flow cell. The
 * text is first given to the sectioned reader. When that reader reports format version 1, or
 * throws its version exception, the same text is scanned again by hand as a legacy sheet. Settings
 * are then checked against the supported and deprecated lists into one map. LoadSampleSheet then
 * runs the data-row, settings-group, index, lane, cycle and adapter steps in a fixed order.
 * Problems from the checks that report every instance are collected into one flag and end the run
 * only after all of those checks have run.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet.h"

#include <cstddef>
#include <sstream>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_errors.h"
#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_text.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_groups.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_reader.h"
#include "vardex_api/run_exit.h"

using bcl_internal::format_text;
using sample_sheet_internal::ExitAfterReportedErrors;
using sample_sheet_internal::ReportSheetError;
using sample_sheet_internal::SettingsSectionWord;
using sample_sheet_internal::SplitAtEvery;

// Supported settings, ended by nullptr for the list lookup. A match is stored under the spelling
// written here, not the spelling the sheet used.
const char* const supported_settings[] = {
    "AdapterBehavior",  "AdapterRead1",   "AdapterRead2",    "AdapterStringency",
    "BarcodeMismatchesIndex1", "BarcodeMismatchesIndex2", "MinimumTrimmedReadLength", "MinimumAdapterOverlap",
    "MaskShortReads",   "OverrideCycles", "SoftwareVersion", "FastqCompressionFormat",
    "TrimUMI",          "CreateFastqForIndexReads", "NoLaneSplitting", "FindAdaptersWithIndels",
    nullptr};

// Settings named here get an error line as deprecated, instead of the warning or error given to
// unknown settings.
const char* const unsupported_settings[] = {
    "Adapter",           "TrimAdapter",         "TrimAdapterRead2",  "MaskAdapter",      "MaskAdapterRead2",
    "Read1UMIStartFromCycle", "Read2UMIStartFromCycle", "Read1UMILength", "Read2UMILength", "Read1StartFromCycle",
    "Read2StartFromCycle", "Read1EndWithCycle", "Read2EndWithCycle", nullptr};

namespace {

// The application name whose settings and data sections the sectioned reader is asked for.
const char* const kApplication = "Runfold";

// Legacy lines: split at every LF and CR, empty lines dropped.
std::vector<std::string> LegacyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  // A leading UTF-8 byte-order mark is skipped, as the sectioned reader does.
  const std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // A CR LF pair leaves an empty piece between the two characters, and that piece is dropped, so
    // both kinds of line end give the same lines. Blank lines vanish as well, so a section can
    // only end at a '[' line or at a line made only of commas.
    if (c == '\n' || c == '\r') {
      if (!current.empty()) lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

bool AllEmpty(const std::vector<std::string>& cells) {
  for (const std::string& cell : cells) {
    if (!cell.empty()) return false;
  }
  return true;
}

// An empty prefix always matches. A line shorter than the prefix compares unequal.
bool StartsWith(const std::string& line, const char* prefix) { return line.compare(0, std::string(prefix).size(), prefix) == 0; }

// A section's lines run to the next line starting with "[" or of empty cells.
bool EndsSection(const std::string& line) { return StartsWith(line, "[") || AllEmpty(SplitAtEvery(line, ',')); }

// The line of the one section head, lines.size() when there is none; a
// second head ends the run.
std::size_t FindSectionHead(const std::string& path, const std::vector<std::string>& lines, const char* head) {
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Any line that begins with the head text counts, so a spreadsheet export such as "[Data],,,"
    // is found as well.
    if (!StartsWith(lines[i], head)) continue;
    if (found != lines.size()) {
      run_error_exit(format_text("Sample Sheet Error: File %s has more than one %s section\n", path.c_str(), head));
    }
    found = i;
  }
  return found;
}

}  // namespace

// A read failure ends in an assertion that carries the customer message; on success, text holds
// the loaded contents.
void LoadSampleSheetFile(const std::string& path, std::string& text) {
  const bool fileload_successful = infra::FileUtils::LoadFileInMemory(path, text, 0);
  if (!fileload_successful) {
    vardex_assert_fail_("vardex_api/file_io/bcl/sample_sheet", 876, "fileload_successful",
                        format_text("Sample Sheet Error: Error reading sample sheet at '%s'\n", path.c_str()));
  }
}

void ScanLegacySampleSheet(const std::string& path, const std::string& text, std::vector<std::string>& settingsKeys,
                           std::vector<std::string>& settingsValues, SampleSheetRows& rows) {
  // The outputs are replaced, not appended to.
  settingsKeys.clear();
  settingsValues.clear();
  rows.clear();
  const std::vector<std::string> lines = LegacyLines(text);

  const std::size_t settingsHead = FindSectionHead(path, lines, "[Settings]");
  if (settingsHead != lines.size()) {
    for (std::size_t i = settingsHead + 1; i < lines.size() && !EndsSection(lines[i]); ++i) {
      const std::vector<std::string> cells = SplitAtEvery(lines[i], ',');
      // A key with no comma is warned about and skipped. Cells after the second are ignored, so
      // "Key,Value,," keeps Value.
      if (cells.size() == 1) {
        clog_warning("Sample Sheet Warning: %s [Settings] section has setting '%s' with no value (ignoring)\n",
                     path.c_str(), cells[0].c_str());
        continue;
      }
      settingsKeys.push_back(cells[0]);
      settingsValues.push_back(cells[1]);
    }
  }

  const std::size_t dataHead = FindSectionHead(path, lines, "[Data]");
  if (dataHead == lines.size()) {
    run_error_exit(format_text("Sample Sheet Error: File %s has no valid [Data] section\n", path.c_str()));
  }
  // Requires at least a column-header line and one sample after the head. The count covers every
  // line after the head up to the end of the file.
  if (lines.size() - dataHead - 1 < 2) {
    run_error_exit(format_text("Sample Sheet Error: File %s [Data] section ended abruptly without valid samples\n",
                               path.c_str()));
  }
  for (std::size_t i = dataHead + 1; i < lines.size() && !EndsSection(lines[i]); ++i) {
    std::vector<std::string> cells = SplitAtEvery(lines[i], ',');
    // The first row, the column headers, fixes the cell count, and every later row must match it
    // exactly or the run ends. Example: headers with 5 cells and a row with 4 cells stop the run
    // at that row.
    if (!rows.empty() && cells.size() != rows[0].size()) {
      run_error_exit(format_text("Sample Sheet Error: Should be %d fields in %s (found %ld fields on line %d)\n",
                                 static_cast<int>(rows[0].size()), path.c_str(), static_cast<long>(cells.size()),
                                 static_cast<int>(i) + 1));
    }
    rows.push_back(std::move(cells));
  }
}

void ParseSampleSheet(const std::string& path, const std::string& text, std::vector<std::string>& read_keys,
                      std::vector<std::string>& read_values, std::vector<std::string>& settingsKeys,
                      std::vector<std::string>& settingsValues, SampleSheetRows& rows, bool& legacySampleSheet) {
  legacySampleSheet = false;
  {
    orbrey::orvum::io::sample_sheet reader;
    try {
      // Fed as a stream, not as a zero-terminated text: a NUL byte must be
      // refused, not end the sheet early and drop the samples after it.
      std::istringstream in(text);
      reader.parse_stream(in, false);
      // Version "1" is left to the legacy scanner below, and read_keys and read_values stay as the
      // caller passed them.
      if (reader.get_file_format_version() == "1") {
        legacySampleSheet = true;
      } else {
        if (!reader.has_settings(kApplication)) {
          run_error_exit("Sample Sheet Error: Sample Sheet must have a [Runfold_Settings] section\n");
        }
        reader.get_all_settings(kApplication, settingsKeys, settingsValues);
        rows = reader.get_all_data(kApplication, true);
        reader.get_read_settings(read_keys, read_values);
        if (read_keys.size() != read_values.size()) {
          vardex_assert_fail_("vardex_api/file_io/bcl/sample_sheet", 152,
                              "read_keys.size() == read_values.size()",
                              "[Read] settings arrays not equal in size. Common-lib issue\n");
        }
      }
    } catch (const orbrey::orvum::io::file_format_version_exception&) {
      legacySampleSheet = true;
    } catch (const orbrey::orvum::util::base_exception& e) {
      run_error_exit(format_text("%s\n", e.what()));
    } catch (const Assertion& e) {
      run_error_exit(format_text("%s\n", e.what()));
    }
  }
  clog_info("Sample sheet being processed by common lib? %s\n", legacySampleSheet ? "No" : "Yes");
  if (!legacySampleSheet) return;
  // Parses the same text again by hand; the scanner clears whatever the reader may have filled in.
  ScanLegacySampleSheet(path, text, settingsKeys, settingsValues, rows);
}

// Returns true when it reported an error line, so callers can OR the results and keep checking. A
// known setting seen twice is an error. An unknown setting only warns in a legacy sheet but is an
// error in the sectioned dialect.
bool ingest_valid_samplesheet_setting(bool legacySampleSheet, const std::string& key, const std::string& value,
                                      const char* const* supported, const char* const* deprecated,
                                      const std::string& path, SettingsMap& sampleSheetSettings) {
  const char* section = SettingsSectionWord(legacySampleSheet);
  const int known = findin_nullterminated_list_case(supported, key);
  if (known >= 0) {
    const std::string canonical = supported[known];
    if (sampleSheetSettings.count(canonical) != 0) {
      ReportSheetError(format_text("Sample Sheet Error: %s [%s] includes setting '%s' more than once\n", path.c_str(),
                                   section, canonical.c_str()));
      return true;
    }
    sampleSheetSettings[canonical] = value;
    return false;
  }
  const int old = findin_nullterminated_list_case(deprecated, key);
  if (old >= 0) {
    ReportSheetError(format_text("Sample Sheet Error: %s [%s] includes a deprecated setting '%s'\n", path.c_str(),
                                 section, deprecated[old]));
    return true;
  }
  if (legacySampleSheet) {
    clog_warning("Sample Sheet Warning: %s [%s] section has unrecognized setting '%s' with value '%s' (ignoring)\n",
                 path.c_str(), section, key.c_str(), value.c_str());
    return false;
  }
  ReportSheetError(format_text("Sample Sheet Error: %s [%s] section has unrecognized setting '%s' with value '%s'\n",
                               path.c_str(), section, key.c_str(), value.c_str()));
  return true;
}

bool ProcessSettingsSection(const std::string& path, const std::vector<std::string>& settingsKeys,
                            const std::vector<std::string>& settingsValues, bool legacySampleSheet,
                            SettingsMap& sampleSheetSettings) {
  bool error = false;
  for (std::size_t i = 0; i < settingsKeys.size(); ++i) {
    const std::string& value = i < settingsValues.size() ? settingsValues[i] : std::string();
    // The |= keeps the loop going after a bad key, so every problem in the section is reported
    // before the caller stops the run.
    error |= ingest_valid_samplesheet_setting(legacySampleSheet, settingsKeys[i], value, supported_settings,
                                              unsupported_settings, path, sampleSheetSettings);
  }
  clog_info("SampleSheet Settings: \n");
  // The log shows keys as written, including ignored and rejected ones, not the canonical names
  // stored in the map.
  for (std::size_t i = 0; i < settingsKeys.size(); ++i) {
    clog_info("  %s = %s\n", settingsKeys[i].c_str(), i < settingsValues.size() ? settingsValues[i].c_str() : "");
  }
  if (settingsKeys.empty()) clog_info("  <none>\n");
  clog_info("\n");
  return error;
}

void LoadSampleSheet(FlowCellInfo* fc, const std::string& path, std::vector<int>& sampleLineNumbers,
                     std::vector<int>& sampleLanes, std::vector<std::string>& sampleIDs,
                     std::vector<std::string>& sampleProjects, std::vector<std::string>& sampleBarcodes1,
                     std::vector<std::string>& sampleBarcodes2, std::vector<int>& sampleSettingsGroups,
                     DataColumnsByLane& sampleSheetColumnsByLane, SettingsMap& sampleSheetSettings,
                     std::vector<std::string>& read_keys, std::vector<std::string>& read_values,
                     bool& sampleSheetHasLaneColumn) {
  std::string text;
  LoadSampleSheetFile(path, text);

  std::vector<std::string> settingsKeys;
  std::vector<std::string> settingsValues;
  SampleSheetRows rows;
  bool legacySampleSheet = false;
  ParseSampleSheet(path, text, read_keys, read_values, settingsKeys, settingsValues, rows, legacySampleSheet);

  // Settings errors do not stop the run here; the flag is passed on to ProcessDataSection.
  const bool settingsError =
      ProcessSettingsSection(path, settingsKeys, settingsValues, legacySampleSheet, sampleSheetSettings);

  std::vector<umi_range_t> runUmiRanges;
  // Global OverrideCycles is applied to the flow cell's reads before the data section is
  // processed. runUmiRanges is filled here and then handed to UpdateGroupDerivedData.
  UpdateGlobalReadInfosWithGlobalOverrideCycles(fc, sampleSheetSettings, runUmiRanges);

  std::vector<int> sampleRowNumbers;
  ProcessDataSection(settingsError, path, fc, rows, legacySampleSheet, sampleLineNumbers, sampleRowNumbers,
                     sampleLanes, sampleIDs, sampleProjects, sampleBarcodes1, sampleBarcodes2,
                     sampleSheetColumnsByLane, sampleSheetHasLaneColumn);

  // Grouping needs both the settings map and the row numbers produced by ProcessDataSection, so it
  // must come after that call.
  AddSettingsGroups(fc, sampleSheetSettings, rows, sampleRowNumbers, sampleSettingsGroups);
  UpdateGroupDerivedData(fc, sampleSheetSettings, runUmiRanges);

  bool error = validate_adapter_settings(fc, sampleSheetSettings);
  ValidateIndexes(fc, sampleBarcodes1, sampleBarcodes2, sampleSettingsGroups, sampleRowNumbers);
  ValidateLanesCanBeDemultiplexed(fc, sampleLanes, sampleSettingsGroups, sampleRowNumbers);
  // Each |= still calls its check even when error is already set, so every check writes its error
  // lines before the single exit below.
  error |= ValidateDualmodeSettings(sampleSheetSettings, rows, legacySampleSheet);
  error |= ValidateCycleSettings(fc, sampleSheetSettings, rows);
  error |= ValidateColumnEmptiness(fc, sampleSheetSettings, sampleSettingsGroups, rows, legacySampleSheet);
  if (error) ExitAfterReportedErrors();

  // Only sequences that passed the checks above reach the locators.
  CreateGroupAdapterLocators(fc, sampleSheetSettings);
}
