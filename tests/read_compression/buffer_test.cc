// Byte buffer growth and the block codecs: zstd, FSE (older files) and gzip.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "read_compression/fse_test_encoder.h"
#include "read_compression/src/common_types.h"
#include "read_compression/src/internal/fse_decoder.h"
#include "read_compression/test_util.h"

namespace read_compression {
namespace {

// Copies only the first len_filled bytes, so spare capacity past the fill never takes part in a
// comparison.
std::string contentOf(const buffer_t& b) { return std::string(reinterpret_cast<const char*>(b.buffer), b.len_filled); }

buffer_t bufferWith(const std::string& s) {
  // Starts at 16 bytes and lets write grow it; EXPECT_TRUE is used because gtest's ASSERT_* macros
  // only work in functions returning void.
  buffer_t b(16);
  EXPECT_TRUE(b.write(s.data(), s.size()));
  return b;
}

// The cases pin down one rule: a request that fits in the spare room leaves the capacity alone,
// otherwise the capacity becomes the larger of 1.5 times the old capacity and filled + request.
// For example, 1000 filled + 5000 needs 6000, above 1500, so 6000 wins; 10 filled + 1 needs 11,
// below 15, so 15 wins; 10 + 990 equals 1000 exactly and fits.
TEST(BufferGrowth, CapacityFollowsTheGrowthRule) {
  struct Case {
    uint64_t capacity, filled, request, expected;
  } cases[] = {
      {1000, 1000, 1, 1500},   // x1.5
      {0, 0, 7, 7},            // empty jumps to the need
      {1000, 1000, 5000, 6000},  // need above 1.5x wins
      {1000, 10, 990, 1000},   // fits: unchanged
      {10, 10, 1, 15},
  };
  for (const Case& c : cases) {
    buffer_t b(c.capacity);
    // Setting the fill directly makes the buffer look full without writing any bytes.
    b.len_filled = c.filled;
    ASSERT_TRUE(b.request_raw_data_space(c.request));
    EXPECT_EQ(b.max_capacity, c.expected) << c.capacity << "+" << c.request;
    // Growing must keep the filled length, so existing content stays in place.
    EXPECT_EQ(b.len_filled, c.filled);
  }
}

TEST(BufferGrowth, WriteAppendsAndZeroLengthIsNoOp) {
  // A 4-byte start forces the first 6-byte write to grow the buffer.
  buffer_t b(4);
  ASSERT_TRUE(b.write("abcdef", 6));
  ASSERT_TRUE(b.write("gh", 2));
  // The capacity is recorded so the zero-length write below can be checked to allocate nothing.
  const uint64_t capacity = b.max_capacity;
  ASSERT_TRUE(b.write("zz", 0));
  EXPECT_EQ(contentOf(b), "abcdefgh");
  EXPECT_EQ(b.max_capacity, capacity);
}

TEST(BufferGrowth, FailuresAreReportedNotIgnored) {
  buffer_t b(8);
  ASSERT_TRUE(b.write("12345678", 8));
  // An impossible size and a size that overflows are refused; content stays.
  EXPECT_FALSE(b.request_raw_data_space(uint64_t{1} << 62));
  // All bits set, added to the 8 filled bytes, would wrap around uint64_t to a small number; the
  // request must still be refused.
  EXPECT_FALSE(b.request_raw_data_space(~uint64_t{0}));
  EXPECT_EQ(contentOf(b), "12345678");
  // A borrowed view shares the bytes but never grows (and never frees).
  buffer_t view = buffer_t::borrow(b);
  EXPECT_TRUE(view.isBorrowed());
  EXPECT_EQ(contentOf(view), "12345678");
  // The view is full at 8 of 8 bytes, so even one byte needs growth, which a borrowed view
  // refuses.
  EXPECT_FALSE(view.write("x", 1));
}

// Each test gets fresh zstd compression and decompression contexts, freed in TearDown; the buffer
// calls only receive them and do not free them.
class BlockCodecs : public ::testing::Test {
 protected:
  void SetUp() override {
    cctx_ = ZSTD_createCCtx();
    dctx_ = ZSTD_createDCtx();
  }
  void TearDown() override {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }
  ZSTD_CCtx* cctx_ = nullptr;
  ZSTD_DCtx* dctx_ = nullptr;
};

TEST_F(BlockCodecs, ZstdRoundTripsWithTheMark) {
  const std::string fastq = test::makeFastq(2000, 7);
  // Covers a single byte, a long run of one byte and FASTQ text.
  for (const std::string& text : {std::string("A"), std::string(100000, 'x'), fastq}) {
    buffer_t src = bufferWith(text);
    // A 1-byte target makes compressZ grow its output.
    buffer_t packed(1);
    ASSERT_TRUE(src.compressZ(packed, 8, cctx_));
    // More than one byte means a frame follows the one-byte mark.
    ASSERT_GT(packed.len_filled, 1u);
    EXPECT_EQ(packed.buffer[0], BUFFER_COMP_Z);
    buffer_t out(1);
    ASSERT_TRUE(packed.unCompressZ(out, dctx_));
    EXPECT_EQ(contentOf(out), text);

    buffer_t bare(1);
    // The bare variant writes no mark, so ZSTD_getFrameContentSize can read the frame from offset
    // 0 and must find the input size recorded there.
    ASSERT_TRUE(src.compressZ_noheader(bare, 3, cctx_));
    EXPECT_EQ(ZSTD_getFrameContentSize(bare.buffer, bare.len_filled), text.size());
  }
}

TEST_F(BlockCodecs, EmptyBufferGivesEmptyBlockAndBack) {
  buffer_t empty(8);
  buffer_t packed(8);
  // The "junk" shows that compressZ replaces the target's content instead of appending to it.
  ASSERT_TRUE(packed.write("junk", 4));
  ASSERT_TRUE(empty.compressZ(packed, 5, cctx_));
  EXPECT_EQ(packed.len_filled, 0u);
  buffer_t out(8);
  ASSERT_TRUE(out.write("old", 3));
  // A zero-length block decodes to an empty output through both the zstd and the FSE decoder,
  // clearing the "old" bytes.
  ASSERT_TRUE(packed.unCompressZ(out, dctx_));
  EXPECT_EQ(out.len_filled, 0u);
  ASSERT_TRUE(packed.unCompressFSE(out));
  EXPECT_EQ(out.len_filled, 0u);
}

TEST_F(BlockCodecs, DamagedZstdBlocksFail) {
  buffer_t src = bufferWith(test::makeFastq(200, 3));
  buffer_t packed(1);
  ASSERT_TRUE(src.compressZ(packed, 8, cctx_));
  struct Case {
    const char* what;
    void (*damage)(buffer_t&);
  } cases[] = {
      {"wrong mark", [](buffer_t& b) { b.buffer[0] = BUFFER_COMP_F; }},
      {"truncated frame", [](buffer_t& b) { b.len_filled -= 10; }},
      {"frame header only", [](buffer_t& b) { b.len_filled = 3; }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so one case's damage never carries into the next.
    buffer_t copy(packed.len_filled);
    ASSERT_TRUE(copy.write(packed.buffer, packed.len_filled));
    c.damage(copy);
    buffer_t out(1);
    // stderr is captured to check that each failure also prints a message.
    testing::internal::CaptureStderr();
    const bool ok = copy.unCompressZ(out, dctx_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
}

// The third argument bounds the decoded size the caller accepts: the frame announces 4096, so 4095
// is refused and 4096, an inclusive bound, is accepted.
TEST_F(BlockCodecs, AnnouncedSizeAboveTheCallersBoundIsRefused) {
  const std::string text(4096, 'n');
  buffer_t src = bufferWith(text);
  buffer_t packed(1);
  ASSERT_TRUE(src.compressZ(packed, 3, cctx_));
  buffer_t out(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(packed.unCompressZ(out, dctx_, 4095));
  (void)testing::internal::GetCapturedStderr();
  // Capacity still 1 shows the refusal comes from the announced size, before any output space is
  // requested.
  EXPECT_EQ(out.max_capacity, 1u);  // nothing was allocated for it
  EXPECT_TRUE(packed.unCompressZ(out, dctx_, 4096));
  EXPECT_EQ(contentOf(out), text);
}

TEST_F(BlockCodecs, FrameWithoutRecordedSizeIsRefused) {
  // A streamed frame records no content size.
  const std::string text(5000, 'q');
  // The compress bound plus slack holds the whole frame, so one compressStream and one endStream
  // call are enough here.
  std::vector<uint8_t> frame(ZSTD_compressBound(text.size()) + 64);
  ZSTD_CStream* cs = ZSTD_createCStream();
  ZSTD_initCStream(cs, 3);
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_compressStream(cs, &out, &in);
  ZSTD_endStream(cs, &out);
  ZSTD_freeCStream(cs);
  buffer_t packed(1);
  // The mark is written by hand because compressZ would record the content size in its frame.
  const uint8_t mark = BUFFER_COMP_Z;
  ASSERT_TRUE(packed.write(&mark, 1));
  ASSERT_TRUE(packed.write(frame.data(), out.pos));
  buffer_t decoded(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(packed.unCompressZ(decoded, dctx_));
  // The exact message, spacing included, is part of what is checked.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "buffer_t  : original size unknown. \n");
}

TEST(GzipBlock, InflatesWithGzipToTheSameBytes) {
  // This test runs the system gzip tool through std::system, so gzip must be on the PATH.
  test::TempDir dir;
  const std::string fastq = test::makeFastq(3000, 11);
  for (const std::string& text : {std::string(), std::string("x"), fastq}) {
    buffer_t src = bufferWith(text);
    buffer_t gz;
    ASSERT_TRUE(src.compressGZIP(gz, 5));
    // Even for empty input, at least one chunk of kGzipChunkBytes is allocated.
    EXPECT_GE(gz.max_capacity, kGzipChunkBytes);
    test::writeFile(dir.file("b.gz"), contentOf(gz));
    const std::string cmd = "gzip -dc " + dir.file("b.gz") + " > " + dir.file("b.txt");
    // Exit status 0 means gzip accepted the whole stream.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(test::readFile(dir.file("b.txt")), text);
  }
}

// ---- FSE blocks of older files ----

buffer_t fseBlock(const std::vector<uint8_t>& data, const fse_test::Options& o) {
  // An FSE block is laid out as the BUFFER_COMP_F mark, the decoded size in four bytes with the
  // low byte first, then the encoded stream. For example, 12500 = 0x30D4 is stored as D4 30 00 00.
  const std::vector<uint8_t> stream = fse_test::encode(data, o);
  buffer_t b(1);
  uint8_t head[5] = {BUFFER_COMP_F, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8),
                     static_cast<uint8_t>(data.size() >> 16), static_cast<uint8_t>(data.size() >> 24)};
  EXPECT_TRUE(b.write(head, sizeof head));
  EXPECT_TRUE(b.write(stream.data(), stream.size()));
  return b;
}

TEST(FseBlock, DecodesWhatTheTestEncoderWrote) {
  // A fixed seed makes every generated case the same on each run.
  std::mt19937 rng(5);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    fse_test::Options options;
  };
  std::vector<Case> cases;
  {  // N flags: mostly zero bytes, a few set bits
    std::vector<uint8_t> d(12500);
    // About one byte in 50 gets a single random bit set; the rest are zero.
    for (auto& b : d) b = rng() % 50 == 0 ? static_cast<uint8_t>(1u << (rng() % 8)) : 0;
    cases.push_back({"sparse flags", d, {9, false}});
  }
  {  // every byte value, flat
    std::vector<uint8_t> d(40000);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    cases.push_back({"all symbols", d, {12, false}});
  }
  {  // skewed text with rare symbols below one state
    std::vector<uint8_t> d;
    const std::string fq = test::makeFastq(300, 9);
    d.assign(fq.begin(), fq.end());
    // Two byte values that do not appear in FASTQ text are appended once each, so they are far
    // rarer than every other symbol.
    d.push_back(200);
    d.push_back(250);
    cases.push_back({"rare symbols", d, {8, true}});
  }
  cases.push_back({"two symbols", {'a', 'b'}, {5, false}});
  cases.push_back({"odd length", {1, 2, 3, 1, 2}, {5, false}});
  for (const Case& c : cases) {
    buffer_t block = fseBlock(c.data, c.options);
    buffer_t out(1);
    ASSERT_TRUE(block.unCompressFSE(out)) << c.what;
    // The length is checked first, so that a mismatch is reported before the byte comparison.
    ASSERT_EQ(out.len_filled, c.data.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(out.buffer, out.buffer + out.len_filled), c.data) << c.what;
  }
}

TEST(FseBlock, AnnouncedSizeAboveTheCallersBoundIsRefused) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 3);
  buffer_t block = fseBlock(data, {6, false});
  buffer_t out(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(block.unCompressFSE(out, 999));
  (void)testing::internal::GetCapturedStderr();
  // The bound is inclusive: 1000 decoded bytes pass a bound of 1000.
  EXPECT_TRUE(block.unCompressFSE(out, 1000));
  EXPECT_EQ(out.len_filled, 1000u);
}

TEST(FseBlock, DamagedBlocksFailCleanly) {
  std::vector<uint8_t> data(3000);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 7);
  const buffer_t good = fseBlock(data, {8, false});
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"size announces more", [](std::vector<uint8_t>& b) { b[1] ^= 1; }},
      {"accuracy log too large", [](std::vector<uint8_t>& b) { b[5] = 0x0F; }},
      {"no end mark", [](std::vector<uint8_t>& b) { b.back() = 0; }},
      {"cut after the description", [](std::vector<uint8_t>& b) { b.resize(9); }},
      {"only the size", [](std::vector<uint8_t>& b) { b.resize(5); }},
      {"size field cut", [](std::vector<uint8_t>& b) { b.resize(3); }},
  };
  for (const Case& c : cases) {
    // The const good block is copied for each case, so every case starts from intact bytes.
    std::vector<uint8_t> bytes(good.buffer, good.buffer + good.len_filled);
    c.damage(bytes);
    buffer_t block(1);
    ASSERT_TRUE(block.write(bytes.data(), bytes.size()));
    buffer_t out(1);
    testing::internal::CaptureStderr();
    const bool ok = block.unCompressFSE(out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(err.find("error decompressing  FSE buffer : "), std::string::npos) << c.what;
  }
}

// Random inputs of 1 to 40 bytes go straight into fse::decompress with a 64-byte output. A
// negative result must set the error text, and a non-negative one must fit the output.
TEST(FseBlock, ArbitraryBytesNeverOverrunTheOutput) {
  std::mt19937 rng(99);
  std::vector<uint8_t> out(64);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> junk(1 + rng() % 40);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    const char* error = nullptr;
    const int64_t n = fse::decompress(junk.data(), junk.size(), out.data(), out.size(), &error);
    if (n < 0) {
      EXPECT_NE(error, nullptr);
    } else {
      EXPECT_LE(static_cast<size_t>(n), out.size());
    }
  }
}

}  // namespace
}  // namespace read_compression
