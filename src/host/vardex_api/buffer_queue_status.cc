/*
 * Keeps a process-wide list of registered BufferQueues and turns it into the text report.
 * bqi_instrument sorts the list by name, then walks each run of entries with the wanted scope,
 * subscope and row. It sums each queue's borrowed, available and queued counts and takes their min
 * and max into rows[row]. bqi_format_instrumentation prints one line per row, and
 * bqi_output_instrumentation runs both for scope 0, subscope 0. Every registry access holds the
 * one registry mutex.
 */
#include "vardex_api/buffer_queue_status.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"

namespace {

infra::Mutex& RegistryMutex() {
  static infra::Mutex* mu = new infra::Mutex;  // never destroyed: queues may unregister during exit
  return *mu;
}

std::vector<bqi_info_t>& RegistryData() {
  // Heap-allocated and never destroyed, like the mutex, so removals during process exit still find
  // it.
  static std::vector<bqi_info_t>* data = new std::vector<bqi_info_t>;
  return *data;
}

// Sums wrap instead of overflowing: unbounded queues report 2147483647
// available each (their sum is never printed).
int WrapAdd(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }

void AppendFormat(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // A va_list is used up by one vsnprintf, so a copy is kept for the second pass that writes.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // An empty result or a format error (n <= 0) appends nothing.
  if (n > 0) {
    const size_t old = out.size();
    // Grows by one extra byte for the NUL that vsnprintf writes, then trims it off.
    out.resize(old + static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, ap2);
    out.resize(old + static_cast<size_t>(n));
  }
  va_end(ap2);
}

}  // namespace

void bqi_addqueue(BufferQueue* bq, int scope, int subscope, int row, const char* name, int instance) {
  infra::MutexLock lock(RegistryMutex());
  // A null name is stored as an empty string.
  RegistryData().push_back(bqi_info_t{bq, scope, subscope, row, name != nullptr ? name : "", instance});
}

void bqi_removequeue(BufferQueue* bq) {
  infra::MutexLock lock(RegistryMutex());
  std::vector<bqi_info_t>& bqi_data = RegistryData();
  auto ptr = std::find_if(bqi_data.begin(), bqi_data.end(), [bq](const bqi_info_t& e) { return e.bq == bq; });
  VARDEX_ASSERT(ptr != bqi_data.end());
  bqi_data.erase(ptr);
}

void bqi_instrument(int scope, int subscope, std::vector<bqi_entry>& rows) {
  infra::MutexLock lock(RegistryMutex());
  std::vector<bqi_info_t>& data = RegistryData();
  // Sorting by name puts entries of one name next to each other, so each row's queues form one
  // run.
  std::sort(data.begin(), data.end(), [](const bqi_info_t& a, const bqi_info_t& b) { return a.bqname < b.bqname; });
  auto ptr = data.begin();
  while (ptr != data.end()) {
    if (ptr->scope != scope || ptr->subscope != subscope) {
      ++ptr;
      continue;
    }
    bqi_entry e;
    // Each min starts at INT_MAX and each max at INT_MIN, so the first queue sets them. An
    // unbounded queue reporting INT_MAX available keeps available_min at INT_MAX, which the report
    // prints as INFINITE.
    e.borrowed_min = e.available_min = e.inq_min = INT_MAX;
    e.borrowed_max = e.available_max = e.inq_max = INT_MIN;
    e.bqname = ptr->bqname;
    auto ptr2 = ptr;
    // The run ends at the first entry with another scope, subscope or row.
    for (; ptr2 != data.end() && ptr2->scope == scope && ptr2->subscope == subscope && ptr2->row == ptr->row; ++ptr2) {
      VARDEX_ASSERT(ptr2->bqname == ptr->bqname);
      int borrowed = 0, available = 0, inQ = 0, puts = 0;
      uint64_t bytes = 0;
      ptr2->bq->instrument(&borrowed, &available, &inQ, &puts, &bytes);
      ++e.count;
      e.borrowed_sum = WrapAdd(e.borrowed_sum, borrowed);
      e.available_sum = WrapAdd(e.available_sum, available);
      e.inq_sum = WrapAdd(e.inq_sum, inQ);
      e.bytes += bytes;
      e.borrowed_min = std::min(e.borrowed_min, borrowed);
      e.borrowed_max = std::max(e.borrowed_max, borrowed);
      e.available_min = std::min(e.available_min, available);
      e.available_max = std::max(e.available_max, available);
      e.inq_min = std::min(e.inq_min, inQ);
      e.inq_max = std::max(e.inq_max, inQ);
    }
    const size_t row = static_cast<size_t>(ptr->row);
    // Rows below `row` that no run fills stay default entries, which print as zero rows.
    if (rows.size() <= row) rows.resize(row + 1);
    rows[row] = e;
    ptr = ptr2;
  }
}

void bytes_str(uint64_t n, char* buf, int size) {
  if (size <= 0) return;
  const size_t cap = static_cast<size_t>(size);
  const double d = static_cast<double>(n);
  // The comparisons are strict. 1073741824 prints as "1024.0M" and 1048576 as "1024.0K"; 1536
  // prints "1.5K" and 1024 prints "1024".
  if (n > 1073741824ULL) {
    std::snprintf(buf, cap, "%.1fG", d / 1073741824.0);
  } else if (n > 1048576ULL) {
    std::snprintf(buf, cap, "%.1fM", d / 1048576.0);
  } else if (n <= 1024ULL) {
    std::snprintf(buf, cap, "%ld", static_cast<long>(n));
  } else {
    std::snprintf(buf, cap, "%.1fK", d / 1024.0);
  }
}

std::string bqi_format_instrumentation(const std::vector<bqi_entry>& rows) {
  std::string out = "Buffers Status:\n";
  for (const bqi_entry& r : rows) {
    char avail[80];
    if (r.available_min == INT_MAX) {
      std::snprintf(avail, sizeof avail, "INFINITE");
    } else if (r.count < 2) {
      // With one queue its sum is its own value.
      std::snprintf(avail, sizeof avail, "%d", r.available_sum);
    } else {
      std::snprintf(avail, sizeof avail, "%d to %d, avg %.1f", r.available_min, r.available_max,
                    static_cast<double>(r.available_sum) / r.count);
    }
    // bytes_str writes at most 9 characters plus the NUL into this buffer.
    char mem[10];
    bytes_str(r.bytes, mem, sizeof mem);
    if (r.count > 1) {
      AppendFormat(out,
                    "    Mem(%s), Borrowed(%d to %d, avg %.1f), Available(%s), InQ(%d to %d, avg %.1f)\t%s (%d Buffers)\n",
                    mem, r.borrowed_min, r.borrowed_max, static_cast<double>(r.borrowed_sum) / r.count, avail, r.inq_min,
                    r.inq_max, static_cast<double>(r.inq_sum) / r.count, r.bqname.c_str(), r.count);
    } else {
      AppendFormat(out, "    Mem(%s), Borrowed(%d), Available(%s), InQ(%d)\t%s\n", mem, r.borrowed_sum,
                    avail, r.inq_sum, r.bqname.c_str());
    }
  }
  return out;
}

void bqi_output_instrumentation() {
  std::vector<bqi_entry> rows;
  bqi_instrument(0, 0, rows);
  const std::string text = bqi_format_instrumentation(rows);
  std::fwrite(text.data(), 1, text.size(), stderr);
}
