/*
 * Generates a synthetic sequencing run folder: Maker first fixes each tile's planted sample and
 * filter flag per cluster, writes RunInfo.xml, an optional config.xml and the sample sheet on the
 * calling thread, then queues one task per tile for filter and position files (one per lane for
 * bgzf) and one per lane and cycle for base calls, and runs them on worker threads. Every random
 * value comes from a Stream keyed by (seed, purpose, lane, tile, cycle), so a task recomputes what
 * it needs, such as one tile's calls for one cycle, and output does not depend on which thread
 * runs it. Tasks read only data fixed before they start. A call byte holds a base in bits 0-1 and
 * a quality times four above; index cycles then swap in the planted sample's index letter.
 * ParseReads, ParseLayout and MakeSampleIndexes serve the command line and the constructor, and
 * MakeRunFolder checks dimensions before running a Maker.
 */
#include "run_folder_maker.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

namespace run_folder_maker {

namespace {

using runfold_test::kQualityScores;

// Indexed by two random bits to make index letters, in the same 0-3 order that BaseCode maps back.
constexpr char kBases[] = "ACGT";

// Advances state in place by a fixed step and returns a scrambled 64-bit value derived from the
// new state.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Independent random streams keyed by (seed, purpose, lane, tile, cycle):
// every file can be made on any thread in any order with the same bytes.
class Stream {
 public:
  // Folds each key part into the state with a mix step in turn; since each part is mixed before
  // the next is folded in, the parts are not interchangeable.
  Stream(uint32_t seed, uint64_t purpose, uint64_t lane, uint64_t tile, uint64_t cycle) : m_state(seed) {
    for (uint64_t part : {purpose, lane, tile, cycle}) {
      m_state ^= part;
      m_state = SplitMix(m_state);
    }
  }
  // Next drives every draw; Fraction keeps its top 53 bits and scales them by 2^-53, which a
  // double holds exactly, so the result never reaches 1.
  uint64_t Next() { return SplitMix(m_state); }
  // Uniform in [0, 1).
  double Fraction() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t m_state;
};

// Separate purposes give separate streams for calls, sample picks, filter flags, positions and
// index sequences; changing matchedShare, for example, alters the pick draws but not any tile's
// filter.
enum Purpose : uint64_t { kCalls = 1, kSamples, kFilter, kPositions, kIndexes };

// One random byte -> one base-call byte: base in bits 0-1, quality bin
// score in bits 2-7. 1 of 64 is a no-call, 5 q12, 4 q23, the rest q37.
std::array<uint8_t, 256> CallTable() {
  std::array<uint8_t, 256> t{};
  for (int r = 0; r < 256; ++r) {
    // The top six bits pick the bin and the low two the base: sel 0 is the no-call, sel 1-5 bin 1,
    // 6-9 bin 2, 10-63 bin 3. E.g. r = 27 gives sel 6, bin 2, base 3, so the byte
    // kQualityScores[2]*4+3.
    const int sel = r >> 2;
    const int bin = sel == 0 ? 0 : sel <= 5 ? 1 : sel <= 9 ? 2 : 3;
    // A no-call is 0 whatever its low bits, so the four bytes 0-3 all map to 0.
    t[static_cast<size_t>(r)] = bin == 0 ? 0 : static_cast<uint8_t>(kQualityScores[bin] * 4 + (r & 3));
  }
  return t;
}

// One random byte -> one base-call byte with an unbinned quality: 1 of 64 is
// a no-call, 8 of 64 fall in 2-16, 12 in 17-30 and the other 43 in 31-41,
// each range spread evenly: about the shape of an unbinned run's qualities.
std::array<uint8_t, 256> FullRangeCallTable() {
  struct Range {
    int lastSel, lo, hi;
  };
  // lastSel closes each range of sel values, and sel 1 opens the first; each range scales its sel
  // values onto lo..hi by integer arithmetic.
  constexpr Range kRanges[] = {{8, 2, 16}, {20, 17, 30}, {63, 31, 41}};
  std::array<uint8_t, 256> t{};
  for (int r = 0; r < 256; ++r) {
    const int sel = r >> 2;
    // sel 0 (r 0-3) leaves the entry 0, the no-call byte, as in CallTable.
    if (sel == 0) continue;
    int first = 1;
    for (const Range& range : kRanges) {
      if (sel <= range.lastSel) {
        // Offset within the range times its width, over its count of sel values: in the last range
        // sel 21 gives 31 + 0 = 31 and sel 63 gives 31 + 42*11/43 = 41.
        const int q = range.lo + (sel - first) * (range.hi - range.lo + 1) / (range.lastSel - first + 1);
        t[static_cast<size_t>(r)] = static_cast<uint8_t>(q * 4 + (r & 3));
        break;
      }
      // first moves to where the next range's sel values begin, so (sel - first) is 0 at each
      // range's first sel.
      first = range.lastSel + 1;
    }
  }
  return t;
}

// Any letter other than A, C or G maps to 3; index letters come from kBases, so only A, C, G and T
// reach here.
uint8_t BaseCode(char letter) {
  switch (letter) {
    case 'A':
      return 0;
    case 'C':
      return 1;
    case 'G':
      return 2;
    default:
      return 3;
  }
}

// gzip of one block with Huffman coding only. Random calls hold no repeats
// worth an LZ search: zlib level 1 spends 2.5x the time for a slightly
// larger member (measured on CBCL tile blocks), and base-call files take
// most of a large run's making.
std::string GzipHuffman(const std::string& data) {
  // Window bits 31 (15 plus 16) makes zlib write a gzip header and trailer; Z_HUFFMAN_ONLY skips
  // string matching altogether.
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_HUFFMAN_ONLY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case output for this stream's settings, so one Z_FINISH call has
  // room to finish; the string is trimmed to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  // Anything short of Z_STREAM_END throws, after deflateEnd has released zlib's state.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// CBCL nibbles of base-call bytes (bin << 2 | base, no-call 0), low nibble
// first: the generator's packer by table, for the same bytes at memory speed.
std::string PackNibbles(const std::vector<uint8_t>& calls) {
  // Maps each binned call byte kQualityScores[bin]*4+base to the nibble bin*4+base; every other
  // byte, the no-call 0 among them, maps to 0. Full-range bytes never get here because the
  // constructor rejects them for CBCL. Built once on first use, even with several threads calling,
  // per C++ static initialisation.
  static const std::array<uint8_t, 256> nibble = [] {
    std::array<uint8_t, 256> t{};
    for (int bin = 1; bin < 4; ++bin)
      for (int base = 0; base < 4; ++base)
        t[static_cast<size_t>(kQualityScores[bin] * 4 + base)] = static_cast<uint8_t>(bin * 4 + base);
    return t;
  }();
  // Two calls per byte, rounded up, so an odd count leaves the last high nibble 0; nibbles 5 then
  // 13 pack to 0xD5.
  std::string s((calls.size() + 1) / 2, '\0');
  for (size_t i = 0; i < calls.size(); ++i)
    s[i / 2] = static_cast<char>(static_cast<uint8_t>(s[i / 2]) | (nibble[calls[i]] << (4 * (i & 1))));
  return s;
}

// One tile's identity and its per-cluster truth, fixed in MakeTiles before any task runs; sample
// and filter each have clustersPerTile entries.
struct Tile {
  int lane, surface, swath, tile;
  int section;  // section digit of five-digit tile names; -2 none
  std::vector<int16_t> sample;  // planted sample per cluster, -1 none
  std::vector<uint8_t> filter;  // 1 passes, 0 fails
};

// What a run cycle is: a genomic cycle, or position `pos` of index read 1 or 2.
struct CycleRole {
  int indexRead = 0;
  int pos = 0;
};

// Holds the options by reference, so they must outlive the Maker; m_tiles is filled once in Run
// and afterwards only read by the worker tasks.
class Maker {
 public:
  Maker(const std::string& dir, const MakerOptions& opt)
      : m_opt(opt), m_root(dir), m_table(opt.fullRangeQualities ? FullRangeCallTable() : CallTable()) {
    // Rejected before any file is written, because PackNibbles knows only the four binned call
    // bytes.
    if (opt.fullRangeQualities && opt.layout == CbclBCLFileFormat)
      throw std::invalid_argument("CBCL calls hold four quality bins, not full-range qualities");
    m_intensities = m_root + "/Data/Intensities/";
    m_baseCalls = m_intensities + "BaseCalls/";
    // For 151+8+8+151: cycles 0-150 get role 0, 151-158 index read 1 at positions 0-7, 159-166
    // index read 2, and 167-317 role 0 again.
    int indexReads = 0;
    for (const auto& r : opt.reads) {
      indexReads += r.second ? 1 : 0;
      for (int c = 0; c < r.first; ++c) m_roles.push_back(CycleRole{r.second ? indexReads : 0, c});
    }
    // May throw, e.g. for more than one sample without an index read, or index reads too short for
    // the sample count.
    m_indexes = MakeSampleIndexes(opt);
  }

  // Order matters: tiles exist before the tasks that read them are queued, and directories before
  // anything is written into them. RunTasks rethrows the first task failure once all workers have
  // joined.
  void Run() {
    MakeTiles();
    MakeDirectories();
    runfold_test::RunFolderDesc desc;
    desc.lanes = m_opt.lanes;
    desc.surfaces = m_opt.surfaces;
    desc.swaths = m_opt.swaths;
    desc.tilesPerSwath = m_opt.tilesPerSwath;
    desc.reads = m_opt.reads;
    desc.sections = m_opt.sections;
    desc.runInfoTileList = true;  // as instruments write it; --tiles needs it
    runfold_test::WriteFile(m_root + "/RunInfo.xml", runfold_test::RunInfoXml(desc));
    if (m_opt.configXml) runfold_test::WriteFile(m_baseCalls + "config.xml", runfold_test::ConfigXml(desc));
    runfold_test::WriteFile(m_root + "/SampleSheet.csv", SampleSheet());

    // Workers claim tasks in list order, so tile files are started before any cycle file.
    std::vector<std::function<void()>> tasks;
    AddTileFileTasks(tasks);
    // One task per lane and cycle: each regenerates that cycle's calls for every tile of the lane
    // from its own stream, so no cycle depends on another.
    for (int lane = 1; lane <= m_opt.lanes; ++lane)
      for (int c = 0; c < static_cast<int>(m_roles.size()); ++c)
        tasks.push_back([this, lane, c] { WriteCycle(lane, c); });
    RunTasks(tasks);
  }

 private:
  int NumCycles() const { return static_cast<int>(m_roles.size()); }

  // Tiles are pushed in lane, surface, swath, section, tile order, which is the order WriteCycle
  // and the bgzf lane task concatenate them in.
  void MakeTiles() {
    const int n = m_opt.clustersPerTile;
    // sections 0 still runs the section loop once, storing -2 in the tile for four-digit names.
    const int sections = std::max(1, m_opt.sections);
    for (int lane = 1; lane <= m_opt.lanes; ++lane)
      for (int s = 1; s <= m_opt.surfaces; ++s)
        for (int w = 1; w <= m_opt.swaths; ++w)
          for (int section = 1; section <= sections; ++section)
            for (int t = 1; t <= m_opt.tilesPerSwath; ++t) {
              Tile tile{lane,
                        s,
                        w,
                        t,
                        m_opt.sections > 0 ? section : -2,
                        std::vector<int16_t>(static_cast<size_t>(n), -1),
                        std::vector<uint8_t>(static_cast<size_t>(n), 0)};
              // Streams are keyed by lane and tile number, so a tile's samples and filter flags do
              // not change with the number of other tiles.
              const uint64_t id = static_cast<uint64_t>(TileInt(tile));
              Stream pick(m_opt.seed, kSamples, static_cast<uint64_t>(lane), id, 0);
              Stream pass(m_opt.seed, kFilter, static_cast<uint64_t>(lane), id, 0);
              // Without index sequences or index reads every cluster keeps sample -1 and only the
              // filter draws are made.
              const bool indexed = !m_indexes.index1.empty() && HasIndexReads();
              for (int c = 0; c < n; ++c) {
                // Next is drawn only for matched clusters, so the pick stream advances unevenly
                // but the same way on every run; with matchedShare 0.9, a draw of 0.95 leaves the
                // cluster unmatched with random index bases. The modulo spreads matched clusters
                // over all samples.
                if (indexed && pick.Fraction() < m_opt.matchedShare)
                  tile.sample[static_cast<size_t>(c)] =
                      static_cast<int16_t>(pick.Next() % static_cast<uint64_t>(m_indexes.index1.size()));
                tile.filter[static_cast<size_t>(c)] = pass.Fraction() < m_opt.passShare ? 1 : 0;
              }
              m_tiles.push_back(std::move(tile));
            }
  }

  bool HasIndexReads() const {
    for (const auto& r : m_opt.reads)
      if (r.second) return true;
    return false;
  }

  // Builds a WorkItem only to ask the test generator for the tile's number, which keys the streams
  // and fills the bci and CBCL tile fields.
  static int TileInt(const Tile& t) {
    return runfold_test::TileNumber(WorkItem{t.lane, t.surface, t.swath, t.tile, t.section, -2, -1});
  }

  std::string Prefix(const Tile& t) const { return bcl_tile_prefix(t.lane, t.surface, t.swath, t.tile, t.section); }

  // The bgzf layout makes no per-cycle C<n>.1 folders; every other layout gets one per cycle,
  // numbered from 1 like the cycles passed to GenerateBCLFilePaths.
  void MakeDirectories() {
    namespace fs = boost::filesystem;
    for (int lane = 1; lane <= m_opt.lanes; ++lane) {
      const std::string laneFolder = bcl_lane_folder(lane);
      fs::create_directories(m_intensities + laneFolder);
      fs::create_directories(m_baseCalls + laneFolder);
      if (m_opt.layout == AggregatedBgzfBCLFileFormat) continue;
      for (int c = 1; c <= NumCycles(); ++c)
        fs::create_directories(m_baseCalls + laneFolder + "C" + std::to_string(c) + ".1");
    }
  }

  // The same (lane, tile) always gives the same positions; x comes from the whole draw modulo
  // 30000 and y from its top 32 bits modulo 30000.
  std::vector<std::pair<int32_t, int32_t>> Positions(uint64_t lane, uint64_t tile) const {
    Stream r(m_opt.seed, kPositions, lane, tile, 0);
    std::vector<std::pair<int32_t, int32_t>> p(static_cast<size_t>(m_opt.clustersPerTile));
    // The locs encoder stores (v - 1000) / 10: coordinates 0 to 3000.
    for (auto& xy : p) {
      const uint64_t v = r.Next();
      xy = {static_cast<int32_t>(1000 + v % 30000), static_cast<int32_t>(1000 + (v >> 32) % 30000)};
    }
    return p;
  }

  void AddTileFileTasks(std::vector<std::function<void()>>& tasks) {
    using runfold_test::EncodeFilter;
    using runfold_test::EncodeLocs;
    using runfold_test::WriteFile;
    // bgzf: one task per lane writes lane-wide filter, bci and locs files, joining the lane's
    // tiles in m_tiles order; each bci entry pairs a tile number with its cluster count, e.g. 1000
    // under the defaults.
    if (m_opt.layout == AggregatedBgzfBCLFileFormat) {
      for (int lane = 1; lane <= m_opt.lanes; ++lane)
        tasks.push_back([this, lane] {
          const std::string laneFolder = bcl_lane_folder(lane);
          const std::string stem = "s_" + std::to_string(lane);
          std::vector<uint8_t> filter;
          std::vector<std::pair<int32_t, int32_t>> positions;
          std::vector<std::pair<uint32_t, uint32_t>> bci;
          for (const Tile& t : m_tiles) {
            if (t.lane != lane) continue;
            filter.insert(filter.end(), t.filter.begin(), t.filter.end());
            const auto p = Positions(static_cast<uint64_t>(lane), static_cast<uint64_t>(TileInt(t)));
            positions.insert(positions.end(), p.begin(), p.end());
            bci.emplace_back(static_cast<uint32_t>(TileInt(t)), static_cast<uint32_t>(t.filter.size()));
          }
          WriteFile(m_baseCalls + laneFolder + stem + ".filter", EncodeFilter(filter));
          WriteFile(m_baseCalls + laneFolder + stem + ".bci", runfold_test::EncodeBci(bci));
          WriteFile(m_intensities + laneFolder + stem + ".locs", EncodeLocs(positions));
        });
      return;
    }
    // Per-tile filters; positions per tile, or one s.locs shared by every
    // tile for CBCL runs (all tiles have the same cluster count here).
    for (const Tile& t : m_tiles)
      tasks.push_back([this, &t] {
        // t refers into m_tiles, which must not change until RunTasks has returned.
        const std::string laneFolder = bcl_lane_folder(t.lane);
        WriteFile(m_baseCalls + laneFolder + Prefix(t) + "filter", EncodeFilter(t.filter));
        if (m_opt.layout != CbclBCLFileFormat)
          WriteFile(m_intensities + laneFolder + Prefix(t) + "locs",
                    EncodeLocs(Positions(static_cast<uint64_t>(t.lane), static_cast<uint64_t>(TileInt(t)))));
      });
    // Keyed (0, 0) so the shared CBCL position file depends on no tile.
    if (m_opt.layout == CbclBCLFileFormat)
      tasks.push_back([this] { WriteFile(m_intensities + "s.locs", EncodeLocs(Positions(0, 0))); });
  }

  // The calls of one tile in run cycle c (0-based).
  void FillCalls(const Tile& t, int c, std::vector<uint8_t>& out) const {
    // Every call depends only on the seed, lane, tile number and cycle, so whichever thread asks
    // gets the same bytes.
    const size_t n = t.sample.size();
    out.resize(n);
    Stream r(m_opt.seed, kCalls, static_cast<uint64_t>(t.lane), static_cast<uint64_t>(TileInt(t)),
             static_cast<uint64_t>(c));
    size_t i = 0;
    // Eight calls per draw, one per byte of v from the low end; the tail uses one more draw, so n
    // = 1003 takes 125 full draws plus one for the last 3.
    for (; i + 8 <= n; i += 8) {
      uint64_t v = r.Next();
      for (int k = 0; k < 8; ++k, v >>= 8) out[i + static_cast<size_t>(k)] = m_table[v & 0xff];
    }
    for (uint64_t v = r.Next(); i < n; ++i, v >>= 8) out[i] = m_table[v & 0xff];
    const CycleRole role = m_roles[static_cast<size_t>(c)];
    // Genomic cycles, and index reads after the second, keep their random calls.
    if (role.indexRead != 1 && role.indexRead != 2) return;
    const std::vector<std::string>& seqs = role.indexRead == 1 ? m_indexes.index1 : m_indexes.index2;
    if (seqs.empty()) return;
    // The sample's index letter replaces the base; the call keeps its
    // quality, and a no-call stays one (a mismatch the tolerance absorbs).
    for (size_t k = 0; k < n; ++k) {
      const int s = t.sample[k];
      if (s < 0 || out[k] == 0) continue;
      const std::string& seq = seqs[static_cast<size_t>(s)];
      if (static_cast<size_t>(role.pos) >= seq.size()) continue;
      // 0xfc keeps the quality bits and replaces only the base: a call q*4+1 at a cycle whose
      // index letter is G becomes q*4+2.
      out[k] = static_cast<uint8_t>((out[k] & 0xfc) | BaseCode(seq[static_cast<size_t>(role.pos)]));
    }
  }

  // c is 0-based here, while paths and folder names use cycle c + 1.
  void WriteCycle(int lane, int c) const {
    using runfold_test::WriteFile;
    const std::string laneFolder = bcl_lane_folder(lane);
    std::vector<std::string> paths;
    std::vector<uint8_t> calls;
    switch (m_opt.layout) {
      case NonaggregatedUncompressedBCLFileFormat:
      case NonaggregatedCompressedBCLFileFormat:
        for (const Tile& t : m_tiles) {
          if (t.lane != lane) continue;
          const std::string prefix = Prefix(t);
          // Asks for the single cycle c + 1 of this tile, and the file written is paths[0].
          GenerateBCLFilePaths(m_baseCalls, m_opt.layout, laneFolder.c_str(), prefix.c_str(), c + 1, c + 1, 1,
                               paths);
          FillCalls(t, c, calls);
          const std::string bcl = runfold_test::EncodeBcl(calls);
          // Plain BCL bytes for bcl; the same bytes as Huffman-only gzip for bcl.gz.
          WriteFile(paths[0], m_opt.layout == NonaggregatedCompressedBCLFileFormat ? GzipHuffman(bcl) : bcl);
        }
        break;
      case CbclBCLFileFormat:
        // CBCL: one file per lane, cycle and surface, with one block per tile of that surface in
        // m_tiles order; each block carries the tile number, its call count and the compressed
        // nibbles.
        for (int s = 1; s <= m_opt.surfaces; ++s) {
          std::vector<runfold_test::CbclTile> blocks;
          for (const Tile& t : m_tiles) {
            if (t.lane != lane || t.surface != s) continue;
            FillCalls(t, c, calls);
            blocks.push_back(runfold_test::CbclTile{
                static_cast<uint32_t>(TileInt(t)),
                static_cast<uint32_t>(calls.size()), GzipHuffman(PackNibbles(calls))});
          }
          GenerateBCLFilePaths(m_baseCalls, m_opt.layout, laneFolder.c_str(), nullptr, c + 1, c + 1, s,
                               paths);
          WriteFile(paths[0], runfold_test::EncodeCbcl(blocks, false));
        }
        break;
      case AggregatedBgzfBCLFileFormat: {
        // bgzf: the whole lane's calls for this cycle, tiles joined in the order the bci file
        // lists them, become one BCL split into gzip members of bgzfMemberBytes uncompressed
        // bytes.
        std::vector<uint8_t> all;
        for (const Tile& t : m_tiles) {
          if (t.lane != lane) continue;
          FillCalls(t, c, calls);
          all.insert(all.end(), calls.begin(), calls.end());
        }
        GenerateBCLFilePaths(m_baseCalls, m_opt.layout, laneFolder.c_str(), nullptr, c + 1, c + 1, 1, paths);
        WriteFile(paths[0], runfold_test::BlockGzip(runfold_test::EncodeBcl(all), m_opt.bgzfMemberBytes));
        break;
      }
      default:
        throw std::invalid_argument("unknown layout");
    }
  }

  // Workers claim tasks by incrementing next, so each task runs at most once. On the first
  // exception next jumps to the end and workers stop claiming; tasks already running finish, and
  // only that first error is rethrown after every thread joins.
  void RunTasks(const std::vector<std::function<void()>>& tasks) const {
    std::atomic<size_t> next{0};
    std::mutex errorLock;
    std::exception_ptr error;
    auto work = [&] {
      for (size_t i = next++; i < tasks.size(); i = next++) {
        try {
          tasks[i]();
        } catch (...) {
          std::lock_guard<std::mutex> g(errorLock);
          if (!error) error = std::current_exception();
          next = tasks.size();
        }
      }
    };
    std::vector<std::thread> threads;
    // At least one worker even if threads is 0 or negative; surplus workers find no task and exit.
    for (int i = 0; i < std::max(1, m_opt.threads); ++i) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
  }

  std::string SampleSheet() const;

  const MakerOptions& m_opt;
  std::string m_root, m_intensities, m_baseCalls;
  // Fixed in the constructor: the binned or the full-range call table.
  std::array<uint8_t, 256> m_table;
  std::vector<CycleRole> m_roles;
  SampleIndexes m_indexes;
  std::vector<Tile> m_tiles;
};

// Counts differing positions over a's length; every caller passes strings of equal length.
int Distance(const std::string& a, const std::string& b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += a[i] != b[i] ? 1 : 0;
  return d;
}

// count sequences of `length` letters, pairwise at least 3 apart.
std::vector<std::string> DistinctSequences(Stream& r, int count, int length) {
  // Draws random sequences and keeps one only if it differs from every kept one in at least 3
  // places, so a read one mismatch from an index is still two from any other. Gives up after
  // 200000 draws: two samples with 2-letter index reads can never both fit, since two letters
  // cannot differ in three places.
  std::vector<std::string> out;
  for (int tries = 0; static_cast<int>(out.size()) < count; ++tries) {
    if (tries > 200000)
      throw std::runtime_error("index reads too short for " + std::to_string(count) + " samples");
    std::string s(static_cast<size_t>(length), 'A');
    for (char& ch : s) ch = kBases[r.Next() & 3];
    bool ok = true;
    for (const std::string& o : out) ok = ok && Distance(s, o) >= 3;
    if (ok) out.push_back(s);
  }
  return out;
}

// A version-2 sheet: [Reads] from the run, the default mismatch tolerances
// written out, samples Sample1, Sample2, ... for every lane.
std::string Maker::SampleSheet() const {
  runfold_test::RunFolderDesc desc;
  desc.reads = m_opt.reads;
  desc.sheet.dialect = runfold_test::SheetDialect::V2;
  desc.sheet.header = {{"RunName", "synthetic_run"}};
  // A tolerance of 1 is written for each index that exists; a run with no index read gets
  // CreateFastqForIndexReads instead, so the settings section is never empty.
  if (!m_indexes.index1.empty()) desc.sheet.settings.emplace_back("BarcodeMismatchesIndex1", "1");
  if (!m_indexes.index2.empty()) desc.sheet.settings.emplace_back("BarcodeMismatchesIndex2", "1");
  if (desc.sheet.settings.empty()) desc.sheet.settings.emplace_back("CreateFastqForIndexReads", "0");
  for (int i = 0; i < m_opt.samples; ++i) {
    runfold_test::SampleDesc sample;
    sample.id = "Sample" + std::to_string(i + 1);
    // Each index list holds exactly samples entries, so i is always in range.
    if (!m_indexes.index1.empty()) sample.index = m_indexes.index1[static_cast<size_t>(i)];
    if (!m_indexes.index2.empty()) sample.index2 = m_indexes.index2[static_cast<size_t>(i)];
    desc.samples.push_back(sample);
  }
  return runfold_test::SampleSheetText(desc);
}

}  // namespace

bool ParseReads(const std::string& text, std::vector<std::pair<int, bool>>& reads) {
  std::vector<std::pair<int, bool>> out;
  bool anyMarked = false;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('+', at), text.size());
    std::string part = text.substr(at, end - at);
    bool marked = false;
    if (!part.empty() && (part[0] == 'I' || part[0] == 'i')) {
      marked = true;
      part.erase(0, 1);
    }
    if (part.empty() || part.size() > 4) return false;
    for (char ch : part)
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    const int cycles = std::stoi(part);
    if (cycles < 1) return false;
    out.emplace_back(cycles, marked);
    anyMarked = anyMarked || marked;
    at = end + 1;
  }
  // Marking is all or nothing: once any read carries an I, every unmarked read stays genomic.
  if (!anyMarked)
    for (size_t i = 1; i + 1 < out.size(); ++i) out[i].second = true;
  reads = out;
  return true;
}

