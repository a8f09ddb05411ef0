// BCLReader: one parallel-tile worker's tile reader. Its read-generation
// thread (GenerateReads) pops loaded tiles from the lane's tile queue until
// the closing element, converts each tile in passes of at most
// settings->clustersPerPass clusters, splits every pass over up to
// settings->numConversionThreads conversion threads
// (process_genreads_thread) and hands each output read's record segments of
// the pass, tagged with the tile's order number, to that read's
// SegmentQueue. Every popped tile yields at least one segment per output
// read (an empty one for a tile without records or a skipped tile), so the
// consumers see every order number. After the closing element every segment
// queue is finished, which lets the worker's demultiplexing tasks end. In the
// demultiplexing-map output mode each pass appends its cluster sample
// numbers to the lane's "demux_map_L%03d" file instead. The per-sample CBCL
// output mode (GenerateCBCL and its helpers) uses the same object.
//
// Ownership: the reader owns the data of the tile it converts (from the
// tile's pop until the next pop), the copied segment-queue list (not the
// queues), its thread and its own lists. Settings, flow cell, statistics,
// demultiplexing maps, CBCL headers, work items and segment queues belong to
// the caller and must outlive the reader. The statistics record is written
// only by the read-generation thread (never read it while the thread runs).
//
// Lifecycle: construct (starts nothing), StartGenerateReadsThread, consume
// the segment queues until they are finished and empty, then
// JoinGenerateReadsThread and RethrowIfFailed (or just RethrowIfFailed,
// which joins first); the destructor joins a thread still running and never
// throws.
//
// Errors: no conversion thread dies silently. An exception of the
// read-generation thread or of any conversion thread is kept (the first one
// wins); the reader then finishes its segment queues (so the consumers end),
// keeps popping and releasing tiles until the tile queue's closing element
// (so the loading side never blocks on a full tile queue) and returns.
// RethrowIfFailed raises the kept exception on the owner's thread. ExitEarly
// requests the same drain without an error (for an owner whose consumers
// failed).
//
// Threads: the public methods other than ExitEarly and Failed belong to the
// owning thread; GenerateReads runs on the read-generation thread, and a
// pass's conversion threads share the tile's rows, flags and positions
// read-only, each writing only its own segments and statistics, merged after
// the join.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/reader/record_segments.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

struct BCLConversionSettings;
struct FlowCellInfo;
struct bcl_pregenerated_data;
class AdapterLocatorWithIndels;

class BCLReader {
  // (output length, kept length) of one record.
  using FastqRecordLengthsPair = std::pair<int32_t, int32_t>;

 public:
  // Stores the pointers and copies the segment-queue list (entry r for read r
  // of flowCell->readInfos, null for a read without output). workItems: the
  // lane's zero-cluster work items (per-sample CBCL output), may be null.
  // Starts nothing.
  BCLReader(const BCLConversionSettings* settings, const FlowCellInfo* flowCell,
            const bcl_pregenerated_data* pregenerated, workitems_queue* workItemsQueue,
            const std::vector<WorkItem>* workItems, bcl_stats_t* stats,
            const std::vector<SegmentQueue*>& segmentQueues, const quenta_header_table* quentaHeaders);
  // Joins the read-generation thread when it was started and not joined.
  ~BCLReader();
  BCLReader(const BCLReader&) = delete;
  BCLReader& operator=(const BCLReader&) = delete;

  // Starts the read-generation thread running GenerateReads; a failure to
  // start throws std::system_error. At most once per reader.
  void StartGenerateReadsThread();
  // Waits for the read-generation thread (nothing when none runs).
  void JoinGenerateReadsThread();
  // Joins the thread, then raises the exception that ended the conversion,
  // if any (the first one of the read-generation thread or any conversion
  // thread).
  void RethrowIfFailed();
  // Whether a conversion error has been kept. Any thread.
  [[nodiscard]] bool Failed() const;
  // Early stop without an error: marks every segment queue finished (nothing
  // more is appended, nobody blocks on them) and lets the read-generation
  // thread release the remaining tiles unconverted until the closing
  // element. Any thread; does not join.
  void ExitEarly();

