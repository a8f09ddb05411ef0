// Barcode values: an index text over A, C, G, T, N read as a base-5 number
// (A 0, C 1, G 2, T 3, N 4, first letter most significant). The value is the
// key of the demultiplexing maps and of the unknown-barcode counts; it fits a
// signed 64-bit integer for up to kMaxBarcodeLetters letters (5^27 < 2^63),
// and the run setup refuses longer index windows.
//
// barcode_value is called once or twice per cluster: it allocates nothing and
// is safe to call from any number of threads. A letter outside "ACGTN" (lower
// case included) is an internal error and raises the assertion of this unit.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Longest index text whose value fits a signed 64-bit integer.
constexpr int kMaxBarcodeLetters = 27;

// Digit-to-letter table of the decoding: "ACGTN".
extern const char base5genomevalues[6];

namespace demux_internal {
// Digit of each byte, or kBadLetter for a byte outside "ACGTN".
constexpr uint8_t kBadLetter = 0x80;
extern const std::array<uint8_t, 256> kBase5Digit;
[[noreturn]] void fail_bad_barcode_letter(const char* letters, int length);
}  // namespace demux_internal

// The base-5 value of length letters. The letters are read with a table and
// checked once after the loop, so the common case costs no branch per letter.
[[nodiscard]] inline int64_t barcode_value(const char* letters, int length) {
  uint64_t value = 0;
  uint8_t bad = 0;
  for (int i = 0; i < length; ++i) {
    const uint8_t d = demux_internal::kBase5Digit[static_cast<unsigned char>(letters[i])];
    bad |= d;
    value = value * 5 + (d & 7u);
  }
  if (bad & demux_internal::kBadLetter) demux_internal::fail_bad_barcode_letter(letters, length);
  return static_cast<int64_t>(value);
}

[[nodiscard]] inline int64_t barcode_value(const std::string& letters) {
  return barcode_value(letters.data(), static_cast<int>(letters.size()));
}

// Writes the length letters of value (most significant digit first) to out;
// no terminating zero.
void decode_barcode_value(int64_t value, int length, char* out);

// The same as a new text.
[[nodiscard]] std::string barcode_string(int64_t value, int length);
