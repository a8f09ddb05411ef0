// The .fastq.ozx container: block header, file-information record, trailer,
// block checksum and content hash, and the multi-part container header.
//
// A file is a run of blocks written back to back, then one trailer block.
// Every block is a 128-byte header followed by nine sections whose lengths
// the header gives. All integers are little-endian. This header is the one
// definition of those layouts; the block writer produces them and the block
// reader consumes them. The decoders check every length and count against
// the limits below before a caller may use it for an allocation or an index.
//
// Plain data and pure functions: thread-safe.
#pragma once

#include <xxhash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace read_compression {

struct buffer_t;

// First u16 of every block, stored as the bytes 49 7C.
constexpr uint16_t kOzxMagic = 0x7C49;
// Header length field; the only value this format defines.
constexpr uint32_t kBlockHeaderLength = 128;
// Format version written by this library, and the oldest one it ever
// wrote: blocks that claim an older version (whose decoders would skip the
// content check) are refused, and so are files that mix versions.
constexpr uint16_t kFormatVersion = 20600;
constexpr uint16_t kOldestFormatVersion = 20600;
// Stored size of the file-information record, and of the trailer block.
constexpr uint32_t kFileInfoLength = 133;
constexpr uint32_t kTrailerLength = kBlockHeaderLength + kFileInfoLength;
// The trailer is found by searching the last bytes of a file for the magic
// followed by the low half of the header length (49 7C 80 00).
constexpr size_t kTrailerSearchBytes = 300;
// Multi-part container: u16 magic, u32 part count, one u64 size per part.
constexpr uint16_t kMultiPartMagic = 0x1D3C;
constexpr size_t kMultiPartFixedBytes = 6;

// Limits of header values. Blocks hold 50,000 records (100,000 paired) by
// default; a section of a valid block is far below 1 GiB. A file-name section
// holds two input names (each at most a path length, 4096) with their NULs.
constexpr int32_t kMaxReadsPerBlock = 1 << 24;
constexpr uint32_t kMaxSectionBytes = 1u << 30;
constexpr uint32_t kMaxRawStreamBytes = 0xFFFFFFFFu;
constexpr uint32_t kMaxFileNameSectionBytes = 2 * (4096 + 1);
// A multi-part container names at most this many parts.
constexpr uint32_t kMaxMultiParts = 1u << 20;

// Sections in header order (field offset 6 + 4 x index).
enum OzxSection : int {
  kSectionSequence = 0,
  kSectionNames = 1,
  kSectionQual2 = 2,       // qualities of reads that contain N
  kSectionQual1 = 3,       // qualities of reads without N
  kSectionReadLengths = 4,
  kSectionNFlags = 5,
  kSectionReservedA = 6,
  kSectionFileNames = 7,   // in the trailer: the file-information record
  kSectionReservedB = 8,
  kSectionCount = 9,
};

// Order in which sections follow the header (and the checksum covers them,
// except the read-length section, which comes last and is not covered).
constexpr std::array<OzxSection, kSectionCount> kSectionStorageOrder = {
    kSectionSequence, kSectionNames,     kSectionQual2,     kSectionQual1,      kSectionNFlags,
    kSectionFileNames, kSectionReservedB, kSectionReservedA, kSectionReadLengths};
constexpr size_t kChecksummedSections = kSectionCount - 1;

// Header flag bits.
enum OzxFlag : uint32_t {
  kFlagSameLength = 1u << 0,
  kFlagPaired = 1u << 1,
  kFlagNamesDropped = 1u << 2,
  kFlagNamesTokenized = 1u << 3,
  kFlagNamesSafeMode = 1u << 4,
  kFlagQualsSafeMode = 1u << 5,
  kFlagSequenceSafeMode = 1u << 6,
  kFlagEncrypted1 = 1u << 7,
  kFlagEncrypted2 = 1u << 9,
  kFlagFileNames = 1u << 12,
  kFlagInputGzipped = 1u << 13,
  kFlagPlusLineRepeatsName = 1u << 14,
  // The block holds the last record of the first (second) input, whose last
  // line had no line break.
  kFlagFirstInputUnterminated = 1u << 15,
  kFlagSecondInputUnterminated = 1u << 16,
};

