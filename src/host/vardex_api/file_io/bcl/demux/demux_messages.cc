/*
 * Builds every message of demultiplexing, adapter location, read names and statistics from fixed
 * text in one place. The fail_ helpers hand the assertion routines three things: a source path
 * from the constants below, a fixed number and the failed condition text. Where a formatted detail
 * exists, they add it too. The log_ helpers each write one customer-log line through clog_error or
 * clog_warning. No state is kept between calls.
 */
#include "vardex_api/file_io/bcl/demux/demux_messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/run_exit.h"

namespace demux_internal {

namespace {
// Source paths reported by the assertions; each fail_ helper below passes the one that belongs to
// its check.
constexpr const char* kIntBarcode = "vardex_api/file_io/bcl/intbarcode";
constexpr const char* kAdapterLocator = "vardex_api/file_io/bcl/AdapterLocator";
constexpr const char* kDemultiplex = "vardex_api/file_io/bcl/demultiplex";
constexpr const char* kDemultiplex2 = "vardex_api/file_io/bcl/demultiplex2";
constexpr const char* kProcessBclDirectory = "vardex_api/file_io/bcl/process_bcl_directory";
constexpr const char* kSeqHeader = "vardex_api/file_io/bcl/seq_header";
constexpr const char* kBclStats = "vardex_api/file_io/bcl/bcl_stats";
}  // namespace

// The letter is formatted into a 64-byte buffer first, so the assertion receives the detail as one
// finished text.
void fail_barcode_letter(char letter) {
  char text[64];
  std::snprintf(text, sizeof text, "Internal error: barcode not in 'ACGTN' ('%c')", letter);
  vardex_assert_fail_(kIntBarcode, 30, "false", text);
}

void fail_adapter_too_long(const std::string& adapter) {
  // Unlike the letter case, the adapter string is passed as its own argument after the message
  // prefix rather than formatted into a fixed buffer.
  vardex_assert_fail_(kAdapterLocator, 23, "adapter.size() <= 64", "Adapter size must be 64 or less. Adapter: ",
                      adapter);
}

void fail_adapter_letter() { vardex_assert_fail_(kAdapterLocator, 259, "false"); }

void log_hamming_collision(int tolerance, const std::string& sampleIndex, const std::string& otherCanonical,
                           const std::string& commonValue, const char* indexName, int lane) {
  clog_error(
      "Sample Sheet Error: Insufficient hamming distance for %d-mismatch-tolerance between %s and %s at common "
      "value %s in %s index of lane %d\n",
      tolerance, sampleIndex.c_str(), otherCanonical.c_str(), commonValue.c_str(), indexName, lane);
}

void log_identical_indices(const std::string& index1, const std::string& index2, int lane) {
  clog_error("Sample Sheet Error: Multiple entries with identical indices %s and %s in lane %d\n", index1.c_str(),
             index2.c_str(), lane);
}

void log_identical_index(const std::string& index, int lane) {
  clog_error("Sample Sheet Error: Multiple entries with identical index %s in lane %d\n", index.c_str(), lane);
}

void warn_index_hopping_undetectable(int lane) {
  clog_warning(
      "Insufficient hamming distance in the i7 index sequences to identify index hopped reads in lane %d. Index "
      "hopping report is only produced for unique dual indexes.\n",
      lane);
}

void fail_demux_lists_differ() {
  vardex_assert_fail_(kDemultiplex2, 458, "sampleBarcodes2.empty() || sampleBarcodes1.size() == sampleBarcodes2.size()");
}

// Chooses the reported number from the condition text: 547 for "num_mismatches1 == 0", 548 for
// "num_mismatches2 == 0", and 546 for any other text. Callers must therefore pass the condition
// text exactly as written.
void fail_canonical_missing(const char* condition) {
  // The three checks sit on consecutive lines.
  int line = 546;
  if (std::strcmp(condition, "num_mismatches1 == 0") == 0) line = 547;
  if (std::strcmp(condition, "num_mismatches2 == 0") == 0) line = 548;
  vardex_assert_fail_(kDemultiplex2, line, condition);
}

// With exitOnError the summary goes to run_error_exit, which ends the run. Otherwise the summary
// is logged as an error, and the assertion follows with its own exit message.
void fail_hamming_errors(bool exitOnError) {
  const char* summary = "Sample Sheet Error: hamming distance errors occurred in the Sample Sheet\n";
  if (exitOnError) run_error_exit(summary);
  clog_error("%s", summary);
  clog_assert_fail_(kProcessBclDirectory, 841, "false", "%s", "Exiting due to hamming distance errors");
}

void log_no_index_entries() { clog_error("no Index/Barcode entries for all lanes\n"); }

// The caller supplies both the condition text and its number, so one helper serves every check of
// the demultiplex source.
void fail_demux_check(const char* condition, int line) { vardex_assert_fail_(kDemultiplex, line, condition); }

void fail_no_clusters() { clog_assert_fail_(kSeqHeader, 166, "numClusters > 0"); }

void fail_stats_check(const char* condition, int line) { vardex_assert_fail_(kBclStats, line, condition); }

// Must be called right after the failing write, before any other call can change errno; otherwise
// the printed reason belongs to that other call.
void log_stats_write_error() { clog_error("Error writing statistics file: %s\n", std::strerror(errno)); }

}  // namespace demux_internal
