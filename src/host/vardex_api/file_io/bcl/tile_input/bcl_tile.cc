#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "infra/memory/buffer_pool.h"
#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"
#include "vardex_api/file_io/io_file_reader.h"
#include "vardex_api/range_for_thread.h"
#include "vardex_api/thread_pool.h"
#include "vardex_api/zlib_inflate.h"

// Messages name the loader's unit and the line of each check as fixed
// constants: moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_tile_preloader.cc";
}  // namespace

namespace {

// Decompression and expansion of a tile are spread over this many pool
// jobs, whatever the cycle count.
constexpr int kSlices = 16;
// Per cycle reader: 16 buffers of 256 KiB.
constexpr uint32_t kCycleBuffers = 16;
constexpr uint64_t kCycleBufferSize = 262144;

// Runs fn; an exception it raises is kept as the input side's error (by the
// tile's loader) and false is returned, so that the loading thread carries
// on as if the input were missing and the tile still reaches the queue.
template <typename Fn>
bool Guarded(TileLoadHost& host, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    host.KeepError(std::current_exception());
    return false;
  }
}

// The largest gzip stream that a valid compressor writes for raw bytes:
// deflate's stored-block overhead (5 bytes per 64 KiB) stays well below
// raw / 1000, and 4 KiB leaves room for the gzip header's optional fields.
// Larger inputs are corrupt and are not read at all.
uint64_t MaxGzipBytes(uint64_t raw) { return raw + raw / 1000 + 4096; }

}  // namespace

bcl_tile::bcl_tile(TileLoadHost& host, const FlowCellInfo* flowCellInfo, const BCLConversionSettings* settings,
                   const WorkItem& wi, int64_t order, const quenta_header_table* headers)
    : compressedInput(flowCellInfo->bclCompressed),
      strictMode(settings->strictMode),
      quentaHeaders(headers),
      flowCell(flowCellInfo),
      orderNum(order),
      workItem(wi),
      tileData(new tile_data_t),
      m_host(&host) {
  StartLoading(settings);
}

bcl_tile::bcl_tile(tile_data_t* data, int64_t order, const WorkItem& wi)
    : orderNum(order), workItem(wi), tileData(data) {}

bcl_tile::~bcl_tile() {
  for (size_t c = 0; c < readers.size(); ++c) {
    delete readers[c];
    delete queues[c];
    delete pools[c];
  }
  delete tileData;
}

const quenta_header_t* bcl_tile::Header(int32_t c) const {
  if (quentaHeaders == nullptr || static_cast<size_t>(c) >= quentaHeaders->size()) return nullptr;
  const auto& cycle = (*quentaHeaders)[static_cast<size_t>(c)];
  return static_cast<size_t>(workItem.top - 1) < cycle.size() ? cycle[static_cast<size_t>(workItem.top - 1)].first
                                                             : nullptr;
}

uint64_t bcl_tile::TileClustersFromHeader() const {
  const quenta_header_t* header = Header(0);
  if (header == nullptr) return UINT64_MAX;
  for (const tilerec_t& rec : header->tilerecs) {
    if (rec.tile_num == static_cast<uint32_t>(tileInt)) return rec.num_clusters;
  }
  return UINT64_MAX;
}

uint64_t bcl_tile::HeaderSize(int32_t c) const {
  return (*quentaHeaders)[static_cast<size_t>(c)][static_cast<size_t>(workItem.top - 1)].second;
}

int32_t LoadFilterFileFromWorkItem(const FlowCellInfo* flowCellInfo, const BCLConversionSettings* settings,
                                   const char* laneFolder, const char* tilePrefix, std::vector<uint8_t>& filterData) {
  filterData.clear();
  const std::string path = flowCellInfo->baseCallsDir + laneFolder + tilePrefix + "filter";
  return static_cast<int32_t>(LoadFilterFile(flowCellInfo->filterFileFormat, filterData, path, settings->strictMode));
}

