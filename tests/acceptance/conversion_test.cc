// Conversions of generated run folders in every input layout, checked
// record by record and report by report against the model.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "support/test_support.h"

namespace {

using runfold_acceptance::ConvertAndCompare;
using runfold_acceptance::ModelOptions;
using runfold_test::GeneratedTile;
using runfold_test::RunFolderDesc;
using runfold_test::SampleDesc;
using runfold_test::SheetDialect;
using runfold_test::TempDir;

const char kAdapter1[] = "AGATCGGAAGAGC";
const char kAdapter2[] = "CTGTCTCTTATACAC";

// Six-letter dual indexes at Hamming distance 6 from each other.
RunFolderDesc DualIndexLanes() {
  RunFolderDesc d;
  d.layout = NonaggregatedUncompressedBCLFileFormat;
  d.positionFormat = 1;
  d.lanes = 2;
  d.tilesPerSwath = 2;
  d.reads = {{36, false}, {6, true}, {6, true}, {36, false}};
  d.clusterCounts = {150, 90};
  d.seed = 101;
  d.samples = {{"S1", "ACGTAC", "TTGACA", 1, "P1", {}},  {"S2", "CATGCA", "GGCATG", 1, "P1", {}},
               {"S3", "GTCAGT", "ACACTG", 1, "P2", {}},  {"S1", "ACGTAC", "TTGACA", 2, "P1", {}},
               {"S4", "TGACTG", "CATGAC", 2, "P2", {}},  {"S5", "TGACTG", "GTACGT", 2, "P2", {}}};
  d.plant.adapters = {{kAdapter1, kAdapter2}};
  d.writeSampleSheet = true;
  d.sheet.dialect = SheetDialect::Legacy;
  d.sheet.settings = {{"AdapterRead1", kAdapter1},
                      {"AdapterRead2", kAdapter2},
                      {"MinimumTrimmedReadLength", "12"},
                      {"MaskShortReads", "6"}};
  return d;
}

// n single 8-letter indexes, pairwise at least 3 substitutions apart (so
// one mismatch each never collides), drawn from a fixed sequence.
std::vector<SampleDesc> ManySamples(int n) {
  std::vector<SampleDesc> samples;
  uint32_t state = 12345;
  while (static_cast<int>(samples.size()) < n) {
    std::string index;
    for (int k = 0; k < 8; ++k) {
      state = state * 1103515245u + 12345u;
      index += "ACGT"[(state >> 16) & 3];
    }
    bool apart = true;
    for (const SampleDesc& s : samples) {
      int d = 0;
      for (size_t k = 0; k < 8; ++k) d += s.index[k] != index[k] ? 1 : 0;
      apart = apart && d >= 3;
    }
    if (!apart) continue;
    const int number = static_cast<int>(samples.size()) + 1;
    // Projects B and a: upper case sorts first among the file paths.
    samples.push_back({"Smp" + std::to_string(number), index, "", 0, number % 2 == 0 ? "B" : "a", {}});
  }
  return samples;
}

struct Case {
  const char* name;
  std::function<void(RunFolderDesc&)> setup;
  std::vector<std::string> args;
  std::function<void(ModelOptions&)> model;
};

std::vector<Case> Cases() {
  return {
      // Per-tile BCL, two lanes, dual indexes with one lane of unique pairs
      // and one sharing an index 1, adapters trimmed in both reads.
      {"bcl_dual_index_trim_legacy", [](RunFolderDesc&) {}, {}, nullptr},
      // The same run on 4 parallel tiles x 4 threads per tile gives the same
      // bytes in the same order.
      {"bcl_dual_index_threads",
       [](RunFolderDesc& d) { d.clusterCounts = {400, 260}; },
       {"--bcl-num-parallel-tiles", "4", "--bcl-num-conversion-threads", "4", "--bcl-num-compression-threads", "3"},
       nullptr},
      // gzip BCL with clocs, single 8-letter index, two mismatches allowed,
      // adapters masked, per-project folders, a short unknown-barcode list.
      {"gzip_bcl_single_index_mask_projects_v2",
       [](RunFolderDesc& d) {
         d.layout = NonaggregatedCompressedBCLFileFormat;
         d.positionFormat = 0;
         d.lanes = 1;
         d.tilesPerSwath = 3;
         d.reads = {{40, false}, {8, true}};
         d.samples = {{"Alpha", "ACGTACGT", "", 0, "ProjA", {}},
                      {"Beta", "CATGCATG", "", 0, "ProjB", {}},
                      {"Gamma", "GTCAGTCA", "", 0, "ProjA", {}},
                      {"Delta", "TGACTGAC", "", 0, "ProjB", {}}};
         d.plant.adapters = {{kAdapter2, ""}};
         d.sheet.dialect = SheetDialect::V2;
         d.sheet.settings = {{"BarcodeMismatchesIndex1", "2"},
                             {"AdapterRead1", kAdapter2},
                             {"AdapterBehavior", "mask"},
                             {"AdapterStringency", "0.8"},
                             {"MaskShortReads", "10"},
                             {"MinimumTrimmedReadLength", "20"}};
       },
       {"--bcl-sampleproject-subdirectories", "true", "--num-unknown-barcodes-reported", "5"},
       [](ModelOptions& m) {
         m.projectSubdirectories = true;
         m.unknownBarcodesReported = 5;
       }},
      // CBCL over two surfaces with one positions file; UMIs in read 1,
      // two skipped index cycles, index reads written as FASTQ, lanes
      // merged into one set of files.
      {"cbcl_umi_index_reads_no_lane_splitting_v2",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.positionFormat = 2;
         d.surfaces = 2;
         d.clusterCounts = {120};
         d.reads = {{30, false}, {8, true}, {6, true}, {30, false}};
         d.samples = {{"S1", "ACGTAC", "TTGACA", 0, "", {}},
                      {"S2", "CATGCA", "GGCATG", 0, "", {}},
                      {"S3", "GTCAGT", "ACACTG", 0, "", {}}};
         d.plant.adapterOffset = 6;
         d.sheet.dialect = SheetDialect::V2;
         d.sheet.writeReads = true;
         d.sheet.settings = {{"OverrideCycles", "U6Y24;I6N2;I6;Y30"},
                             {"CreateFastqForIndexReads", "1"},
                             {"AdapterRead1", kAdapter1},
                             {"AdapterRead2", kAdapter2},
                             {"MinimumTrimmedReadLength", "10"},
                             {"MaskShortReads", "4"}};
       },
       {"--no-lane-splitting", "true"}, [](ModelOptions& m) { m.noLaneSplitting = true; }},
      // CBCL whose files already exclude the failed clusters; UMIs kept in
      // the reads (TrimUMI 0); two adapters for read 1.
      {"cbcl_excluded_failed_clusters_keep_umi",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.positionFormat = 2;
         d.cbclFilteredFromCycle = 1;
         d.clusterCounts = {110};
         d.reads = {{30, false}, {6, true}, {6, true}, {30, false}};
         d.samples = {{"S1", "ACGTAC", "TTGACA", 1, "", {}}, {"S2", "CATGCA", "GGCATG", 1, "", {}},
                      {"S3", "GTCAGT", "ACACTG", 2, "", {}}, {"S4", "TGACTG", "CATGAC", 2, "", {}}};
         d.sheet.dialect = SheetDialect::V2;
         d.sheet.settings = {{"OverrideCycles", "Y25U5;I6;I6;U4Y26"},
                             {"TrimUMI", "0"},
                             {"AdapterRead1", std::string(kAdapter1) + "+" + kAdapter2},
                             {"AdapterRead2", kAdapter2},
                             {"MinimumTrimmedReadLength", "15"}};
       },
       {}, nullptr},
      // Index read 2 marked reverse-complemented in RunInfo.xml: the sheet's
      // index2 sequences are matched, named and reported reverse-complemented.
      {"bcl_reverse_complement_index2",
       [](RunFolderDesc& d) {
         d.reverseComplementReads = {3};
         d.tilesPerSwath = 1;
       },
       {}, nullptr},
      // Per-sample tolerances and adapters: three settings groups, one
      // masking and two trimming with different adapters; Undetermined
      // clusters follow the first group.
      {"bcl_per_sample_settings",
       [](RunFolderDesc& d) {
         d.lanes = 1;
         d.samples.resize(3);
         d.samples[0].extraCells = {"0", "1", kAdapter1, "mask"};
         d.samples[1].extraCells = {"1", "1", kAdapter2, "trim"};
         d.samples[2].extraCells = {"2", "2", kAdapter1, "trim"};
         d.sheet.dialect = SheetDialect::V2;
         d.sheet.extraColumns = {"BarcodeMismatchesIndex1", "BarcodeMismatchesIndex2", "AdapterRead1",
                                 "AdapterBehavior"};
         d.sheet.settings = {{"AdapterRead2", kAdapter2}, {"MinimumTrimmedReadLength", "12"}, {"MaskShortReads", "6"}};
       },
       {}, nullptr},
      // Per-sample OverrideCycles: one sample uses all ten index cycles,
      // two use eight (the last two masked), and their reads differ too.
      {"bcl_per_sample_override_cycles",
       [](RunFolderDesc& d) {
         d.lanes = 1;
         d.reads = {{30, false}, {10, true}, {30, false}};
         d.samples = {{"Long", "ACGTACGTAC", "", 0, "", {"Y30;I10;Y30"}},
                      {"Short1", "CATGCATG", "", 0, "", {"Y30;I8N2;U4Y26"}},
                      {"Short2", "GTCAGTCA", "", 0, "", {"Y30;I8N2;U4Y26"}}};
         d.sheet.dialect = SheetDialect::V2;
         d.sheet.extraColumns = {"OverrideCycles"};
         d.sheet.settings = {{"AdapterRead1", kAdapter1}, {"AdapterRead2", kAdapter2}, {"MinimumTrimmedReadLength", "10"}};
       },
       {}, nullptr},
      // CBCL with per-tile locs files: the positions list every cluster of
      // the tile while the base calls hold the passing ones; names must
      // still carry each cluster's own position.
      {"cbcl_per_tile_locs",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.positionFormat = 1;
         d.lanes = 1;
         d.samples.resize(3);  // lane 1's
       },
       {}, nullptr},
      // Per-lane block-gzip with bci; only lane 2, only matched reads,
      // exact indexes required, adapter tails shorter than 3 kept.
      {"bgzf_only_lane_only_matched",
       [](RunFolderDesc& d) {
         d.layout = AggregatedBgzfBCLFileFormat;
         d.positionFormat = 2;
         d.clusterCounts = {130};
         d.tilesPerSwath = 3;
         d.bgzfMemberBytes = 97;
         d.reads = {{25, false}, {6, true}, {6, true}};
         d.plant.adapters = {{kAdapter1, ""}};
         d.sheet.settings = {{"BarcodeMismatchesIndex1", "0"},
                             {"BarcodeMismatchesIndex2", "0"},
                             {"AdapterRead1", kAdapter1},
                             {"MinimumAdapterOverlap", "3"},
                             {"MinimumTrimmedReadLength", "8"},
                             {"MaskShortReads", "8"}};
       },
       {"--bcl-only-lane", "2", "--bcl-only-matched-reads", "true"},
       [](ModelOptions& m) {
         m.onlyLane = 2;
         m.onlyMatchedReads = true;
       }},
      // No index reads: one sample per lane takes every passing cluster.
      {"bcl_no_index_reads",
       [](RunFolderDesc& d) {
         d.reads = {{30, false}, {30, false}};
         d.samples = {{"Lib1", "", "", 1, "", {}}, {"Lib2", "", "", 2, "", {}}};
         d.plant.adapters = {{"", ""}};
         d.sheet.settings = {};
         d.sheet.indexColumn = true;
       },
       {"--bcl-num-parallel-tiles", "1", "--bcl-num-conversion-threads", "1"}, nullptr},
      // One tile larger than a conversion pass (131072 clusters): records
      // of consecutive passes follow each other in cluster order.
      {"bcl_tile_larger_than_a_pass",
       [](RunFolderDesc& d) {
         d.lanes = 1;
         d.tilesPerSwath = 1;
         d.clusterCounts = {140000};
         d.reads = {{10, false}, {6, true}};
         d.samples = {{"S1", "ACGTAC", "", 0, "", {}}, {"S2", "CATGCA", "", 0, "", {}}};
         d.plant.adapters = {{"", ""}};
         d.sheet.settings = {{"NoLaneSplitting", "true"}};
       },
       {"--num-unknown-barcodes-reported", "all"},
       [](ModelOptions& m) {
         m.noLaneSplitting = true;
         m.unknownBarcodesReported = -1;
       }},
      // 48 samples in two projects with per-project folders: many files,
      // listed and opened in path order.
      {"gzip_bcl_many_samples_projects",
       [](RunFolderDesc& d) {
         d.layout = NonaggregatedCompressedBCLFileFormat;
         d.lanes = 1;
         d.clusterCounts = {900, 700};
         d.reads = {{16, false}, {8, true}};
         d.samples = ManySamples(48);
         d.plant.adapters = {{"", ""}};
         d.sheet.settings = {};
       },
       {"--bcl-sampleproject-subdirectories", "true", "--num-unknown-barcodes-reported", "0"},
       [](ModelOptions& m) {
         m.projectSubdirectories = true;
         m.unknownBarcodesReported = 0;
       }},
      // Tile selection by expression: lane 1 without its second tile, all of
      // lane 2.
      {"gzip_bcl_tiles_and_exclude_tiles",
       [](RunFolderDesc& d) {
         d.layout = NonaggregatedCompressedBCLFileFormat;
         d.tilesPerSwath = 3;
         d.runInfoTileList = true;
       },
       {"--tiles", "s_1+s_2", "--exclude-tiles", "s_1_1102"},
       [](ModelOptions& m) {
         m.tileSelected = [](const GeneratedTile& t) { return !(t.item.lane == 1 && t.item.tile == 2); };
       }},
      // The first tile of every lane only.
      {"bcl_first_tile_only",
       [](RunFolderDesc& d) {
         d.swaths = 2;
         d.runInfoTileList = true;
       },
       {"--first-tile-only", "true"},
       [](ModelOptions& m) {
         m.tileSelected = [](const GeneratedTile& t) { return t.item.top == 1 && t.item.swath == 1 && t.item.tile == 1; };
       }},
      // Five-digit tile names (surface, swath, section, two tile digits) in
      // every layout: tiles come from RunInfo.xml's list, files and read
      // names carry the five-digit numbers.
      {"bcl_five_digit_tiles",
       [](RunFolderDesc& d) {
         d.sections = 2;
         d.runInfoTileList = true;
       },
       {}, nullptr},
      {"gzip_bcl_five_digit_tiles",
       [](RunFolderDesc& d) {
         d.layout = NonaggregatedCompressedBCLFileFormat;
         d.sections = 3;
         d.tilesPerSwath = 1;
         d.runInfoTileList = true;
       },
       {}, nullptr},
      {"cbcl_five_digit_tiles",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.surfaces = 2;
         d.sections = 2;
         d.runInfoTileList = true;
         d.cbclFilteredFromCycle = 40;
       },
       {}, nullptr},
      {"bgzf_five_digit_tiles",
       [](RunFolderDesc& d) {
         d.layout = AggregatedBgzfBCLFileFormat;
         d.positionFormat = 3;
         d.sections = 2;
         d.runInfoTileList = true;
       },
       {}, nullptr},
      // Without a tile list the walk steps through RunInfo.xml's
      // SectionPerLane sections too.
      {"bcl_five_digit_tiles_without_list", [](RunFolderDesc& d) { d.sections = 2; }, {}, nullptr},
      // Tile filters over five-digit names, and the first tile only.
      {"bcl_five_digit_tile_filters",
       [](RunFolderDesc& d) {
         d.sections = 2;
         d.runInfoTileList = true;
       },
       {"--exclude-tiles", "s_1_11201+s_2_1110[1-2]"},
       [](ModelOptions& m) {
         m.tileSelected = [](const GeneratedTile& t) {
           return !(t.item.lane == 1 && t.item.section == 2 && t.item.tile == 1) &&
                  !(t.item.lane == 2 && t.item.section == 1);
         };
       }},
      {"cbcl_five_digit_first_tile_only",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.sections = 2;
         d.runInfoTileList = true;
       },
       {"--first-tile-only", "true"},
       [](ModelOptions& m) {
         m.tileSelected = [](const GeneratedTile& t) { return t.item.section == 1 && t.item.tile == 1; };
       }},
      // config.xml listing the tiles of both lanes: the filters see the
      // run's tiles as one list, so a term naming one lane is no error for
      // the other.
      {"bcl_config_xml_tiles_of_one_lane",
       [](RunFolderDesc& d) {
         d.configXml = true;
         d.tilesPerSwath = 3;
       },
       {"--tiles", "s_1"},
       [](ModelOptions& m) { m.tileSelected = [](const GeneratedTile& t) { return t.item.lane == 1; }; }},
      {"gzip_bcl_config_xml_exclude_one_tile",
       [](RunFolderDesc& d) {
         d.layout = NonaggregatedCompressedBCLFileFormat;
         d.configXml = true;
         d.tilesPerSwath = 3;
       },
       {"--exclude-tiles", "s_2_1102"},
       [](ModelOptions& m) {
         m.tileSelected = [](const GeneratedTile& t) { return !(t.item.lane == 2 && t.item.tile == 2); };
       }},
  };
}

