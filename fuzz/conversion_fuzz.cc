// Runs the whole conversion in-process over a small run folder (one lane, one
// tile of eight clusters, reads Y5 I3, per-tile BCL, filter and locs files)
// whose RunInfo.xml, sample sheet and one tile file come from the input.
//
// Input: up to three parts separated by the line "====": the RunInfo.xml
// text, the sample-sheet text, then a tile file whose first byte picks which
// (0..7 the base calls of cycles 1..8, 8 the filter, 9 the positions; the
// byte modulo 10) and whose other bytes are its content. An input of one
// part is only the tile file; of two parts, only the XML and the sheet.
// Files not given keep their valid content. Seeds in corpus/conversion/.
//
// Ending the run (RunExit), a refused value (Assertion or another
// VardexException), the XML library's errors and the number conversion's
// error for a RunInfo.xml value read as a whole number (which the entry
// reports as "ERROR: bad lexical cast ..." with status 1) are accepted
// outcomes; a crash, a hang, a sanitizer report or any other exception is a
// finding.
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "infra/util/customer_log.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/entry/bcl_options.h"
#include "vardex_api/file_io/bcl/driver/runfold.h"
#include "vardex_api/run_exit.h"

namespace {

namespace po = boost::program_options;

constexpr int kCycles = 8;
constexpr int kClusters = 8;
constexpr int kTileFiles = kCycles + 2;  // base calls per cycle, filter, positions
const char kSeparator[] = "\n====\n";

const char kRunInfo[] =
    "<?xml version=\"1.0\"?>\n<RunInfo Version=\"5\">\n  <Run Id=\"F1\" Number=\"3\">\n"
    "    <Flowcell>FUZZFC</Flowcell>\n    <Instrument>FUZZ01</Instrument>\n    <Reads>\n"
    "      <Read Number=\"1\" NumCycles=\"5\" IsIndexedRead=\"N\"/>\n"
    "      <Read Number=\"2\" NumCycles=\"3\" IsIndexedRead=\"Y\"/>\n    </Reads>\n"
    "    <FlowcellLayout LaneCount=\"1\" SurfaceCount=\"1\" SwathCount=\"1\" TileCount=\"1\">\n"
    "      <TileSet TileNamingConvention=\"FourDigit\"/>\n    </FlowcellLayout>\n  </Run>\n</RunInfo>\n";
const char kSheet[] =
    "[Header]\nFileFormatVersion,2\n[Reads]\nRead1Cycles,5\nIndex1Cycles,3\n[Runfold_Settings]\n"
    "BarcodeMismatchesIndex1,0\n[Runfold_Data]\nSample_ID,index\nS1,ACG\nS2,TTA\n";

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The valid tile files, in selector order.
std::vector<std::string> ValidTileFiles() {
  std::vector<std::string> files;
  for (int c = 0; c < kCycles; ++c) {
    std::string bcl;
    Put32(bcl, kClusters);
    for (int k = 0; k < kClusters; ++k) bcl += static_cast<char>(((k + c) % 4) | ((10 + k) << 2));
    files.push_back(bcl);
  }
  std::string filter;
  Put32(filter, 0);
  Put32(filter, 3);
  Put32(filter, kClusters);
  for (int k = 0; k < kClusters; ++k) filter += static_cast<char>(k % 3 != 2);
  files.push_back(filter);
  std::string locs;
  Put32(locs, 1);
  Put32(locs, 0x3f800000);  // 1.0f
  Put32(locs, kClusters);
  for (int k = 0; k < 2 * kClusters; ++k) Put32(locs, 0x41200000);  // 10.0f
  files.push_back(locs);
  return files;
}

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct RunFolder {
  std::string root;
  std::string run;
  std::string out;
  std::vector<std::string> tilePaths;  // in selector order

  RunFolder() {
    char name[] = "/tmp/conversion_fuzz_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    root = name;
    run = root + "/run";
    out = root + "/out";
    const std::string baseCalls = run + "/Data/Intensities/BaseCalls/L001";
    for (int c = 1; c <= kCycles; ++c) {
      const std::string folder = baseCalls + "/C" + std::to_string(c) + ".1";
      boost::filesystem::create_directories(folder);
      tilePaths.push_back(folder + "/s_1_1101.bcl");
    }
    tilePaths.push_back(baseCalls + "/s_1_1101.filter");
    boost::filesystem::create_directories(run + "/Data/Intensities/L001");
    tilePaths.push_back(run + "/Data/Intensities/L001/s_1_1101.locs");
  }
};

// Splits the input at the separator into at most three parts.
std::vector<std::string> Parts(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t at = 0;
  while (parts.size() < 2) {
    const size_t end = all.find(kSeparator, at);
    if (end == std::string::npos) break;
    parts.push_back(all.substr(at, end - at));
    at = end + sizeof(kSeparator) - 1;
  }
  parts.push_back(all.substr(at));
  return parts;
}

template <typename Body>
void Accepted(Body body) {
  try {
    body();
  } catch (const RunExit&) {
  } catch (const VardexException&) {
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const boost::bad_lexical_cast&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RunFolder folder = [] {
    SysLogger::SetSinkForTesting([](int, const std::string&) {});
    return RunFolder();
  }();
  static const std::vector<std::string> valid = ValidTileFiles();

  const std::vector<std::string> parts = Parts(data, size);
  Write(folder.run + "/RunInfo.xml", parts.size() > 1 ? parts[0] : kRunInfo);
  Write(folder.run + "/SampleSheet.csv", parts.size() > 1 ? parts[1] : kSheet);
  for (int i = 0; i < kTileFiles; ++i) Write(folder.tilePaths[static_cast<size_t>(i)], valid[static_cast<size_t>(i)]);
  if (parts.size() != 2 && !parts.back().empty()) {
    const std::string& tile = parts.back();
    Write(folder.tilePaths[static_cast<size_t>(static_cast<uint8_t>(tile[0]) % kTileFiles)], tile.substr(1));
  }
  boost::filesystem::remove_all(folder.out);

  // The command line the entry would parse, converted as the entry does.
  std::vector<std::string> args = {"runfold",
                                   "--bcl-input-directory", folder.run,
                                   "--output-directory", folder.out,
                                   "--bcl-num-conversion-threads", "2",
                                   "--bcl-num-compression-threads", "2",
                                   "--bcl-num-decompression-threads", "2"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  po::options_description desc;
  AddBCLDuplicateUniversalOptions(desc);
  AddBCLUserVisibleOptions_runfold(desc);
  Accepted([&] {
    const po::variables_map vm = ParseRunfoldCommandLine(static_cast<int>(argv.size()), argv.data(), desc);
    std::unique_ptr<BCLOptions> options = BCLOptions_init(vm, true);
    if (!options) return;
    options->settings->conversionOnly = true;
    (void)runfold(*options->settings, *options->flowCell, nullptr);
  });
  customer_logger_deinit();
  return 0;
}
