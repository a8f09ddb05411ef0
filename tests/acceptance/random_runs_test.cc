// Seeded random conversions: each seed picks a layout, flow-cell shape,
// read structure (with UMIs and skipped index cycles), samples, sheet
// dialect, settings and options, and the conversion must match the model.
// CI runs a few seeds; RUNFOLD_ACCEPTANCE_SEEDS=first:count runs others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "support/test_support.h"

namespace {

using runfold_acceptance::ModelOptions;
using runfold_test::RunFolderDesc;
using runfold_test::SampleDesc;
using runfold_test::SheetDialect;

struct RandomCase {
  RunFolderDesc desc;
  std::vector<std::string> args;
  ModelOptions model;
  std::string summary;
};

// Compares position by position over a's length, so b must be at least as long. Indexes only
// compares strings of equal length.
int Distance(const std::string& a, const std::string& b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += a[i] != b[i] ? 1 : 0;
  return d;
}

// count sequences of `length` letters, pairwise at least minDistance apart.
std::vector<std::string> Indexes(std::mt19937& rng, int count, int length, int minDistance) {
  std::vector<std::string> out;
  for (int attempt = 0; attempt < 10000 && static_cast<int>(out.size()) < count; ++attempt) {
    std::string s;
    for (int k = 0; k < length; ++k) s += "ACGT"[rng() % 4];
    bool ok = true;
    for (const std::string& o : out) ok = ok && Distance(o, s) >= minDistance;
    if (ok) out.push_back(s);
  }
  return out;
}

// Every random choice comes from one generator in a fixed order. Adding, removing or reordering a
// pick call changes every later choice for the same seed.
RandomCase MakeCase(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  RandomCase c;
  RunFolderDesc& d = c.desc;
  d.seed = seed;
  d.layout = static_cast<BCLFileFormat>(pick(4));
  d.lanes = 1 + pick(2);
  d.surfaces = 1 + pick(2);
  d.swaths = 1 + pick(2);
  d.tilesPerSwath = 1 + pick(2);
  const bool perLane = d.layout == AggregatedBgzfBCLFileFormat;
  d.positionFormat = perLane || d.layout == CbclBCLFileFormat ? 2 : pick(3);
  if (d.layout == CbclBCLFileFormat && pick(3) == 0) d.positionFormat = 1;
  // Format 2 takes one cluster count, and the other formats take two.
  if (d.positionFormat == 2)
    d.clusterCounts = {20 + pick(120)};
  else
    d.clusterCounts = {20 + pick(120), 5 + pick(60)};
  if (d.layout == CbclBCLFileFormat) d.cbclFilteredFromCycle = pick(2);
  d.bgzfMemberBytes = static_cast<size_t>(40 + pick(400));

  // Reads: genomic 1 or 2, index 0 to 2 (standard order).
  const int genomic = 1 + pick(2), indexReads = pick(3);
  const int g1 = 12 + pick(30), g2 = 12 + pick(30);
  std::vector<int> indexLength = {4 + pick(5), 4 + pick(5)};
  std::vector<int> indexSkip = {pick(3), pick(3)};  // trailing N cycles
  d.reads = {{g1, false}};
  // Each index read is physically len + skip cycles long, and the mask marks the skip as trailing
  // N cycles.
  for (int i = 0; i < indexReads; ++i) d.reads.push_back({indexLength[static_cast<size_t>(i)] + indexSkip[static_cast<size_t>(i)], true});
  if (genomic == 2) d.reads.push_back({g2, false});
  const bool umi = pick(2) == 0;
  // g1 is at least 12, so a UMI mask keeps at least 8 genomic cycles. For example, g1 = 20 gives
  // "U4Y16", and an index of 6 with skip 2 then appends ";I6N2".
  std::string mask = umi ? "U4Y" + std::to_string(g1 - 4) : "Y" + std::to_string(g1);
  bool anySkip = false;
  for (int i = 0; i < indexReads; ++i) {
    const int len = indexLength[static_cast<size_t>(i)], skip = indexSkip[static_cast<size_t>(i)];
    mask += ";I" + std::to_string(len) + (skip > 0 ? "N" + std::to_string(skip) : "");
    anySkip = anySkip || skip > 0;
  }
  if (genomic == 2) mask += ";Y" + std::to_string(g2);

  // Samples.
  const bool laneColumn = d.lanes == 1 || pick(2) == 0;
  const int tolerance1 = pick(3), tolerance2 = pick(3);
  d.writeSampleSheet = true;
  d.sheet.dialect = pick(2) == 0 ? SheetDialect::V2 : SheetDialect::Legacy;
  d.sheet.settings.clear();
  if (indexReads == 0) {
    d.sheet.indexColumn = true;
    for (int lane = 1; lane <= d.lanes; ++lane)
      d.samples.push_back({"Lib" + std::to_string(lane), "", "", laneColumn ? lane : 0, "P" + std::to_string(lane), {}});
    // With no index reads and no lane column, only one index-less sample is kept.
    if (!laneColumn) d.samples.resize(1);
  } else {
    for (int lane = 1; lane <= (laneColumn ? d.lanes : 1); ++lane) {
      const int n = 1 + pick(5);
      // Minimum distance 2t+1 keeps the spheres of radius t around different indexes disjoint, so
      // an index read within t mismatches matches at most one sample. For example, tolerance 1
      // gives distance 3.
      const auto i1 = Indexes(rng, n, indexLength[0], 2 * tolerance1 + 1);
      const auto i2 = Indexes(rng, n, indexLength[1], 2 * tolerance2 + 1);
      // Limited by both lists because Indexes may return fewer than n. i2 is drawn even for
      // single-index runs but is used only when indexReads is 2.
      for (int k = 0; k < n && k < static_cast<int>(i1.size()) && k < static_cast<int>(i2.size()); ++k)
        d.samples.push_back({"L" + std::to_string(lane) + "S" + std::to_string(k + 1), i1[static_cast<size_t>(k)],
                             indexReads == 2 ? i2[static_cast<size_t>(k)] : "", laneColumn ? lane : 0,
                             pick(2) == 0 ? "Alpha" : "beta", {}});
    }
    d.sheet.settings.push_back({"BarcodeMismatchesIndex1", std::to_string(tolerance1)});
    if (indexReads == 2) d.sheet.settings.push_back({"BarcodeMismatchesIndex2", std::to_string(tolerance2)});
  }
  // Without a UMI or skipped cycles, the mask just restates the read structure, so OverrideCycles
  // is left out.
  if (umi || anySkip) d.sheet.settings.push_back({"OverrideCycles", mask});
  if (umi && pick(2) == 0) d.sheet.settings.push_back({"TrimUMI", "0"});
  // Matches the 4 UMI cycles that the mask puts ahead of the first genomic read.
  d.plant.adapterOffset = umi ? 4 : 0;
  const char* adapters[] = {"AGATCGGAAGAGC", "CTGTCTCTTATACACATCT", "TGGAATTCTCGG"};
  for (int g = 0; g < genomic; ++g)
    if (pick(3) != 0) {
      const std::string a = adapters[pick(3)];
      d.plant.adapters[static_cast<size_t>(g)] = a;
      d.sheet.settings.push_back({g == 0 ? "AdapterRead1" : "AdapterRead2", a});
    }
  if (!d.plant.adapters[0].empty() || !d.plant.adapters[1].empty()) {
    if (pick(2) == 0) d.sheet.settings.push_back({"AdapterBehavior", pick(2) == 0 ? "mask" : "trim"});
    if (pick(2) == 0) d.sheet.settings.push_back({"AdapterStringency", pick(2) == 0 ? "0.8" : "0.95"});
    if (pick(2) == 0) d.sheet.settings.push_back({"MinimumAdapterOverlap", std::to_string(1 + pick(3))});
    if (pick(3) == 0) d.sheet.settings.push_back({"FindAdaptersWithIndels", pick(2) == 0 ? "true" : "TRUE"});
    if (pick(2) == 0) {
      const int m = 4 + pick(5);  // at most the shortest read (8 cycles after a UMI)
      d.sheet.settings.push_back({"MinimumTrimmedReadLength", std::to_string(m)});
      // pick(m + 1) yields 0 to m, so MaskShortReads never exceeds MinimumTrimmedReadLength.
      d.sheet.settings.push_back({"MaskShortReads", std::to_string(pick(m + 1))});
    }
  }
  if (indexReads > 0 && pick(3) == 0) d.sheet.settings.push_back({"CreateFastqForIndexReads", "1"});
  // Keeps the V2 settings section from being empty when nothing else was chosen.
  if (d.sheet.dialect == SheetDialect::V2 && d.sheet.settings.empty())
    d.sheet.settings.push_back({"SoftwareVersion", "1"});

  // Options.
  if (!laneColumn && pick(2) == 0) {
    c.args.insert(c.args.end(), {"--no-lane-splitting", "true"});
    c.model.noLaneSplitting = true;
  }
  if (indexReads > 0 && pick(3) == 0) {
    c.args.insert(c.args.end(), {"--bcl-only-matched-reads", "true"});
    c.model.onlyMatchedReads = true;
  }
  if (pick(3) == 0) {
    c.args.insert(c.args.end(), {"--bcl-sampleproject-subdirectories", "true"});
    c.model.projectSubdirectories = true;
  }
  // Only offered when there are two lanes. The thread and tile parallelism options below have no
  // model field, so the output must not depend on them.
  if (d.lanes == 2 && pick(3) == 0) {
    c.args.insert(c.args.end(), {"--bcl-only-lane", "2"});
    c.model.onlyLane = 2;
  }
  if (pick(2) == 0) {
    const std::string p = std::to_string(1 + pick(4)), t = std::to_string(1 + pick(4));
    c.args.insert(c.args.end(), {"--bcl-num-parallel-tiles", p, "--bcl-num-conversion-threads", t});
  }
  // The summary is shown by SCOPED_TRACE, so a failing seed can be rerun with its layout, settings
  // and arguments at hand.
  c.summary = "seed " + std::to_string(seed) + ": layout " + std::to_string(d.layout) + ", positions " +
              std::to_string(d.positionFormat) + ", lanes " + std::to_string(d.lanes) + ", samples " +
              std::to_string(d.samples.size()) + ", mask " + mask;
  for (const auto& kv : d.sheet.settings) c.summary += ", " + kv.first + "=" + kv.second;
  for (const std::string& a : c.args) c.summary += " " + a;
  return c;
}

std::vector<uint32_t> Seeds() {
  const char* env = std::getenv("RUNFOLD_ACCEPTANCE_SEEDS");
  uint32_t first = 1, count = 6;
  if (env != nullptr) {
    const std::string s = env;
    const size_t colon = s.find(':');
    // Without a colon, only the first seed changes and count stays at 6. A non-numeric value makes
    // std::stoul throw while the suite is instantiated.
    first = static_cast<uint32_t>(std::stoul(s.substr(0, colon)));
    if (colon != std::string::npos) count = static_cast<uint32_t>(std::stoul(s.substr(colon + 1)));
  }
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

class RandomRun : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomRun, MatchesModel) {
  const RandomCase c = MakeCase(GetParam());
  SCOPED_TRACE(c.summary);
  runfold_test::TempDir dir;
  runfold_acceptance::ConvertAndCompare(c.desc, c.args, c.model, dir.path());
}

// Seeds() is evaluated when the parameter list is built, so the environment variable must be set
// before the test binary starts.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomRun, ::testing::ValuesIn(Seeds()));

}  // namespace