void bcl_tile::LoadPositions() {
  const std::string laneFolder = bcl_lane_folder(workItem.lane);
  const std::string prefix = bcl_tile_prefix(workItem.lane, workItem.top, workItem.swath, workItem.tile, workItem.section);
  tile_data_t& d = *tileData;
  const BCLPositionFileFormat format = flowCell->positionFileFormat;
  if (format == SingleLocsPositionFileFormat) {
    // One positions file for every tile: it must list as many clusters as
    // the tile's filter file, otherwise the read names would index past it.
    const cluster_positions* slocs = m_host->SingleLocs();
    if (slocs != nullptr && slocs->size() == static_cast<size_t>(numClusters_F)) {
      d.iclocs = *slocs;
    } else if (slocs != nullptr && m_format == CbclBCLFileFormat && TileClustersFromHeader() == slocs->size()) {
      // The tile's CBCL header agrees with the positions: the filter file
      // is the one with the wrong number of clusters.
      log_tile_filter_mismatch(strictMode, flowCell->baseCallsDir + laneFolder + prefix + "filter");
      make_up_positions(static_cast<uint32_t>(numClusters_F), d.iclocs);
    } else {
      log_missing_positions_file(strictMode, "Positions file is corrupt", format, flowCell->intensitiesDir + "s.locs");
      make_up_positions(static_cast<uint32_t>(numClusters_F), d.iclocs);
    }
    if (m_format == CbclBCLFileFormat) {
      VARDEX_ASSERT_AT(kSourceUnit, 162, tileData->filterData.size() == tileData->iclocs.size());
      // Keep the positions of the clusters the filtered rows hold, by the
      // same bit the early filter keeps them.
      size_t kept = 0;
      for (size_t i = 0; i < d.iclocs.size(); ++i)
        if (d.filterData[i] & 1) d.iclocs[kept++] = d.iclocs[i];
      d.iclocs.resize(kept);
    }
  } else if (format == ClocsPerTilePositionFileFormat || format == LocsPerTilePositionFileFormat) {
    // An empty tile has no positions to read (its file may list none).
    if (numClusters_F > 0)
      read_position_data(format, flowCell, laneFolder.c_str(), prefix.c_str(), -1,
                         static_cast<uint32_t>(numClusters_F), d.iclocs, strictMode);
  }
}

