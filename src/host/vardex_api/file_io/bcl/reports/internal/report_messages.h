// The messages of the report files, each built in one place with its exact
// text. All are customer-log error lines; only fail_incomplete_reports stops
// the run.
#pragma once

#include <string>

namespace report_internal {

// A CSV report that cannot be created (system error text from errno).
void log_report_create_failed(const std::string& path);
// IndexMetricsOut.bin that cannot be created (system error text from errno).
void log_indexmetrics_create_failed(const std::string& path);
void log_close_failed(const std::string& path);
// "Write error on IndexMetricsOut.bin file header, code <code>".
void log_indexmetrics_header_error(int code);
// "Error writing <field> to IndexMetricsOut.bin file, code <code>".
void log_indexmetrics_field_error(const char* field, int code);

// After the failures above: "Not every report could be written to <dir>"
// and RunExit with status 1.
[[noreturn]] void fail_incomplete_reports(const std::string& reportsDir);

}  // namespace report_internal
