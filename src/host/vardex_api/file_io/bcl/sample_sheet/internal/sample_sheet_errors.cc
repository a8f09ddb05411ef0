#include "vardex_api/file_io/bcl/sample_sheet/internal/sample_sheet_errors.h"

#include "infra/util/customer_log.h"
#include "vardex_api/run_exit.h"

namespace sample_sheet_internal {

namespace {
// Only for the message of the RunExit that follows; the user has already
// read every line on the console and in Errors.log.
std::string& LastReported() {
  static std::string last;
  return last;
}
}  // namespace

void ReportSheetError(const std::string& line) {
  clog_error("%s", line.c_str());
  LastReported() = line;
}

void ExitAfterReportedErrors() {
  const std::string& last = LastReported();
  raise_run_exit(last.empty() ? std::string("Sample Sheet Error: invalid sample sheet\n") : last);
}

const char* SettingsSectionWord(bool legacySampleSheet) {
  return legacySampleSheet ? "Settings" : "Runfold_Settings";
}

const char* DataSectionWord(bool legacySampleSheet) { return legacySampleSheet ? "Data" : "Runfold_Data"; }

}  // namespace sample_sheet_internal
