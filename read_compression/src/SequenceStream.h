// Byte layouts of the block sections that carry the reads' bases and shape:
// the sequence stream (groups of eight records: four flag bytes, then each
// read's payload), the read-length list and the N-flag bits.
//
// The encoders append what the block writer lays out; the decoders rebuild
// bases, lengths and flags for the block reader. Decoders trust nothing:
// positions are checked against the reference length, mismatch offsets and
// N marks against the read, clipped ends against the read length, and every
// read of bytes against the end of the section. Any bad value makes them
// return false (the block fails); nothing is read or written out of bounds.
//
// Plain functions over caller-owned buffers; NFlagStream belongs to one
// block writer or reader.
#pragma once

#include <cstdint>
#include <vector>

#include <zstd.h>

#include "read_compression/src/common_types.h"
#include "read_compression/src/compactDNA.h"

namespace read_compression {

class refBin;

// Records per group of the sequence stream and of the read-length list.
constexpr int kGroupSize = 8;
// Position differences in this range are stored in two bytes.
constexpr int32_t kMaxShortDelta = 32767;
// Read-length words of this value stand for 32768 and are followed by more.
constexpr uint16_t kLengthEscape = 0x8000;
// Zstd level of the N-flag section.
constexpr int kNFlagZstdLevel = 7;

// Appends one group of `count` (1..8) records. `previousPosition` carries
// the position chain through the block (0 at its start); `shortDeltas` (may
// be null) counts two-byte positions. Sets each record's shortDelta and
// positionDelta. False when the stream cannot grow.
[[nodiscard]] bool appendSequenceGroup(compactDNA* const* records, int count, buffer_t& stream,
                                       int32_t& previousPosition, uint64_t* shortDeltas);

// Decodes the sequence stream of a block of `lengths.size()` reads into
// `bases` (concatenated in read order).
[[nodiscard]] bool decodeSequenceStream(const buffer_t& stream, const std::vector<uint32_t>& lengths, const refBin& ref,
                                        buffer_t& bases, buffer_t& scratch);

// Read-length list of a block.
[[nodiscard]] bool encodeReadLengths(const std::vector<uint32_t>& lengths, buffer_t& out);
// Decodes `count` lengths; each must be at most `maxLength`.
[[nodiscard]] bool decodeReadLengths(const buffer_t& in, uint32_t count, uint32_t maxLength,
                                     std::vector<uint32_t>& lengths);

class NFlagStream {
 public:
  NFlagStream();
  ~NFlagStream();
  NFlagStream(const NFlagStream&) = delete;
  NFlagStream& operator=(const NFlagStream&) = delete;

  // One byte (0 or 1) per read of the block.
  buffer_t flags{10240};
  // The section: a mark-1 block of the packed bits.
  buffer_t packed{10240};
  buffer_t decoded;

  // Packs `flags` into bits and compresses them into `packed`.
  [[nodiscard]] bool pack();
  // Decodes the section (mark 1, or mark 2 of older files) in `section`
  // into one byte per read in `flags` for `reads` reads.
  [[nodiscard]] bool unpack(buffer_t& section, uint32_t reads);
  void reset();

 private:
  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
};

// Packs one flag byte per read into bits (first read in bit 7).
void packFlagBits(const uint8_t* flags, uint64_t count, buffer_t& out);

}  // namespace read_compression
