/*
 * Writes per-sample CBCL output. For each lane there is one folder per output set: set 0 is
 * "Undetermined", and each later set is one sample ID. Every folder holds a copy of RunInfo.xml,
 * per-tile locs and filter files, and one CBCL file per cycle and surface. pscbcl_lane_writer
 * drives the work. StartLane checks set names and creates directories. StartSurface closes the
 * previous surface and opens one file per written cycle and set, each with a header placeholder.
 * ConvertTile splits a tile's clusters by the demux map and appends one compressed block per cycle
 * and set. PostSurfaceCleanup rewrites the final headers. The lane's demux map holds one int32 per
 * cluster and is consumed tile after tile, so tiles must arrive in map order.
 */
#include "vardex_api/file_io/bcl/per_sample_output/cbcl_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "infra/public/mutex.h"
#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"
#include "vardex_api/file_io/bcl/per_sample_output/bcl_to_diff.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader_errors.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"
#include "vardex_api/gzipper_software_compress.h"
#include "vardex_api/progress_meter.h"
#include "vardex_api/range_for_thread.h"
#include "vardex_api/thread_pool.h"

namespace {

using bcl_reader_internal::fail;

// The output is part of the tile reader: its checks name the reader's source.
#define PSCBCL_ASSERT(line, cond, ...)             \
  do {                                             \
    if (!(cond)) fail(line, #cond, ##__VA_ARGS__); \
  } while (0)

// The first exception of a group of threads, rethrown by the thread that
// joins them; later ones are dropped.
class FirstError {
 public:
  // Catches every exception thrown by f and keeps only the first one; nothing escapes the noexcept
  // call.
  template <typename F>
  void Run(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      infra::MutexLock lock(m_mutex);
      if (!m_error) m_error = std::current_exception();
    }
  }
  // The pointer is copied under the lock and rethrown outside it, so the mutex is not held while
  // the exception propagates.
  void Rethrow() {
    std::exception_ptr e;
    {
      infra::MutexLock lock(m_mutex);
      e = m_error;
    }
    if (e) std::rethrow_exception(e);
  }

 private:
  infra::Mutex m_mutex;
  std::exception_ptr m_error GUARDED_BY(m_mutex);
};

// Runs fn(0) .. fn(n - 1) on n threads (fn(0) on the caller) and joins
// them; the first error is rethrown after all of them ended.
void RunOnThreads(int n, const std::function<void(int)>& fn) {
  // Thread creation itself runs under error.Run, so if starting a thread throws, the threads
  // already started are still joined. An n of 0 or less runs nothing and rethrows nothing.
  FirstError error;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(std::max(0, n - 1)));
  error.Run([&] {
    // Each thread captures error and fn by reference, which is sound because all threads are
    // joined before this function returns.
    for (int i = 1; i < n; ++i) threads.emplace_back([&error, &fn, i] { error.Run([&] { fn(i); }); });
  });
  if (n > 0) error.Run([&] { fn(0); });
  for (auto& t : threads) t.join();
  error.Rethrow();
}

std::string LaneText(int lane) { return std::to_string(lane); }

// outputDir/N_L00<lane>
std::string SetFolder(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane, int set) {
  // Example: set 0 of lane 2 gives outputDir + "/Undetermined_L002".
  return settings.outputDir + "/" + pscbcl_set_name(fc, lane, set) + "_L00" + LaneText(lane);
}

// A firstCycle below 1 means writing starts at cycle 1.
int FirstWrittenCycle(const BCLConversionSettings& settings) { return std::max(1, settings.firstCycle); }

int LastWrittenCycle(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  const int last = fc.NumCycles();
  // A lastCycle below 1 means through the run's last cycle, and a larger one is clamped. Example:
  // with 151 cycles, lastCycle 0 or 200 both give 151, and 100 gives 100.
  return settings.lastCycle < 1 ? last : std::min(settings.lastCycle, last);
}

}  // namespace

int pscbcl_num_output_files(const FlowCellInfo& fc, int lane) {
  // Set 0 (undetermined) plus one set per sample number listed for the lane.
  return 1 + static_cast<int>(LaneEntry(fc.sampleNumbersByLane, lane).size());
}

std::string pscbcl_set_name(const FlowCellInfo& fc, int lane, int set) {
  // Set s, for s of 1 or more, names the sample ids[s - 1]; a set past the lane's list fails.
  if (set == 0) return "Undetermined";
  const std::vector<std::string>& ids = LaneEntry(fc.sampleIDsByLane, lane);
  PSCBCL_ASSERT(102, set > 0 && static_cast<size_t>(set) <= ids.size(), "No Sample_ID for output set ", set,
                " of lane ", lane);
  return ids[static_cast<size_t>(set - 1)];
}

