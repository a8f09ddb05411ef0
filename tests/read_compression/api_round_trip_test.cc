// Compressed files made and read through the library's interface: FASTQ of
// every shape goes in and must come back byte for byte, whatever the thread
// count, the feeding (file or random slices) and the output (file or
// buffer); queries agree with what the compression reported; damaged or
// foreign input fails with its message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read_compression/src/APIMirel.h"
#include "read_compression/src/ozx_format.h"
#include "tests/read_compression/ozx_test_data.h"

namespace read_compression {
namespace {

using test::FastqShape;
using test::Names;
using test::Quals;

// Shares the reference files and library state across the suite, and wraps the file-to-file
// compress and decompress calls that most tests repeat.
class OzxApi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new test::OzxReferenceFiles();
    ASSERT_EQ(MIREL_initLib(false, false).error, 0);
  }
  static void TearDownTestSuite() {
    (void)MIREL_cleanLib();
    delete files_;
    files_ = nullptr;
  }

  // Generates FASTQ text from the shared reference bases, so reads can be coded against that
  // reference.
  std::string fastq(const FastqShape& shape) const { return test::makeOzxFastq(files_->fx.bases, shape); }

  // Compresses a FASTQ file; the result of the call.
  MIREL_result_t compressFile(const std::string& input, const std::string& output, int threads) {
    // "wf" overwrites any existing output. EXPECT_NE is used here instead of ASSERT_NE because
    // gtest's ASSERT macros only work in functions returning void.
    mirelFile* f = MIREL_openFile(output.c_str(), "wf");
    EXPECT_NE(f, nullptr);
    MIREL_parameter_t p = test::quietParams(threads);
    MIREL_result_t r = MIREL_compressFromFile(f, input.c_str(), &p);
    (void)MIREL_closeFile(f);
    return r;
  }

  MIREL_result_t decompressFile(const std::string& input, const std::string& output, int threads) {
    // force is set so that a file left by an earlier loop pass is overwritten; HandlesAndQueries
    // shows that without force an existing output is refused and kept.
    mirelFile* f = MIREL_openFile(input.c_str(), "r");
    MIREL_parameter_t p = test::quietParams(threads);
    p.force = 1;
    MIREL_result_t r = MIREL_decompressToFile(f, output.c_str(), &p);
    (void)MIREL_closeFile(f);
    return r;
  }

  static test::OzxReferenceFiles* files_;
  test::TempDir dir_;
};

test::OzxReferenceFiles* OzxApi::files_ = nullptr;

struct RoundTripCase {
  const char* what;
  FastqShape shape;
  bool gzip;
};