void bcl_tile::StartLoading(const BCLConversionSettings* settings) {
  m_format = flowCell->bclFileFormat;
  const std::string laneFolder = bcl_lane_folder(workItem.lane);
  const std::string prefix = bcl_tile_prefix(workItem.lane, workItem.top, workItem.swath, workItem.tile, workItem.section);
  GenerateBCLFilePaths(flowCell->baseCallsDir, m_format, laneFolder.c_str(), prefix.c_str(), 1, flowCell->NumCycles(),
                       workItem.top, filePaths);
  const int32_t n = static_cast<int32_t>(filePaths.size());
  const bool cbcl = m_format == CbclBCLFileFormat;
  if (cbcl) tileInt = GenerateQuentaTileInt(workItem.lane, workItem.top, workItem.swath, workItem.section, workItem.tile);
  readers.assign(static_cast<size_t>(n), nullptr);
  queues.assign(static_cast<size_t>(n), nullptr);
  pools.assign(static_cast<size_t>(n), nullptr);
  tileData->missingCycles.assign(static_cast<size_t>(n), 0);
  if (cbcl && quentaHeaders != nullptr) numUnfilteredCycles = get_num_unfiltered_cycles(*quentaHeaders, workItem.top);
  if (m_host->RunFailed()) {
    // Nothing of a tile set up after the run failed is read: it is handed
    // on without data, like a tile whose filter is missing.
    m_host->TileLoaded(this);
    return;
  }
  if (m_format != AggregatedBgzfBCLFileFormat) {
    if (!Guarded(*m_host, [&] {
          numClusters_F =
              LoadFilterFileFromWorkItem(flowCell, settings, laneFolder.c_str(), prefix.c_str(), tileData->filterData);
        }))
      numClusters_F = -1;
    if (numClusters_F == -1) {
      m_host->TileLoaded(this);
      return;
    }
    numClustersPF = NumUnfilteredClusters(tileData->filterData);
  }
  if (!Guarded(*m_host, [&] { LoadPositions(); })) {
    tileData->iclocs.clear();
    make_up_positions(static_cast<uint32_t>(std::max(0, numClusters_F)), tileData->iclocs);
  }

  // Decide every cycle first, so that the rows can be sized from the input
  // actually read: a gzip stream may be a little longer than its content.
  const uint64_t F = static_cast<uint64_t>(numClusters_F);
  uint64_t rowSize = F + 24;
  std::vector<char> load(static_cast<size_t>(n), 0);
  const int32_t numIndexReads = flowCell->NumIndexReads();
  for (int32_t c = 0; c < n; ++c) {
    if (m_host->RunFailed()) break;  // the cycles left are not probed
    const std::string& path = filePaths[static_cast<size_t>(c)];
    const int cycle = c + 1;
    bool skip = false;
    if (settings->outputFormat == DemuxMapFormat)
      skip = numIndexReads == 0 ? cycle <= 8 : !flowCell->IsIndexCycle(cycle);
    else if (settings->outputFormat == CBCLSeqFormat)
      skip = cycle < settings->firstCycle || cycle > settings->lastCycle;
    if (skip) continue;
    if (cbcl && Header(c) == nullptr) continue;
    // A refused path (a pipe, a folder) is kept as the run's error; its
    // cycle is then left out like a missing file's.
    bool present = false;
    const bool probed = Guarded(*m_host, [&] { present = run_input_exists(path); });
    if (!present) {
      if (probed) (void)Guarded(*m_host, [&] { log_missing_bcl_file(strictMode, "Missing bcl file", m_format, path); });
      continue;
    }
    const uint64_t fileSize = infra::FileUtils::FileSize(path);
    uint64_t input = 0;
    const char* problem = nullptr;
    if (cbcl) {
      const tilerec_t* rec = find_tilerec(Header(c), static_cast<uint32_t>(tileInt));
      uint64_t begin = 0, end = 0;
      if (rec != nullptr && rec->compSize > 0) quenta_get_tile_byterange(Header(c), HeaderSize(c), rec->tile_num, &begin, &end);
      if (rec == nullptr)
        problem = "Missing bcl file";
      else if (rec->compSize == 0 || end > fileSize || rec->compSize > MaxGzipBytes((F + 1) / 2))
        problem = "Corrupt bcl file";
      input = rec != nullptr ? rec->compSize : 0;
    } else if (m_format == NonaggregatedUncompressedBCLFileFormat) {
      if (fileSize != F + 4) problem = "Missing or corrupt bcl file";
      input = fileSize;
    } else {
      if (fileSize == 0 || fileSize > MaxGzipBytes(F + 4)) problem = "Corrupt bcl file";
      input = fileSize;
    }
    if (problem != nullptr) {
      (void)Guarded(*m_host, [&] { log_missing_bcl_file(strictMode, problem, m_format, path); });
      continue;
    }
    load[static_cast<size_t>(c)] = 1;
    rowSize = std::max(rowSize, input);
  }
  m_rowSize = rowSize;
  tileData->cycleRows.resize(static_cast<int32_t>(rowSize), n);
  tileData->scratchRows.resize(static_cast<int32_t>(rowSize), n);
  tileData->rowBytes.assign(static_cast<size_t>(n), 0);
  // One count more than cycles, given back at the end of this function: a
  // reader that finishes early must not complete (and let a consumer free)
  // the tile while it is still being set up here.
  tileData->pendingOps.store(n + 1);
  for (int32_t c = 0; c < n; ++c) {
    if (load[static_cast<size_t>(c)] == 0 || m_host->RunFailed()) {
      MarkMissing(c);
      copy_op_done();
    } else {
      StartCycle(c, settings);
    }
  }
  copy_op_done();
}