bool pscbcl_cycle_written(const BCLConversionSettings& settings, const FlowCellInfo& fc, int cycle) {
  return cycle >= FirstWrittenCycle(settings) && cycle <= LastWrittenCycle(settings, fc);
}

void ProduceCBCLOutputFilePaths(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane, int cycle,
                                int surface, int tile, const char* kind, std::vector<std::string>& paths) {
  const std::string l = LaneText(lane);
  const std::string k = kind ? kind : "";
  std::string tail;
  // Example: lane 1, tile 1101, "locs" gives <set folder>/Data/Intensities/L001/s_1_1101.locs.
  // cycle is used only for cbcl paths, and tile only for locs and filter. An unknown kind is only
  // logged, leaving tail empty while the paths are still produced.
  if (k == "locs") {
    tail = "L00" + l + "/s_" + l + "_" + std::to_string(tile) + ".locs";
  } else if (k == "filter") {
    tail = "BaseCalls/L00" + l + "/s_" + l + "_" + std::to_string(tile) + ".filter";
  } else if (k == "cbcl") {
    tail = "BaseCalls/L00" + l + "/C" + std::to_string(cycle) + ".1/L00" + l + "_" + std::to_string(surface) +
           ".cbcl";
  } else {
    clog_error("ProduceCBCLOutputFilePaths(): invalidate format specifier");
  }
  const int n = pscbcl_num_output_files(fc, lane);
  paths.resize(static_cast<size_t>(n));
  // Index i of paths is output set i, matching the set numbers in the demux map.
  for (int i = 0; i < n; ++i) paths[static_cast<size_t>(i)] = SetFolder(settings, fc, lane, i) + "/Data/Intensities/" + tail;
}

void create_pscbcl_directories_root(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane) {
  const std::string laneDir = "L00" + LaneText(lane) + "/";
  const int n = pscbcl_num_output_files(fc, lane);
  for (int i = 0; i < n; ++i) {
    const std::string root = SetFolder(settings, fc, lane, i);
    // A false return from mkdir_checked is only a warning, so an existing set folder is reused.
    if (!mkdir_checked(root)) clog_warning("psCBCL subdirectory '%s' already exists\n", root.c_str());
    const std::string source = settings.inputDir + "/RunInfo.xml";
    const std::string destination = root + "/RunInfo.xml";
    // Failing to copy RunInfo.xml ends the conversion through the assertion failure.
    if (!infra::FileUtils::FileCopy(source, destination)) {
      clog_error("Failed to copy file %s to %s\n", source.c_str(), destination.c_str());
      vardex_assert_fail_("vardex_api/file_io/bcl/bcl_file_util", 141, "false");
    }
    // Parents are listed before children; errors here are ignored.
    for (const std::string& sub : {std::string("/Data/"), std::string("/Data/Intensities/"),
                                   "/Data/Intensities/" + laneDir, std::string("/Data/Intensities/BaseCalls/"),
                                   "/Data/Intensities/BaseCalls/" + laneDir})
      (void)mkdir_checked(root + sub);
  }
}

void create_pscbcl_directories_cycle(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane,
                                     int cycle) {
  const std::string l = LaneText(lane);
  const int n = pscbcl_num_output_files(fc, lane);
  // Creates one C<cycle>.1 folder per set under the lane's BaseCalls folder.
  for (int i = 0; i < n; ++i)
    (void)mkdir_checked(SetFolder(settings, fc, lane, i) + "/Data/Intensities/BaseCalls/L00" + l + "/C" +
                        std::to_string(cycle) + ".1/");
}

void pscbcl_output_file::Closer::operator()(FILE* f) const {
  if (f != nullptr) fclose(f);
}

