/*
 * Checks the read-name codec HeaderCompression by packing a block of NUL-terminated names,
 * unpacking it with a fresh codec and comparing the result. Because roundTrip returns the packed
 * bytes, columnsOf can take them apart and check how names were split into text and number columns
 * and how wide the number deltas are. Hand-built streams from tokenStream cover blocks from older
 * versions and damaged input. Other tests cover the plain fallback, safemode, an empty block and
 * dropped names.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "read_compression/src/HeaderCompression.h"
#include "read_compression/src/globalContext.h"

namespace read_compression {
namespace {

// Each name is followed by a NUL, the last one included, because roundTrip compares the unpacked
// names buffer byte for byte with this string.
std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += n + std::string(1, '\0');
  return s;
}

// The buffer is reset before writing, so a reused codec never keeps bytes from an earlier block;
// ASSERT_TRUE here only returns from this helper.
void load(buffer_t& b, const std::string& s) {
  b.reset();
  ASSERT_TRUE(b.write(s.data(), s.size()));
}

std::string text(const buffer_t& b) { return std::string(reinterpret_cast<char*>(b.buffer), b.len_filled); }

// Packs with one codec and unpacks with a fresh one; returns the packed form.
std::string roundTrip(HeaderCompression& writer, const std::string& names) {
  // Resets the writer before each block; the codec is reused across blocks in
  // LongDigitRunsAndLeadingZerosStayText, and numericColumn survives the reset.
  writer.resetBlock();
  load(writer.names, names);
  EXPECT_TRUE(writer.pack());
  HeaderCompression reader(nullptr);
  reader.tokenized = writer.tokenized;
  reader.safemode = writer.safemode;
  load(reader.packed, text(writer.packed));
  EXPECT_TRUE(reader.unpack());
  EXPECT_EQ(text(reader.names), names);
  return text(writer.packed);
}

struct Column {
  int32_t type;
  std::string data;
};

// Layout read here: a 4-byte column count t, then t 4-byte types from offset 4, then t 8-byte
// frame sizes from 4 + 4t, then the zstd frames one after another from 4 + 12t. For t = 8 the
// sizes sit at 36..99 and the first frame at 100. A column of size 0 has no frame and keeps empty
// data.
std::vector<Column> columnsOf(const std::string& packed) {
  int32_t t;
  std::memcpy(&t, packed.data(), 4);
  std::vector<Column> cols(t);
  uint64_t at = 4 + 12 * static_cast<uint64_t>(t);
  for (int32_t i = 0; i < t; ++i) {
    std::memcpy(&cols[i].type, packed.data() + 4 + 4 * i, 4);
    uint64_t size;
    std::memcpy(&size, packed.data() + 4 + 4 * t + 8 * i, 8);
    if (size > 0) {
      const unsigned long long content = ZSTD_getFrameContentSize(packed.data() + at, size);
      cols[i].data.resize(content);
      EXPECT_EQ(ZSTD_decompress(cols[i].data.data(), content, packed.data() + at, size), content);
    }
    at += size;
  }
  return cols;
}

// Native byte order, the same order columnsOf copies numbers in with memcpy.
std::string le64(int64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); }

// Separators stay with the text before them ("A00:" then ":"). Each number column holds the first
// name's value as 8 bytes, then one delta byte per later name: 105 - 100 = 5, 2003 - 2000 = 3, and
// 0 for the equal fields 1 and 2101.
TEST(NamesCodec, TokenizesIntoTypedColumnsWithNarrowDeltas) {
  HeaderCompression codec(nullptr);
  const std::string packed = roundTrip(codec, joinNames({"A00:1:2101:100:2000", "A00:1:2101:105:2003"}));
  EXPECT_EQ(codec.tokenized, 1);
  const std::vector<Column> cols = columnsOf(packed);
  ASSERT_EQ(cols.size(), 8u);
  const std::vector<int32_t> types = {TOKEN_STR, TOKEN_INT8, TOKEN_STR, TOKEN_INT8,
                                      TOKEN_STR, TOKEN_INT8, TOKEN_STR, TOKEN_INT8};
  const std::vector<std::string> data = {std::string("A00:\0A00:\0", 10), le64(1) + std::string(1, '\0'),
                                         std::string(":\0:\0", 4),          le64(2101) + std::string(1, '\0'),
                                         std::string(":\0:\0", 4),          le64(100) + std::string(1, '\5'),
                                         std::string(":\0:\0", 4),          le64(2000) + std::string(1, '\3')};
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].type, types[i]) << i;
    EXPECT_EQ(cols[i].data, data[i]) << i;
  }
}

TEST(NamesCodec, DeltaWidthFollowsTheLargestDifference) {
  struct Case {
    int64_t second;
    int32_t type;
  };
  // The cases put the width limits between 126 and 127, 32766 and 32767, and 2147483646 and
  // 2147483647; the second name is base + second, so the delta is exactly second.
  const Case cases[] = {{126, TOKEN_INT8},       {-126, TOKEN_INT8},      {127, TOKEN_INT16},
                        {32766, TOKEN_INT16},    {32767, TOKEN_INT32},    {2147483646, TOKEN_INT32},
                        {2147483647, TOKEN_INT64}, {-900000000000LL, TOKEN_INT64}};
  for (const Case& c : cases) {
    HeaderCompression codec(nullptr);
    const int64_t base = 1000000000000LL;
    const std::string packed = roundTrip(codec, joinNames({"r" + std::to_string(base), "r" + std::to_string(base + c.second)}));
    const std::vector<Column> cols = columnsOf(packed);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[1].type, c.type) << c.second;
  }
  // A single name has no delta, so its number column is TOKEN_INT8 and holds only the 8-byte first
  // value.
  HeaderCompression single(nullptr);
  const std::vector<Column> cols = columnsOf(roundTrip(single, joinNames({"x:123456789012"})));
  EXPECT_EQ(cols[1].type, TOKEN_INT8);
  EXPECT_EQ(cols[1].data, le64(123456789012LL));
}

// Each of these blocks falls back to the plain form: tokenized stays 0 and the packed bytes begin
// with 0x01.
TEST(NamesCodec, NamesThatCannotBeTokenizedTakeThePlainForm) {
  const std::vector<std::vector<std::string>> blocks = {
      {"a:1:2", "a:1"},      // different token counts
      {"a:1", "", "a:2"},    // an empty name
      {"a:1:2", "a:1:2:3"},  // more tokens later
  };
  for (const auto& names : blocks) {
    HeaderCompression codec(nullptr);
    const std::string packed = roundTrip(codec, joinNames(names));
    EXPECT_EQ(codec.tokenized, 0);
    EXPECT_EQ(packed[0], '\x01');
  }
}

TEST(NamesCodec, LongDigitRunsAndLeadingZerosStayText) {
  HeaderCompression codec(nullptr);
  // A 19-digit run is kept as text, and numericColumn[1] records that for the codec.
  roundTrip(codec, joinNames({"r:1234567890123456789", "r:1234567890123456790"}));
  EXPECT_EQ(codec.tokenized, 1);
  EXPECT_FALSE(codec.numericColumn[1]);
  // The column stays text in the next block of the codec.
  const std::vector<Column> cols = columnsOf(roundTrip(codec, joinNames({"r:5", "r:6"})));
  EXPECT_EQ(cols[1].type, TOKEN_STR);

  // Leading zeros are checked only for an exact round trip, one fresh codec per name.
  for (const std::string& n : {std::string("007:AB"), std::string("00:1"), std::string("0:1")}) {
    HeaderCompression fresh(nullptr);
    roundTrip(fresh, joinNames({n, n}));
  }
}

TEST(NamesCodec, EmptyBlockSafemodeAndDroppedNames) {
  HeaderCompression codec(nullptr);
  // An empty names block packs to zero bytes and unpacks to zero bytes.
  EXPECT_EQ(roundTrip(codec, ""), "");
  load(codec.names, joinNames({"a:1", "a:2"}));
  ASSERT_TRUE(codec.pack_safemode());
  EXPECT_EQ(codec.safemode, 1);
  HeaderCompression reader(nullptr);
  reader.safemode = 1;
  // With safemode set, unpack must return the names even though tokenized is also 1.
  reader.tokenized = 1;  // safemode wins whatever the other flag says
  load(reader.packed, text(codec.packed));
  ASSERT_TRUE(reader.unpack());
  EXPECT_EQ(text(reader.names), joinNames({"a:1", "a:2"}));

  globalContext ctx;
  // With dropReadNames in the context, pack succeeds but stores nothing.
  ctx.dropReadNames = true;
  HeaderCompression dropping(&ctx);
  load(dropping.names, joinNames({"a:1"}));
  ASSERT_TRUE(dropping.pack());
  EXPECT_EQ(dropping.packed.len_filled, 0u);
}

// Compresses at level 3 into a buffer sized by ZSTD_compressBound, then shrinks the buffer to the
// size actually written.
std::string frameOf(const std::string& s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

// A tokenized stream built by hand from column types and contents.
std::string tokenStream(const std::vector<Column>& cols) {
  std::string head, body;
  int32_t t = static_cast<int32_t>(cols.size());
  head.append(reinterpret_cast<char*>(&t), 4);
  for (const auto& c : cols) head.append(reinterpret_cast<const char*>(&c.type), 4);
  for (const auto& c : cols) {
    const std::string f = c.data.empty() ? "" : frameOf(c.data);
    uint64_t size = f.size();
    head.append(reinterpret_cast<char*>(&size), 8);
    body += f;
  }
  return head + body;
}

std::string le32(int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }

// In a version 20200 block each number column's first value and its TOKEN_INT64 deltas are 4 bytes
// wide. Column one gives 7, 7 + 1 = 8 and 8 - 2 = 6. Column two starts at -5, then adds the byte
// 0x02 to get -3 and 0xFF (-1) to get -4. That makes "r7-5", "r8-3" and "r6-4".
TEST(NamesCodec, OlderBlocksCarry32BitNumbers) {
  const std::string stream = tokenStream({{TOKEN_STR, std::string("r\0r\0r\0", 6)},
                                          {TOKEN_INT64, le32(7) + le32(1) + le32(-2)},
                                          {TOKEN_INT8, le32(-5) + std::string("\x02\xFF", 2)}});
  HeaderCompression reader(nullptr);
  reader.version = 20200;
  reader.tokenized = 1;
  load(reader.packed, stream);
  ASSERT_TRUE(reader.unpack());
  EXPECT_EQ(text(reader.names), joinNames({"r7-5", "r8-3", "r6-4"}));
}

TEST(NamesCodec, DamagedTokenizedStreamsFailTheBlock) {
  // good has the count at 0, types at 4 and 8, sizes at 12 and 20, and frames from 28. The offsets
  // in the cases below patch those fields: 12 is the first frame's size, and 28 is the first two
  // bytes of the first frame.
  const std::string good = tokenStream({{TOKEN_STR, std::string("a\0b\0", 4)}, {TOKEN_INT8, le64(5) + "\x01"}});
  auto with = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"no column", with(0, le32(0))},
      {"negative count", with(0, le32(-1))},
      {"too many columns", with(0, le32(1 << 20))},
      {"size beyond the stream", with(12, le64(1 << 20))},
      {"truncated", good.substr(0, good.size() - 3)},
      {"header only", good.substr(0, 3)},
      {"numeric column runs out", tokenStream({{TOKEN_STR, std::string("a\0b\0", 4)}, {TOKEN_INT8, le64(5)}})},
      {"text without end", tokenStream({{TOKEN_STR, std::string("a\0b", 3)}})},
      {"damaged frame", with(28, std::string("\0\0", 2))},
  };
  for (const auto& [what, stream] : cases) {
    HeaderCompression reader(nullptr);
    reader.tokenized = 1;
    load(reader.packed, stream);
    // The failure messages unpack prints are captured and discarded, so only the return value is
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.unpack()) << what;
    testing::internal::GetCapturedStderr();
  }
  HeaderCompression bounded(nullptr);
  bounded.tokenized = 1;
  // good unpacks to "a5" and "b6" with their NULs, 6 bytes, which is more than the 4-byte limit.
  bounded.maxNamesBytes = 4;
  load(bounded.packed, good);
  EXPECT_FALSE(bounded.unpack());
}

}  // namespace
}  // namespace read_compression