void bcl_tile::StartCycle(int32_t c, const BCLConversionSettings* /*settings*/) {
  const std::string& path = filePaths[static_cast<size_t>(c)];
  BufferPool* pool = nullptr;
  try {
    pool = new BufferPool(kCycleBuffers, kCycleBufferSize);
  } catch (const std::bad_alloc&) {
    (void)Guarded(*m_host, [&] { IoFileReader::RaiseStartError(path, std::strerror(ENOMEM)); });
    MarkMissing(c);
    copy_op_done();
    return;
  }
  BufferQueue* queue = NewBufferQueueWithBufferPool(pool).release();
  pools[static_cast<size_t>(c)] = pool;
  queues[static_cast<size_t>(c)] = queue;
  uint8_t* dst = tileData->scratchRows.row(c);
  const uint64_t rowSize = m_rowSize;
  queue->SetBufferOutputFunction(
      [this, c, queue, dst, rowSize, data_copied = uint64_t(0), failed = false](uint8_t* buf, uint64_t bufSize,
                                                                               bool last, int64_t tag) mutable {
        if (tag != 0) {
          failed = true;  // the reader reports a failed read this way
          // A stream that failed for good (a download that gave up) fails
          // the run, not just this cycle.
          if (std::exception_ptr error = queue->StreamError()) m_host->KeepError(error);
        }
        if (!failed && data_copied + bufSize > rowSize) {
          clog_error("data_copied(%ld), bufSize(%ld), columns(%ld). Tile/cycle is %d/%d\n",
                     static_cast<long>(data_copied), static_cast<long>(bufSize), static_cast<long>(rowSize), tileInt,
                     c);
          failed = true;
        }
        if (!failed && bufSize > 0) {
          memcpy(dst + data_copied, buf, bufSize);
          data_copied += bufSize;
        }
        queue->ConsumerFreeBuffer(buf);
        if (!last) return;
        tileData->rowBytes[static_cast<size_t>(c)] = static_cast<int32_t>(data_copied);
        if (failed) {
          MarkMissing(c);
          (void)Guarded(*m_host, [&] {
            log_missing_bcl_file(strictMode, "Corrupt bcl file", m_format, filePaths[static_cast<size_t>(c)]);
          });
        }
        copy_op_done();  // may hand the tile on: nothing of it is touched after this
      },
      false);
  try {
    if (m_format == CbclBCLFileFormat)
      readers[static_cast<size_t>(c)] =
          newIoFileReaderOnQuentaTile(path, Header(c), HeaderSize(c), static_cast<uint32_t>(tileInt), queue, pool,
                                      &m_host->ReadPool());
    else
      readers[static_cast<size_t>(c)] = new IoFileReader(path, queue, pool, 0, 0, &m_host->ReadPool());
  } catch (const ReaderStartError&) {
    // Not a missing file: the run lacks memory or threads and fails.
    MarkMissing(c);
    m_host->KeepError(std::current_exception());
    copy_op_done();
  } catch (const VardexException&) {
    MarkMissing(c);
    (void)Guarded(*m_host, [&] { log_missing_bcl_file(strictMode, "Missing or corrupt bcl file", m_format, path); });
    copy_op_done();
  }
}

void bcl_tile::copy_op_done() {
  if (tileData->pendingOps.fetch_sub(1) != 1) return;
  const uint64_t n = filePaths.size();
  tileData->pendingOps.store(kSlices);
  for (int i = 0; i < kSlices; ++i) {
    uint64_t b, e;
    range_for_thread(n, kSlices, i, &b, &e);
    m_host->PreprocessPool().add([this, b, e] { PreprocessRows(static_cast<int32_t>(b), static_cast<int32_t>(e)); });
  }
}

void bcl_tile::PreprocessRows(int32_t first, int32_t last) {
  tile_data_t& d = *tileData;
  for (int32_t l = first; l < last; ++l) {
    // A strict-mode stop on this cycle becomes the input side's error; the
    // cycle then reads as no-calls so that the tile still completes.
    if (!Guarded(*m_host, [&] { PreprocessRow(l); })) {
      d.missingCycles[static_cast<size_t>(l)] = 1;
      if (m_rowSize > 0) {
        memset(d.cycleRows.row(l), 0, m_rowSize);
        memset(d.scratchRows.row(l), 0, m_rowSize);
      }
      d.rowBytes[static_cast<size_t>(l)] = 0;
    }
  }
  if (d.pendingOps.fetch_sub(1) == 1) Complete();
}