void PostSurfaceCleanup(const BCLConversionSettings& /*settings*/, const FlowCellInfo& /*fc*/,
                        pscbcl_files_table& fptrs, pscbcl_headers_table& hdrs) {
  // For each open file, seeks back to the start, overwrites the placeholder with the final header
  // (now holding the tile sizes recorded by the blocks) and closes the file with an error check.
  // Entries that never opened a file are skipped.
  const int numBuffers = static_cast<int>(fptrs.size());
  PSCBCL_ASSERT(166, (int)hdrs.size() == numBuffers);
  for (size_t b = 0; b < fptrs.size(); ++b) {
    for (size_t f = 0; f < fptrs[b].size(); ++f) {
      pscbcl_output_file& out = fptrs[b][f];
      if (!out.fp) continue;
      PSCBCL_ASSERT(171, f < hdrs[b].size() && hdrs[b][f], "No output header for CBCL output file '",
                    out.path, "'");
      const int result = fseek(out.fp.get(), 0, SEEK_SET);
      PSCBCL_ASSERT(173, result == 0, "Unable to seek back in CBCL output file");
      (void)write_quenta_header(hdrs[b][f].get(), out.fp.get());
      // A full disk may only show when the buffered blocks are flushed.
      const int code = fclose(out.fp.release());
      PSCBCL_ASSERT(177, code == 0, "Error closing CBCL output file '", out.path, "': ", strerror(errno));
    }
  }
  // Leaves the writer with no open surface, so StartSurface and a second Finish find nothing to
  // close.
  fptrs.clear();
  hdrs.clear();
}

void zero_out_skipped_tile(const BCLConversionSettings& /*settings*/, const FlowCellInfo& /*fc*/,
                           pscbcl_headers_table& hdrs, int tile) {
  // Sets the tile's record to zero sizes in every header that has it; headers without that tile
  // are left as they are.
  for (auto& cycle : hdrs)
    for (auto& hdr : cycle) {
      if (!hdr) continue;
      tilerec_t* rec = find_tilerec(hdr.get(), static_cast<uint32_t>(tile));
      if (rec != nullptr) trec_update_size(rec, 0, 0);
    }
}

std::string pscbcl_demux_map_path(const BCLConversionSettings& settings, int lane) {
  char name[32];
  // Example: lane 3 gives "L003", so the path is demuxMap, or outputDir when demuxMap is empty,
  // followed by "/demux_map_L003".
  snprintf(name, sizeof name, "L%03d", lane);
  return (settings.demuxMap.empty() ? settings.outputDir : settings.demuxMap) + "/demux_map_" + name;
}

void load_demux_map(const std::string& path, std::vector<int32_t>& demux_map) {
  std::unique_ptr<FILE, pscbcl_output_file::Closer> fptr(fopen(path.c_str(), "rb"));
  PSCBCL_ASSERT(202, fptr, "Unable to open demux input file ", path);
  int64_t size = -1;
  // The size comes from seeking to the end. A failed seek, a failed ftell or a failed seek back
  // all leave -1, which fails below.
  if (fseek(fptr.get(), 0, SEEK_END) == 0) size = ftell(fptr.get());
  if (size < 0 || fseek(fptr.get(), 0, SEEK_SET) != 0) size = -1;
  PSCBCL_ASSERT(206, size >= 0, "Unable to determine the size of demux input file ", path, ": ",
                strerror(errno));
  // The file is the machine's own int32 array (little-endian here).
  demux_map.resize(static_cast<size_t>(size) / sizeof(int32_t));
  errno = 0;
  // An empty file skips fread and leaves the map empty.
  const size_t num_read = demux_map.empty() ? 0 : fread(demux_map.data(), sizeof(int32_t), demux_map.size(), fptr.get());
  PSCBCL_ASSERT(211, num_read == demux_map.size(), " error reading demux demux_map: ", strerror(errno));
  const int code = fclose(fptr.release());
  PSCBCL_ASSERT(213, code == 0, "Error closing demux map file");
}

// Counts the clusters of each set in the tile's slice from first to first + count. A value of -1
// marks a cluster that belongs to no set; it is neither counted nor written. Any other value
// outside the lane's sets fails before the tile writes anything.
void count_demux_map_tile(const std::vector<int32_t>& demux_map, uint64_t first, uint64_t count, int numOutputFiles,
                          const std::string& mapPath, std::vector<int64_t>& perSetCounts) {
  perSetCounts.assign(static_cast<size_t>(std::max(0, numOutputFiles)), 0);
  if (count == 0) return;
  // The tile's last value must exist: first + count - 1 < size.
  if (!(first < demux_map.size() && count <= demux_map.size() - first))
    fail(222, "(demux_map_tile + (clustersInTile - 1)) < (&demux_map[0] + demux_map.size())",
         "Demux map file '", mapPath, "' holds ", demux_map.size(), " values, the tile needs ",
         first + count);
  const int32_t* values = demux_map.data() + first;
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t value = values[i];
    if (value == -1) continue;
    if (value < -1 || value >= numOutputFiles)
      fail(230, "value >= -1 && value < numOutputFiles", "Demux map file '", mapPath, "' is corrupt: value ",
           value, " of cluster ", first + i, " is not an output set of the lane (-1 to ", numOutputFiles - 1,
           ")");
    ++perSetCounts[static_cast<size_t>(value)];
  }
}

