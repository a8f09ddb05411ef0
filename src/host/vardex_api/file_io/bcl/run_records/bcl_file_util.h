// Run-folder and output path builders, and two small file helpers.
//
// The builders only compute text (ProduceFilepathPerSample also creates the
// Sample_Project folder of each sample's path). Directories passed in end
// with "/" where noted and names are appended without a separator.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

struct BCLConversionSettings;

// "L%03d/" of the lane.
[[nodiscard]] std::string bcl_lane_folder(int lane);
// "s_%1d_%1d%1d%02d." of lane, surface, swath and tile; a tile with a section
// digit (five-digit tile names, section 0 or more) is named by its five-digit
// number, "s_%1d_%1d%1d%1d%02d.", so that tiles of different sections never
// share a file.
[[nodiscard]] std::string bcl_tile_prefix(int lane, int surface, int swath, int tile, int section = -2);

// Entry i of paths = the base-call file of cycle first + i in the layout;
// last may be first - 1 (empty list). Formats 2 and 3 ignore tilePrefix (may
// be null); only 3 reads the surface. An unknown format logs the error and
// fails an assertion.
void GenerateBCLFilePaths(const std::string& baseCallsDir, BCLFileFormat format, const char* laneFolder,
                          const char* tilePrefix, int first, int last, int surface, std::vector<std::string>& paths);

// Appends the Undetermined path, then one per sample in list order:
// [outdir/][project/]<name>_S<n>[_L%03d]_<R|I><read>_<%03d segment><ext><suffix>.
void ProduceFilepathPerSample(const std::string& outputDir, const std::string& compressionSuffix,
                              const char* extension, int isIndexRead, int readNumber, int lane,
                              const std::vector<int>& sampleNumbers, const std::vector<std::string>& sampleIds,
                              const std::vector<std::string>& sampleProjects, std::vector<std::string>& paths,
                              int segment, bool dirPrefix, bool projectSubdirs, int noLaneSplitting);

// Input sub-folders of a run split by sample: input + "/" + id + "_L00" + lane.
void SubDirsForSampleSubdir(const BCLConversionSettings& settings, const FlowCellInfo& fc,
                            std::vector<std::pair<std::string, int>>& subRuns);

// Creates the directory (0770): true when created, false when it existed;
// any other failure is an assertion.
bool mkdir_checked(const std::string& path);

// Writes the whole buffer into a new (or truncated) file, mode 0660; returns
// the result of close. A failed open or write logs the error and fails an
// assertion.
int write_new_file(const char* path, const void* data, int64_t length);