TEST_F(OzxApi, EveryShapeOfFastqComesBackByteForByte) {
  // In these labels, a second field of 151 or 120 goes with fixed-length reads and 0 with variable
  // length. The seed sets the random content and is reused for slice feeding.
  const RoundTripCase cases[] = {
      {"empty", {0, 151, Names::kTokenized, Quals::kQ40, 1}, false},
      {"one read", {1, 151, Names::kTokenized, Quals::kBinned, 2}, false},
      {"seven reads, a partial group", {7, 0, Names::kPlain, Quals::kRaw, 3}, false},
      {"fixed 151, binned, gzip", {3000, 151, Names::kTokenized, Quals::kBinned, 4}, true},
      {"variable, Q40", {2500, 0, Names::kTokenized, Quals::kQ40, 5}, false},
      {"plain names, raw qualities, gzip", {2000, 0, Names::kPlain, Quals::kRaw, 6}, true},
      {"name repeated on the separator line", {900, 120, Names::kRepeatedOnPlusLine, Quals::kQ40, 7}, false},
  };
  for (const RoundTripCase& c : cases) {
    const std::string text = fastq(c.shape);
    // Only gzip cases get the ".gz" suffix, so the input name tells the library what it holds.
    const std::string input = dir_.file(std::string("in.fastq") + (c.gzip ? ".gz" : ""));
    test::writeFile(input, c.gzip ? test::gzipString(text) : text);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      const std::string fromFile = dir_.file("file.fastq.ozx");
      const std::string fromSlices = dir_.file("slices.fastq.ozx");
      MIREL_result_t made = compressFile(input, fromFile, threads);
      ASSERT_EQ(made.error, 0) << made.message;
      EXPECT_EQ(made.nb_reads, c.shape.records);
      // The reported compressed size must equal the bytes actually on disk.
      EXPECT_EQ(made.compressed_size, test::readFile(fromFile).size());
      if (c.shape.records == 0) {
        // With no records, the file holds nothing but the trailer.
        EXPECT_EQ(test::readFile(fromFile).size(), kTrailerLength);
      }
      // Random slices with the same seed must give the same content checksum as whole-file
      // compression.
      MIREL_result_t sliced = test::compressFromSlices(fromSlices, text, threads, c.shape.seed);
      ASSERT_EQ(sliced.error, 0) << sliced.message;
      EXPECT_EQ(sliced.content_checksum, made.content_checksum);

      // To a file: the output is gzip when the input was.
      const std::string output = dir_.file("out.fastq");
      MIREL_result_t back = decompressFile(fromFile, output, threads);
      ASSERT_EQ(back.error, 0) << back.message;
      const std::string written = test::readFile(output);
      // Either the plain text or, for gzip input only, gzipped text that unzips back to it is
      // accepted.
      EXPECT_TRUE(written == text || (c.gzip && test::gunzipString(written) == text));
      // To a buffer, from the file fed in plain slices.
      std::string out1, out2;
      // The slice-fed file is decompressed into buffers, and out1 is compared directly, with no
      // gunzip step.
      ASSERT_EQ(test::decompressToBuffers(fromSlices, threads, false, &out1, &out2).error, 0);
      EXPECT_EQ(out1, text);

      MIREL_parameter_t p = test::quietParams(threads);
      // The integrity check reads the whole file and must arrive at the checksum that compression
      // reported.
      MIREL_result_t checked = MIREL_checkFileIntegrity(fromFile.c_str(), &p);
      EXPECT_EQ(checked.error, 0) << checked.message;
      EXPECT_EQ(checked.content_checksum, made.content_checksum);
      // Each size and count stored in the file must equal what the compression call returned.
      MIREL_result_t info = MIREL_getMirelFileInfo(fromFile.c_str());
      ASSERT_EQ(info.error, 0) << info.message;
      EXPECT_EQ(info.nb_reads, made.nb_reads);
      EXPECT_EQ(info.nb_bases, made.nb_bases);
      EXPECT_EQ(info.content_checksum, made.content_checksum);
      EXPECT_EQ(info.compressed_size, made.compressed_size);
      EXPECT_EQ(info.uncompressed_size, made.uncompressed_size);
      EXPECT_EQ(info.sequence_bytes, made.sequence_bytes);
      EXPECT_EQ(info.quality_bytes, made.quality_bytes);
      EXPECT_EQ(info.name_bytes, made.name_bytes);
      // In VersionFromTheTrailerHeaderWhenTheRecordHoldsNone, header version 20512 splits into
      // 20000, 500 and 12, so the three fields add back up to the packed number, here 20600, the
      // same value MIREL_getLibVersion returns.
      EXPECT_EQ(info.version_major + info.version_minor + info.version_patch, 20600u);
      // uncompressed_size counts the plain FASTQ bytes, even when the input file was gzipped.
      EXPECT_EQ(made.uncompressed_size, text.size());
    }
  }
}

TEST_F(OzxApi, PairedFilesComeBackAsTwoFilesOrInterleaved) {
  // Each file holds 3001 reads, and nb_reads counts both, hence 6002.
  const std::string r1 = fastq({3001, 0, Names::kTokenized, Quals::kQ40, 11});
  const std::string r2 = fastq({3001, 0, Names::kTokenized, Quals::kBinned, 12});
  test::writeFile(dir_.file("s_R1.fastq"), r1);
  test::writeFile(dir_.file("s_R2.fastq"), r2);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::string ozx = dir_.file("s.fastq.ozx");
    mirelFile* f = MIREL_openFile(ozx.c_str(), "wf");
    MIREL_parameter_t p = test::quietParams(threads);
    MIREL_result_t made =
        MIREL_compressFromPairedFiles(f, dir_.file("s_R1.fastq").c_str(), dir_.file("s_R2.fastq").c_str(), &p);
    (void)MIREL_closeFile(f);
    ASSERT_EQ(made.error, 0) << made.message;
    EXPECT_EQ(made.nb_reads, 6002u);
    EXPECT_EQ(MIREL_getMirelFileInfo(ozx.c_str()).is_paired, 1);

    std::string out1, out2;
    ASSERT_EQ(test::decompressToBuffers(ozx, threads, false, &out1, &out2).error, 0);
    EXPECT_EQ(out1, r1);
    EXPECT_EQ(out2, r2);
    std::string mixed, none;
    // Interleaved output puts both reads into the first buffer and leaves the second empty; only
    // the total size is checked.
    ASSERT_EQ(test::decompressToBuffers(ozx, threads, true, &mixed, &none).error, 0);
    EXPECT_EQ(mixed.size(), r1.size() + r2.size());
    EXPECT_TRUE(none.empty());

    // Recorded names restore both files inside the chosen folder.
    int paired = 0;
    // name1 is 8 bytes, so the 10-character "s_R1.fastq" keeps its first 7 characters plus the
    // terminating NUL.
    char name1[8], name2[64];
    f = MIREL_openFile(ozx.c_str(), "r");
    MIREL_result_t names = MIREL_getOriginalFilename(f, &paired, name1, sizeof name1, name2, sizeof name2);
    (void)MIREL_closeFile(f);
    EXPECT_EQ(names.error, 0);
    EXPECT_EQ(paired, 1);
    EXPECT_STREQ(name1, "s_R1.fa");  // cut to the buffer, NUL-terminated
    EXPECT_STREQ(name2, "s_R2.fastq");
  }
}

