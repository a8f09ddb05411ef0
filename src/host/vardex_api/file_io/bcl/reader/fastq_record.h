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

// Output and kept length of one record of a read of length L whose
// adapter-trimmed length is T (negative: not known), with the settings
// MinimumTrimmedReadLength M and MaskShortReads S (index reads pass T = L
// and S = 0). Trimming shortens the record to T but never below min(M, L);
// what a too-short read keeps beyond its trimmed length is padded with N.
// Masking keeps length L and turns everything past T into N. Either way a
// kept part shorter than S becomes all N.
struct FastqRecordLengths {
  int32_t output;
  int32_t kept;
};
[[nodiscard]] FastqRecordLengths fastq_record_lengths(bool trimAdapters, int32_t T, int32_t L, int32_t M, int32_t S);
