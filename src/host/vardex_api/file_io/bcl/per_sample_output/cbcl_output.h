// Per-sample CBCL output: rewrites the tiles of one CBCL lane as a set of
// small run folders, one per output set (set 0 "Undetermined", set k + 1 the
// lane's k-th Sample_ID). Each set's folder N_L00<lane>/ gets a RunInfo.xml
// copy, per written cycle and surface a CBCL file holding only the set's
// clusters, and per tile a locs position file and a filter file.
//
// Which set a cluster goes to comes from the lane's demultiplexing-map file
// (<dir>/demux_map_L%03d): one signed 32-bit value per converted cluster,
// tile by tile in conversion order, -1 for no set. The map is outside input:
// every value of a tile is range-checked before anything of the tile is
// written, and a value outside -1..numOutputFiles-1 or a map that ends before
// a tile's last cluster is a corrupt-file assertion, never an out-of-bounds
// write.
//
// pscbcl_lane_writer holds the state of one lane (open files and output
// headers of the current surface, the quality values, the place in the map)
// and is driven by one thread: StartLane, then per tile StartSurface on a
// surface change and ConvertTile or SkipTile, then Finish. ConvertTile runs
// the tile's heavy work on its own threads (one per written cycle for the
// scatter, T pool workers for packing and compression, one thread each for
// position and filter files) and returns after all of them ended; the first
// error of any of them is rethrown on the calling thread. Output headers are
// touched only by the calling thread or by the one job of their (cycle, set)
// while ConvertTile runs. A failure leaves the files written so far on disk,
// with placeholder headers where the surface was not finished.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

struct BCLConversionSettings;
struct FlowCellInfo;
struct tile_data_t;

// 1 + the entries of the lane's sample-number list.
[[nodiscard]] int pscbcl_num_output_files(const FlowCellInfo& fc, int lane);
// "Undetermined" for set 0, the lane's (set - 1)-th Sample_ID otherwise.
[[nodiscard]] std::string pscbcl_set_name(const FlowCellInfo& fc, int lane, int set);
// Whether cycle c (from 1) gets output: settings.firstCycle <= c <=
// settings.lastCycle (unset bounds: 1 and the run's last cycle).
[[nodiscard]] bool pscbcl_cycle_written(const BCLConversionSettings& settings, const FlowCellInfo& fc, int cycle);

// One path per output set, set 0 first: outputDir/N_L00<lane>/Data/Intensities/
// + "L00<lane>/s_<lane>_<tile>.locs", "BaseCalls/L00<lane>/s_<lane>_<tile>.filter"
// or "BaseCalls/L00<lane>/C<cycle>.1/L00<lane>_<surface>.cbcl" by kind. Any
// other kind logs a customer error and leaves the tail empty.
void ProduceCBCLOutputFilePaths(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane, int cycle,
                                int surface, int tile, const char* kind, std::vector<std::string>& paths);
// Each set's run folder (an existing one is warned about and reused), its
// RunInfo.xml copy and the fixed Data/Intensities subfolders.
void create_pscbcl_directories_root(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane);
// Each set's Data/Intensities/BaseCalls/L00<lane>/C<cycle>.1/ folder.
void create_pscbcl_directories_cycle(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane,
                                     int cycle);

// One open CBCL output file; closing is checked by PostSurfaceCleanup.
struct pscbcl_output_file {
  struct Closer {
    void operator()(FILE* f) const;
  };
  std::unique_ptr<FILE, Closer> fp;
  std::string path;
};
struct pscbcl_header_deleter {
  void operator()(quenta_header_t* h) const { free_quenta_header(h); }
};
using pscbcl_header = std::unique_ptr<quenta_header_t, pscbcl_header_deleter>;
// fptrs[cycle - 1][set]: empty for a cycle without output on this surface.
using pscbcl_files_table = std::vector<std::vector<pscbcl_output_file>>;
// hdrs[cycle - 1][set]: null entries for a cycle without an input header.
using pscbcl_headers_table = std::vector<std::vector<pscbcl_header>>;

// Rewrites every open file's header with its final output header, closes
// the files and frees the headers; both tables end empty.
void PostSurfaceCleanup(const BCLConversionSettings& settings, const FlowCellInfo& fc, pscbcl_files_table& fptrs,
                        pscbcl_headers_table& hdrs);
// Sets the tile's record to size 0 in every output header that lists it.
void zero_out_skipped_tile(const BCLConversionSettings& settings, const FlowCellInfo& fc, pscbcl_headers_table& hdrs,
                           int tile);

