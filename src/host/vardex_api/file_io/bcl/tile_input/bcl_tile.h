// bcl_tile and tile_data_t: one loaded tile of a lane.
//
// tile_data_t holds the result: one row of base-call bytes per cycle in
// cycleRows (scratchRows has the same shape and serves the loading), the
// valid byte count and a missing flag per cycle, the cluster positions and
// the pass-filter flags. A missing cycle's row is all zero bytes (no-calls).
//
// What a row holds depends on the layout: uncompressed and gzip BCL, the
// file's 4-byte cluster count and then one byte per cluster; CBCL, one byte
// per passing cluster; block-gzip (tile cutter), one byte per cluster.
//
// bcl_tile is the loading record: work item, order number and, while it
// loads, one reader, queue and pool per cycle. The tile loader (or the
// block-gzip tile cutter) creates it; a loading tile reaches its loader only
// through the narrow TileLoadHost below, and the loader pushes it into the
// tile queue once it is loaded; the
// consumer pops it and calls bcltile_deinit, which frees the record and
// hands the tile data over to the consumer. Rows, counts and flags of
// different cycles are written by different threads without a lock; the
// atomic pendingOps decides which thread runs the next step.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/tile_input/rect_vector.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

class IoFileReader;
class BufferQueue;
class ThreadPool;
class bcl_tile;
class BufferPool;
struct stream_dealer_group;
struct FlowCellInfo;
struct BCLConversionSettings;

struct tile_data_t {
  rect_vector cycleRows;
  rect_vector scratchRows;
  std::vector<int32_t> rowBytes;
  std::atomic<int32_t> pendingOps{0};
  cluster_positions iclocs;
  std::vector<uint8_t> filterData;
  std::vector<int32_t> missingCycles;
};

// What a loading tile needs of the loader that started it (the tile
// preloader implements it): the pool that reads the tile's local cycle
// files (one job per file; the output function that copies each buffer into
// the tile's row never waits, as pooled reading requires), the pool that
// runs the tile's preprocessing slices, the run's single positions list (null when the run has none), where
// the loaded tile goes, and where an error of a loading thread is kept (the
// first one wins). Called from the tile's loading threads; the loader
// outlives every tile it started.
class TileLoadHost {
 public:
  [[nodiscard]] virtual ThreadPool& ReadPool() = 0;
  [[nodiscard]] virtual ThreadPool& PreprocessPool() = 0;
  [[nodiscard]] virtual const cluster_positions* SingleLocs() const = 0;
  virtual void TileLoaded(bcl_tile* tile) = 0;
  virtual void KeepError(std::exception_ptr error) = 0;
  // True once an error was kept: the run has failed, and a tile starts no
  // further reads (a remote input that went away would be probed, with its
  // retry pauses, for every file left).
  [[nodiscard]] virtual bool RunFailed() const = 0;

 protected:
  ~TileLoadHost() = default;
};

class bcl_tile {
 public:
  // Builds the tile of a work item and starts its loading for `host`.
  bcl_tile(TileLoadHost& host, const FlowCellInfo* fc, const BCLConversionSettings* settings, const WorkItem& wi,
           int64_t orderNum, const quenta_header_table* headers);
  // A tile whose data are already complete (block-gzip tile cutter).
  bcl_tile(tile_data_t* data, int64_t orderNum, const WorkItem& wi);
  ~bcl_tile();
  bcl_tile(const bcl_tile&) = delete;
  bcl_tile& operator=(const bcl_tile&) = delete;

  // One call per cycle (loaded, skipped or missing); the last one starts
  // the 16 preprocessing slices.
  void copy_op_done();
  // Inflates, expands and filters cycles [first, last); the last slice to
  // finish completes the tile.
  void PreprocessRows(int32_t first, int32_t last);

  std::vector<std::string> filePaths;
  std::vector<IoFileReader*> readers;
  stream_dealer_group* streamGroup = nullptr;
  std::vector<BufferQueue*> queues;
  std::vector<BufferPool*> pools;
  bool compressedInput = false;
  bool strictMode = false;
  const quenta_header_table* quentaHeaders = nullptr;
  const FlowCellInfo* flowCell = nullptr;
  int32_t numClusters_F = -1;
  int32_t numClustersPF = -1;
  int32_t tileInt = -1;
  int32_t numUnfilteredCycles = 0;
  int64_t orderNum = -1;
  WorkItem workItem;
  tile_data_t* tileData = nullptr;

 private:
  void StartLoading(const BCLConversionSettings* settings);
  void LoadPositions();
  void StartCycle(int32_t c, const BCLConversionSettings* settings);
  void MarkMissing(int32_t c) { tileData->missingCycles[static_cast<size_t>(c)] = 1; }
  void PreprocessRow(int32_t cycleIndex);
  void Complete();
  const quenta_header_t* Header(int32_t c) const;
  uint64_t HeaderSize(int32_t c) const;
  // The tile's cluster count in its first CBCL header; UINT64_MAX when the
  // header or the tile's record is missing.
  [[nodiscard]] uint64_t TileClustersFromHeader() const;
  // The CBCL block of cycle c whose recorded size cuts its gzip trailer
  // short (quenta_inflate_short_block); true when it inflated into out.
  [[nodiscard]] bool InflateShortBlock(int32_t c, const uint8_t* in, uint64_t len, uint8_t* out,
                                       uint64_t& outBytes) const;

  uint64_t m_rowSize = 0;
  BCLFileFormat m_format = NonaggregatedUncompressedBCLFileFormat;
  TileLoadHost* m_host = nullptr;  // null for a tile cut from block-gzip input
};

// The pair that travels through the tile queue; (null, -1) closes it.
using tile_queue_element = std::pair<bcl_tile*, int64_t>;

// Work item and order number of a tile.
[[nodiscard]] WorkItem bcltile_workitem(const bcl_tile* tile);
[[nodiscard]] int64_t bcltile_orderint(const bcl_tile* tile);
// Frees the tile record (readers, queues, pools) and returns its data,
// which then belong to the caller.
[[nodiscard]] tile_data_t* bcltile_deinit(bcl_tile* tile);
// Frees a tile together with its data (the tile queue's discard function).
void bcltile_discard(tile_queue_element element);

// The tile's filter file into filterData: its cluster count, or -1.
[[nodiscard]] int32_t LoadFilterFileFromWorkItem(const FlowCellInfo* fc, const BCLConversionSettings* settings,
                                                 const char* laneFolder, const char* tilePrefix,
                                                 std::vector<uint8_t>& filterData);