bool ParseLayout(const std::string& text, BCLFileFormat& layout) {
  if (text == "bcl")
    layout = NonaggregatedUncompressedBCLFileFormat;
  else if (text == "bcl.gz")
    layout = NonaggregatedCompressedBCLFileFormat;
  else if (text == "cbcl")
    layout = CbclBCLFileFormat;
  else if (text == "bgzf")
    layout = AggregatedBgzfBCLFileFormat;
  else
    return false;
  return true;
}

// Only the first two index reads get sequences, each as long as its read. A single sample with no
// index read is allowed and gets none. Both lists come from one stream, so index2 depends on how
// many draws index1 took.
SampleIndexes MakeSampleIndexes(const MakerOptions& opt) {
  std::vector<int> lengths;
  for (const auto& r : opt.reads)
    if (r.second) lengths.push_back(r.first);
  SampleIndexes idx;
  if (lengths.empty()) {
    if (opt.samples > 1) throw std::invalid_argument("more than one sample needs an index read");
    return idx;
  }
  Stream r(opt.seed, kIndexes, 0, 0, 0);
  idx.index1 = DistinctSequences(r, opt.samples, lengths[0]);
  if (lengths.size() > 1) idx.index2 = DistinctSequences(r, opt.samples, lengths[1]);
  return idx;
}

void MakeRunFolder(const std::string& dir, const MakerOptions& opt) {
  // Checked before any directory is made, so rejected options write nothing.
  if (opt.lanes < 1 || opt.lanes > 8 || opt.surfaces < 1 || opt.surfaces > 2 || opt.swaths < 1 ||
      opt.swaths > 9 || opt.tilesPerSwath < 1 || opt.tilesPerSwath > 99 || opt.clustersPerTile < 1 ||
      opt.samples < 1 || opt.reads.empty() || opt.sections < 0 || opt.sections > 9)
    throw std::invalid_argument("run dimensions out of range");
  // A temporary Maker, so its reference to opt stays valid for the whole of Run.
  Maker(dir, opt).Run();
}

}  // namespace run_folder_maker
