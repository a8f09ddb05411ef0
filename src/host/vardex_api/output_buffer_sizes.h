// Buffer sizes of the converter's output side, by the number n (at least 1)
// of files they serve. Up to 10000 files the sizes are fixed; above that
// they shrink with the next power of two of n, so that the memory held per
// open file stays small:
//
//   persample_fastq_bufsize  262144, else 33554432 / P(n), at least 2048
//                            (per-sample queue sets of the workers)
//   mfcw_fout_bufsize        1048576, else 67108864 / P(n), at least 4096
//                            (a file's output buffers; always whole pages)
//   mfcw_uncomp_bufsize      16777216 / P(n), 1024 when that is at most
//   mfcw_comp_bufsize        1024, at most 4194304 (uncompressed and
//                            compressed buffers of the single-thread queues
//                            of the many-file layout)
//
// P(n) is the smallest power of two not below n, on 32 bits.
#pragma once

#include <cstdint>

constexpr int kManyFilesThreshold = 10000;

[[nodiscard]] uint32_t next_power_of_two_32(uint32_t n);
[[nodiscard]] int persample_fastq_bufsize(int n);
[[nodiscard]] int mfcw_fout_bufsize(int n);
[[nodiscard]] int mfcw_uncomp_bufsize(int n);
[[nodiscard]] int mfcw_comp_bufsize(int n);