  // The read-generation thread's body (see the file comment); returns after
  // the tile queue's closing element. Exceptions are kept, not thrown.
  void GenerateReads();

  // Lane set-up: 0 = convert the lane's tiles, non-zero = skip the tile.
  [[nodiscard]] int NewLaneWork(const WorkItem& wi, int lane);
  // Tile set-up: 0 = convert, -1 = the tile has nothing to convert.
  [[nodiscard]] int NewTileWork(const WorkItem& wi);
  [[nodiscard]] bool WorkToDo() const { return true; }

  // Converts clusters [info->firstCluster, info->endCluster) of the current
  // tile: rows holds one pointer per cycle (cycle - 1) to its row,
  // headerOffset the bytes to skip in every row to reach cluster clusterBase
  // (the reader's clustersDone when the pass started). Fills every non-null
  // segment of `segments` (one entry per read of readInfos) and the thread's
  // statistics. Reads the reader's current lane and tile state only; several
  // calls on disjoint ranges may run at once.
  void process_genreads_thread(const std::vector<const uint8_t*>& rows, uint64_t headerOffset, uint64_t clusterBase,
                               const SegmentInfo* info, const std::vector<SegmentData*>& segments,
                               bcl_stats_t& threadStats) const;

  // Writes "Reads: ", "%d%c" per read (cycles, 'I' or 'Y') and "\n\n".
  static void output_settings(const BCLConversionSettings* settings, const FlowCellInfo* flowCell, FILE* out);
  // Bytes that n 4-bit values take.
  [[nodiscard]] static int nbl_size(int n) { return n / 2 + n % 2; }

  // Per-sample CBCL output (bcl_reader_cbcl.cc).
  // Converts the whole lane from the tile queue until its closing element.
  void GenerateCBCL();
  // Reads the lane's demultiplexing map into demux_map; sets lane and
  // laneDir; returns 0.
  [[nodiscard]] int NewLaneWorkCBCLOutput(const WorkItem& wi, int lane);
  // Writes the current tile's position files, one per output set.
  void GenerateCBCL_position_files(int lane, int surface, int numOutputFiles,
                                   const std::vector<int64_t>& per_sample_counts_in_tile, const int32_t* demux_map_tile,
                                   std::vector<std::string>& positionFilePaths,
                                   std::vector<cluster_positions>& positionsPerSet);
  // Writes the current tile's filter files, one per output set.
  void GenerateCBCL_filter_files(int lane, int surface, int numOutputFiles,
                                 const std::vector<int64_t>& per_sample_counts_in_tile,
                                 std::vector<std::string>& filterFilePaths);

  // Read access for the owner and tests.
  [[nodiscard]] int32_t Lane() const { return lane; }
  [[nodiscard]] int32_t TileInt() const { return tileInt; }
  [[nodiscard]] uint64_t NumClusters() const { return numClusters; }
  [[nodiscard]] const std::string& ReadNamePrefix() const { return readNamePrefix; }

 private:
  // What the conversion threads need of one settings group, resolved once.
  struct ReadWindow {
    int32_t start = 1;   // 1-based first column in the read's array (TrimUMI picks the layout)
    int32_t length = 0;  // columns written (and counted in the quality statistics)
  };
  struct GroupLayout {
    std::vector<ReadWindow> reads;  // per read of readInfos
    bool trimAdapters = false;
    int32_t minTrimmedReadLength = 0;
    int32_t maskShortReads = 0;
    float adapterStringency = 0.0f;
    // Per genomic read k (0, 1): the group's adapter codes and locators, null
    // when the group has none for that read.
    const std::vector<std::string>* adapters[2] = {nullptr, nullptr};
    const std::vector<AdapterLocatorWithIndels*>* locators[2] = {nullptr, nullptr};
  };

