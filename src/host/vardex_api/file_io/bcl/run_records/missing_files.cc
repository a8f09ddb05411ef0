#include "vardex_api/file_io/bcl/run_records/missing_files.h"

#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/missing_files.cc";
}  // namespace

namespace {

// The one place the policy line is written: a warning with the consequence,
// or in strict mode an error and the end of the run.
// A file that is there but cannot be opened is not called missing: the line
// says so, with the system's reason.
void Report(bool strict, const char* problem, const std::string& path, const char* consequence) {
  const std::string head = absent_input_text(problem, path);
  if (strict) {
    clog_error("%s: %s\n", head.c_str(), "aborting operation (strict mode enabled)");
    VARDEX_ASSERT_AT(kSourceUnit, 18, false);
  }
  clog_warning("%s: %s\n", head.c_str(), consequence);
}

}  // namespace

void log_missing_bcl_file(bool strict, const char* problem, BCLFileFormat format, const std::string& path) {
  const char* consequence = "no-calls used for missing cycle within the tile";
  if (format == AggregatedBgzfBCLFileFormat) consequence = "no-calls used for missing cycle across whole lane";
  if (format == CbclBCLFileFormat) consequence = "no-calls used for missing cycle across the lane+surface";
  Report(strict, problem, path, consequence);
}

void log_missing_bci_file(bool strict, const char* problem, const std::string& path) {
  Report(strict, problem, path, "lane will be skipped");
}

void log_missing_filter_file(bool strict, const char* problem, BCLFilterFileFormat format, const std::string& path) {
  Report(strict, problem, path,
         format == PerLaneFilterFileFormat ? "lane will be skipped" : "tile will be skipped");
}

void log_missing_positions_file(bool strict, const char* problem, BCLPositionFileFormat format,
                                const std::string& path) {
  VARDEX_ASSERT_AT(kSourceUnit, 42, format != UndetectedPositionFileFormat,
                   "Internal error: unknown position file format in 'log_missing_positions_file'");
  Report(strict, problem, path,
         (format == ClocsPerTilePositionFileFormat || format == LocsPerTilePositionFileFormat)
             ? "artificial positions used for tile"
             : "artificial positions used for lane");
}

void log_tile_filter_mismatch(bool strict, const std::string& filterPath) {
  Report(strict, "Filter file is corrupt", filterPath, "artificial positions used for tile");
}

void log_lane_filter_bci_mismatch(bool strict, BCLFilterFileFormat format, const std::string& filterPath,
                                  unsigned long long filterClusters, const std::string& bciPath,
                                  unsigned long long bciClusters) {
  const std::string problem =
      bcl_internal::format_text("Filter file holds %llu clusters where the tile index %s lists %llu for the lane",
                                filterClusters, bciPath.c_str(), bciClusters);
  log_missing_filter_file(strict, problem.c_str(), format, filterPath);
}
