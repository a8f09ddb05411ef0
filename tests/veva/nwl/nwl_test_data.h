// Test data of the NWL data path: a 3 MiB text of bases, deflate into a
// zlib or gzip stream and inflate of either (checked to end exactly at the
// input's end).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace nwl_test {

using Bytes = std::vector<uint8_t>;
inline Bytes Input() {
  Bytes data(3 * 1024 * 1024);
  std::mt19937 rng(7);
  const char bases[] = "ACGT";
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 61 == 60 ? '\n' : bases[rng() % 4];
  return data;
}

inline Bytes Deflate(const Bytes& in, int windowBits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, in.size()));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Inflates a zlib or gzip stream that must end exactly at the input's end.
inline Bytes Inflate(const Bytes& in) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 32), Z_OK);
  Bytes out;
  Bytes chunk(1 << 16);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  while (r == Z_OK) {
    s.next_out = chunk.data();
    s.avail_out = static_cast<uInt>(chunk.size());
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), chunk.data(), s.next_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);
  inflateEnd(&s);
  return out;
}

}  // namespace nwl_test
