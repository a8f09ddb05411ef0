// Conversions of generated run folders with the built runfold binary: every
// input layout, lane merging, project folders, a single lane, the first tile
// only, matched reads only, several workers; the decompressed FASTQ files
// are compared with the generator's truth. A failing run exits with status 1
// and leaves no completion marker.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "acceptance/runfold_runner.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

using runfold_test::GeneratedRun;
using runfold_test::GeneratedTile;
using runfold_test::RunFolderDesc;
using runfold_acceptance::RunResult;
using runfold_test::TempDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The whole decompressed content of a gzip file of one or more members;
// "<missing>" when the file cannot be opened.
std::string Gunzip(const std::string& path) {
  if (!Exists(path)) return "<missing>";
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "<missing>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(in);
  return out;
}

// Every regular file below dir, as paths relative to it.
std::vector<std::string> FastqFilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  for (boost::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it) {
    const std::string p = it->path().string();
    if (p.size() > 9 && p.compare(p.size() - 9, 9, ".fastq.gz") == 0) files.push_back(p.substr(dir.size() + 1));
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Sample {
  std::string id;
  std::string index;
  std::string project;  // empty: none
  int lane = 0;         // 0: every lane (no Lane column)
};

struct Options {
  bool splitLanes = true;
  bool projectDirs = false;
  int onlyLane = -1;
  bool firstTileOnly = false;
  bool onlyMatched = false;
};

// Reads of every generated run here: R1 of 6 cycles, I1 of 3, R2 of 4.
const std::vector<std::pair<int, bool>> kReads = {{6, false}, {3, true}, {4, false}};

std::string SampleSheet(const std::vector<Sample>& samples) {
  const bool laneColumn = samples.front().lane > 0;
  const bool projectColumn = !samples.front().project.empty();
  std::string s =
      "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,6\nRead2Cycles,4\nIndex1Cycles,3\n"
      "[Runfold_Settings]\nBarcodeMismatchesIndex1,0\n[Runfold_Data]\n";
  s += std::string(laneColumn ? "Lane," : "") + "Sample_ID,index" + (projectColumn ? ",Sample_Project" : "") + "\n";
  for (const Sample& x : samples)
    s += (laneColumn ? std::to_string(x.lane) + "," : "") + x.id + "," + x.index +
         (projectColumn ? "," + x.project : "") + "\n";
  return s;
}

char Letter(uint8_t call) { return call == 0 ? 'N' : "ACGT"[call & 3]; }

std::string IndexOf(const GeneratedTile& t, size_t cluster) {
  std::string s;
  for (int c = 6; c < 9; ++c) s += Letter(t.calls[static_cast<size_t>(c)][cluster]);
  return s;
}

// Index texts of passing clusters without no-calls, most frequent first, so
// that samples made from them receive records.
std::vector<std::string> CommonIndexes(const GeneratedRun& run, int lane) {
  std::map<std::string, int> counts;
  for (const GeneratedTile& t : run.tiles) {
    if (t.item.lane != lane) continue;
    for (size_t i = 0; i < t.filter.size(); ++i) {
      const std::string idx = IndexOf(t, i);
      if (t.filter[i] != 0 && idx.find('N') == std::string::npos) ++counts[idx];
    }
  }
  std::vector<std::pair<int, std::string>> order;
  for (const auto& c : counts) order.emplace_back(-c.second, c.first);
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  for (const auto& o : order) out.push_back(o.second);
  return out;
}

// The FASTQ files the truth gives, by path relative to the output folder.
std::map<std::string, std::string> ExpectedFiles(const GeneratedRun& run, const std::vector<Sample>& samples,
                                                 const Options& o, int lanes) {
  // S numbers: order of first appearance of each Sample_ID.
  std::map<std::string, int> sNumber;
  for (const Sample& x : samples)
    if (!sNumber.count(x.id)) {
      const int n = static_cast<int>(sNumber.size()) + 1;
      sNumber[x.id] = n;
    }
  std::map<std::string, std::string> files;
  auto name = [&](const std::string& id, int s, int lane, int read, const std::string& project) {
    std::string p = (o.projectDirs && !project.empty() ? project + "/" : "") + id + "_S" + std::to_string(s);
    if (o.splitLanes) p += "_L00" + std::to_string(lane);
    return p + "_R" + std::to_string(read) + "_001.fastq.gz";
  };
  for (int lane = 1; lane <= lanes; ++lane) {
    if (o.onlyLane > 0 && lane != o.onlyLane) continue;
    std::vector<const Sample*> laneSamples;
    for (const Sample& x : samples)
      if (x.lane == 0 || x.lane == lane) laneSamples.push_back(&x);
    for (int read = 1; read <= 2; ++read) {
      files[name("Undetermined", 0, lane, read, "")];
      for (const Sample* x : laneSamples) files[name(x->id, sNumber[x->id], lane, read, x->project)];
    }
    for (const GeneratedTile& t : run.tiles) {
      if (t.item.lane != lane) continue;
      if (o.firstTileOnly && (t.item.top != 1 || t.item.swath != 1 || t.item.tile != 1)) continue;
      const int tileInt = t.item.top * 1000 + t.item.swath * 100 + t.item.tile;
      for (size_t i = 0; i < t.filter.size(); ++i) {
        if (t.filter[i] == 0) continue;
        const std::string idx = IndexOf(t, i);
        const Sample* match = nullptr;
        for (const Sample* x : laneSamples)
          if (x->index == idx) {
            match = x;
            break;
          }
        if (match == nullptr && o.onlyMatched) continue;
        for (int read = 1; read <= 2; ++read) {
          const int first = read == 1 ? 0 : 9;
          const int cycles = read == 1 ? 6 : 4;
          std::string seq, qual;
          for (int c = first; c < first + cycles; ++c) {
            const uint8_t b = t.calls[static_cast<size_t>(c)][i];
            seq += Letter(b);
            qual += b == 0 ? '#' : static_cast<char>((b >> 2) + 33);
          }
          const std::string record = "@GEN01:1:GENFLOWCELL:" + std::to_string(lane) + ":" + std::to_string(tileInt) +
                                     ":" + std::to_string(t.positions[i].first) + ":" +
                                     std::to_string(t.positions[i].second) + " " + std::to_string(read) + ":N:0:" +
                                     idx + "\n" + seq + "\n+\n" + qual + "\n";
          const std::string file = match ? name(match->id, sNumber[match->id], lane, read, match->project)
                                         : name("Undetermined", 0, lane, read, "");
          files[file] += record;
        }
      }
    }
  }
  return files;
}

struct Conversion {
  TempDir dir;
  RunFolderDesc desc;
  GeneratedRun run;
  std::string out;
  RunResult result;

  explicit Conversion(const RunFolderDesc& shape) : desc(shape) {
    desc.reads = kReads;
    run = runfold_test::GenerateRunFolder(dir.path(), desc);
    out = dir.file("out");
  }

  void Run(const std::vector<Sample>& samples, const std::vector<std::string>& extra,
           const runfold_acceptance::RunOptions& options = runfold_acceptance::RunOptions()) {
    runfold_test::WriteFile(run.root + "/SampleSheet.csv", SampleSheet(samples));
    std::vector<std::string> args = {"--bcl-input-directory", run.root, "--output-directory", out};
    args.insert(args.end(), extra.begin(), extra.end());
    result = runfold_acceptance::RunRunfold(args, dir.path(), options);
    EXPECT_FALSE(result.timedOut) << "the run hung";
    // Sanitizer builds of runfold report here, failed runs included.
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  }

  // Two samples per lane from the lane's commonest indexes (S1, S2 in lane 1,
  // S3, S4 in lane 2, ...).
  std::vector<Sample> TwoSamplesPerLane(bool laneColumn, const std::string& project = "") const {
    std::vector<Sample> samples;
    const int lanes = laneColumn ? desc.lanes : 1;
    for (int lane = 1; lane <= lanes; ++lane) {
      const std::vector<std::string> idx = CommonIndexes(run, lane);
      for (int k = 0; k < 2; ++k)
        samples.push_back(Sample{"Smp" + std::to_string(2 * lane - 1 + k), idx.at(static_cast<size_t>(k)),
                                 project.empty() ? "" : project + std::to_string(k), laneColumn ? lane : 0});
    }
    return samples;
  }

  void ExpectOutput(const std::vector<Sample>& samples, const Options& o, const std::string& label) {
    ASSERT_EQ(result.status, 0) << label << "\n" << result.err;
    EXPECT_TRUE(Exists(out + "/Logs/FastqComplete.txt")) << label;
    EXPECT_TRUE(Exists(out + "/Reports/fastq_list.csv")) << label;
    EXPECT_TRUE(Exists(out + "/Reports/Demultiplex_Stats.csv")) << label;
    const std::map<std::string, std::string> expected = ExpectedFiles(run, samples, o, desc.lanes);
    std::vector<std::string> names;
    for (const auto& e : expected) names.push_back(e.first);
    EXPECT_EQ(FastqFilesBelow(out), names) << label;
    size_t records = 0;
    for (const auto& e : expected) {
      const std::string got = Gunzip(out + "/" + e.first);
      EXPECT_EQ(got, e.second) << label << ": " << e.first;
      records += static_cast<size_t>(std::count(e.second.begin(), e.second.end(), '\n')) / 4;
    }
    EXPECT_GT(records, 0u) << label;
  }
};

RunFolderDesc LayoutDesc(BCLFileFormat layout, BCLPositionFileFormat positions) {
  RunFolderDesc s;
  s.layout = layout;
  s.positionFormat = positions;
  s.surfaces = 2;
  s.tilesPerSwath = 2;
  s.clusterCounts = {37, 20, 53};
  return s;
}

TEST(RunfoldConversion, EveryInputLayout) {
  struct Case {
    const char* name;
    BCLFileFormat layout;
    BCLPositionFileFormat positions;
  };
  const Case cases[] = {
      {"bcl with locs", NonaggregatedUncompressedBCLFileFormat, 1},
      {"gzip bcl with clocs", NonaggregatedCompressedBCLFileFormat, 0},
      {"cbcl with s.locs", CbclBCLFileFormat, 2},
      {"block-gzip with lane locs", AggregatedBgzfBCLFileFormat, 3},
  };
  for (const Case& c : cases) {
    RunFolderDesc shape = LayoutDesc(c.layout, c.positions);
    if (c.positions == 2) shape.clusterCounts = {41};  // one s.locs for every tile
    if (c.layout == CbclBCLFileFormat) shape.cbclFilteredFromCycle = 4;
    Conversion conv(shape);
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
    conv.Run(samples, {});
    conv.ExpectOutput(samples, Options{}, c.name);
  }
}

TEST(RunfoldConversion, LaneAndTileSelectionAndOutputLayout) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Options options;
    bool laneColumn;
    std::string project;
  };
  const std::vector<Case> cases = {
      {"no lane splitting", {"--no-lane-splitting", "true"}, Options{false, false, -1, false, false}, false, ""},
      {"project folders", {"--bcl-sampleproject-subdirectories", "true"}, Options{true, true, -1, false, false}, true,
       "Proj"},
      {"only lane 2", {"--bcl-only-lane", "2"}, Options{true, false, 2, false, false}, true, ""},
      {"first tile only", {"--first-tile-only", "true"}, Options{true, false, -1, true, false}, true, ""},
      {"only matched reads", {"--bcl-only-matched-reads", "true"}, Options{true, false, -1, false, true}, true, ""},
  };
  for (const Case& c : cases) {
    RunFolderDesc shape = LayoutDesc(NonaggregatedCompressedBCLFileFormat, 1);
    shape.lanes = 2;
    Conversion conv(shape);
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(c.laneColumn, c.project);
    conv.Run(samples, c.args);
    conv.ExpectOutput(samples, c.options, c.name);
  }
}

