// Generated sample sheets in both dialects pass runfold's own sample-sheet
// validation, and the planted index sequences sit where the sheet says.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "acceptance/fastq_files.h"
#include "acceptance/runfold_runner.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

using runfold_acceptance::RunRunfold;
using runfold_test::GeneratedRun;
using runfold_test::RunFolderDesc;
using runfold_test::SheetDialect;
using runfold_test::TempDir;

// A two-lane run whose reads take cycles 1–6, 7–10, 11–14 and 15–20, with its own sample sheet in
// the chosen dialect. PlantedIndexesAndAdaptersAreInTheCalls reads the two 4-cycle index reads
// back at cycles 7–14.
RunFolderDesc DualIndexRun(SheetDialect dialect) {
  RunFolderDesc desc;
  desc.lanes = 2;
  desc.reads = {{6, false}, {4, true}, {4, true}, {6, false}};
  desc.clusterCounts = {40, 30};
  desc.seed = 11;
  // SampleA and SampleB are on lane 1 and SampleC on lane 2. Lane 0 would match any lane, as the
  // check in PlantedIndexesAndAdaptersAreInTheCalls allows.
  desc.samples = {{"SampleA", "ACGT", "TTGA", 1, "ProjA", {}},
                  {"SampleB", "CATG", "GGCA", 1, "ProjB", {}},
                  {"SampleC", "GTCA", "ACAC", 2, "ProjC", {}}};
  desc.plant.adapters = {{"AGATCGG", "AGATCGG"}};
  desc.writeSampleSheet = true;
  desc.sheet.dialect = dialect;
  desc.sheet.settings = {{"BarcodeMismatchesIndex1", "1"}, {"AdapterRead1", "AGATCGG"}};
  return desc;
}

// Validation alone must succeed in each dialect. The output line must report "Yes" for a version 2
// sheet and "No" for a legacy one.
TEST(GeneratedSampleSheet, BothDialectsValidate) {
  for (SheetDialect dialect : {SheetDialect::Legacy, SheetDialect::V2}) {
    SCOPED_TRACE(dialect == SheetDialect::V2 ? "version 2" : "legacy");
    TempDir dir;
    const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), DualIndexRun(dialect));
    const auto r = RunRunfold({"--bcl-input-directory", run.root, "--output-directory", dir.file("out"),
                               "--bcl-validate-sample-sheet-only", "true"},
                              dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Sample sheet being processed by common lib? ") +
                         (dialect == SheetDialect::V2 ? "Yes" : "No")),
              std::string::npos)
        << r.out;
  }
}

// The decompressed FASTQ files below out, by path relative to it.
std::map<std::string, std::string> FastqContents(const std::string& out) {
  // Keys are relative names, so comparing two maps compares both the file set and each file's
  // text. A failed gunzip records a test failure but still stores whatever text was produced.
  std::map<std::string, std::string> files;
  for (const std::string& name : runfold_acceptance::ListFiles(out, ".fastq.gz")) {
    std::string text, error;
    EXPECT_TRUE(runfold_acceptance::GunzipFile(out + "/" + name, &text, &error)) << name << ": " << error;
    files[name] = text;
  }
  return files;
}

