/*
 * Tests the read sequence codec end to end. placeRead classifies each read against a reference
 * index that the whole suite shares, and appendSequenceGroup writes groups of the resulting
 * records into one stream, carrying the last position in `previous` so positions can be stored as
 * differences. decodeSequenceStream then rebuilds the bases from that stream, the separately kept
 * read lengths and the reference. Other tests pin exact stream bytes, feed hand-built streams to
 * the decoder to see out-of-range values rejected, and check the packing of read lengths and
 * per-read N flags.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "read_compression/src/SequenceStream.h"
#include "read_compression/src/compactDNA.h"
#include "read_compression/src/far.h"
#include "tests/read_compression/reference_fixture.h"

namespace read_compression {
namespace {

using test::ReferenceFixture;

// Copies only the first len_filled bytes, so capacity beyond the filled part never reaches a
// comparison.
std::string bytesOf(const buffer_t& b) { return std::string(reinterpret_cast<char*>(b.buffer), b.len_filled); }

// The output string is sized up front because computeRevComp writes into it in place and takes the
// length as an int.
std::string revComp(const std::string& s) {
  std::string r(s.size(), 0);
  computeRevComp(s.data(), r.data(), static_cast<int>(s.size()));
  return r;
}

class SequenceCodec : public testing::Test {
 protected:
  // The reference fixture is built once for the suite and shared by every test through fx_, since
  // it is costly to build; TearDownTestSuite frees it.
  static void SetUpTestSuite() { fx_ = new ReferenceFixture(); }
  static void TearDownTestSuite() {
    delete fx_;
    fx_ = nullptr;
  }

  // Places every read, lays them out in groups of eight and decodes them.
  std::string roundTrip(const std::vector<std::string>& reads, std::vector<int>* types = nullptr) {
    // The records are owned here and outlive each group, since appendSequenceGroup only receives
    // raw pointers.
    std::vector<std::unique_ptr<compactDNA>> records;
    buffer_t stream;
    // The position carried from one group to the next, so the first read of each later group is
    // coded against the last read of the group before.
    int32_t previous = 0;
    std::vector<uint32_t> lengths;
    std::string expected;
    // Reads are cut into groups of kGroupSize; the last group may be shorter, as with a single
    // read.
    for (size_t first = 0; first < reads.size(); first += kGroupSize) {
      std::vector<compactDNA*> group;
      for (size_t r = first; r < std::min(reads.size(), first + kGroupSize); ++r) {
        records.push_back(std::make_unique<compactDNA>());
        EXPECT_TRUE(placeRead(*fx_->index, reads[r].data(), static_cast<int>(reads[r].size()), ws_, *records.back(), stats_));
        // Records each read's chosen coding so a caller can check that every coding was exercised.
        if (types != nullptr) types->push_back(records.back()->type);
        group.push_back(records.back().get());
        // The stream does not hold the read lengths, so they are collected here and handed to the
        // decoder separately.
        lengths.push_back(static_cast<uint32_t>(reads[r].size()));
        expected += reads[r];
      }
      EXPECT_TRUE(appendSequenceGroup(group.data(), static_cast<int>(group.size()), stream, previous, nullptr));
    }
    buffer_t bases, scratch;
    // A failed decode or any mismatch against the concatenated input reads fails the calling test.
    EXPECT_TRUE(decodeSequenceStream(stream, lengths, *fx_->ref, bases, scratch));
    EXPECT_EQ(bytesOf(bases), expected);
    // The raw stream is returned so tests can compare its exact bytes.
    return bytesOf(stream);
  }

  std::string refAt(size_t pos, size_t n) const { return fx_->bases.substr(pos, n); }

  // Shared across the suite; the workspace and stats are per test.
  static ReferenceFixture* fx_;
  PlacementWorkspace ws_;
  commonStats stats_;
};

ReferenceFixture* SequenceCodec::fx_ = nullptr;

// Always returns a base that differs from c (A becomes C, anything else becomes A), so every
// edited position is a real substitution.
char otherBase(char c) { return c == 'A' ? 'C' : 'A'; }

// Each case edits the same 100-base reference window and expects one coding. For the two
// substitutions 70 apart, an offset of 70 is too large for one packed byte, so a filler byte 0xFC
// (offset 63, carrying the reference base at 10 + 63 = 73) comes first, followed by the remaining
// offset of 7 that reaches 80.
TEST_F(SequenceCodec, PlacementChoosesTheCodingByCost) {
  const size_t P = 123457;
  std::string one = refAt(P, 100);
  one[50] = otherBase(one[50]);
  std::string two = refAt(P, 100);
  two[10] = otherBase(two[10]);
  two[80] = otherBase(two[80]);
  std::string clipped = refAt(P, 100);
  for (int i = 0; i < 20; ++i) clipped[i] = otherBase(clipped[i]);
  std::string threeN = refAt(P, 100);
  threeN[5] = threeN[40] = threeN[41] = 'N';
  std::string manyN = refAt(P, 100);
  for (int i = 0; i < 32; ++i) manyN[2 * i] = 'N';
  // A fixed seed keeps the "random" read identical on every run.
  std::mt19937 rng(5);
  struct Case {
    const char* what;
    std::string read;
    int type;
    int strand;
    int size;
    std::vector<uint8_t> packed;
  };
  const std::vector<Case> cases = {
      {"perfect forward", refAt(P, 100), kTypePerfect, 1, 5, {}},
      {"perfect reverse", revComp(refAt(P, 100)), kTypePerfect, 0, 5, {}},
      {"one substitution", one, kTypeMismatches, 1, 7,
       {static_cast<uint8_t>((50 << 2) | kBaseCode.code[static_cast<uint8_t>(one[50])])}},
      {"two substitutions 70 apart", two, kTypeMismatches, 1, 9,
       {static_cast<uint8_t>((10 << 2) | kBaseCode.code[static_cast<uint8_t>(two[10])]),
        static_cast<uint8_t>(0xFC | kBaseCode.code[static_cast<uint8_t>(two[73])]),
        static_cast<uint8_t>((7 << 2) | kBaseCode.code[static_cast<uint8_t>(two[80])])}},
      {"clipped start", clipped, kTypeClipped, 1, 6 + 2 + 5, {}},
      {"random", test::randomBases(rng, 100), kTypeRaw, 1, 27, {}},
      {"short", refAt(P, 21), kTypeRaw, 1, 8, {}},
      {"three N", threeN, kTypeMismatches, 1, 6 + 3 + 7, {}},
      {"32 N", manyN, kTypeRaw4, 1, 52, {}},
  };
  // Each case is also round-tripped alone, so its coding must decode as well as be chosen.
  for (const Case& c : cases) {
    compactDNA rec;
    ASSERT_TRUE(placeRead(*fx_->index, c.read.data(), static_cast<int>(c.read.size()), ws_, rec, stats_));
    EXPECT_EQ(rec.type, c.type) << c.what;
    EXPECT_EQ(rec.strand, c.strand) << c.what;
    EXPECT_EQ(rec.size, c.size) << c.what;
    if (!c.packed.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(rec.packedMM, rec.packedMM + rec.packed_nb_mismatches), c.packed) << c.what;
    }
    if (c.type == kTypePerfect) {
      EXPECT_EQ(rec.bestCost, 35) << c.what;
      EXPECT_EQ(rec.position, static_cast<int32_t>(P)) << c.what;
    }
    // Only the single-substitution case is checked for flag8.
    if (c.type == kTypeMismatches && c.packed.size() == 1) {
      EXPECT_EQ(rec.flag8, 12) << c.what;
    }
    // Changing the first 20 bases clips them on the left, so the placed position moves 20 bases
    // into the window.
    if (c.type == kTypeClipped) {
      EXPECT_EQ(rec.len_left, 20) << c.what;
      EXPECT_EQ(rec.position, static_cast<int32_t>(P + 20)) << c.what;
    }
    roundTrip({c.read});
  }
}

// Mixes 3000 reads of random length (30 to 279) from random places with three fixed reads, all
// coded as one stream, and expects every one of the five codings to appear at least once.
TEST_F(SequenceCodec, RoundTripsOfReadsDrawnFromTheReference) {
  std::mt19937 rng(11);
  std::vector<std::string> reads;
  for (int i = 0; i < 3000; ++i) {
    const size_t len = 30 + rng() % 250;
    size_t pos = rng() % (fx_->bases.size() - len);
    std::string r = refAt(pos, len);
    // Kind 0 is an exact forward copy and kind 1 an exact reverse complement. Kinds 2 to 5 get up
    // to 39 random substitutions (possibly none); kind 3 then adds 1 to 40 Ns, kind 4 replaces its
    // first 10 bases, and kind 5 is reverse complemented half the time.
    const int kind = static_cast<int>(rng() % 6);
    if (kind == 1) r = revComp(r);
    if (kind >= 2) {
      for (int s = 0, m = static_cast<int>(rng() % 40); s < m; ++s) r[rng() % len] = "ACGT"[rng() % 4];
    }
    if (kind == 3) {
      for (int s = 0, m = static_cast<int>(1 + rng() % 40); s < m; ++s) r[rng() % len] = 'N';
    }
    if (kind == 4) r = test::randomBases(rng, 10) + r.substr(10);
    if (kind == 5 && rng() % 2) r = revComp(r);
    reads.push_back(r);
  }
  // Two 40000-base exact copies, one reversed, must still be coded as perfect; they sit at indices
  // 3000 and 3001.
  reads.push_back(refAt(800000, 40000));
  reads.push_back(revComp(refAt(710000, 40000)));
  std::string far = refAt(900000, 120);
  far[3] = 'N';
  reads.push_back(far);
  std::vector<int> types;
  roundTrip(reads, &types);
  // Assumes the coding values run from 0 to 4.
  int seen[5] = {};
  for (int t : types) seen[t]++;
  for (int t = 0; t < 5; ++t) EXPECT_GT(seen[t], 0) << "type " << t;
  EXPECT_EQ(types[3000], kTypePerfect);
  EXPECT_EQ(types[3001], kTypePerfect);
}

// The two Ns are 40000 bases apart, more than a signed 16-bit entry can hold. The list therefore
// stores 10, then the escape entry 0x8000 standing for 32768, then the rest: 40000 − 32768 = 7232.
TEST_F(SequenceCodec, NListEscapesLongGaps) {
  std::string r = refAt(200000, 40100);
  r[10] = 'N';
  r[40010] = 'N';
  compactDNA rec;
  ASSERT_TRUE(placeRead(*fx_->index, r.data(), static_cast<int>(r.size()), ws_, rec, stats_));
  ASSERT_EQ(rec.packed_nb_elem_N, 3);
  EXPECT_EQ(rec.nList[0], 10);
  EXPECT_EQ(rec.nList[1], 0x8000);
  EXPECT_EQ(rec.nList[2], 40000 - 32768);
  roundTrip({r});
}

TEST_F(SequenceCodec, ExactStreamBytes) {
  // One short read gives a complete group of one, and the two reads differ only by an N in the
  // middle.
  EXPECT_EQ(roundTrip({"ACGTA"}), std::string("\x00\x80\x00\x80\x02\x1B\x00", 7));
  EXPECT_EQ(roundTrip({"ANC"}), std::string("\x00\x80\x80\x80\x01\x04\x10", 7));

  std::vector<std::unique_ptr<compactDNA>> recs;
  std::vector<compactDNA*> group;
  // Builds eight perfect forward records by hand at positions 1000, 1100, …, 1700, so no placement
  // is involved.
  for (int i = 0; i < 8; ++i) {
    recs.push_back(std::make_unique<compactDNA>());
    recs.back()->type = kTypePerfect;
    recs.back()->perfect = 1;
    recs.back()->strand = 1;
    recs.back()->position = 1000 + 100 * i;
    group.push_back(recs.back().get());
  }
  buffer_t stream;
  int32_t previous = 0;
  // Counts the reads whose position was stored as a short difference.
  uint64_t shortDeltas = 0;
  ASSERT_TRUE(appendSequenceGroup(group.data(), 8, stream, previous, &shortDeltas));
  // After a six-byte header, each of the seven later reads takes a two-byte entry for its
  // difference of 100 from the read before.
  std::string expected("\xFF\xFF\x00\xFF\xE8\x03", 6);
  for (int i = 0; i < 7; ++i) expected += std::string("\x64\x00", 2);
  EXPECT_EQ(bytesOf(stream), expected);
  // All eight differences, including the first one of 1000 from 0, fit the short form.
  EXPECT_EQ(shortDeltas, 8u);
  // A jump beyond 32767 stores the full position.
  recs[0]->position = 40000;
  // 40000 − 100 = 39900 is above 32767, so the first record must store its full position instead
  // of a difference.
  previous = 100;
  stream.reset();
  ASSERT_TRUE(appendSequenceGroup(group.data(), 1, stream, previous, nullptr));
  EXPECT_EQ(bytesOf(stream), std::string("\x80\x80\x00\x00\x40\x9C\x00\x00", 8));
}

// Builds a 1000-base random reference and decodes hand-made streams for one 10-base read. Each
// case breaks one range or length check, and the whole block must then fail.
TEST(SequenceStreamDecoder, OutOfRangeValuesFailTheBlock) {
  test::TempDir dir;
  std::mt19937 rng(4);
  const std::string bases = test::randomBases(rng, 1000);
  test::writeFile(dir.file("r.fa"), ">r\n" + bases + "\n");
  // Packs the FASTA into the binary reference file that refBin loads on the next line.
  FAreader packer(dir.file("r.fa"), true, dir.file("refbin"));
  refBin ref(dir.file("refbin"));
  ASSERT_EQ(ref.loadBin(false), refBin::kLoaded);
  // These lambdas copy the raw bytes of an integer in host byte order.
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto i16 = [](int16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  const std::string forward("\x00\x80\x00\x00", 4);
  const std::string perfectFwd("\x80\x80\x00\x00", 4);
  const std::string withN("\x00\x80\x80\x00", 4);
  struct Case {
    const char* what;
    std::string stream;
    bool ok;
  };
  // Position 990 with length 10 ends exactly at base 1000, so 990 is accepted and 991 is not;
  // clipped ends of 5 + 5 fill the read exactly, while 6 + 5 overrun it.
  const Case cases[] = {
      {"perfect inside", perfectFwd + i32(990), true},
      {"perfect past the end", perfectFwd + i32(991), false},
      {"perfect far beyond", perfectFwd + i32(0x7FFFFFF0), false},
      {"negative short difference", std::string("\x80\x80\x00\x80", 4) + i16(-5), false},
      {"negative position", perfectFwd + i32(-1), false},
      {"mismatch inside", forward + "\x0C" + i32(100) + "\x24", true},
      {"mismatch past the read", forward + "\x0C" + i32(100) + "\x28", false},
      {"fillers past the read", forward + "\x14" + i32(100) + "\xFC\x04", false},
      {"clipped ends fill the read", forward + std::string("\x00", 1) + i32(100) + "\x05\x05" + std::string(3, '\0'), true},
      {"clipped ends longer than the read", forward + std::string("\x00", 1) + i32(100) + "\x06\x05" + std::string(3, '\0'), false},
      {"clipped window past the reference", forward + std::string("\x00", 1) + i32(999) + "\x02\x02" + std::string(1, '\0'), false},
      {"4-bit code above N", forward + "\x01" + "\x01\x23\x45\x01\x50", false},
      {"4-bit codes", forward + "\x01" + "\x01\x23\x40\x01\x20", true},
      {"N list inside", withN + "\x02" + std::string(3, '\0') + "\x02" + i16(3) + i16(6), true},
      {"N list past the read", withN + "\x02" + std::string(3, '\0') + "\x02" + i16(3) + i16(7), false},
      {"N list escape past the read", withN + "\x02" + std::string(3, '\0') + "\x02" + i16(-32768) + i16(0), false},
      {"N list of 32 entries", withN + "\x02" + std::string(3, '\0') + "\x20" + std::string(64, '\0'), false},
      {"N list cut short", withN + "\x02" + std::string(3, '\0') + "\x02" + i16(3), false},
      {"group flags cut short", std::string("\x00\x80", 2), false},
      {"raw bases cut short", forward + "\x02" + std::string(2, '\0'), false},
  };
  for (const Case& c : cases) {
    buffer_t stream, out, scratch;
    ASSERT_TRUE(stream.write(c.stream.data(), c.stream.size()));
    // Every case decodes with a single read length of 10.
    EXPECT_EQ(decodeSequenceStream(stream, {10}, ref, out, scratch), c.ok) << c.what;
  }
}

// Twelve lengths, from 100 up to 40000, are encoded and then decoded with different counts and
// bounds.
TEST(ReadLengthList, BytesAndRoundTrip) {
  const std::vector<uint32_t> lengths = {100, 100, 100, 100, 100, 100, 100, 100, 151, 151, 150, 300, 40000};
  buffer_t out;
  ASSERT_TRUE(encodeReadLengths(lengths, out));
  const std::string firstGroup("\x7F\x80\x64", 3);
  const std::string lastGroup("\x40\xA0\x97\x96\x2C\x01\x00\x80\x40\x1C", 10);
  EXPECT_EQ(bytesOf(out), firstGroup + lastGroup);
  std::vector<uint32_t> back;
  // The decoder takes the expected count and an upper bound on any length, and fails if either is
  // not met.
  ASSERT_TRUE(decodeReadLengths(out, 13, 1 << 20, back));
  EXPECT_EQ(back, lengths);
  EXPECT_FALSE(decodeReadLengths(out, 13, 39999, back));  // above the caller's bound
  EXPECT_FALSE(decodeReadLengths(out, 14, 1 << 20, back));  // runs past the list
  // Dropping the last byte must make the same decode fail.
  out.len_filled -= 1;
  EXPECT_FALSE(decodeReadLengths(out, 13, 1 << 20, back));
}

// Nine flags are packed with the first one in the top bit: flags 1,0,0,0,0,0,0,1 give 0x81, and
// the ninth flag alone gives 0x80.
TEST(NFlagBits, PacksFirstReadInTopBit) {
  const uint8_t flags[] = {1, 0, 0, 0, 0, 0, 0, 1, 1};
  buffer_t out;
  packFlagBits(flags, 9, out);
  EXPECT_EQ(bytesOf(out), std::string("\x81\x80", 2));
  NFlagStream writer, reader;
  ASSERT_TRUE(writer.flags.write(flags, 9));
  ASSERT_TRUE(writer.pack());
  // Unpacking needs the flag count, since the packed form does not record it.
  ASSERT_TRUE(reader.unpack(writer.packed, 9));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reader.flags.buffer), 9), std::string(reinterpret_cast<const char*>(flags), 9));
  // Two packed bytes hold at most 16 flags, so asking for 17 must fail.
  EXPECT_FALSE(reader.unpack(writer.packed, 17));
}

}  // namespace
}  // namespace read_compression