// <settings.demuxMap or outputDir>/demux_map_L%03d.
[[nodiscard]] std::string pscbcl_demux_map_path(const BCLConversionSettings& settings, int lane);
// Reads the whole map (file size / 4 values, trailing bytes ignored).
void load_demux_map(const std::string& path, std::vector<int32_t>& demux_map);
// Counts per set the values of map[first, first + count); checks that the
// range lies inside the map and that every value is -1..numOutputFiles-1.
void count_demux_map_tile(const std::vector<int32_t>& demux_map, uint64_t first, uint64_t count, int numOutputFiles,
                          const std::string& mapPath, std::vector<int64_t>& perSetCounts);

// The tile's position files: per set the positions of its clusters (values
// of the checked map slice) in cluster order, gathered on up to 8 threads,
// merged per set on up to 8 and written on up to `threads`. lists receives
// the per-set position lists.
void pscbcl_write_position_files(const std::vector<std::string>& paths, const int32_t* values, uint64_t count,
                                 const cluster_positions& positions, const std::vector<int64_t>& perSetCounts,
                                 int threads, std::vector<cluster_positions>& lists);
// The tile's filter files: {0, 1, n} then n bytes 1, on up to `threads`.
void pscbcl_write_filter_files(const std::vector<std::string>& paths, const std::vector<int64_t>& perSetCounts,
                               int threads);
// Packs n base-call bytes into nibbles, compresses them into one gzip member,
// updates the tile's record of hdr and appends the member to f.
void pscbcl_write_block(const uint8_t* calls, uint64_t n, quenta_header_t* hdr, pscbcl_output_file& f, int tile,
                        const uint8_t qvals[4]);

// The positions of the clusters a CBCL tile's rows hold (those that passed
// the filter, `clusters` of them): the tile's own positions when there is one
// per passing cluster; the passing clusters' ones when there is one per
// filter flag (per-tile position files list every cluster); otherwise
// made-up positions (pair k = (k / 5000, k % 5000)) after the missing
// positions report. Returns data.iclocs or scratch.
[[nodiscard]] const cluster_positions& pscbcl_tile_positions(const BCLConversionSettings& settings,
                                                             const FlowCellInfo& fc, const WorkItem& wi,
                                                             const tile_data_t& data,
                                                             const std::vector<uint8_t>& filterFlags,
                                                             uint64_t clusters, cluster_positions& scratch);

class pscbcl_lane_writer {
 public:
  // headers: the input CBCL headers per cycle and surface; zeroClusterItems:
  // the lane's tiles dropped for holding no clusters. Both outlive the writer.
  pscbcl_lane_writer(const BCLConversionSettings& settings, const FlowCellInfo& fc,
                     const quenta_header_table& headers, const std::vector<WorkItem>& zeroClusterItems);
  ~pscbcl_lane_writer();
  pscbcl_lane_writer(const pscbcl_lane_writer&) = delete;
  pscbcl_lane_writer& operator=(const pscbcl_lane_writer&) = delete;

  // Creates the lane's folders; demux_map (read from mapPath) must outlive
  // the lane. A lane naming two sets alike (a repeated Sample_ID, or a
  // sample called "Undetermined") is refused: they would share one folder.
  void StartLane(int lane, const std::vector<int32_t>& demux_map, const std::string& mapPath);
  // Finishes the previous surface, opens the surface's files with
  // placeholder headers and clears the zero-cluster tiles' records.
  void StartSurface(int surface);
  // Writes one tile: its clustersInTile clusters (the rows of cycleRows,
  // positions[i] for cluster i) go to the sets the next clustersInTile map
  // values name.
  void ConvertTile(int tile, const tile_data_t& data, const cluster_positions& positions, uint64_t clustersInTile);
  // A tile without usable data: its records read size 0.
  void SkipTile(int tile);
  // Finishes the open surface.
  void Finish();

  int lane() const { return m_lane; }
  int surface() const { return m_surface; }
  int numOutputFiles() const { return m_numOutputFiles; }
  uint64_t demuxMapTile() const { return m_demuxMapTile; }

 private:
  const BCLConversionSettings& m_settings;
  const FlowCellInfo& m_fc;
  const quenta_header_table& m_headers;
  const std::vector<WorkItem>& m_zeroClusterItems;
  int m_lane = -2;
  int m_surface = -1;
  int m_numOutputFiles = 0;
  const std::vector<int32_t>* m_demuxMap = nullptr;
  std::string m_mapPath;
  uint64_t m_demuxMapTile = 0;
  bool m_haveQvals = false;
  uint8_t m_qvals[4] = {0, 0, 0, 0};
  pscbcl_files_table m_fptrs;
  pscbcl_headers_table m_hdrs;
};
