// Damaged compressed files of several blocks, read through every output of
// the library's interface: to a file, to caller buffers and the integrity
// check. Whatever the damage (a cut, a block dropped, repeated or moved, a
// byte changed, content changed under a checksum made anew, a block of
// another version or reference), each path ends with an error, leaves no
// FASTQ file behind and never hands over data as the file's content.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "read_compression/src/APIMirel.h"
#include "read_compression/src/ozx_format.h"
#include "tests/read_compression/ozx_test_data.h"

namespace read_compression {
namespace {

using test::Names;
using test::Quals;

// Three blocks: two full ones and a short last one.
constexpr uint64_t kRecords = 100050;

// The byte range one stored block takes in the file, header included.
struct Block {
  size_t offset;
  size_t length;
};

// Walks the headers from offset 0, stepping by each stored length. It stops at the first header
// that does not decode or when fewer than kBlockHeaderLength bytes remain, so damage ends the list
// early. The trailer decodes as a header too, which is why a good three-block file yields four
// entries.
std::vector<Block> blocksOf(const std::string& bytes) {
  std::vector<Block> out;
  for (size_t at = 0; at + kBlockHeaderLength <= bytes.size();) {
    BlockHeader h;
    std::string error;
    if (!decodeBlockHeader(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at, &h, &error)) break;
    out.push_back({at, static_cast<size_t>(h.storedLength())});
    // The next header starts right after the stored length, so that length covers the header and
    // all its sections.
    at += h.storedLength();
  }
  return out;
}

// Applies `change` to the header of the block at `offset` and makes the
// block's checksum anew, as a writer of damaged files would.
void rewriteHeader(std::string& bytes, size_t offset, const std::function<void(BlockHeader&)>& change) {
  auto* block = reinterpret_cast<uint8_t*>(bytes.data()) + offset;
  BlockHeader h;
  std::string error;
  ASSERT_TRUE(decodeBlockHeader(block, bytes.size() - offset, &h, &error)) << error;
  change(h);
  // The header is first encoded with a zero checksum, so the sum below covers those bytes, and
  // then encoded again with the new checksum.
  h.checksum = 0;
  encodeBlockHeader(h, block);
  // Covered: the header and every section but the read lengths (stored last).
  BlockChecksum sum;
  sum.addHeader(block, kBlockHeaderLength);
  // Covers everything after the header except the read-length section, which is stored last.
  sum.addSection(block + kBlockHeaderLength, h.storedLength() - kBlockHeaderLength - h.sectionLength[kSectionReadLengths]);
  h.checksum = sum.digest();
  encodeBlockHeader(h, block);
}

// Applies `change` to the trailer's record at `offset`, checksum made anew.
void rewriteTrailer(std::string& bytes, size_t offset, const std::function<void(mirelFileInfo_t&)>& change) {
  // Edits the trailer in place: decodes its header and file info, applies the change and encodes
  // both back over the same kTrailerLength bytes.
  auto* t = reinterpret_cast<uint8_t*>(bytes.data()) + offset;
  mirelFileInfo_t info;
  BlockHeader h;
  std::string error;
  ASSERT_TRUE(decodeTrailer(t, kTrailerLength, &h, &info, &error)) << error;
  change(info);
  encodeTrailer(h, info, t);
}

// One good compressed file is built per suite and shared by all tests: kRecords records from the
// reference bases, compressed with 2 threads. The static pointers are created in SetUpTestSuite
// and deleted in TearDownTestSuite, between library init and cleanup.
class DamagedFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new test::OzxReferenceFiles();
    ASSERT_EQ(MIREL_initLib(false, false).error, 0);
    dir_ = new test::TempDir();
    // The source text is kept so decoded output can be compared with it.
    text_ = new std::string(test::makeOzxFastq(files_->fx.bases, {kRecords, 36, Names::kTokenized, Quals::kBinned, 7}));
    test::writeFile(dir_->file("in.fastq"), *text_);
    mirelFile* f = MIREL_openFile(dir_->file("good.fastq.ozx").c_str(), "wf");
    MIREL_parameter_t p = test::quietParams(2);
    ASSERT_EQ(MIREL_compressFromFile(f, dir_->file("in.fastq").c_str(), &p).error, 0);
    (void)MIREL_closeFile(f);
    // The compressed bytes are held in memory so tests can cut and rewrite copies of them.
    good_ = new std::string(test::readFile(dir_->file("good.fastq.ozx")));
  }
  static void TearDownTestSuite() {
    (void)MIREL_cleanLib();
    delete good_;
    delete text_;
    delete dir_;
    delete files_;
  }

