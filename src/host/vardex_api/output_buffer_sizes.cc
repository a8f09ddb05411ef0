/*
 * Derives output buffer sizes from a file count by dividing fixed budgets by the next power of two
 * of that count, then clamping.
 */
#include "vardex_api/output_buffer_sizes.h"

#include <algorithm>

// Ors n-1 into all its lower bits, then adds one. For n = 10001 this gives 16384, so the
// persample, fout and uncomp sizes become 2048, 4096 and 1024.
uint32_t next_power_of_two_32(uint32_t n) {
  uint32_t v = n - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

int persample_fastq_bufsize(int n) {
  if (n <= kManyFilesThreshold) return 262144;
  return std::max<int>(static_cast<int>(33554432u / next_power_of_two_32(static_cast<uint32_t>(n))), 2048);
}

int mfcw_fout_bufsize(int n) {
  if (n <= kManyFilesThreshold) return 1048576;
  return std::max<int>(static_cast<int>(67108864u / next_power_of_two_32(static_cast<uint32_t>(n))), 4096);
}

int mfcw_uncomp_bufsize(int n) {
  const int q = static_cast<int>(16777216u / next_power_of_two_32(static_cast<uint32_t>(n)));
  if (q <= 1024) return 1024;
  return std::min(q, 4194304);
}

int mfcw_comp_bufsize(int n) { return mfcw_uncomp_bufsize(n); }
