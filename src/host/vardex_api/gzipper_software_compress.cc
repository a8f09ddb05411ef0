#include "vardex_api/gzipper_software_compress.h"

#include <algorithm>
#include <limits>

#include "infra/util/vardex_exception.h"

namespace {

// Window bits 15 plus 16: a 32 KiB window with the gzip wrapper.
constexpr int kGzipWindowBits = 31;
constexpr int kMemLevel = 9;

}  // namespace

GzipMemberCompressor::GzipMemberCompressor(int level) : m_level(level) {
  if (deflateInit2(&m_strm, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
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
  static const uint8_t kEmpty = 0;
  m_strm.next_in = const_cast<Bytef*>(in != nullptr ? in : &kEmpty);
  m_strm.avail_in = static_cast<uInt>(n);
  m_strm.next_out = out;
  m_strm.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity, std::numeric_limits<uInt>::max()));
  if (deflate(&m_strm, Z_FINISH) != Z_STREAM_END) {
    VARDEX_THROW(CompressionError, "Insufficient output space to deflate buffer");
  }
  return m_strm.total_out;
}

uint64_t GzipMemberCompressor::Bound(uint64_t n) const {
  // deflateBound only reads the stream's parameters.
  return deflateBound(const_cast<z_stream*>(&m_strm), static_cast<uLong>(n));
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