  // Every output path fails on `bytes`; the message of the file path has
  // `expected` in it.
  static void expectRefusedEverywhere(const std::string& bytes, const std::string& expected, int threads) {
    // Every call reuses the same two paths, so cases must run one after another.
    const std::string ozx = dir_->file("bad.fastq.ozx");
    const std::string out = dir_->file("bad.fastq");
    test::writeFile(ozx, bytes);
    mirelFile* f = MIREL_openFile(ozx.c_str(), "r");
    MIREL_parameter_t p = test::quietParams(threads);
    p.force = 1;
    MIREL_result_t toFile = MIREL_decompressToFile(f, out.c_str(), &p);
    (void)MIREL_closeFile(f);
    EXPECT_EQ(toFile.error, 1);
    EXPECT_NE(std::string(toFile.message).find(expected), std::string::npos) << toFile.message;
    // An ifstream that cannot open the path shows no FASTQ file was left.
    EXPECT_FALSE(std::ifstream(out).good()) << "no FASTQ may be left behind";

    std::string out1, out2;
    bool readFailed = false;
    MIREL_result_t toBuffers = test::decompressToBuffers(ozx, threads, false, &out1, &out2, &readFailed);
    EXPECT_EQ(toBuffers.error, 1);
    EXPECT_NE(std::string(toBuffers.message).find(expected), std::string::npos) << toBuffers.message;
    EXPECT_TRUE(readFailed) << "reading the outputs must report the failure";

    // The integrity check is only required to fail; its message is not matched.
    MIREL_result_t checked = MIREL_checkFileIntegrity(ozx.c_str(), &p);
    EXPECT_EQ(checked.error, 1);
  }

  static test::OzxReferenceFiles* files_;
  static test::TempDir* dir_;
  static std::string* text_;
  static std::string* good_;
};

test::OzxReferenceFiles* DamagedFile::files_ = nullptr;
test::TempDir* DamagedFile::dir_ = nullptr;
std::string* DamagedFile::text_ = nullptr;
std::string* DamagedFile::good_ = nullptr;

TEST_F(DamagedFile, TheIntactFileComesBackThroughEveryOutput) {
  const std::vector<Block> blocks = blocksOf(*good_);
  ASSERT_EQ(blocks.size(), 4u) << "three blocks and the trailer";
  std::string out1, out2;
  // It starts out true so the helper has to clear it.
  bool readFailed = true;
  MIREL_result_t r = test::decompressToBuffers(dir_->file("good.fastq.ozx"), 3, false, &out1, &out2, &readFailed);
  ASSERT_EQ(r.error, 0) << r.message;
  EXPECT_FALSE(readFailed);
  // EXPECT_TRUE on == avoids gtest printing both large strings on a mismatch.
  EXPECT_TRUE(out1 == *text_);
}

