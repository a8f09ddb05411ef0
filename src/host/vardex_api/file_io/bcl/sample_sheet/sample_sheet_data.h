// The data section of the sample sheet ("[Data]" in the legacy dialect,
// "[Runfold_Data]" in version 2): checks of its header and rows, and the
// sample entries made from them.
//
// One entry per data row and lane (a row without a Lane column applies to
// every lane 1..laneCount), in row order, then lane order. An entry carries
// its lane, its sample number (the 1-based order of its Sample_ID among the
// distinct Sample_IDs in order of first appearance: one Sample_ID keeps one
// number across rows and lanes), its data-row number (1 = first row after
// the header), Sample_ID, Sample_Project and index sequences (index read
// sequences reverse-complemented when RunInfo.xml marks the read so).
//
// Problems are "Sample Sheet Error: " lines in the customer log; the run
// then ends with RunExit(1). The header checks report every problem before
// the run ends; the row checks stop at the first bad row. Runs once on the
// main thread during run setup.
#pragma once

#include <map>
#include <string>
#include <vector>

struct FlowCellInfo;

// Row 0 is the header row of the data section, rows 1.. the data rows.
using SampleSheetRows = std::vector<std::vector<std::string>>;
// Per lane (index = lane number, entry 0 unused): column name -> the
// column's cells of the lane's entries, in entry order.
using DataColumnsByLane = std::vector<std::map<std::string, std::vector<std::string>>>;

// The column names whose canonical spelling keys DataColumnsByLane:
// Lane, Sample_ID, Sample_Project, index, index2, then a null end.
extern const char* const supported_headers[];

// Position of `text` in a null-terminated list, compared without regard to
// ASCII case; -1 when absent.
[[nodiscard]] int findin_nullterminated_list_case(const char* const* list, const std::string& text);
// The same over a list of strings (used for header rows).
[[nodiscard]] int findin_stringlist_case(const std::vector<std::string>& list, const std::string& text);

// Checks the header row and the data rows and fills the entry lists (all
// passed empty). `settingsError` is the result of the settings-section
// check: the run ends after the header checks when it is set. Returns only
// when the section is valid.
void ProcessDataSection(bool settingsError, const std::string& path, FlowCellInfo* fc, const SampleSheetRows& rows,
                        bool legacySampleSheet, std::vector<int>& sampleLineNumbers,
                        std::vector<int>& sampleRowNumbers, std::vector<int>& sampleLanes,
                        std::vector<std::string>& sampleIDs, std::vector<std::string>& sampleProjects,
                        std::vector<std::string>& sampleBarcodes1, std::vector<std::string>& sampleBarcodes2,
                        DataColumnsByLane& sampleSheetColumnsByLane, bool& sampleSheetHasLaneColumn);

// The row walk of ProcessDataSection: entries and per-lane columns. Column
// positions are -1 when absent. Index lengths are the run's (after a global
// OverrideCycles).
void ProcessDataSectionLines(FlowCellInfo* fc, const std::string& path, int index1Length, int index2Length,
                             const SampleSheetRows& rows, int laneColumn, int sampleIdColumn, int projectColumn,
                             int indexColumn, int index2Column, std::vector<int>& sampleLineNumbers,
                             std::vector<int>& sampleRowNumbers, std::vector<int>& sampleLanes,
                             std::vector<std::string>& sampleIDs, std::vector<std::string>& sampleProjects,
                             std::vector<std::string>& sampleBarcodes1, std::vector<std::string>& sampleBarcodes2,
                             DataColumnsByLane& sampleSheetColumnsByLane, bool legacySampleSheet);

// False when `cell` does not name `column` (ASCII case ignored); true after
// recording `position`. A column recorded before ends the run ("Column
// header <column> appears multiple times in sample sheet").
[[nodiscard]] bool match_column(const char* column, const std::string& cell, int position, int& recorded);

// The missing-column messages (Sample_ID; index or index2 when the run has
// such an index read); true when one was written.
[[nodiscard]] bool validate_data_headers(bool legacySampleSheet, int sampleIdColumn, int indexColumn,
                                         int index2Column, int index1Length, int index2Length,
                                         const std::string& path);

// Letters of the AdapterRead<readNumber> cells in column `position`: a
// non-empty cell must be "+"-joined sequences of A, C, G, T with no empty
// sequence; sets `error` after writing a message for a row.
void validate_adapter_index(const SampleSheetRows& rows, int position, int readNumber, bool& error);

// Every data row's cell in `column` (when the header has it) must be filled;
// true when a message was written.
[[nodiscard]] bool validate_column_nonblank(const SampleSheetRows& rows, const std::string& column,
                                            const char* sectionWord);
// Data row `row`'s cell in column `position`: required when the row has an
// adapter, superfluous when it has none; true when a message was written.
[[nodiscard]] bool validate_column_blankness(const SampleSheetRows& rows, int row, int position, bool hasAdapter,
                                             const char* sectionWord);

// Rows with identical texts in `indexColumn` must have identical texts in
// `toleranceColumn`; true when a message was written.
[[nodiscard]] bool validate_persample_mismatchtolerance_matches_combinatorial_index(
    const SampleSheetRows& rows, const std::string& toleranceColumn, const std::string& indexColumn);
