// EAMSS quality masking of read ends: finds where a read's tail turns to low
// quality and lowers the qualities from there to the end; a long run of G
// bases just before that point is masked too.
//
// Two record layouts:
//  - FASTQ: n base letters, three bytes, then n quality characters
//    (quality + 33); base i at offset i, its quality at n + 3 + i;
//  - packed: one byte per base, base in the two low bits (G = 2), quality in
//    the upper six bits; a byte below 4 is a no-call or quality 0.
// Pure functions over the caller's buffer; no state, any thread.
#pragma once

#include <cstdint>

// Mask start of a FASTQ record of n bases (n when nothing is masked).
[[nodiscard]] int eamss_detect_filter_fastq(const char* record, int n);
// Mask start of n packed bytes; only positions below gLimit count as G.
[[nodiscard]] int eamss_detect_filter_vbam(const uint8_t* calls, int n, int gLimit);

// Qualities from start to n - 1 become '#'; the bases stay.
void eamss_perform_filter_fastq(char* record, int n, int start);
// Bytes from start to n - 1 of 4 or more become their base with quality 2.
void eamss_perform_filter_vbam(uint8_t* calls, int n, int start);