TEST_F(DamagedFile, WholeBlocksCutDroppedRepeatedOrMovedAreRefused) {
  const std::vector<Block> b = blocksOf(*good_);
  ASSERT_EQ(b.size(), 4u);
  // Copies block i; index 3 is the trailer.
  auto bytesOf = [&](size_t i) { return good_->substr(b[i].offset, b[i].length); };
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"cut after the first block", bytesOf(0), "truncated or its end record"},
      {"cut before the trailer", bytesOf(0) + bytesOf(1) + bytesOf(2), "truncated or its end record"},
      {"second block dropped", bytesOf(0) + bytesOf(2) + bytesOf(3), "out of order"},
      {"last block dropped", bytesOf(0) + bytesOf(1) + bytesOf(3), "truncated or its end record"},
      {"second block repeated", bytesOf(0) + bytesOf(1) + bytesOf(1) + bytesOf(2) + bytesOf(3), "out of order"},
      {"first two blocks swapped", bytesOf(1) + bytesOf(0) + bytesOf(2) + bytesOf(3), "out of order"},
      {"file repeated", *good_ + *good_, "out of order"},
  };
  for (const auto& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      expectRefusedEverywhere(c.bytes, c.message, threads);
    }
  }
}

TEST_F(DamagedFile, ChangedContentUnderAValidChecksumIsRefused) {
  const std::vector<Block> b = blocksOf(*good_);
  ASSERT_EQ(b.size(), 4u);
  const size_t trailer = b[3].offset;
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* message;
  } cases[] = {
      {"a byte of the second block's qualities",
       [&](std::string& s) {
         BlockHeader h;
         std::string e;
         // Only the header is decoded here, so the length given is just kBlockHeaderLength.
         ASSERT_TRUE(decodeBlockHeader(reinterpret_cast<const uint8_t*>(s.data()) + b[1].offset, kBlockHeaderLength, &h, &e));
         size_t at = b[1].offset + kBlockHeaderLength;
         for (OzxSection sec : kSectionStorageOrder) {
           if (sec == kSectionQual1) break;
           at += h.sectionLength[sec];
         }
         s[at + h.sectionLength[kSectionQual1] / 2] ^= 0x04;
         rewriteHeader(s, b[1].offset, [](BlockHeader&) {});
       },
       "File integrity check failed : 1 blocks"},
      {"the content hash of the last block",
       [&](std::string& s) { rewriteHeader(s, b[2].offset, [](BlockHeader& h) { h.contentHash ^= 1; }); },
       "File integrity check failed : 1 blocks"},
      {"the record count of the trailer",
       [&](std::string& s) { rewriteTrailer(s, trailer, [](mirelFileInfo_t& i) { i.records -= 1; }); },
       "truncated or its end record"},
      {"the content checksum of the trailer",
       [&](std::string& s) { rewriteTrailer(s, trailer, [](mirelFileInfo_t& i) { i.contentHashXor ^= 0x100; }); },
       "truncated or its end record"},
      {"a byte of the second block's names, checksum left as it was",
       [&](std::string& s) { s[b[1].offset + kBlockHeaderLength + 10] ^= 0x01; }, "1 blocks with failed checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = *good_;
    c.damage(bytes);
    expectRefusedEverywhere(bytes, c.message, 3);
  }
}

TEST_F(DamagedFile, OlderOrMixedFormatVersionsAreRefused) {
  const std::vector<Block> b = blocksOf(*good_);
  ASSERT_EQ(b.size(), 4u);
  const struct {
    size_t block;
    uint16_t version;
    const char* message;
  } cases[] = {
      {1, 0, "Block of format version 0: this library reads versions from 20600 on"},
      {0, 20512, "Block of format version 20512: this library reads versions from 20600 on"},
      {2, 20601, "Blocks of format versions 20600 and 20601 in one file"},
      {3, 20601, "Blocks of format versions 20600 and 20601 in one file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " on block " + std::to_string(c.block));
    std::string bytes = *good_;
    rewriteHeader(bytes, b[c.block].offset, [&c](BlockHeader& h) { h.version = c.version; });
    expectRefusedEverywhere(bytes, c.message, 3);
  }
}

TEST_F(DamagedFile, ABlockOfAnotherReferenceOrEncryptedFailsTheJob) {
  const std::vector<Block> b = blocksOf(*good_);
  ASSERT_EQ(b.size(), 4u);
  const struct {
    const char* what;
    std::function<void(BlockHeader&)> change;
    const char* message;
  } cases[] = {
      {"another reference", [](BlockHeader& h) { h.refIdentity ^= 1; }, "different than the one used to compress"},
      {"encrypted names", [](BlockHeader& h) { h.flags |= kFlagEncrypted1; }, "file is encrypted"},
      {"encrypted qualities", [](BlockHeader& h) { h.flags |= kFlagEncrypted2; }, "file is encrypted"},
  };
  for (const auto& c : cases) {
    for (size_t block : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + " on block " + std::to_string(block));
      std::string bytes = *good_;
      rewriteHeader(bytes, b[block].offset, c.change);
      expectRefusedEverywhere(bytes, c.message, 4);
    }
  }
}

