/*
 * Checks one runfold conversion against a modelled expectation. ConvertAndCompare builds a run
 * folder and hands it to RunAndCompare, which runs the tool, checks its exit, completion marker
 * and copied inputs, and then passes the output and ModelConversion's expectation to
 * CompareOutput. CompareOutput matches FASTQ files record by record, report CSVs as whole texts
 * and IndexMetricsOut.bin byte by byte, then runs gzip and seqkit on the FASTQ files when found.
 * Most mismatches are non-fatal gtest failures, so one run can report many of them.
 * SmallDualIndexRun, ReplaceInFile and ExpectFailedRun serve tests that build small runs, edit
 * inputs or expect a failed run.
 */
#include "acceptance/acceptance_check.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <map>
#include <regex>
#include <sstream>

#include "acceptance/fastq_files.h"
#include "support/test_support.h"

namespace runfold_acceptance {

namespace {

std::string ShowRecord(const FastqRecord& r) { return "@" + r.name + "\n" + r.sequence + "\n+\n" + r.quality; }

// First line at which two texts differ, for a readable failure.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "texts differ only in line ends";
    if (!ha || !hb || la != lb)
      return "line " + std::to_string(line) + "\n  expected: " + (ha ? la : "<none>") + "\n  actual:   " +
             (hb ? lb : "<none>");
  }
}

void CompareReport(const std::string& outputDir, const std::string& name, const std::string& expected) {
  const std::string path = outputDir + "/Reports/" + name;
  // A missing report is one failure, and nothing is read. Otherwise the texts must match exactly.
  if (!boost::filesystem::exists(path)) {
    ADD_FAILURE() << name << " missing";
    return;
  }
  const std::string actual = runfold_test::ReadFile(path);
  EXPECT_TRUE(actual == expected) << name << ": " << FirstDifference(expected, actual);
}

}  // namespace

void CompareOutput(const std::string& outputDir, const ExpectedConversion& expected, const std::string& scratchDir) {
  const std::vector<std::string> actualFiles = ListFiles(outputDir, ".fastq.gz");
  // Holds the record count of each parsed file, for the seqkit check below.
  std::map<std::string, size_t> counts;
  // Actual files not in the expectation fail here. Expected files are checked in the loop after.
  for (const std::string& f : actualFiles)
    if (expected.files.count(f) == 0) ADD_FAILURE() << "unexpected FASTQ file " << f;
  for (const auto& kv : expected.files) {
    const std::string path = outputDir + "/" + kv.first;
    if (!boost::filesystem::exists(path)) {
      // A file that gets no record may be left out.
      EXPECT_TRUE(kv.second.empty()) << "missing FASTQ file " << kv.first << " (" << kv.second.size() << " records)";
      continue;
    }
    std::string text, error;
    std::vector<FastqRecord> records;
    // A gunzip or parse failure skips the record comparison for that file.
    if (!GunzipFile(path, &text, &error) || !ParseFastq(text, &records, &error)) {
      ADD_FAILURE() << kv.first << ": " << error;
      continue;
    }
    counts[kv.first] = records.size();
    size_t i = 0;
    for (; i < records.size() && i < kv.second.size(); ++i)
      if (!(records[i] == kv.second[i])) break;
    if (i < records.size() || i < kv.second.size()) {
      ADD_FAILURE() << kv.first << ": " << records.size() << " records, " << kv.second.size()
                    << " expected; first difference at record " << i << "\n  expected:\n"
                    << (i < kv.second.size() ? ShowRecord(kv.second[i]) : "<none>") << "\n  actual:\n"
                    << (i < records.size() ? ShowRecord(records[i]) : "<none>");
    }
  }
  CompareReport(outputDir, "fastq_list.csv", expected.fastqList);
  CompareReport(outputDir, "Demultiplex_Stats.csv", expected.demultiplexStats);
  CompareReport(outputDir, "Quality_Metrics.csv", expected.qualityMetrics);
  CompareReport(outputDir, "Adapter_Metrics.csv", expected.adapterMetrics);
  CompareReport(outputDir, "Index_Hopping_Counts.csv", expected.indexHopping);
  CompareReport(outputDir, "Top_Unknown_Barcodes.csv", expected.topUnknown);
  {
    const std::string path = outputDir + "/Reports/IndexMetricsOut.bin";
    // A missing file is compared as the text "<missing>". at is the length of the common prefix
    // and is reported even when only the sizes differ.
    const std::string actual = boost::filesystem::exists(path) ? runfold_test::ReadFile(path) : "<missing>";
    size_t at = 0;
    while (at < actual.size() && at < expected.indexMetrics.size() && actual[at] == expected.indexMetrics[at]) ++at;
    EXPECT_TRUE(actual == expected.indexMetrics)
        << "IndexMetricsOut.bin: " << actual.size() << " bytes, " << expected.indexMetrics.size()
        << " expected; first difference at byte " << at;
  }

  // Standard tools read every file.
  if (actualFiles.empty()) return;
  std::vector<std::string> paths;
  for (const std::string& f : actualFiles) paths.push_back(outputDir + "/" + f);
  // An empty path means the tool is absent, and its check is skipped.
  const std::string gzip = FindProgram("gzip");
  if (!gzip.empty()) {
    std::vector<std::string> args = {"-t"};
    args.insert(args.end(), paths.begin(), paths.end());
    // A single gzip -t call covers every file, and a nonzero status means at least one failed.
    const RunResult g = RunProgram(gzip, args, scratchDir);
    EXPECT_EQ(g.status, 0) << "gzip -t: " << g.err;
  }
  const std::string seqkit = FindProgram("seqkit");
  if (!seqkit.empty()) {
    std::vector<std::string> args = {"stats", "-T", "-j", "1"};
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult s = RunProgram(seqkit, args, scratchDir);
    EXPECT_EQ(s.status, 0) << "seqkit stats: " << s.err;
    // Tab-separated: file, format, type, num_seqs, ...; header first.
    std::istringstream lines(s.out);
    std::string line;
    // Skips the header row.
    std::getline(lines, line);
    size_t rows = 0;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream cellStream(line);
      std::string cell;
      while (std::getline(cellStream, cell, '\t')) cells.push_back(cell);
      // Rows with fewer than four cells are neither checked nor counted.
      if (cells.size() < 4) continue;
      ++rows;
      // Strips outputDir and the slash from the path column. "/tmp/out/S1.fastq.gz" becomes
      // "S1.fastq.gz". A name not in counts is inserted with 0.
      const std::string rel = cells[0].substr(outputDir.size() + 1);
      EXPECT_EQ(cells[3], std::to_string(counts[rel])) << "seqkit record count of " << rel;
    }
    // Expects exactly one counted row per file.
    EXPECT_EQ(rows, paths.size()) << s.out;
  }
}