// Splits the positions of the tile's clusters by set and writes one locs file per set, in three
// threaded phases: gather, merge and write. values must already be checked, as
// count_demux_map_tile does in ConvertTile, because an out-of-range value would index past the set
// lists.
void pscbcl_write_position_files(const std::vector<std::string>& paths, const int32_t* values, uint64_t count,
                                 const cluster_positions& positions, const std::vector<int64_t>& perSetCounts,
                                 int threads, std::vector<cluster_positions>& lists) {
  const int numOutputFiles = static_cast<int>(perSetCounts.size());
  PSCBCL_ASSERT(241, (int)paths.size() == numOutputFiles);
  PSCBCL_ASSERT(242, positions.size() >= count, "Tile has ", positions.size(), " positions for ", count,
                " clusters");
  lists.assign(static_cast<size_t>(numOutputFiles), cluster_positions());
  for (int f = 0; f < numOutputFiles; ++f) lists[static_cast<size_t>(f)].reserve(static_cast<size_t>(perSetCounts[static_cast<size_t>(f)]));

  // Gather: each thread collects its contiguous range of clusters per set.
  const int G = static_cast<int>(std::min<uint64_t>(count, 8));
  std::vector<std::vector<cluster_positions>> gathered(static_cast<size_t>(G));
  RunOnThreads(G, [&](int t) {
    uint64_t begin = 0, end = 0;
    range_for_thread(count, G, t, &begin, &end);
    std::vector<cluster_positions>& own = gathered[static_cast<size_t>(t)];
    own.resize(static_cast<size_t>(numOutputFiles));
    for (uint64_t i = begin; i < end; ++i)
      if (values[i] != -1) own[static_cast<size_t>(values[i])].push_back(positions[i]);
  });
  // Merge in thread order, so every set keeps cluster order.
  const int M = std::min(numOutputFiles, 8);
  RunOnThreads(M, [&](int t) {
    uint64_t begin = 0, end = 0;
    range_for_thread(static_cast<uint64_t>(numOutputFiles), M, t, &begin, &end);
    for (uint64_t f = begin; f < end; ++f)
      for (const auto& own : gathered) lists[f].insert(lists[f].end(), own[f].begin(), own[f].end());
  });
  // Write, one buffer per thread sized for its largest file.
  const int W = std::min(numOutputFiles, std::max(1, threads));
  RunOnThreads(W, [&](int t) {
    uint64_t begin = 0, end = 0;
    range_for_thread(static_cast<uint64_t>(numOutputFiles), W, t, &begin, &end);
    size_t largest = 0;
    for (uint64_t f = begin; f < end; ++f) largest = std::max(largest, lists[f].size());
    // 12 header bytes plus 8 per position; for example, a largest set of 1000 positions needs 8012
    // bytes. The buffer is reused for the smaller sets of the same thread.
    std::vector<uint8_t> buffer(8 * largest + 12);
    for (uint64_t f = begin; f < end; ++f) {
      const uint32_t n = static_cast<uint32_t>(lists[f].size());
      write_locs_to_buffer(lists[f], buffer.data(), n);
      (void)write_new_file(paths[f].c_str(), buffer.data(), 8 * static_cast<int64_t>(n) + 12);
    }
  });
}

void pscbcl_write_filter_files(const std::vector<std::string>& paths, const std::vector<int64_t>& perSetCounts,
                               int threads) {
  const int numOutputFiles = static_cast<int>(perSetCounts.size());
  PSCBCL_ASSERT(284, (int)paths.size() == numOutputFiles);
  const int W = std::min(numOutputFiles, std::max(1, threads));
  RunOnThreads(W, [&](int t) {
    uint64_t begin = 0, end = 0;
    range_for_thread(static_cast<uint64_t>(numOutputFiles), W, t, &begin, &end);
    int64_t largest = 0;
    for (uint64_t f = begin; f < end; ++f) largest = std::max(largest, perSetCounts[f]);
    // Header {0, 1, n} (little-endian u32s), then one passing flag per cluster.
    std::vector<uint8_t> buffer(12 + static_cast<size_t>(largest), 1);
    const uint32_t zero = 0, one = 1;
    memcpy(buffer.data(), &zero, 4);
    memcpy(buffer.data() + 4, &one, 4);
    for (uint64_t f = begin; f < end; ++f) {
      const uint32_t n = static_cast<uint32_t>(perSetCounts[f]);
      // Only the count changes between files; the first 8 header bytes stay as written above.
      memcpy(buffer.data() + 8, &n, 4);
      (void)write_new_file(paths[f].c_str(), buffer.data(), 12 + static_cast<int64_t>(n));
    }
  });
}

