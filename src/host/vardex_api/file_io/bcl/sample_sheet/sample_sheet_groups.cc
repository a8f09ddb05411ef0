/*
 * Turns the sheet's run-wide and per-sample OverrideCycles, mismatch tolerance and adapter
 * settings into settings groups on the FlowCellInfo, gives each group its reads and UMI ranges,
 * and cross-checks settings, columns and indexes against those groups. AddSettingsGroups fills
 * sampleSettingsGroups with one group number per entry, in the order of sampleRowNumbers;
 * ValidateIndexes and ValidateLanesCanBeDemultiplexed read the two vectors side by side. The
 * run-wide OverrideCycles must be applied first, because UpdateGroupDerivedData copies
 * fc->readInfos and the UMI ranges it produced into every group. Checks that read index lengths
 * use each group's groupReadInfos, so they belong after UpdateGroupDerivedData. Bool checks write
 * through ReportSheetError and return whether they did; index, lane and output-file problems end
 * the run through run_error_exit.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_groups.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>

#include "infra/util/output_files.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_errors.h"
#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_text.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/run_records/read_layout.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_sequence.h"
#include "vardex_api/run_exit.h"

using bcl_internal::format_text;
using sample_sheet_internal::CellAt;
using sample_sheet_internal::DataSectionWord;
using sample_sheet_internal::ReportSheetError;
using sample_sheet_internal::SettingsSectionWord;
using sample_sheet_internal::SplitAtEvery;

// ValidateDualmodeSettings walks this list until it reaches the nullptr, so a new name must go
// before that end marker.
const char* const supported_dual_settings[] = {"OverrideCycles",  "BarcodeMismatchesIndex1", "BarcodeMismatchesIndex2",
                                               "AdapterRead1",    "AdapterRead2",            "AdapterBehavior",
                                               "AdapterStringency", nullptr};

namespace {

using AdapterLists = std::vector<std::vector<std::string>>;

// The setting's value, or null when the sheet does not give it.
const char* SettingOrNull(const SettingsMap& settings, const char* key) {
  // The pointer returned refers to the string held in the map, so it is only usable while that
  // entry exists; every caller here uses it within the same call.
  auto found = settings.find(key);
  return found == settings.end() ? nullptr : found->second.c_str();
}

// A key that is present with an empty value still counts as set.
bool HasSetting(const SettingsMap& settings, const char* key) { return settings.find(key) != settings.end(); }

// Looks the name up in the header row rows[0]. An empty table gives -1, and callers treat any
// negative result as "no such column".
int HeaderColumn(const SampleSheetRows& rows, const char* name) {
  return rows.empty() ? -1 : findin_stringlist_case(rows[0], name);
}

// Entries with no group (-1) or an out-of-range group get 0 and 0. Otherwise the lengths come from
// the group's groupReadInfos, which hold real values only after UpdateGroupDerivedData.
void GroupIndexLengths(const FlowCellInfo* fc, int group, int& length1, int& length2) {
  length1 = 0;
  length2 = 0;
  if (group < 0 || static_cast<std::size_t>(group) >= fc->settingsGroups.size()) return;
  GetIndexLengthsFromReadInfos(fc->settingsGroups[static_cast<std::size_t>(group)].groupReadInfos, length1, length2);
}

}  // namespace

// Callers pass an empty list. resize(2) keeps adapters[0], so read 1 null and read 2 "GG" gives
// {{}, {"GG"}}, while read 1 "AA+CC" alone gives {{"AA","CC"}}.
void ParseAdapters(const char* adapterRead1, const char* adapterRead2, AdapterLists& adapters) {
  if (adapterRead1 != nullptr && adapterRead1[0] != '\0') {
    adapters.resize(1);
    adapters[0] = SplitAtEvery(adapterRead1, '+');
  }
  if (adapterRead2 != nullptr && adapterRead2[0] != '\0') {
    adapters.resize(2);
    adapters[1] = SplitAtEvery(adapterRead2, '+');
  }
}

void AddSettingsGroups(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings, const SampleSheetRows& rows,
                       const std::vector<int>& sampleRowNumbers, std::vector<int>& sampleSettingsGroups) {
  // The bounds 0 and 2 and the fallback 1 are repeated for the per-sample cells further down, so
  // both places must change together.
  const int runMismatches1 = GetIntInRange_Map(sampleSheetSettings, "BarcodeMismatchesIndex1", 0, 2, 1);
  const int runMismatches2 = GetIntInRange_Map(sampleSheetSettings, "BarcodeMismatchesIndex2", 0, 2, 1);
  const char* runOverride = SettingOrNull(sampleSheetSettings, "OverrideCycles");
  // An absent setting becomes "", so settingsgroup_for_settings never receives a null
  // OverrideCycles.
  const std::string runOverrideCycles = runOverride == nullptr ? std::string() : std::string(runOverride);
  const char* runAdapterRead1 = SettingOrNull(sampleSheetSettings, "AdapterRead1");
  const char* runAdapterRead2 = SettingOrNull(sampleSheetSettings, "AdapterRead2");
  AdapterLists runAdapters;
  // The run-wide adapters are parsed once here and copied to every sample that has no adapter
  // column.
  ParseAdapters(runAdapterRead1, runAdapterRead2, runAdapters);
  const int runBehavior = GetAdapterTruncateBehaviorSetting(sampleSheetSettings);
  // The bounds 0.5 to 1.0 and the fallback 0.9 are repeated for the per-sample stringency cells.
  const float runStringency = GetFloatInRange_Map(sampleSheetSettings, "AdapterStringency", 0.5f, 1.0f, 0.9f);

  const int colMismatches1 = HeaderColumn(rows, "BarcodeMismatchesIndex1");
  const int colMismatches2 = HeaderColumn(rows, "BarcodeMismatchesIndex2");
  const int colOverrideCycles = HeaderColumn(rows, "OverrideCycles");
  const int colAdapterRead1 = HeaderColumn(rows, "AdapterRead1");
  const int colAdapterRead2 = HeaderColumn(rows, "AdapterRead2");
  const int colBehavior = HeaderColumn(rows, "AdapterBehavior");
  const int colStringency = HeaderColumn(rows, "AdapterStringency");
  // If any one of the seven columns exists, every row is resolved on its own. Settings that have
  // no column still take the run-wide value, one setting at a time.
  const bool perSample = colMismatches1 >= 0 || colMismatches2 >= 0 || colOverrideCycles >= 0 ||
                         colAdapterRead1 >= 0 || colAdapterRead2 >= 0 || colBehavior >= 0 || colStringency >= 0;

  // The output must line up with sampleRowNumbers, so any earlier contents are cleared first.
  sampleSettingsGroups.clear();
  if (!perSample) {
    // Every entry has the same effective settings, so one group number is shared by all of them;
    // with no entries, the group is still requested.
    const int group = settingsgroup_for_settings(fc, runOverrideCycles.c_str(), runMismatches1, runMismatches2,
                                                 runAdapters, runStringency, runBehavior == 1);
    sampleSettingsGroups.assign(sampleRowNumbers.size(), group);
    return;
  }

  // Row 0 is the header, so only rows 1 to size-1 hold data. Any other row number reads from this
  // empty row instead of indexing rows out of range.
  static const std::vector<std::string> kNoRow;
  for (int rowNumber : sampleRowNumbers) {
    const std::vector<std::string>& row =
        (rowNumber > 0 && static_cast<std::size_t>(rowNumber) < rows.size()) ? rows[static_cast<std::size_t>(rowNumber)]
                                                                            : kNoRow;
    // An empty tolerance or stringency cell means the built-in default, not
    // the run-wide value.
    const int mismatches1 = colMismatches1 >= 0
                                ? GetIntInRange(CellAt(row, colMismatches1).c_str(), "BarcodeMismatchesIndex1", 0, 2, 1)
                                : runMismatches1;
    // Index 2 uses the same rule as index 1: an existing column always wins over the run-wide
    // value, even when the cell is empty.
    const int mismatches2 = colMismatches2 >= 0
                                ? GetIntInRange(CellAt(row, colMismatches2).c_str(), "BarcodeMismatchesIndex2", 0, 2, 1)
                                : runMismatches2;
    // With the column present, an empty cell gives an empty string here, not the run-wide
    // OverrideCycles.
    const std::string overrideCycles = colOverrideCycles >= 0 ? CellAt(row, colOverrideCycles) : runOverrideCycles;
    AdapterLists adapters;
    // Each read is resolved separately: with only an AdapterRead1 column, read 2 still takes the
    // run-wide AdapterRead2. An empty cell adds nothing for that read, so it drops a run-wide
    // adapter for that sample.
    if (colAdapterRead1 >= 0 || colAdapterRead2 >= 0) {
      ParseAdapters(colAdapterRead1 >= 0 ? CellAt(row, colAdapterRead1).c_str() : runAdapterRead1,
                    colAdapterRead2 >= 0 ? CellAt(row, colAdapterRead2).c_str() : runAdapterRead2, adapters);
    } else {
      adapters = runAdapters;
    }
    const float stringency = colStringency >= 0
                                 ? GetFloatInRange(CellAt(row, colStringency).c_str(), "AdapterStringency", 0.5f, 1.0f, 0.9f)
                                 : runStringency;
    // The behaviour value is compared with 1 to get the truncate flag that is passed to the group.
    const int behavior = colBehavior >= 0 ? GetAdapterTruncateBehavior(CellAt(row, colBehavior)) : runBehavior;
    sampleSettingsGroups.push_back(settingsgroup_for_settings(fc, overrideCycles.c_str(), mismatches1, mismatches2,
                                                              adapters, stringency, behavior == 1));
  }
}

void UpdateGlobalReadInfosWithGlobalOverrideCycles(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                                                   std::vector<umi_range_t>& umiRanges) {
  // With no run-wide OverrideCycles, fc->readInfos and umiRanges are left as they were.
  const char* mask = SettingOrNull(sampleSheetSettings, "OverrideCycles");
  if (mask == nullptr) return;
  // parse_bases_mask fills these four flags, but this function does not use them.
  bool yAndU = false, iAndU = false, uAndUGenomic = false, uAndUIndex = false;
  // This rewrites fc->readInfos in place, and UpdateGroupDerivedData later copies them. Calling it
  // twice would apply the mask to reads it has already changed.
  parse_bases_mask(mask, fc->readInfos, umiRanges, yAndU, iAndU, uAndUGenomic, uAndUIndex);
}

void UpdateGroupDerivedData(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                            const std::vector<umi_range_t>& umiRanges) {
  (void)sampleSheetSettings;
  // Every group starts from the run's reads and UMI ranges. A group with its own OverrideCycles
  // clears the copied ranges before parsing, so only its own ranges remain, and its mask is
  // applied to the run's reads as they stand after any run-wide override.
  for (BCLSampleSettingsGroup& group : fc->settingsGroups) {
    group.groupReadInfos = fc->readInfos;
    group.umiRanges = umiRanges;
    if (!group.overrideCycles.empty()) {
      group.umiRanges.clear();
      bool yAndU = false, iAndU = false, uAndUGenomic = false, uAndUIndex = false;
      parse_bases_mask(group.overrideCycles, group.groupReadInfos, group.umiRanges, yAndU, iAndU, uAndUGenomic,
                       uAndUIndex);
    }
  }
}

void validate_adapter(const std::string& adapter, int readNumber, int sampleNumber, bool& error) {
  // sampleNumber -1 marks a run-wide value, and there an empty text is itself an error.
  if (sampleNumber == -1) {
    if (adapter.empty() || !is_valid_adapter_sequence(adapter) || adapter_text_has_empty_sequence(adapter)) {
      ReportSheetError(format_text(
          "Sample Sheet Error: AdapterRead%d sequences can only contain A, C, G, or T and not be empty\n",
          readNumber));
      error = true;
    }
    return;
  }
  // An empty data cell means this sample has no adapter for the read, so it passes.
  if (adapter.empty()) return;
  if (!is_valid_adapter_sequence(adapter) || adapter_text_has_empty_sequence(adapter)) {
    ReportSheetError(format_text(
        "Sample Sheet Error: Sample %d, AdapterRead%d sequences can only contain A, C, G, or T and not be empty\n",
        sampleNumber, readNumber));
    error = true;
  }
}

// Returns true if any message was written. Every check runs, so one pass reports all problems.
bool validate_adapter_settings(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings) {
  bool error = false;
  const char* runAdapterRead1 = SettingOrNull(sampleSheetSettings, "AdapterRead1");
  const char* runAdapterRead2 = SettingOrNull(sampleSheetSettings, "AdapterRead2");
  // Run-wide texts are checked even when per-sample columns replaced them in the groups.
  if (runAdapterRead1 != nullptr) validate_adapter(runAdapterRead1, 1, -1, error);
  if (runAdapterRead2 != nullptr) validate_adapter(runAdapterRead2, 2, -1, error);

  bool anyGroupHasAdapters = false;
  // Runs once per group: a sheet-level AdapterBehavior is reported once for each group that has no
  // adapters.
  for (const BCLSampleSettingsGroup& group : fc->settingsGroups) {
    if (!group.adapters.empty()) {
      anyGroupHasAdapters = true;
      int read1 = 0;
      int read2 = 0;
      GetSeqLengthsFromReadInfos(group.groupReadInfos, read1, read2);
      // adapters[0] can be empty when only read 2 has adapters (ParseAdapters adds an empty first
      // list). An adapter is only an error when the group's reads have no first sequencing read.
      if (!group.adapters[0].empty() && read1 == 0) {
        ReportSheetError("Sample Sheet Error: AdapterRead1 is set in the sample sheet but the RunInfo.xml or "
                         "OverrideCycles does not specify a first sequencing read.\n");
        error = true;
      }
      // A group with only read-1 adapters holds a single list, so the size is checked before
      // adapters[1] is read.
      if (group.adapters.size() > 1 && !group.adapters[1].empty() && read2 == 0) {
        ReportSheetError("Sample Sheet Error: AdapterRead2 is set in the sample sheet but the RunInfo.xml or "
                         "OverrideCycles does not specify a second sequencing read.\n");
        error = true;
      }
    } else {
      // Only the sheet-level settings are checked here; data columns are handled by
      // ValidateColumnEmptiness.
      if (HasSetting(sampleSheetSettings, "AdapterBehavior")) {
        ReportSheetError("Sample Sheet Error: AdapterBehavior is set in the sample sheet but AdapterRead1 or "
                         "AdapterRead2 is not set.\n");
        error = true;
      }
      if (HasSetting(sampleSheetSettings, "AdapterStringency")) {
        ReportSheetError("Sample Sheet Error: AdapterStringency is set in the sample sheet but AdapterRead1 or "
                         "AdapterRead2 is not set.\n");
        error = true;
      }
    }
  }
  // MinimumAdapterOverlap is judged once for the whole sheet: any group with adapters allows it.
  if (HasSetting(sampleSheetSettings, "MinimumAdapterOverlap") && !anyGroupHasAdapters) {
    ReportSheetError("Sample Sheet Error: MinimumAdapterOverlap is set in the sample sheet but AdapterRead1 or "
                     "AdapterRead2 is not set.\n");
    error = true;
  }
  return error;
}

void ValidateIndexes(FlowCellInfo* fc, const std::vector<std::string>& sampleBarcodes1,
                     const std::vector<std::string>& sampleBarcodes2, const std::vector<int>& sampleSettingsGroups,
                     const std::vector<int>& sampleRowNumbers) {
  // Entries are checked in order, and the first bad index ends the run, so later entries are not
  // reported.
  for (std::size_t i = 0; i < sampleBarcodes1.size(); ++i) {
    int length1 = 0;
    int length2 = 0;
    // An entry with no group number gets expected lengths of 0 and 0, so any non-empty index for
    // it fails the length check.
    GroupIndexLengths(fc, i < sampleSettingsGroups.size() ? sampleSettingsGroups[i] : -1, length1, length2);
    // The row number is used only for the message; without it, entries are numbered from 1.
    const int row = i < sampleRowNumbers.size() ? sampleRowNumbers[i] : static_cast<int>(i) + 1;
    const auto check = [row](const std::string& index, int expected) {
      // Length is checked before content: with 8 expected, "ACGTAC" is reported as length 6 even
      // if it also held a wrong letter.
      if (static_cast<int>(index.size()) != expected) {
        run_error_exit(format_text("Sample Sheet Error: SampleSheet.csv sample #%d (index '%s') has an index of "
                                   "length %d bases, but a length of %d was expected based upon RunInfo.xml or the "
                                   "OverrideCycles setting.\n",
                                   row, index.c_str(), static_cast<int>(index.size()), expected));
      }
      if (!is_valid_sequence(index)) {
        run_error_exit("Sample Sheet Error: Index sequences can only contain A, C, G, or T\n");
      }
    };
    check(sampleBarcodes1[i], length1);
    // Index 2 is checked only for entries that have one; with no index-2 list at all, index 2 is
    // never checked, even when the group has index-2 cycles.
    if (!sampleBarcodes2.empty() && i < sampleBarcodes2.size()) check(sampleBarcodes2[i], length2);
  }
}

void ValidateLanesCanBeDemultiplexed(FlowCellInfo* fc, const std::vector<int>& sampleLanes,
                                     const std::vector<int>& sampleSettingsGroups,
                                     const std::vector<int>& sampleRowNumbers) {
  // All entries are counted first, so a lane with a single entry may have no index cycles.
  std::map<int, int> entriesPerLane;
  for (int lane : sampleLanes) ++entriesPerLane[lane];
  for (std::size_t i = 0; i < sampleLanes.size() && i < sampleSettingsGroups.size(); ++i) {
    // Every lane was counted above, so operator[] only reads an existing count here.
    if (entriesPerLane[sampleLanes[i]] < 2) continue;
    int length1 = 0;
    int length2 = 0;
    GroupIndexLengths(fc, sampleSettingsGroups[i], length1, length2);
    // Cycles in either index are enough. For example, two entries in lane 1 whose group has no
    // index reads end the run at the first of them.
    if (length1 > 0 || length2 > 0) continue;
    const int row = i < sampleRowNumbers.size() ? sampleRowNumbers[i] : static_cast<int>(i) + 1;
    run_error_exit(format_text("Sample Sheet Error: More than one sample specified for lane %d, but sample #%d has "
                               "no index cycles in RunInfo.xml or the OverrideCycles setting\n",
                               sampleLanes[i], row));
  }
}

bool ValidateDualmodeSettings(const SettingsMap& sampleSheetSettings, const SampleSheetRows& rows,
                              bool legacySampleSheet) {
  bool error = false;
  // Each name found both as a setting and as a data column gets its own message, so every conflict
  // is listed.
  for (int i = 0; supported_dual_settings[i] != nullptr; ++i) {
    const char* name = supported_dual_settings[i];
    if (!HasSetting(sampleSheetSettings, name) || HeaderColumn(rows, name) < 0) continue;
    ReportSheetError(format_text("Sample Sheet Error: You cannot specify '%s' setting in both [%s] section and [%s] "
                                 "section\n",
                                 name, SettingsSectionWord(legacySampleSheet), DataSectionWord(legacySampleSheet)));
    error = true;
  }
  return error;
}

bool ValidateCycleSettings(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings, const SampleSheetRows& rows) {
  // A tolerance given anywhere, as a setting or as a column, applies to every group. For example,
  // if one group's OverrideCycles drops index 2 while a BarcodeMismatchesIndex2 column exists,
  // that group fails.
  const bool mismatches1 =
      HasSetting(sampleSheetSettings, "BarcodeMismatchesIndex1") || HeaderColumn(rows, "BarcodeMismatchesIndex1") >= 0;
  const bool mismatches2 =
      HasSetting(sampleSheetSettings, "BarcodeMismatchesIndex2") || HeaderColumn(rows, "BarcodeMismatchesIndex2") >= 0;
  bool error = false;
  for (std::size_t g = 0; g < fc->settingsGroups.size(); ++g) {
    int length1 = 0;
    int length2 = 0;
    GroupIndexLengths(fc, static_cast<int>(g), length1, length2);
    if (mismatches1 && length1 == 0) {
      ReportSheetError("Sample Sheet Error: BarcodeMismatchesIndex1 is set in the sample sheet but the RunInfo.xml or "
                       "OverrideCycles does not specify an index read.\n");
      error = true;
    }
    if (mismatches2 && length2 == 0) {
      ReportSheetError("Sample Sheet Error: BarcodeMismatchesIndex2 is set in the sample sheet but the RunInfo.xml or "
                       "OverrideCycles does not specify a second index read.\n");
      error = true;
    }
  }
  return error;
}

bool ValidateColumnEmptiness(FlowCellInfo* fc, const SettingsMap& sampleSheetSettings,
                             const std::vector<int>& sampleSettingsGroups, const SampleSheetRows& rows,
                             bool legacySampleSheet) {
  (void)fc;
  (void)sampleSettingsGroups;
  // This is the data-section name that the messages use, in the sheet's dialect.
  const char* word = DataSectionWord(legacySampleSheet);
  bool error = false;
  const bool adapterSetting =
      HasSetting(sampleSheetSettings, "AdapterRead1") || HasSetting(sampleSheetSettings, "AdapterRead2") ||
      HasSetting(sampleSheetSettings, "AdapterBehavior") || HasSetting(sampleSheetSettings, "AdapterStringency");
  // With any adapter setting given sheet-wide, each of the four adapter columns goes through
  // validate_column_nonblank. The |= keeps going after an error, so every column is reported.
  if (adapterSetting) {
    for (const char* column : {"AdapterRead1", "AdapterRead2", "AdapterBehavior", "AdapterStringency"}) {
      error |= validate_column_nonblank(rows, column, word);
    }
  } else {
    const int read1 = HeaderColumn(rows, "AdapterRead1");
    const int read2 = HeaderColumn(rows, "AdapterRead2");
    const int behavior = HeaderColumn(rows, "AdapterBehavior");
    const int stringency = HeaderColumn(rows, "AdapterStringency");
    // Without sheet-wide adapter settings, behaviour and stringency cells are checked row by row,
    // and only when both an adapter column and a behaviour or stringency column exist.
    if ((read1 >= 0 || read2 >= 0) && (behavior >= 0 || stringency >= 0)) {
      // Starts at 1 to skip the header row.
      for (std::size_t r = 1; r < rows.size(); ++r) {
        // hasAdapter is true when either adapter cell of this row holds text.
        const bool hasAdapter = !CellAt(rows[r], read1).empty() || !CellAt(rows[r], read2).empty();
        if (behavior >= 0) error |= validate_column_blankness(rows, static_cast<int>(r), behavior, hasAdapter, word);
        if (stringency >= 0) {
          error |= validate_column_blankness(rows, static_cast<int>(r), stringency, hasAdapter, word);
        }
      }
    }
  }
  // The tolerance and OverrideCycles columns are checked whether or not adapters are set.
  for (const char* column : {"BarcodeMismatchesIndex1", "BarcodeMismatchesIndex2", "OverrideCycles"}) {
    error |= validate_column_nonblank(rows, column, word);
  }
  return error;
}

bool validate_persample_mismatchtolerance_matches_combinatorial(const SampleSheetRows& rows) {
  // Both indexes are evaluated before the results are combined, so problems in index 2 are
  // reported even when index 1 had some.
  const bool index1 =
      validate_persample_mismatchtolerance_matches_combinatorial_index(rows, "BarcodeMismatchesIndex1", "index");
  const bool index2 =
      validate_persample_mismatchtolerance_matches_combinatorial_index(rows, "BarcodeMismatchesIndex2", "index2");
  return index1 || index2;
}

int SaveSampleSheet(const std::string& path, const std::vector<int>& lanes, const std::vector<std::string>& sampleIDs,
                    const std::vector<std::string>& index1s, const std::vector<std::string>& index2s,
                    const AdapterLists& adapters, bool trim) {
  // A stream that cannot be opened ends the run, so everything below can assume out is valid.
  FILE* out = infra::OpenOutputStream(path);
  if (out == nullptr) {
    run_error_exit(format_text("Sample Sheet Error: cannot open output SampleSheet file '%s'\n", path.c_str()));
  }
  std::fprintf(out, "[Settings]\n");
  // Writes the key, then the sequences joined by "+", which undoes ParseAdapters' split:
  // {"AAA","CC"} gives "TrimAdapter,AAA+CC". The list must not be empty, which the callers below
  // make sure of.
  const auto writeAdapters = [out](const char* key, const std::vector<std::string>& sequences) {
    std::fprintf(out, "%s,%s", key, sequences[0].c_str());
    for (std::size_t i = 1; i < sequences.size(); ++i) std::fprintf(out, "+%s", sequences[i].c_str());
    std::fprintf(out, "\n");
  };
  if (!adapters.empty() && !adapters[0].empty()) {
    writeAdapters(trim ? "TrimAdapter" : "MaskAdapter", adapters[0]);
    // Read-2 adapters are written only when read-1 adapters were written.
    if (adapters.size() > 1 && !adapters[1].empty()) {
      writeAdapters(trim ? "TrimAdapterRead2" : "MaskAdapterRead2", adapters[1]);
    }
  }
  std::fprintf(out, "\n[Data]\n");
  // Ten cells per line, with blank columns in fixed places. Every data row below must keep the
  // same number of commas.
  std::fprintf(out, ",Lane,SampleID,,index,%s,Control,,,\n", "index2");
  // Only as many entries are written as the shortest of lanes, IDs and index-1 values; a shorter
  // index-2 list gives empty cells.
  const std::size_t entries = std::min(lanes.size(), std::min(sampleIDs.size(), index1s.size()));
  for (std::size_t i = 0; i < entries; ++i) {
    if (index2s.empty()) {
      // Without index-2 values, the index2 cell is left blank. Control is always N.
      std::fprintf(out, ",%d,%s,,%s,,%c,,,\n", lanes[i], sampleIDs[i].c_str(), index1s[i].c_str(), 'N');
    } else {
      const char* index2 = i < index2s.size() ? index2s[i].c_str() : "";
      std::fprintf(out, ",%d,%s,,%s,%s,%c,,,\n", lanes[i], sampleIDs[i].c_str(), index1s[i].c_str(), index2, 'N');
    }
  }
  // The fclose result is returned, so a failure while flushing reaches the caller.
  return std::fclose(out);
}