  // A conversion thread's arrays, kept across passes so that their pages
  // are touched once, not per pass.
  struct ThreadScratch {
    rect_vector letters[2];               // index letters of index reads 1 and 2
    std::vector<rect_vector> readArrays;  // per read of readInfos
    rect_vector headerRows;
    std::vector<int32_t> headerLengths;
    std::vector<int32_t> trimmed[2];  // per cluster: trimmed length of genomic reads 1 and 2
    std::vector<FastqRecordLengthsPair> lengths;
  };

  void ConvertRange(const std::vector<const uint8_t*>& rows, uint64_t headerOffset, uint64_t clusterBase,
                    const SegmentInfo* info, const std::vector<SegmentData*>& segments, bcl_stats_t& threadStats,
                    ThreadScratch& scratch) const;
  void BuildGroupLayouts();
  void SetLaneSamples(int laneNumber);
  void ConvertTile(const WorkItem& wi, int64_t order);
  // The pass's last segment of every read is marked as a pass end, and with
  // lastPass as the tile's end.
  void RunPass(const WorkItem& wi, int64_t order, const std::vector<const uint8_t*>& rows, uint64_t headerOffset,
               uint64_t batch, bool lastPass);
  void ProduceEmptySegments(int64_t order);
  void WriteDemuxMapPass(const WorkItem& wi, const std::vector<std::vector<std::unique_ptr<SegmentData>>>& byThread,
                         const std::vector<SegmentInfo>& infos);
  void EnsurePositions(uint64_t needed);
  void KeepError(std::exception_ptr error);
  void FinishSegmentQueues();
  void DrainTileQueue();
  void ReleaseTileData() { tileData.reset(); }

  // Fields of the reader.
  const BCLConversionSettings* settings;
  const FlowCellInfo* flowCell;
  const bcl_pregenerated_data* pregenerated;
  bcl_stats_t* stats;
  int32_t lane = -2;
  std::string laneDir;  // "L%03d/" of lane
  std::vector<int32_t> demux_map;
  const quenta_header_table* quentaHeaders;
  std::unique_ptr<tile_data_t> tileData;
  std::vector<uint16_t> controlFlags;  // per cluster; bit 1 marks a control cluster; empty when none
  std::vector<uint8_t> filterFlags;    // per cluster of the current tile
  std::string readNamePrefix;
  std::string tileText;
  std::string tilePrefix;
  int32_t tileInt = -1;
  uint64_t numClusters = 0;
  uint64_t clustersDone = 0;
  workitems_queue* workItemsQueue;
  const std::vector<WorkItem>* workItems;
  std::vector<SegmentQueue*> segmentQueues;
  std::thread generateReadsThread;
  const cluster_positions* positions = nullptr;
  uint32_t watchdogId = 0;  // the read-generation thread's watchdog slot

  // Resolved once per flow cell and lane.
  std::vector<GroupLayout> groupLayouts;          // per settings group
  std::vector<const GroupLayout*> sampleLayouts;  // per sample of the current lane (0 = Undetermined)
  std::vector<int32_t> maxReadLength;             // per read: the longest length over all groups
  bool adaptersExist[2] = {false, false};         // some group has adapters for genomic read k

  // Error and stop state.
  mutable infra::Mutex errorMutex;
  std::exception_ptr firstError GUARDED_BY(errorMutex);
  std::atomic<bool> failed{false};
  std::atomic<bool> stopRequested{false};

  std::vector<ThreadScratch> threadScratch;  // by conversion thread of a pass
  // By conversion thread: the counts of the current tile's passes, merged
  // into stats after the tile.
  std::vector<bcl_stats_t> tileStats;

  // Gives bcl_reader_cbcl.cc file-local helpers access to the fields.
  friend struct BCLReaderCbclAccess;
};