// Packs n call bytes into num_dif_bytes_for_bcl_bytes(n) nibble bytes, compresses them into one
// gzip member, records the tile's sizes in the header, and appends the member to the file.
// Example: n = 1001 packs into 501 bytes. Blocks land at the file's current position, after the
// header placeholder and the earlier tiles' blocks.
void pscbcl_write_block(const uint8_t* calls, uint64_t n, quenta_header_t* hdr, pscbcl_output_file& f, int tile,
                        const uint8_t qvals[4]) {
  const uint64_t packedSize = num_dif_bytes_for_bcl_bytes(n);
  // Scratch kept by the worker thread for all its jobs: fresh pages per
  // block would cost more than packing them.
  thread_local std::vector<uint8_t> packed, compressed;
  // The scratch only grows. With n = 0, nothing is packed and an empty input is compressed.
  if (packed.size() < packedSize) packed.resize(packedSize);
  if (n > 0) bcl_bytes_to_diff_nibbles(calls, packed.data(), n, qvals);
  // Room for the member even when the nibbles do not compress (stored
  // blocks cost a few bytes per block, more than a fixed margin on large
  // tiles).
  const uint64_t capacity = std::max(packedSize + 64, gzip_member_bound(packedSize));
  if (compressed.size() < capacity) compressed.resize(capacity);
  const uint64_t compressedSize = softwareCompress(packed.data(), packedSize, compressed.data(), capacity, 1);
  tilerec_t* trec = find_tilerec(hdr, static_cast<uint32_t>(tile));
  // A tile missing from the cloned input header fails before anything of it is written to this
  // file.
  PSCBCL_ASSERT(319, trec, "Could not find tile ", tile, " in to update header\n");
  trec_update_size(trec, static_cast<uint32_t>(n), static_cast<uint32_t>(compressedSize));
  // The block inflates to the packed bytes, as in the input files.
  trec->uncompSize = static_cast<uint32_t>(packedSize);
  // The block for this file and tile is written by a single pool job, and ConvertTile joins the
  // pool before the next tile, so each file's blocks follow tile order.
  const size_t writecount = fwrite(compressed.data(), 1, compressedSize, f.fp.get());
  PSCBCL_ASSERT(324, writecount == compressedSize, "Unable to continue writing CBCL output file. ",
                writecount, "/", compressedSize, " bytes written) Disk full?");
}

const cluster_positions& pscbcl_tile_positions(const BCLConversionSettings& settings, const FlowCellInfo& fc,
                                               const WorkItem& wi, const tile_data_t& data,
                                               const std::vector<uint8_t>& filterFlags, uint64_t clusters,
                                               cluster_positions& scratch) {
  // Positions are resolved in order. First, stored positions whose count equals the cluster count
  // are used as they are. Next, positions for every raw cluster are filtered by bit 0 of the
  // flags. Otherwise, a missing-positions report is logged and positions are made up. Example:
  // 2000 stored positions with 2000 flags, 1500 of them with bit 0 set and 1500 clusters, give
  // 1500 filtered pairs in scratch.
  if (data.iclocs.size() == clusters) return data.iclocs;
  scratch.clear();
  if (!data.iclocs.empty() && data.iclocs.size() == filterFlags.size()) {
    scratch.reserve(clusters);
    for (size_t i = 0; i < filterFlags.size(); ++i)
      if (filterFlags[i] & 1) scratch.push_back(data.iclocs[i]);
    if (scratch.size() == clusters) return scratch;
    scratch.clear();
  }
  BCLPositionFileFormat format = fc.positionFileFormat;
  // An out-of-range format is replaced by per-tile locs only to build the path named in the
  // report.
  if (format < ClocsPerTilePositionFileFormat || format > LocsPerLanePositionFileFormat)
    format = LocsPerTilePositionFileFormat;
  const std::string path =
      position_file_path(format, fc.intensitiesDir, bcl_lane_folder(wi.lane).c_str(),
                         bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section).c_str(), wi.lane);
  log_missing_positions_file(settings.strictMode, "Positions file not loaded", format, path);
  make_up_positions(static_cast<uint32_t>(clusters), scratch);
  return scratch;
}

