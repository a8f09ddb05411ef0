#include "vardex_api/gzipper_software_compress.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "infra/crypto/crc32_gzip.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/gzip_member_layout.h"

namespace {

constexpr uint64_t kHeaderSize = gzip_member::kFixedHeaderSize;
constexpr uint64_t kTrailerSize = gzip_member::kTrailerSize;
// A stored deflate block holds at most 65535 bytes behind a 5-byte header;
// the engine falls back to stored blocks when its coded data would not fit.
constexpr uint64_t kStoredBlockBytes = 65535;
constexpr uint64_t kStoredBlockHeader = 5;
// Room the engine wants beyond the data it writes while it empties its
// 64-bit bit buffer (measured: 7 bytes).
constexpr uint64_t kEngineSlack = 8;
// The deflate data of an empty input: one final block with fixed codes that
// holds only the end-of-block code.
constexpr uint8_t kEmptyDeflate[] = {0x03, 0x00};

// zlib's default gzip header when given no name, comment or time: magic,
// method 8 (deflate), no flags, time 0, extra flags, OS 3 (Unix). Extra
// flags 4 mark the fastest levels, as zlib marks its level 1.
void WriteHeader(uint8_t* out, int level) {
  const uint8_t xfl = level <= 1 ? 4 : 0;
  const uint8_t header[kHeaderSize] = {
      gzip_member::kMagic1, gzip_member::kMagic2, gzip_member::kMethodDeflate, 0, 0, 0, 0, 0, xfl, 3};
  std::copy(header, header + kHeaderSize, out);
}

// The engine's hash-table space per level (its "default" sizes).
size_t LevelBufferSize(int level) {
  switch (level) {
    case 0:
      return ISAL_DEF_LVL0_DEFAULT;
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    default:
      return ISAL_DEF_LVL3_DEFAULT;
  }
}

}  // namespace

GzipMemberCompressor::GzipMemberCompressor(int level)
    : m_level(level),
      m_levelBuffer(level >= ISAL_DEF_MIN_LEVEL && level <= ISAL_DEF_MAX_LEVEL ? LevelBufferSize(level) : 0) {
  if (level < ISAL_DEF_MIN_LEVEL || level > ISAL_DEF_MAX_LEVEL) {
    VARDEX_THROW(CompressionError, "Could not initialize zlib stream");
  }
}

GzipMemberCompressor::~GzipMemberCompressor() = default;

uint64_t GzipMemberCompressor::Compress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity) {
  // The engine counts in 32-bit units; members are made from buffers well
  // below 4 GiB, and a capacity beyond that cannot be used anyway.
  VARDEX_ASSERT(n <= std::numeric_limits<uint32_t>::max(), "buffer too large for one gzip member: ", n);
  if (capacity < kHeaderSize + kTrailerSize) {
    VARDEX_THROW(CompressionError, "Insufficient output space to deflate buffer");
  }
  const uint64_t room = capacity - kHeaderSize - kTrailerSize;
  uint64_t deflated = 0;
  if (n == 0) {
    if (room < sizeof kEmptyDeflate) VARDEX_THROW(CompressionError, "Insufficient output space to deflate buffer");
    std::copy(kEmptyDeflate, kEmptyDeflate + sizeof kEmptyDeflate, out + kHeaderSize);
    deflated = sizeof kEmptyDeflate;
  } else {
    isal_zstream s;
    isal_deflate_stateless_init(&s);
    s.level = static_cast<uint32_t>(m_level);
    s.level_buf = m_levelBuffer.empty() ? nullptr : m_levelBuffer.data();
    s.level_buf_size = static_cast<uint32_t>(m_levelBuffer.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    s.next_in = const_cast<uint8_t*>(in);
    s.avail_in = static_cast<uint32_t>(n);
    s.next_out = out + kHeaderSize;
    s.avail_out = static_cast<uint32_t>(std::min<uint64_t>(room, std::numeric_limits<uint32_t>::max()));
    if (isal_deflate_stateless(&s) != COMP_OK || s.avail_in != 0) {
      VARDEX_THROW(CompressionError, "Insufficient output space to deflate buffer");
    }
    deflated = s.total_out;
  }
  WriteHeader(out, m_level);
  uint8_t* trailer = out + kHeaderSize + deflated;
  gzip_member::StoreLe32(trailer, infra::crc32_gzip(0, in, n));
  gzip_member::StoreLe32(trailer + 4, static_cast<uint32_t>(n));
  return kHeaderSize + deflated + kTrailerSize;
}

uint64_t GzipMemberCompressor::Bound(uint64_t n) const { return gzip_member_bound(n); }

uint64_t gzip_member_bound(uint64_t n) {
  return kHeaderSize + n + kStoredBlockHeader * (n / kStoredBlockBytes + 1) + kEngineSlack + kTrailerSize;
}

uint64_t softwareCompress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity, int level) {
  thread_local std::unique_ptr<GzipMemberCompressor> compressor;
  if (!compressor || compressor->level() != level) compressor = std::make_unique<GzipMemberCompressor>(level);
  return compressor->Compress(in, n, out, capacity);
}
