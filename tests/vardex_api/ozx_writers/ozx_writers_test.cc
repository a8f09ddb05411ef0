// The converter's writers of compressed read files: the streaming writer
// behind the writer interface, and the compressor of finished FASTQ files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"
#include "read_compression/src/APIMirel.h"
#include "tests/read_compression/ozx_test_data.h"
#include "vardex_api/ozx_writers/multifile_compress_and_write_mirel.h"
#include "vardex_api/ozx_writers/ozx_lib_compressor.h"

namespace {

using read_compression::test::FastqShape;
using read_compression::test::Names;
using read_compression::test::Quals;

// Builds the reference files once per suite and shares them through the static pointer. Each
// test's SetUp then points the library at that reference and index before any writer is created.
class OzxWriters : public testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new read_compression::test::OzxReferenceFiles(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    MIREL_setRefName(files_->refbin.c_str());
    MIREL_setIndexName(files_->index.c_str());
  }
  std::string refDir() const { return files_->fx.dir.path(); }
  // The records take their bases from the reference, with tokenized names and Q40 qualities. The
  // seed varies the records while `records` fixes their count.
  std::string fastq(uint64_t records, uint32_t seed) const {
    return read_compression::test::makeOzxFastq(files_->fx.bases, FastqShape{records, 0, Names::kTokenized, Quals::kQ40, seed});
  }
  // Decompressed content of a compressed file, "<error>" when it fails.
  static std::string contentOf(const std::string& path) {
    // The arguments 2 and true decode into two buffers. A file that decodes must also pass the
    // integrity check, and only the first buffer is compared.
    std::string out1, out2;
    if (read_compression::test::decompressToBuffers(path, 2, true, &out1, &out2).error != 0) return "<error>";
    MIREL_parameter_t p = read_compression::test::quietParams(2);
    if (MIREL_checkFileIntegrity(path.c_str(), &p).error != 0) return "<damaged>";
    return out1;
  }

  static read_compression::test::OzxReferenceFiles* files_;
  read_compression::test::TempDir dir_;
};

read_compression::test::OzxReferenceFiles* OzxWriters::files_ = nullptr;

// Five outputs in two sets, one of them fed nothing, and each is read back separately.
TEST_F(OzxWriters, StreamingWriterGivesOneValidFilePerOutput) {
  std::vector<std::string> texts = {fastq(1200, 1), "", fastq(3, 2), fastq(2500, 3), fastq(10, 4)};
  std::vector<std::string> names;
  for (size_t i = 0; i < texts.size(); ++i) names.push_back(dir_.file("s" + std::to_string(i) + ".fastq.ozx"));
  {
    MultifileCompressAndWrite_mirel writer(refDir(), 9);
    std::vector<int> ids;
    EXPECT_EQ(writer.addfiles({names[0], names[1], names[2]}, ids, 1), 0);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
    std::vector<int> more;
    // The ids continue from the first set, so the second set starts at 3.
    EXPECT_EQ(writer.addfiles({names[3], names[4]}, more, -1), 3);
    EXPECT_EQ(more, (std::vector<int>{3, 4}));
    // Whole records, in pieces of a few records each.
    for (int id = 0; id < 5; ++id) {
      const std::string& t = texts[static_cast<size_t>(id)];
      size_t at = 0;
      while (at < t.size()) {
        size_t end = at;
        // Moves end to just past each following "\n@", up to 37 times, so every piece ends where a
        // record begins or at the end of the text.
        for (int r = 0; r < 37 && end < t.size(); ++r) end = t.find("\n@", end + 1) == std::string::npos ? t.size() : t.find("\n@", end + 1) + 1;
        writer.put(id, reinterpret_cast<const uint8_t*>(t.data() + at), end - at);
        at = end;
      }
    }
    // bytesPut reports the total given for one id, here the whole of text 3.
    EXPECT_EQ(writer.bytesPut(3), texts[3].size());
    writer.all_open_files_finished();
    std::vector<int> again;
    // After the finish, ids start again at 0.
    EXPECT_EQ(writer.addfiles({dir_.file("next.fastq.ozx")}, again, 0), 0);
    writer.all_open_files_finished();
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(contentOf(names[i]), texts[i]);
  }
  // An output given no records is 261 bytes.
  EXPECT_EQ(read_compression::test::readFile(names[1]).size(), 261u);
}

