// The launcher's jobs that the C interface does not reach (split,
// dictionary, checksum of a FASTQ input) and the block reader's made-up
// names.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "read_compression/src/APIMirel.h"
#include "read_compression/src/BlockReader.h"
#include "read_compression/src/MirelLauncher.h"
#include "tests/read_compression/ozx_test_data.h"

namespace read_compression {
namespace {

using test::FastqShape;
using test::Names;
using test::Quals;

// Fixture for the launcher tests: one set of reference files serves the whole suite, and each test
// gets its own TempDir in dir_, so the outputs of one test never meet those of another.
class LauncherJobs : public testing::Test {
 protected:
  // Built before the suite's first test and freed after its last; tests reach the fixture bases,
  // the reference binary, the index and the reference FASTA through files_.
  static void SetUpTestSuite() { files_ = new test::OzxReferenceFiles(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  // Runs one job on a fresh context set up by `setup`.
  template <typename Setup>
  static mirel_return_status_t run(Setup setup) {
    // quiet is set before setup runs, so setup starts from the defaults plus quiet and can still
    // change any field, quiet included, before the launcher reads the context.
    auto* ctx = new globalContext();
    ctx->quiet = true;
    setup(*ctx);
    MirelLauncher launcher(ctx);
    return launcher.execute(false);
  }
  // Decompresses bytes start..end of `ozx`'s output through its side file
  // into a fresh `out`.
  static mirel_return_status_t range(const std::string& ozx, const std::string& out, int threads, uint64_t start,
                                     uint64_t end) {
    // The output is removed first, so after a failed job the existence check on out reflects only
    // this run and not a file left by an earlier case.
    std::remove(out.c_str());
    return run([&](globalContext& c) {
      c.decompressMode = c.useIndex = c.force = true;
      c.inputPath = ozx;
      c.outputName = out;
      c.nbThreads = threads;
      // rangeStart and rangeEnd are both inclusive: callers compare the output with
      // text.substr(start, end - start + 1), so 7..7 yields exactly one byte.
      c.rangeStart = start;
      c.rangeEnd = end;
    });
  }
  static test::OzxReferenceFiles* files_;
  test::TempDir dir_;
};

test::OzxReferenceFiles* LauncherJobs::files_ = nullptr;

TEST_F(LauncherJobs, SplitDealsBlocksNextToTheOutputAndOverwritesNothing) {
  const std::string text = test::makeOzxFastq(files_->fx.bases, {40, 0, Names::kTokenized, Quals::kQ40, 3});
  const std::string ozx = dir_.file("x.fastq.ozx");
  ASSERT_EQ(test::compressFromSlices(ozx, text, 1, 3).error, 0);
  const std::string whole = test::readFile(ozx);
  std::filesystem::create_directory(dir_.file("parts"));
  auto split = [&](bool force) {
    return run([&](globalContext& c) {
      c.command = "split";
      c.nbParts = 2;
      c.inputPath = ozx;
      c.outputName = dir_.file("parts/y.fastq.ozx");
      c.force = force;
    });
  };
  // Parts are named by putting the part number and an underscore in front of the output's base
  // name, inside the output's folder: parts/0_y.fastq.ozx and parts/1_y.fastq.ozx.
  ASSERT_TRUE(split(false).ok());
  const std::string first = test::readFile(dir_.file("parts/0_y.fastq.ozx"));
  const std::string second = test::readFile(dir_.file("parts/1_y.fastq.ozx"));
  // The last part is exactly one trailer long and the parts joined give back the input bytes, so
  // every data block went to part 0 and the trailer alone to part 1.
  EXPECT_EQ(second.size(), kTrailerLength);
  EXPECT_EQ(first + second, whole);
  // A stray file at one part's name: without force the split must fail, report "already present"
  // and leave "keep" untouched.
  test::writeFile(dir_.file("parts/1_y.fastq.ozx"), "keep");
  mirel_return_status_t refused = split(false);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message.find("already present"), std::string::npos);
  EXPECT_EQ(test::readFile(dir_.file("parts/1_y.fastq.ozx")), "keep");
  // With force the same split succeeds and puts the trailer part back in place of the stray file.
  EXPECT_TRUE(split(true).ok());
  EXPECT_EQ(test::readFile(dir_.file("parts/1_y.fastq.ozx")).size(), kTrailerLength);
}

TEST_F(LauncherJobs, DictionaryIsWrittenNextToItsOutputAndOverwritesNothing) {
  std::filesystem::create_directory(dir_.file("dict"));
  // makedict writes both this output and a refbin file into the output's folder. The refbin is
  // then compared byte for byte with the fixture's own.
  const std::string output = dir_.file("dict/mirel_index_V2");
  auto make = [&]() {
    return run([&](globalContext& c) {
      c.command = "makedict";
      c.inputPath = files_->fx.dir.file("ref.fa");
      c.outputName = output;
      c.dictMaxSize = test::kFixtureTableCells;
    });
  };
  mirel_return_status_t made = make();
  ASSERT_TRUE(made.ok()) << made.message;
  EXPECT_EQ(test::readFile(dir_.file("dict/refbin")), test::readFile(files_->refbin));
  EXPECT_GT(test::readFile(output).size(), 0u);
  // A second run, with both files already present, must fail rather than replace them.
  EXPECT_FALSE(make().ok());
}

TEST_F(LauncherJobs, ChecksumOfFastqEqualsTheCompressedContentChecksum) {
  MIREL_setRefName(files_->refbin.c_str());
  MIREL_setIndexName(files_->index.c_str());
  const std::string r1 = test::makeOzxFastq(files_->fx.bases, {900, 0, Names::kTokenized, Quals::kQ40, 5});
  // The second file differs from the first in name style, quality style and seed, so the paired
  // checksum covers two unlike streams.
  const std::string r2 = test::makeOzxFastq(files_->fx.bases, {900, 0, Names::kPlain, Quals::kRaw, 6});
  test::writeFile(dir_.file("a.fq"), r1);
  test::writeFile(dir_.file("b.fq"), r2);
  // One pass compresses a.fq alone and the other compresses a.fq with b.fq. Each time the checksum
  // job runs on the plain FASTQ files and must give the content_checksum that compression
  // reported.
  for (bool paired : {false, true}) {
    mirelFile* f = MIREL_openFile(dir_.file("c.fastq.ozx").c_str(), "wf");
    MIREL_parameter_t p = test::quietParams(3);
    MIREL_result_t made = paired ? MIREL_compressFromPairedFiles(f, dir_.file("a.fq").c_str(), dir_.file("b.fq").c_str(), &p)
                                 : MIREL_compressFromFile(f, dir_.file("a.fq").c_str(), &p);
    (void)MIREL_closeFile(f);
    ASSERT_EQ(made.error, 0);
    // Stdout is captured only around the checksum job, so the printed text must begin with the
    // checksum line.
    testing::internal::CaptureStdout();
    mirel_return_status_t sum = run([&](globalContext& c) {
      c.checksumMode = true;
      c.pairedInput = paired;
      // inputPath2 is set in both passes; pairedInput alone decides whether b.fq is counted, since
      // the single pass must match a compression of a.fq alone.
      c.inputPath = dir_.file("a.fq");
      c.inputPath2 = dir_.file("b.fq");
    });
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sum.ok()) << sum.message;
    EXPECT_EQ(sum.fileInfo.contentHashXor, made.content_checksum) << paired;
    EXPECT_EQ(printed.rfind("Checksum             :   ", 0), 0u);
  }
  // A file without reads records no names: an empty input, and the trailer
  // of a file with reads standing alone (its record, which starts with a
  // non-zero block count, is no list of names).
  ASSERT_EQ(test::compressFromSlices(dir_.file("e.fastq.ozx"), "", 1, 1).error, 0);
  ASSERT_EQ(test::compressFromSlices(dir_.file("one.fastq.ozx"), r1, 1, 1).error, 0);
  const std::string whole = test::readFile(dir_.file("one.fastq.ozx"));
  // The last kTrailerLength bytes of a real compressed file, saved alone as t.fastq.ozx.
  test::writeFile(dir_.file("t.fastq.ozx"), whole.substr(whole.size() - kTrailerLength));
  for (const char* name : {"e.fastq.ozx", "t.fastq.ozx"}) {
    SCOPED_TRACE(name);
    mirelFile* f = MIREL_openFile(dir_.file(name).c_str(), "r");
    // paired starts at 5 so the check below shows the call really wrote 0 into it.
    int paired = 5;
    char n1[32], n2[32];
    EXPECT_EQ(MIREL_getOriginalFilename(f, &paired, n1, sizeof n1, n2, sizeof n2).error, 0);
    (void)MIREL_closeFile(f);
    EXPECT_EQ(paired, 0);
    // n1 must come back empty; n2 is not checked.
    EXPECT_STREQ(n1, "");
  }
}

TEST_F(LauncherJobs, RecordedNameIsRestoredAsABaseNameInsideTheOutputFolder) {
  const std::string text = test::makeOzxFastq(files_->fx.bases, {60, 0, Names::kTokenized, Quals::kQ40, 9});
  test::writeFile(dir_.file("a.fastq"), text);
  const std::string ozx = dir_.file("a.fastq.ozx");
  mirelFile* f = MIREL_openFile(ozx.c_str(), "wf");
  MIREL_parameter_t p = test::quietParams(1);
  ASSERT_EQ(MIREL_compressFromFile(f, dir_.file("a.fastq").c_str(), &p).error, 0);
  (void)MIREL_closeFile(f);

  // The recorded name becomes one that climbs out of the folder.
  ASSERT_TRUE(test::rewriteRecordedName(ozx, "a.fastq", "../b.fq"));

  std::filesystem::create_directory(dir_.file("out"));
  // No outputName is given, so the output takes its name from the recorded one, placed in
  // outputDirectory.
  mirel_return_status_t done = run([&](globalContext& c) {
    c.decompressMode = true;
    c.inputPath = ozx;
    c.outputDirectory = dir_.file("out");
  });
  ASSERT_TRUE(done.ok()) << done.message;
  // Only the base name b.fq is kept: the file lands in out, and dir_/b.fq, where "../b.fq" would
  // point from out, must not exist.
  EXPECT_EQ(test::readFile(dir_.file("out/b.fq")), text);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("b.fq")));
}

