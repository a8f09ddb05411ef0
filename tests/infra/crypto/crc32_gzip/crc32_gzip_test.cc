#include "infra/crypto/crc32_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/random_bytes.h"

namespace {

uint32_t ZlibCrc(uint32_t crc, const std::string& data, size_t offset, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data() + offset), len));
}

// Every length from 0 to 300 (all tail sizes around the 64-byte start and the
// 16-byte steps of the folding path) and some large ones, at aligned and odd
// start addresses; both the dispatching entry and the folding path itself
// must give zlib's value.
TEST(Crc32Gzip, EqualsZlibAtEveryLengthAndAlignment) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 4096 + 63, 65536 + 17, 1 << 20, (1 << 20) + 15}) lengths.push_back(n);
  const std::string data = runfold_test::RandomBytes((1 << 20) + 64, 11);
  const bool clmul = infra::internal::crc32_gzip_has_clmul();
  for (size_t offset : {0, 1, 3, 7, 8, 15}) {
    for (size_t len : lengths) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
      const uint32_t want = ZlibCrc(0, data, offset, len);
      EXPECT_EQ(infra::crc32_gzip(0, data.data() + offset, len), want);
      if (clmul) {
        EXPECT_EQ(infra::internal::crc32_gzip_clmul(0, data.data() + offset, len), want);
      }
    }
  }
}

TEST(Crc32Gzip, KnownValuesAndUniformInputs) {
  EXPECT_EQ(infra::crc32_gzip(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(infra::crc32_gzip(0, nullptr, 0), 0u);
  EXPECT_EQ(infra::crc32_gzip(0x12345678u, nullptr, 0), 0x12345678u);
  // Runs of all-zero and all-one bits stress the reduction's carries.
  for (char fill : {'\0', '\xff', 'A'}) {
    const std::string data(300000, fill);
    EXPECT_EQ(infra::crc32_gzip(0, data.data(), data.size()), ZlibCrc(0, data, 0, data.size())) << int(fill);
  }
}

// crc32_gzip(crc32_gzip(0, a), b) is the CRC of a followed by b, for split
// points that land inside, before and after the folded blocks.
TEST(Crc32Gzip, ContinuesARunningCrc) {
  const std::string data = runfold_test::RandomBytes(200003, 5);
  const uint32_t whole = ZlibCrc(0, data, 0, data.size());
  for (size_t split : {0, 1, 15, 63, 64, 65, 1000, 100000, 199999, 200003}) {
    SCOPED_TRACE(split);
    const uint32_t head = infra::crc32_gzip(0, data.data(), split);
    EXPECT_EQ(infra::crc32_gzip(head, data.data() + split, data.size() - split), whole);
  }
  // Many small and odd pieces, each continuing the last.
  uint32_t crc = 0;
  size_t pos = 0;
  for (size_t piece = 1; pos < data.size(); piece = piece * 3 % 997 + 1) {
    const size_t n = std::min(piece, data.size() - pos);
    crc = infra::crc32_gzip(crc, data.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(crc, whole);
  // A running value that zlib started continues the same way.
  const uint32_t fromZlib = ZlibCrc(0, data, 0, 777);
  EXPECT_EQ(infra::crc32_gzip(fromZlib, data.data() + 777, data.size() - 777), whole);
}

}  // namespace
