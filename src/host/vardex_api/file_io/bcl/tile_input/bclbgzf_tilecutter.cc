/*
 * Reads the per-lane block-gzip layout. It checks a lane's filter flags against its tile index,
 * opens one reader and one inflate job per cycle file, and runs the thread that cuts each work
 * item's clusters out of the inflated cycle streams. fas_init joins each cycle's reader queue to
 * an inflated queue fed by the shared inflate threads. The cutter consumes only the last queue of
 * each cycle and holds one buffer per cycle at a time, so its lane offset advances from tile to
 * tile in work-item order. fas_deinit drains or interrupts the inflate pool, then frees the queues
 * and readers.
 */
#include "vardex_api/file_io/bcl/tile_input/bclbgzf_tilecutter.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "infra/debug/watchdog.h"
#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"
#include "vardex_api/file_io/io_file_reader.h"
#include "vardex_api/generic_queue.h"
#include "vardex_api/progress_meter.h"
#include "vardex_api/zlib_inflate.h"
#include "infra/util/thread_utils.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bclbgzf_tilecutter.cc";
}  // namespace

namespace {

// Each cycle stream: 16 buffers of 256 KiB before and after inflation.
constexpr uint32_t kStreamBuffers = 16;
// 262144 bytes is 256 KiB; an inflated cycle stream holds one byte per cluster, so one buffer
// carries at most this many clusters of one cycle.
constexpr uint64_t kStreamBufferSize = 262144;

}  // namespace

// The filter is loaded before the tile index so that its cluster count can be set against the sum
// of the index's per-tile counts. For example, 1000 flags against tiles listing 600 and 300
// clusters gives 900, a mismatch, and the lane is skipped with a report.
int load_bclbgzf_metadata_files(int32_t lane, const FlowCellInfo* fc, const BCLConversionSettings* settings,
                                std::vector<uint8_t>& filter, cluster_positions& positions) {
  // Other layouts have no per-lane filter or index here, so nothing is loaded and the lane is
  // kept.
  if (fc->bclFileFormat != AggregatedBgzfBCLFileFormat) return 0;
  const std::string laneFolder = bcl_lane_folder(lane);
  filter.clear();
  std::string path;
  ProduceFilterFilePath_Fendra(fc->baseCallsDir, lane, path);
  const uint32_t count = LoadFilterFile(fc->filterFileFormat, filter, path, settings->strictMode);
  // A failed filter load skips the lane without a further message from this function.
  if (count == kFilterLoadFailed) return 1;
  if (count == 0) {
    clog_warning("No clusters in lane %d: skipping lane\n", lane);
    return 1;
  }
  const std::string filterPath = path;
  // path is reused for the .bci path; filterPath keeps the filter's path for the mismatch message.
  ProducerLaneBCIFilePath_Fendra(fc->baseCallsDir, lane, path);
  if (run_input_exists(path)) {
    // A filter file that is short but whole (its count says so) only shows
    // against the tile index; found later, it would be blamed on the
    // positions file.
    std::vector<bci_element_t> tiles;
    // A nonzero LoadBCIFile result means the load failed. An index that fails to load, or that
    // lists no tiles, is not compared here, and the lane still goes on.
    if (!LoadBCIFile(settings->strictMode, tiles, path, 0) && !tiles.empty()) {
      uint64_t listed = 0;
      for (const bci_element_t& t : tiles) listed += t.numClusters;
      if (listed != count) {
        log_lane_filter_bci_mismatch(settings->strictMode, fc->filterFileFormat, filterPath, count, path, listed);
        return 1;
      }
    }
    // Per-lane locs positions are read here with the filter's count; every other position layout
    // is read by the cutter thread itself.
    if (fc->positionFileFormat == LocsPerLanePositionFileFormat) {
      positions.clear();
      read_position_data(LocsPerLanePositionFileFormat, fc, laneFolder.c_str(), nullptr, lane, count,
                         positions, settings->strictMode);
    }
    return 0;
  }
  // Without a bci file the lane's tiles are unknown: strict mode ends in an assertion, and
  // otherwise the lane is skipped.
  if (settings->strictMode) {
    clog_error("Missing bci file '%s': aborting (strict mode enabled)\n", path.c_str());
    VARDEX_ASSERT_AT(kSourceUnit, 71, false);
  }
  clog_warning("Missing bci file '%s': skipping lane %d\n", path.c_str(), lane);
  return 1;
}

