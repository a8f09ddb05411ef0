/*
 * Checks the numeric barcode key. barcode_value reads A, C, G, T and N as base-5 digits 0 to 4,
 * with the first letter most significant. barcode_string turns a key back into letters for a given
 * length. The tests cover the longest window, decoding with extra length and rejected letters.
 */
#include "vardex_api/file_io/bcl/demux/demux_barcode.h"

#include <string>

#include <gtest/gtest.h>

#include "infra/util/vardex_exception.h"

TEST(BarcodeValue, Base5WithFirstLetterMostSignificant) {
  struct Case {
    const char* letters;
    int64_t value;
  } cases[] = {
      {"", 0}, {"A", 0}, {"C", 1}, {"G", 2}, {"T", 3}, {"N", 4}, {"CA", 5}, {"AC", 1}, {"NN", 24}, {"TGCA", 3 * 125 + 2 * 25 + 1 * 5},
  };
  // Leading A digits are zero, so "" and "A" share key 0 and "AC" equals "C"; TGCA gives 3*125 +
  // 2*25 + 1*5 + 0 = 430.
  for (const Case& c : cases) EXPECT_EQ(barcode_value(std::string(c.letters)), c.value) << c.letters;
}

TEST(BarcodeValue, LongestWindowRoundTrips) {
  const std::string all_n(kMaxBarcodeLetters, 'N');
  const int64_t v = barcode_value(all_n);
  EXPECT_GT(v, 0);  // 5^27 - 1 fits a signed 64-bit value
  EXPECT_EQ(barcode_string(v, kMaxBarcodeLetters), all_n);
  const std::string mixed = "ACGTNACGTNACGTNACGTNACGTNAC";
  EXPECT_EQ(barcode_string(barcode_value(mixed), 27), mixed);
  // Decoding with a longer length shows the leading A digits.
  EXPECT_EQ(barcode_string(barcode_value("CG"), 4), "AACG");
}

TEST(BarcodeValue, LetterOutsideAcgtnIsAnAssertion) {
  struct Case {
    const char* text;
    char bad;
  } cases[] = {{"ACGa", 'a'}, {"ACXT", 'X'}, {"AC T", ' '}};
  // Any character outside upper-case ACGTN, lower case included, raises an assertion that quotes
  // that character.
  for (const Case& c : cases) {
    try {
      (void)barcode_value(std::string(c.text));
      FAIL() << c.text;
    } catch (const Assertion& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Assertion failed in vardex_api/file_io/bcl/intbarcode line 30 -- false -- "
                            "Internal error: barcode not in 'ACGTN' ('") +
                    c.bad + "')");
    }
  }
}
