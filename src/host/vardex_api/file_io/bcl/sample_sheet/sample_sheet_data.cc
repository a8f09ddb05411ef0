/*
 * Checks the sample sheet's data section and turns its rows into sample entries.
 * ProcessDataSection maps the header cells onto the known columns through match_column. It then
 * runs the header, adapter and tolerance checks, each of which reports all of its problems, and
 * ends the run if any of them or the caller's settings check failed. Only then does
 * ProcessDataSectionLines walk the rows: it stops at the first bad row, fills the parallel entry
 * lists and finally builds the per-lane column map. Index lengths and index-read orientation both
 * come from fc->readInfos, so that list must be set before the call.
 */
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_data.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_errors.h"
#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_text.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/run_records/read_info.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_case_compare.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_sequence.h"
#include "vardex_api/run_exit.h"

using bcl_internal::format_text;
using orbrey::orvum::util::ascii_lower;
using orbrey::orvum::util::equals_ignore_case;
using sample_sheet_internal::CellAt;
using sample_sheet_internal::DataSectionWord;
using sample_sheet_internal::ExitAfterReportedErrors;
using sample_sheet_internal::ReportSheetError;

// A header cell matching one of these in any case is filed under this spelling ("LANE" becomes
// "Lane"); any other header keeps its own text.
const char* const supported_headers[] = {"Lane", "Sample_ID", "Sample_Project", "index", "index2", nullptr};

namespace {

// Columns the data section may carry, each at most once.
enum Column {
  kLane,
  kSampleId,
  kSampleProject,
  kIndex,
  kIndex2,
  kOverrideCycles,
  kBarcodeMismatchesIndex1,
  kBarcodeMismatchesIndex2,
  kAdapterRead1,
  kAdapterRead2,
  kAdapterBehavior,
  kAdapterStringency,
  kColumnCount
};
// Indexed by Column, so the order must match the enum exactly: ProcessDataSection records the
// position of the cell naming kColumnNames[k] into column[k].
const char* const kColumnNames[kColumnCount] = {
    "Lane",           "Sample_ID",    "Sample_Project", "index",           "index2",         "OverrideCycles",
    "BarcodeMismatchesIndex1", "BarcodeMismatchesIndex2", "AdapterRead1", "AdapterRead2", "AdapterBehavior",
    "AdapterStringency"};

// Signed 32-bit decimal: an optional sign, at least one digit, nothing else.
bool ParseLaneNumber(const std::string& text, int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text and a bare sign are refused.
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Stops as soon as the magnitude passes 2^31, so a long digit string cannot overflow v.
    // 2147483648 still passes here because a negative value may reach it.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  // "2147483648" is refused, while "-2147483648" is accepted.
  if (!negative && v > INT32_MAX) return false;
  // RowLanes then reports a negative lane as out of range rather than as unconvertible: "-3" gets
  // the range message.
  value = negative ? -1 : v;  // a leading "-" always means below 1, "-0" too
  return true;
}

// The lanes of one data row; ends the run on a bad Lane cell.
std::vector<int> RowLanes(const FlowCellInfo* fc, const std::string& path, const std::vector<std::string>& row,
                          int rowNumber, int laneColumn, bool legacySampleSheet) {
  std::vector<int> lanes;
  // Without a Lane column the row covers every lane, e.g. laneCount 4 gives {1,2,3,4}.
  if (laneColumn < 0) {
    for (int lane = 1; lane <= fc->laneCount; ++lane) lanes.push_back(lane);
    return lanes;
  }
  const std::string& text = CellAt(row, laneColumn);
  int64_t value = 0;
  // Text that is not a number, such as "1a", "+" or an empty cell, ends the run with the
  // conversion message.
  if (!ParseLaneNumber(text, value)) {
    run_error_exit(format_text(
        "Sample Sheet Error: In %s, line %d of [%s] section: Invalid lane number (could not convert '%s' to integer)\n",
        path.c_str(), rowNumber, DataSectionWord(legacySampleSheet), text.c_str()));
  }
  // A number outside 1..laneCount, such as 0, -2 or 9 with 8 lanes, ends the run with the range
  // message.
  if (value < 1 || value > fc->laneCount) {
    run_error_exit(format_text("Sample Sheet Error: In %s, line %d of [%s] section: Lane number is outside of "
                               "expected range\n",
                               path.c_str(), rowNumber, DataSectionWord(legacySampleSheet)));
  }
  lanes.push_back(static_cast<int>(value));
  return lanes;
}

}  // namespace

