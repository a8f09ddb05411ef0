// Loading of the sample sheet: the file, its dialect, its settings, its data
// rows, the settings groups and every cross-check, turned into one list
// element per sample entry (a sample on one lane).
//
// Dialects: a sheet whose first FileFormatVersion cell is followed by the
// value 2 is read by the sectioned-CSV reader (sample_sheet_reader.h) and the
// loader takes its [Runfold_Settings] (required), [Reads] and [Runfold_Data]
// sections; any other sheet is scanned for one [Settings] and one [Data]
// section (the legacy dialect).
//
// Errors: every problem is a "Sample Sheet Error: " line in the customer log
// and the run ends with RunExit(1) (most checks first write every problem of
// their kind). A file that cannot be read, and setting values the setting
// parsers refuse, raise Assertion instead. The loader returns only for a valid
// sheet. Runs once on the main thread during run setup; it writes the
// FlowCellInfo's readInfos (run-wide OverrideCycles), settingsGroups and
// dataColumnsByLane.
#pragma once

#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_data.h"
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"

struct FlowCellInfo;

// Settings the sheet may give (16; ASCII case ignored when matching, stored
// under the spelling here), then a null end.
extern const char* const supported_settings[];
// Deprecated settings (13), each an error when present, then a null end.
extern const char* const unsupported_settings[];

// The whole load. The output lists are passed empty and filled in parallel,
// one element per entry in entry order; sampleProjects and sampleBarcodes2
// stay empty without their columns, read_keys/read_values without a [Reads]
// section (always in the legacy dialect).
void LoadSampleSheet(FlowCellInfo* fc, const std::string& path, std::vector<int>& sampleLineNumbers,
                     std::vector<int>& sampleLanes, std::vector<std::string>& sampleIDs,
                     std::vector<std::string>& sampleProjects, std::vector<std::string>& sampleBarcodes1,
                     std::vector<std::string>& sampleBarcodes2, std::vector<int>& sampleSettingsGroups,
                     DataColumnsByLane& sampleSheetColumnsByLane, SettingsMap& sampleSheetSettings,
                     std::vector<std::string>& read_keys, std::vector<std::string>& read_values,
                     bool& sampleSheetHasLaneColumn);

// The whole file, local or remote. An unreadable file is an Assertion
// ("Sample Sheet Error: Error reading sample sheet at '<path>'").
void LoadSampleSheetFile(const std::string& path, std::string& text);

// Chooses the dialect and returns the settings (keys and values), the [Reads]
// entries (version 2 only) and the data rows (header first).
void ParseSampleSheet(const std::string& path, const std::string& text, std::vector<std::string>& read_keys,
                      std::vector<std::string>& read_values, std::vector<std::string>& settingsKeys,
                      std::vector<std::string>& settingsValues, SampleSheetRows& rows, bool& legacySampleSheet);

// The legacy dialect's scan for [Settings] and [Data]; ends the run on a
// repeated or missing section or on a data row of the wrong width.
void ScanLegacySampleSheet(const std::string& path, const std::string& text,
                           std::vector<std::string>& settingsKeys, std::vector<std::string>& settingsValues,
                           SampleSheetRows& rows);

// Files every setting into sampleSheetSettings and lists them as information
// ("SampleSheet Settings:"). True when a key was rejected (written as an
// error); every key is examined.
[[nodiscard]] bool ProcessSettingsSection(const std::string& path, const std::vector<std::string>& settingsKeys,
                                          const std::vector<std::string>& settingsValues, bool legacySampleSheet,
                                          SettingsMap& sampleSheetSettings);

// One key: stored under its canonical spelling when supported; an error when
// repeated, deprecated, or (version 2) unknown; an unknown key in the legacy
// dialect is only a warning. True when the key is an error.
[[nodiscard]] bool ingest_valid_samplesheet_setting(bool legacySampleSheet, const std::string& key,
                                                    const std::string& value, const char* const* supported,
                                                    const char* const* deprecated, const std::string& path,
                                                    SettingsMap& sampleSheetSettings);