// A CBCL lane whose tiles all hold no clusters is skipped with a warning;
// when it is the last lane of a run without lane splitting, the files of
// the earlier lane are still finished.
TEST(RunfoldConversion, CbclLaneWithoutClustersIsSkipped) {
  RunFolderDesc shape = LayoutDesc(CbclBCLFileFormat, 1);
  shape.lanes = 2;
  shape.clusterCounts = {37, 20, 53, 41, 0, 0, 0, 0};
  shape.cbclFilteredFromCycle = 4;  // the filtered cycles' headers show the empty tiles
  Conversion conv(shape);
  const std::vector<Sample> samples = conv.TwoSamplesPerLane(false);
  conv.Run(samples, {"--no-lane-splitting", "true"});
  conv.ExpectOutput(samples, Options{false, false, -1, false, false}, "cbcl lane 2 empty");
  EXPECT_NE(conv.result.err.find(
                "WARNING: Sample Sheet Warning: skipping lane 2 because it has no tiles with clusters present\n"),
            std::string::npos)
      << conv.result.err << conv.result.out;
}

// Four workers of two threads each over 16 tiles (tiles finish out of
// order) give the same files as one worker of one thread.
TEST(RunfoldConversion, ParallelWorkersKeepTileOrder) {
  RunFolderDesc shape = LayoutDesc(NonaggregatedUncompressedBCLFileFormat, 1);
  shape.swaths = 2;
  shape.tilesPerSwath = 4;
  shape.clusterCounts = {300, 7, 0, 129, 64};
  Conversion conv(shape);
  const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
  conv.Run(samples, {"--bcl-num-parallel-tiles", "4", "--bcl-num-conversion-threads", "2"});
  conv.ExpectOutput(samples, Options{}, "4x2");
  const std::string parallelOut = conv.out;
  conv.out = conv.dir.file("out1x1");
  conv.Run(samples, {"--bcl-num-parallel-tiles", "1", "--bcl-num-conversion-threads", "1"});
  conv.ExpectOutput(samples, Options{}, "1x1");
}