// Linear scan in which the first case-insensitive match wins.
int findin_nullterminated_list_case(const char* const* list, const std::string& text) {
  for (int i = 0; list[i] != nullptr; ++i) {
    if (equals_ignore_case(list[i], text)) return i;
  }
  return -1;
}

// Returns the first matching cell, so a later cell with the same name is never found here.
int findin_stringlist_case(const std::vector<std::string>& list, const std::string& text) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (equals_ignore_case(list[i], text)) return static_cast<int>(i);
  }
  return -1;
}

bool match_column(const char* column, const std::string& cell, int position, int& recorded) {
  if (!equals_ignore_case(column, cell)) return false;
  // recorded starts at -1 in ProcessDataSection, so any earlier match of this name, in whatever
  // case, makes the cell a duplicate.
  if (recorded >= 0) {
    run_error_exit(format_text("Sample Sheet Error: Column header %s appears multiple times in sample sheet\n", column));
  }
  recorded = position;
  return true;
}

bool validate_data_headers(bool legacySampleSheet, int sampleIdColumn, int indexColumn, int index2Column,
                           int index1Length, int index2Length, const std::string& path) {
  // Each missing column gets its own message so that one pass reports all of them; the caller
  // decides when to exit.
  const char* word = DataSectionWord(legacySampleSheet);
  bool wrote = false;
  if (sampleIdColumn < 0) {
    ReportSheetError(format_text("Sample Sheet Error: %s [%s] section must contain a column 'Sample_ID'\n",
                                 path.c_str(), word));
    wrote = true;
  }
  // The index column is needed only when the run's first index length is above 0. With
  // index1Length 8 and no index column this is an error; with 0 the sheet passes with or without
  // the column.
  if (index1Length > 0 && indexColumn < 0) {
    ReportSheetError(format_text(
        "Sample Sheet Error: %s [%s] section should contain a column 'index' based upon settings\n", path.c_str(),
        word));
    wrote = true;
  }
  if (index2Length > 0 && index2Column < 0) {
    ReportSheetError(format_text(
        "Sample Sheet Error: %s [%s] section should contain a column 'index2' based upon settings\n", path.c_str(),
        word));
    wrote = true;
  }
  return wrote;
}

void validate_adapter_index(const SampleSheetRows& rows, int position, int readNumber, bool& error) {
  // Starts at 1 to skip the header, and the message's sample number is the data-row number r.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::string& text = CellAt(rows[r], position);
    // An empty cell means the row has no adapter and is accepted.
    if (text.empty()) continue;
    // An empty sequence ("A++C", a trailing "+") would reach the adapter
    // search as an adapter of length 0: refused like a bad letter.
    if (!is_valid_adapter_sequence(text) || adapter_text_has_empty_sequence(text)) {
      ReportSheetError(format_text(
          "Sample Sheet Error: Sample %d, AdapterRead%d sequences can only contain A, C, G, or T and not be empty\n",
          static_cast<int>(r), readNumber));
      error = true;
    }
  }
}

bool validate_column_nonblank(const SampleSheetRows& rows, const std::string& column, const char* sectionWord) {
  // With no rows, or no such header column, there is nothing to check and no message.
  if (rows.empty()) return false;
  const int position = findin_stringlist_case(rows[0], column);
  if (position < 0) return false;
  bool wrote = false;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (!CellAt(rows[r], position).empty()) continue;
    ReportSheetError(format_text(
        "Sample Sheet Error: Sample %d has no value in column '%s' of section [%s] (value required).\n",
        static_cast<int>(r), rows[0][static_cast<std::size_t>(position)].c_str(), sectionWord));
    wrote = true;
  }
  return wrote;
}

bool validate_column_blankness(const SampleSheetRows& rows, int row, int position, bool hasAdapter,
                               const char* sectionWord) {
  // Row 0 (the header), a row past the end and an empty list all return false without a message.
  if (rows.empty() || row < 1 || static_cast<std::size_t>(row) >= rows.size()) return false;
  const std::string& header = CellAt(rows[0], position);
  const bool empty = CellAt(rows[static_cast<std::size_t>(row)], position).empty();
  // Two-way rule: with an adapter the cell must be filled, without one it must be blank. For
  // example, hasAdapter false with the cell "3" writes the must-be-blank message. Each call writes
  // at most one message.
  if (hasAdapter && empty) {
    ReportSheetError(format_text("Sample Sheet Error: Sample %d has no value in column '%s' of section [%s] (value "
                                 "required because Adapter is being trimmed).\n",
                                 row, header.c_str(), sectionWord));
    return true;
  }
  if (!hasAdapter && !empty) {
    ReportSheetError(format_text("Sample Sheet Error: Sample %d has a value in column '%s' of section [%s] (must be "
                                 "blank due to lack of Adapters).\n",
                                 row, header.c_str(), sectionWord));
    return true;
  }
  return false;
}

