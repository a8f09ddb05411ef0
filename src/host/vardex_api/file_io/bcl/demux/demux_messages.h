// The messages of demultiplexing, adapter location, read names and
// statistics, each built in one place with its exact text. The fail_ helpers
// raise the standard assertion (never return); the log_ helpers write one
// customer-log line.
#pragma once

#include <cstdint>
#include <string>

namespace demux_internal {

[[noreturn]] void fail_barcode_letter(char letter);
[[noreturn]] void fail_adapter_too_long(const std::string& adapter);
[[noreturn]] void fail_adapter_letter();

// Map building.
void log_hamming_collision(int tolerance, const std::string& sampleIndex, const std::string& otherCanonical,
                           const std::string& commonValue, const char* indexName, int lane);
void log_identical_indices(const std::string& index1, const std::string& index2, int lane);
void log_identical_index(const std::string& index, int lane);
void warn_index_hopping_undetectable(int lane);
[[noreturn]] void fail_demux_lists_differ();
[[noreturn]] void fail_canonical_missing(const char* condition);
// Logs the hamming-distance summary; then either ends the run (RunExit 1) or
// logs the assertion head and raises Assertion.
[[noreturn]] void fail_hamming_errors(bool exitOnError);

// Assignment.
void log_no_index_entries();
[[noreturn]] void fail_demux_check(const char* condition, int line);

// Read names.
[[noreturn]] void fail_no_clusters();

// Statistics.
[[noreturn]] void fail_stats_check(const char* condition, int line);
void log_stats_write_error();

}  // namespace demux_internal
