// Packing of base-call bytes into CBCL nibbles (quality position * 4 +
// base), two clusters per byte, low nibble first. Used by the per-sample
// CBCL output. Stateless; safe from any thread.
#pragma once

#include <cstdint>

// Position of the byte's quality (byte >> 2) among qvals (first match) * 4
// + base; a quality not among them is an assertion.
[[nodiscard]] uint8_t nibble_for_byte(uint8_t b, const uint8_t qvals[4]);
// out receives num_dif_bytes_for_bcl_bytes(n) bytes; an odd last byte has
// zero in its high nibble.
void bcl_bytes_to_diff_nibbles(const uint8_t* in, uint8_t* out, uint64_t n, const uint8_t qvals[4]);
[[nodiscard]] uint64_t num_dif_bytes_for_bcl_bytes(uint64_t n);