TEST_F(OzxApi, BasesOutsideTheReferenceAlphabetSurvive) {
  // IUPAC codes and lower case are stored as they are (the block keeps its
  // bases raw instead of coding them against the reference), wherever they
  // are: the first read's first letter is held to nothing more than any
  // other read's.
  const struct {
    size_t offset;  // in the first read
    char letter;
  } changes[][2] = {
      {{3, 'R'}, {5, 'a'}},
      {{0, 'R'}, {1, 'a'}},
      {{0, '.'}, {2, '-'}},
      {{0, 'X'}, {1, 'X'}},
  };
  // Each row changes two positions in the first read's sequence: one in the middle, one at its
  // first letter, one with non-letter symbols, and one with a repeated letter.
  for (const auto& change : changes) {
    std::string text = fastq({300, 0, Names::kTokenized, Quals::kQ40, 8});
    // The first record's name line ends at the first newline, so this offset is the start of its
    // sequence.
    const size_t second = text.find('\n') + 1;
    for (const auto& c : change) text[second + c.offset] = c.letter;
    // The trace shows the first 8 bases after the change, to identify the failing row.
    SCOPED_TRACE(text.substr(second, 8));
    const std::string ozx = dir_.file("u.fastq.ozx");
    // The slice feed and the file path below must both restore the changed letters exactly.
    ASSERT_EQ(test::compressFromSlices(ozx, text, 2, 8).error, 0);
    std::string out1, out2;
    ASSERT_EQ(test::decompressToBuffers(ozx, 2, false, &out1, &out2).error, 0);
    EXPECT_EQ(out1, text);
    test::writeFile(dir_.file("u.fastq"), text);
    ASSERT_EQ(compressFile(dir_.file("u.fastq"), ozx, 3).error, 0);
    ASSERT_EQ(decompressFile(ozx, dir_.file("back.fastq"), 3).error, 0);
    EXPECT_EQ(test::readFile(dir_.file("back.fastq")), text);
  }
}

// Compressed bytes go in from one thread while decompressed FASTQ is read out on another, with no
// files on either side.
TEST_F(OzxApi, DecompressionFromCallerBuffersToCallerBuffers) {
  const std::string text = fastq({1500, 0, Names::kTokenized, Quals::kQ40, 21});
  const std::string ozx = dir_.file("b.fastq.ozx");
  ASSERT_EQ(test::compressFromSlices(ozx, text, 2, 21).error, 0);
  const std::string compressed = test::readFile(ozx);
  mirelFile* f = MIREL_openFile("unused", "r");
  MIREL_parameter_t p = test::quietParams(2);
  ASSERT_EQ(MIREL_startDecompressFromBufferToBuffer(f, &p).error, 0);
  std::thread feeder([&] {
    // Chunks are 7777 bytes, and the last is whatever remains; a 20000-byte file goes in as 7777,
    // 7777 and 4446.
    for (size_t at = 0; at < compressed.size(); at += 7777) {
      ASSERT_EQ(MIREL_writeInputData(f, compressed.data() + at, std::min<size_t>(7777, compressed.size() - at)).error,
                0);
    }
    (void)MIREL_DecompressFromBufferToBuffer_endInput(f);
  });
  std::string out;
  char buf[4096];
  // Reading continues until MIREL_read returns 0; MIREL_READ_ERROR is checked separately, so an
  // error does not append garbage.
  for (size_t n; (n = MIREL_read(f, buf, sizeof buf, 1)) > 0;) {
    ASSERT_NE(n, MIREL_READ_ERROR);
    out.append(buf, n);
  }
  // The feeder is joined before the handle is closed, since it still uses f until endInput.
  feeder.join();
  EXPECT_EQ(MIREL_closeFile(f).error, 0);
  EXPECT_EQ(out, text);
}