// Each cycle ends with either {reader queue, inflated queue} or a single null entry when it has no
// reader; the cutter reads a null entry as no-calls. The caller owns the returned streamer until
// fas_deinit.
file_array_streamer* fas_init(const std::vector<std::string>& paths, const FlowCellInfo* fc,
                              const BCLConversionSettings* settings) {
  auto* fas = new file_array_streamer;
  fas->paths = paths;
  fas->flowCell = fc;
  fas->settings = settings;
  const size_t n = paths.size();
  fas->asios.assign(n, nullptr);
  fas->queues.resize(n);
  fas->inflatePool = zlib_sharedthreads_inflate_init();
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = paths[i];
    if (run_input_exists(path)) {
      try {
        fas->asios[i] = new IoFileReader(path, kStreamBuffers, kStreamBufferSize);
      } catch (const ReaderStartError&) {
        // Not a missing file: the run lacks memory or threads and fails.
        for (IoFileReader* started : fas->asios) {
          // Every reader started so far is stopped before it is deleted, so that no reader thread
          // outlives the failed set-up.
          if (started != nullptr) started->Exit();
          delete started;
        }
        zlib_sharedthreads_interrupt(fas->inflatePool);
        zlib_sharedthreads_deinit(fas->inflatePool);
        delete fas;
        throw;
      } catch (const VardexException&) {
        // Any other open failure counts as a missing cycle: its reader stays null.
        fas->asios[i] = nullptr;
      }
    }
    // Missing cycles are reported under the missing-file policy for every layout except CBCL.
    if (fas->asios[i] == nullptr && fc->bclFileFormat != CbclBCLFileFormat)
      log_missing_bcl_file(settings->strictMode, "Missing bcl file", fc->bclFileFormat, path);
  }
  for (size_t i = 0; i < n; ++i) {
    // A cycle without a reader gets a one-entry list holding null and no inflate job.
    BufferQueue* in = fas->asios[i] ? fas->asios[i]->GetBufferQueue() : nullptr;
    fas->queues[i].push_back(in);
    if (in == nullptr) continue;
    in->add_to_global_instrumentation_as(0, 0, 0, "pre-decomp", static_cast<int>(i));
    BufferQueue* out = NewBufferQueueWithBufferPool(kStreamBuffers, kStreamBufferSize).release();
    out->add_to_global_instrumentation_as(0, 0, 1, "post-decomp", static_cast<int>(i));
    zlib_sharedthreads_addjob(fas->inflatePool, *in, *out, paths[i]);
    fas->queues[i].push_back(out);
  }
  // A setting of zero or less falls back to the hardware thread count, with at least 1; for
  // example, 0 with 8 hardware threads gives 8 inflate threads.
  const int threads = settings->numDecompressionThreads > 0 ? settings->numDecompressionThreads
                                                            : std::max(1, settings->numHwThreads);
  // A failed inflate reaches the cutter as a tagged buffer, which reports it
  // on the cutter's thread (an error in strict mode) rather than on an
  // inflate thread, where nothing could catch it.
  zlib_sharedthreads_startjobs(fas->inflatePool, threads, false);
  return fas;
}

std::vector<IoFileReader*>& fas_get_asios(file_array_streamer* fas) { return fas->asios; }

std::vector<std::vector<BufferQueue*>>& fas_get_queues(file_array_streamer* fas) { return fas->queues; }

void fas_deinit(file_array_streamer* fas, int32_t interrupt) {
  // On this layout, a first-tile-only run is handled like an interrupt.
  const bool interrupted =
      interrupt != 0 || (fas->flowCell->bclFileFormat == AggregatedBgzfBCLFileFormat && fas->settings->firstTileOnly);
  if (interrupted) zlib_sharedthreads_interrupt(fas->inflatePool);
  // The pool is shut down before any queue is deleted, because its jobs write into the inflated
  // queues.
  zlib_sharedthreads_deinit(fas->inflatePool);
  fas->inflatePool = nullptr;
  for (size_t i = 0; i < fas->queues.size(); ++i) {
    std::vector<BufferQueue*>& list = fas->queues[i];
    // Cycles that never got a reader own nothing to free.
    if (list.size() < 2) continue;
    BufferQueue* out = list.back();
    // Without an interrupt, each inflated queue is freed only after the cutter has finished
    // consuming it.
    if (!interrupted) out->WaitUntilConsumerFinished();
    if (interrupted) {
      out->exit();
      fas->asios[i]->Exit();
    }
    // The reader's own queue (the first entry) belongs to the reader.
    for (size_t q = 1; q < list.size(); ++q) delete list[q];
    delete fas->asios[i];
    fas->asios[i] = nullptr;
  }
  delete fas;
}

