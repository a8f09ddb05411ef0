// The byte layout of one gzip member: ten fixed header bytes (magic, method,
// flags, time, extra flags, operating system), the optional header fields
// its flags announce, the deflate data, then the trailer of the CRC-32 and
// the length modulo 2^32, both little-endian.
#pragma once

#include <cstdint>

namespace gzip_member {

constexpr uint8_t kMagic1 = 0x1f;
constexpr uint8_t kMagic2 = 0x8b;
constexpr uint8_t kMethodDeflate = 8;
// Header flags.
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr int kFixedHeaderSize = 10;
constexpr int kCrcBytes = 4;
constexpr int kLengthBytes = 4;
constexpr int kTrailerSize = kCrcBytes + kLengthBytes;

[[nodiscard]] inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace gzip_member
