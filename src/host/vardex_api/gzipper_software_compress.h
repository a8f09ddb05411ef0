// One complete gzip member (RFC 1952) per buffer.
//
// Every output buffer of a FASTQ file becomes an independent member, so any
// number of threads can compress buffers of the same file at once and the
// file is simply its members back to back. The deflate data comes from
// ISA-L's igzip at `level` (0 to 3; the writers use 1, which on FASTQ text
// is about three times as fast as zlib's level 1 and compresses a few
// percent smaller). The gzip wrapper is written here: zlib's default header
// (no name, comment or time stamp; extra flags 4 at levels 0 and 1, else 0;
// OS byte 3) and the CRC-32 and length trailer, the CRC from crc32_gzip. An
// empty input gives a 20-byte member (its deflate data is the one empty
// fixed-code block). The deflate bytes differ from zlib's: compare members
// by their content, never byte for byte.
//
// GzipMemberCompressor owns the engine's level buffer (its hash tables,
// about 300 KiB at level 1), allocated once and reused for every member:
// setting tables up and tearing them down per buffer makes the heap shrink
// and regrow and pay fresh pages each time, which costs up to 10x at small
// buffers. A compressor belongs to one thread at a time; different
// compressors are independent.
//
// softwareCompress is the free-function form; it uses one compressor per
// calling thread (kept until the thread ends), so it may run on any number
// of threads at once.
//
// Failures raise CompressionError with "Could not initialize zlib stream",
// "Insufficient output space to deflate buffer" (the member did not fit into
// the capacity; gzip_member_bound gives a capacity that always suffices).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class GzipMemberCompressor {
 public:
  explicit GzipMemberCompressor(int level);
  ~GzipMemberCompressor();
  GzipMemberCompressor(const GzipMemberCompressor&) = delete;
  GzipMemberCompressor& operator=(const GzipMemberCompressor&) = delete;

  // Writes one member of in[0, n) into out[0, capacity); returns its size.
  // in may be null when n is 0. Nothing is written past out + capacity, also
  // when the member does not fit. Input the engine cannot shrink is stored.
  [[nodiscard]] uint64_t Compress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity);
  int level() const { return m_level; }
  // Output space that always holds the member of n input bytes.
  [[nodiscard]] uint64_t Bound(uint64_t n) const;

 private:
  const int m_level;
  std::vector<uint8_t> m_levelBuffer;
};

// Bytes of output space that always hold the member of n input bytes at
// any level (the stored-block worst case plus the gzip header and trailer).
[[nodiscard]] uint64_t gzip_member_bound(uint64_t n);

// One member of in[0, n) into out[0, capacity); returns the member's size.
[[nodiscard]] uint64_t softwareCompress(const uint8_t* in, uint64_t n, uint8_t* out, uint64_t capacity, int level);
