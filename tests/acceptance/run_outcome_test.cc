// What a conversion reports about itself: a run that converted no tile is a
// failure and one whose clusters all failed the filter a success with a
// warning; a failed rerun into an earlier output folder leaves no
// completion marker behind; CBCL tile blocks whose recorded size cuts only
// into the gzip length field convert; a RunInfo.xml whose layout counts
// leave out one of its own listed tiles is refused.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"

namespace {

using runfold_acceptance::ExpectFailedRun;
using runfold_acceptance::ModelOptions;
using runfold_acceptance::RunAndCompare;
using runfold_acceptance::RunResult;
using runfold_acceptance::RunRunfold;
using runfold_test::CbclTile;
using runfold_test::GeneratedRun;
using runfold_test::GeneratedTile;
using runfold_test::RunFolderDesc;
using runfold_test::TempDir;

bool Exists(const std::string& p) { return boost::filesystem::exists(p); }

std::vector<std::string> Args(const GeneratedRun& run, const std::string& out) {
  return {"--bcl-input-directory", run.root, "--output-directory", out};
}

// Every tile skipped, whatever the reason (here: every filter file damaged;
// a missing tile index is among the damaged-run cases), gives no FASTQ
// record: the run fails with the warnings that say why, status 1 and no
// marker.
TEST(RunOutcome, NoTileConvertedIsAFailure) {
  const std::vector<std::pair<const char*, BCLFileFormat>> layouts = {
      {"BCL", NonaggregatedUncompressedBCLFileFormat}, {"CBCL", CbclBCLFileFormat}};
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(23);
    desc.layout = layout;
    desc.positionFormat = 2;
    desc.clusterCounts = {60};
    TempDir dir;
    const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
    std::vector<std::string> warnings;
    for (const GeneratedTile& t : run.tiles) {
      const std::string p =
          run.fc.baseCallsDir + "L001/" + bcl_tile_prefix(1, t.item.top, t.item.swath, t.item.tile) + "filter";
      // Present (so the layout is detected) but a byte short.
      const std::string bytes = runfold_test::ReadFile(p);
      runfold_test::WriteFile(p, bytes.substr(0, bytes.size() - 1));
      warnings.push_back("WARNING: Filter file is corrupt: " + p);
    }
    warnings.push_back(
        "ERROR: No tile of the run could be converted (see the warnings above): no FASTQ records were written");
    const std::string out = dir.file("out");
    ExpectFailedRun(RunRunfold(Args(run, out), dir.path()), out, warnings);
  }
}

// Clusters that all fail the filter are what the instrument measured: the
// run succeeds, warns, and writes every file empty.
TEST(RunOutcome, NoPassingClusterSucceedsWithAWarning) {
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(23);
  TempDir dir;
  GeneratedRun run = runfold_test::MakeRun(dir.path(), desc);
  for (GeneratedTile& t : run.tiles)
    for (size_t c = 0; c < t.filter.size(); ++c) runfold_test::SetPassFilter(t, static_cast<int>(c), false);
  runfold_test::WriteRun(run, desc);
  const RunResult r = RunAndCompare(run, desc, {}, ModelOptions(), dir.path());
  EXPECT_NE(r.err.find("WARNING: No cluster of the 2 converted tiles passed the filter: the FASTQ files hold no "
                       "records"),
            std::string::npos)
      << r.err;
}