// Blocks that are each sound, checksums made anew, but do not fit together:
// a paired flag on some blocks only, or blocks moved with their numbers
// rewritten (which the XOR of the content hashes cannot see).
TEST_F(DamagedFile, BlocksThatDisagreeOrMovedUnderNewNumbersAreRefused) {
  const std::vector<Block> b = blocksOf(*good_);
  ASSERT_EQ(b.size(), 4u);
  auto bytesOf = [&](const std::string& from, size_t i) { return from.substr(b[i].offset, b[i].length); };
  auto paired = [&](size_t block) {
    std::string bytes = *good_;
    // Sets the paired flag on one block only, so the blocks disagree.
    rewriteHeader(bytes, b[block].offset, [](BlockHeader& h) { h.flags |= kFlagPaired; });
    return bytes;
  };
  // The first two blocks (of equal length) swap places and numbers.
  std::string renumbered = *good_;
  // The ids are rewritten before the ranges are swapped, so each block's id matches its new place.
  // The expected message is the truncation one, not the order one.
  rewriteHeader(renumbered, b[0].offset, [](BlockHeader& h) { h.blockId = 1; });
  rewriteHeader(renumbered, b[1].offset, [](BlockHeader& h) { h.blockId = 0; });
  const std::string swapped = bytesOf(renumbered, 1) + bytesOf(renumbered, 0) + bytesOf(renumbered, 2) + bytesOf(renumbered, 3);
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"paired flag on the second block", paired(1), "paired and of single reads"},
      {"paired flag on the first block", paired(0), "paired and of single reads"},
      {"first two blocks swapped and renumbered", swapped, "truncated or its end record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefusedEverywhere(c.bytes, c.message, 3);
  }
}

// A trailer without the digest of the block order (as files made before it
// have) still closes a good file.
TEST_F(DamagedFile, AFileWithoutTheBlockOrderDigestStaysReadable) {
  const std::vector<Block> b = blocksOf(*good_);
  ASSERT_EQ(b.size(), 4u);
  std::string bytes = *good_;
  auto* t = reinterpret_cast<uint8_t*>(bytes.data()) + b[3].offset;
  BlockHeader h;
  mirelFileInfo_t info;
  std::string error;
  ASSERT_TRUE(decodeTrailer(t, kTrailerLength, &h, &info, &error)) << error;
  // This writer stores a nonzero order digest; setting it to zero imitates a file without one.
  EXPECT_NE(h.orderDigest, 0u) << "this writer records the block order";
  h.orderDigest = 0;
  encodeTrailer(h, info, t);
  // After re-encoding, every byte from kOffZero up to kOffChecksum is zero.
  EXPECT_TRUE(std::all_of(t + kOffZero, t + kOffChecksum, [](uint8_t v) { return v == 0; }));
  test::writeFile(dir_->file("old.fastq.ozx"), bytes);
  std::string out1, out2;
  MIREL_result_t r = test::decompressToBuffers(dir_->file("old.fastq.ozx"), 3, false, &out1, &out2);
  ASSERT_EQ(r.error, 0) << r.message;
  EXPECT_TRUE(out1 == *text_);
  MIREL_parameter_t p = test::quietParams(2);
  // Both reading to buffers and the integrity check must succeed on such a file.
  EXPECT_EQ(MIREL_checkFileIntegrity(dir_->file("old.fastq.ozx").c_str(), &p).error, 0);
}

