#include "vardex_api/gzipper_software_compress.h"

#include <algorithm>
#include <limits>

#include "infra/crypto/crc32_gzip.h"
#include "infra/util/vardex_exception.h"

namespace {

// Negative window bits: a raw deflate stream with a 32 KiB window; the gzip
// header and trailer are written here.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 9;
constexpr uint64_t kHeaderSize = 10;
constexpr uint64_t kTrailerSize = 8;

// The header zlib's gzip wrapper writes when given no name, comment or time:
// magic, method 8 (deflate), no flags, time 0, extra flags, OS 3 (Unix).
// Extra flags follow zlib: 2 at level 9, 4 at levels below 2, else 0 (the
// default level counts as 6).
void WriteHeader(uint8_t* out, int level) {
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  const uint8_t xfl = level == 9 ? 2 : (level < 2 ? 4 : 0);
  const uint8_t header[kHeaderSize] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 3};
  std::copy(header, header + kHeaderSize, out);
}

void PutLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

GzipMemberCompressor::GzipMemberCompressor(int level) : m_level(level) {
  if (deflateInit2(&m_strm, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    VARDEX_THROW(CompressionError, "Could not initialize zlib stream");
  }
}

GzipMemberCompressor::~GzipMemberCompressor() { (void)deflateEnd(&m_strm); }

uint64_t GzipMemberCompressor::Compress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity) {
  if (m_dirty && deflateReset(&m_strm) != Z_OK) {
    VARDEX_THROW(CompressionError, "Could not close zlib stream");
  }
  m_dirty = true;
  // zlib counts in 32-bit units; members are made from buffers well below
  // 4 GiB, and a capacity beyond that cannot be used anyway.
  VARDEX_ASSERT(n <= std::numeric_limits<uInt>::max(), "buffer too large for one gzip member: ", n);
  if (capacity < kHeaderSize + kTrailerSize) {
    VARDEX_THROW(CompressionError, "Insufficient output space to deflate buffer");
  }
  static const uint8_t kEmpty = 0;
  m_strm.next_in = const_cast<Bytef*>(in != nullptr ? in : &kEmpty);
  m_strm.avail_in = static_cast<uInt>(n);
  // The deflate data may run into the trailer's place: zlib only reports the
  // end of the stream when output space is left over after the last block,
  // so a member that fits exactly is still accepted (as with zlib's own
  // wrapper), and an overlong one is caught below before the trailer goes in.
  m_strm.next_out = out + kHeaderSize;
  m_strm.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity - kHeaderSize, std::numeric_limits<uInt>::max()));
  if (deflate(&m_strm, Z_FINISH) != Z_STREAM_END ||
      m_strm.total_out > capacity - kHeaderSize - kTrailerSize) {
    VARDEX_THROW(CompressionError, "Insufficient output space to deflate buffer");
  }
  WriteHeader(out, m_level);
  uint8_t* trailer = out + kHeaderSize + m_strm.total_out;
  PutLe32(trailer, infra::crc32_gzip(0, in, n));
  PutLe32(trailer + 4, static_cast<uint32_t>(n));
  return kHeaderSize + m_strm.total_out + kTrailerSize;
}

uint64_t GzipMemberCompressor::Bound(uint64_t n) const {
  // deflateBound only reads the stream's parameters; for a raw stream it
  // leaves out exactly the wrapper zlib would add for gzip.
  return deflateBound(const_cast<z_stream*>(&m_strm), static_cast<uLong>(n)) + kHeaderSize + kTrailerSize;
}

uint64_t gzip_member_bound(uint64_t n) {
  static const GzipMemberCompressor probe(1);
  return probe.Bound(n);
}

uint64_t softwareCompress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity, int level) {
  thread_local std::unique_ptr<GzipMemberCompressor> compressor;
  if (!compressor || compressor->level() != level) compressor = std::make_unique<GzipMemberCompressor>(level);
  return compressor->Compress(in, n, out, capacity);
}