// The folder holds copies of the reference named "refbin" and "mirel_index", and writing through
// it must still give a file that decodes to the input.
TEST_F(OzxWriters, StreamingWriterFindsAnIndexUnderItsOlderName) {
  std::filesystem::create_directory(dir_.file("old"));
  std::filesystem::copy_file(files_->refbin, dir_.file("old/refbin"));
  std::filesystem::copy_file(files_->index, dir_.file("old/mirel_index"));
  const std::string text = fastq(300, 9);
  const std::string out = dir_.file("o.fastq.ozx");
  {
    MultifileCompressAndWrite_mirel writer(dir_.file("old"), 1);
    std::vector<int> ids;
    ASSERT_EQ(writer.addfiles({out}, ids, 0), 0);
    writer.put(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    writer.all_open_files_finished();
  }
  EXPECT_EQ(contentOf(out), text);
}

// Each row gives the expected threads, single-thread flag and block size for a file-count hint.
// For example, hints 10 and 39 both give 2 threads in single-thread mode with 4194304-byte blocks,
// and 40 gives 1 thread with 2097152.
TEST_F(OzxWriters, SettingsShrinkWithTheNumberOfFiles) {
  struct Case {
    bool singled;
    int hint;
    int threads;
    int single;
    uint64_t pipe;
  } cases[] = {
      {true, 500, 20, 0, 10485760}, {false, 9, 8, 0, 8388608},  {false, 10, 2, 1, 4194304},
      {false, 39, 2, 1, 4194304},   {false, 40, 1, 1, 2097152},
  };
  for (const Case& c : cases) {
    const MIREL_parameter_t p = MultifileCompressAndWrite_mirel::fileParameters(c.singled, c.hint);
    EXPECT_EQ(p.nb_threads, c.threads) << c.hint;
    EXPECT_EQ(p.single_thread, c.single) << c.hint;
    EXPECT_EQ(p.block_size, c.pipe) << c.hint;
    EXPECT_EQ(p.verbosity, 0);
  }
}

TEST_F(OzxWriters, StreamingWriterFailuresRaiseInsteadOfWaiting) {
  {
    // No reference data: the job cannot start.
    MultifileCompressAndWrite_mirel writer(dir_.file("missing"), 1);
    std::vector<int> ids;
    // A reference folder that does not exist makes addfiles throw instead of starting the job.
    EXPECT_THROW((void)writer.addfiles({dir_.file("a.fastq.ozx")}, ids, 0), VardexException);
  }
  // Sets the reference and index names again before the second writer is built.
  SetUp();
  MultifileCompressAndWrite_mirel writer(refDir(), 1);
  std::vector<int> ids;
  ASSERT_EQ(writer.addfiles({dir_.file("b.fastq.ozx")}, ids, 0), 0);
  // Records without their '+' line stop the job; the writer must not block
  // on it (the reader may have taken a few parts before the parser saw it).
  std::string junk;
  while (junk.size() < (1u << 20)) junk += "@r\n12345\n-\n12345\n";
  // Each record has "-" where the "+" line belongs, so the job fails. Some put within the 1024
  // puts of about 1 MiB must throw.
  EXPECT_THROW(
      for (int i = 0; i < 1024; ++i) writer.put(0, reinterpret_cast<const uint8_t*>(junk.data()), junk.size()),
      VardexException);
  EXPECT_THROW(writer.all_open_files_finished(), VardexException);
  // After the failure no output file is left at the path.
  EXPECT_FALSE(std::ifstream(dir_.file("b.fastq.ozx")).good());
}

// Two gzip FASTQ files named as R1 and R2 of a pair become one file named after their common base.
// The totals line must go both to stdout and to the run log.
TEST_F(OzxWriters, CompressorPairsReadFilesAndReportsItsTotals) {
  VardexRunLog::setLogDirOverride(dir_.path(), true);
  VardexRunLog::Instance()->enableLogging();
  const std::string r1 = fastq(2000, 11), r2 = fastq(2000, 12);
  const std::string in1 = dir_.file("S1_L001_R1_001.fastq.gz"), in2 = dir_.file("S1_L001_R2_001.fastq.gz");
  read_compression::test::writeFile(in1, read_compression::test::gzipString(r1));
  read_compression::test::writeFile(in2, read_compression::test::gzipString(r2));
  OzxLibCompressorOptions o;
  o.refDir = refDir();
  o.parallelFiles = 2;
  o.threadsPerFile = 2;
  OzxLibCompressor compressor(o, {in1}, {in2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(compressor.Run(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string totals = compressor.totalsLine();
  EXPECT_EQ(totals.rfind("Compressed 1 files and ", 0), 0u) << totals;
  // The outputs are under 1 MiB, so the totals line carries no ratio.
  EXPECT_NE(totals.find("(ratio n/a"), std::string::npos) << "outputs under 1 MiB give no ratio";
  EXPECT_NE(out.find(totals), std::string::npos);
  EXPECT_NE(read_compression::test::readFile(VardexRunLog::Instance()->logFilePath()).find(totals), std::string::npos);
  const std::string ozx = dir_.file("S1_L001_R.fastq.ozx");
  std::string out1, out2;
  ASSERT_EQ(read_compression::test::decompressToBuffers(ozx, 2, false, &out1, &out2).error, 0);
  // The inputs were gzip, so are the outputs.
  EXPECT_TRUE(read_compression::test::gunzipString(out1) == r1);
  EXPECT_TRUE(read_compression::test::gunzipString(out2) == r2);

  // The output exists now: without force the file fails, named and quoted.
  OzxLibCompressor again(o, {in1}, {in2});
  testing::internal::CaptureStderr();
  // The output already exists and force is off, so the run returns 2 and names the file on stderr.
  EXPECT_EQ(again.Run(), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Compression: Cannot open file \"" + ozx + "\""),
            std::string::npos);
  // Decompressing a list with a plain FASTQ in it skips that entry.
  o.decompress = true;
  o.force = true;
  o.outputDir = dir_.file("restored");
  std::filesystem::create_directory(o.outputDir);
  // The list mixes the compressed file with a gzip FASTQ input, and only the compressed file is
  // restored.
  OzxLibCompressor back(o, {ozx, in1}, {});
  EXPECT_EQ(back.Run(), 0);
  // Outputs are named after the first recorded name, inside the output
  // folder; a recorded name with folders in it keeps only its last part.
  auto restored = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(o.outputDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The two reads are restored as `_1` and `_2` after the first recorded name.
  EXPECT_EQ(restored(), (std::vector<std::string>{"S1_L001_R1_001.fastq.gz_1", "S1_L001_R1_001.fastq.gz_2"}));
  EXPECT_EQ(read_compression::test::gunzipString(
                read_compression::test::readFile(o.outputDir + "/S1_L001_R1_001.fastq.gz_2")),
            r2);
  // Puts "../" into the recorded name, then restores into an emptied output folder.
  ASSERT_TRUE(read_compression::test::rewriteRecordedName(ozx, "S1_L001_R1_001.fastq.gz", "../S1_L001_R1_001.fq.gz"));
  std::filesystem::remove_all(o.outputDir);
  std::filesystem::create_directory(o.outputDir);
  OzxLibCompressor climbing(o, {ozx}, {});
  EXPECT_EQ(climbing.Run(), 0);
  EXPECT_EQ(restored(), (std::vector<std::string>{"S1_L001_R1_001.fq.gz_1", "S1_L001_R1_001.fq.gz_2"}));
  // Nothing is written in the folder above the output folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("S1_L001_R1_001.fq.gz_1")));
}

TEST_F(OzxWriters, PairBaseNames) {
  const struct {
    const char *a, *b, *base;
  } cases[] = {
      {"S1_L001_R1_001.fastq.gz", "S1_L001_R2_001.fastq.gz", "S1_L001_R"},
      {"A_1.fq", "B_1.fq", "default_name"},
      {"x_R1", "x_R2", "x_R"},
      {"run_1", "run_2", "run"},
      {"_1", "_2", "_"},
  };
  // The common prefix is taken up to the read number, so "S1_L001_R1_001" and "S1_L001_R2_001"
  // give "S1_L001_R". Names that differ before the read number give "default_name".
  for (const auto& c : cases) EXPECT_EQ(OzxLibCompressor::getCommonBasePrefix(c.a, c.b), c.base) << c.a;
  // A second list of another length is ignored.
  testing::internal::CaptureStderr();
  // The lists have lengths 2 and 1, so the compressor treats the input as unpaired.
  OzxLibCompressor unpaired(OzxLibCompressorOptions{}, {"a", "b"}, {"c"});
  EXPECT_FALSE(unpaired.isPaired());
}

}  // namespace