TEST_F(OzxApi, DamageIsReportedNeverDecodedAsSuccess) {
  const std::string text = fastq({4000, 0, Names::kTokenized, Quals::kQ40, 31});
  const std::string ozx = dir_.file("d.fastq.ozx");
  test::writeFile(dir_.file("d.fastq"), text);
  ASSERT_EQ(compressFile(dir_.file("d.fastq"), ozx, 2).error, 0);
  const std::string good = test::readFile(ozx);
  // The file starts with the first block's header; its section lengths locate each section for
  // damage below.
  const BlockHeader h = [&] {
    BlockHeader out;
    std::string error;
    EXPECT_TRUE(decodeBlockHeader(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &out, &error));
    return out;
  }();
  // One byte of each section of the first block (the read-length section is
  // covered by the content hash instead of the checksum).
  uint64_t offset = kBlockHeaderLength;
  for (OzxSection s : kSectionStorageOrder) {
    const uint32_t len = h.sectionLength[s];
    // Empty sections have no byte to damage; they are skipped, and the offset does not move.
    if (len == 0) continue;
    SCOPED_TRACE(static_cast<int>(s));
    std::string bad = good;
    // Every pass starts from the good bytes and flips bit 0x20 in the middle byte of a single
    // section; with length 1000 at offset O, byte O+500 is changed.
    bad[offset + len / 2] = static_cast<char>(bad[offset + len / 2] ^ 0x20);
    offset += len;
    test::writeFile(dir_.file("bad.fastq.ozx"), bad);
    const std::string out = dir_.file("bad.fastq");
    MIREL_result_t r = decompressFile(dir_.file("bad.fastq.ozx"), out, 2);
    EXPECT_EQ(r.error, 1);
    EXPECT_NE(std::string(r.message).find("File integrity check failed : 1 blocks"), std::string::npos) << r.message;
    // A failed decompression must not leave a partial FASTQ at the output path.
    EXPECT_FALSE(std::ifstream(out).good()) << "no FASTQ may be left behind";
    MIREL_parameter_t p = test::quietParams(2);
    MIREL_result_t checked = MIREL_checkFileIntegrity(dir_.file("bad.fastq.ozx").c_str(), &p);
    EXPECT_EQ(checked.error, 1);
    // The full message is compared, including its trailing space and newline.
    EXPECT_STREQ(checked.message, "File integrity check failed : 1 blocks with failed checksum \n");
  }
  // Without its trailer the file's information comes from its blocks.
  test::writeFile(dir_.file("notrailer.fastq.ozx"), good.substr(0, good.size() - kTrailerLength));
  MIREL_result_t walked = MIREL_getMirelFileInfo(dir_.file("notrailer.fastq.ozx").c_str());
  EXPECT_EQ(walked.error, 0);
  EXPECT_EQ(walked.nb_reads, 4000u);
  EXPECT_EQ(walked.nb_blocks, 1u);
  EXPECT_EQ(walked.content_checksum, MIREL_getMirelFileInfo(ozx.c_str()).content_checksum);
  // Cut inside the last block, or just before the trailer.
  for (size_t cut : {good.size() / 2, good.size() - kTrailerLength}) {
    test::writeFile(dir_.file("cut.fastq.ozx"), good.substr(0, cut));
    EXPECT_EQ(decompressFile(dir_.file("cut.fastq.ozx"), dir_.file("cut.fastq"), 2).error, 1) << cut;
  }
  // Not a compressed file at all.
  MIREL_result_t foreign = decompressFile(dir_.file("d.fastq"), dir_.file("x.fastq"), 2);
  EXPECT_EQ(foreign.error, 1);
  EXPECT_NE(std::string(foreign.message).find("Wrong file format"), std::string::npos);
  EXPECT_EQ(MIREL_getMirelFileInfo(dir_.file("d.fastq").c_str()).error, 1);
}