class Conversion : public ::testing::TestWithParam<size_t> {};

TEST_P(Conversion, MatchesModel) {
  const Case c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  RunFolderDesc desc = DualIndexLanes();
  c.setup(desc);
  ModelOptions model;
  if (c.model) c.model(model);
  TempDir dir;
  ConvertAndCompare(desc, c.args, model, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Conversion, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Cases()[info.param].name; });

// Adapters searched with insertions and deletions: besides the planted
// adapters, some clusters carry an adapter with one base deleted or one
// inserted, which the edit-distance search must still find.
TEST(AdaptersWithIndels, MatchModel) {
  TempDir dir;
  RunFolderDesc desc = DualIndexLanes();
  desc.lanes = 1;
  desc.samples.resize(3);
  desc.sheet.dialect = SheetDialect::V2;
  desc.sheet.settings.push_back({"FindAdaptersWithIndels", "true"});
  runfold_test::GeneratedRun run = runfold_test::MakeRun(dir.path(), desc);
  const std::string adapter = kAdapter1;
  const std::string deleted = adapter.substr(0, 5) + adapter.substr(6);
  const std::string inserted = adapter.substr(0, 7) + "T" + adapter.substr(7);
  int edited = 0;
  for (GeneratedTile& t : run.tiles)
    for (size_t c = 0; c < t.filter.size(); c += 7) {
      const std::string& planted = (c / 7) % 2 == 0 ? deleted : inserted;
      const int at = 4 + static_cast<int>(c % 18);  // inside read 1 (cycles 1..36)
      runfold_test::PlantSequence(t, static_cast<int>(c), 1 + at, planted.substr(0, static_cast<size_t>(36 - at)));
      ++edited;
    }
  ASSERT_GT(edited, 0);
  runfold_test::WriteRun(run, desc);
  runfold_acceptance::RunAndCompare(run, desc, {}, ModelOptions(), dir.path());
}

