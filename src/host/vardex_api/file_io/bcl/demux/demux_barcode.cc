/*
 * Holds the letter-to-digit table that barcode_value reads, the failure path for a letter outside
 * "ACGTN", and the decoding of a value back into letters.
 */
#include "vardex_api/file_io/bcl/demux/demux_barcode.h"

#include "vardex_api/file_io/bcl/demux/demux_messages.h"

const char base5genomevalues[6] = "ACGTN";

namespace demux_internal {

namespace {
constexpr std::array<uint8_t, 256> make_digit_table() {
  std::array<uint8_t, 256> t{};
  // Every byte starts as kBadLetter, so only the five upper-case letters get a digit and lower
  // case fails.
  for (auto& d : t) d = kBadLetter;
  t['A'] = 0;
  t['C'] = 1;
  t['G'] = 2;
  t['T'] = 3;
  t['N'] = 4;
  return t;
}
}  // namespace

const std::array<uint8_t, 256> kBase5Digit = make_digit_table();

void fail_bad_barcode_letter(const char* letters, int length) {
  for (int i = 0; i < length; ++i) {
    if (kBase5Digit[static_cast<unsigned char>(letters[i])] & kBadLetter) fail_barcode_letter(letters[i]);
  }
  fail_barcode_letter('?');  // unreachable: the caller saw a bad letter
}

}  // namespace demux_internal

void decode_barcode_value(int64_t value, int length, char* out) {
  uint64_t v = static_cast<uint64_t>(value);
  // Fills from the last letter back: value 7 with length 2 gives out[1] = G (7 % 5 = 2), then
  // out[0] = C (1).
  for (int i = length - 1; i >= 0; --i) {
    out[i] = base5genomevalues[v % 5];
    v /= 5;
  }
}

std::string barcode_string(int64_t value, int length) {
  // A length of zero or below gives an empty text.
  std::string s(length > 0 ? static_cast<size_t>(length) : 0u, 'A');
  decode_barcode_value(value, static_cast<int>(s.size()), s.data());
  return s;
}