bcl_tile* new_bcltile_for_tilecutter(tile_data_t* data, int64_t orderNum, const WorkItem& wi) {
  return new bcl_tile(data, orderNum, wi);
}

namespace {

// The cutter's view of the lane's cycle streams: one current buffer per
// cycle (the same stretch of the lane in every cycle).
class TileCutter {
 public:
  TileCutter(std::vector<std::vector<BufferQueue*>>& queues, std::vector<IoFileReader*>& readers,
             const BCLConversionSettings* settings)
      : m_queues(queues), m_readers(readers), m_strict(settings->strictMode), m_n(queues.size()),
        m_buffers(m_n, nullptr), m_corrupt(m_n, 0) {}

  // Any buffer set still held when the cutter is destroyed, for example after an assertion in
  // mid-tile, goes back to its queues.
  ~TileCutter() { free_buffers_array(); }

  // Fills the tile's rows from the streams.
  void Cut(const WorkItem& wi, int tileInt, tile_data_t& d) {
    // Negative counts become 0. A tile can span several buffer sets, and a set can span tiles:
    // with k = 300 and 200 clusters left in the held set, the first pass copies 200 and frees the
    // set; the next pass fetches a new set and copies the remaining 100 from its start.
    const uint64_t k = static_cast<uint64_t>(std::max(0, wi.numClusters));
    // Cycles already known to be unusable are marked here, because FetchSet marks them only when a
    // new set is fetched.
    for (size_t i = 0; i < m_n; ++i) d.missingCycles[i] = Unusable(i) ? 1 : 0;
    uint64_t filled = 0;
    WatchDog& wd = WatchDog::Instance();
    while (filled < k) {
      // A check-in per set lets a tile spanning many buffers still report progress.
      if (m_watchdogId != 0) wd.Checkin(m_watchdogId);
      if (!m_held) FetchSet(wi, tileInt, d, k - filled);
      const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(numClustersInBuffers), k - filled);
      if (take > 0) {
        for (size_t i = 0; i < m_n; ++i) {
          // Every cycle's row is filled from the same offset in its own buffer; unusable cycles
          // copy from m_zeros, which gives no-call bytes.
          memcpy(d.scratchRows.row(static_cast<int32_t>(i)) + filled, Buffer(i) + m_setOffset, take);
          d.rowBytes[i] = static_cast<int32_t>(k);
        }
        m_setOffset += take;
        filled += take;
        // The lane offset carries across tiles: it indexes the filter flags and positions of the
        // next tile.
        m_laneOffset += take;
      }
      m_firstSet = false;
      // A partly used set stays held for the next tile; a fully used set goes back to the queues,
      // and the next pass fetches a new one.
      if (take < static_cast<uint64_t>(numClustersInBuffers)) {
        numClustersInBuffers -= static_cast<int64_t>(take);
      } else {
        free_buffers_array();
      }
    }
  }

  uint64_t laneOffset() const { return m_laneOffset; }
  uint32_t m_watchdogId = 0;

 private:
  // A cycle is unusable once it is marked corrupt or when it never got a reader, so that its list
  // holds only null.
  bool Unusable(size_t i) const { return m_corrupt[i] != 0 || m_queues[i].empty() || m_queues[i].back() == nullptr; }

  const uint8_t* Buffer(size_t i) const { return m_buffers[i] ? m_buffers[i] : m_zeros.data(); }

