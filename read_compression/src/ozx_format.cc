/*
 * Encodes and decodes the container's fixed little-endian layouts (the 128-byte block header, the
 * 133-byte file-information record and the trailer built from both) and computes the hashes that
 * bind blocks together. A writer fills a BlockHeader, encodes it, hashes the encoded header and
 * then the sections in storage order with BlockChecksum, and stores the digest at kOffChecksum;
 * encodeTrailer runs that sequence for the trailer. Readers go through decodeBlockHeader or
 * decodeTrailer, which reject out-of-range values before any length is used.
 */
#include "read_compression/src/ozx_format.h"

#include <cstdio>
#include <cstring>

#include "read_compression/src/common_types.h"

namespace read_compression {
namespace {

// Bytes of the block-order digest: the zero run between the reference
// identity and the checksum.
constexpr size_t kOrderDigestBytes = kOffChecksum - kOffZero;

// Byte offsets of the file-information record.
enum FileInfoOffset : size_t {
  // The last field, reserved2, is one byte at 132, so the record ends at 133 bytes
  // (kFileInfoLength); the u16 version sits at 114, after the two single bytes at 112 and 113.
  kFiBlocks = 0,
  kFiRecords = 8,
  kFiContentHash = 16,
  kFiBases = 24,
  kFiUncompressed = 32,
  kFiCompressed = 40,
  kFiPlusLine = 48,
  kFiSeqSafe = 56,
  kFiQualSafe = 64,
  kFiNameSafe = 72,
  kFiSeqBytes = 80,
  kFiQualBytes = 88,
  kFiNameBytes = 96,
  kFiStartTime = 104,
  kFiQualType = 112,
  kFiReserved1 = 113,
  kFiVersion = 114,
  kFiVersionMinor = 116,
  kFiVersionMiddle = 120,
  kFiVersionMajor = 124,
  kFiEncrypted = 128,
  kFiReserved2 = 132,
};

// Returns false so that a caller can write `return fail(...)`; a null `error` is allowed and
// leaves no message.
bool fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

// Sums in 64 bits, so nine large section lengths cannot wrap. For a trailer this gives 128 + 133 =
// 261, which decodeTrailer compares against kTrailerLength.
uint64_t BlockHeader::storedLength() const {
  uint64_t total = headerLength;
  for (uint32_t len : sectionLength) total += len;
  return total;
}

void encodeBlockHeader(const BlockHeader& h, uint8_t out[kBlockHeaderLength]) {
  // Zeroing first leaves any byte that no field writes at zero.
  std::memset(out, 0, kBlockHeaderLength);
  storeU16(out + kOffMagic, kOzxMagic);
  storeU32(out + kOffHeaderLength, h.headerLength);
  for (int s = 0; s < kSectionCount; ++s) storeU32(out + kOffSectionLengths + 4 * s, h.sectionLength[s]);
  storeU32(out + kOffFlags, h.flags);
  // A read length of -1 is stored as FF FF FF FF and comes back as -1 through the signed cast in
  // decodeBlockHeader.
  storeU32(out + kOffReadLength, static_cast<uint32_t>(h.readLength));
  storeU32(out + kOffReadCount, static_cast<uint32_t>(h.readCount));
  storeU16(out + kOffVersion, h.version);
  storeU64(out + kOffBlockId, h.blockId);
  out[kOffQualType] = h.qualType;
  std::memcpy(out + kOffQualLevels, h.qualLevels.data(), h.qualLevels.size());
  storeU32(out + kOffRawNameBytes, h.rawNameBytes);
  storeU32(out + kOffBaseCount, h.baseCount);
  storeU32(out + kOffRawQual1Bytes, h.rawQual1Bytes);
  storeU32(out + kOffRawQual2Bytes, h.rawQual2Bytes);
  storeU32(out + kOffPlusLineBytes, h.plusLineBytes);
  storeU64(out + kOffStartTime, h.maskedStartTime);
  storeU64(out + kOffContentHash, h.contentHash);
  storeU64(out + kOffRefIdentity, h.refIdentity);
  // Stores the low 7 bytes (kOffZero up to kOffChecksum) little-endian; any bits above 56 are
  // dropped, which orderDigest's 56-bit result never has.
  for (size_t i = 0; i < kOrderDigestBytes; ++i) out[kOffZero + i] = static_cast<uint8_t>(h.orderDigest >> (8 * i));
  storeU64(out + kOffChecksum, h.checksum);
}

// Every field is read before the range checks run, so on failure `h` may already hold the rejected
// values.
bool decodeBlockHeader(const uint8_t* in, size_t size, BlockHeader* h, std::string* error) {
  if (size < kBlockHeaderLength) return fail(error, "block header truncated");
  if (loadU16(in + kOffMagic) != kOzxMagic) return fail(error, "Wrong file format, this does not appear to be an ozx file.\n");
  h->headerLength = loadU32(in + kOffHeaderLength);
  if (h->headerLength != kBlockHeaderLength) return fail(error, "block header length is not 128");
  for (int s = 0; s < kSectionCount; ++s) h->sectionLength[s] = loadU32(in + kOffSectionLengths + 4 * s);
  h->flags = loadU32(in + kOffFlags);
  h->readLength = static_cast<int32_t>(loadU32(in + kOffReadLength));
  h->readCount = static_cast<int32_t>(loadU32(in + kOffReadCount));
  h->version = loadU16(in + kOffVersion);
  h->blockId = loadU64(in + kOffBlockId);
  h->qualType = in[kOffQualType];
  std::memcpy(h->qualLevels.data(), in + kOffQualLevels, h->qualLevels.size());
  h->rawNameBytes = loadU32(in + kOffRawNameBytes);
  h->baseCount = loadU32(in + kOffBaseCount);
  h->rawQual1Bytes = loadU32(in + kOffRawQual1Bytes);
  h->rawQual2Bytes = loadU32(in + kOffRawQual2Bytes);
  h->plusLineBytes = loadU32(in + kOffPlusLineBytes);
  h->maskedStartTime = loadU64(in + kOffStartTime);
  h->contentHash = loadU64(in + kOffContentHash);
  h->refIdentity = loadU64(in + kOffRefIdentity);
  h->orderDigest = 0;
  for (size_t i = 0; i < kOrderDigestBytes; ++i) h->orderDigest |= static_cast<uint64_t>(in[kOffZero + i]) << (8 * i);
  h->checksum = loadU64(in + kOffChecksum);

  // These bounds hold before a caller may size an allocation from a count or length: at most 2^24
  // reads, and a read length of at least -1.
  if (h->readCount < 0 || h->readCount > kMaxReadsPerBlock) return fail(error, "block read count out of range");
  if (h->readLength < -1) return fail(error, "block read length out of range");
  for (int s = 0; s < kSectionCount; ++s) {
    // The file-name section may hold up to 2 × 4097 = 8194 bytes; every other section may hold up
    // to 1 GiB.
    const uint32_t limit = s == kSectionFileNames ? kMaxFileNameSectionBytes : kMaxSectionBytes;
    if (h->sectionLength[s] > limit) return fail(error, "block section length out of range");
  }
  // A common read length (kFlagSameLength) and a per-read length section are mutually exclusive.
  if (h->has(kFlagSameLength) && h->sectionLength[kSectionReadLengths] != 0)
    return fail(error, "block has a read-length section and a common read length");
  return true;
}

void encodeFileInfo(const mirelFileInfo_t& fi, uint8_t out[kFileInfoLength]) {
  // Zeroing covers the padding byte at 113 (reserved1 is written anyway) and any byte no field
  // reaches.
  std::memset(out, 0, kFileInfoLength);
  storeU64(out + kFiBlocks, fi.blocks);
  storeU64(out + kFiRecords, fi.records);
  storeU64(out + kFiContentHash, fi.contentHashXor);
  storeU64(out + kFiBases, fi.bases);
  storeU64(out + kFiUncompressed, fi.uncompressedSize);
  storeU64(out + kFiCompressed, fi.compressedSize);
  storeU64(out + kFiPlusLine, fi.plusLineBytes);
  storeU64(out + kFiSeqSafe, fi.sequenceSafeBlocks);
  storeU64(out + kFiQualSafe, fi.qualitySafeBlocks);
  storeU64(out + kFiNameSafe, fi.nameSafeBlocks);
  storeU64(out + kFiSeqBytes, fi.sequenceSectionBytes);
  storeU64(out + kFiQualBytes, fi.qualitySectionBytes);
  storeU64(out + kFiNameBytes, fi.nameSectionBytes);
  storeU64(out + kFiStartTime, fi.maskedStartTime);
  out[kFiQualType] = fi.qualType;
  out[kFiReserved1] = fi.reserved1;
  storeU16(out + kFiVersion, fi.version);
  storeU32(out + kFiVersionMinor, fi.versionMinor);
  storeU32(out + kFiVersionMiddle, fi.versionMiddle);
  storeU32(out + kFiVersionMajor, fi.versionMajor);
  storeU32(out + kFiEncrypted, fi.encryptedBlocks);
  out[kFiReserved2] = fi.reserved2;
}

void decodeFileInfo(const uint8_t in[kFileInfoLength], mirelFileInfo_t* fi) {
  fi->blocks = loadU64(in + kFiBlocks);
  fi->records = loadU64(in + kFiRecords);
  fi->contentHashXor = loadU64(in + kFiContentHash);
  fi->bases = loadU64(in + kFiBases);
  fi->uncompressedSize = loadU64(in + kFiUncompressed);
  fi->compressedSize = loadU64(in + kFiCompressed);
  fi->plusLineBytes = loadU64(in + kFiPlusLine);
  fi->sequenceSafeBlocks = loadU64(in + kFiSeqSafe);
  fi->qualitySafeBlocks = loadU64(in + kFiQualSafe);
  fi->nameSafeBlocks = loadU64(in + kFiNameSafe);
  fi->sequenceSectionBytes = loadU64(in + kFiSeqBytes);
  fi->qualitySectionBytes = loadU64(in + kFiQualBytes);
  fi->nameSectionBytes = loadU64(in + kFiNameBytes);
  fi->maskedStartTime = loadU64(in + kFiStartTime);
  fi->qualType = in[kFiQualType];
  fi->reserved1 = in[kFiReserved1];
  fi->version = loadU16(in + kFiVersion);
  fi->versionMinor = loadU32(in + kFiVersionMinor);
  fi->versionMiddle = loadU32(in + kFiVersionMiddle);
  fi->versionMajor = loadU32(in + kFiVersionMajor);
  fi->encryptedBlocks = loadU32(in + kFiEncrypted);
  fi->reserved2 = in[kFiReserved2];
}

// Example: version 20600 gives minor 20600 % 100 = 0, middle 600 − 0 = 600, and major 20600 − 600
// = 20000.
void splitVersion(mirelFileInfo_t* fi) {
  const uint32_t v = fi->version;
  fi->versionMinor = v % 100;
  fi->versionMiddle = v % 10000 - v % 100;
  fi->versionMajor = v - v % 10000;
}

BlockHeader trailerHeader(uint32_t flags, uint64_t maskedStartTime, uint64_t refIdentity) {
  BlockHeader h;
  // The same-length bit with read length -1 and no reads gives a block with no read-length
  // section, consistent with the check in decodeBlockHeader.
  h.flags = flags | kFlagSameLength;
  h.readLength = -1;
  h.readCount = 0;
  h.blockId = 0;
  h.sectionLength[kSectionFileNames] = kFileInfoLength;
  h.maskedStartTime = maskedStartTime;
  h.refIdentity = refIdentity;
  return h;
}

void encodeTrailer(const BlockHeader& header, const mirelFileInfo_t& info, uint8_t out[kTrailerLength]) {
  BlockHeader h = header;
  // The copy's checksum is cleared before encoding; addHeader hashes zeros in that field anyway,
  // and the real digest overwrites it below.
  h.checksum = 0;
  encodeBlockHeader(h, out);
  encodeFileInfo(info, out + kBlockHeaderLength);
  BlockChecksum sum;
  sum.addHeader(out, kBlockHeaderLength);
  sum.addSection(out + kBlockHeaderLength, kFileInfoLength);
  storeU64(out + kOffChecksum, sum.digest());
}

// decodeBlockHeader needs only 128 bytes, so the full 261-byte size is checked after the header
// proves to be a trailer.
bool decodeTrailer(const uint8_t* in, size_t size, BlockHeader* h, mirelFileInfo_t* info, std::string* error) {
  if (!decodeBlockHeader(in, size, h, error)) return false;
  if (h->readCount != 0 || h->sectionLength[kSectionFileNames] != kFileInfoLength ||
      h->storedLength() != kTrailerLength)
    return fail(error, "block is not a trailer");
  if (size < kTrailerLength) return fail(error, "trailer truncated");
  decodeFileInfo(in + kBlockHeaderLength, info);
  return true;
}

// Hashes the block id and content hash as 16 little-endian bytes with seed 0; the same content
// under another id gives a different term.
uint64_t blockOrderTerm(uint64_t blockId, uint64_t contentHash) {
  uint8_t bytes[16];
  storeU64(bytes, blockId);
  storeU64(bytes + 8, contentHash);
  return XXH64(bytes, sizeof bytes, 0);
}

uint64_t orderDigest(uint64_t orderTermXor) {
  // kOrderDigestBytes is 7, so the shift is 8 and the top 56 bits remain; a zero result is turned
  // into 1.
  const uint64_t digest = orderTermXor >> (64 - 8 * kOrderDigestBytes);
  return digest == 0 ? 1 : digest;
}

int64_t findTrailer(const uint8_t* tail, size_t size) {
  // The pattern is the two magic bytes followed by the low two bytes of 128 (80 00).
  static constexpr uint8_t kPattern[4] = {kOzxMagic & 0xFF, kOzxMagic >> 8, kBlockHeaderLength & 0xFF,
                                          (kBlockHeaderLength >> 8) & 0xFF};
  // Scans forward and returns the first match; tails shorter than 4 bytes return -1.
  for (size_t i = 0; i + sizeof kPattern <= size; ++i)
    if (std::memcmp(tail + i, kPattern, sizeof kPattern) == 0) return static_cast<int64_t>(i);
  return -1;
}

// Each object owns its own XXH64 state, created and reset with seed 0 here and freed in the
// destructor; copying is deleted so the state is freed exactly once.
BlockChecksum::BlockChecksum() : state_(XXH64_createState()) { XXH64_reset(state_, 0); }
BlockChecksum::~BlockChecksum() { XXH64_freeState(state_); }

void BlockChecksum::addHeader(const uint8_t* header, size_t headerLength) {
  uint8_t zero[sizeof(uint64_t)] = {};
  // Headers shorter than 128 bytes are hashed as they are. Otherwise the 8 checksum bytes at
  // offset 120 are replaced by zeros, so the stored digest never feeds into itself.
  if (headerLength < kOffChecksum + sizeof zero) {
    XXH64_update(state_, header, headerLength);
    return;
  }
  XXH64_update(state_, header, kOffChecksum);
  XXH64_update(state_, zero, sizeof zero);
  XXH64_update(state_, header + kOffChecksum + sizeof zero, headerLength - kOffChecksum - sizeof zero);
}

void BlockChecksum::addSection(const uint8_t* data, size_t size) {
  if (size != 0) XXH64_update(state_, data, size);
}

uint64_t BlockChecksum::digest() const { return XXH64_digest(state_); }

uint64_t blockChecksum(const uint8_t* header, size_t headerLength,
                       const std::array<const buffer_t*, kSectionCount>& sections) {
  BlockChecksum sum;
  sum.addHeader(header, headerLength);
  // Only the first 8 storage-order entries are hashed, which leaves out the read-length section;
  // null entries count as empty sections.
  for (size_t i = 0; i < kChecksummedSections; ++i) {
    const buffer_t* b = sections[kSectionStorageOrder[i]];
    if (b != nullptr) sum.addSection(b->buffer, b->len_filled);
  }
  return sum.digest();
}

uint64_t contentHash(uint64_t namesHash, uint64_t basesHash, uint64_t qual1Hash, uint64_t qual2Hash) {
  // The order of the four hashes matters: swapping two of them changes the result.
  uint8_t bytes[32];
  storeU64(bytes, namesHash);
  storeU64(bytes + 8, basesHash);
  storeU64(bytes + 16, qual1Hash);
  storeU64(bytes + 24, qual2Hash);
  return XXH64(bytes, sizeof bytes, 0);
}

bool isOzxFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t m[2];
  // Files shorter than 2 bytes, or ones that cannot be opened, count as not being in this format.
  const bool ok = std::fread(m, 1, sizeof m, f) == sizeof m && loadU16(m) == kOzxMagic;
  std::fclose(f);
  return ok;
}

bool decodeMultiPartPrefix(const uint8_t in[kMultiPartFixedBytes], MultiPartPrefix* out) {
  if (loadU16(in) != kMultiPartMagic) return false;
  // The part count is written to `out` even when it exceeds kMaxMultiParts and the call returns
  // false.
  out->parts = loadU32(in + 2);
  return out->parts <= kMaxMultiParts;
}

}  // namespace read_compression
