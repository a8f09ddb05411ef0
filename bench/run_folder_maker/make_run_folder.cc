// make_run_folder: writes a synthetic run folder with a sample sheet.
//
//   make_run_folder --output DIR [--layout cbcl|bcl|bcl.gz|bgzf] [--lanes N]
//       [--surfaces N] [--swaths N] [--tiles-per-swath N] [--clusters N]
//       [--reads 151+8+8+151] [--samples N] [--seed N] [--threads N]
//       [--sections N] [--config-xml 0|1] [--qualities binned|full]
//
// Prints the run folder's path and its size in clusters when done; exits 2
// on a bad command line and 1 when the folder cannot be written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include "run_folder_maker.h"

namespace {

// Printed to stdout for --help, and to stderr after every command-line error; the defaults it
// lists match MakerOptions' initializers, except --threads, which main sets from the machine.
const char kUsage[] =
    "usage: make_run_folder --output DIR [options]\n"
    "  --layout cbcl|bcl|bcl.gz|bgzf  base-call layout (default cbcl)\n"
    "  --lanes N                      lanes (default 1)\n"
    "  --surfaces N                   surfaces per lane, 1 or 2 (default 1)\n"
    "  --swaths N                     swaths per surface (default 1)\n"
    "  --tiles-per-swath N            tiles per swath (default 2)\n"
    "  --clusters N                   clusters per tile (default 1000)\n"
    "  --reads LIST                   read lengths, e.g. 151+8+8+151; reads between the first\n"
    "                                 and the last are index reads unless some are marked\n"
    "                                 with I (151+I8+151) (default 151+8+8+151)\n"
    "  --samples N                    samples in the sample sheet (default 4)\n"
    "  --matched-share F              share of clusters carrying a sample's index (default 0.9)\n"
    "  --seed N                       seed (default 1)\n"
    "  --sections N                   five-digit tile names with N sections per swath (default 0:\n"
    "                                 four-digit names)\n"
    "  --config-xml 0|1               write BaseCalls/config.xml listing every tile (default 0)\n"
    "  --qualities binned|full        four quality bins, or full-range qualities 2-41 (not for\n"
    "                                 cbcl) (default binned)\n"
    "  --threads N                    writer threads (default: all CPU threads)\n";

// Accepts a base-10 number in [lo, hi] and returns false, leaving out unchanged, on empty text,
// trailing characters such as "12x" or a value out of range. strtol saturates on overflow, so a
// huge number fails the range check instead of wrapping.
bool ToInt(const std::string& text, long lo, long hi, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Returns 2, the exit status for a bad command line, after printing the message and then the full
// usage text.
int Fail(const std::string& what) {
  std::fprintf(stderr, "make_run_folder: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

// Options come as name/value pairs, handled in order; the first bad one ends the program with
// status 2 before anything is written. A name given twice keeps its last value.
int main(int argc, char** argv) {
  run_folder_maker::MakerOptions opt;
  // hardware_concurrency may report 0, so at least one writer thread; an explicit --threads
  // overrides this.
  opt.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string output;
  // These options share the range 1 to 100000000 and are written straight into opt through the
  // pointers. MakeRunFolder narrows several further (lanes at most 8, surfaces at most 2) and
  // throws, which exits with 1 instead.
  std::map<std::string, int*> ints = {{"--lanes", &opt.lanes},
                                      {"--surfaces", &opt.surfaces},
                                      {"--swaths", &opt.swaths},
                                      {"--tiles-per-swath", &opt.tilesPerSwath},
                                      {"--clusters", &opt.clustersPerTile},
                                      {"--samples", &opt.samples},
                                      {"--threads", &opt.threads}};
  // Steps two at a time: argv[i] is a name and argv[i + 1] its value, so a value that starts with
  // "--" is never read as a name.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    // --help counts only in a name position; "--lanes --help" fails as a bad lanes value.
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Fail("missing value for " + name);
    const std::string value = argv[i + 1];
    if (name == "--output") {
      output = value;
    } else if (name == "--layout") {
      if (!run_folder_maker::ParseLayout(value, opt.layout)) return Fail("unknown layout '" + value + "'");
    } else if (name == "--reads") {
      if (!run_folder_maker::ParseReads(value, opt.reads)) return Fail("bad read list '" + value + "'");
    } else if (name == "--seed") {
      int seed = 0;
      // Capped at the largest int because ToInt yields an int; the cast then stores it in the
      // unsigned seed.
      if (!ToInt(value, 0, 2147483647L, seed)) return Fail("bad seed '" + value + "'");
      opt.seed = static_cast<uint32_t>(seed);
    } else if (name == "--matched-share") {
      char* end = nullptr;
      // Parsed straight into opt before the check; a rejected value never matters because Fail
      // ends the program. Both 0 and 1 are accepted.
      opt.matchedShare = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || opt.matchedShare < 0 || opt.matchedShare > 1)
        return Fail("bad share '" + value + "'");
    } else if (name == "--sections") {
      if (!ToInt(value, 0, 9, opt.sections)) return Fail("bad value '" + value + "' for " + name);
    } else if (name == "--config-xml") {
      int on = 0;
      if (!ToInt(value, 0, 1, on)) return Fail("bad value '" + value + "' for " + name);
      opt.configXml = on != 0;
    } else if (name == "--qualities") {
      if (value != "binned" && value != "full") return Fail("bad value '" + value + "' for " + name);
      opt.fullRangeQualities = value == "full";
    } else if (ints.count(name) != 0) {
      if (!ToInt(value, 1, 100000000L, *ints[name])) return Fail("bad value '" + value + "' for " + name);
    } else {
      return Fail("unknown option " + name);
    }
  }
  // Checked only after every option is parsed, so a bad option is reported first.
  if (output.empty()) return Fail("--output is required");
  // Exceptions from MakeRunFolder, such as out-of-range dimensions or index reads too short for
  // the samples, give exit status 1 without the usage text.
  try {
    run_folder_maker::MakeRunFolder(output, opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_run_folder: %s\n", e.what());
    return 1;
  }
  // Recomputed from the options the same way the tiles are made: sections 0 counts as one per
  // swath, so the defaults give 1*1*1*1*2*1000 = 2000 clusters. long long keeps large runs from
  // overflowing int.
  const long long clusters =
      static_cast<long long>(opt.lanes) * opt.surfaces * opt.swaths * std::max(1, opt.sections) * opt.tilesPerSwath *
      opt.clustersPerTile;
  std::printf("%s: %lld clusters\n", output.c_str(), clusters);
  return 0;
}