  // Takes one filled buffer from every usable cycle. All buffers in a set must have the same
  // length, because every cycle covers the same clusters of the lane; the first usable cycle sets
  // the reference length and the finished flag.
  void FetchSet(const WorkItem& wi, int tileInt, tile_data_t& d, uint64_t stillNeeded) {
    if (m_n == 0)
      vardex_assert_fail_(kSourceUnit, 199, "numClustersInBuffers != -1", "All input streams are corrupt");
    numClustersInBuffers = -1;
    bool finishedReading = false;
    for (size_t i = 0; i < m_n; ++i) {
      m_buffers[i] = nullptr;
      if (Unusable(i)) {
        d.missingCycles[i] = 1;
        continue;
      }
      BufferQueue* q = m_queues[i].back();
      uint8_t* b = nullptr;
      uint8_t* e = nullptr;
      int64_t tag = 0;
      // A null buffer means the cycle's stream has no more data.
      const bool finishedReading_local = q->ConsumerGetFilledBuffer(&b, &e, &tag);
      if (b == nullptr) {
        // The cycle ended before the tiles it must fill: never a silent
        // loss, the rest of the lane reads as no-calls for this cycle.
        clog_error("Lane %d, tile %d, cycle %d: base calls end before the last cluster of the tile\n", wi.lane,
                   tileInt, static_cast<int>(i) + 1);
        if (m_strict) {
          clog_error("Aborting due to corrupt input in strict mode\n");
          VARDEX_ASSERT_AT(kSourceUnit, 220, false);
        }
        // The cycle is marked corrupt so that later sets skip it; m_endedEarly allows the case
        // below where every stream has ended.
        m_corrupt[i] = 1;
        m_endedEarly = true;
        d.missingCycles[i] = 1;
        continue;
      }
      // A nonzero tag marks a buffer whose inflation failed; the buffer is returned and the
      // cycle's reader is stopped.
      if (tag != 0) {
        q->ConsumerFreeBuffer(b);
        if (m_readers[i] != nullptr) m_readers[i]->Exit();
        // A download that gave up is an error of the run, not a corrupt cycle.
        if (std::exception_ptr error = q->StreamError()) std::rethrow_exception(error);
        m_corrupt[i] = 1;
        clog_warning("Lane %d, cycle %d is corrupted\n", wi.lane, static_cast<int>(i) + 1);
        if (m_strict) {
          clog_error("Aborting due to corrupt input in strict mode\n");
          VARDEX_ASSERT_AT(kSourceUnit, 234, false);
        }
        d.missingCycles[i] = 1;
        continue;
      }
      m_buffers[i] = b;
      const int64_t len = e - b;
      if (numClustersInBuffers == -1) {
        numClustersInBuffers = len;
        finishedReading = finishedReading_local;
        m_refCycle = static_cast<int>(i);
      } else if (len != numClustersInBuffers) {
        clog_error("bufferEnd - buffers[i] != numClustersInBuffers: input BCL file truncated?\n");
        clog_error("  num clusters in buffer was %ld at cycle %d (was %ld up to then)\n", static_cast<long>(len),
                   static_cast<int>(i), static_cast<long>(numClustersInBuffers));
        clog_error("  finished: %s, finished_local: %s\n", finishedReading ? "true" : "false",
                   finishedReading_local ? "true" : "false");
        VARDEX_ASSERT_AT(kSourceUnit, 251, false);
      } else {
        VARDEX_ASSERT_AT(kSourceUnit, 253, finishedReading == finishedReading_local,
                         "finishedReading != finishedReading_local\n");
      }
    }
    m_held = true;
    m_setOffset = 0;
    // No cycle gave a buffer. This is allowed only after some cycle ended early; the rest of the
    // tile then comes from a zero buffer of stillNeeded bytes, so 150 clusters still needed become
    // 150 no-call bytes.
    if (numClustersInBuffers == -1) {
      if (!m_endedEarly)
        vardex_assert_fail_(kSourceUnit, 260, "numClustersInBuffers != -1", "All input streams are corrupt");
      // Every stream has ended: the tile's remaining clusters are no-calls.
      numClustersInBuffers = static_cast<int64_t>(stillNeeded);
      m_zeros.assign(stillNeeded, 0);
      return;
    }
    // The zero buffer matches the set's length, so no-call rows can be copied from any offset
    // within the set.
    m_zeros.assign(static_cast<size_t>(numClustersInBuffers), 0);
    // The lane's first set begins with each cycle file's 4-byte cluster count, which is skipped: a
    // first buffer of 65540 bytes gives 65536 clusters read from offset 4.
    if (m_firstSet) {
      VARDEX_ASSERT_AT(kSourceUnit, 268, numClustersInBuffers > 4);
      numClustersInBuffers -= 4;
      m_setOffset = 4;
    }
  }

  // Gives the held set back: real buffers to their queues.
  void free_buffers_array() {
    for (size_t i = 0; i < m_n; ++i) {
      if (m_buffers[i] != nullptr) m_queues[i].back()->ConsumerFreeBuffer(m_buffers[i]);
      m_buffers[i] = nullptr;
    }
    m_held = false;
  }

  std::vector<std::vector<BufferQueue*>>& m_queues;
  std::vector<IoFileReader*>& m_readers;
  const bool m_strict;
  const size_t m_n;
  std::vector<uint8_t*> m_buffers;
  std::vector<char> m_corrupt;
  std::vector<uint8_t> m_zeros;  // the no-call buffer of missing and corrupt cycles
  // Clusters left in the held set from m_setOffset on; it stays -1 while FetchSet has found no
  // usable cycle.
  int64_t numClustersInBuffers = -1;
  uint64_t m_setOffset = 0;
  uint64_t m_laneOffset = 0;
  int m_refCycle = -1;
  // Stays true until the first pass of Cut ends, so only the lane's very first set skips the 4
  // header bytes.
  bool m_firstSet = true;
  bool m_held = false;
  bool m_endedEarly = false;
};

}  // namespace

