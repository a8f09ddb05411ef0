// Default output names, the caller's name and folder on top, and names
// recorded inside compressed files.
#include <gtest/gtest.h>

#include <string>

#include "read_compression/src/fname.h"
#include "read_compression/src/globalContext.h"

namespace read_compression {
namespace {

// One row of the compressed-name table; every field is a C string or flag, and an empty string
// means the value was not given.
struct CompressCase {
  const char* in1;
  const char* in2;  // paired when not empty
  bool stdinInput;
  const char* outputName;
  const char* outputDirectory;
  const char* expected;
};

TEST(CompressedName, CaseTable) {
  // The rows show the expected names. A trailing .gz is dropped and .ozx appended, so r.fq.gz
  // gives r.fq.ozx. A bare .fq, or no extension, becomes .fastq.ozx. Pairs that share a stem
  // before _1 and _2 keep that stem, and unrelated pairs become paired_input. Stdin input gets
  // compressed_from_stdin, and a caller's name is used as given.
  const CompressCase cases[] = {
      {"data/r.fastq.gz", "", false, "", "", "data/r.fastq.ozx"},
      {"data/r.fq.gz", "", false, "", "", "data/r.fq.ozx"},
      {"data/r.fq", "", false, "", "", "data/r.fastq.ozx"},
      // A name without extension keeps its name and folder.
      {"r", "", false, "", "", "r.fastq.ozx"},
      {"data/r", "", false, "", "", "data/r.fastq.ozx"},
      // A dot in a folder name is not an extension.
      {"run.v2/sample", "", false, "", "", "run.v2/sample.fastq.ozx"},
      {"run.v2/sample.fq.gz", "", false, "", "", "run.v2/sample.fq.ozx"},
      {"d/s_1.fq.gz", "d/s_2.fq.gz", false, "", "", "d/s.fastq.ozx"},
      {"d/a.fq", "d/b.fq", false, "", "", "d/paired_input.fastq.ozx"},
      {"", "", true, "", "", "compressed_from_stdin.fastq.ozx"},
      {"", "", true, "", "out", "out/compressed_from_stdin.fastq.ozx"},
      {"x/r.fq", "", false, "given.ozx", "", "given.ozx"},
      {"x/r.fq", "", false, "sub/given.ozx", "out/", "out/given.ozx"},
  };
  // A fresh context per row keeps fields set for an earlier row out of the next one.
  for (const CompressCase& c : cases) {
    globalContext ctx;
    ctx.inputPath = c.in1;
    ctx.inputPath2 = c.in2;
    // Pairing follows the second path: *c.in2 is its first character, so an empty string means
    // single input.
    ctx.pairedInput = *c.in2 != '\0';
    ctx.stdinInput = c.stdinInput;
    ctx.outputName = c.outputName;
    ctx.outputDirectory = c.outputDirectory;
    std::string name;
    // The fnameManager is a temporary that lives only for this statement and borrows ctx through a
    // pointer; the name comes back through the out parameter.
    fnameManager(&ctx).generateCompressedName(name);
    // Streaming c.in1 labels a failing row; stdin rows print an empty label.
    EXPECT_EQ(name, c.expected) << c.in1;
    // A given folder also normalizes ctx.outputDirectory: "out" is expected to end in '/'
    // afterwards, and it replaces the caller's own folder, so sub/given.ozx lands at
    // out/given.ozx.
    if (*c.outputDirectory != '\0') {
      EXPECT_EQ(ctx.outputDirectory.back(), '/');
    }
  }
}

// expected2 is checked only when paired is set.
struct DecompressCase {
  const char* input;
  bool paired, gzip, stdinInput;
  const char* outputName;
  const char* outputName2;
  const char* outputDirectory;
  const char* expected1;
  const char* expected2;
};

// A .fastq.ozx input becomes _u.fastq, or _1_u and _2_u for pairs, and gzip output adds .gz. Other
// names drop .ozx and take .dec, and stdin gives decomp_from_stdin. For pairs, a single caller
// name is split into _1 and _2 with no extension added, even for gzip output, while two caller
// names are used as given.
TEST(DecompressedNames, CaseTable) {
  const DecompressCase cases[] = {
      {"x/r.fastq.ozx", false, false, false, "", "", "", "x/r_u.fastq", ""},
      {"x/r.fastq.ozx", true, false, false, "", "", "", "x/r_1_u.fastq", "x/r_2_u.fastq"},
      {"x/r.fastq.ozx", false, true, false, "", "", "", "x/r_u.fastq.gz", ""},
      {"x/r.fastq.ozx", true, true, false, "", "", "", "x/r_1_u.fastq.gz", "x/r_2_u.fastq.gz"},
      {"r.ozx", false, false, false, "", "", "", "r.dec", ""},
      {"r", false, false, false, "", "", "", "r.dec", ""},
      {"r", true, false, false, "", "", "", "r_1.dec", "r_2.dec"},
      {"run.v2/r", false, false, false, "", "", "", "run.v2/r.dec", ""},
      {"x/r.fastq.ozx", true, true, false, "o", "", "", "o_1", "o_2"},
      {"x/r.fastq.ozx", true, false, false, "o", "p", "", "o", "p"},
      {"x/r.fastq.ozx", false, false, false, "o", "", "out", "out/o", ""},
      {"x/r.fastq.ozx", false, false, true, "", "", "", "decomp_from_stdin", ""},
  };
  for (const DecompressCase& c : cases) {
    globalContext ctx;
    ctx.inputPath = c.input;
    ctx.pairedOutput = c.paired;
    ctx.gzipOutput = c.gzip;
    ctx.stdinInput = c.stdinInput;
    ctx.outputName = c.outputName;
    ctx.outputName2 = c.outputName2;
    ctx.outputDirectory = c.outputDirectory;
    std::string r1, r2;
    // One call writes both names; r2 stays unchecked for single output.
    fnameManager(&ctx).generateOutDeCompressedNames(r1, r2);
    EXPECT_EQ(r1, c.expected1) << c.input;
    if (c.paired) {
      EXPECT_EQ(r2, c.expected2) << c.input;
    }
  }
}

// Recorded names are cut to their last component and placed in the output folder, so
// ../../etc/passwd lands at out/passwd and /abs/dir/r.fq at r.fq. A .gz is dropped only when gzip
// output was explicitly turned off (gzipSet true, gzip false). Empty names, ".", "..", "/" and
// names holding a newline are refused, and so is a bad second name for pairs.
TEST(RecordedNames, RestoredInsideTheOutputFolder) {
  struct Case {
    const char* rec1;
    const char* rec2;
    bool paired, gzipSet, gzip;
    const char* outputDirectory;
    bool ok;
    const char* expected1;
    const char* expected2;
  } cases[] = {
      {"a.fq.gz", "b.fq", true, true, false, "", true, "a.fq", "b.fq"},
      {"a.fq.gz", "", false, false, false, "", true, "a.fq.gz", ""},
      {"a.fq.gz", "", false, false, false, "out", true, "out/a.fq.gz", ""},
      // Recorded names cannot leave the output folder.
      {"../../etc/passwd", "", false, false, false, "out", true, "out/passwd", ""},
      {"/abs/dir/r.fq", "", false, false, false, "", true, "r.fq", ""},
      {"..", "", false, false, false, "", false, "", ""},
      {".", "", false, false, false, "", false, "", ""},
      {"", "", false, false, false, "", false, "", ""},
      {"/", "", false, false, false, "", false, "", ""},
      {"bad\nname", "", false, false, false, "", false, "", ""},
      {"a.fq", "..", true, false, false, "", false, "", ""},
      {"in/a.fq", "in/b.fq", true, false, false, "out", true, "out/a.fq", "out/b.fq"},
  };
  for (const Case& c : cases) {
    globalContext ctx;
    ctx.pairedOutput = c.paired;
    ctx.gzipOutputSet = c.gzipSet;
    ctx.gzipOutput = c.gzip;
    ctx.outputDirectory = c.outputDirectory;
    std::string r1, r2;
    const bool ok = fnameManager(&ctx).generateOutDeCompressedOrignalNamesFQ(c.rec1, c.rec2, r1, r2);
    EXPECT_EQ(ok, c.ok) << c.rec1;
    // A refused name leaves r1 and r2 unchecked.
    if (!ok) continue;
    EXPECT_EQ(r1, c.expected1) << c.rec1;
    if (c.paired) {
      EXPECT_EQ(r2, c.expected2) << c.rec1;
    }
  }
}

// The caller's name wins over the recorded ../x and the empty second name. For pairs it is split
// into _1 and _2, and the split names are written back into ctx.outputName and ctx.outputName2.
TEST(RecordedNames, CallersNameWinsAndSplitsForPairs) {
  globalContext ctx;
  ctx.pairedOutput = true;
  ctx.outputName = "o";
  std::string r1, r2;
  ASSERT_TRUE(fnameManager(&ctx).generateOutDeCompressedOrignalNamesFQ("../x", "", r1, r2));
  EXPECT_EQ(r1, "o_1");
  EXPECT_EQ(r2, "o_2");
  EXPECT_EQ(ctx.outputName, "o_1");
  EXPECT_EQ(ctx.outputName2, "o_2");
}

// baseFname ignores a trailing slash, so a/b/ gives b, but leaves a lone / as it is. getPathName
// keeps the trailing slash and is empty for a bare name.
TEST(NamePieces, BaseNamePathAndExtension) {
  EXPECT_EQ(fnameManager::baseFname(""), "");
  EXPECT_EQ(fnameManager::baseFname("/"), "/");
  EXPECT_EQ(fnameManager::baseFname("a/b/"), "b");
  EXPECT_EQ(fnameManager::getPathName("dir/a.fq"), "dir/");
  EXPECT_EQ(fnameManager::getPathName("/a.fq"), "/");
  EXPECT_EQ(fnameManager::getPathName("a.fq"), "");
  struct Case {
    const char* name;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"a.fq.gz", "gz", "a.fq"}, {"a.fq", "gz", "unchanged"}, {".gz", "", ".gz"},
      {"a.b", "", "a"},          {"noext", "", "noext"},       {"..x", "", "..x"},
  };
  for (const Case& c : cases) {
    // The sentinel shows whether removeExtension wrote its output. With ext gz it writes only when
    // .gz is the extension, so a.fq leaves the sentinel in place. An empty ext strips the last
    // extension (a.b gives a) but keeps names that start with a dot, such as .gz and ..x.
    std::string result = "unchanged";
    fnameManager::removeExtension(c.name, result, c.ext);
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST(ExecutableDirectory, IsTheFolderOfThisTestProgram) {
  // Gives the executable's folder without a trailing slash.
  const std::string dir = fnameManager::whereami_exec();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '/');
  char path[4096];
  int dirLength = 0;
  // dirLength receives the length of the folder part, so the first dirLength characters must equal
  // what whereami_exec returned.
  const int length = fnameManager::wai_getExecutablePath(path, sizeof path, &dirLength);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(path, static_cast<size_t>(dirLength)), dir);
  // Called with no buffer, it still returns the full path length, the same value as with a buffer.
  EXPECT_EQ(fnameManager::wai_getExecutablePath(nullptr, 0, nullptr), length);
  const int moduleLength = fnameManager::wai_getModulePath(path, sizeof path, &dirLength);
  EXPECT_GT(moduleLength, 0);
}

}  // namespace
}  // namespace read_compression