pscbcl_lane_writer::pscbcl_lane_writer(const BCLConversionSettings& settings, const FlowCellInfo& fc,
                                       const quenta_header_table& headers,
                                       const std::vector<WorkItem>& zeroClusterItems)
    : m_settings(settings), m_fc(fc), m_headers(headers), m_zeroClusterItems(zeroClusterItems) {}

pscbcl_lane_writer::~pscbcl_lane_writer() = default;

// Resets the per-lane state; m_demuxMapTile restarts at 0, so the lane's first tile reads the map
// from its first value. Only a pointer to demux_map is kept, so the caller's vector must outlive
// the lane.
void pscbcl_lane_writer::StartLane(int lane, const std::vector<int32_t>& demux_map, const std::string& mapPath) {
  m_lane = lane;
  m_surface = -1;
  m_numOutputFiles = pscbcl_num_output_files(m_fc, lane);
  m_demuxMap = &demux_map;
  m_mapPath = mapPath;
  m_demuxMapTile = 0;
  // Two sets of one name would open, truncate and interleave the same files.
  std::vector<std::string> names;
  for (int f = 0; f < m_numOutputFiles; ++f) names.push_back(pscbcl_set_name(m_fc, lane, f));
  std::sort(names.begin(), names.end());
  const auto twice = std::adjacent_find(names.begin(), names.end());
  // Sorting makes any repeated set name adjacent, so a single adjacent_find detects it.
  if (twice != names.end())
    fail(371, "each output set has its own name", "Lane ", lane, " has two output sets named '", *twice,
         "': per-sample CBCL output needs one folder per set");
  create_pscbcl_directories_root(m_settings, m_fc, lane);
  // Cycle folders are created only for the cycles that are written.
  for (int c = 1; c <= m_fc.NumCycles(); ++c)
    if (pscbcl_cycle_written(m_settings, m_fc, c)) create_pscbcl_directories_cycle(m_settings, m_fc, lane, c);
}

void pscbcl_lane_writer::StartSurface(int surface) {
  // Closes the previous surface's files, writing their final headers, before opening new ones.
  if (!m_fptrs.empty() || !m_hdrs.empty()) PostSurfaceCleanup(m_settings, m_fc, m_fptrs, m_hdrs);
  m_surface = surface;
  const int numCycles = m_fc.NumCycles();
  m_fptrs.clear();
  m_fptrs.resize(static_cast<size_t>(numCycles));
  m_hdrs.clear();
  m_hdrs.resize(static_cast<size_t>(numCycles));
  for (int c = 1; c <= numCycles; ++c) {
    if (!pscbcl_cycle_written(m_settings, m_fc, c)) continue;
    const quenta_header_t* in = nullptr;
    // Input headers are indexed by [cycle - 1][surface - 1]. A cycle without one gets no files,
    // and ConvertTile skips cycles whose file list is empty.
    if (static_cast<size_t>(c - 1) < m_headers.size() && surface >= 1 &&
        static_cast<size_t>(surface - 1) < m_headers[static_cast<size_t>(c - 1)].size())
      in = m_headers[static_cast<size_t>(c - 1)][static_cast<size_t>(surface - 1)].first;
    std::vector<pscbcl_header>& cycleHdrs = m_hdrs[static_cast<size_t>(c - 1)];
    cycleHdrs.resize(static_cast<size_t>(m_numOutputFiles));
    if (in == nullptr) continue;
    // The four quality values come from the first input header found and are used for every later
    // block of this writer, across all lanes.
    if (!m_haveQvals) {
      quenta_get_4qvals(in, m_qvals);
      m_haveQvals = true;
    }
    std::vector<std::string> filePaths;
    ProduceCBCLOutputFilePaths(m_settings, m_fc, m_lane, c, surface, 0, "cbcl", filePaths);
    const int numOutputFiles = m_numOutputFiles;
    PSCBCL_ASSERT(402, (int)filePaths.size() == numOutputFiles);
    std::vector<pscbcl_output_file>& files = m_fptrs[static_cast<size_t>(c - 1)];
    files.resize(static_cast<size_t>(m_numOutputFiles));
    for (int f = 0; f < m_numOutputFiles; ++f) {
      pscbcl_output_file& out = files[static_cast<size_t>(f)];
      out.path = filePaths[static_cast<size_t>(f)];
      out.fp.reset(infra::OpenOutputStream(out.path));
      if (!out.fp) fail(409, "fptrs[b][f]", "Could not open file '", out.path, "'");
      // Each file gets its own header clone for its blocks to update; the input header itself is
      // not changed.
      cycleHdrs[static_cast<size_t>(f)].reset(clone_quenta_header(in));
      // Holds the place of the final header, which has the same size.
      (void)write_quenta_header(in, out.fp.get());
    }
  }
  // Records of tiles listed as having no clusters are zeroed in every header of each new surface.
  for (const WorkItem& wi : m_zeroClusterItems)
    zero_out_skipped_tile(m_settings, m_fc, m_hdrs, GenerateQuentaTileInt(wi.lane, wi.top, wi.swath, wi.section, wi.tile));
}

