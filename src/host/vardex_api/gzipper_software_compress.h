// One complete gzip member (RFC 1952) per buffer.
//
// Every output buffer of a FASTQ file becomes an independent member, so any
// number of threads can compress buffers of the same file at once and the
// file is simply its members back to back. Members use deflate level `level`
// with a 32 KiB window, the gzip wrapper (no name, comment or time stamp;
// CRC-32 and length trailer), memory level 9 and the default strategy; an
// empty input gives a 20-byte member. The bytes are exactly those zlib
// writes with its own gzip wrapper (header extra flags and OS byte 3
// included), but zlib only deflates: the header and trailer are written
// here and the CRC-32 comes from crc32_gzip, several times faster than
// zlib's own on processors with carry-less multiplication.
//
// GzipMemberCompressor owns one raw zlib stream that is set up once and reset
// for every member (deflateReset). Setting a stream up and tearing it down
// for every buffer makes the heap shrink and regrow and pay fresh pages each
// time, which costs up to 10x at small buffers. A compressor belongs to one
// thread at a time; different compressors are independent.
//
// softwareCompress is the free-function form; it uses one compressor per
// calling thread (kept until the thread ends), so it may run on any number
// of threads at once.
//
// Failures raise CompressionError with "Could not initialize zlib stream",
// "Insufficient output space to deflate buffer" (the member did not fit into
// the capacity; gzip_member_bound gives a capacity that always suffices) or
// "Could not close zlib stream".
#pragma once

#include <cstdint>
#include <memory>

#include <zlib.h>

class GzipMemberCompressor {
 public:
  explicit GzipMemberCompressor(int level);
  ~GzipMemberCompressor();
  GzipMemberCompressor(const GzipMemberCompressor&) = delete;
  GzipMemberCompressor& operator=(const GzipMemberCompressor&) = delete;

  // Writes one member of in[0, n) into out[0, capacity); returns its size.
  // in may be null when n is 0. Nothing is written past out + capacity, also
  // when the member does not fit.
  [[nodiscard]] uint64_t Compress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity);
  int level() const { return m_level; }
  // Output space that always holds the member of n input bytes.
  [[nodiscard]] uint64_t Bound(uint64_t n) const;

 private:
  z_stream m_strm{};
  const int m_level;
  bool m_dirty = false;  // the stream holds state of an earlier member
};

// Bytes of output space that always hold the member of n input bytes at
// any level (zlib's deflateBound for this stream layout: the stored-block
// worst case plus the gzip header and trailer).
[[nodiscard]] uint64_t gzip_member_bound(uint64_t n);

// One member of in[0, n) into out[0, capacity); returns the member's size.
[[nodiscard]] uint64_t softwareCompress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity, int level);