TEST_F(OzxApi, VersionFromTheTrailerHeaderWhenTheRecordHoldsNone) {
  const std::string text = fastq({200, 0, Names::kTokenized, Quals::kQ40, 71});
  const std::string ozx = dir_.file("v.fastq.ozx");
  ASSERT_EQ(test::compressFromSlices(ozx, text, 1, 71).error, 0);
  std::string bytes = test::readFile(ozx);
  ASSERT_GE(bytes.size(), kTrailerLength);
  // The trailer takes up the last kTrailerLength bytes of the file.
  uint8_t* trailer = reinterpret_cast<uint8_t*>(bytes.data()) + bytes.size() - kTrailerLength;
  BlockHeader h;
  mirelFileInfo_t record;
  std::string error;
  ASSERT_TRUE(decodeTrailer(trailer, kTrailerLength, &h, &record, &error)) << error;
  ASSERT_EQ(record.version, kFormatVersion);
  // A record without a version, under a header of an older version than
  // the blocks, with the trailer's checksum made anew.
  record.version = 0;
  // 20512 is expected to come back as 20000, 500 and 12.
  h.version = 20512;
  encodeTrailer(h, record, trailer);
  const std::string patched = dir_.file("v0.fastq.ozx");
  test::writeFile(patched, bytes);

  // With the record's version zeroed, the info call has to take its version from the trailer's
  // header.
  MIREL_result_t info = MIREL_getMirelFileInfo(patched.c_str());
  ASSERT_EQ(info.error, 0) << info.message;
  EXPECT_EQ(info.nb_reads, 200u);
  EXPECT_EQ(info.version_major, 20000u);
  EXPECT_EQ(info.version_minor, 500u);
  EXPECT_EQ(info.version_patch, 12u);
}

// Replaces the third line of record `record` (1-based) of `text`.
std::string withPlusLine(std::string text, int record, const std::string& plus) {
  size_t at = 0;
  for (int line = 1; line < 4 * (record - 1) + 3; ++line) at = text.find('\n', at) + 1;
  // Only the line's text is replaced, and its newline stays.
  return text.replace(at, text.find('\n', at) - at, plus);
}

TEST_F(OzxApi, FastqThatCannotComeBackExactlyIsRefusedNamingItsRecord) {
  const std::string bare = fastq({300, 0, Names::kTokenized, Quals::kQ40, 81});
  const std::string named = fastq({300, 0, Names::kRepeatedOnPlusLine, Quals::kQ40, 82});
  std::string crlf;
  // Every LF becomes CR LF, so the very first line already breaks exactness.
  for (char ch : bare) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Messages are matched as substrings, so several are cut short before the file name.
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"CR LF line ends", crlf, "Cannot store exactly (line ends in CR LF): record 1, line 1 of input file"},
      {"one separator line with a CR", withPlusLine(bare, 5, "+\r"),
       "Cannot store exactly (line ends in CR LF): record 5, line 19 of"},
      {"a separator with text among bare ones", withPlusLine(bare, 3, "+SIM"),
       "Cannot store exactly ('+' line not bare like the first record's): record 3, line 11 of"},
      {"a bare separator among named ones", withPlusLine(named, 2, "+"),
       "Cannot store exactly ('+' line does not repeat the name like the first record's): record 2, line 7"},
      {"a separator with another name", withPlusLine(named, 300, "+other"),
       "Cannot store exactly ('+' line does not repeat the name like the first record's): record 300, line"},
  };
  for (const auto& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      test::writeFile(dir_.file("in.fastq"), c.text);
      const std::string ozx = dir_.file("x.fastq.ozx");
      MIREL_result_t fromFile = compressFile(dir_.file("in.fastq"), ozx, threads);
      EXPECT_EQ(fromFile.error, 1);
      EXPECT_NE(std::string(fromFile.message).find(c.message), std::string::npos) << fromFile.message;
      // A refused input must leave no compressed file behind.
      EXPECT_FALSE(std::ifstream(ozx).good());
      // The slice path must refuse the same text with the same message.
      MIREL_result_t fromSlices = test::compressFromSlices(ozx, c.text, threads, 5);
      EXPECT_EQ(fromSlices.error, 1);
      EXPECT_NE(std::string(fromSlices.message).find(c.message), std::string::npos) << fromSlices.message;
      EXPECT_FALSE(std::ifstream(ozx).good());
    }
  }
  // Read 2 cannot keep another separator style than read 1.
  test::writeFile(dir_.file("p_R1.fastq"), bare);
  test::writeFile(dir_.file("p_R2.fastq"), named);
  mirelFile* f = MIREL_openFile(dir_.file("p.fastq.ozx").c_str(), "wf");
  MIREL_parameter_t p = test::quietParams(2);
  MIREL_result_t paired =
      MIREL_compressFromPairedFiles(f, dir_.file("p_R1.fastq").c_str(), dir_.file("p_R2.fastq").c_str(), &p);
  (void)MIREL_closeFile(f);
  EXPECT_EQ(paired.error, 1);
  EXPECT_NE(std::string(paired.message).find("('+' lines not like read 1's): record 1, line 3"), std::string::npos)
      << paired.message;
  EXPECT_FALSE(std::ifstream(dir_.file("p.fastq.ozx")).good());
}