// Failures part-way: an output file that cannot be created (found while the
// tiles are already loading), a missing cycle file in strict mode (found by a
// loading thread) and writes that fail as on a full disk (found by the
// output writer while workers run). The run ends with status 1 and an error
// line, and leaves no completion marker. A tile whose base calls are all
// missing is no failure: it warns and converts.
TEST(RunfoldConversion, FailedRunLeavesNoMarker) {
  {
    Conversion conv(LayoutDesc(NonaggregatedUncompressedBCLFileFormat, 1));
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
    boost::filesystem::create_directories(conv.out + "/Undetermined_S0_L001_R1_001.fastq.gz");
    conv.Run(samples, {"--force"});
    EXPECT_EQ(conv.result.status, 1) << conv.result.err;
    EXPECT_NE(conv.result.err.find("ERROR: "), std::string::npos) << conv.result.err;
    EXPECT_FALSE(runfold_test::ReadFile(conv.out + "/Logs/Errors.log").empty());
    EXPECT_FALSE(Exists(conv.out + "/Logs/FastqComplete.txt"));
  }
  {
    // A later read's file fails while the first read's files are open and
    // the workers are converting: the opening error is the one reported,
    // and no file received a record.
    RunFolderDesc shape = LayoutDesc(NonaggregatedUncompressedBCLFileFormat, 1);
    shape.tilesPerSwath = 4;
    Conversion conv(shape);
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
    const std::string blocked = conv.out + "/Undetermined_S0_L001_R2_001.fastq.gz";
    boost::filesystem::create_directories(blocked);
    conv.Run(samples, {"--force"});
    EXPECT_EQ(conv.result.status, 1) << conv.result.err;
    EXPECT_NE(conv.result.err.find("ERROR: "), std::string::npos) << conv.result.err;
    EXPECT_NE(conv.result.err.find(blocked), std::string::npos) << conv.result.err;
    EXPECT_FALSE(Exists(conv.out + "/Logs/FastqComplete.txt"));
    const std::vector<std::string> files = FastqFilesBelow(conv.out);
    EXPECT_FALSE(files.empty());
    for (const std::string& name : files) {
      if (boost::filesystem::is_directory(conv.out + "/" + name)) continue;
      EXPECT_EQ(Gunzip(conv.out + "/" + name), "") << name;
    }
  }
  {
    RunFolderDesc shape = LayoutDesc(NonaggregatedUncompressedBCLFileFormat, 1);
    shape.tilesPerSwath = 4;
    Conversion conv(shape);
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
    std::vector<std::string> paths;
    GenerateBCLFilePaths(conv.run.fc.baseCallsDir, NonaggregatedUncompressedBCLFileFormat, "L001/",
                         bcl_tile_prefix(1, 1, 1, 3).c_str(), 1, 13, 1, paths);
    for (const std::string& p : paths) boost::filesystem::remove(p);
    // Not a failure: each cycle is reported missing and the tile's clusters
    // become no-calls (the acceptance suite checks the records).
    conv.Run(samples, {});
    EXPECT_EQ(conv.result.status, 0) << conv.result.err;
    for (const std::string& p : paths)
      EXPECT_NE(conv.result.err.find("Missing bcl file '" + p + "': no-calls used for missing cycle within the tile"),
                std::string::npos)
          << conv.result.err;
    EXPECT_TRUE(Exists(conv.out + "/Logs/FastqComplete.txt"));
  }
  {
    // In strict mode a missing cycle file stops the run from the loading
    // threads: status 1, the strict-mode error line, no marker.
    RunFolderDesc shape = LayoutDesc(NonaggregatedCompressedBCLFileFormat, 1);
    shape.tilesPerSwath = 4;
    Conversion conv(shape);
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
    std::vector<std::string> paths;
    GenerateBCLFilePaths(conv.run.fc.baseCallsDir, NonaggregatedCompressedBCLFileFormat, "L001/",
                         bcl_tile_prefix(1, 2, 1, 3).c_str(), 1, 13, 2, paths);
    boost::filesystem::remove(paths[4]);
    conv.Run(samples, {"--strict-mode", "true"});
    EXPECT_EQ(conv.result.status, 1) << conv.result.err;
    EXPECT_NE(conv.result.err.find("ERROR: Missing bcl file '" + paths[4] +
                                   "': aborting operation (strict mode enabled)\n"),
              std::string::npos)
        << conv.result.err;
    EXPECT_FALSE(Exists(conv.out + "/Logs/FastqComplete.txt"));
  }
  {
    RunFolderDesc shape = LayoutDesc(NonaggregatedUncompressedBCLFileFormat, 1);
    shape.tilesPerSwath = 8;
    shape.clusterCounts = {4000};
    shape.noCallOneIn = 0;
    Conversion conv(shape);
    const std::vector<Sample> samples = conv.TwoSamplesPerLane(true);
    runfold_acceptance::RunOptions full;
    full.fileSizeLimit = 16384;  // no FASTQ file may grow past 16 KiB
    conv.Run(samples, {"--bcl-num-parallel-tiles", "4"}, full);
    EXPECT_EQ(conv.result.status, 1) << conv.result.err;
    EXPECT_NE(conv.result.err.find("ERROR: "), std::string::npos) << conv.result.err;
    EXPECT_NE(conv.result.err.find("Check disk space."), std::string::npos) << conv.result.err;
    EXPECT_FALSE(Exists(conv.out + "/Logs/FastqComplete.txt"));
  }
}

}  // namespace