// A good conversion, then a rerun with --force into the same folder that
// fails: the earlier marker is gone at once, so the mix of old and new files
// never looks complete.
TEST(RunOutcome, FailedRerunRemovesTheEarlierMarker) {
  struct Case {
    const char* name;
    // Breaks the rerun; returns its extra arguments and the expected error.
    std::function<std::pair<std::vector<std::string>, std::string>(const GeneratedRun&, const std::string& out,
                                                                   const std::string& dir)>
        breakRerun;
  };
  const std::vector<Case> cases = {
      {"sample-sheet error",
       [](const GeneratedRun&, const std::string&, const std::string& dir) {
         const std::string sheet = dir + "/broken.csv";
         runfold_test::WriteFile(sheet, "[Header]\nFileFormatVersion,2\n[Runfold_Settings]\nSoftwareVersion,1\n");
         return std::make_pair(std::vector<std::string>{"--sample-sheet", sheet}, std::string("ERROR: "));
       }},
      {"error during conversion",
       [](const GeneratedRun&, const std::string& out, const std::string&) {
         // A folder where an output file must go: found once tiles convert.
         const std::string fastq = out + "/S2_S2_L001_R1_001.fastq.gz";
         boost::filesystem::remove(fastq);
         boost::filesystem::create_directories(fastq);
         return std::make_pair(std::vector<std::string>{}, std::string("ERROR: "));
       }},
      {"damaged input in strict mode",
       [](const GeneratedRun& run, const std::string&, const std::string&) {
         boost::filesystem::remove(run.fc.baseCallsDir + "L001/C3.1/s_1_1102.bcl");
         return std::make_pair(std::vector<std::string>{"--strict-mode", "true"},
                               std::string("ERROR: Missing bcl file '"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(23);
    TempDir dir;
    const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
    const std::string out = dir.file("out");
    const RunResult first = RunRunfold(Args(run, out), dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(Exists(out + "/Logs/FastqComplete.txt"));
    auto [extra, error] = c.breakRerun(run, out, dir.path());
    std::vector<std::string> args = Args(run, out);
    args.push_back("--force");
    args.insert(args.end(), extra.begin(), extra.end());
    ExpectFailedRun(RunRunfold(args, dir.path()), out, {error});
  }
}

// Some instruments record each CBCL tile block's compressed size up to 4
// bytes short of its gzip member: the deflate stream and its CRC-32 lie
// inside the recorded bytes, part or all of the length field outside. Such
// blocks convert exactly, without a warning.
TEST(RunOutcome, CbclBlocksShortOfTheirLengthFieldConvert) {
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(23);
  desc.layout = CbclBCLFileFormat;
  desc.positionFormat = 2;
  desc.clusterCounts = {60};
  desc.cbclFilteredFromCycle = 30;
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
  std::vector<std::string> paths;
  GenerateBCLFilePaths(run.fc.baseCallsDir, CbclBCLFileFormat, "L001/", nullptr, 1, run.fc.NumCycles(), 1, paths);
  for (size_t c = 0; c < paths.size(); ++c) {
    bool nonPf = false;
    std::vector<CbclTile> tiles = runfold_test::DecodeCbcl(runfold_test::ReadFile(paths[c]), &nonPf);
    // 1 to 4 bytes short, by cycle and tile.
    for (size_t t = 0; t < tiles.size(); ++t) tiles[t].block.resize(tiles[t].block.size() - 1 - (c + t) % 4);
    runfold_test::WriteFile(paths[c], runfold_test::EncodeCbcl(tiles, nonPf));
  }
  const RunResult r = RunAndCompare(run, desc, {}, ModelOptions(), dir.path());
  EXPECT_EQ(r.err.find("Corrupt"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
}

// A tile RunInfo.xml lists but its own layout counts leave out would be
// dropped without a word: the file contradicts itself and is refused.
TEST(RunOutcome, RunInfoTileCountBelowItsTileListIsRefused) {
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(23);
  desc.tilesPerSwath = 3;
  desc.runInfoTileList = true;
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
  const std::string runInfo = run.root + "/RunInfo.xml";
  std::string text = runfold_test::ReadFile(runInfo);
  const size_t at = text.find("TileCount=\"3\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 13, "TileCount=\"2\"");
  runfold_test::WriteFile(runInfo, text);
  const std::string out = dir.file("out");
  ExpectFailedRun(RunRunfold(Args(run, out), dir.path()), out,
                  {"In RunInfo.xml file: tile '1_1103' lies outside the flow-cell layout (LaneCount 1, SurfaceCount "
                   "1, SwathCount 1, TileCount 2)"});
}

}  // namespace