bool validate_persample_mismatchtolerance_matches_combinatorial_index(const SampleSheetRows& rows,
                                                                      const std::string& toleranceColumn,
                                                                      const std::string& indexColumn) {
  if (rows.size() < 3) return false;  // header and at least two data rows
  const int tolerance = findin_stringlist_case(rows[0], toleranceColumn);
  const int index = findin_stringlist_case(rows[0], indexColumn);
  if (tolerance < 0 || index < 0) return false;
  bool wrote = false;
  // Compares each pair of data rows once. Three rows sharing index "ACGT" with tolerances 0, 1, 1
  // report pairs 1 & 2 and 1 & 3, but not 2 & 3.
  for (std::size_t a = 1; a < rows.size(); ++a) {
    for (std::size_t b = a + 1; b < rows.size(); ++b) {
      // Barcodes compare exactly, case included, so "acgt" and "ACGT" are different barcodes here.
      if (CellAt(rows[a], index) != CellAt(rows[b], index)) continue;
      if (CellAt(rows[a], tolerance) == CellAt(rows[b], tolerance)) continue;
      ReportSheetError(format_text("Sample Sheet Error: Samples %d & %d match barcode in column '%s', but have "
                                   "different values in '%s' (same barcodes must have matching tolerance)\n",
                                   static_cast<int>(a), static_cast<int>(b), indexColumn.c_str(),
                                   toleranceColumn.c_str()));
      wrote = true;
    }
  }
  return wrote;
}

void ProcessDataSection(bool settingsError, const std::string& path, FlowCellInfo* fc, const SampleSheetRows& rows,
                        bool legacySampleSheet, std::vector<int>& sampleLineNumbers,
                        std::vector<int>& sampleRowNumbers, std::vector<int>& sampleLanes,
                        std::vector<std::string>& sampleIDs, std::vector<std::string>& sampleProjects,
                        std::vector<std::string>& sampleBarcodes1, std::vector<std::string>& sampleBarcodes2,
                        DataColumnsByLane& sampleSheetColumnsByLane, bool& sampleSheetHasLaneColumn) {
  // Without even a header row there is nothing to map columns from.
  if (rows.empty()) run_error_exit("Sample Sheet Error: Empty Data section in sample sheet\n");

  // column[k] holds the header position of kColumnNames[k], or -1 when that column is absent.
  int column[kColumnCount];
  for (int& c : column) c = -1;
  const std::vector<std::string>& header = rows[0];
  for (std::size_t j = 0; j < header.size(); ++j) {
    bool recognised = false;
    // Stops at the first name that matches. A second cell matching a recorded name ends the run
    // inside match_column.
    for (int k = 0; k < kColumnCount && !recognised; ++k) {
      recognised = match_column(kColumnNames[k], header[j], static_cast<int>(j), column[k]);
    }
    // Unknown columns are an error only in version 2. The legacy dialect lets them through, and
    // they still reach the per-lane column map below.
    if (!recognised && !legacySampleSheet) {
      run_error_exit(
          format_text("Sample Sheet Error: Column header '%s' not recognized in sample sheet\n", header[j].c_str()));
    }
  }

  int index1Length = 0;
  int index2Length = 0;
  // The lengths decide which index columns validate_data_headers requires, and whether the run
  // counts as no-index later on.
  GetIndexLengthsFromReadInfos(fc->readInfos, index1Length, index2Length);
  const bool headerError = validate_data_headers(legacySampleSheet, column[kSampleId], column[kIndex],
                                                 column[kIndex2], index1Length, index2Length, path);

  bool adapterError = false;
  // Both adapter columns are checked before any exit, so every bad adapter row is reported
  // together.
  if (column[kAdapterRead1] >= 0) validate_adapter_index(rows, column[kAdapterRead1], 1, adapterError);
  if (column[kAdapterRead2] >= 0) validate_adapter_index(rows, column[kAdapterRead2], 2, adapterError);

  bool toleranceError = false;
  // Consistency is checked only when both the tolerance column and its index column exist.
  if (column[kBarcodeMismatchesIndex1] >= 0 && column[kIndex] >= 0) {
    toleranceError |= validate_persample_mismatchtolerance_matches_combinatorial_index(
        rows, "BarcodeMismatchesIndex1", "index");
  }
  if (column[kBarcodeMismatchesIndex2] >= 0 && column[kIndex2] >= 0) {
    toleranceError |= validate_persample_mismatchtolerance_matches_combinatorial_index(
        rows, "BarcodeMismatchesIndex2", "index2");
  }

  // The caller's settings error is held until here, so settings, header, adapter and tolerance
  // problems all appear before one exit.
  if (toleranceError || settingsError || adapterError || headerError) ExitAfterReportedErrors();

  ProcessDataSectionLines(fc, path, index1Length, index2Length, rows, column[kLane], column[kSampleId],
                          column[kSampleProject], column[kIndex], column[kIndex2], sampleLineNumbers,
                          sampleRowNumbers, sampleLanes, sampleIDs, sampleProjects, sampleBarcodes1, sampleBarcodes2,
                          sampleSheetColumnsByLane, legacySampleSheet);
  // Set only after a complete row walk, since every failure before it ends the run.
  sampleSheetHasLaneColumn = column[kLane] >= 0;
}