// Byte offsets of the header fields.
enum OzxHeaderOffset : size_t {
  kOffMagic = 0,
  kOffHeaderLength = 2,
  kOffSectionLengths = 6,
  kOffFlags = 42,
  kOffReadLength = 46,
  kOffReadCount = 50,
  kOffVersion = 54,
  kOffBlockId = 56,
  kOffQualType = 64,
  kOffQualLevels = 65,
  kOffRawNameBytes = 69,
  kOffBaseCount = 73,
  kOffRawQual1Bytes = 77,
  kOffRawQual2Bytes = 81,
  kOffPlusLineBytes = 85,
  kOffStartTime = 89,
  kOffContentHash = 97,
  kOffRefIdentity = 105,
  kOffZero = 113,
  kOffChecksum = 120,
};

struct BlockHeader {
  uint32_t headerLength = kBlockHeaderLength;
  std::array<uint32_t, kSectionCount> sectionLength{};
  uint32_t flags = 0;
  // Common read length with kFlagSameLength, else the last read's length
  // (-1 in a block without reads).
  int32_t readLength = -1;
  int32_t readCount = 0;
  uint16_t version = kFormatVersion;
  uint64_t blockId = 0;
  uint8_t qualType = 0;
  std::array<uint8_t, 4> qualLevels{};
  uint32_t rawNameBytes = 0;
  uint32_t baseCount = 0;
  uint32_t rawQual1Bytes = 0;
  uint32_t rawQual2Bytes = 0;
  uint32_t plusLineBytes = 0;  // text after '+' on the separator lines
  uint64_t maskedStartTime = 0;  // job start in seconds, XOR kOzxMagic
  uint64_t contentHash = 0;
  uint64_t refIdentity = 0;
  // Trailer only, in the 7 bytes after the reference identity (zero in
  // every other block and in files written before it): orderDigest() of
  // the file's blocks, or 0 when the trailer records no order.
  uint64_t orderDigest = 0;
  uint64_t checksum = 0;

  [[nodiscard]] bool has(OzxFlag f) const { return (flags & f) != 0; }
  // Header plus all nine sections.
  [[nodiscard]] uint64_t storedLength() const;
};

[[nodiscard]] inline uint64_t maskStartTime(uint64_t seconds) { return seconds ^ kOzxMagic; }

// Writes the 128 header bytes.
void encodeBlockHeader(const BlockHeader& h, uint8_t out[kBlockHeaderLength]);
// Reads a header from `size` bytes. False with `error` set when the bytes
// are too few, the magic or the header length is wrong, or a length or count
// is out of bounds.
[[nodiscard]] bool decodeBlockHeader(const uint8_t* in, size_t size, BlockHeader* h, std::string* error);

// File-information record: what the trailer stores about the whole file.
struct mirelFileInfo_t {
  uint64_t blocks = 0;  // trailer not included
  uint64_t records = 0;
  uint64_t contentHashXor = 0;
  uint64_t bases = 0;
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;  // trailer included
  uint64_t plusLineBytes = 0;
  uint64_t sequenceSafeBlocks = 0;
  uint64_t qualitySafeBlocks = 0;
  uint64_t nameSafeBlocks = 0;
  uint64_t sequenceSectionBytes = 0;
  uint64_t qualitySectionBytes = 0;
  uint64_t nameSectionBytes = 0;
  uint64_t maskedStartTime = 0;
  uint8_t qualType = 0;
  uint8_t reserved1 = 0;
  uint16_t version = 0;
  uint32_t versionMinor = 0;   // version mod 100
  uint32_t versionMiddle = 0;  // version mod 10,000 minus version mod 100
  uint32_t versionMajor = 0;   // version minus version mod 10,000
  uint32_t encryptedBlocks = 0;
  uint8_t reserved2 = 0;
  // Not stored: XOR of blockOrderTerm over the blocks counted here.
  uint64_t orderTermXor = 0;
};

