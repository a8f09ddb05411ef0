// Conversions of run folders with one damaged or missing file. Without
// --strict-mode the run warns and degrades exactly as documented (no-calls
// for the cycle, a skipped tile, made-up positions), which the model
// reproduces from the equally degraded truth; with --strict-mode the same
// folder ends with the error, exit status 1 and no completion marker.
// Also: index collisions found when the conversion builds its maps, and a
// full disk.
#include <sys/mount.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "acceptance/fastq_files.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"

namespace {

using runfold_acceptance::ExpectFailedRun;
using runfold_acceptance::ModelOptions;
using runfold_acceptance::RunOptions;
using runfold_acceptance::RunResult;
using runfold_acceptance::RunRunfold;
using runfold_test::CbclTile;
using runfold_test::GeneratedRun;
using runfold_test::GeneratedTile;
using runfold_test::RunFolderDesc;
using runfold_test::TempDir;

bool Exists(const std::string& p) { return boost::filesystem::exists(p); }

const char kNothingConverted[] =
    "ERROR: No tile of the run could be converted (see the warnings above): no FASTQ records were written";

void Truncate(const std::string& path, size_t keep) {
  const std::string bytes = runfold_test::ReadFile(path);
  ASSERT_GT(bytes.size(), keep) << path;
  runfold_test::WriteFile(path, bytes.substr(0, keep));
}

GeneratedTile& TileOf(GeneratedRun& run, int lane, int surface, int tile) {
  for (GeneratedTile& t : run.tiles)
    if (t.item.lane == lane && t.item.top == surface && t.item.tile == tile) return t;
  throw std::out_of_range("no such tile");
}

void NoCalls(GeneratedTile& t, int cycle) {
  for (uint8_t& b : t.calls[static_cast<size_t>(cycle - 1)]) b = 0;
}

// A skipped tile keeps its work item (IndexMetricsOut.bin lists it) but
// gives no record and no count: as if no cluster passed the filter.
void SkipTile(GeneratedRun& run, int lane, int tile) {
  for (GeneratedTile& t : run.tiles)
    if (t.item.lane == lane && t.item.tile == tile)
      for (uint8_t& f : t.filter) f = 0;
}

void AllNoCalls(GeneratedTile& t) {
  for (size_t c = 1; c <= t.calls.size(); ++c) NoCalls(t, static_cast<int>(c));
}

// Rewrites every CBCL file of lane 1, surface 1 with `edit` applied to its
// tiles; returns the cycle-1 path.
std::string EditCbcl(const GeneratedRun& run, const std::function<void(int cycle, std::vector<CbclTile>&)>& edit) {
  std::vector<std::string> paths;
  GenerateBCLFilePaths(run.fc.baseCallsDir, CbclBCLFileFormat, "L001/", nullptr, 1, run.fc.NumCycles(), 1, paths);
  for (size_t c = 0; c < paths.size(); ++c) {
    bool nonPf = false;
    std::vector<CbclTile> tiles = runfold_test::DecodeCbcl(runfold_test::ReadFile(paths[c]), &nonPf);
    edit(static_cast<int>(c) + 1, tiles);
    runfold_test::WriteFile(paths[c], runfold_test::EncodeCbcl(tiles, nonPf));
  }
  return paths[0];
}

void DropTile(std::vector<CbclTile>& tiles, uint32_t tileNum) {
  tiles.erase(std::remove_if(tiles.begin(), tiles.end(), [&](const CbclTile& t) { return t.tileNum == tileNum; }),
              tiles.end());
}

struct Damage {
  std::string path;        // the damaged file
  std::string warning;     // what the run without --strict-mode says
  std::string strictError; // what it says with --strict-mode
  bool modelled = true;    // the degraded output is modelled exactly
  bool nothingLeft = false; // no tile is left to convert: the run fails
};

struct DamageCase {
  const char* name;
  std::function<void(RunFolderDesc&)> shape;
  // Damages the written folder and degrades `truth` the way the run must.
  std::function<Damage(GeneratedRun& truth)> damage;
};

// The lane's tile index rewritten (or cut) by `damage`; lane 1 of a
// two-lane block-gzip run is then skipped, lane 2 converts.
Damage DamageBci(GeneratedRun& run, const std::function<std::string(const std::string&)>& damage) {
  const std::string p = run.fc.baseCallsDir + "L001/s_1.bci";
  runfold_test::WriteFile(p, damage(runfold_test::ReadFile(p)));
  run.tiles.erase(std::remove_if(run.tiles.begin(), run.tiles.end(),
                                 [](const GeneratedTile& t) { return t.item.lane == 1; }),
                  run.tiles.end());
  return Damage{p, "Corrupt bci file '" + p + "': lane will be skipped",
                "Corrupt bci file '" + p + "': aborting operation (strict mode enabled)"};
}

void TwoLaneBlockGzip(RunFolderDesc& d) {
  d.layout = AggregatedBgzfBCLFileFormat;
  d.positionFormat = 2;
  d.lanes = 2;
  d.clusterCounts = {60};
}

void CbclShape(RunFolderDesc& d) {
  d.layout = CbclBCLFileFormat;
  d.positionFormat = 2;
  d.clusterCounts = {60};
}

std::vector<DamageCase> DamageCases() {
  return {
      {"bcl_missing_index_cycle", nullptr,
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/C22.1/s_1_1101.bcl";
         boost::filesystem::remove(p);
         NoCalls(TileOf(run, 1, 1, 1), 22);
         return Damage{p, "Missing bcl file '" + p + "': no-calls used for missing cycle within the tile",
                       "Missing bcl file '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"bcl_truncated", nullptr,
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/C5.1/s_1_1102.bcl";
         Truncate(p, 30);
         NoCalls(TileOf(run, 1, 1, 2), 5);
         return Damage{p, "Missing or corrupt bcl file '" + p + "': no-calls used for missing cycle within the tile",
                       "Missing or corrupt bcl file '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"gzip_bcl_truncated", [](RunFolderDesc& d) { d.layout = NonaggregatedCompressedBCLFileFormat; },
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/C7.1/s_1_1101.bcl.gz";
         Truncate(p, 25);
         NoCalls(TileOf(run, 1, 1, 1), 7);
         return Damage{p, "Corrupt bcl file '" + p + "': no-calls used for missing cycle within the tile",
                       "Corrupt bcl file '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"filter_missing", nullptr,
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1_1102.filter";
         boost::filesystem::remove(p);
         SkipTile(run, 1, 2);
         return Damage{p, "Missing filter file '" + p + "': tile will be skipped",
                       "Missing filter file '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"filter_one_byte_short", nullptr,
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1_1101.filter";
         Truncate(p, 12 + 60 - 1);
         SkipTile(run, 1, 1);
         return Damage{p, "WARNING: Filter file is corrupt: " + p, "ERROR: Filter file is corrupt: " + p};
       }},
      {"locs_truncated", nullptr,
       [](GeneratedRun& run) {
         const std::string p = run.fc.intensitiesDir + "L001/s_1_1101.locs";
         Truncate(p, 20);
         GeneratedTile& t = TileOf(run, 1, 1, 1);
         for (size_t k = 0; k < t.positions.size(); ++k)
           t.positions[k] = {static_cast<int32_t>(k / 5000), static_cast<int32_t>(k % 5000)};
         return Damage{p, "Positions file is corrupt '" + p + "': artificial positions used for tile",
                       "Positions file is corrupt '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"cbcl_header_truncated",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.positionFormat = 2;
         d.clusterCounts = {60};
       },
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/C4.1/L001_1.cbcl";
         Truncate(p, 10);
         for (GeneratedTile& t : run.tiles) NoCalls(t, 4);
         return Damage{p, "cbcl file is corrupt (file truncated?): " + p,
                       "ERROR: cbcl file is corrupt (file truncated?): " + p};
       }},
      {"clocs_truncated", [](RunFolderDesc& d) { d.positionFormat = 0; },
       [](GeneratedRun& run) {
         const std::string p = run.fc.intensitiesDir + "L001/s_1_1102.clocs";
         Truncate(p, 9);
         GeneratedTile& t = TileOf(run, 1, 1, 2);
         for (size_t k = 0; k < t.positions.size(); ++k)
           t.positions[k] = {static_cast<int32_t>(k / 5000), static_cast<int32_t>(k % 5000)};
         return Damage{p, "Positions file is corrupt '" + p + "': artificial positions used for tile",
                       "Positions file is corrupt '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"cbcl_tile_block_not_gzip",
       [](RunFolderDesc& d) {
         d.layout = CbclBCLFileFormat;
         d.positionFormat = 2;
         d.clusterCounts = {60};
       },
       [](GeneratedRun& run) {
         // The header (17 bytes, 4 bins, 2 tile records: 81 bytes) is
         // followed by tile 1101's gzip block: break its magic.
         const std::string p = run.fc.baseCallsDir + "L001/C9.1/L001_1.cbcl";
         std::string bytes = runfold_test::ReadFile(p);
         bytes[81] = 0;
         bytes[82] = 0;
         runfold_test::WriteFile(p, bytes);
         NoCalls(TileOf(run, 1, 1, 1), 9);
         return Damage{p, "Corrupt bcl file '" + p, "Corrupt bcl file '" + p};
       }},
      {"bgzf_cycle_truncated",
       [](RunFolderDesc& d) {
         d.layout = AggregatedBgzfBCLFileFormat;
         d.positionFormat = 2;
         d.clusterCounts = {60};
         d.bgzfMemberBytes = 50;
       },
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/0004.bcl.bgzf";
         Truncate(p, runfold_test::ReadFile(p).size() / 2);
         return Damage{p, "Lane 1, cycle 4 is corrupted", "Aborting due to corrupt input in strict mode", false};
       }},
      {"bgzf_bci_missing",
       [](RunFolderDesc& d) {
         d.layout = AggregatedBgzfBCLFileFormat;
         d.positionFormat = 2;
         d.clusterCounts = {60};
       },
       [](GeneratedRun& run) {
         const std::string p = run.fc.baseCallsDir + "L001/s_1.bci";
         boost::filesystem::remove(p);
         run.tiles.clear();
         return Damage{p, "Missing bci file '" + p + "'", "Missing bci file '" + p + "'", true, true};
       }},
      // A listed tile with its filter file but no base calls in any cycle:
      // every cycle is reported and the tile's clusters are all no-calls.
      {"bcl_tile_without_base_calls", nullptr,
       [](GeneratedRun& run) {
         std::vector<std::string> paths;
         GenerateBCLFilePaths(run.fc.baseCallsDir, NonaggregatedUncompressedBCLFileFormat, "L001/",
                              bcl_tile_prefix(1, 1, 1, 2).c_str(), 1, run.fc.NumCycles(), 1, paths);
         for (const std::string& p : paths) boost::filesystem::remove(p);
         AllNoCalls(TileOf(run, 1, 1, 2));
         return Damage{paths[0], "Missing bcl file '" + paths[0] + "': no-calls used for missing cycle within the tile",
                       "Missing bcl file '" + paths[0] + "': aborting operation (strict mode enabled)"};
       }},
      // A tile its surface's CBCL files do not record at all, with every
      // cycle unfiltered, and with the later cycles holding passing
      // clusters only (skipped without a word before).
      {"cbcl_tile_absent", CbclShape,
       [](GeneratedRun& run) {
         const std::string p = EditCbcl(run, [](int, std::vector<CbclTile>& tiles) { DropTile(tiles, 1102); });
         AllNoCalls(TileOf(run, 1, 1, 2));
         return Damage{p, "Missing bcl file '" + p + "': no-calls used for missing cycle across the lane+surface",
                       "Missing bcl file '" + p + "': aborting operation (strict mode enabled)"};
       }},
      {"cbcl_tile_absent_filtered_cycles",
       [](RunFolderDesc& d) {
         CbclShape(d);
         d.cbclFilteredFromCycle = 10;
       },
       [](GeneratedRun& run) {
         const std::string p = EditCbcl(run, [](int, std::vector<CbclTile>& tiles) { DropTile(tiles, 1101); });
         AllNoCalls(TileOf(run, 1, 1, 1));
         return Damage{p, "Missing bcl file '" + p + "': no-calls used for missing cycle across the lane+surface",
                       "Missing bcl file '" + p + "': aborting operation (strict mode enabled)"};
       }},
      // A tile block whose recorded size cuts into its CRC-32, or whose
      // CRC-32 is wrong under a short length field, stays corrupt.
      {"cbcl_block_short_into_crc", CbclShape,
       [](GeneratedRun& run) {
         std::string p;
         EditCbcl(run, [&](int cycle, std::vector<CbclTile>& tiles) {
           if (cycle == 9) tiles[0].block.resize(tiles[0].block.size() - 5);
         });
         p = run.fc.baseCallsDir + "L001/C9.1/L001_1.cbcl";
         NoCalls(TileOf(run, 1, 1, 1), 9);
         return Damage{p, "Corrupt bcl file '" + p, "Corrupt bcl file '" + p};
       }},
      {"cbcl_block_short_with_bad_crc", CbclShape,
       [](GeneratedRun& run) {
         EditCbcl(run, [&](int cycle, std::vector<CbclTile>& tiles) {
           if (cycle != 9) return;
           std::string& b = tiles[1].block;
           b.resize(b.size() - 2);
           b[b.size() - 6] = static_cast<char>(b[b.size() - 6] ^ 1);  // first CRC-32 byte
         });
         const std::string p = run.fc.baseCallsDir + "L001/C9.1/L001_1.cbcl";
         NoCalls(TileOf(run, 1, 1, 2), 9);
         return Damage{p, "Corrupt bcl file '" + p, "Corrupt bcl file '" + p};
       }},
      // Tile indexes that do not account for the lane's data: cut inside a
      // record, counts short of the filter file, a tile numbered 0, empty.
      {"bgzf_bci_cut_inside_a_record", TwoLaneBlockGzip,
       [](GeneratedRun& run) { return DamageBci(run, [](const std::string& b) { return b.substr(0, 12); }); }},
      {"bgzf_bci_counts_short", TwoLaneBlockGzip,
       [](GeneratedRun& run) {
         Damage d = DamageBci(run, [](const std::string&) { return runfold_test::EncodeBci({{1101, 60}, {1102, 30}}); });
         // Whole in itself, the index only disagrees with the lane's filter
         // file: the line names both.
         const std::string head = "Filter file holds 120 clusters where the tile index " + d.path +
                                  " lists 90 for the lane '" + run.fc.baseCallsDir + "L001/s_1.filter': ";
         d.warning = head + "lane will be skipped";
         d.strictError = head + "aborting operation (strict mode enabled)";
         return d;
       }},
      {"bgzf_bci_tile_zero", TwoLaneBlockGzip,
       [](GeneratedRun& run) {
         return DamageBci(run, [](const std::string&) { return runfold_test::EncodeBci({{0, 60}, {1102, 60}}); });
       }},
      {"bgzf_bci_empty", TwoLaneBlockGzip,
       [](GeneratedRun& run) { return DamageBci(run, [](const std::string&) { return std::string(); }); }},
  };
}

// Writes the case's run folder, damages it and degrades the truth.
class DamagedRun : public ::testing::TestWithParam<size_t> {
 protected:
  void Prepare(const DamageCase& c) {
    desc = runfold_acceptance::SmallDualIndexRun(17);
    if (c.shape) c.shape(desc);
    run = runfold_test::GenerateRunFolder(dir.path(), desc);
    damage = c.damage(run);
  }
  TempDir dir;
  RunFolderDesc desc;
  GeneratedRun run;
  Damage damage;
};

TEST_P(DamagedRun, WarnsAndDegrades) {
  Prepare(DamageCases()[GetParam()]);
  const std::string out = dir.file("out");
  const RunResult r = RunRunfold({"--bcl-input-directory", run.root, "--output-directory", out}, dir.path());
  if (damage.nothingLeft) {
    ExpectFailedRun(r, out, {damage.warning, kNothingConverted});
    return;
  }
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(damage.warning), std::string::npos) << "no \"" << damage.warning << "\" in\n" << r.err;
  EXPECT_TRUE(Exists(out + "/Logs/FastqComplete.txt"));
  ModelOptions model;
  model.outputDir = out;
  const auto expected = runfold_acceptance::ModelConversion(run, desc, model);
  if (damage.modelled) {
    runfold_acceptance::CompareOutput(out, expected, dir.path());
  } else {
    // Every file still reads as whole FASTQ with the expected record count.
    for (const auto& kv : expected.files) {
      std::string text, error;
      std::vector<runfold_acceptance::FastqRecord> records;
      if (kv.second.empty() && !Exists(out + "/" + kv.first)) continue;
      ASSERT_TRUE(runfold_acceptance::GunzipFile(out + "/" + kv.first, &text, &error)) << error;
      ASSERT_TRUE(runfold_acceptance::ParseFastq(text, &records, &error)) << error;
      EXPECT_EQ(records.size(), kv.second.size()) << kv.first;
    }
  }
}

TEST_P(DamagedRun, StrictModeStopsTheRun) {
  const DamageCase c = DamageCases()[GetParam()];
  Prepare(c);
  const std::string out = dir.file("strict");
  const RunResult s = RunRunfold(
      {"--bcl-input-directory", run.root, "--output-directory", out, "--strict-mode", "true"}, dir.path());
  ExpectFailedRun(s, out, {damage.strictError});
}

INSTANTIATE_TEST_SUITE_P(BadInput, DamagedRun, ::testing::Range<size_t>(0, DamageCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return DamageCases()[info.param].name; });

TEST(DemultiplexingMaps, IndexCollisionEndsTheRun) {
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(17);
  desc.samples[1].index = "ACGTAA";  // one substitution away from S1
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
  const std::string out = dir.file("out");
  ExpectFailedRun(RunRunfold({"--bcl-input-directory", run.root, "--output-directory", out}, dir.path()), out,
                  {"Sample Sheet Error: Insufficient hamming distance for 1-mismatch-tolerance between ",
                   "Sample Sheet Error: hamming distance errors occurred in the Sample Sheet"});
}

// A small file system for the output: a private tmpfs when this process may
// mount one (root in a build container), otherwise a file-size limit on the
// runfold process, under which writes fail with EFBIG instead of ENOSPC.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, size_t bytes) : m_dir(dir) {
    boost::filesystem::create_directories(dir);
    m_mounted = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  std::string m_dir;
  bool m_mounted = false;
};

TEST(FullDisk, FailsWithoutCompletionMarker) {
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(17);
  desc.lanes = 2;
  desc.clusterCounts = {3000, 2500};
  desc.reads = {{60, false}, {6, true}, {6, true}, {60, false}};
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
  // Both ways of writing the output: a write thread per file, and the
  // shared direct-output services.
  const std::vector<std::vector<std::string>> modes = {{}, {"--shared-thread-odirect-output", "true"}};
  for (size_t m = 0; m < modes.size(); ++m) {
    SCOPED_TRACE(m == 0 ? "write thread per file" : "shared direct output");
    // The run writes about 500 KiB in files of 20 to 60 KiB: both limits
    // hit while FASTQ files are written.
    SmallFileSystem fs(dir.file("small" + std::to_string(m)), 192 * 1024);
    const std::string out = dir.file("small" + std::to_string(m)) + "/out";
    RunOptions options;
    if (!fs.mounted()) options.fileSizeLimit = 16 * 1024;
    std::vector<std::string> args = {"--bcl-input-directory", run.root, "--output-directory", out};
    args.insert(args.end(), modes[m].begin(), modes[m].end());
    const RunResult r = RunRunfold(args, dir.path(), options);
    SCOPED_TRACE(fs.mounted() ? "tmpfs" : "file-size limit");
    std::printf("full disk emulated by %s\n%s", fs.mounted() ? "a 192 KiB tmpfs" : "a 16 KiB file-size limit",
                r.err.c_str());
    EXPECT_FALSE(r.timedOut) << "runfold hung on a full disk";
    EXPECT_EQ(r.signal, 0) << "runfold died by signal " << r.signal << "\n" << r.err;
    EXPECT_NE(r.status, 0) << "a full disk was reported as success\n" << r.err;
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(out + "/Logs/FastqComplete.txt"));
    if (!fs.mounted()) continue;
    // The user reads once which file could not be written, where, and why:
    // the first error line says it, and no line repeats it per file or per
    // buffer, nor reports the full disk as a fault of the program.
    const std::string all = r.out + r.err;
    const size_t first = r.err.find("ERROR: ");
    ASSERT_NE(first, std::string::npos);
    const std::string line = r.err.substr(first, r.err.find('\n', first) - first);
    const std::string head = "ERROR: Could not write output file '";
    const std::string tail = ".fastq.gz' in folder '" + out + "': No space left on device";
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
    EXPECT_TRUE(line.size() > head.size() + tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                line.find('/', head.size()) > line.size() - tail.size())
        << line;
    EXPECT_EQ(all.find("No space left on device"), all.rfind("No space left on device")) << all;
    EXPECT_EQ(all.find("Assertion failed"), std::string::npos) << all;
    EXPECT_EQ(all.find("An error has occurred for control block"), std::string::npos) << all;
  }
}

}  // namespace
