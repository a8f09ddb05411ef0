// How the sample-sheet loader reports problems. Every problem is one
// customer-log error line written at once (the text is never used as a
// format). Most checks report every problem of their kind and return whether
// they wrote one; the loader ends the run afterwards with RunExit(1). A check
// that stops at its first problem uses run_error_exit.
// Main thread only, during run setup.
#pragma once

#include <string>

namespace sample_sheet_internal {

// Writes the line (ending in "\n") as a customer-log error.
void ReportSheetError(const std::string& line);
// Ends the run with RunExit(1); its message is the last line reported.
[[noreturn]] void ExitAfterReportedErrors();

// "Settings" / "Runfold_Settings" and "Data" / "Runfold_Data": the section
// words of the two dialects in messages.
[[nodiscard]] const char* SettingsSectionWord(bool legacySampleSheet);
[[nodiscard]] const char* DataSectionWord(bool legacySampleSheet);

}  // namespace sample_sheet_internal
