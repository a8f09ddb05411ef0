// The Smith-Waterman job and result records: sizes, reading, writing,
// appending without growing the buffer, base decoding and the failures of
// records that are cut or foreign.
#include <cstdlib>
#include <cstring>

#include "veva/ipdriver/veva_ipdriver_vintrak.h"
#include "veva/veva_test_support.h"

namespace {

using veva::VintrakDriver;
using veva_test::ExpectVevaError;

// Source path passed to ExpectVevaError together with each expected message tail, for the failures
// raised by the Vintrak driver.
const std::string kVintrakFile = "src/host/veva/veva_ipdriver/veva_ipdriver_vintrak";

// Copies the words byte for byte in host order, four bytes per word, so the seven-word Job()
// becomes a 28-byte buffer.
std::vector<uint8_t> Words(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// Reads four bytes at byte offset `at` in host order; there is no bound check, so `at + 4` must
// not pass the string's size.
uint32_t WordAt(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A job of L1 = 5 bases ("ACGTN") and L2 = 9 bases ("AAAAAAAAC").
std::vector<uint32_t> Job(uint32_t secondMarks = 0xE0000000u) {
  // Seven words: the first sub-record's marks with L1 = 5, the job id, and one word holding the
  // five 4-bit bases. Then the second sub-record at byte 12, with its marks and L2 = 9, one
  // further word, and two base words (eight zero nibbles, then 1). Only `secondMarks` varies
  // between tests.
  return {0xA0000000u | 5, 0x1234, 0x43210, secondMarks | 9, 0xFFFFFFFF, 0x00000000, 0x1};
}

TEST(SmwJobs, SizeReadAndWrite) {
  std::vector<uint8_t> job = Words(Job());
  const auto len = static_cast<uint32_t>(job.size());
  EXPECT_EQ(VintrakDriver::DoGetSmwJobSize(job.data(), len), 28u);
  // One byte short of the 28 the job needs gives size 0, not a partial size.
  EXPECT_EQ(VintrakDriver::DoGetSmwJobSize(job.data(), 27), 0u);
  EXPECT_EQ(VintrakDriver::DoGetSmwJobSize(job.data(), 23), 0u);

  uint32_t jobId = 0;
  const uint8_t* second = nullptr;
  std::string a, b;
  // The read answers the bytes it consumed, points `second` at the second sub-record's first word
  // and decodes both sequences.
  EXPECT_EQ(VintrakDriver::DoReadSmwJob(job.data(), len, jobId, second, a, b), 28u);
  EXPECT_EQ(jobId, 0x1234u);
  EXPECT_EQ(second, job.data() + 12);
  EXPECT_EQ(a, "ACGTN");
  EXPECT_EQ(b, "AAAAAAAAC");

  // The job id goes into bytes 4..7 in host order; 12 bytes are enough, because only the first
  // sub-record is touched.
  EXPECT_TRUE(VintrakDriver::DoWriteSmwJob(job.data(), 12, 0xBEEF));
  EXPECT_EQ(job[4], 0xEF);
  EXPECT_EQ(job[5], 0xBE);
  // An 11-byte buffer is refused, and byte 4 keeps the 0xEF written before.
  EXPECT_FALSE(VintrakDriver::DoWriteSmwJob(job.data(), 11, 1));
  EXPECT_EQ(job[4], 0xEF);

  // An empty first sequence still takes the fixed part.
  std::vector<uint8_t> empty = Words({0xA0000000u, 7, 0xE0000000u | 1, 0, 0x3, 0});
  // 20 = two fixed words with no base word for L1 = 0, the second header's two words, and one base
  // word for the single T; the sixth word lies outside the job.
  EXPECT_EQ(VintrakDriver::DoGetSmwJobSize(empty.data(), 24), 20u);
  EXPECT_EQ(VintrakDriver::DoReadSmwJob(empty.data(), 24, jobId, second, a, b), 20u);
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "T");
}

TEST(SmwJobs, WrongMarksReadAsNoJob) {
  // Only 0xE0000000, the default of Job(), is accepted on the second sub-record; the first
  // sub-record's own marks, 0x6 and no marks all read as no job.
  for (uint32_t marks : {0xA0000000u, 0x60000000u, 0x00000000u}) {
    std::vector<uint8_t> job = Words(Job(marks));
    uint32_t jobId = 0;
    const uint8_t* second = nullptr;
    std::string a, b;
    EXPECT_EQ(VintrakDriver::DoReadSmwJob(job.data(), 28, jobId, second, a, b), 0u) << std::hex << marks;
    // The second sub-record is found before the marks are looked at.
    EXPECT_EQ(second, job.data() + 12);
    // The job id is left unwritten when the marks are refused.
    EXPECT_EQ(jobId, 0u);
  }
}

TEST(SmwResults, AppendPacksOpcodesAndReadsThemBack) {
  std::string out;
  // DoAppendSmwResult never reallocates (see AppendNeverGrowsTheBuffer), so the capacity for both
  // records is reserved first: 32 + 64 = 96 bytes.
  out.reserve(96);
  const uint32_t odd[] = {1, 2, 3};
  ASSERT_TRUE(VintrakDriver::DoAppendSmwResult(0x77, 0xABCDE, odd, 3, out));
  ASSERT_EQ(out.size(), 32u);
  // The header word carries the marks in its top bits and the record size, 0x20 = 32, in its low
  // bits.
  EXPECT_EQ(WordAt(out, 0), 0xA0000020u);
  EXPECT_EQ(WordAt(out, 4), 0u);
  EXPECT_EQ(WordAt(out, 16), 0x77u);
  // The value word keeps the value in its low bits and the opcode count from bit 21 up.
  EXPECT_EQ(WordAt(out, 20), 0xABCDEu | (3u << 21));
  // Opcodes are packed two per word, low half first. With an odd count, a zero fills the first
  // half, so {1,2,3} becomes 0x00010000, 0x00030002.
  EXPECT_EQ(WordAt(out, 24), 0x00010000u);
  EXPECT_EQ(WordAt(out, 28), 0x00030002u);

  const uint32_t even[] = {0xFFFF, 4, 5, 6, 7, 8};
  ASSERT_TRUE(VintrakDriver::DoAppendSmwResult(0x78, 1, even, 6, out));
  EXPECT_EQ(out.size(), 96u);
  // An even count needs no pad: 0xFFFF takes the low half of word 6, and 4 the high half.
  EXPECT_EQ(WordAt(out, 32 + 24), 0x0004FFFFu);

  auto* p = reinterpret_cast<const uint8_t*>(out.data());
  uint32_t remaining = static_cast<uint32_t>(out.size());
  int value = 0;
  uint32_t n = 0;
  uint32_t* ops = nullptr;
  // The read advances past one record, subtracts its size from `remaining` (96 - 32 = 64), drops
  // the pad, and hands back the opcodes in a malloc'd array that the caller frees.
  p = VintrakDriver::DoReadSmwResultData(p, remaining, value, n, ops);
  EXPECT_EQ(value, 0xABCDE);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::vector<uint32_t>(ops, ops + 3), (std::vector<uint32_t>{1, 2, 3}));
  std::free(ops);
  EXPECT_EQ(remaining, 64u);
  p = VintrakDriver::DoReadSmwResultData(p, remaining, value, n, ops);
  ASSERT_EQ(n, 6u);
  EXPECT_EQ(std::vector<uint32_t>(ops, ops + 6), (std::vector<uint32_t>{0xFFFF, 4, 5, 6, 7, 8}));
  std::free(ops);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(p, reinterpret_cast<const uint8_t*>(out.data()) + 96);
}

TEST(SmwResults, SizesByOpcodeCount) {
  struct Case {
    uint32_t n;
    uint32_t size;
  };
  // Records grow in 32-byte steps. The first step holds 4 opcodes and each further step 16: 5 →
  // 64, 20 → 64, 21 → 96, 37 → 128.
  for (const Case& c : std::vector<Case>{{0, 32}, {4, 32}, {5, 64}, {20, 64}, {21, 96}, {36, 96}, {37, 128}}) {
    EXPECT_EQ(VintrakDriver::SmwResultSize(c.n), c.size) << c.n;
  }
}

TEST(SmwResults, AppendNeverGrowsTheBuffer) {
  const uint32_t ops[] = {1, 2, 3, 4, 5};   // a 64-byte record
  std::string exact;
  exact.reserve(64);
  // reserve may give more than 64, so the fill is computed from capacity() to leave exactly 64
  // spare bytes.
  exact.assign(exact.capacity() - 64, 'x');
  const size_t before = exact.size();
  const char* storage = exact.data();
  EXPECT_TRUE(VintrakDriver::DoAppendSmwResult(1, 0, ops, 5, exact));
  EXPECT_EQ(exact.size(), before + 64);
  // An unchanged data pointer shows that no reallocation took place.
  EXPECT_EQ(exact.data(), storage);

  std::string tight;
  tight.reserve(64);
  // This leaves 63 spare bytes, one short of the record, so the append must be refused.
  tight.assign(tight.capacity() - 63, 'x');
  const std::string copy = tight;
  EXPECT_FALSE(VintrakDriver::DoAppendSmwResult(1, 0, ops, 5, tight));
  // A refused append leaves the string byte for byte as it was.
  EXPECT_EQ(tight, copy);
}

TEST(SmwResults, OpcodesWiderThan16BitsFail) {
  struct Case {
    std::vector<uint32_t> ops;
    std::string tail;
  };
  // The expected tails name the checked slot: a lone opcode in the first case, then the first and
  // the second of a pair.
  const std::vector<Case> cases = {
      {{0x10000}, "w <= 0xffffUL -- Invalid parasail opcode (1) 65536"},
      {{0x12345, 1}, "a <= 0xffffUL -- Invalid parasail opcode (2) 74565"},
      {{1, 0xFFFFFFFF}, "b <= 0xffffUL -- Invalid parasail opcode (3) 4294967295"},
  };
  for (const Case& c : cases) {
    std::string out;
    out.reserve(64);
    ExpectVevaError(
        [&] { (void)VintrakDriver::DoAppendSmwResult(1, 0, c.ops.data(), static_cast<uint32_t>(c.ops.size()), out); },
        kVintrakFile, c.tail);
  }
}

TEST(SmwResults, HeaderLevelsAndEndOfList) {
  std::string out;
  out.reserve(96);
  // Zero opcodes with a null array still give a 32-byte record.
  ASSERT_TRUE(VintrakDriver::DoAppendSmwResult(0x55, 0, nullptr, 0, out));
  auto* rec = reinterpret_cast<uint8_t*>(out.data());
  // The subcode keeps three bits of 0xD, i.e. 5. The levels written as 255 and 128 read back as
  // 100 and 50.
  ASSERT_TRUE(VintrakDriver::DoWriteSmwResult(rec, 28, 0x66, 0xD, 255, 128));
  // Bytes 8, 10, 12 and 14 start the four 16-bit fields a0..a3; only their low bytes are set here,
  // so the fields read back as 1..4 in host order.
  rec[8] = 1;
  rec[10] = 2;
  rec[12] = 3;
  rec[14] = 4;
  uint32_t jobId, subcode, l0, l1;
  uint16_t a0, a1, a2, a3;
  ASSERT_TRUE(VintrakDriver::DoReadSmwResultHeader(rec, 32, jobId, subcode, l0, l1, a0, a1, a2, a3));
  EXPECT_EQ(jobId, 0x66u);
  EXPECT_EQ(subcode, 5u);   // three bits of 0xD
  EXPECT_EQ(l0, 100u);
  EXPECT_EQ(l1, 50u);
  EXPECT_EQ(std::vector<int>({a0, a1, a2, a3}), std::vector<int>({1, 2, 3, 4}));
  // The subcode shows up in bits 16..18 of the header word, beside the size 0x20.
  EXPECT_EQ(WordAt(out, 0), 0xA0050020u);
  // Reading the size needs 28 bytes of buffer, one byte fewer gives 0, and writing the header with
  // 27 bytes is likewise refused.
  EXPECT_EQ(VintrakDriver::DoGetSmwResultSize(rec, 28), 32u);
  EXPECT_EQ(VintrakDriver::DoGetSmwResultSize(rec, 27), 0u);
  EXPECT_FALSE(VintrakDriver::DoWriteSmwResult(rec, 27, 1, 1, 1, 1));

  // No bytes left, an all-zero header and a buffer too small for a header each read as false
  // rather than raising.
  EXPECT_FALSE(VintrakDriver::DoReadSmwResultHeader(rec, 0, jobId, subcode, l0, l1, a0, a1, a2, a3));
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_FALSE(VintrakDriver::DoReadSmwResultHeader(zeros.data(), 32, jobId, subcode, l0, l1, a0, a1, a2, a3));
  EXPECT_FALSE(VintrakDriver::DoReadSmwResultHeader(zeros.data(), 8, jobId, subcode, l0, l1, a0, a1, a2, a3));

  // Top marks of 0x9 are neither a result nor the end of the list; the error prints the job id
  // 0xABC in hex.
  std::vector<uint8_t> foreign = Words({0x90000000u, 0, 0, 0, 0xABC, 0, 0, 0});
  ExpectVevaError(
      [&] { (void)VintrakDriver::DoReadSmwResultHeader(foreign.data(), 32, jobId, subcode, l0, l1, a0, a1, a2, a3); },
      kVintrakFile, " -- Invalid SMW result, jobid=abc");
}

TEST(SmwResults, ACutRecordIsDumpedAndRaises) {
  std::string out;
  out.reserve(64);
  const uint32_t ops[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(VintrakDriver::DoAppendSmwResult(0x1F, 0, ops, 5, out));
  uint32_t jobId, subcode, l0, l1;
  uint16_t a0, a1, a2, a3;
  // The record's header claims 64 bytes but only 36 are given. The dump prints the 9 words that
  // fit, eight per line; the value word 00a00000 is the count 5 shifted to bit 21.
  const std::string printed = ExpectVevaError(
      [&] {
        (void)VintrakDriver::DoReadSmwResultHeader(reinterpret_cast<const uint8_t*>(out.data()), 36, jobId, subcode,
                                                   l0, l1, a0, a1, a2, a3);
      },
      kVintrakFile, " -- false -- ");
  EXPECT_EQ(printed,
            "## SMW result found across page, buffer size=36, jobid=0x1f, num opcodes=5, result size=64B\n"
            "> a0000040 00000000 00000000 00000000 0000001f 00a00000 00010000 00030002\n"
            "> 00050004\n");
  // A whole line of eight words is followed by an empty one.
  const std::string eight = ExpectVevaError(
      [&] {
        (void)VintrakDriver::DoReadSmwResultHeader(reinterpret_cast<const uint8_t*>(out.data()), 32, jobId, subcode,
                                                   l0, l1, a0, a1, a2, a3);
      },
      kVintrakFile, " -- false -- ");
  // With exactly 32 bytes the dump ends on a full line, so a line holding only ">" follows it.
  EXPECT_THAT(eight, testing::EndsWith(" 00030002\n>\n"));
}

TEST(SmwBases, DecodesAndRefusesInvalidCodes) {
  std::string text;
  const std::vector<uint8_t> five = Words({0x43210});
  // Codes are 4 bits each, low nibble first, with 0..4 mapping to A, C, G, T, N; the last argument
  // is the reference id quoted in errors.
  VintrakDriver::SeqBinToAscii(five.data(), 5, text, 1);
  EXPECT_EQ(text, "ACGTN");
  const std::vector<uint8_t> nine = Words({0x01234321, 0x2});
  // The output string is replaced, not appended to: nibbles 1,2,3,4,3,2,1,0 of the first word give
  // CGTNTGCA, and the second word adds G.
  VintrakDriver::SeqBinToAscii(nine.data(), 9, text, 1);
  EXPECT_EQ(text, "CGTNTGCAG");

  struct Case {
    std::vector<uint32_t> words;
    uint32_t count;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{0x00005000}, 8, "basei < NUMBASES -- Invalid base#3 5 for refid=300"},
      {{0xF0000000}, 8, "basei < NUMBASES -- Invalid base#7 15 for refid=300"},
      {{0, 0x70}, 3, "basei < NUMBASES -- Invalid base#i 7 for refid=12c"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> packed = Words(c.words);
    // Two-word cases decode 8 + count bases, so the third case reads 11 codes and finds the 7 at
    // index 9, in the second nibble of the second word.
    const uint32_t count = c.words.size() == 2 ? 8 + c.count : c.count;
    ExpectVevaError([&] { VintrakDriver::SeqBinToAscii(packed.data(), count, text, 300); }, kVintrakFile, c.tail);
  }
}

}  // namespace
