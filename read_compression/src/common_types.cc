/*
 * Implements buffer_t's storage and its one-block codecs. Storage grows only through
 * request_raw_data_space, which every writer and decoder calls before touching bytes, so the
 * borrowed-view rule and the kMaxBufferBytes ceiling are enforced in one place. The two zstd
 * encoders share compressZAt and differ only in the leading mark. The decoders empty the
 * destination first, check the mark and the announced size against the caller's bound, allocate
 * that size and accept the output only if its length matches. compressGZIP streams the content
 * through zlib in slices, so sizes past 32 bits work.
 */
#include "read_compression/src/common_types.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "read_compression/src/internal/fse_decoder.h"

namespace read_compression {
namespace {

// Size of the u32 that follows the mark of an FSE block.
constexpr uint64_t kFseSizeField = 4;

// Multiplies by 1.5 until the need is met, never stepping below the need. Capacity 0 with need 120
// gives 120 in one step, because 0 × 1.5 is 0. Capacity 100 with need 120 gives 150. The double is
// clamped so the conversion to uint64_t cannot overflow.
uint64_t grownCapacity(uint64_t capacity, uint64_t needed) {
  while (capacity < needed) {
    const double grown = static_cast<double>(capacity) * 1.5;
    uint64_t next = grown >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(grown);
    capacity = next < needed ? needed : next;
  }
  return capacity;
}

}  // namespace

buffer_t::buffer_t(uint64_t initialCapacity) {
  if (initialCapacity == 0) return;
  buffer = static_cast<uint8_t*>(std::malloc(initialCapacity));
  // A failed malloc leaves a null pointer with capacity 0, so the first request_raw_data_space
  // allocates again through realloc.
  if (buffer != nullptr) max_capacity = initialCapacity;
}

buffer_t::~buffer_t() { release(); }

void buffer_t::release() {
  // A view's bytes belong to another buffer, so only owned storage is freed.
  if (owns_) std::free(buffer);
  buffer = nullptr;
  max_capacity = len_filled = len_read = 0;
  // The emptied object becomes an ordinary owning buffer again, whatever it was before.
  owns_ = true;
}

buffer_t::buffer_t(buffer_t&& other) noexcept { *this = std::move(other); }

buffer_t& buffer_t::operator=(buffer_t&& other) noexcept {
  if (this == &other) return *this;
  // This buffer's own storage is freed first. The source is then left empty and owning, so its
  // destructor frees nothing that was taken.
  release();
  buffer = other.buffer;
  len_filled = other.len_filled;
  len_read = other.len_read;
  max_capacity = other.max_capacity;
  status = other.status;
  nb_owners = other.nb_owners;
  compressedBytes = other.compressedBytes;
  seqBegin = other.seqBegin;
  seqEnd = other.seqEnd;
  owns_ = other.owns_;
  other.buffer = nullptr;
  other.len_filled = other.len_read = other.max_capacity = 0;
  other.owns_ = true;
  return *this;
}

buffer_t buffer_t::borrow(const buffer_t& other) {
  buffer_t view;
  view.buffer = other.buffer;
  view.len_filled = other.len_filled;
  view.len_read = other.len_read;
  view.max_capacity = other.max_capacity;
  // Only the bytes and the three counters are shared, as they stand at this call; the FASTQ chunk
  // fields keep their defaults.
  view.owns_ = false;
  return view;
}

bool buffer_t::request_raw_data_space(uint64_t space) {
  // Rejects a sum that would wrap past 2^64 before adding.
  if (len_filled > std::numeric_limits<uint64_t>::max() - space) return false;
  const uint64_t needed = len_filled + space;
  if (needed <= max_capacity) return true;
  // A view cannot grow, so it fails once a request passes the capacity it inherited.
  if (!owns_ || needed > kMaxBufferBytes) return false;
  const uint64_t capacity = std::min(grownCapacity(max_capacity, needed), kMaxBufferBytes);
  void* grown = std::realloc(buffer, capacity);
  // When realloc fails the old block stays valid and untouched, so the content survives.
  if (grown == nullptr) return false;
  buffer = static_cast<uint8_t*>(grown);
  max_capacity = capacity;
  return true;
}

bool buffer_t::write(const void* src, uint64_t length) {
  if (length == 0) return true;
  if (!request_raw_data_space(length)) return false;
  std::memcpy(buffer + len_filled, src, length);
  len_filled += length;
  return true;
}

void buffer_t::zeroFill() {
  // Clears every allocated byte, not only len_filled, and leaves both counters as they are.
  if (buffer != nullptr) std::memset(buffer, 0, max_capacity);
}

bool buffer_t::compressZAt(buffer_t& dst, int level, ZSTD_CCtx* cctx, bool withMark) const {
  // The bound depends only on this buffer's length, so it can be taken before dst is reset. An
  // empty source yields an empty dst with no mark, which unCompressZ turns back into an empty
  // buffer.
  const size_t bound = ZSTD_compressBound(len_filled);
  dst.reset();
  if (len_filled == 0) return true;
  const uint64_t markBytes = withMark ? 1 : 0;
  if (ZSTD_isError(bound) || !dst.request_raw_data_space(bound + markBytes)) {
    std::fputs("error compressing  buffer \n", stderr);
    return false;
  }
  if (withMark) dst.buffer[dst.len_filled++] = BUFFER_COMP_Z;
  const size_t n = ZSTD_compressCCtx(cctx, dst.buffer + dst.len_filled, bound, buffer, len_filled, level);
  if (ZSTD_isError(n)) {
    std::fputs("error compressing  buffer \n", stderr);
    dst.reset();
    return false;
  }
  dst.len_filled += n;
  return true;
}

bool buffer_t::compressZ(buffer_t& dst, int level, ZSTD_CCtx* cctx) const {
  return compressZAt(dst, level, cctx, true);
}

bool buffer_t::compressZ_noheader(buffer_t& dst, int level, ZSTD_CCtx* cctx) const {
  return compressZAt(dst, level, cctx, false);
}

bool buffer_t::unCompressZ(buffer_t& dst, ZSTD_DCtx* dctx, uint64_t maxSize) {
  dst.reset();
  if (len_filled == 0) return true;
  if (buffer[0] != BUFFER_COMP_Z) {
    std::fputs("buffer_t : unCompressZ error \n", stderr);
    return false;
  }
  // This len_read is the source buffer's cursor, left just past the mark.
  len_read = 1;
  const uint8_t* frame = buffer + len_read;
  const size_t frameBytes = len_filled - len_read;
  const unsigned long long recorded = ZSTD_getFrameContentSize(frame, frameBytes);
  if (recorded == ZSTD_CONTENTSIZE_ERROR) {
    std::fputs("buffer_t : unCompressZ error \n", stderr);
    return false;
  }
  if (recorded == ZSTD_CONTENTSIZE_UNKNOWN) {
    std::fputs("buffer_t  : original size unknown. \n", stderr);
    return false;
  }
  // Checked against the frame header before anything is allocated, so a damaged header cannot
  // force a huge buffer.
  if (recorded > std::min(maxSize, kMaxDecodedBlockBytes)) {
    std::fputs("buffer_t : unCompressZ error \n", stderr);
    return false;
  }
  if (recorded == 0) return true;
  if (!dst.request_raw_data_space(recorded)) {
    std::fprintf(stderr, "error decoding  unCompressZ : %s \n", "cannot allocate the decoded block");
    return false;
  }
  // dst's capacity can exceed recorded. Passing recorded as the limit makes a frame that decodes
  // to more fail instead of filling the spare room.
  const size_t n = ZSTD_decompressDCtx(dctx, dst.buffer, recorded, frame, frameBytes);
  if (ZSTD_isError(n) || n != recorded) {
    std::fprintf(stderr, "error decoding  unCompressZ : %s \n",
                 ZSTD_isError(n) ? ZSTD_getErrorName(n) : "decoded size differs from the recorded size");
    return false;
  }
  dst.len_filled = n;
  return true;
}

bool buffer_t::unCompressFSE(buffer_t& dst, uint64_t maxSize) {
  dst.reset();
  if (len_filled == 0) return true;
  if (buffer[0] != BUFFER_COMP_F || len_filled < 1 + kFseSizeField) {
    std::fputs("error decompressing  FSE buffer : not an FSE block \n", stderr);
    return false;
  }
  // Bytes 1 to 4 hold the decoded size, least significant byte first.
  const uint32_t size = static_cast<uint32_t>(buffer[1]) | static_cast<uint32_t>(buffer[2]) << 8 |
                        static_cast<uint32_t>(buffer[3]) << 16 | static_cast<uint32_t>(buffer[4]) << 24;
  len_read = 1 + kFseSizeField;
  // A size of 0 succeeds and ignores any bytes after the header.
  if (size == 0) return true;
  if (size > maxSize) {
    std::fprintf(stderr, "error decompressing  FSE buffer : %s \n", "announced size too large");
    return false;
  }
  if (!dst.request_raw_data_space(size)) {
    std::fprintf(stderr, "error decompressing  FSE buffer : %s \n", "cannot allocate the decoded block");
    return false;
  }
  const char* error = nullptr;
  // The decoder may use all of dst's capacity, which can exceed size. The exact-length check below
  // rejects any other output length.
  const int64_t n = fse::decompress(buffer + len_read, len_filled - len_read, dst.buffer, dst.max_capacity, &error);
  if (n < 0 || static_cast<uint64_t>(n) != size) {
    std::fprintf(stderr, "error decompressing  FSE buffer : %s \n",
                 n < 0 ? error : "decoded size differs from the recorded size");
    return false;
  }
  dst.len_filled = static_cast<uint64_t>(n);
  return true;
}

bool buffer_t::compressGZIP(buffer_t& dst, int level) const {
  dst.reset();
  if (dst.max_capacity < kGzipChunkBytes && !dst.request_raw_data_space(kGzipChunkBytes)) {
    std::fputs("deflateInit failed \n", stderr);
    return false;
  }
  z_stream zs{};
  // Window bits 31: 15-bit window with a gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fputs("deflateInit failed \n", stderr);
    return false;
  }
  // zlib counts in 32 bits; larger content is fed in slices.
  uint64_t fed = 0;
  int rc = Z_OK;
  // Each pass keeps kGzipChunkBytes free and hands zlib the next input slice of at most 2^30 bytes
  // once the previous slice is consumed. For example, 3 GiB of content goes in as three 1 GiB
  // slices.
  do {
    if (!dst.request_raw_data_space(kGzipChunkBytes)) {
      deflateEnd(&zs);
      dst.reset();
      std::fputs("deflate failed \n", stderr);
      return false;
    }
    if (zs.avail_in == 0 && fed < len_filled) {
      const uint64_t slice = std::min<uint64_t>(len_filled - fed, 1u << 30);
      zs.next_in = buffer + fed;
      zs.avail_in = static_cast<uInt>(slice);
      fed += slice;
    }
    // avail_out is a 32-bit uInt, so the room offered per call is capped at 2^30 bytes.
    const uint64_t room = std::min<uint64_t>(dst.max_capacity - dst.len_filled, 1u << 30);
    zs.next_out = dst.buffer + dst.len_filled;
    zs.avail_out = static_cast<uInt>(room);
    // Z_FINISH is requested once every byte has been handed over. Empty content gets it at once
    // and yields a gzip header and trailer, unlike compressZ, which writes nothing.
    rc = deflate(&zs, fed == len_filled ? Z_FINISH : Z_NO_FLUSH);
    dst.len_filled += room - zs.avail_out;
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  // Anything but Z_STREAM_END is a failure, and dst is emptied.
  if (rc != Z_STREAM_END) {
    dst.reset();
    std::fputs("deflate failed \n", stderr);
    return false;
  }
  return true;
}

}  // namespace read_compression
