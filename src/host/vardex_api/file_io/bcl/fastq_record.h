// FASTQ record lines from base-call bytes (bits 0-1 the base A, C, G, T;
// bits 2-7 the quality; 0 a no-call).
//
// write_fastq_sequence_raw writes the sequence line, the "+" separator line
// and the quality line of one record of output length L, of which the first
// K bases come from the calls: call b gives "ACGT"[b & 3] with quality
// (b >> 2) + 33, a no-call gives "N" with "#", and positions K .. L-1 (a
// masked or padded tail) are "N" with "#". It writes exactly 2L + 4 bytes at
// dest (the quality line starts at dest + L + 3) and returns dest + 2L + 4.
// K < 0 counts as 0; K > L as L. Reads at most min(L, K) calls. Stateless
// and allocation-free; safe from any number of threads.
#pragma once

#include <cstdint>

char* write_fastq_sequence_raw(char* dest, const uint8_t* calls, int32_t L, int32_t K);
