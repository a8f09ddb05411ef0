#include "vardex_api/file_io/bcl/per_sample_output/bcl_to_diff.h"

#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_to_diff.cc";
}  // namespace

uint8_t nibble_for_byte(uint8_t b, const uint8_t qvals[4]) {
  const uint8_t q = b >> 2;
  int qual = 0;
  while (qual < 4 && qvals[qual] != q) ++qual;
  VARDEX_ASSERT_AT(kSourceUnit, 9, qual < 4);
  return static_cast<uint8_t>(qual * 4 + (b & 3));
}

void bcl_bytes_to_diff_nibbles(const uint8_t* in, uint8_t* out, uint64_t n, const uint8_t qvals[4]) {
  // One lookup per byte instead of a search over the four values; 0xFF marks
  // a quality that is not among them (nibble_for_byte then raises).
  uint8_t table[256];
  for (int b = 0; b < 256; ++b) {
    int qual = 0;
    while (qual < 4 && qvals[qual] != (b >> 2)) ++qual;
    table[b] = qual < 4 ? static_cast<uint8_t>(qual * 4 + (b & 3)) : 0xFF;
  }
  for (uint64_t j = 0; j < n / 2; ++j) {
    const uint8_t lo = table[in[2 * j]], hi = table[in[2 * j + 1]];
    if (((lo | hi) & 0xF0) != 0) {
      out[j] = static_cast<uint8_t>(nibble_for_byte(in[2 * j], qvals) | nibble_for_byte(in[2 * j + 1], qvals) << 4);
      continue;
    }
    out[j] = static_cast<uint8_t>(lo | hi << 4);
  }
  if (n & 1) out[n / 2] = nibble_for_byte(in[n - 1], qvals);
}

uint64_t num_dif_bytes_for_bcl_bytes(uint64_t n) { return n / 2 + n % 2; }