void encodeFileInfo(const mirelFileInfo_t& info, uint8_t out[kFileInfoLength]);
void decodeFileInfo(const uint8_t in[kFileInfoLength], mirelFileInfo_t* info);
// Fills the three version parts from `version`.
void splitVersion(mirelFileInfo_t* info);

// Header of a trailer for the given job settings (no reads, same-length bit,
// read length -1, block id 0, only the file-information section).
[[nodiscard]] BlockHeader trailerHeader(uint32_t flags, uint64_t maskedStartTime, uint64_t refIdentity);
// Encodes a whole trailer (header with its checksum, then the record).
void encodeTrailer(const BlockHeader& header, const mirelFileInfo_t& info, uint8_t out[kTrailerLength]);
// Decodes a trailer; checks that it is one (no reads, only the record).
[[nodiscard]] bool decodeTrailer(const uint8_t* in, size_t size, BlockHeader* h, mirelFileInfo_t* info,
                                 std::string* error);
// Offset of the trailer's header within the last bytes of a file (the first
// occurrence of 49 7C 80 00), or -1.
[[nodiscard]] int64_t findTrailer(const uint8_t* tail, size_t size);

// XXH64 of a block: the header with its checksum field zeroed, then the
// covered sections in storage order. Feed them in that order.
class BlockChecksum {
 public:
  BlockChecksum();
  ~BlockChecksum();
  BlockChecksum(const BlockChecksum&) = delete;
  BlockChecksum& operator=(const BlockChecksum&) = delete;
  void addHeader(const uint8_t* header, size_t headerLength);
  void addSection(const uint8_t* data, size_t size);
  [[nodiscard]] uint64_t digest() const;

 private:
  XXH64_state_t* state_;
};

// Checksum of a block from its encoded header and its sections (indexed by
// OzxSection; a null entry is an empty section).
[[nodiscard]] uint64_t blockChecksum(const uint8_t* header, size_t headerLength,
                                     const std::array<const buffer_t*, kSectionCount>& sections);

// Content hash: XXH64 over the four XXH64 values of the raw name stream,
// the bases, the raw first and the raw second quality stream.
[[nodiscard]] uint64_t contentHash(uint64_t namesHash, uint64_t basesHash, uint64_t qual1Hash, uint64_t qual2Hash);

// Binds a block's content to its number: the XOR of these terms over a
// file's blocks changes when blocks trade places, even with their numbers
// rewritten, while blocks may still be added in any order.
[[nodiscard]] uint64_t blockOrderTerm(uint64_t blockId, uint64_t contentHash);
// The 56 bits of the XOR of the order terms that a trailer stores; never 0,
// so that 0 keeps meaning "no order recorded".
[[nodiscard]] uint64_t orderDigest(uint64_t orderTermXor);

// Whether the file at `path` starts with the block magic.
[[nodiscard]] bool isOzxFile(const std::string& path);

// Multi-part container header: magic and part count are checked; sizes are
// read by the caller (8 bytes each).
struct MultiPartPrefix {
  uint32_t parts = 0;
};
[[nodiscard]] bool decodeMultiPartPrefix(const uint8_t in[kMultiPartFixedBytes], MultiPartPrefix* out);

// Little-endian field access shared by the container's codecs.
[[nodiscard]] inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
[[nodiscard]] inline uint32_t loadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
[[nodiscard]] inline uint64_t loadU64(const uint8_t* p) {
  return static_cast<uint64_t>(loadU32(p)) | static_cast<uint64_t>(loadU32(p + 4)) << 32;
}
inline void storeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace read_compression
