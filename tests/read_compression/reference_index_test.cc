/*
 * Tests the FASTA packer, the packed reference and the k-mer index built on it. FAreader turns
 * plain or gzip FASTA into a refbin file, and refBin loads that unpacked, mapped or from shared
 * buffers and serves windows of letters. indexRef samples 22-mers by hash, leaves out those seen
 * more than 40 times and keeps positions in a hashCM1 table, saved as an image with a 48-byte
 * header. The tests recount the index's expected contents from the fixture's bases, check the
 * saved header field by field, read the older header layout and require each damaged image to be
 * refused. globalContext::kmer_size is process-wide, and image loads change it.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "read_compression/src/far.h"
#include "read_compression/src/globalContext.h"
#include "read_compression/src/hashCM1.h"
#include "read_compression/src/index.h"
#include "tests/read_compression/reference_fixture.h"
#include "tests/read_compression/test_util.h"

namespace read_compression {
namespace {

using test::ReferenceFixture;
using test::TempDir;

TEST(FastaPacker, PacksBasesTwoBitsEachAcrossLinesAndRecords) {
  struct Case {
    std::string fasta;
    std::string packed;
    std::string unpacked;
  };
  // Lower case packs like upper case and records join with no gap. N and n unpack as T and R as A,
  // blank lines vanish, and short input is padded with A to a multiple of four letters.
  const Case cases[] = {
      {">r\nACGTA\n", std::string("\x1B\x00", 2), "ACGTAAAA"},
      {">r\nacgta\n", std::string("\x1B\x00", 2), "ACGTAAAA"},
      {">one\nAC\n>two\nGT\n", "\x1B", "ACGT"},
      {">r\nNRnC\n\n", "\xCD", "TATC"},
      {">r\r\nAC\r\nGT", "\x12\xC0", "ACAGTAAA"},  // carriage returns pack as A
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::writeFile(dir.file("in.fa"), c.fasta);
    FAreader packer(dir.file("in.fa"), true, dir.file("refbin"));
    ASSERT_TRUE(packer.ok()) << c.fasta;
    const std::string bytes = test::readFile(dir.file("refbin"));
    EXPECT_EQ(bytes, c.packed) << c.fasta;
    refBin unpackedRef(dir.file("refbin"));
    ASSERT_EQ(unpackedRef.loadBin(true), refBin::kLoaded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(unpackedRef.dna.buffer), unpackedRef.dna.len_filled), c.unpacked);
    // identity is XXH64 of the packed file bytes with seed 0, and the mapped load reports the same
    // value.
    EXPECT_EQ(unpackedRef.identity, XXH64(bytes.data(), bytes.size(), 0));
    refBin mappedRef(dir.file("refbin"));
    ASSERT_EQ(mappedRef.loadBin(false), refBin::kLoaded);
    EXPECT_EQ(mappedRef.identity, unpackedRef.identity);
    buffer_t scratch;
    uint64_t available = 0;
    // window gives at most the 100 letters asked for from position 1, cut at the reference end,
    // and sets available to their count.
    const char* w = mappedRef.window(1, 100, scratch, available);
    EXPECT_EQ(std::string(w, available), c.unpacked.substr(1)) << c.fasta;
  }
}

TEST(FastaPacker, GzipInputAndMissingInput) {
  TempDir dir;
  test::writeFile(dir.file("in.fa.gz"), test::gzipString(">r\nACGTA\n"));
  FAreader packer(dir.file("in.fa.gz"), true, dir.file("refbin"));
  ASSERT_TRUE(packer.ok());
  EXPECT_EQ(test::readFile(dir.file("refbin")), std::string("\x1B\x00", 2));
  testing::internal::CaptureStderr();
  FAreader missing(dir.file("absent.fa"), true, dir.file("refbin2"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading fasta file " + dir.file("absent.fa") + "\n");
  EXPECT_FALSE(missing.ok());
}

TEST(PackedReference, SharedCopiesServeTheSameWindows) {
  TempDir dir;
  std::mt19937 rng(6);
  const std::string bases = test::randomBases(rng, 1003);
  test::writeFile(dir.file("r.fa"), ">r\n" + bases + "\n");
  FAreader packer(dir.file("r.fa"), true, dir.file("refbin"));
  const std::string packed = test::readFile(dir.file("refbin"));
  std::string letters(4 * packed.size(), '\0');
  // 1,003 bases pack into 251 bytes, which unpack to 1,004 letters: the input plus one padding A.
  unpackReference(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), letters.data());
  EXPECT_EQ(letters, bases + "A");
  SharedReference shared;
  shared.packed = reinterpret_cast<const uint8_t*>(packed.data());
  shared.packedSize = packed.size();
  shared.letters = letters.data();
  shared.letterCount = letters.size();
  shared.identity = 77;
  // Both modes serve windows from the shared buffers and keep the given identity, 77. At 1,003 the
  // window holds only the padding A.
  for (bool unpack : {false, true}) {
    refBin ref("refbin");
    ASSERT_TRUE(ref.loadShared(shared, unpack));
    EXPECT_EQ(ref.unpacked, unpack);
    EXPECT_EQ(ref.identity, 77u);
    EXPECT_EQ(ref.length(), 1004u);
    buffer_t scratch;
    for (uint64_t p : {0u, 1u, 5u, 998u, 1003u}) {
      uint64_t available = 0;
      const char* w = ref.window(p, 9, scratch, available);
      EXPECT_EQ(std::string(w, available), letters.substr(p, 9)) << p;
    }
  }
  // A default SharedReference, with no buffers set, is refused.
  SharedReference none;
  refBin ref("refbin");
  EXPECT_FALSE(ref.loadShared(none, true));
}

TEST(PackedReference, EmptyAndMissingFiles) {
  TempDir dir;
  test::writeFile(dir.file("refbin"), "");
  refBin unpackedRef(dir.file("refbin"));
  EXPECT_EQ(unpackedRef.loadBin(true), refBin::kLoaded);
  // An empty file loads unpacked with length 0, while mapping the same file fails.
  EXPECT_EQ(unpackedRef.length(), 0u);
  EXPECT_EQ(unpackedRef.identity, XXH64("", 0, 0));
  refBin mappedRef(dir.file("refbin"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(mappedRef.loadBin(false), refBin::kMapFailed);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mmap failed"), std::string::npos);
  refBin missing(dir.file("no_such_refbin"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(missing.loadBin(false), refBin::kNotFound);
  testing::internal::GetCapturedStderr();
}

TEST(KmerIndex, FixtureIndexFindsSampledKmersAndSavesItsHeader) {
  ReferenceFixture fx;
  const std::string& b = fx.bases;
  std::map<uint64_t, std::pair<int, uint32_t>> seen;  // k-mer -> (count, first position)
  // Recounts the sampling from the bases: positions from 1 onward, keeping each k-mer whose hash1
  // under kIndexSamplingMask is zero, with its count and first position.
  for (size_t p = 1; p + 22 <= b.size(); ++p) {
    const uint64_t v = test::kmerValue(b, p);
    if ((hash1(v) & kIndexSamplingMask) != 0) continue;
    auto [it, fresh] = seen.try_emplace(v, 0, static_cast<uint32_t>(p));
    it->second.first++;
  }
  uint64_t kept = 0, unique = 0, otherPosition = 0;
  for (const auto& [kmer, info] : seen) {
    // K-mers seen at most 40 times are the kept ones, and their total must match indexedPositions.
    if (info.first <= 40) ++kept;
    if (info.first == 1) {
      ++unique;
      uint32_t pos = 0;
      ASSERT_TRUE(fx.index->getKmerInfoM1(kmer, &pos));
      // Keys are not stored: two keys sharing a probe chain and a tag share
      // a cell, which is rare in a table this empty.
      otherPosition += pos != info.second;
    }
  }
  EXPECT_GT(unique, 100000u);
  // Fewer than 1 in 200 unique k-mers may come back with another position.
  EXPECT_LT(otherPosition * 200, unique);
  EXPECT_EQ(fx.index->indexedPositions(), kept);
  // The k-mer repeated 45 times is left out.
  EXPECT_EQ(seen[test::kmerValue(fx.repeated, 0)].first, test::kRepeatCount);
  uint32_t pos = 0;
  const bool found = fx.index->getKmerInfoM1(test::kmerValue(fx.repeated, 0), &pos);
  // The repeated k-mer occurs 45 times, above 40. A lookup may still hit another k-mer's cell, but
  // the position it returns must not hold this k-mer.
  EXPECT_TRUE(!found || b.compare(pos, 22, fx.repeated) != 0);

  std::ostringstream out;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fx.index->save(out));
  testing::internal::GetCapturedStdout();
  const std::string image = out.str();
  // 48 header bytes plus 5 per cell. Offset 2 holds the version, 8 the k-mer size, 20 the
  // capacity, 28 the mask (capacity minus one), 36 the cell size and 40 the kept count.
  ASSERT_EQ(image.size(), 48 + 5 * test::kFixtureTableCells);
  auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, image.data() + at, 2); return v; };
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, image.data() + at, 4); return v; };
  auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, image.data() + at, 8); return v; };
  EXPECT_EQ(image.substr(0, 2), "\x11\x35");
  EXPECT_EQ(u16(2), 2);
  EXPECT_EQ(u32(4), 0u);
  EXPECT_EQ(u32(8), 22u);
  EXPECT_EQ(u32(12), 7u);
  EXPECT_EQ(u32(16), 40u);
  EXPECT_EQ(u64(20), test::kFixtureTableCells);
  EXPECT_EQ(u64(28), test::kFixtureTableCells - 1);
  EXPECT_EQ(u32(36), 5u);
  EXPECT_EQ(u64(40), kept);

  // Attached from its image, the index answers like the built one.
  indexRef attached(fx.ref.get());
  // load_data reads a memory image and load reads a stream; both must give each sampled k-mer the
  // same answer and position as the built index.
  ASSERT_TRUE(attached.load_data(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
  std::istringstream in(image);
  indexRef streamed(fx.ref.get());
  ASSERT_TRUE(streamed.load(in));
  for (const auto& [kmer, info] : seen) {
    uint32_t a = 0, s = 0, o = 0;
    const bool builtFound = fx.index->getKmerInfoM1(kmer, &o);
    ASSERT_EQ(attached.getKmerInfoM1(kmer, &a), builtFound);
    ASSERT_EQ(streamed.getKmerInfoM1(kmer, &s), builtFound);
    ASSERT_EQ(a, o);
    ASSERT_EQ(s, o);
  }
}

// A reference holding one sampled k-mer at position 0 and another `repeats`
// times further on.
std::string repeatReference(const std::string& first, const std::string& repeated, int repeats) {
  // Copies start at 500 and lie 3,000 apart, so even 41 of them end near 120,522, well inside
  // 200,000 bases.
  std::mt19937 rng(99);
  std::string b = test::randomBases(rng, 200000);
  b.replace(0, 22, first);
  for (int r = 0; r < repeats; ++r) b.replace(500 + r * 3000, 22, repeated);
  return b;
}

TEST(KmerIndex, RepeatLimitAndPositionZero) {
  const std::string first = test::sampledKmer(1);
  const std::string repeated = test::sampledKmer(2);
  // With 40 copies the first one, at 500, is indexed; with 41 the limit is passed and 500 no
  // longer comes back. In both builds position 0 is never returned.
  for (int repeats : {40, 41}) {
    TempDir dir;
    test::writeFile(dir.file("r.fa"), ">r\n" + repeatReference(first, repeated, repeats) + "\n");
    FAreader packer(dir.file("r.fa"), true, dir.file("refbin"));
    ASSERT_TRUE(packer.ok());
    refBin ref(dir.file("refbin"));
    ASSERT_EQ(ref.loadBin(true), refBin::kLoaded);
    indexRef index(&ref);
    ASSERT_TRUE(index.processRefBin(1 << 18, false));
    uint32_t pos = 0;
    const bool found = index.getKmerInfoM1(test::kmerValue(repeated, 0), &pos);
    if (repeats == 40) {
      EXPECT_TRUE(found);
      EXPECT_EQ(pos, 500u);
    } else {
      EXPECT_TRUE(!found || pos != 500u);
    }
    EXPECT_FALSE(index.getKmerInfoM1(test::kmerValue(first, 0), &pos) && pos == 0);
  }
}

TEST(KmerIndex, ShortReferenceGivesEmptyTable) {
  TempDir dir;
  // 18 bases are fewer than one 22-mer, so nothing is indexed.
  test::writeFile(dir.file("r.fa"), ">r\nACGTACGTACGTACGTAC\n");
  FAreader packer(dir.file("r.fa"), true, dir.file("refbin"));
  refBin ref(dir.file("refbin"));
  ASSERT_EQ(ref.loadBin(true), refBin::kLoaded);
  indexRef index(&ref);
  ASSERT_TRUE(index.processRefBin(1024, false));
  EXPECT_EQ(index.indexedPositions(), 0u);
  EXPECT_EQ(index.table()->keyCount(), 0u);
}

TEST(KmerIndex, FullTableAndWrappingProbeChain) {
  // Four cells take four keys, so later keys must wrap past the table end to find free cells, and
  // a fifth key has none.
  hashCM1 table(4);
  for (uint32_t key = 1; key <= 4; ++key) ASSERT_TRUE(table.insert(key * 1000003u, key));
  for (uint32_t key = 1; key <= 4; ++key) {
    uint32_t v = 0;
    ASSERT_TRUE(table.get(key * 1000003u, &v));
    EXPECT_EQ(v, key);
  }
  EXPECT_FALSE(table.insert(77777777u, 9));
}

std::string savedTable(uint64_t capacity, uint64_t key, uint32_t value) {
  hashCM1 table(capacity);
  EXPECT_TRUE(table.insert(key, value));
  std::ostringstream out;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(table.save(out));
  testing::internal::GetCapturedStdout();
  return out.str();
}

TEST(KmerIndex, OlderLayoutIsReadWithKmerSize16) {
  // The older header starts directly with capacity, mask, cell size and key count, at 0, 8, 16 and
  // 20, with cells from 28; they are copied from offsets 20, 28, 36, 40 and 48 of a current image.
  const std::string current = savedTable(16, 123456789, 4242);
  std::string old(28, '\0');
  std::memcpy(&old[0], current.data() + 20, 8);   // capacity
  std::memcpy(&old[8], current.data() + 28, 8);   // mask
  std::memcpy(&old[16], current.data() + 36, 4);  // cell size
  std::memcpy(&old[20], current.data() + 40, 8);  // key count
  old += current.substr(48);
  hashCM1 table(2);
  // Loading the older image sets the process-wide kmer_size to 16, and loading a current image
  // puts it back to 22.
  ASSERT_TRUE(table.load_data(reinterpret_cast<const uint8_t*>(old.data()), old.size()));
  EXPECT_EQ(globalContext::kmer_size, 16);
  uint32_t v = 0;
  EXPECT_TRUE(table.get(123456789, &v));
  EXPECT_EQ(v, 4242u);
  std::istringstream in(old);
  hashCM1 streamed(2);
  ASSERT_TRUE(streamed.load(in));
  EXPECT_TRUE(streamed.get(123456789, &v));
  ASSERT_TRUE(table.load_data(reinterpret_cast<const uint8_t*>(current.data()), current.size()));
  EXPECT_EQ(globalContext::kmer_size, 22);
}

TEST(KmerIndex, DamagedImagesAreRefused) {
  const std::string good = savedTable(64, 5, 6);
  auto patched = [&](size_t at, uint64_t value, int width) {
    std::string s = good;
    std::memcpy(&s[at], &value, width);
    return s;
  };
  struct Case {
    const char* what;
    std::string image;
  };
  // Each case corrupts one field or the length of a valid 64-cell image: 48 is not a power of two,
  // 128 cells need more bytes than the file holds, and 30 bytes is short of the 48-byte header.
  const Case cases[] = {
      {"version", patched(2, 3, 2)},
      {"mask", patched(28, 31, 8)},
      {"capacity not a power of two", patched(20, 48, 8)},
      {"capacity beyond the file", patched(20, 128, 8)},
      {"cell size", patched(36, 4, 4)},
      {"k-mer size", patched(8, 40, 4)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"header only", good.substr(0, 30)},
      {"old layout with a huge capacity", patched(0, 0xFFFF, 2)},
  };
  TempDir dir;
  int n = 0;
  // A refused image must fail through load_data, the stream load and openIndexImage, the last
  // giving one fixed message. The table must then find no key.
  for (const Case& c : cases) {
    hashCM1 table(2);
    EXPECT_FALSE(table.load_data(reinterpret_cast<const uint8_t*>(c.image.data()), c.image.size())) << c.what;
    uint32_t v;
    EXPECT_FALSE(table.get(5, &v)) << c.what;
    std::istringstream in(c.image);
    EXPECT_FALSE(table.load(in)) << c.what;
    const std::string path = dir.file("idx" + std::to_string(n++));
    test::writeFile(path, c.image);
    MappedFile image;
    indexRef index(nullptr);
    const mirel_return_status_t st = openIndexImage(path, image, index);
    EXPECT_EQ(st.message, "Cannot open mirel index\n") << c.what;
  }
  MappedFile image;
  indexRef index(nullptr);
  EXPECT_EQ(openIndexImage(dir.file("missing"), image, index).message, "Cannot open mirel index\n");
  // Puts the process-wide k-mer size back to 22, the value the other tests expect.
  globalContext::kmer_size = 22;
}

}  // namespace
}  // namespace read_compression