TEST_F(LauncherJobs, RangesThroughTheBlockIndexAreTheOriginalBytes) {
  // Two blocks and a trailer.
  const std::string text = test::makeOzxFastq(files_->fx.bases, {50100, 30, Names::kTokenized, Quals::kBinned, 13});
  test::writeFile(dir_.file("r.fastq"), text);
  const std::string ozx = dir_.file("r.fastq.ozx");
  MIREL_setRefName(files_->refbin.c_str());
  MIREL_setIndexName(files_->index.c_str());
  mirelFile* f = MIREL_openFile(ozx.c_str(), "wf");
  MIREL_parameter_t p = test::quietParams(2);
  ASSERT_EQ(MIREL_compressFromFile(f, dir_.file("r.fastq").c_str(), &p).error, 0);
  (void)MIREL_closeFile(f);
  // Decompressing with writeIndex writes the side file ozx + ".index", which the range jobs below
  // read.
  mirel_return_status_t indexed = run([&](globalContext& c) {
    c.decompressMode = c.writeIndex = true;
    c.inputPath = ozx;
  });
  ASSERT_TRUE(indexed.ok()) << indexed.message;
  const std::string index = test::readFile(ozx + ".index");
  // The first "DLEN:" in the side file is taken as block 0's output length, which is also the
  // offset in text of block 1's first byte; stoul stops at the first non-digit.
  const size_t firstLength = std::stoul(index.substr(index.find("DLEN:") + 5));
  // A first block shorter than the whole text means a second block exists for the boundary cases.
  ASSERT_LT(firstLength, text.size());
  const uint64_t last = text.size() - 1;
  const struct {
    const char* what;
    uint64_t start, end;
  } cases[] = {
      {"inside the first block", 100, 5000},
      {"one byte", 7, 7},
      {"inside the second block", firstLength + 10, firstLength + 900},
      {"across the block boundary", firstLength - 50, firstLength + 50},
      {"from the first byte of the second block", firstLength, firstLength + 10},
      {"to the end", firstLength - 3, last},
      {"the whole file", 0, last},
  };
  for (const auto& r : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(r.what) + ", threads " + std::to_string(threads));
      const std::string out = dir_.file("range.fastq");
      mirel_return_status_t done = range(ozx, out, threads, r.start, r.end);
      ASSERT_TRUE(done.ok()) << done.message;
      // EXPECT_TRUE is used instead of EXPECT_EQ so a mismatch does not print both long strings.
      EXPECT_TRUE(test::readFile(out) == text.substr(r.start, r.end - r.start + 1));
    }
  }
}

