/*
 * Turns each report-file failure into its customer-log error line. The two create messages read
 * errno inside the call, so they must run right after the failed create, before any other call can
 * change errno. Only fail_incomplete_reports ends the run.
 */
#include "vardex_api/file_io/bcl/reports/internal/report_messages.h"

#include <cerrno>
#include <cstring>

#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "vardex_api/run_exit.h"

namespace report_internal {

void log_report_create_failed(const std::string& path) {
  clog_error("could not create file '%s': %s. Skipping metrics output\n", path.c_str(),
             infra::OutputErrorText(errno).c_str());
}

void log_indexmetrics_create_failed(const std::string& path) {
  clog_error("could not create file '%s': %s. Skipping IndexMetricsOut.bin file output\n", path.c_str(),
             infra::OutputErrorText(errno).c_str());
}

// Unlike the create messages, a close failure logs no system error text.
void log_close_failed(const std::string& path) { clog_error("Error closing file '%s'\n", path.c_str()); }

void log_indexmetrics_header_error(int code) {
  clog_error("Write error on IndexMetricsOut.bin file header, code %d\n", code);
}

void log_indexmetrics_field_error(const char* field, int code) {
  clog_error("Error writing %s to IndexMetricsOut.bin file, code %d\n", field, code);
}

void fail_incomplete_reports(const std::string& reportsDir) {
  run_error_exit("Not every report could be written to " + reportsDir + "\n");
}

}  // namespace report_internal