TEST_F(DamagedFile, AnEmptyFileEndsWithAnErrorInsteadOfAWait) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    test::writeFile(dir_->file("zero.fastq.ozx"), "");
    mirelFile* f = MIREL_openFile(dir_->file("zero.fastq.ozx").c_str(), "r");
    MIREL_parameter_t p = test::quietParams(threads);
    // Starting succeeds on an empty file; the failure only shows up in the interleave query (-1),
    // the read (MIREL_READ_ERROR) and the close, whose message names the truncation.
    ASSERT_EQ(MIREL_startDecompressToBuffer(f, &p).error, 0);
    EXPECT_EQ(MIREL_inputIsInterleaved(f), -1);
    char buf[64];
    EXPECT_EQ(MIREL_read(f, buf, sizeof buf, 1), MIREL_READ_ERROR);
    MIREL_result_t closed = MIREL_closeFile(f);
    EXPECT_EQ(closed.error, 1);
    EXPECT_NE(std::string(closed.message).find("truncated"), std::string::npos) << closed.message;
  }
  // A file of no reads (the trailer alone) is a good, empty file.
  ASSERT_EQ(test::compressFromSlices(dir_->file("none.fastq.ozx"), "", 1, 1).error, 0);
  std::string out1, out2;
  MIREL_result_t none = test::decompressToBuffers(dir_->file("none.fastq.ozx"), 2, false, &out1, &out2);
  EXPECT_EQ(none.error, 0) << none.message;
  EXPECT_TRUE(out1.empty());
}

// The documented order on an empty file: the job ends by itself before the
// caller closes, so the close must report the failure, never an early close.
// On one core the waiter and the caller race on almost every run; many runs
// there make the race show without a seam.
TEST_F(DamagedFile, AnEmptyFileClosedRightAfterTheFirstHeaderWaitFails) {
  test::writeFile(dir_->file("zero.fastq.ozx"), "");
  // Pins the process to the lowest CPU in its allowed set and restores the full set after the 500
  // runs.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  constexpr int kRuns = 500;
  int successes = 0;
  std::string lastMessage;
  for (int run = 0; run < kRuns; ++run) {
    mirelFile* f = MIREL_openFile(dir_->file("zero.fastq.ozx").c_str(), "r");
    // Cycles 1, 2, 3 threads across the runs.
    MIREL_parameter_t p = test::quietParams(1 + run % 3);
    ASSERT_EQ(MIREL_startDecompressToBuffer(f, &p).error, 0);
    EXPECT_EQ(MIREL_inputIsInterleaved(f), -1);
    MIREL_result_t closed = MIREL_closeFile(f);
    // Any close that reports success counts against the test.
    if (closed.error == 0) ++successes;
    // Keeps the last failure message that does not mention truncation; it must stay empty.
    if (closed.error != 0 && std::string(closed.message).find("truncated") == std::string::npos)
      lastMessage = closed.message;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(successes, 0) << "of " << kRuns << " closes of an empty file";
  EXPECT_EQ(lastMessage, "") << "every failure names the cut";
}

TEST_F(DamagedFile, ClosingEarlyIsNoFailure) {
  mirelFile* f = MIREL_openFile(dir_->file("good.fastq.ozx").c_str(), "r");
  MIREL_parameter_t p = test::quietParams(2);
  ASSERT_EQ(MIREL_startDecompressToBuffer(f, &p).error, 0);
  char buf[1000];
  // Reads part of a good file and closes before the end.
  ASSERT_GT(MIREL_read(f, buf, sizeof buf, 1), 0u);
  // The first byte must be '@', the start of a FASTQ record.
  EXPECT_EQ(std::string(buf, 1), "@");
  MIREL_result_t closed = MIREL_closeFile(f);
  EXPECT_EQ(closed.error, 0) << closed.message;
}

}  // namespace
}  // namespace read_compression
