/*
 * Round-trip and damage tests for the quality codec and the range coder beneath it. Qualities of
 * reads without N go in quals and those of reads with N in qualsN. detectQualType picks binned,
 * Q40 or raw, and pack writes qualStream and qualStreamN. A separate reader, given only the
 * block's type, levels, version and expected lengths, must unpack the same bytes. Binned blocks
 * hold five qualities per symbol as base-3 groups; helpers here range-code such symbols by hand
 * with a chosen context rule, to test an older version and damaged input, and every damaged stream
 * must make unpack return false.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "read_compression/src/QualCompression.h"
#include "read_compression/src/RangeCoder.h"

namespace read_compression {
namespace {

std::string text(const buffer_t& b, uint64_t n) { return std::string(reinterpret_cast<char*>(b.buffer), n); }
std::string text(const buffer_t& b) { return text(b, b.len_filled); }

void load(buffer_t& b, const std::string& s) {
  b.reset();
  ASSERT_TRUE(b.write(s.data(), s.size()));
}

std::string drawn(std::mt19937& rng, const std::string& alphabet, size_t n) {
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Detects, packs and decodes one block with a fresh reader; returns the type.
uint8_t roundTrip(QualCompression& writer, const std::string& q, const std::string& qn, uint16_t version = 20600) {
  // resetBlock clears per-block state so one writer can serve many calls; detection then sets
  // qualType and levels from the raw qualities before pack runs.
  writer.resetBlock();
  load(writer.quals, q);
  load(writer.qualsN, qn);
  writer.qualType = writer.detectQualType(q.data(), static_cast<int>(q.size()), qn.data(), static_cast<int>(qn.size()));
  EXPECT_TRUE(writer.pack());
  // The reader gets only what a block carries besides its streams. computeQ3LUT must run after the
  // levels are copied and before unpack.
  QualCompression reader(nullptr);
  reader.qualType = writer.qualType;
  std::memcpy(reader.levels, writer.levels, 4);
  reader.safemode = writer.safemode;
  reader.version = version;
  reader.expectedQualsLength = static_cast<uint32_t>(q.size());
  reader.expectedQualsNLength = static_cast<uint32_t>(qn.size());
  reader.computeQ3LUT();
  load(reader.qualStream, text(writer.qualStream));
  load(reader.qualStreamN, text(writer.qualStreamN));
  EXPECT_TRUE(reader.unpack());
  // Binned qualities decode in whole five-quality groups, so the reader may hold more bytes than
  // were packed; only the first q.size() bytes are compared.
  EXPECT_GE(reader.quals.len_filled, q.size());
  EXPECT_GE(reader.qualsN.len_filled, qn.size());
  EXPECT_EQ(text(reader.quals, std::min<uint64_t>(q.size(), reader.quals.len_filled)), q);
  EXPECT_EQ(text(reader.qualsN, std::min<uint64_t>(qn.size(), reader.qualsN.len_filled)), qn);
  return writer.qualType;
}

TEST(QualityCodec, TypeAndLevelDetection) {
  struct Case {
    const char* what;
    std::string q, qn;
    uint8_t type;
    std::string levels;
  };
  // levels holds four bytes whose first three get codes 0 to 2 in levelCode, with '#' last in
  // every binned case. The same quals give a different order with and without N reads, so the
  // order is checked, not only the set.
  const Case cases[] = {
      {"F most frequent, # with N", "FFFF,:F", "#", QUAL_BINNED, "F,:#"},
      {", most frequent", ",,,,F:F", "#", QUAL_BINNED, ",F:#"},
      {"no read with N", "FFFF,:F", "", QUAL_BINNED, "F:,#"},
      {"four levels without N", "FFF,:#", "", QUAL_Q40, ""},
      {"# with three levels without N needs code 3", "FFFF#:", "", QUAL_Q40, ""},
      {"smallest of four levels without N needs code 3", "FF,:F,", "#", QUAL_BINNED, "F,:#"},
      {"smallest level in reads without N", "FF#F:", ",", QUAL_Q40, ""},
      {"nothing at all", "", "", QUAL_Q40, ""},
      {"five values", "ABCDE", "", QUAL_Q40, ""},
  };
  for (const Case& c : cases) {
    QualCompression codec(nullptr);
    EXPECT_EQ(codec.detectQualType(c.q.data(), static_cast<int>(c.q.size()), c.qn.data(), static_cast<int>(c.qn.size())),
              c.type)
        << c.what;
    if (!c.levels.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(codec.levels), 4), c.levels) << c.what;
      for (int l = 0; l < 3; ++l) EXPECT_EQ(codec.levelCode[static_cast<uint8_t>(c.levels[l])], l) << c.what;
    }
  }
}

TEST(QualityCodec, BlocksOfEveryTypeRoundTrip) {
  std::mt19937 rng(3);
  QualCompression codec(nullptr);
  struct Case {
    const char* what;
    std::string q, qn;
    uint8_t type;
  };
  // Q40 span 63 runs from '!' (33) to byte 96 and stays Q40; raw span 64 ends at 'a' (97), one
  // further, and goes raw, as do bytes above 127.
  const std::vector<Case> cases = {
      {"binned", drawn(rng, "FFFFFFF,:", 100003), drawn(rng, "#F,:", 3001), QUAL_BINNED},
      {"binned, '#' in reads without N", drawn(rng, "FFFF:#", 5000), drawn(rng, ",F", 77), QUAL_Q40},
      {"Q40", drawn(rng, "!#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHI", 200000), drawn(rng, "!#,F", 999), QUAL_Q40},
      {"Q40 span 63", std::string("!") + drawn(rng, "FGH", 100) + std::string(1, 96), "", QUAL_Q40},
      {"raw span 64", std::string("!") + drawn(rng, "FGH", 100) + "a", "!!", QUAL_RAW},
      {"all I", "IIII", "", QUAL_BINNED},
      {"one quality", "I", "", QUAL_BINNED},
      {"only reads with N", "", "#F#F#", QUAL_BINNED},
      {"empty", "", "", QUAL_Q40},
      {"bytes above 127 go raw", "\x81\x82\x83\x84\x85\x86", "\x90", QUAL_RAW},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundTrip(codec, c.q, c.qn), c.type) << c.what;
  }
  // One codec, many blocks: tables and models are reset per block.
  for (int block = 0; block < 5; ++block) {
    // Five blocks through the same writer, with N qualities growing from none at block 0 to 40,
    // each decoded by a fresh reader.
    roundTrip(codec, drawn(rng, "0123456789ABCDEFGHIJ", 20000 + block), drawn(rng, "#5", 10 * block));
  }
}

TEST(QualityCodec, SafemodeStreamsDecodeWhateverTheType) {
  QualCompression codec(nullptr);
  load(codec.quals, "FFF:,");
  load(codec.qualsN, "#");
  ASSERT_TRUE(codec.pack_safemode());
  QualCompression reader(nullptr);
  // With safemode set, the reader decodes pack_safemode streams although its qualType says binned
  // and no levels were given.
  reader.safemode = 1;
  reader.qualType = QUAL_BINNED;
  reader.expectedQualsLength = 5;
  reader.expectedQualsNLength = 1;
  load(reader.qualStream, text(codec.qualStream));
  load(reader.qualStreamN, text(codec.qualStreamN));
  ASSERT_TRUE(reader.unpack());
  EXPECT_EQ(text(reader.quals), "FFF:,");
  EXPECT_EQ(text(reader.qualsN), "#");
}

TEST(QualityCodec, Base3PackingAndTwoBitCodes) {
  QualCompression codec(nullptr);
  const char lv[4] = {'A', 'B', 'C', 'D'};
  std::memcpy(codec.levels, lv, 4);
  // Codes are set by hand, A to D getting 0 to 3, so computeQ3LUT builds its group table without
  // detection.
  for (int i = 0; i < 4; ++i) codec.levelCode[static_cast<uint8_t>(lv[i])] = static_cast<uint8_t>(i);
  codec.computeQ3LUT();
  load(codec.quals, "CABAACB");  // levels 2 0 1 0 0 2 1
  ASSERT_TRUE(codec.packbin3());
  EXPECT_EQ(text(codec.symbols), std::string("\xAB\xBD", 2));  // 171, 189
  ASSERT_TRUE(codec.unpackbin3(codec.symbols));
  // Seven qualities fill two groups of five; the three padding places decode as level 0, 'A'.
  EXPECT_EQ(text(codec.quals), "CABAACBAAA");
  load(codec.quals, "CCCCC");
  ASSERT_TRUE(codec.packbin3());
  EXPECT_EQ(text(codec.symbols), "\xF2");  // 242
  EXPECT_EQ(codec.zeroLevelCount[0], 5);
  buffer_t bad;
  ASSERT_TRUE(bad.write("\xF3", 1));
  // 243 is one past 242, the largest five-digit base-3 value, so unpackbin3 refuses it.
  EXPECT_FALSE(codec.unpackbin3(bad));

  codec.qualType = QUAL_BINNED;
  codec.quals.reset();
  // qualType is set by hand and quals left empty, so pack only has qualsN to pack: three qualities
  // with codes 3, 0 and 1 go into one byte.
  load(codec.qualsN, "DAB");
  ASSERT_TRUE(codec.pack());
  EXPECT_EQ(text(codec.packedN), "\xC4");
  // An empty `quals` writes N = 0 and the flush bytes.
  EXPECT_EQ(text(codec.qualStream), std::string(12, '\0'));
}

TEST(QualityCodec, TrimerSymbols) {
  QualCompression codec(nullptr);
  load(codec.quals, "IIII");
  codec.qualType = QUAL_Q40;
  ASSERT_TRUE(codec.pack());
  EXPECT_EQ(text(codec.symbols), std::string("\x40\x00", 2));
  EXPECT_EQ(codec.topTrimers[0], 0);
  // After resetBlock the block holds no qualities, so minQual stays 127 and the stream is the
  // header, whose last four bytes hold the count, plus the 8 flush bytes of an empty range-coded
  // stream.
  codec.resetBlock();
  codec.qualType = QUAL_Q40;
  ASSERT_TRUE(codec.pack());
  EXPECT_EQ(codec.minQual, 127);
  EXPECT_EQ(codec.qualStream.len_filled, kQ40HeaderBytes + 8);
}

TEST(RangeCoder, EmptyStreamAndFirstHalving) {
  buffer_t out;
  RangeCoder rc;
  rc.out = &out;
  rc.startEncode();
  ASSERT_TRUE(rc.finishEncode());
  EXPECT_EQ(text(out), std::string(8, '\0'));

  std::mt19937 rng(1);
  std::vector<uint8_t> symbols(8157 + 3000);
  // The first 6,000 symbols come from 0 to 6 and the rest from 200 to 202, symbols the first part
  // never used.
  for (size_t i = 0; i < symbols.size(); ++i) symbols[i] = i < 6000 ? static_cast<uint8_t>(rng() % 7) : static_cast<uint8_t>(200 + rng() % 3);
  SymbolModel enc;
  enc.reset();
  out.reset();
  rc.startEncode();
  for (size_t i = 0; i < symbols.size(); ++i) {
    ASSERT_TRUE(rc.encode(enc, symbols[i]));
    if (i == 8155) {
      EXPECT_EQ(enc.totFreq, 65504u);  // not yet above the limit
    }
    if (i == 8156) {
      EXPECT_LT(enc.totFreq, 65504u / 2 + 300);  // halved with the 8,157th symbol
    }
  }
  ASSERT_TRUE(rc.finishEncode());
  SymbolModel dec;
  dec.reset();
  RangeCoder rd;
  rd.in = &out;
  out.len_read = 0;
  rd.startDecode();
  for (size_t i = 0; i < symbols.size(); ++i) {
    ASSERT_EQ(rd.decode(dec), symbols[i]) << i;
  }
  EXPECT_FALSE(rd.damaged());
  // Decoding the same symbols must leave the decoder's model table equal to the encoder's, halving
  // included.
  EXPECT_EQ(std::memcmp(dec.table, enc.table, sizeof dec.table), 0);
}

// Range-codes `symbols` with the given context rule into a binned stream.
template <typename Next>
std::string binnedStream(const std::vector<uint8_t>& symbols, Next next) {
  // The stream is a 4-byte symbol count followed by the range-coded symbols. Each symbol's model
  // is picked by next from the last six symbols, newest first and zero before the start, so next
  // must return 0 to 15.
  buffer_t out;
  int32_t n = static_cast<int32_t>(symbols.size());
  EXPECT_TRUE(out.write(&n, 4));
  std::vector<SymbolModel> models(16);
  for (auto& m : models) m.reset();
  RangeCoder rc;
  rc.out = &out;
  rc.startEncode();
  int model = 0;
  std::vector<uint8_t> history(6, 0);
  for (uint8_t s : symbols) {
    EXPECT_TRUE(rc.encode(models[model], s));
    history.insert(history.begin(), s);
    history.pop_back();
    model = next(history);
  }
  EXPECT_TRUE(rc.finishEncode());
  return text(out);
}

struct BinnedReader {
  QualCompression codec{nullptr};
  // A binned decoder with levels F , : # as a block would declare them; expected is the quality
  // count, five per symbol.
  explicit BinnedReader(const std::string& stream, uint16_t version, uint32_t expected) {
    codec.qualType = QUAL_BINNED;
    const char lv[4] = {'F', ',', ':', '#'};
    std::memcpy(codec.levels, lv, 4);
    codec.version = version;
    codec.expectedQualsLength = expected;
    codec.computeQ3LUT();
    load(codec.qualStream, stream);
  }
};

TEST(QualityCodec, OlderBinnedContextIsDecoded) {
  std::mt19937 rng(8);
  std::vector<uint8_t> symbols(4000);
  for (auto& s : symbols) s = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % 243) : 0;
  // The older context sets one bit for each of the last four symbols that was 0, giving models 0
  // to 15.
  auto older = [](const std::vector<uint8_t>& h) { return (h[0] == 0) + 2 * (h[1] == 0) + 4 * (h[2] == 0) + 8 * (h[3] == 0); };
  BinnedReader reader(binnedStream(symbols, older), 20200, static_cast<uint32_t>(symbols.size() * 5));
  ASSERT_TRUE(reader.codec.unpack());
  std::string expected;
  for (uint8_t s : symbols) expected += std::string(reinterpret_cast<char*>(reader.codec.bin3Table[s]), 5);
  EXPECT_EQ(text(reader.codec.quals), expected);
  // The same bytes read with the current context do not give these qualities.
  BinnedReader current(binnedStream(symbols, older), 20600, static_cast<uint32_t>(symbols.size() * 5));
  // The newer reader either fails or decodes other qualities, since it applies another context
  // rule to the same bytes.
  EXPECT_TRUE(!current.codec.unpack() || text(current.codec.quals) != expected);
}

TEST(QualityCodec, DamagedStreamsFailTheBlock) {
  auto zeroCount = [](const std::vector<uint8_t>& h) { return 0 * h[0]; };
  // Symbol 250 lies above 242 and has no five-quality group, so the block fails; 20 is four
  // symbols times five.
  const std::string above242 = binnedStream({0, 0, 250, 0}, zeroCount);
  BinnedReader r1(above242, 20600, 20);
  EXPECT_FALSE(r1.codec.unpack());

  const std::string good = binnedStream({0, 0, 0, 0}, [](const std::vector<uint8_t>&) { return 15; });
  // Eleven bytes leave the 4-byte count and 7 coder bytes, fewer than the 8 even an empty stream
  // flushes.
  BinnedReader r2(good.substr(0, 11), 20600, 20);
  EXPECT_FALSE(r2.codec.unpack());
  BinnedReader r3(good, 20600, 25);  // count does not fit the header's length
  EXPECT_FALSE(r3.codec.unpack());

  std::mt19937 rng(2);
  QualCompression writer(nullptr);
  const std::string q = drawn(rng, "!#$%&'()*+,-./0123456789", 3000);
  load(writer.quals, q);
  writer.qualType = QUAL_Q40;
  ASSERT_TRUE(writer.pack());
  const std::string q40 = text(writer.qualStream);
  // patched overwrites one 4-byte field of a valid Q40 stream: offsets 0 and 4 hold trimers, and
  // kTopTrimers*4+1 holds the symbol count.
  auto patched = [&](size_t at, int32_t v) {
    std::string s = q40;
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  // Keeps the Q40 header up to its count, then appends a count of 1 and a single range-coded 254,
  // which unpack must refuse.
  std::string symbol254 = q40.substr(0, kQ40HeaderBytes - 4);
  {
    buffer_t out;
    int32_t n = 1;
    ASSERT_TRUE(out.write(&n, 4));
    SymbolModel m;
    m.reset();
    RangeCoder rc;
    rc.out = &out;
    rc.startEncode();
    ASSERT_TRUE(rc.encode(m, 254));
    ASSERT_TRUE(rc.finishEncode());
    symbol254 += text(out);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"trimer outside the table", patched(0, 1 << 18)},
      {"negative trimer", patched(4, -1)},
      {"more symbols than qualities", patched(kTopTrimers * 4 + 1, 3001)},
      {"negative count", patched(kTopTrimers * 4 + 1, -5)},
      {"truncated header", q40.substr(0, 700)},
      {"coder runs out of bytes", q40.substr(0, q40.size() - 200)},
      {"symbol 254", symbol254},
  };
  for (const auto& [what, stream] : cases) {
    QualCompression reader(nullptr);
    reader.qualType = QUAL_Q40;
    reader.expectedQualsLength = static_cast<uint32_t>(q.size());
    load(reader.qualStream, stream);
    EXPECT_FALSE(reader.unpack()) << what;
  }
  QualCompression wrongLength(nullptr);
  // Three qualities are packed in safe mode but declared as two, then read as a raw block with
  // safemode off, so the block fails.
  wrongLength.qualType = QUAL_RAW;
  wrongLength.expectedQualsLength = 2;
  load(wrongLength.quals, "abc");
  ASSERT_TRUE(wrongLength.pack_safemode());
  wrongLength.safemode = 0;
  EXPECT_FALSE(wrongLength.unpack());
}

}  // namespace
}  // namespace read_compression