void bcl_tile::PreprocessRow(int32_t l) {
  tile_data_t& d = *tileData;
  const bool cbcl = m_format == CbclBCLFileFormat;
  {
    uint8_t* result = d.cycleRows.row(l);
    uint8_t* scratch = d.scratchRows.row(l);
    int32_t& missing = d.missingCycles[static_cast<size_t>(l)];
    uint64_t len = static_cast<uint64_t>(d.rowBytes[static_cast<size_t>(l)]);
    const std::string& path = filePaths[static_cast<size_t>(l)];
    if (missing == 0 && compressedInput) {
      const std::string name = cbcl ? path + "-" + std::to_string(tileInt) : path;
      uint64_t outBytes = 0;
      if (zlib_inflate_inthread_inline(scratch, scratch + len, result, result + m_rowSize, outBytes, name, nullptr,
                                       false) != 0 &&
          !(cbcl && InflateShortBlock(l, scratch, len, result, outBytes))) {
        missing = 1;
        log_missing_bcl_file(strictMode, "Corrupt bcl file", m_format, path);
      }
      len = outBytes;
    }
    if (missing == 0 && !cbcl) {
      // The file's own cluster count must agree with the filter file.
      const uint8_t* bcl = compressedInput ? result : scratch;
      uint32_t count = 0;
      if (len >= 4) memcpy(&count, bcl, 4);
      if (len != static_cast<uint64_t>(numClusters_F) + 4 || count != static_cast<uint32_t>(numClusters_F)) {
        missing = 1;
        log_missing_bcl_file(strictMode, compressedInput ? "Corrupt bcl file" : "Missing or corrupt bcl file", m_format,
                             path);
      }
    }
    if (missing == 0 && cbcl) {
      uint8_t qvals[4];
      quenta_get_4qvals(Header(l), qvals);
      const bool unfiltered = l < numUnfilteredCycles;
      const size_t expected = static_cast<size_t>(unfiltered ? numClusters_F : numClustersPF);
      uint8_t* end = nullptr;
      if (cbcl_nibble_expansion_onebuffer(qvals, expected, scratch, scratch + m_rowSize, result, len, workItem.lane,
                                          workItem.top, tileInt, l + 1, strictMode, &end) != 0) {
        missing = 1;
      } else {
        len = static_cast<uint64_t>(end - scratch);
        if (unfiltered) {
          // In place: the row stays where Complete() expects it, no copy back.
          if (cbcl_earlyfilter_onebuffer(d.filterData, scratch, scratch + m_rowSize, scratch, len, workItem.lane,
                                         workItem.top, tileInt, l + 1, strictMode, &end) != 0) {
            missing = 1;
          } else {
            len = static_cast<uint64_t>(end - scratch);
          }
        }
      }
    }
    if (missing != 0) {
      if (m_rowSize > 0) {
        memset(result, 0, m_rowSize);
        memset(scratch, 0, m_rowSize);
      }
      len = 0;
    }
    d.rowBytes[static_cast<size_t>(l)] = static_cast<int32_t>(len);
  }
}

bool bcl_tile::InflateShortBlock(int32_t c, const uint8_t* in, uint64_t len, uint8_t* out, uint64_t& outBytes) const {
  const tilerec_t* rec = find_tilerec(Header(c), static_cast<uint32_t>(tileInt));
  return rec != nullptr &&
         quenta_inflate_short_block(in, in + len, out, out + m_rowSize, rec->uncompSize, outBytes) == 0;
}

void bcl_tile::Complete() {
  if (!compressedInput || m_format == CbclBCLFileFormat) tileData->cycleRows.swap(tileData->scratchRows);
  // The scratch rows served the loading only: they go back to the heap now,
  // for the next tile's loading, instead of waiting with the tile in the
  // queue and through its conversion.
  tileData->scratchRows.resize(0, 0);
  m_host->TileLoaded(this);
}

WorkItem bcltile_workitem(const bcl_tile* tile) { return tile->workItem; }

int64_t bcltile_orderint(const bcl_tile* tile) { return tile->orderNum; }

tile_data_t* bcltile_deinit(bcl_tile* tile) {
  tile_data_t* data = tile->tileData;
  tile->tileData = nullptr;
  delete tile;
  return data;
}

void bcltile_discard(tile_queue_element element) {
  if (element.first != nullptr) delete bcltile_deinit(element.first);
}
