// Queue status registry: named BufferQueues listed in the "Buffers Status:"
// report (printed to standard error by an optional monitor of the conversion).
//
// Each registered queue is counted in one row of a report; rows are selected
// by scope and subscope. The conversion registers with scope 0, subscope 0
// and rows 0 "pre-decomp", 1 "post-decomp", 4 "uncompressed-fastq" and
// 5 "compressed-fastq"; rows nobody fills print as zero rows.
//
// The registry is process-wide and guarded by one mutex; the report samples
// the queues without their locks, so its numbers are hints. A queue must be
// removed (bqi_removequeue, done by ~BufferQueue for queues registered with
// add_to_global_instrumentation_as) before it is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BufferQueue;

struct bqi_info_t {
  BufferQueue* bq;
  int scope;
  int subscope;
  int row;
  std::string bqname;
  int instance;
};

// One report row; all zero with an empty name when no queue filled it.
struct bqi_entry {
  int count = 0;
  int borrowed_sum = 0, borrowed_min = 0, borrowed_max = 0;
  int available_sum = 0, available_min = 0, available_max = 0;
  int inq_sum = 0, inq_min = 0, inq_max = 0;
  uint64_t bytes = 0;
  std::string bqname;
};

// Appends an entry (the name is copied).
void bqi_addqueue(BufferQueue* bq, int scope, int subscope, int row, const char* name, int instance);
// Removes the queue's first entry; an unregistered queue is an assertion.
void bqi_removequeue(BufferQueue* bq);
// Fills rows[row] for every run of entries of this scope and subscope.
void bqi_instrument(int scope, int subscope, std::vector<bqi_entry>& rows);
// The report for scope 0, subscope 0, as printed by bqi_output_instrumentation.
std::string bqi_format_instrumentation(const std::vector<bqi_entry>& rows);
// Writes the report for scope 0, subscope 0 to standard error.
void bqi_output_instrumentation();
// Byte count as "%ld", "%.1fK", "%.1fM" or "%.1fG", at most size bytes
// (including the terminating NUL) written to buf.
void bytes_str(uint64_t n, char* buf, int size);