void pscbcl_lane_writer::ConvertTile(int tile, const tile_data_t& data, const cluster_positions& positions,
                                     uint64_t clustersInTile) {
  // First counts and checks the tile's slice of the map and the positions. Then it writes the locs
  // and filter files on two side threads, scatters each cycle's calls by set, and queues one
  // pack-and-write job per cycle and set. Everything is joined before the first error is rethrown,
  // and the map offset advances only after success.
  PSCBCL_ASSERT(421, m_demuxMap != nullptr, "No demux map for lane ", m_lane);
  const std::vector<int32_t>& demux_map = *m_demuxMap;
  const int T = std::max(1, m_settings.numConversionThreads);
  std::vector<int64_t> per_sample_counts_in_tile;
  // Every value is checked before anything of the tile is written.
  count_demux_map_tile(demux_map, m_demuxMapTile, clustersInTile, m_numOutputFiles, m_mapPath,
                       per_sample_counts_in_tile);
  PSCBCL_ASSERT(428, positions.size() >= clustersInTile, "Tile ", tile, " has ", positions.size(),
                " positions for ", clustersInTile, " clusters");
  // values is null only for an empty tile, in which case every loop below runs zero times.
  const int32_t* values = clustersInTile == 0 ? nullptr : demux_map.data() + m_demuxMapTile;
  const int numCycles = m_fc.NumCycles();

  FirstError error;
  std::vector<cluster_positions> positionLists;
  std::vector<std::thread> sideThreads;
  // Per written cycle and set: the set's bytes of that cycle.
  std::vector<std::vector<std::vector<uint8_t>>> snkBufs(static_cast<size_t>(numCycles));
  {
    ThreadPool pool(T);
    struct PoolCloser {
      ThreadPool& pool;
      // The guard stops the pool's producer side even when queuing throws, so the pool's workers
      // can finish and be joined.
      ~PoolCloser() { pool.deactivate_producer(); }
    } poolCloser{pool};
    error.Run([&] {
      // The side threads capture locals by reference; they are joined at the end of this block,
      // before those locals go out of scope.
      sideThreads.emplace_back([&] {
        error.Run([&] {
          std::vector<std::string> positionFilePaths;
          ProduceCBCLOutputFilePaths(m_settings, m_fc, m_lane, 0, m_surface, tile, "locs", positionFilePaths);
          const int numOutputFiles = m_numOutputFiles;
          PSCBCL_ASSERT(450, (int)positionFilePaths.size() == numOutputFiles);
          pscbcl_write_position_files(positionFilePaths, values, clustersInTile, positions, per_sample_counts_in_tile,
                                      T, positionLists);
        });
      });
      sideThreads.emplace_back([&] {
        error.Run([&] {
          std::vector<std::string> filterFilePaths;
          ProduceCBCLOutputFilePaths(m_settings, m_fc, m_lane, 0, m_surface, tile, "filter", filterFilePaths);
          const int numOutputFiles = m_numOutputFiles;
          PSCBCL_ASSERT(460, (int)filterFilePaths.size() == numOutputFiles);
          pscbcl_write_filter_files(filterFilePaths, per_sample_counts_in_tile, T);
        });
      });
      // Scatter: one thread per written cycle that has output files. The
      // tile's clusters are first listed set by set (in cluster order within
      // each set), so that every cycle copies them without looking at the
      // map again or branching per cluster.
      std::vector<int> cycles;
      for (int c = 1; c <= numCycles; ++c)
        if (pscbcl_cycle_written(m_settings, m_fc, c) && !m_fptrs[static_cast<size_t>(c - 1)].empty())
          cycles.push_back(c);
      // Prefix sums of the set counts. Example: counts {3, 0, 2} give {0, 3, 3, 5}, so set 2's
      // cluster indices sit at positions 3 and 4 of bySet.
      std::vector<uint64_t> setStart(static_cast<size_t>(m_numOutputFiles) + 1, 0);
      for (int f = 0; f < m_numOutputFiles; ++f)
        setStart[static_cast<size_t>(f) + 1] = setStart[static_cast<size_t>(f)] + static_cast<uint64_t>(per_sample_counts_in_tile[static_cast<size_t>(f)]);
      std::vector<uint32_t> bySet(setStart.back());
      {
        // next holds one write cursor per set; filling clusters in ascending order keeps each set
        // in cluster order.
        std::vector<uint64_t> next(setStart.begin(), setStart.end() - 1);
        for (uint64_t c = 0; c < clustersInTile; ++c)
          if (values[c] != -1) bySet[next[static_cast<size_t>(values[c])]++] = static_cast<uint32_t>(c);
      }
      // Each thread writes only the buffers of its own cycle, so the threads share nothing they
      // write.
      RunOnThreads(static_cast<int>(cycles.size()), [&](int i) {
        const size_t b = static_cast<size_t>(cycles[static_cast<size_t>(i)] - 1);
        std::vector<std::vector<uint8_t>>& bufs = snkBufs[b];
        bufs.resize(static_cast<size_t>(m_numOutputFiles));
        // Bytes past the row's valid count (a short or missing cycle) are
        // no-calls.
        const uint8_t* row = nullptr;
        uint64_t valid = 0;
        // Row b holds cycle b + 1. A cycle without a row keeps valid at 0, so all of its calls
        // become 0.
        if (data.cycleRows.data != nullptr && static_cast<int32_t>(b) < data.cycleRows.rowCount) {
          row = data.cycleRows.row(static_cast<int32_t>(b));
          valid = static_cast<uint64_t>(std::max(0, data.cycleRows.rowLength));
          if (b < data.rowBytes.size())
            valid = std::min<uint64_t>(valid, static_cast<uint64_t>(std::max(0, data.rowBytes[b])));
          // A cycle marked missing is written entirely as no-calls.
          if (b < data.missingCycles.size() && data.missingCycles[b] != 0) valid = 0;
        }
        for (size_t f = 0; f < bufs.size(); ++f) {
          std::vector<uint8_t>& buf = bufs[f];
          buf.resize(static_cast<size_t>(per_sample_counts_in_tile[f]));
          const uint32_t* index = bySet.data() + setStart[f];
          const size_t n = buf.size();
          uint8_t* snkLoc = buf.data();
          // When the row covers every cluster, the per-index bounds check is skipped.
          if (valid >= clustersInTile) {
            for (size_t k = 0; k < n; ++k) snkLoc[k] = row[index[k]];
          } else {
            for (size_t k = 0; k < n; ++k) snkLoc[k] = index[k] < valid ? row[index[k]] : 0;
          }
          snkLoc += n;
          if (snkLoc - buf.data() != per_sample_counts_in_tile[f])
            fail(509, "(snkLocs[b][f] - snkBufs[b][f]) == per_sample_counts_in_tile[f]");
        }
      });
      // Pack, compress and append: one job per (cycle, set).
      for (int c : cycles) {
        const size_t b = static_cast<size_t>(c - 1);
        for (int f = 0; f < m_numOutputFiles; ++f) {
          std::vector<uint8_t>* buf = &snkBufs[b][static_cast<size_t>(f)];
          quenta_header_t* hdr = m_hdrs[b][static_cast<size_t>(f)].get();
          pscbcl_output_file* file = &m_fptrs[b][static_cast<size_t>(f)];
          // Jobs start only after the scatter threads have joined, so every buffer is complete.
          // They capture element pointers, which stay valid because snkBufs, m_hdrs and m_fptrs
          // are not resized while the jobs run.
          pool.add([&error, buf, hdr, file, tile, this] {
            error.Run([&] {
              pscbcl_write_block(buf->data(), buf->size(), hdr, *file, tile, m_qvals);
              // Frees each buffer as soon as its block is written, instead of holding every
              // cycle's bytes until the pool ends.
              std::vector<uint8_t>().swap(*buf);
            });
          });
        }
      }
    });
    for (auto& t : sideThreads) t.join();
  }  // the pool closes and joins its workers
  error.Rethrow();
  // Advances to the next tile's first map value; a skipped tile takes no values.
  m_demuxMapTile += clustersInTile;
  ProgressMeter::Instance().incrementBcl();
}

void pscbcl_lane_writer::SkipTile(int tile) { zero_out_skipped_tile(m_settings, m_fc, m_hdrs, tile); }

// Closes the last surface; after this, StartSurface or another Finish finds nothing left open.
void pscbcl_lane_writer::Finish() {
  PostSurfaceCleanup(m_settings, m_fc, m_fptrs, m_hdrs);
  m_surface = -1;
}