// Offset and length of each block (the trailer included) of a compressed file.
std::vector<std::pair<size_t, size_t>> blockSpans(const std::string& bytes) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at + kBlockHeaderLength <= bytes.size();) {
    BlockHeader h;
    std::string error;
    if (!decodeBlockHeader(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at, &h, &error)) break;
    out.emplace_back(at, static_cast<size_t>(h.storedLength()));
    at += h.storedLength();
  }
  return out;
}

// A damaged file whose side file was made from the intact one: a range read
// through the side file fails and leaves no output, whatever the range.
TEST_F(LauncherJobs, RangesOfADamagedFileThroughAnIntactIndexFail) {
  MIREL_setRefName(files_->refbin.c_str());
  MIREL_setIndexName(files_->index.c_str());
  // Both files have the same shape and differ only by seed, so their blocks line up one for one
  // and can be swapped between the two.
  auto compress = [&](const std::string& name, uint32_t seed) {
    const std::string text = test::makeOzxFastq(files_->fx.bases, {50100, 30, Names::kTokenized, Quals::kBinned, seed});
    test::writeFile(dir_.file(name + ".fastq"), text);
    mirelFile* f = MIREL_openFile(dir_.file(name + ".fastq.ozx").c_str(), "wf");
    MIREL_parameter_t p = test::quietParams(2);
    EXPECT_EQ(MIREL_compressFromFile(f, dir_.file(name + ".fastq").c_str(), &p).error, 0);
    (void)MIREL_closeFile(f);
    return text;
  };
  const std::string text = compress("g", 13);
  (void)compress("other", 14);
  const std::string good = test::readFile(dir_.file("g.fastq.ozx"));
  const std::string other = test::readFile(dir_.file("other.fastq.ozx"));
  mirel_return_status_t indexed = run([&](globalContext& c) {
    c.decompressMode = c.writeIndex = true;
    c.inputPath = dir_.file("g.fastq.ozx");
  });
  ASSERT_TRUE(indexed.ok()) << indexed.message;
  const std::string index = test::readFile(dir_.file("g.fastq.ozx.index"));
  // The side file as a library without block hashes wrote it.
  std::string oldIndex;
  {
    // Drops each line that starts with "#BLOCK_", the per-block hash lines, and keeps all other
    // lines in order.
    std::istringstream lines(index);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("#BLOCK_", 0) != 0) oldIndex += line + "\n";
  }
  // If the side file had no hash lines, oldIndex would equal it and the old-side-file cases would
  // test nothing new.
  EXPECT_NE(oldIndex, index) << "the side file carries block hashes";
  const auto b = blockSpans(good);
  const auto o = blockSpans(other);
  // In both files the third span is the trailer, so b[0] + b[2] is good's first block followed
  // straight by its trailer.
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(o.size(), 3u);
  auto block = [](const std::string& bytes, std::pair<size_t, size_t> span) { return bytes.substr(span.first, span.second); };
  const size_t firstLength = std::stoul(index.substr(index.find("DLEN:") + 5));
  const uint64_t last = text.size() - 1;
  // A line of the side file changed: the first digit of `key`'s value for
  // block `bid` (the hash line follows the block's line), or with `minusOne`
  // the decimal value made one less.
  auto edited = [&](const std::string& from, const std::string& key, int bid, bool minusOne = false) {
    std::string out, line;
    std::istringstream lines(from);
    // seen starts at -1 and goes up at each "BID:" line, so a block's own line and the lines after
    // it, up to the next "BID:", count as that block's.
    int seen = -1;
    while (std::getline(lines, line)) {
      if (line.rfind("BID:", 0) == 0) ++seen;
      const size_t at = line.find(key);
      if (seen == bid && at != std::string::npos) {
        const size_t digit = at + key.size();
        if (minusOne) {
          const size_t end = line.find('\t', digit);
          // The value runs to the next tab or to the end of the line; for example "LLEN:5000"
          // becomes "LLEN:4999".
          const uint64_t value = std::stoull(line.substr(digit, end - digit));
          line.replace(digit, end == std::string::npos ? std::string::npos : end - digit, std::to_string(value - 1));
        } else {
          // A '1' becomes '2' and anything else becomes '1', so the digit always changes.
          line[digit] = line[digit] == '1' ? '2' : '1';
        }
      }
      out += line + "\n";
    }
    return out;
  };
  // Each case pairs file bytes with a side file, an inclusive range and the text the failure
  // message must contain. Some cases cut the file short, some drop a block or take one from other,
  // and some change one value in the side file.
  const struct {
    const char* what;
    std::string bytes;
    std::string index;
    uint64_t start, end;
    const char* message;
  } cases[] = {
      {"cut to 1000 bytes, range in block 1", good.substr(0, 1000), index, firstLength + 10, firstLength + 900,
       "ends before"},
      {"cut inside block 1, range to the end", good.substr(0, b[1].first + b[1].second / 2), index, 0, last, "failed checksum"},
      {"last block dropped, range to the end", block(good, b[0]) + block(good, b[2]), index, 0, last,
       "its line in the index"},
      {"last block dropped, old side file", block(good, b[0]) + block(good, b[2]), oldIndex, 0, last,
       "its line in the index"},
      {"block 1 of another file", block(good, b[0]) + block(other, o[1]) + block(good, b[2]), index, firstLength + 10,
       firstLength + 900, "its line in the index"},
      {"block 0 of another file", block(other, o[0]) + block(good, b[1]) + block(good, b[2]), index, 0, 100,
       "its line in the index"},
      {"block 1's hash in the side file", good, edited(index, "#BLOCK_XXH64:", 1), firstLength + 10, last,
       "its line in the index (output hash)"},
      {"block 0's output length in the side file", good, edited(index, "DLEN:", 0), 0, 100,
       "its line in the index (output length)"},
      {"block 0's stored length one short in the side file", good, edited(index, "LLEN:", 0, true), firstLength + 10,
       firstLength + 900, "its line in the index (offset)"},
  };
  // Both the file and its side file are rewritten before each run with one and with three threads.
  // No output may exist after a failure, which works because range() removes it first.
  for (const auto& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      const std::string ozx = dir_.file("d.fastq.ozx");
      test::writeFile(ozx, c.bytes);
      test::writeFile(ozx + ".index", c.index);
      const std::string out = dir_.file("range.fastq");
      mirel_return_status_t done = range(ozx, out, threads, c.start, c.end);
      EXPECT_FALSE(done.ok());
      EXPECT_NE(done.message.find(c.message), std::string::npos) << done.message;
      EXPECT_FALSE(std::filesystem::exists(out)) << "no output may pass for the range";
    }
  }
  // An old side file still serves the intact file.
  test::writeFile(dir_.file("d.fastq.ozx"), good);
  test::writeFile(dir_.file("d.fastq.ozx.index"), oldIndex);
  const std::string out = dir_.file("range.fastq");
  // The range runs from 20 bytes before block 1 to the last byte, through a side file without hash
  // lines, and must equal the original tail.
  mirel_return_status_t done = range(dir_.file("d.fastq.ozx"), out, 2, firstLength - 20, last);
  ASSERT_TRUE(done.ok()) << done.message;
  EXPECT_TRUE(test::readFile(out) == text.substr(firstLength - 20));
}

