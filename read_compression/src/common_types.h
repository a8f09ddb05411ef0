// buffer_t: the library's growable byte buffer, and the one-block codecs
// every stream and section of a compressed file goes through.
//
// A buffer owns its storage (malloc/realloc) and frees it on destruction,
// unless it is a borrowed view made with borrow(): a view shares another
// buffer's bytes and counters at the time of the call, never grows and never
// frees. Buffers are moved, not copied. A buffer is used by one thread at a
// time; its owner serialises access.
//
// Compressed block layout: the first byte is a mark (BUFFER_COMP_Z: one zstd
// frame that records its content size; BUFFER_COMP_F: a u32 little-endian
// size and then a standalone FSE stream, written by older versions only).
// The compressed block of an empty buffer is empty, with no mark.
//
// The codecs return false on any failure and write the failure's line to
// standard error; the destination then holds no decoded content that could
// be taken for a good result. Callers pass their own zstd contexts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zstd.h>

namespace read_compression {

// Marks of compressed blocks (first byte).
enum BufferMark : uint8_t {
  BUFFER_COMP_Z = 1,
  BUFFER_COMP_F = 2,
};

// Largest decoded size a compressed block may announce. Every section size
// and raw stream count of the container is a u32, so nothing larger is ever
// written; a bigger announcement comes from a damaged or hostile file.
constexpr uint64_t kMaxDecodedBlockBytes = 0xFFFFFFFFull;

// No buffer grows beyond this: the largest stream of a block is far below
// it, so a bigger need comes from a size that no valid input produces.
constexpr uint64_t kMaxBufferBytes = uint64_t{1} << 36;

// Smallest capacity of a gzip destination, and the room kept free for each
// deflate call.
constexpr uint64_t kGzipChunkBytes = 131072;

struct buffer_t {
  uint8_t* buffer = nullptr;
  uint64_t len_filled = 0;
  uint64_t len_read = 0;
  uint64_t max_capacity = 0;
  // Fields of FASTQ input chunks (only the FASTQ readers use them).
  int32_t status = 0;
  int32_t nb_owners = 0;
  uint64_t compressedBytes = 0;  // source bytes consumed to fill the chunk
  uint64_t seqBegin = 0;         // number of the chunk's first record
  uint64_t seqEnd = 0;           // one past the number of its last record

  buffer_t() = default;
  // An owning buffer with the given initial capacity (a failed allocation
  // leaves capacity 0; the next request_raw_data_space reports it).
  explicit buffer_t(uint64_t initialCapacity);
  ~buffer_t();
  buffer_t(buffer_t&& other) noexcept;
  buffer_t& operator=(buffer_t&& other) noexcept;
  buffer_t(const buffer_t&) = delete;
  buffer_t& operator=(const buffer_t&) = delete;

  // A non-owning view of `other`'s bytes and counters.
  [[nodiscard]] static buffer_t borrow(const buffer_t& other);
  [[nodiscard]] bool isBorrowed() const { return !owns_; }

  // Makes max_capacity at least len_filled + space (growth: x1.5, at least
  // the need). False when the allocation fails, the size passes
  // kMaxBufferBytes or the buffer is a borrowed view; the content is then
  // unchanged.
  [[nodiscard]] bool request_raw_data_space(uint64_t space);
  // Appends `length` bytes. A length of 0 does nothing.
  [[nodiscard]] bool write(const void* src, uint64_t length);
  // Empties the buffer, keeping its storage.
  void reset() {
    len_filled = 0;
    len_read = 0;
  }
  // Zero-fills the whole capacity.
  void zeroFill();

  // dst = mark-1 block of this buffer's content.
  [[nodiscard]] bool compressZ(buffer_t& dst, int level, ZSTD_CCtx* cctx) const;
  // dst = bare zstd frame of this buffer's content (no mark).
  [[nodiscard]] bool compressZ_noheader(buffer_t& dst, int level, ZSTD_CCtx* cctx) const;
  // Decodes the mark-1 block held in this buffer into dst. A block that
  // announces more than maxSize decoded bytes is refused before anything is
  // allocated (callers that know the expected size pass it).
  [[nodiscard]] bool unCompressZ(buffer_t& dst, ZSTD_DCtx* dctx, uint64_t maxSize = kMaxDecodedBlockBytes);
  // Decodes the mark-2 block held in this buffer into dst, with the same
  // bound.
  [[nodiscard]] bool unCompressFSE(buffer_t& dst, uint64_t maxSize = kMaxDecodedBlockBytes);
  // dst = one gzip member holding this buffer's content.
  [[nodiscard]] bool compressGZIP(buffer_t& dst, int level) const;

 private:
  [[nodiscard]] bool compressZAt(buffer_t& dst, int level, ZSTD_CCtx* cctx, bool withMark) const;
  void release();
  bool owns_ = true;
};

}  // namespace read_compression