TEST_F(OzxApi, ALastLineWithoutLineBreakComesBackWithoutOne) {
  const std::string one = fastq({1, 0, Names::kTokenized, Quals::kQ40, 91});
  const std::string many = fastq({2500, 0, Names::kRepeatedOnPlusLine, Quals::kBinned, 92});
  const std::string other = fastq({2500, 0, Names::kRepeatedOnPlusLine, Quals::kQ40, 93});
  // cut removes the final character, the trailing newline.
  auto cut = [](const std::string& t) { return t.substr(0, t.size() - 1); };
  const struct {
    const char* what;
    std::string r1, r2;
    bool gzip;
  } cases[] = {
      {"one record", cut(one), "", false},
      {"many records, names on the separators", cut(many), "", false},
      {"gzip input", cut(many), "", true},
      {"paired, read 1 unterminated", cut(many), other, false},
      {"paired, read 2 unterminated", many, cut(other), false},
      {"paired, both unterminated", cut(many), cut(other), false},
  };
  for (const auto& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      // Only read 1 is ever gzipped; read 2 is always plain.
      const std::string in1 = dir_.file(c.gzip ? "u_R1.fastq.gz" : "u_R1.fastq");
      const std::string in2 = dir_.file("u_R2.fastq");
      test::writeFile(in1, c.gzip ? test::gzipString(c.r1) : c.r1);
      test::writeFile(in2, c.r2);
      const std::string ozx = dir_.file("u.fastq.ozx");
      mirelFile* f = MIREL_openFile(ozx.c_str(), "wf");
      MIREL_parameter_t p = test::quietParams(threads);
      p.gzip_level = 0;
      MIREL_result_t made = c.r2.empty() ? MIREL_compressFromFile(f, in1.c_str(), &p)
                                         : MIREL_compressFromPairedFiles(f, in1.c_str(), in2.c_str(), &p);
      (void)MIREL_closeFile(f);
      ASSERT_EQ(made.error, 0) << made.message;
      // The size counts the input bytes as they were, without the missing final newline.
      EXPECT_EQ(made.uncompressed_size, c.r1.size() + c.r2.size());
      EXPECT_EQ(MIREL_getMirelFileInfo(ozx.c_str()).uncompressed_size, c.r1.size() + c.r2.size());
      std::string out1, out2;
      MIREL_result_t back = test::decompressToBuffers(ozx, threads, false, &out1, &out2);
      ASSERT_EQ(back.error, 0) << back.message;
      // out2 is compared as is, even in single-file cases, where it must stay empty.
      EXPECT_TRUE(out1 == c.r1 || (c.gzip && test::gunzipString(out1) == c.r1));  // gzip as the input was
      EXPECT_TRUE(out2 == c.r2);
      // Output to a file is checked for single-file cases only.
      if (c.r2.empty()) {
        const std::string output = dir_.file("u.out.fastq");
        ASSERT_EQ(decompressFile(ozx, output, threads).error, 0);
        const std::string written = test::readFile(output);
        EXPECT_TRUE(written == c.r1 || test::gunzipString(written) == c.r1);
      }
    }
  }
}

