/*
 * Compares the CRC-32C entry points (crc32c_hw, the table-driven crc32c_sw and, where the
 * processor has SSE4.2, crc32c_sse42) with a bit-at-a-time reference over many lengths and start
 * offsets. It also checks that each can continue a running value across a cut. Inputs come from a
 * fixed-seed generator, so every run tests the same bytes.
 */
#include "infra/crypto/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "infra/crypto/internal/crc32c_sw.h"
#include "support/test_support.h"

namespace {

// Bit-at-a-time reference of the same CRC.
uint32_t ReferenceCrc(uint32_t crc, const unsigned char* p, size_t n) {
  // The value is inverted on entry and exit so that passing a previous result continues it; each
  // bit then applies the reflected Castagnoli polynomial 0x82F63B78.
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(crc32c_hw(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_hw(0, "", 0), 0u);
  EXPECT_EQ(infra::internal::crc32c_sw(0, "123456789", 9), 0xE3069283u);
  uint32_t crc = 1;
  // crc starts at 1 and still ends at the check value, so ComputeCrc32c overwrites its output
  // rather than continuing from it.
  EXPECT_TRUE(infra::ComputeCrc32c("123456789", crc));
  EXPECT_EQ(crc, 0xE3069283u);
}

// Lengths around every block boundary of the interleaved path, at aligned and
// odd start addresses; the instruction path, the table path and the bitwise
// reference must agree.
TEST(Crc32c, AllPathsAgreeAcrossBlockBoundaries) {
  // 49216 bytes leave room for the longest length, 49160, at the largest offset, 8. The lengths
  // sit one below, at and one above 768 and 24576, which are three times 256 and three times 8192.
  const std::vector<unsigned char> data = RandomBytes(3 * 8192 * 2 + 64, 7);
  const size_t lengths[] = {0, 1, 7, 8, 9, 255, 256, 767, 768, 769, 1000, 8191, 8192, 24575, 24576, 24577, 49160};
  for (size_t offset : {0, 1, 3, 8}) {
    for (size_t len : lengths) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
      const unsigned char* p = data.data() + offset;
      const uint32_t want = ReferenceCrc(0, p, len);
      EXPECT_EQ(crc32c_hw(0, p, len), want);
      EXPECT_EQ(infra::internal::crc32c_sw(0, p, len), want);
      if (machine_has_sse42()) {
        EXPECT_EQ(infra::internal::crc32c_sse42(0, p, len), want);
      }
    }
  }
}

TEST(Crc32c, ContinuationEqualsOneCall) {
  const std::vector<unsigned char> data = RandomBytes(30000, 11);
  const uint32_t whole = crc32c_hw(0, data.data(), data.size());
  // Cuts of 0 and 30000 leave an empty head or an empty tail, which must not change the value.
  for (size_t cut : {0, 1, 13, 768, 8192, 24577, 29999, 30000}) {
    const uint32_t first = crc32c_hw(0, data.data(), cut);
    EXPECT_EQ(crc32c_hw(first, data.data() + cut, data.size() - cut), whole) << cut;
    const uint32_t swFirst = infra::internal::crc32c_sw(0, data.data(), cut);
    EXPECT_EQ(infra::internal::crc32c_sw(swFirst, data.data() + cut, data.size() - cut), whole) << cut;
  }
}

TEST(Crc32c, ProcessorQuery) {
  EXPECT_EQ(machine_has_sse42(), read_hw_sse42());
  EXPECT_TRUE(machine_has_sse42() == 0 || machine_has_sse42() == 1);
}

}  // namespace