TEST_F(LauncherJobs, MadeUpNamesAreUniqueAcrossPairedBlocks) {
  globalContext ctx;
  // The reader is driven by hand: for each case the test sets the header flags, the block ordinal
  // and the decoded streams of one read, then renders that read.
  BlockReader reader(&ctx, 0);
  const struct {
    uint32_t flags;
    uint64_t ordinal;
    const char* record;
  } cases[] = {
      {kFlagNamesDropped, 0, "@read 0\nACG\n+\nIII\n"},
      {kFlagNamesDropped, 1, "@read 50000\nACG\n+\nIII\n"},
      {kFlagNamesDropped | kFlagPaired, 1, "@read 100000\nACG\n+\nIII\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from cleared buffers and a single three-base read of length 3.
    reader.clearBuffers();
    reader.header.flags = c.flags;
    reader.ordinal = c.ordinal;
    reader.readLengths = {3};
    ASSERT_TRUE(reader.bases.write("ACG", 3));
    ASSERT_TRUE(reader.quals.quals.write("III", 3));
    const uint8_t noN = 0;
    // One zero byte is written to the N-flag stream for the single read.
    ASSERT_TRUE(reader.nflags.flags.write(&noN, 1));
    buffer_t out;
    // interleaveRead(0, out) renders read 0 as a four-line FASTQ record into out.
    ASSERT_TRUE(reader.interleaveRead(0, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.buffer), out.len_filled), c.record);
  }
}

}  // namespace
}  // namespace read_compression