// A run without index reads whose sheet has no index column at all (one
// sample per lane).
TEST(NoIndexRun, SheetWithoutIndexColumn) {
  TempDir dir;
  RunFolderDesc desc = DualIndexLanes();
  desc.reads = {{30, false}, {30, false}};
  desc.samples = {{"Lib1", "", "", 1, "", {}}, {"Lib2", "", "", 2, "", {}}};
  desc.plant.adapters = {{"", ""}};
  desc.sheet.settings = {};
  ConvertAndCompare(desc, {}, ModelOptions(), dir.path());
}

// An existing output folder is refused without --force; with it, the second
// conversion replaces every file instead of adding to it.
TEST(ConversionForce, ExistingOutputNeedsForceAndIsReplaced) {
  TempDir dir;
  const RunFolderDesc desc = DualIndexLanes();
  ModelOptions model;
  ASSERT_EQ(ConvertAndCompare(desc, {}, model, dir.path()).status, 0);
  const std::string out = dir.file("out");
  const std::string root = dir.file("run");
  auto refused = runfold_acceptance::RunRunfold({"--bcl-input-directory", root, "--output-directory", out}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Output folder should not exist before run: " + out + " (use '--force' to override)"),
            std::string::npos)
      << refused.err;
  auto forced = runfold_acceptance::RunRunfold(
      {"--bcl-input-directory", root, "--output-directory", out, "--force"}, dir.path());
  ASSERT_EQ(forced.status, 0) << forced.err;
  model.outputDir = out;
  const runfold_test::GeneratedRun run = runfold_test::MakeRun(dir.path(), desc);
  runfold_acceptance::CompareOutput(out, runfold_acceptance::ModelConversion(run, desc, model), dir.path());
}

}  // namespace