RunResult ConvertAndCompare(const runfold_test::RunFolderDesc& desc, const std::vector<std::string>& extraArgs,
                            ModelOptions model, const std::string& scratchDir) {
  return RunAndCompare(runfold_test::GenerateRunFolder(scratchDir, desc), desc, extraArgs, std::move(model),
                       scratchDir);
}

RunResult RunAndCompare(const runfold_test::GeneratedRun& run, const runfold_test::RunFolderDesc& desc,
                        const std::vector<std::string>& extraArgs, ModelOptions model, const std::string& scratchDir) {
  const std::string out = scratchDir + "/out";
  // Output goes to scratchDir/out, and extraArgs follow the input and output options.
  std::vector<std::string> args = {"--bcl-input-directory", run.root, "--output-directory", out};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const RunResult r = RunRunfold(args, scratchDir);
  EXPECT_FALSE(r.timedOut) << "runfold did not finish";
  EXPECT_EQ(r.signal, 0) << "runfold died by signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // After a nonzero exit, no output check is made.
  if (r.status != 0) return r;
  const std::string marker = out + "/Logs/FastqComplete.txt";
  if (boost::filesystem::exists(marker)) {
    const std::string text = runfold_test::ReadFile(marker);
    // The marker must be exactly two lines: a version line with hex groups of two, three and three
    // digits, then a UTC timestamp followed by the completion text.
    EXPECT_TRUE(std::regex_match(text, std::regex("runfold Version [0-9a-f]{2}\\.[0-9a-f]{3}\\.[0-9a-f]{3}\\.[^\\n]+\\n"
                                                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z,"
                                                  "Fastq generation complete\\n")))
        << text;
  } else {
    ADD_FAILURE() << "no " << marker;
  }
  // The run's inputs are kept beside the reports.
  if (desc.writeSampleSheet) {
    EXPECT_EQ(runfold_test::ReadFile(out + "/Reports/SampleSheet.csv"),
              runfold_test::ReadFile(run.root + "/SampleSheet.csv"));
  }
  EXPECT_EQ(runfold_test::ReadFile(out + "/Reports/RunInfo.xml"), runfold_test::ReadFile(run.root + "/RunInfo.xml"));
  // The model needs the output directory before the expectation is built.
  model.outputDir = out;
  CompareOutput(out, ModelConversion(run, desc, model), scratchDir);
  return r;
}

// Describes one lane with two tiles per swath, two 20-cycle reads around two 6-cycle index reads,
// and two samples with distinct index pairs. The V2 sheet allows one mismatch in index 1.
runfold_test::RunFolderDesc SmallDualIndexRun(uint32_t seed) {
  runfold_test::RunFolderDesc d;
  d.lanes = 1;
  d.tilesPerSwath = 2;
  d.reads = {{20, false}, {6, true}, {6, true}, {20, false}};
  d.clusterCounts = {60, 45};
  d.seed = seed;
  d.samples = {{"S1", "ACGTAC", "TTGACA", 0, "", {}}, {"S2", "CATGCA", "GGCATG", 0, "", {}}};
  d.writeSampleSheet = true;
  d.sheet.dialect = runfold_test::SheetDialect::V2;
  d.sheet.settings = {{"BarcodeMismatchesIndex1", "1"}};
  return d;
}

void ReplaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = runfold_test::ReadFile(path);
  // Only the first occurrence is replaced. If from is absent, ASSERT_NE returns before anything is
  // written.
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  runfold_test::WriteFile(path, text);
}

void ExpectFailedRun(const RunResult& r, const std::string& outputDir, const std::vector<std::string>& messages) {
  EXPECT_FALSE(r.timedOut) << "runfold hung";
  EXPECT_EQ(r.signal, 0) << "runfold died by signal " << r.signal << "\n" << r.err;
  // The exit status must be exactly 1, and each message must appear somewhere in stderr.
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& m : messages) EXPECT_NE(r.err.find(m), std::string::npos) << "no \"" << m << "\" in\n" << r.err;
  // No completion marker may exist, either under Logs or at the top of the output.
  EXPECT_FALSE(boost::filesystem::exists(outputDir + "/Logs/FastqComplete.txt"));
  EXPECT_FALSE(boost::filesystem::exists(outputDir + "/FastqComplete.txt"));
}

}  // namespace runfold_acceptance