// Consumes work items until the lane marker -2 arrives. Each tile's data is built from the lane's
// filter, its positions and the cycle streams. Because this one thread both cuts and pushes, tiles
// enter the queue in work-item order with their order numbers, and the closing element follows the
// last tile.
void bclbgzf_tilecutter_thread(std::vector<std::vector<BufferQueue*>>& queues, cluster_positions& positions,
                               std::vector<uint8_t>& filter, workitems_queue* wiq, std::vector<IoFileReader*>& readers,
                               const FlowCellInfo* fc, const BCLConversionSettings* settings) {
  GenericQueue<void*> limiter(1);
  WatchDog& wd = WatchDog::Instance();
  infra::set_thread_name("rf-cut");
  const uint32_t wdId = wd.Register("bclbgzf_tilecutter_thread", static_cast<uint64_t>(pthread_self()), true);
  // Position layouts other than per-lane locs are read once here, not per lane.
  if (fc->positionFileFormat != LocsPerLanePositionFileFormat) {
    positions.clear();
    read_position_data(fc->positionFileFormat, fc, nullptr, nullptr, -1, 0, positions, settings->strictMode);
  }
  // Aggregated bgzf input with single s.locs positions gives every tile its positions from index
  // 0; other layouts take them from the lane offset.
  const bool sharedPositions = fc->bclFileFormat == AggregatedBgzfBCLFileFormat &&
                               fc->positionFileFormat == SingleLocsPositionFileFormat;
  const int32_t n = static_cast<int32_t>(queues.size());
  {
    TileCutter cutter(queues, readers, settings);
    cutter.m_watchdogId = wdId;
    for (;;) {
      WorkItem wi;
      const int64_t order = wiq_consume_next(wiq, &wi);
      if (wi.lane == -2) break;
      limiter.push(nullptr, false);
      const int32_t k = std::max(0, wi.numClusters);
      const int tileInt = workitem_to_tileint(wi, fc->fiveDigitTiles);
      const uint64_t offset = cutter.laneOffset();
      // The tile index must agree with the lane's filter file: reading
      // flags past its end would invent pass-filter decisions.
      if (offset + static_cast<uint64_t>(k) > filter.size()) {
        clog_error("Lane %d, tile %d: the bci file lists more clusters (%lu) than the lane's filter file (%lu)\n",
                   wi.lane, tileInt, static_cast<unsigned long>(offset + static_cast<uint64_t>(k)),
                   static_cast<unsigned long>(filter.size()));
        VARDEX_ASSERT_AT(kSourceUnit, 330, false);
      }
      // Held by the cutter until pushed, so a failed cut frees it.
      std::unique_ptr<tile_data_t> d(new tile_data_t);
      // Both matrices hold one row of k bytes per cycle. Cut fills scratchRows, and the swap below
      // makes them the tile's cycle rows.
      d->cycleRows.resize(k, n);
      d->scratchRows.resize(k, n);
      d->rowBytes.assign(static_cast<size_t>(n), 0);
      d->missingCycles.assign(static_cast<size_t>(n), 0);
      d->filterData.assign(filter.begin() + static_cast<std::ptrdiff_t>(offset),
                           filter.begin() + static_cast<std::ptrdiff_t>(offset + static_cast<uint64_t>(k)));
      const uint64_t from = sharedPositions ? 0 : offset;
      // A position list too short for this tile gets made-up positions instead of reading past its
      // end.
      if (from + static_cast<uint64_t>(k) <= positions.size())
        d->iclocs.assign(positions.begin() + static_cast<std::ptrdiff_t>(from),
                         positions.begin() + static_cast<std::ptrdiff_t>(from + static_cast<uint64_t>(k)));
      else
        make_up_positions(static_cast<uint32_t>(k), d->iclocs);  // the position file was reported already
      cutter.Cut(wi, tileInt, *d);
      d->cycleRows.swap(d->scratchRows);
      d->scratchRows.resize(0, 0);  // only the cut used them
      // The tile takes the data out of the unique_ptr, so from here the tile holds it.
      tileQueue->push({new_bcltile_for_tilecutter(d.release(), order, wi), order}, false);
      (void)limiter.pop();
      ProgressMeter::Instance().incrementBcl();
      wd.Checkin(wdId);
    }
  }
  wd.Deregister(wdId);
  tileQueue->push({nullptr, -1}, true);
}