void ProcessDataSectionLines(FlowCellInfo* fc, const std::string& path, int index1Length, int index2Length,
                             const SampleSheetRows& rows, int laneColumn, int sampleIdColumn, int projectColumn,
                             int indexColumn, int index2Column, std::vector<int>& sampleLineNumbers,
                             std::vector<int>& sampleRowNumbers, std::vector<int>& sampleLanes,
                             std::vector<std::string>& sampleIDs, std::vector<std::string>& sampleProjects,
                             std::vector<std::string>& sampleBarcodes1, std::vector<std::string>& sampleBarcodes2,
                             DataColumnsByLane& sampleSheetColumnsByLane, bool legacySampleSheet) {
  const char* word = DataSectionWord(legacySampleSheet);

  // One sample, one spelling: output file names would otherwise differ only
  // in case, which some file systems cannot tell apart.
  {
    std::unordered_map<std::string, std::string> firstSpelling;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::string& id = CellAt(rows[r], sampleIdColumn);
      // Keyed by the lower-cased ID, with the first spelling kept. "S1" then "s1" ends the run,
      // while "S1" repeated on several rows is allowed.
      auto inserted = firstSpelling.emplace(ascii_lower(id), id);
      if (!inserted.second && inserted.first->second != id) {
        run_error_exit(format_text(
            "Sample Sheet Error: Having mixed case for the same sample in the sample sheet is unsupported (%s, %s)\n",
            inserted.first->second.c_str(), id.c_str()));
      }
    }
  }

  bool reverse1 = false;
  bool reverse2 = false;
  {
    // The first index read in readInfos governs index and the second governs index2; a third or
    // later index read is counted but changes nothing.
    int seen = 0;
    for (const ReadInfo& read : fc->readInfos) {
      if (!read.isIndexRead) continue;
      if (seen == 0) reverse1 = read.isReverseComplement;
      if (seen == 1) reverse2 = read.isReverseComplement;
      ++seen;
    }
  }

  // With no index read at all, each lane may carry only one entry; this is checked at the end of
  // each entry.
  const bool noIndexRun = index1Length == 0 && index2Length == 0;
  // Sample_ID to sample number, keyed by exact text; the mixed-case check above makes this the
  // same as ignoring case.
  std::unordered_map<std::string, int> sampleNumbers;
  std::set<int> lanesWithEntry;
  // Each row's lanes are kept for the per-lane column map built after the walk; slot 0 (the
  // header) stays empty.
  std::vector<std::vector<int>> lanesOfRow(rows.size());
  // With a Lane column the highest lane seen sizes the map. Lane cells 1 and 3 give maxLaneNumber
  // 3, so lanes 0 and 2 get empty maps.
  int maxLaneNumber = laneColumn >= 0 ? 0 : fc->laneCount;

  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    const int rowNumber = static_cast<int>(r);
    lanesOfRow[r] = RowLanes(fc, path, row, rowNumber, laneColumn, legacySampleSheet);
    for (int lane : lanesOfRow[r]) {
      if (laneColumn >= 0 && lane > maxLaneNumber) maxLaneNumber = lane;
      sampleLanes.push_back(lane);

      const std::string& id = CellAt(row, sampleIdColumn);
      // nextNumber is taken before emplace, so a new ID gets size+1 and a repeated ID keeps its
      // first number: IDs A, B, A give 1, 2, 1.
      const int nextNumber = static_cast<int>(sampleNumbers.size()) + 1;
      sampleLineNumbers.push_back(sampleNumbers.emplace(id, nextNumber).first->second);
      sampleRowNumbers.push_back(rowNumber);

      sampleIDs.push_back(id);
      // Checked once per entry, so a row without a Lane column is checked on its first lane and
      // the run ends there.
      if (id.empty()) {
        run_error_exit(format_text("Sample Sheet Error: No 'Sample_ID' entry given for sample on line %d of section "
                                   "[%s]\n",
                                   rowNumber, word));
      }
      if (!is_valid_sample_ID(id)) {
        run_error_exit(format_text("Sample Sheet Error: 'Sample_ID' can't be Undetermined and can only have "
                                   "alphanumeric, -, or _ characters on line %d of section [%s]\n",
                                   rowNumber, word));
      }

      if (projectColumn >= 0) {
        // The project names a folder under the output directory: it must
        // never climb out of it ("..", "a/b") or be empty.
        const std::string& project = CellAt(row, projectColumn);
        sampleProjects.push_back(project);
        if (project.empty()) {
          run_error_exit(format_text("Sample Sheet Error: No 'Sample_Project' entry given for sample on line %d of "
                                     "section [%s]\n",
                                     rowNumber, word));
        }
        if (!is_valid_folder_name(project)) {
          run_error_exit(format_text("Sample Sheet Error: 'Sample_Project' can only have alphanumeric, -, or _ "
                                     "characters on line %d of section [%s]\n",
                                     rowNumber, word));
        }
      }

      // Stored reverse-complemented when the first index read is marked so; the barcode lists hold
      // the stored form, not the sheet's text.
      if (indexColumn >= 0) {
        const std::string& index = CellAt(row, indexColumn);
        sampleBarcodes1.push_back(reverse1 ? ReverseComplement(index) : index);
      }
      if (index2Column >= 0) {
        const std::string& index2 = CellAt(row, index2Column);
        sampleBarcodes2.push_back(reverse2 ? ReverseComplement(index2) : index2);
        // An index2 column without an index column leaves the lists of unequal length and fails
        // this assertion.
        if (sampleBarcodes2.size() != sampleBarcodes1.size()) {
          vardex_assert_fail_("vardex_api/file_io/bcl/sample_sheet", 797,
                              "sampleBarcodes2.size() == sampleBarcodes1.size()");
        }
      }

      // insert reports whether the lane is new. On a no-index run, two rows without a Lane column
      // both hit lane 1, and the second ends the run.
      const bool firstOnLane = lanesWithEntry.insert(lane).second;
      if (noIndexRun && !firstOnLane) {
        run_error_exit(
            format_text("Sample Sheet Error: More than one sample specified for lane %d on a no-index run\n", lane));
      }
    }
  }

  // Fails when no entry set a lane: a Lane column with no data rows, or laneCount 0 without one.
  if (!(maxLaneNumber > 0)) vardex_assert_fail_("vardex_api/file_io/bcl/sample_sheet", 828, "MaxLaneNumber > 0");

  // Rebuilt from scratch; entry 0 is never filled because lanes start at 1.
  sampleSheetColumnsByLane.clear();
  sampleSheetColumnsByLane.resize(static_cast<std::size_t>(maxLaneNumber) + 1);
  const std::vector<std::string>& header = rows[0];
  for (std::size_t c = 0; c < header.size(); ++c) {
    const int canonical = findin_nullterminated_list_case(supported_headers, header[c]);
    // Known names go under the canonical spelling ("INDEX" becomes "index"); others, such as
    // "overridecycles", keep the sheet's text.
    const std::string key = canonical >= 0 ? supported_headers[canonical] : header[c];
    for (std::size_t r = 1; r < rows.size(); ++r) {
      // Each row is added to every lane it covers, so cells stay in row order within a lane,
      // matching that lane's entries.
      for (int lane : lanesOfRow[r]) {
        sampleSheetColumnsByLane[static_cast<std::size_t>(lane)][key].push_back(CellAt(rows[r], static_cast<int>(c)));
      }
    }
  }
}