// A sheet saved as "CSV UTF-8" starts with a byte-order mark: it converts as
// the same sheet without one. A mark anywhere else in a version 2 sheet is
// refused, and the message says what the invisible bytes are.
TEST(GeneratedSampleSheet, LeadingByteOrderMarkIsSkipped) {
  // The three UTF-8 byte-order-mark bytes, which the expected message below names as EF BB BF.
  const std::string bom = "\xEF\xBB\xBF";
  for (SheetDialect dialect : {SheetDialect::Legacy, SheetDialect::V2}) {
    SCOPED_TRACE(dialect == SheetDialect::V2 ? "version 2" : "legacy");
    TempDir dir;
    const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), DualIndexRun(dialect));
    const std::string sheetPath = run.root + "/SampleSheet.csv";
    const std::string sheet = runfold_test::ReadFile(sheetPath);
    // A baseline conversion of the unmarked sheet. It must yield at least one FASTQ file, so the
    // later equality cannot pass on two empty maps.
    const auto plain = RunRunfold({"--bcl-input-directory", run.root, "--output-directory", dir.file("plain")},
                                  dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto expected = FastqContents(dir.file("plain"));
    ASSERT_FALSE(expected.empty());

    // The mark is put before the very first byte, and the decompressed FASTQ must match the
    // baseline exactly.
    runfold_test::WriteFile(sheetPath, bom + sheet);
    const auto marked = RunRunfold({"--bcl-input-directory", run.root, "--output-directory", dir.file("marked")},
                                   dir.path());
    ASSERT_EQ(marked.status, 0) << marked.err;
    EXPECT_EQ(FastqContents(dir.file("marked")), expected);

    // Legacy sheets are checked only with the leading mark; the mark inside the sheet is tried on
    // version 2 only.
    if (dialect == SheetDialect::Legacy) continue;
    // The mark in front of the third line.
    const size_t third = sheet.find('\n', sheet.find('\n') + 1) + 1;
    // third is one past the second newline: for "a\nb\nc" the newlines are at 1 and 3, so third is
    // 4, the start of "c".
    runfold_test::WriteFile(sheetPath, sheet.substr(0, third) + bom + sheet.substr(third));
    const auto inside = RunRunfold({"--bcl-input-directory", run.root, "--output-directory", dir.file("inside")},
                                   dir.path());
    EXPECT_EQ(inside.status, 1) << inside.err;
    EXPECT_NE(inside.err.find("at Line Number 3. Invalid use of Non-ASCII character (a UTF-8 byte-order mark, "
                              "bytes EF BB BF) in line " + bom),
              std::string::npos)
        << inside.err;
  }
}

// MakeRun exposes each tile's calls and the truth planted per cluster. Decoding the index cycles
// must reproduce the planted sample indexes with exactly the planted number of mismatches.
TEST(GeneratedSampleSheet, PlantedIndexesAndAdaptersAreInTheCalls) {
  TempDir dir;
  const RunFolderDesc desc = DualIndexRun(SheetDialect::V2);
  const GeneratedRun run = runfold_test::MakeRun(dir.path(), desc);
  std::map<int, int> byMismatches;
  int hopped = 0, adapters = 0;
  for (const auto& tile : run.tiles)
    for (size_t c = 0; c < tile.planted.size(); ++c) {
      const auto& p = tile.planted[c];
      // Two adapterAt entries per cluster; a value of 0 or more counts as a planted adapter.
      for (int g = 0; g < 2; ++g) adapters += p.adapterAt[static_cast<size_t>(g)] >= 0 ? 1 : 0;
      // A negative sample means the cluster carries no sample's indexes, so there is nothing to
      // decode.
      if (p.sample < 0) continue;
      const auto& s = desc.samples[static_cast<size_t>(p.sample)];
      EXPECT_TRUE(s.lane == 0 || s.lane == tile.item.lane);
      ++byMismatches[p.mismatches];
      // Index 2 may come from another sample (sample2); the expected sequence below pairs s.index
      // with sample2's index2.
      if (p.sample2 != p.sample) ++hopped;
      // Index 1 occupies cycles 7..10, index 2 cycles 11..14.
      std::string i1, i2;
      for (int k = 0; k < 4; ++k) {
        // calls is indexed by cycle, then cluster. Zero-based cycle 6 is cycle 7. A zero byte
        // reads as N; otherwise the low two bits pick from "ACGT", so 0x0B gives 3, which is 'T'.
        const uint8_t b1 = tile.calls[static_cast<size_t>(6 + k)][c], b2 = tile.calls[static_cast<size_t>(10 + k)][c];
        i1 += b1 == 0 ? 'N' : "ACGT"[b1 & 3];
        i2 += b2 == 0 ? 'N' : "ACGT"[b2 & 3];
      }
      const std::string want = s.index + desc.samples[static_cast<size_t>(p.sample2)].index2;
      int differ = 0;
      // All 8 positions of index 1 followed by index 2 are compared. "ACGTTTGA" against SampleA's
      // own pair gives 0 differences.
      for (size_t k = 0; k < 8; ++k) differ += (i1 + i2)[k] != want[k] ? 1 : 0;
      EXPECT_EQ(differ, p.mismatches);
    }
  // operator[] reads an absent count as 0. Each mismatch class 0–2, index hopping and adapters
  // must each occur at least once, so every planted case is exercised.
  EXPECT_GT(byMismatches[0], 0);
  EXPECT_GT(byMismatches[1], 0);
  EXPECT_GT(byMismatches[2], 0);
  EXPECT_GT(hopped, 0);
  EXPECT_GT(adapters, 0);
}

}  // namespace
