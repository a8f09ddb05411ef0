// Settings groups of the sample sheet and the cross-checks that need them.
//
// OverrideCycles, BarcodeMismatchesIndex1/2, AdapterRead1/2, AdapterBehavior
// and AdapterStringency may be given for the whole sheet (settings section)
// or per sample (data column). Samples whose effective values are equal
// share one BCLSampleSettingsGroup in FlowCellInfo::settingsGroups; each
// group carries its own read layout (the run's reads with its OverrideCycles
// applied), UMI ranges and, when adapters are searched with insertions and
// deletions, adapter locators.
//
// Checks write "Sample Sheet Error: " lines to the customer log and return
// whether they wrote one; ValidateIndexes ends the run itself at its first
// problem (RunExit(1)). Setting values that do not parse raise the setting
// parsers' Assertion. Adapter locators are owned by a process-wide store and
// live until the process ends, so copies of a group may share them.
// Main thread only, during run setup.
#pragma once

#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/read_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_data.h"
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"

struct FlowCellInfo;

// Names that may be given both as a setting and as a data column (in this
// order), then a null end.
extern const char* const supported_dual_settings[];

// Assigns every entry (sampleRowNumbers gives its data row) a settings group,
// creating the groups in FlowCellInfo::settingsGroups.
void AddSettingsGroups(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings, const SampleSheetRows& rows,
                       const std::vector<int>& sampleRowNumbers, std::vector<int>& sampleSettingsGroups);

// Splits the read-1 and read-2 adapter texts (null or empty: unchanged) at
// every "+" into adapters[0] and adapters[1] (adding an empty adapters[0]
// when only read 2 has adapters).
void ParseAdapters(const char* adapterRead1, const char* adapterRead2,
                   std::vector<std::vector<std::string>>& adapters);

// Applies a run-wide OverrideCycles to the run's reads and collects its UMI
// ranges; nothing when the setting is absent.
void UpdateGlobalReadInfosWithGlobalOverrideCycles(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                                                   std::vector<umi_range_t>& umiRanges);

// Gives every group its reads and UMI ranges: the run's (after a run-wide
// OverrideCycles), or the group's own OverrideCycles applied to them.
void UpdateGroupDerivedData(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                            const std::vector<umi_range_t>& umiRanges);

// With FindAdaptersWithIndels true, gives every group one adapter locator per
// adapter sequence (built from the sequence and the group's stringency).
// Run after the checks below have passed, so that only valid sequences reach
// the locators.
void CreateGroupAdapterLocators(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings);

[[nodiscard]] bool validate_adapter_settings(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings);
void ValidateIndexes(FlowCellInfo* fc, const std::vector<std::string>& sampleBarcodes1,
                     const std::vector<std::string>& sampleBarcodes2, const std::vector<int>& sampleSettingsGroups,
                     const std::vector<int>& sampleRowNumbers);
// A lane with more than one entry needs index cycles in every entry's group,
// or its clusters could not be told apart: ends the run otherwise.
void ValidateLanesCanBeDemultiplexed(FlowCellInfo* fc, const std::vector<int>& sampleLanes,
                                     const std::vector<int>& sampleSettingsGroups,
                                     const std::vector<int>& sampleRowNumbers);
[[nodiscard]] bool ValidateDualmodeSettings(const SettingsMap& sampleSheetSettings, const SampleSheetRows& rows,
                                            bool legacySampleSheet);
[[nodiscard]] bool ValidateCycleSettings(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                                         const SampleSheetRows& rows);
[[nodiscard]] bool ValidateColumnEmptiness(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                                           const std::vector<int>& sampleSettingsGroups, const SampleSheetRows& rows,
                                           bool legacySampleSheet);

// One adapter text: sampleNumber -1 for a run-wide value (empty is an error),
// else a data row's cell (empty passes). Sets `error` after writing.
void validate_adapter(const std::string& adapter, int readNumber, int sampleNumber, bool& error);
// The tolerance consistency check for index 1 and index 2; true when written.
[[nodiscard]] bool validate_persample_mismatchtolerance_matches_combinatorial(const SampleSheetRows& rows);

// Writes a legacy-dialect sheet of the given entries; returns the result of
// closing the file (0 on success). A file that cannot be opened ends the run.
[[nodiscard]] int SaveSampleSheet(const std::string& path, const std::vector<int>& lanes,
                                  const std::vector<std::string>& sampleIDs,
                                  const std::vector<std::string>& index1s, const std::vector<std::string>& index2s,
                                  const std::vector<std::vector<std::string>>& adapters, bool trim);
