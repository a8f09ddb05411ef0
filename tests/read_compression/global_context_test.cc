// Job context: defaults, option checks, progress captions, reference-data
// lookup, opening and closing a job's files, and the block index side file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "read_compression/src/dataPipe.h"
#include "read_compression/src/globalContext.h"
#include "read_compression/src/ozx_format.h"
#include "read_compression/test_util.h"

namespace read_compression {
namespace {

// Pins the defaults a fresh context starts with. blockSize is 2 × 1024 × 1024, the mismatch
// histogram has 11 bins, and validBase accepts only the upper-case bytes A, C, G, N and T.
TEST(JobContext, Defaults) {
  globalContext c;
  EXPECT_EQ(c.nbThreads, 1);
  EXPECT_EQ(c.blockSize, 2097152u);
  EXPECT_EQ(c.gzipLevel, 5);
  EXPECT_EQ(c.zstdLevel, 8);
  EXPECT_EQ(c.nameZstdLevel, 6);
  EXPECT_EQ(c.dictMaxSize, 440000000u);
  EXPECT_EQ(c.plusLineStyle.load(), -1);
  EXPECT_TRUE(c.showProgress);
  EXPECT_TRUE(c.verifyBlocks);
  EXPECT_FALSE(c.force || c.quiet || c.decompressMode || c.pairedInput || c.encryptNames || c.encryptQuals);
  EXPECT_EQ(c.stats.mismatchHistogram.size(), 11u);
  std::string valid;
  // Collecting the accepted bytes in byte order turns the 256-entry table into a short string that
  // is easy to compare.
  for (int b = 0; b < 256; ++b)
    if (c.validBase[b]) valid += static_cast<char>(b);
  EXPECT_EQ(valid, "ACGNT");
  EXPECT_EQ(globalContext::lib_refbin_fname, "refbin");
  EXPECT_EQ(globalContext::lib_index_fname, "mirel_index_V2");
  EXPECT_EQ(globalContext::kmer_size, 22);
}

// addInto adds a worker's counters and histogram into the shared totals. Applying the same local
// twice doubles each value: 5 to 10, 2 to 4 and 3 to 6.
TEST(JobContext, WorkerStatisticsAddUp) {
  globalContext c;
  commonStats local;
  local[commonStats::readsDone] = 5;
  local[commonStats::perfectShortcuts] = 2;
  local.mismatchHistogram[10] = 3;
  local.addInto(c.stats);
  local.addInto(c.stats);
  EXPECT_EQ(c.stats[commonStats::readsDone], 10u);
  EXPECT_EQ(c.stats[commonStats::perfectShortcuts], 4u);
  EXPECT_EQ(c.stats.mismatchHistogram[10], 6u);
}

// Four threads each run 1000 rounds, so records gains 2 per round for 8000 in total and
// encryptedBlocks gains 1 per round for 4000.
TEST(JobContext, FileInformationTotalsFromSeveralThreads) {
  globalContext c;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&c, t] {
      for (int i = 0; i < 1000; ++i) {
        atomicAdd(c.fileInfo.records, uint64_t{2});
        atomicAdd(c.fileInfo.encryptedBlocks, uint32_t{1});
        // Thread t flips only its own bit t, 1000 times. On the next line, atomicSetIf stores t +
        // 1 only while qualType is still 0, so one of the values 1 to 4 remains.
        atomicXor(c.fileInfo.contentHashXor, uint64_t{1} << t);
        (void)atomicSetIf(c.fileInfo.qualType, uint8_t{0}, static_cast<uint8_t>(t + 1));
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(atomicLoad(c.fileInfo.records), 8000u);
  EXPECT_EQ(c.fileInfo.encryptedBlocks, 4000u);
  EXPECT_EQ(c.fileInfo.contentHashXor, 0u);  // each bit flipped an even number of times
  EXPECT_NE(c.fileInfo.qualType, 0);         // the first setter wins and stays
}

// r.fq holds one FASTQ record, and r.ozx holds only a trailer encoded from trailerHeader(0, 0, 0)
// and empty file information. The two files let the test-and-remove rows differ by their input
// alone.
TEST(JobContext, ValidateOptionsTable) {
  test::TempDir dir;
  test::writeFile(dir.file("r.fq"), "@r\nA\n+\nI\n");
  uint8_t trailer[kTrailerLength];
  encodeTrailer(trailerHeader(0, 0, 0), mirelFileInfo_t{}, trailer);
  test::writeFile(dir.file("r.ozx"), std::string(reinterpret_cast<char*>(trailer), sizeof trailer));
  // setup is a captureless lambda converted to a function pointer; check, when not null, inspects
  // the context after validateOptions.
  struct Case {
    const char* what;
    void (*setup)(globalContext&, const test::TempDir&);
    int code;
    const char* message;
    void (*check)(const globalContext&);
  } cases[] = {
      {"no input", [](globalContext&, const test::TempDir&) {}, 1, "No input file name specified\n", nullptr},
      {"split needs no input", [](globalContext& c, const test::TempDir&) { c.command = "split"; }, 0, "", nullptr},
      {"paired to stdout",
       [](globalContext& c, const test::TempDir&) {
         c.inputPath = "x";
         c.pairedOutput = c.stdoutOutput = true;
       },
       1, "Incompatible options : -s -c \n", nullptr},
      {"test and remove on a compressed file",
       [](globalContext& c, const test::TempDir& d) {
         c.inputPath = d.file("r.ozx");
         c.testMode = c.removeInput = true;
       },
       1,
       "Incompatible options : -test -rm \nThe -test option does not decompress the file, it only checks compressed "
       "file integrity.\n",
       nullptr},
      {"test on FASTQ verifies while compressing",
       [](globalContext& c, const test::TempDir& d) {
         c.inputPath = d.file("r.fq");
         c.testMode = c.removeInput = true;
         c.verifyBlocks = false;
       },
       0, "",
       [](const globalContext& c) {
         EXPECT_FALSE(c.testMode);
         EXPECT_TRUE(c.verifyBlocks);
       }},
      {"stdout output is quiet, stdin hides progress",
       [](globalContext& c, const test::TempDir&) {
         c.stdinInput = c.stdoutOutput = true;
       },
       0, "",
       [](const globalContext& c) {
         EXPECT_TRUE(c.quiet);
         EXPECT_FALSE(c.showProgress);
       }},
  };
  // Each row starts from a fresh context. The rows show that a missing input is an error unless
  // the command is split, that paired output cannot go to stdout, and that -test with -rm is
  // refused for a compressed file. On FASTQ input the same pair turns into verifying blocks while
  // compressing.
  for (const Case& t : cases) {
    globalContext c;
    t.setup(c, dir);
    const mirel_return_status_t s = c.validateOptions();
    EXPECT_EQ(s.code, t.code) << t.what;
    // Messages are compared exactly, including the space after each option and the trailing
    // newline.
    EXPECT_EQ(s.message, t.message) << t.what;
    if (t.check != nullptr) t.check(c);
  }
}

// A progress bar that draws nothing; actionBarUpdate only counts its calls in draws.
class RecordingBar : public genericProgressBar {
 public:
  void actionBarFinish() override {}
  void actionBarUpdate() override { ++draws; }
  int draws = 0;
};

// The input is 5000 bytes, so the compress and checksum totals can be checked against its size.
// Decompression totals come from mirelInputSize instead, and are 0 where it is left unset.
TEST(JobContext, ProgressCaptions) {
  test::TempDir dir;
  test::writeFile(dir.file("r.fq"), std::string(5000, 'x'));
  struct Case {
    const char* what;
    void (*setup)(globalContext&, const std::string&);
    const char* caption;  // "" when no bar starts
    uint64_t total;
  } cases[] = {
      {"compress file", [](globalContext& c, const std::string& f) { c.inputPath = f; }, "Compressing file", 5000},
      {"checksum", [](globalContext& c, const std::string& f) { c.inputPath = f; c.checksumMode = true; },
       "Computing checksum", 5000},
      {"from caller buffers", [](globalContext& c, const std::string&) { c.bufferInput = true; }, "", 0},
      {"decompress", [](globalContext& c, const std::string&) { c.decompressMode = true; c.mirelInputSize = 77; },
       "Decompressing file", 77},
      {"index", [](globalContext& c, const std::string&) { c.decompressMode = c.writeIndex = true; },
       "Computing index", 0},
      {"no output verifies",
       [](globalContext& c, const std::string&) {
         c.decompressMode = c.noOutput = true;
         c.mirelInputSize = 9;
       },
       "Verifying file integrity", 9},
      {"integrity test", [](globalContext& c, const std::string&) { c.decompressMode = c.testMode = true; },
       "Verifying file integrity", 0},
      {"quiet", [](globalContext& c, const std::string&) { c.decompressMode = c.quiet = true; }, "", 0},
      {"stdout", [](globalContext& c, const std::string&) { c.stdoutOutput = true; }, "", 0},
  };
  // The caller-buffer, quiet and stdout rows start no bar: the caption stays empty, the bar is
  // disabled and its total stays 0.
  for (const Case& t : cases) {
    globalContext c;
    t.setup(c, dir.file("r.fq"));
    RecordingBar bar;
    const mirel_return_status_t s = c.initProgressBars(&bar);
    EXPECT_TRUE(s.ok()) << t.what;
    // The bar is handed to the context even when it stays disabled.
    EXPECT_EQ(c.progressBar, &bar);
    EXPECT_EQ(bar.title(), t.caption) << t.what;
    EXPECT_EQ(bar.enabled, *t.caption != '\0') << t.what;
    EXPECT_EQ(bar.total(), t.total) << t.what;
  }
  // A missing input file makes initProgressBars fail with code 1 instead of starting a bar.
  globalContext missing;
  missing.inputPath = dir.file("none.fq");
  RecordingBar bar;
  const mirel_return_status_t s = missing.initProgressBars(&bar);
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.message, "Error reading file " + dir.file("none.fq") + "\n");
}

// Sets an environment variable and the working directory for one scope.
class Environment {
 public:
  // Records the previous values first, so the destructor can put an unset variable back as unset
  // rather than as empty; a null refPath removes OZX_REF_PATH for the scope.
  Environment(const char* refPath, const std::string& home, const std::string& cwd) {
    save("OZX_REF_PATH", &savedRef_, &hadRef_);
    save("HOME", &savedHome_, &hadHome_);
    if (refPath != nullptr) {
      setenv("OZX_REF_PATH", refPath, 1);
    } else {
      unsetenv("OZX_REF_PATH");
    }
    setenv("HOME", home.c_str(), 1);
    char buf[4096];
    // If the current folder cannot be read, "/" is restored later.
    oldCwd_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    // Aborting instead of continuing keeps later tests from running in the wrong folder.
    if (chdir(cwd.c_str()) != 0) std::abort();
  }
  ~Environment() {
    restore("OZX_REF_PATH", savedRef_, hadRef_);
    restore("HOME", savedHome_, hadHome_);
    if (chdir(oldCwd_.c_str()) != 0) std::abort();
  }

