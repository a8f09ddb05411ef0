/*
 * Checks that infra's base64 encoder and decoder undo each other on padded and unpadded input,
 * that both refuse empty input, and that a 32-bit value travels as four bytes with the most
 * significant byte first.
 */
#include "infra/crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, RoundTrips) {
  struct Case {
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {std::string("\0\xff\x10", 3), "AP8Q"},
      {std::string(100, 'x'), [] {  // longer than one line of 64: still one line
         std::string t;
         for (int i = 0; i < 33; ++i) t += "eHh4";
         return t + "eA==";
       }()},
  };
  for (const Case& c : cases) {
    std::string encoded;
    ASSERT_TRUE(infra::EncodeBase64(c.data, encoded));
    EXPECT_EQ(encoded, c.text);
    std::string decoded;
    ASSERT_TRUE(infra::DecodeBase64(encoded, decoded));
    EXPECT_EQ(decoded, c.data);
  }
}

TEST(Base64, EmptyTextFailsBothWays) {
  std::string out;
  EXPECT_FALSE(infra::EncodeBase64(std::string(), out));
  EXPECT_FALSE(infra::DecodeBase64(std::string(), out));
}

TEST(Base64, ThirtyTwoBitValues) {
  std::string out;
  EXPECT_TRUE(infra::EncodeBase64(1u, out));
  EXPECT_EQ(out, "AAAAAQ==");
  EXPECT_EQ(infra::EncodeBase64(0xDEADBEEFu), "3q2+7w==");
  uint32_t value = 0;
  EXPECT_TRUE(infra::DecodeBase64("AAAAAQ==", value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(infra::DecodeBase64(std::string("3q2+7w==")), 0xDEADBEEFu);
  value = 77;
  // A failed decode leaves the old value in place.
  EXPECT_FALSE(infra::DecodeBase64("YWJj", value));  // three bytes
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(infra::DecodeBase64(std::string("YWJj")), 0u);
}

}  // namespace