TEST_F(OzxApi, BadFastqLeavesNoCompressedFile) {
  const std::string text = fastq({3000, 0, Names::kTokenized, Quals::kQ40, 41});
  const std::string gz = test::gzipString(text);
  // Half of a gzip stream makes its end missing.
  test::writeFile(dir_.file("cut.fastq.gz"), gz.substr(0, gz.size() / 2));
  test::writeFile(dir_.file("r1.fastq"), text);
  // The second file has one record fewer than the first.
  test::writeFile(dir_.file("r2.fastq"), fastq({2999, 0, Names::kTokenized, Quals::kQ40, 42}));
  test::writeFile(dir_.file("text.txt"), "hello\nworld\n");
  // The third line of the tenth record.
  std::string bad = text;
  size_t plus = 0;
  for (int i = 0; i < 10; ++i) plus = bad.find("\n+", plus + 1);
  bad[plus + 1] = '-';
  test::writeFile(dir_.file("bad.fastq"), bad);
  // A first record whose sequence and quality wrap onto two lines each.
  test::writeFile(dir_.file("wrapped.fastq"), "@r1\nACGTACGT\nACGT\n+\nIIIIIIII\nIIII\n" + text);
  struct Case {
    const char* what;
    std::string in1, in2;
    const char* message;
  } cases[] = {
      {"truncated gzip", dir_.file("cut.fastq.gz"), "", "unexpected end of file"},
      {"paired counts differ", dir_.file("r1.fastq"), dir_.file("r2.fastq"), "hold different numbers of records"},
      {"not FASTQ", dir_.file("text.txt"), "", "not recognized as fastq format"},
      {"malformed record", dir_.file("bad.fastq"), "", "line 39 (expected '+' not found"},
      {"wrapped first record", dir_.file("wrapped.fastq"), "", "line 3 (expected '+'"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(threads));
      const std::string out = dir_.file("o.fastq.ozx");
      mirelFile* f = MIREL_openFile(out.c_str(), "wf");
      MIREL_parameter_t p = test::quietParams(threads);
      MIREL_result_t r = c.in2.empty() ? MIREL_compressFromFile(f, c.in1.c_str(), &p)
                                       : MIREL_compressFromPairedFiles(f, c.in1.c_str(), c.in2.c_str(), &p);
      (void)MIREL_closeFile(f);
      // All five cases must fail at both thread counts, with a message naming the cause.
      EXPECT_EQ(r.error, 1);
      EXPECT_NE(std::string(r.message).find(c.message), std::string::npos) << r.message;
      EXPECT_FALSE(std::ifstream(out).good());
    }
  }
}

TEST_F(OzxApi, AnotherReferenceFailsTheJobAndLeavesNoOutput) {
  const std::string text = fastq({3000, 0, Names::kTokenized, Quals::kQ40, 51});
  const std::string ozx = dir_.file("r.fastq.ozx");
  // The file is compressed against the suite's reference.
  ASSERT_EQ(test::compressFromSlices(ozx, text, 1, 51).error, 0);
  // A second reference: the same bases but one.
  std::string other = test::readFile(files_->refbin);
  // Flipping the low bit of byte 10 makes a reference that differs by a single byte.
  other[10] = static_cast<char>(other[10] ^ 1);
  test::writeFile(dir_.file("refbin"), other);
  (void)MIREL_cleanLib();
  MIREL_setRefName(dir_.file("refbin").c_str());
  // The library is re-initialized with the first argument true, the same call
  // DecompressOnlyLibraryRefusesEveryCompression uses to put it in decompress-only mode.
  ASSERT_EQ(MIREL_initLib(true, false).error, 0);
  const char* expected = "The reference file used to decompress is different than the one used to compress\n";
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    MIREL_result_t toFile = decompressFile(ozx, dir_.file("r.fastq"), threads);
    EXPECT_EQ(toFile.error, 1);
    EXPECT_STREQ(toFile.message, expected);
    EXPECT_FALSE(std::ifstream(dir_.file("r.fastq")).good());
    std::string out1, out2;
    bool readFailed = false;
    // readFailed reports that MIREL_read itself failed, not just the final result.
    MIREL_result_t toBuffers = test::decompressToBuffers(ozx, threads, false, &out1, &out2, &readFailed);
    EXPECT_EQ(toBuffers.error, 1);
    EXPECT_STREQ(toBuffers.message, expected);
    EXPECT_TRUE(readFailed);
  }
  (void)MIREL_cleanLib();
  // The flag is cleared by hand and the suite's reference restored before full re-initialization,
  // so later tests can still compress.
  globalContext::lib_decompressMode_only = false;
  MIREL_setRefName(files_->refbin.c_str());
  ASSERT_EQ(MIREL_initLib(false, false).error, 0);
}