 private:
  // had tells an unset variable apart from one set to an empty string.
  static void save(const char* name, std::string* value, bool* had) {
    const char* v = std::getenv(name);
    *had = v != nullptr;
    if (v != nullptr) *value = v;
  }
  static void restore(const char* name, const std::string& value, bool had) {
    if (had) {
      setenv(name, value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::string savedRef_, savedHome_, oldCwd_;
  bool hadRef_ = false, hadHome_ = false;
};

// Every candidate place gets a refbin, then each lookup's winner is removed to expose the next
// place in the order: OZX_REF_PATH, $HOME/ozxdata, $HOME/mireldata, ./ozxdata, ./mireldata.
TEST(ReferenceLookup, SearchOrder) {
  test::TempDir dir;
  const std::string ref = dir.file("ref"), home = dir.file("home"), work = dir.file("work");
  for (const std::string& d : {ref, home, home + "/ozxdata", home + "/mireldata", work, work + "/ozxdata",
                               work + "/mireldata", dir.file("given")})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  for (const std::string& f : {ref + "/refbin", home + "/ozxdata/refbin", home + "/mireldata/refbin",
                               work + "/ozxdata/refbin", work + "/mireldata/refbin", dir.file("given/refbin")})
    test::writeFile(f, "x");
  const std::string refPath = ref;
  {
    Environment env(refPath.c_str(), home, work);
    // A readable name is taken as it is, directory and all.
    EXPECT_EQ(globalContext::findFile(dir.file("given/refbin"), false, true), dir.file("given/refbin"));
    // Otherwise its base name is searched: OZX_REF_PATH first.
    EXPECT_EQ(globalContext::findFile("/nowhere/refbin", false, true), ref + "/refbin");
  }
  {
    Environment env(nullptr, home, work);
    // With OZX_REF_PATH unset, ref/refbin is no longer found, so the home folders come first.
    EXPECT_EQ(globalContext::findFile("refbin", false, true), home + "/ozxdata/refbin");
    ASSERT_EQ(unlink((home + "/ozxdata/refbin").c_str()), 0);
    EXPECT_EQ(globalContext::findFile("refbin", false, true), home + "/mireldata/refbin");
    ASSERT_EQ(unlink((home + "/mireldata/refbin").c_str()), 0);
    // Hits in the working directory come back as relative ./ paths, not as the absolute work
    // folder.
    EXPECT_EQ(globalContext::findFile("refbin", false, true), "./ozxdata/refbin");
    ASSERT_EQ(unlink((work + "/ozxdata/refbin").c_str()), 0);
    EXPECT_EQ(globalContext::findFile("refbin", false, true), "./mireldata/refbin");
    ASSERT_EQ(unlink((work + "/mireldata/refbin").c_str()), 0);
    testing::internal::CaptureStderr();
    // With nothing left, findFile returns an empty string and reports only the base name on
    // stderr, without the dir/ prefix; a false second argument keeps the process alive.
    EXPECT_EQ(globalContext::findFile("dir/refbin", false, false), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "file 'refbin' not found\n");
  }
}

// A true second argument ends the process with exit code 1 after the same message.
TEST(ReferenceLookupDeathTest, MissingFileCanEndTheProcess) {
  EXPECT_EXIT((void)globalContext::findFile("no-such-reference-file-anywhere", true, false),
              ::testing::ExitedWithCode(1), "file 'no-such-reference-file-anywhere' not found");
}

// An existing output name is refused with code 1 and a message that names it, while a new name
// passes.
TEST(JobFiles, ExistenceCheckAndItsExemptions) {
  test::TempDir dir;
  test::writeFile(dir.file("out.ozx"), "x");
  const std::string exists = dir.file("out.ozx");
  globalContext c;
  mirel_return_status_t s = c.checkFileExistence(exists);
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.message, "\nOutput file name " + exists +
                           " already present, exiting. Use --force option to overwrite file\n");
  EXPECT_TRUE(c.checkFileExistence(dir.file("new.ozx")).ok());
  // Each pointer to member sets exactly one flag on a fresh context. This shows that force,
  // externalOutputSink, skipExistenceCheck or stdoutOutput, any one of them alone, skips the
  // check.
  for (bool globalContext::*flag : {&globalContext::force, &globalContext::externalOutputSink,
                                    &globalContext::skipExistenceCheck, &globalContext::stdoutOutput}) {
    globalContext e;
    e.*flag = true;
    EXPECT_TRUE(e.checkFileExistence(exists).ok());
  }
}

// openMirelFile records the file's size (300 bytes here) and its name; a missing file fails with
// the same Error reading message used for FASTQ inputs.
TEST(JobFiles, OpeningInputs) {
  test::TempDir dir;
  test::writeFile(dir.file("a.fq"), "@r\nA\n+\nI\n");
  test::writeFile(dir.file("c.ozx"), std::string(300, 'z'));
  globalContext c;
  ASSERT_TRUE(c.openMirelFile(dir.file("c.ozx"), "rb").ok());
  EXPECT_EQ(c.mirelInputSize, 300u);
  EXPECT_EQ(c.currentMirelFile, dir.file("c.ozx"));
  const mirel_return_status_t missing = c.openMirelFile(dir.file("none"), "rb");
  EXPECT_EQ(missing.message, "Error reading file " + dir.file("none") + "\n");

  globalContext single;
  single.inputPath = dir.file("a.fq");
  ASSERT_TRUE(single.openFastqSource().ok());
  ASSERT_NE(single.fastqSource1, nullptr);
  EXPECT_EQ(single.fastqSource2, nullptr);

  // b.fq is never written, so the second open fails while the first source stays open.
  globalContext paired;
  paired.pairedInput = true;
  paired.inputPath = dir.file("a.fq");
  paired.inputPath2 = dir.file("b.fq");
  const mirel_return_status_t s = paired.openFastqSource();
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.message, "Error reading file " + dir.file("b.fq") + "\n");
  EXPECT_NE(paired.fastqSource1, nullptr);

  // Caller buffers need no files; for pairs the second source is a dataPipe.
  globalContext buffers;
  buffers.pairedInput = buffers.bufferInput = true;
  buffers.blockSize = 1024;
  ASSERT_TRUE(buffers.openFastqSource().ok());
  EXPECT_NE(dynamic_cast<dataPipe*>(buffers.fastqSource2.get()), nullptr);
}

// openDecompFiles_jit derives r_1_u.fastq and r_2_u.fastq from the input path, as in the name
// tests, and opens both; closeDecompFile flushes them, so the written bytes can be read back.
TEST(JobFiles, DecompressedOutputsOpenOnceAndRespectExistingFiles) {
  test::TempDir dir;
  globalContext c;
  c.inputPath = dir.file("r.fastq.ozx");
  c.pairedOutput = true;
  ASSERT_TRUE(c.openDecompFiles_jit().ok());
  EXPECT_EQ(c.decompOutName1, dir.file("r_1_u.fastq"));
  EXPECT_EQ(c.decompOutName2, dir.file("r_2_u.fastq"));
  ASSERT_TRUE(c.outSink1->write("@a\nA\n+\nI\n", 9));
  ASSERT_TRUE(c.closeDecompFile().ok());
  EXPECT_EQ(test::readFile(dir.file("r_1_u.fastq")), "@a\nA\n+\nI\n");

  // A second job over the same names finds r_1_u.fastq present and stops, unless force is set.
  globalContext again;
  again.inputPath = dir.file("r.fastq.ozx");
  again.pairedOutput = true;
  const mirel_return_status_t s = again.openDecompFiles_jit();
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.message, "\nOutput file name " + dir.file("r_1_u.fastq") +
                           " already present, exiting. Use --force option to overwrite file\n");
  again.force = true;
  EXPECT_TRUE(again.openDecompFiles_jit().ok());
  ASSERT_TRUE(again.closeDecompFile().ok());

