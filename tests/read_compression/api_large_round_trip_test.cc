// Round trips at the block boundaries: 50,000 reads fill one block exactly,
// 50,001 spill one read into a second, about 120,000 make three; a paired
// set fills blocks of 100,000 reads. Release tier only: each case moves
// tens of megabytes through the codecs.
#include <gtest/gtest.h>

#include <string>

#include "read_compression/src/APIMirel.h"
#include "tests/read_compression/ozx_test_data.h"

namespace read_compression {
namespace {

using test::FastqShape;
using test::Names;
using test::Quals;

// The suite shares one set of reference files and one library initialization across all its tests,
// while each test gets its own temporary directory.
class OzxLarge : public testing::Test {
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
  static test::OzxReferenceFiles* files_;
  test::TempDir dir_;
};

test::OzxReferenceFiles* OzxLarge::files_ = nullptr;

TEST_F(OzxLarge, BlockBoundariesWithOneAndFourThreads) {
  // Each case pairs a FASTQ shape with the block count the written file must report, whether the
  // input is gzipped, and the single_thread setting. Only the third case sets single_thread to 1.
  const struct {
    FastqShape shape;
    bool gzip;
    int singleThread;
    uint64_t blocks;
  } cases[] = {
      {{50000, 151, Names::kTokenized, Quals::kBinned, 101}, true, 0, 1},
      {{50001, 0, Names::kTokenized, Quals::kQ40, 102}, false, 0, 2},
      {{120017, 0, Names::kPlain, Quals::kRaw, 103}, false, 1, 3},
  };
  for (const auto& c : cases) {
    // The text is generated once per case and reused for both thread counts and for the slice-fed
    // file.
    const std::string text = test::makeOzxFastq(files_->fx.bases, c.shape);
    const std::string input = dir_.file(c.gzip ? "in.fastq.gz" : "in.fastq");
    test::writeFile(input, c.gzip ? test::gzipString(text, 1) : text);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(c.shape.records) + " reads, threads " + std::to_string(threads));
      const std::string ozx = dir_.file("f.fastq.ozx");
      // Mode "wf" is needed because the second thread count writes over the file left by the
      // first; the other suite shows that "w" is refused on an existing file.
      mirelFile* f = MIREL_openFile(ozx.c_str(), "wf");
      MIREL_parameter_t p = test::quietParams(threads);
      p.single_thread = c.singleThread;
      MIREL_result_t made = MIREL_compressFromFile(f, input.c_str(), &p);
      (void)MIREL_closeFile(f);
      ASSERT_EQ(made.error, 0) << made.message;
      EXPECT_EQ(made.nb_reads, c.shape.records);
      MIREL_result_t info = MIREL_getMirelFileInfo(ozx.c_str());
      EXPECT_EQ(info.nb_blocks, c.blocks);
      EXPECT_EQ(info.content_checksum, made.content_checksum);
      const std::string sliced = dir_.file("s.fastq.ozx");
      // The same text is fed in random slices under the case's seed. Its checksum must match the
      // file-fed run, so how the input is cut up must not change the content.
      MIREL_result_t fed = test::compressFromSlices(sliced, text, threads, c.shape.seed);
      ASSERT_EQ(fed.error, 0) << fed.message;
      EXPECT_EQ(fed.content_checksum, made.content_checksum);

      f = MIREL_openFile(ozx.c_str(), "r");
      p = test::quietParams(threads);
      // force lets out.fastq from the previous iteration be overwritten. With gzip_level 0, the
      // output must equal the text even in the gzip-input case.
      p.force = 1;
      p.gzip_level = 0;
      MIREL_result_t back = MIREL_decompressToFile(f, dir_.file("out.fastq").c_str(), &p);
      (void)MIREL_closeFile(f);
      ASSERT_EQ(back.error, 0) << back.message;
      // EXPECT_TRUE on the comparison keeps a failure from printing two strings of many megabytes.
      EXPECT_TRUE(test::readFile(dir_.file("out.fastq")) == text);
      std::string out1, out2;
      ASSERT_EQ(test::decompressToBuffers(sliced, threads, false, &out1, &out2).error, 0);
      EXPECT_TRUE(out1 == text);
    }
  }
}

TEST_F(OzxLarge, PairedBlocksOfOneHundredThousandReads) {
  // Two files of 60,001 reads each make 120,002 reads, so blocks of 100,000 give the two blocks
  // expected below.
  const std::string r1 = test::makeOzxFastq(files_->fx.bases, {60001, 0, Names::kTokenized, Quals::kQ40, 201});
  const std::string r2 = test::makeOzxFastq(files_->fx.bases, {60001, 0, Names::kTokenized, Quals::kQ40, 202});
  test::writeFile(dir_.file("p_1.fq"), r1);
  test::writeFile(dir_.file("p_2.fq"), r2);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::string ozx = dir_.file("p.fastq.ozx");
    mirelFile* f = MIREL_openFile(ozx.c_str(), "wf");
    MIREL_parameter_t p = test::quietParams(threads);
    MIREL_result_t made = MIREL_compressFromPairedFiles(f, dir_.file("p_1.fq").c_str(), dir_.file("p_2.fq").c_str(), &p);
    (void)MIREL_closeFile(f);
    ASSERT_EQ(made.error, 0) << made.message;
    EXPECT_EQ(MIREL_getMirelFileInfo(ozx.c_str()).nb_blocks, 2u);
    std::string out1, out2;
    ASSERT_EQ(test::decompressToBuffers(ozx, threads, false, &out1, &out2).error, 0);
    EXPECT_TRUE(out1 == r1);
    EXPECT_TRUE(out2 == r2);
  }
}

}  // namespace
}  // namespace read_compression