TEST_F(OzxApi, HandlesAndQueries) {
  // File type by its first two bytes.
  test::writeFile(dir_.file("empty"), "");
  test::writeFile(dir_.file("one"), "I");
  test::writeFile(dir_.file("magic"), "I|xyz");
  // A missing file, an empty file, and a single byte all count as not compressed; only a file with
  // the two expected leading bytes counts.
  EXPECT_EQ(MIREL_isMirelFile(dir_.file("missing").c_str()), 0);
  EXPECT_EQ(MIREL_isMirelFile(dir_.file("empty").c_str()), 0);
  EXPECT_EQ(MIREL_isMirelFile(dir_.file("one").c_str()), 0);
  EXPECT_EQ(MIREL_isMirelFile(dir_.file("magic").c_str()), 1);
  // Open modes.
  EXPECT_EQ(MIREL_openFile(dir_.file("one").c_str(), "w"), nullptr);
  EXPECT_EQ(MIREL_openFile(dir_.file("one").c_str(), "a"), nullptr);
  mirelFile* f = MIREL_openFile(dir_.file("one").c_str(), "wf");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(MIREL_closeFile(f).error, 0);
  // Defaults.
  MIREL_parameter_t p;
  // Filling with 0x5A first means that each field checked below must have been written by the
  // call, not left over from zeroed memory.
  std::memset(&p, 0x5A, sizeof p);
  EXPECT_EQ(MIREL_getDefaultParams(&p), &p);
  EXPECT_EQ(p.nb_threads, 1);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_EQ(p.force, 0);
  EXPECT_EQ(p.gzip_level, 5);
  EXPECT_EQ(p.interleave_output, 0);
  EXPECT_EQ(p.verify_blocks, 1);
  EXPECT_EQ(p.single_thread, 0);
  // The default block size is 2097152 bytes, that is 2 * 1024 * 1024.
  EXPECT_EQ(p.block_size, 2097152u);
  EXPECT_EQ(MIREL_getLibVersion(), 20600);
  // An existing decompressed output needs force.
  const std::string text = fastq({10, 0, Names::kTokenized, Quals::kQ40, 61});
  ASSERT_EQ(test::compressFromSlices(dir_.file("q.fastq.ozx"), text, 1, 61).error, 0);
  test::writeFile(dir_.file("exists.fastq"), "keep");
  f = MIREL_openFile(dir_.file("q.fastq.ozx").c_str(), "r");
  MIREL_parameter_t quiet = test::quietParams(1);
  // Without force, the existing output is refused and its contents are left untouched.
  MIREL_result_t refused = MIREL_decompressToFile(f, dir_.file("exists.fastq").c_str(), &quiet);
  (void)MIREL_closeFile(f);
  EXPECT_EQ(refused.error, 1);
  EXPECT_EQ(test::readFile(dir_.file("exists.fastq")), "keep");
  f = MIREL_openFile(dir_.file("q.fastq.ozx").c_str(), "r");
  EXPECT_EQ(MIREL_getSizeUncompressed(f), text.size());
  // Sentinels: paired starts at 7 and n2 is filled with 'x', so the call must overwrite both.
  int paired = 7;
  char n1[64], n2[16];
  std::memset(n2, 'x', sizeof n2);
  EXPECT_EQ(MIREL_getOriginalFilename(f, &paired, n1, sizeof n1, n2, sizeof n2).error, 0);
  (void)MIREL_closeFile(f);
  EXPECT_EQ(paired, 0);
  // The slice-fed file holds no recorded name, so "undefined_name" is returned, and the unused
  // second buffer is zeroed in full.
  EXPECT_STREQ(n1, "undefined_name");
  EXPECT_EQ(std::string(n2, sizeof n2), std::string(sizeof n2, '\0'));
}

TEST_F(OzxApi, DecompressOnlyLibraryRefusesEveryCompression) {
  (void)MIREL_cleanLib();
  // With the first argument true, the library refuses every compression entry point below with the
  // same message.
  ASSERT_EQ(MIREL_initLib(true, false).error, 0);
  mirelFile* f = MIREL_openFile(dir_.file("x.fastq.ozx").c_str(), "wf");
  MIREL_parameter_t p = test::quietParams(1);
  const char* expected = "Cannot compress when lib is in decompress only mode \n";
  EXPECT_STREQ(MIREL_compressFromFile(f, "a", &p).message, expected);
  EXPECT_STREQ(MIREL_compressFromPairedFiles(f, "a", "b", &p).message, expected);
  EXPECT_STREQ(MIREL_startCompressFromBuffer(f, &p).message, expected);
  EXPECT_STREQ(MIREL_startCompressPairedFromBuffer(f, &p).message, expected);
  // A handle that never wrote anything still closes without error.
  EXPECT_EQ(MIREL_closeFile(f).error, 0);
  // The flag is cleared by hand before the library is re-initialized in full mode; cleanLib is
  // called twice, ignoring both results.
  globalContext::lib_decompressMode_only = false;
  (void)MIREL_cleanLib();
  (void)MIREL_cleanLib();
  ASSERT_EQ(MIREL_initLib(false, false).error, 0);
}

}  // namespace
}  // namespace read_compression