  // Test mode opens no output sink at all.
  globalContext testOnly;
  testOnly.inputPath = dir.file("t.ozx");
  testOnly.testMode = true;
  ASSERT_TRUE(testOnly.openDecompFiles_jit().ok());
  EXPECT_EQ(testOnly.outSink1, nullptr);

  // A folder that does not exist makes the open fail with Error opening and the full name.
  globalContext unwritable;
  unwritable.inputPath = dir.file("r.ozx");
  unwritable.outputName = dir.file("no-such-dir/out.fq");
  const mirel_return_status_t u = unwritable.openDecompFiles_jit();
  EXPECT_EQ(u.message, "Error opening " + dir.file("no-such-dir/out.fq") + "\n");
}

// Writes a three-block side file through indexLine, then checks range lookups against it. The
// output blocks cover bytes 0–3999, 4000–7999 and 8000–10999, and the stored blocks cover 0–999,
// 1000–2499 and 2500–3299.
TEST(BlockIndex, SideFileTrailerAndRangeLookup) {
  test::TempDir dir;
  globalContext c;
  c.inputPath = dir.file("r.fastq.ozx");
  c.pairedOutput = c.writeIndex = true;
  ASSERT_TRUE(c.openDecompFiles_jit().ok());
  c.indexSink = std::make_unique<dataSinkFile>();
  ASSERT_TRUE(c.indexSink->open((c.inputPath + kIndexSuffix).c_str()));
  const uint64_t llen[] = {1000, 1500, 800}, dlen[] = {4000, 4000, 3000};
  for (uint64_t b = 0; b < 3; ++b) {
    const std::string line = globalContext::indexLine(b, llen[b], dlen[b], 0xab0 + b);
    ASSERT_TRUE(c.indexSink->write(line.data(), line.size()));
  }
  ASSERT_TRUE(c.outSink1->write("abcde", 5));
  ASSERT_TRUE(c.outSink2->write("xy", 2));
  ASSERT_TRUE(c.closeDecompFile().ok());
  // After the block lines, closeDecompFile appends the checksum lines and the byte counts of the
  // two outputs, here 5 and 2; each block hash prints as 16 hex digits.
  EXPECT_EQ(test::readFile(c.inputPath + kIndexSuffix),
            "BID:0\tLLEN:1000\tDLEN:4000\n#BLOCK_XXH64:0000000000000ab0\n"
            "BID:1\tLLEN:1500\tDLEN:4000\n#BLOCK_XXH64:0000000000000ab1\n"
            "BID:2\tLLEN:800\tDLEN:3000\n#BLOCK_XXH64:0000000000000ab2\n"
            "#MD5:\n#SIZE:5\n#MD5_FILE2:\n#SIZE_FILE2:2\n");
  // Side files made before block hashes hold the same lines without them.
  const std::string withHashes = test::readFile(c.inputPath + kIndexSuffix);
  const std::string withoutHashes =
      "BID:0\tLLEN:1000\tDLEN:4000\nBID:1\tLLEN:1500\tDLEN:4000\nBID:2\tLLEN:800\tDLEN:3000\n#MD5:\n#SIZE:5\n";

  // For the range 5000 to 9000, the start falls in block 1, so blockStart is 4000, fileStart is
  // 1000 and skip is 5000 − 4000 = 1000. The end falls in block 2, whose stored bytes end at 3299,
  // so span is 3299 − 1000 = 2299, the last stored offset minus fileStart.
  struct Case {
    uint64_t start, end, blockStart, fileStart, skip, span;
  } cases[] = {
      {5000, 9000, 4000, 1000, 1000, 2299},
      {0, 10, 0, 0, 0, 999},
      {0, 10999, 0, 0, 0, 3299},
      {8000, 8000, 8000, 2500, 0, 799},
      {3999, 4000, 0, 0, 3999, 2499},
  };
  // The same rows run against the side file with hash lines and without them, and each listed
  // block's hashed flag follows the file.
  for (const std::string& side : {withHashes, withoutHashes}) {
    const bool hashed = side == withHashes;
    test::writeFile(c.inputPath + kIndexSuffix, side);
    for (const Case& r : cases) {
      SCOPED_TRACE(std::to_string(r.start) + (hashed ? " with hashes" : " without hashes"));
      globalContext d;
      d.inputPath = c.inputPath;
      d.rangeStart = r.start;
      d.rangeEnd = r.end;
      ASSERT_TRUE(d.loadMirelIndex().ok());
      EXPECT_EQ(d.rangeBlockStart, r.blockStart);
      EXPECT_EQ(d.rangeFileStart, r.fileStart);
      EXPECT_EQ(d.rangeSkip, r.skip);
      EXPECT_EQ(d.rangeFileSpan, r.span);
      // The span's blocks, as listed, for the reader to hold the file to.
      ASSERT_FALSE(d.rangeBlocks.empty());
      uint64_t fileStart = d.rangeFileStart, span = 0;
      for (const rangeBlock_t& b : d.rangeBlocks) {
        ASSERT_LT(b.blockId, 3u);
        EXPECT_EQ(b.storedLength, llen[b.blockId]);
        EXPECT_EQ(b.outputLength, dlen[b.blockId]);
        EXPECT_EQ(b.hashed, hashed);
        if (hashed) {
          EXPECT_EQ(b.outputHash, 0xab0 + b.blockId);
        }
        span += b.storedLength;
      }
      EXPECT_EQ(d.rangeBlocks.front().blockId, d.rangeFirstBlockId);
      // The listed stored lengths add up to span + 1; for the first row, 1500 + 800 = 2300.
      EXPECT_EQ(fileStart + span - 1, fileStart + d.rangeFileSpan);
    }
  }
}

// Each row must fail with code 1, and only the missing file's stderr message is checked. The range
// past the end asks for output bytes 50 to 100, while the single block holds only 100 bytes, 0 to
// 99.
TEST(BlockIndex, UnusableSideFilesAreErrors) {
  test::TempDir dir;
  const std::string base = dir.file("r.ozx");
  struct Case {
    const char* what;
    const char* content;  // null: no side file
    uint64_t start, end;
  } cases[] = {
      {"missing", nullptr, 0, 1},
      {"only trailer lines", "#MD5:\n#SIZE:5\n", 0, 1},
      {"range past the end", "BID:0\tLLEN:10\tDLEN:100\n", 50, 100},
      {"reversed range", "BID:0\tLLEN:10\tDLEN:100\n", 60, 50},
      {"malformed line", "BID:0\tLLEN:ten\tDLEN:100\n", 0, 1},
      {"negative length", "BID:0\tLLEN:-10\tDLEN:100\n", 0, 1},
      {"block hash before any block", "#BLOCK_XXH64:0000000000000001\nBID:0\tLLEN:10\tDLEN:100\n", 0, 1},
      {"two hashes for one block",
       "BID:0\tLLEN:10\tDLEN:100\n#BLOCK_XXH64:0000000000000001\n#BLOCK_XXH64:0000000000000001\n", 0, 1},
      {"block hash not hexadecimal", "BID:0\tLLEN:10\tDLEN:100\n#BLOCK_XXH64:00000000000000zz\n", 0, 1},
  };
  for (const Case& t : cases) {
    // Clears any side file left by the previous row, so each row sees only its own content, or
    // none.
    std::remove((base + kIndexSuffix).c_str());
    if (t.content != nullptr) test::writeFile(base + kIndexSuffix, t.content);
    globalContext c;
    c.inputPath = base;
    c.rangeStart = t.start;
    c.rangeEnd = t.end;
    testing::internal::CaptureStderr();
    const mirel_return_status_t s = c.loadMirelIndex();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.code, 1) << t.what;
    if (t.content == nullptr) {
      EXPECT_EQ(err, "Error: cannot find ozx index " + base + ".index \n");
    }
  }
}

// In test mode, closeDecompFile leaves an open index sink untouched and writes nothing to it, so
// the test closes the sink itself.
TEST(BlockIndex, TestModeWritesAndClosesNothing) {
  test::TempDir dir;
  globalContext c;
  c.testMode = c.writeIndex = true;
  c.indexSink = std::make_unique<dataSinkFile>();
  ASSERT_TRUE(c.indexSink->open(dir.file("x.index").c_str()));
  ASSERT_TRUE(c.closeDecompFile().ok());
  EXPECT_FALSE(c.indexSink->closed);
  ASSERT_TRUE(c.indexSink->close());
  EXPECT_EQ(test::readFile(dir.file("x.index")), "");
}

}  // namespace
}  // namespace read_compression
