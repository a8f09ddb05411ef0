// Container layouts: block header and trailer field offsets, bounds checks
// on decoding, the block checksum's coverage and the trailer search.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "read_compression/src/common_types.h"
#include "read_compression/src/ozx_format.h"

namespace read_compression {
namespace {

// Gives every field its own value so each one can be found at its offset; the section lengths run
// 100..108, one for each of the nine sections.
BlockHeader sampleHeader() {
  BlockHeader h;
  for (int s = 0; s < kSectionCount; ++s) h.sectionLength[s] = 100 + static_cast<uint32_t>(s);
  h.flags = kFlagPaired | kFlagFileNames | kFlagInputGzipped;
  h.readLength = 150;
  h.readCount = 50000;
  h.blockId = 0x0102030405060708ull;
  h.qualType = 3;
  h.qualLevels = {2, 12, 23, 37};
  h.rawNameBytes = 0x11111111;
  h.baseCount = 0x22222222;
  h.rawQual1Bytes = 0x33333333;
  h.rawQual2Bytes = 0x44444444;
  h.plusLineBytes = 0x55555555;
  h.maskedStartTime = maskStartTime(1700000000);
  h.contentHash = 0xA1A2A3A4A5A6A7A8ull;
  h.refIdentity = 0xB1B2B3B4B5B6B7B8ull;
  h.checksum = 0xC1C2C3C4C5C6C7C8ull;
  return h;
}

// Fields are little-endian: the header length 128 at 2, section lengths from 6, the three sample
// flags as bits 1, 12 and 13 at 42, and version 20600 at 54, written even though the sample never
// sets it. The start time at 89 is the time XOR 0x7C49. Bytes 113..119 are zero and the checksum
// sits at 120.
TEST(BlockHeaderLayout, EveryFieldAtItsOffset) {
  uint8_t b[kBlockHeaderLength];
  encodeBlockHeader(sampleHeader(), b);
  EXPECT_EQ(b[0], 0x49);
  EXPECT_EQ(b[1], 0x7C);
  struct Field {
    size_t offset, width;
    uint64_t value;
  } fields[] = {
      {2, 4, 128},        {6, 4, 100},        {10, 4, 101},        {14, 4, 102},       {18, 4, 103},
      {22, 4, 104},       {26, 4, 105},       {30, 4, 106},        {34, 4, 107},       {38, 4, 108},
      {42, 4, (1u << 1) | (1u << 12) | (1u << 13)},                {46, 4, 150},       {50, 4, 50000},
      {54, 2, 20600},     {56, 8, 0x0102030405060708ull},          {64, 1, 3},         {65, 1, 2},
      {66, 1, 12},        {67, 1, 23},        {68, 1, 37},         {69, 4, 0x11111111}, {73, 4, 0x22222222},
      {77, 4, 0x33333333}, {81, 4, 0x44444444}, {85, 4, 0x55555555}, {89, 8, 1700000000ull ^ 0x7C49},
      {97, 8, 0xA1A2A3A4A5A6A7A8ull},         {105, 8, 0xB1B2B3B4B5B6B7B8ull},          {113, 7, 0},
      {120, 8, 0xC1C2C3C4C5C6C7C8ull},
  };
  for (const Field& f : fields) {
    uint64_t v = 0;
    // Builds a little-endian value from width bytes starting at offset.
    for (size_t i = 0; i < f.width; ++i) v |= static_cast<uint64_t>(b[f.offset + i]) << (8 * i);
    EXPECT_EQ(v, f.value) << "offset " << f.offset;
  }
  BlockHeader back;
  std::string error;
  ASSERT_TRUE(decodeBlockHeader(b, sizeof b, &back, &error)) << error;
  uint8_t again[kBlockHeaderLength];
  encodeBlockHeader(back, again);
  EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
  // The stored length is the 128-byte header plus sections summing to 100 * 9 + 36 = 936.
  EXPECT_EQ(back.storedLength(), 128u + 100 * 9 + 36);
}

TEST(BlockHeaderLayout, OutOfBoundsValuesAreRefused) {
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    size_t width;
  } cases[] = {
      {"magic", 0, 0x2535, 2},
      {"header length 127", 2, 127, 4},
      {"header length 4 GiB", 2, 0xFFFFFFFF, 4},
      {"negative read count", 50, 0xFFFFFFFF, 4},
      {"huge read count", 50, 0x7FFFFFFF, 4},
      {"read length below -1", 46, 0xFFFFFFFE, 4},
      {"sequence section 4 GiB", 6, 0xFFFFFFFF, 4},
      {"file-name section", 34, 100000, 4},
  };
  for (const Case& c : cases) {
    uint8_t b[kBlockHeaderLength];
    encodeBlockHeader(sampleHeader(), b);
    // Writes value's low width bytes, little-endian, over one field of an otherwise valid header.
    for (size_t i = 0; i < c.width; ++i) b[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
    BlockHeader h;
    std::string error;
    EXPECT_FALSE(decodeBlockHeader(b, sizeof b, &h, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  uint8_t b[kBlockHeaderLength];
  encodeBlockHeader(sampleHeader(), b);
  BlockHeader h;
  std::string error;
  // A valid header in a buffer one byte short must also be refused.
  EXPECT_FALSE(decodeBlockHeader(b, kBlockHeaderLength - 1, &h, &error));
}

mirelFileInfo_t sampleInfo() {
  mirelFileInfo_t fi;
  uint64_t v = 1;
  // Field v of the 14 gets 0x0100000000000000 * v + v, so both its highest and lowest byte name
  // the field.
  for (uint64_t* f : {&fi.blocks, &fi.records, &fi.contentHashXor, &fi.bases, &fi.uncompressedSize,
                      &fi.compressedSize, &fi.plusLineBytes, &fi.sequenceSafeBlocks, &fi.qualitySafeBlocks,
                      &fi.nameSafeBlocks, &fi.sequenceSectionBytes, &fi.qualitySectionBytes, &fi.nameSectionBytes,
                      &fi.maskedStartTime})
    *f = 0x0100000000000000ull * v + v, ++v;
  fi.qualType = 0xEE;
  fi.version = 20600;
  // For version 20600 the test below expects major 20000, middle 600 and minor 0.
  splitVersion(&fi);
  fi.encryptedBlocks = 0xDDCCBBAA;
  return fi;
}

TEST(TrailerLayout, RecordFieldsAtTheirOffsetsAndTrailerIs261Bytes) {
  const mirelFileInfo_t fi = sampleInfo();
  EXPECT_EQ(fi.versionMinor, 0u);
  EXPECT_EQ(fi.versionMiddle, 600u);
  EXPECT_EQ(fi.versionMajor, 20000u);
  const BlockHeader th = trailerHeader(kFlagPaired | kFlagFileNames, maskStartTime(42), 77);
  uint8_t t[kTrailerLength];
  encodeTrailer(th, fi, t);
  ASSERT_EQ(sizeof t, 261u);
  // The record starts after the 128-byte header. It holds 14 u64s from 0, qualType at 112, a zero
  // at 113, the version at 114, its three parts at 116, 120 and 124, and encryptedBlocks at 128.
  // It is 133 bytes long, so 128 + 133 = 261.
  const uint8_t* r = t + 128;
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(loadU64(r + 8 * i), 0x0100000000000000ull * (i + 1) + i + 1) << i;
  EXPECT_EQ(r[112], 0xEE);
  EXPECT_EQ(r[113], 0);
  EXPECT_EQ(loadU16(r + 114), 20600);
  EXPECT_EQ(loadU32(r + 116), 0u);
  EXPECT_EQ(loadU32(r + 120), 600u);
  EXPECT_EQ(loadU32(r + 124), 20000u);
  EXPECT_EQ(loadU32(r + 128), 0xDDCCBBAAu);
  EXPECT_EQ(r[132], 0);
  // Trailer header: no reads, same-length bit, read length -1, id 0, only
  // the record's section.
  EXPECT_EQ(loadU32(t + 50), 0u);
  EXPECT_EQ(static_cast<int32_t>(loadU32(t + 46)), -1);
  EXPECT_EQ(loadU32(t + 42) & kFlagSameLength, kFlagSameLength);
  EXPECT_EQ(loadU32(t + 34), 133u);

  BlockHeader h;
  mirelFileInfo_t back;
  std::string error;
  ASSERT_TRUE(decodeTrailer(t, sizeof t, &h, &back, &error)) << error;
  EXPECT_EQ(back.records, fi.records);
  EXPECT_EQ(back.encryptedBlocks, fi.encryptedBlocks);
  EXPECT_EQ(h.refIdentity, 77u);
  // Its checksum is that of the header (checksum zeroed) and the record.
  BlockChecksum sum;
  sum.addHeader(t, 128);
  sum.addSection(t + 128, 133);
  EXPECT_EQ(h.checksum, sum.digest());
  // A block with reads is not a trailer.
  t[50] = 1;
  EXPECT_FALSE(decodeTrailer(t, sizeof t, &h, &back, &error));
}

TEST(TrailerLayout, FoundInTheLastBytes) {
  // 300 filler bytes with the 261-byte trailer at 39, so it ends exactly at the buffer's end; in
  // the first 41 bytes it cannot fit, so -1 comes back.
  std::vector<uint8_t> tail(300, 0x7C);
  uint8_t t[kTrailerLength];
  encodeTrailer(trailerHeader(0, 0, 0), mirelFileInfo_t{}, t);
  std::memcpy(tail.data() + 39, t, sizeof t);
  EXPECT_EQ(findTrailer(tail.data(), tail.size()), 39);
  EXPECT_EQ(findTrailer(tail.data(), 41), -1);
}

TEST(BlockChecksum, CoversEverySectionButTheReadLengths) {
  std::array<buffer_t, kSectionCount> sections;
  for (int s = 0; s < kSectionCount; ++s) {
    const std::string text = "section " + std::to_string(s);
    ASSERT_TRUE(sections[s].write(text.data(), text.size()));
  }
  std::array<const buffer_t*, kSectionCount> view{};
  for (int s = 0; s < kSectionCount; ++s) view[s] = &sections[s];
  uint8_t header[kBlockHeaderLength];
  encodeBlockHeader(sampleHeader(), header);
  const uint64_t base = blockChecksum(header, sizeof header, view);
  // The checksum field itself does not count.
  header[125] ^= 0xFF;
  EXPECT_EQ(blockChecksum(header, sizeof header, view), base);
  // Every byte before the checksum field counts: one flipped bit changes the result, and each flip
  // is undone before the next.
  for (size_t i = 0; i < kOffChecksum; ++i) {
    header[i] ^= 0x01;
    EXPECT_NE(blockChecksum(header, sizeof header, view), base) << "header byte " << i;
    header[i] ^= 0x01;
  }
  for (int s = 0; s < kSectionCount; ++s) {
    sections[s].buffer[2] ^= 0x01;
    // The read-lengths section is the only one whose change leaves the checksum as it was.
    if (s == kSectionReadLengths) {
      EXPECT_EQ(blockChecksum(header, sizeof header, view), base);
    } else {
      EXPECT_NE(blockChecksum(header, sizeof header, view), base) << "section " << s;
    }
    sections[s].buffer[2] ^= 0x01;
  }
}

TEST(ContentHash, IsXxh64OfTheFourStreamHashes) {
  const uint64_t h = contentHash(1, 2, 3, 4);
  uint64_t words[4] = {1, 2, 3, 4};
  // The four hashes are hashed as 32 native-order bytes with seed 0, so swapping two of them
  // changes the result.
  EXPECT_EQ(h, XXH64(words, sizeof words, 0));
  EXPECT_NE(h, contentHash(2, 1, 3, 4));
}

TEST(MultiPartPrefix, MagicAndCount) {
  // The prefix is two magic bytes and a little-endian 32-bit part count. A count of 0 is accepted,
  // the block-header magic is refused, and a count of 0xFFFFFFFF is refused.
  const uint8_t empty[6] = {0x3C, 0x1D, 0, 0, 0, 0};
  MultiPartPrefix p;
  ASSERT_TRUE(decodeMultiPartPrefix(empty, &p));
  EXPECT_EQ(p.parts, 0u);
  const uint8_t wrong[6] = {0x49, 0x7C, 1, 0, 0, 0};
  EXPECT_FALSE(decodeMultiPartPrefix(wrong, &p));
  const uint8_t huge[6] = {0x3C, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(decodeMultiPartPrefix(huge, &p));
}

}  // namespace
}  // namespace read_compression
