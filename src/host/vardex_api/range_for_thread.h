// range_for_thread: the one rule by which the conversion divides a count of
// items (clusters of a pass, cycles, decompression jobs, output sets) among
// n threads. The first count % n threads take one item more than the others;
// the ranges are contiguous in thread order and cover exactly [0, count).
#pragma once

#include <cstdint>

// Writes thread i's half-open share [*begin, *end) of `count` items split
// over `n` threads (n >= 1, 0 <= i < n) and returns *end.
inline uint64_t range_for_thread(uint64_t count, int n, int i, uint64_t* begin, uint64_t* end) {
  const uint64_t q = count / static_cast<uint64_t>(n);
  const uint64_t r = count % static_cast<uint64_t>(n);
  const uint64_t ui = static_cast<uint64_t>(i);
  if (ui < r) {
    *begin = ui * (q + 1);
    *end = *begin + q + 1;
  } else {
    *begin = ui * q + r;
    *end = *begin + q;
  }
  return *end;
}
