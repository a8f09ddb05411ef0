/*
 * Runs the tile-by-tile conversion behind BCLReader: the constructor resolves each settings
 * group's read windows and adapters once, and GenerateReads then pops loaded tiles, calls
 * NewLaneWork when the lane changes and NewTileWork for every tile, and converts each tile through
 * ConvertTile. ConvertTile splits the tile into passes and RunPass splits each pass over threads
 * that call ConvertRange, then queues the per-read segments or writes the demultiplexing map.
 * clustersDone is the state the passes share: RunPass reads it to turn thread ranges into tile
 * cluster numbers and ConvertTile advances it after each pass. Every failure is kept through
 * KeepError, and the loop's cleanup finishes the segment queues and, after an error or stop
 * request, drains the tile queue.
 */
#include "vardex_api/file_io/bcl/reader/bcl_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "infra/debug/watchdog.h"
#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader_errors.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"
#include "vardex_api/progress_meter.h"
#include "vardex_api/range_for_thread.h"
#include "infra/util/thread_utils.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_reader.cc";
}  // namespace

using bcl_reader_internal::fail;

BCLReader::BCLReader(const BCLConversionSettings* settings_, const FlowCellInfo* flowCell_,
                     const bcl_pregenerated_data* pregenerated_, workitems_queue* workItemsQueue_,
                     const std::vector<WorkItem>* workItems_, bcl_stats_t* stats_,
                     const std::vector<SegmentQueue*>& segmentQueues_, const quenta_header_table* quentaHeaders_)
    : settings(settings_),
      flowCell(flowCell_),
      pregenerated(pregenerated_),
      stats(stats_),
      quentaHeaders(quentaHeaders_),
      workItemsQueue(workItemsQueue_),
      workItems(workItems_),
      segmentQueues(segmentQueues_) {
  // A short list means no output for the reads it does not reach.
  segmentQueues.resize(flowCell->readInfos.size(), nullptr);
  // Runs last, after the initializer list has set settings and flowCell, which it reads;
  // sampleLayouts later points into groupLayouts, so the layouts must not be rebuilt afterwards.
  BuildGroupLayouts();
}

BCLReader::~BCLReader() {
  // A joinable std::thread destroyed without a join calls std::terminate, and the thread still
  // uses this object's fields.
  if (generateReadsThread.joinable()) generateReadsThread.join();
}

void BCLReader::StartGenerateReadsThread() {
  // Assigning to a thread object that is still joinable calls std::terminate, hence one start per
  // reader.
  generateReadsThread = std::thread([this] { GenerateReads(); });
}

void BCLReader::JoinGenerateReadsThread() {
  if (generateReadsThread.joinable()) generateReadsThread.join();
}

void BCLReader::RethrowIfFailed() {
  // Joining first makes every KeepError of the thread happen before firstError is read, so a late
  // error is not missed.
  JoinGenerateReadsThread();
  std::exception_ptr error;
  {
    infra::MutexLock lock(errorMutex);
    error = firstError;
  }
  // Rethrown outside the lock so the mutex is not held while the exception unwinds.
  if (error) std::rethrow_exception(error);
}

bool BCLReader::Failed() const { return failed.load(std::memory_order_acquire); }

void BCLReader::ExitEarly() {
  // The release store pairs with the acquire loads in GenerateReads; finishing the queues here
  // releases consumers at once rather than when the loop ends.
  stopRequested.store(true, std::memory_order_release);
  FinishSegmentQueues();
}

void BCLReader::KeepError(std::exception_ptr error) {
  {
    infra::MutexLock lock(errorMutex);
    // Only the first error is kept; later ones are dropped. failed is set after the store so a
    // reader of Failed sees a kept error.
    if (!firstError) firstError = std::move(error);
  }
  failed.store(true, std::memory_order_release);
}

void BCLReader::FinishSegmentQueues() {
  for (SegmentQueue* q : segmentQueues)
    if (q != nullptr) q->finish();
}

void BCLReader::DrainTileQueue() {
  if (tileQueue == nullptr) return;
  for (;;) {
    // A null tile pointer is the closing element; every other element owns tile data that must be
    // freed.
    tile_queue_element element = tileQueue->pop().first;
    if (element.first == nullptr) return;
    // The same release GenerateReads does through tileData.reset.
    delete bcltile_deinit(element.first);
  }
}

void BCLReader::output_settings(const BCLConversionSettings* /*settings*/, const FlowCellInfo* fc, FILE* out) {
  std::fputs("Reads: ", out);
  for (const ReadInfo& r : fc->readInfos)
    std::fprintf(out, "%d%c", r.endCycle - r.startCycle + 1, r.isIndexRead ? 'I' : 'Y');
  std::fputs("\n\n", out);
}

void BCLReader::BuildGroupLayouts() {
  const std::vector<ReadInfo>& reads = flowCell->readInfos;
  // With UMI trimming each read uses its template window, otherwise its used window.
  const bool trimUMI = settings->trimUMI != 0;
  // Reset to 0 per read, then raised to the longest window over all groups.
  maxReadLength.assign(reads.size(), 0);
  groupLayouts.clear();
  groupLayouts.reserve(flowCell->settingsGroups.size());
  for (const BCLSampleSettingsGroup& g : flowCell->settingsGroups) {
    GroupLayout layout;
    // Every group must describe each read of the run, since windows are indexed by read number.
    VARDEX_ASSERT_AT(kSourceUnit, 110, g.groupReadInfos.size() == reads.size(), "settings group with ",
                     g.groupReadInfos.size(), " reads in a run of ", reads.size());
    layout.reads.resize(reads.size());
    for (size_t r = 0; r < reads.size(); ++r) {
      const ReadInfo& gr = g.groupReadInfos[r];
      ReadWindow& w = layout.reads[r];
      w.start = trimUMI ? gr.templateStart : gr.usedStart;
      w.length = trimUMI ? gr.templateLength : gr.usedLength;
      // Example: a read of 151 cycles allows start 1 and length 151 (0 + 151 = 151), but start 2
      // and length 151 fails (1 + 151 = 152); a zero length passes with any start.
      const int32_t cycles = reads[r].endCycle - reads[r].startCycle + 1;
      // Records are written straight from the read's rows: a window past the
      // read's cycles would copy the next cluster's calls.
      VARDEX_ASSERT_AT(kSourceUnit, 121,
                       w.length >= 0 && (w.length == 0 || (w.start >= 1 && w.start - 1 + w.length <= cycles)),
                       "read ", r + 1, " of a settings group uses cycles ", w.start, " to ",
                       w.start + w.length - 1, " of a read of ", cycles, " cycles");
      maxReadLength[r] = std::max(maxReadLength[r], w.length);
    }
    layout.trimAdapters = g.trimAdapters;
    layout.minTrimmedReadLength = g.minTrimmedReadLength;
    layout.maskShortReads = g.maskShortReadsLength;
    layout.adapterStringency = g.adapterStringency;
    // k covers the two genomic reads; an empty adapter list or locator list counts as none and
    // leaves the null pointer.
    for (size_t k = 0; k < 2; ++k) {
      if (k < g.adapters.size() && !g.adapters[k].empty()) {
        // Points into the flow cell's settings group, which must outlive the reader.
        layout.adapters[k] = &g.adapters[k];
        // Set if any group has adapters for read k, never cleared.
        adaptersExist[k] = true;
      }
      if (k < g.adapterLocators.size() && !g.adapterLocators[k].empty()) layout.locators[k] = &g.adapterLocators[k];
    }
    groupLayouts.push_back(std::move(layout));
  }
}

void BCLReader::SetLaneSamples(int laneNumber) {
  // The lane's list maps sample number s to a settings-group number.
  const std::vector<int>& groups = LaneEntry(flowCell->sampleSettingsGroupByLane, laneNumber);
  sampleLayouts.assign(groups.size(), nullptr);
  for (size_t s = 0; s < groups.size(); ++s) {
    const int g = groups[s];
    VARDEX_ASSERT_AT(kSourceUnit, 146, g >= 0 && static_cast<size_t>(g) < groupLayouts.size(), "sample ", s,
                     " of lane ", laneNumber, " names settings group ", g, " of ", groupLayouts.size());
    // Each sample shares its group's layout, so samples of one group are converted the same way.
    sampleLayouts[s] = &groupLayouts[static_cast<size_t>(g)];
  }
}

int BCLReader::NewLaneWork(const WorkItem& wi, int laneNumber) {
  lane = laneNumber;
  laneDir = bcl_lane_folder(lane);
  SetLaneSamples(lane);
  // Lane, lane folder and sample layouts are set for every format; only the aggregated BGZF format
  // checks lane files before converting.
  if (flowCell->bclFileFormat != AggregatedBgzfBCLFileFormat) return 0;
  controlFlags.clear();
  // Every tile of the lane brings its own slice of the lane's flags: the
  // lane's filter file only decides whether the lane is converted at all.
  std::vector<uint8_t> laneFlags;
  std::string path;
  ProduceFilterFilePath_Fendra(flowCell->baseCallsDir, lane, path);
  // The load returns the lane's cluster count or kFilterLoadFailed; a failure or a zero count
  // skips the lane.
  const uint32_t result = LoadFilterFile(flowCell->filterFileFormat, laneFlags, path, settings->strictMode);
  if (result == kFilterLoadFailed) return 1;
  if (result == 0) {
    clog_warning("No clusters in lane %d: skipping lane\n", lane);
    return 1;
  }
  std::string bci;
  ProducerLaneBCIFilePath_Fendra(flowCell->baseCallsDir, lane, bci);
  // The lane's bci file must exist for the lane to be converted.
  if (run_input_exists(bci)) return 0;
  if (settings->strictMode) {
    clog_error("Missing bci file '%s': aborting (strict mode enabled)\n", bci.c_str());
    fail(1668, "false");
  }
  clog_warning("Missing bci file '%s': skipping lane %d\n", bci.c_str(), wi.lane);
  return 1;
}

int BCLReader::NewTileWork(const WorkItem& wi) {
  char text[16];
  (void)workitem_to_tilestr(wi, flowCell->fiveDigitTiles, text, sizeof(text));
  tileText = text;
  // Lane numbers are 1-based; a lane without a statistics entry leaves the counters alone.
  if (lane >= 1 && static_cast<size_t>(lane) <= stats->lane_stats.size()) {
    for (bcl_sample_stats_t& s : stats->lane_stats[static_cast<size_t>(lane) - 1].sample_stats) {
      s.readsCurrentTile = 0;
      s.failedReadsCurrentTile = 0;
    }
  }
  // Shared by the filter path below and the positions path in EnsurePositions.
  tilePrefix = bcl_tile_prefix(wi.lane, wi.top, wi.swath, wi.tile, wi.section);
  const BCLFileFormat format = flowCell->bclFileFormat;
  if (format == AggregatedBgzfBCLFileFormat) {
    // The aggregated format takes the count from the work item; a negative count becomes 0 and
    // skips the tile.
    numClusters = static_cast<uint64_t>(std::max(0, wi.numClusters));
    if (numClusters == 0) return -1;
  } else {
    controlFlags.clear();
    // The loader read the same file into the tile's flags; this load gives
    // the count and reports a file that went missing.
    std::vector<uint8_t> scratch;
    // Example: lane folder "L001/" and the tile's prefix give baseCallsDir + "L001/" + prefix +
    // "filter".
    const std::string path = flowCell->baseCallsDir + laneDir + tilePrefix + "filter";
    const uint32_t result = LoadFilterFile(flowCell->filterFileFormat, scratch, path, settings->strictMode);
    if (result == kFilterLoadFailed) return -1;
    numClusters = result;
    if (format == CbclBCLFileFormat) {
      if (lane >= 1 && static_cast<size_t>(lane) <= stats->lane_stats.size()) {
        std::vector<bcl_sample_stats_t>& samples = stats->lane_stats[static_cast<size_t>(lane) - 1].sample_stats;
        // With no index reads the raw count goes to entry 1, otherwise to entry 0.
        const size_t entry = flowCell->NumIndexReads() == 0 ? 1 : 0;
        // The raw total is the filter file's count, before numClusters is replaced by the count
        // from the flags.
        if (entry < samples.size()) samples[entry].rawClusterTotal += static_cast<int64_t>(result);
      }
      // CBCL rows hold the passing clusters only.
      numClusters = static_cast<uint64_t>(NumUnfilteredClusters(filterFlags));
    }
  }
  // Flags are read by cluster number: never convert a cluster without one.
  if (format != CbclBCLFileFormat) numClusters = std::min<uint64_t>(numClusters, filterFlags.size());
  // Example: instrument "M1", run 7, flow cell "FC1", lane 2, tile "1101" gives
  // "M1:7:FC1:2:1101:".
  readNamePrefix = flowCell->instrument + ":" + std::to_string(flowCell->runNumber) + ":" + flowCell->flowcell + ":" +
                   std::to_string(lane) + ":" + tileText + ":";
  // tileInt is only set for CBCL tiles; other formats keep the previous value.
  if (format == CbclBCLFileFormat) tileInt = GenerateQuentaTileInt(wi.lane, wi.top, wi.swath, wi.section, wi.tile);
  // Every tile's passes start at cluster 0.
  clustersDone = 0;
  return 0;
}

void BCLReader::EnsurePositions(uint64_t needed) {
  if (positions != nullptr && positions->size() >= needed) return;
  // The loading side reads no positions for this layout, or fewer than the
  // clusters converted: the read names get made-up positions.
  BCLPositionFileFormat format = flowCell->positionFileFormat;
  // An unknown format value falls back to per-tile locs, which only picks the path named in the
  // log.
  if (format < ClocsPerTilePositionFileFormat || format > LocsPerLanePositionFileFormat)
    format = LocsPerTilePositionFileFormat;
  const std::string path = position_file_path(format, flowCell->intensitiesDir, laneDir.c_str(), tilePrefix.c_str(),
                                              lane);
  log_missing_positions_file(settings->strictMode, "Positions file not loaded", format, path);
  // The made-up positions live in the tile's data and are freed with it, which is why positions is
  // cleared at each pop.
  make_up_positions(static_cast<uint32_t>(needed), tileData->iclocs);
  positions = &tileData->iclocs;
}

void BCLReader::ProduceEmptySegments(int64_t order) {
  for (SegmentQueue* q : segmentQueues) {
    if (q == nullptr) continue;
    std::unique_ptr<SegmentData> empty = std::make_unique<SegmentData>();
    // Marked as pass and tile end so the consumer closes this order number like a converted tile.
    empty->passEnd = true;
    empty->tileEnd = true;
    q->produce_segments(&empty, 1, order);
  }
}

void BCLReader::GenerateReads() {
  infra::set_thread_name("rf-genreads");
  WatchDog& wd = WatchDog::Instance();
  // ConvertTile checks in once per pass; a tile with many passes keeps the slot alive.
  watchdogId = wd.Register("GenerateReads", 0, true);
  try {
    // An invalid lane makes the first tile always run NewLaneWork.
    const int invalidLane = InvalidWorkItem().lane;
    int currentLane = invalidLane;
    clustersDone = 0;
    // Thrown inside the try, so the error is kept and the cleanup below still finishes the queues.
    if (tileQueue == nullptr) fail(1261, "tileQueue != 0");
    resize_stats(*settings, *flowCell, *stats);
    for (;;) {
      // The previous tile is freed before the next pop, so the loop holds at most one tile.
      ReleaseTileData();
      positions = nullptr;
      const tile_queue_element element = tileQueue->pop().first;
      if (element.first == nullptr) break;
      const WorkItem wi = bcltile_workitem(element.first);
      const int64_t order = bcltile_orderint(element.first);
      tileData.reset(bcltile_deinit(element.first));
      // After a stop request each tile is popped and freed at the next pass of the loop, with no
      // segments produced.
      if (stopRequested.load(std::memory_order_acquire)) continue;

      // A tile without flags leaves none behind: stale flags of the previous
      // tile would describe other clusters.
      filterFlags = std::move(tileData->filterData);
      tileData->filterData.clear();
      if (!tileData->iclocs.empty()) positions = &tileData->iclocs;

      // currentLane stays unchanged on a skip, so each later tile of that lane runs NewLaneWork
      // again.
      if (wi.lane != currentLane && NewLaneWork(wi, wi.lane) != 0) {
        // The tile's order number still reaches every consumer.
        clustersDone = 0;
        ReleaseTileData();
        ProduceEmptySegments(order);
        continue;
      }
      if (filterFlags.empty() || NewTileWork(wi) != 0) {
        ReleaseTileData();
        currentLane = wi.lane;
        ProduceEmptySegments(order);
        clustersDone = 0;
        continue;
      }
      ConvertTile(wi, order);
      // Runs after every pass of the tile has merged its thread statistics in ConvertTile.
      update_bytile_bclstats(workitem_to_tileint(wi, flowCell->fiveDigitTiles), *stats);
      currentLane = wi.lane;
      ProgressMeter::Instance().incrementBcl();
      clustersDone = 0;
    }
  } catch (...) {
    // Any exception, of this thread or rethrown from a conversion thread, is kept instead of
    // escaping the thread.
    KeepError(std::current_exception());
  }
  ReleaseTileData();
  positions = nullptr;
  // Runs on success and failure alike, so consumers always see the end of every queue.
  FinishSegmentQueues();
  // After an error or a stop request the rest of the lane's tiles are
  // released unconverted, so the loading side never waits on a full queue.
  if (Failed() || stopRequested.load(std::memory_order_acquire)) {
    try {
      // Draining can throw too; that error is kept, and the watchdog slot is still deregistered.
      DrainTileQueue();
    } catch (...) {
      KeepError(std::current_exception());
    }
  }
  wd.Deregister(watchdogId);
}

void BCLReader::ConvertTile(const WorkItem& wi, int64_t order) {
  const rect_vector& cycleRows = tileData->cycleRows;
  // No row buffer means zero rows, which leads to the failure below.
  const int32_t numRows = cycleRows.data == nullptr ? 0 : cycleRows.rowCount;
  std::vector<const uint8_t*> rows(static_cast<size_t>(std::max(numRows, 0)));
  for (int32_t i = 0; i < numRows; ++i) rows[static_cast<size_t>(i)] = cycleRows.row(i);

  const int numIndexReads = flowCell->NumIndexReads();
  int64_t numClustersInBuffers = -1;
  // The first readable cycle gives the count of valid bytes used for every row: demux-map output
  // only reads index cycles (cycles 1 to 8 when the run has none), CBCL output only cycles inside
  // its range, and missing cycles or cycles without a byte count are skipped.
  for (int32_t i = 0; i < numRows; ++i) {
    const int cycle = i + 1;
    if (settings->outputFormat == DemuxMapFormat &&
        (numIndexReads == 0 ? cycle <= 8 : !flowCell->IsIndexCycle(cycle)))
      continue;
    if (settings->outputFormat == CBCLSeqFormat && (cycle < settings->firstCycle || cycle > settings->lastCycle))
      continue;
    if (static_cast<size_t>(i) < tileData->missingCycles.size() && tileData->missingCycles[static_cast<size_t>(i)])
      continue;
    if (static_cast<size_t>(i) >= tileData->rowBytes.size()) continue;
    numClustersInBuffers = tileData->rowBytes[static_cast<size_t>(i)];
    break;
  }
  const BCLFileFormat format = flowCell->bclFileFormat;
  // Per-tile BCL rows start with a 4-byte header before the clusters' bytes.
  const bool perTileBcl = format == NonaggregatedUncompressedBCLFileFormat || format == NonaggregatedCompressedBCLFileFormat;
  if (numClustersInBuffers == -1) {
    // No cycle of the tile could be read (each was reported as missing or
    // corrupt): its rows are all no-calls, as many as the filter file counts,
    // behind the header a BCL row would carry.
    if (numRows == 0) fail(1354, "numClustersInBuffers != -1");
    // Example: 5000 filter-counted clusters in a per-tile BCL give 5004 bytes, back to 5000 once
    // the header is removed below.
    numClustersInBuffers = static_cast<int64_t>(numClusters) + (perTileBcl ? 4 : 0);
  }
  // Every row is read up to the same count: it must lie inside the rows.
  VARDEX_ASSERT_AT(kSourceUnit, 340, numClustersInBuffers >= 0 && numClustersInBuffers <= cycleRows.rowLength,
                   "row of ", cycleRows.rowLength, " bytes claims ", numClustersInBuffers, " valid bytes");
  uint64_t headerOffset = 0;
  if (perTileBcl) {
    // A per-tile row must hold at least one cluster after its header.
    if (!(numClustersInBuffers > 4)) fail(1358, "numClustersInBuffers > 4");
    numClustersInBuffers -= 4;
    headerOffset = 4;
  }

  // CBCL rows hold the passing clusters only; per-tile positions of every
  // cluster are thinned by the same flag bit the loading filter keeps.
  if (format == CbclBCLFileFormat && tileData->iclocs.size() == filterFlags.size() &&
      numClusters < tileData->iclocs.size()) {
    size_t kept = 0;
    for (size_t i = 0; i < tileData->iclocs.size(); ++i)
      if (filterFlags[i] & 1) tileData->iclocs[kept++] = tileData->iclocs[i];
    tileData->iclocs.resize(kept);
    positions = &tileData->iclocs;
  }
  // Positions are needed only for the clusters that will actually be converted.
  EnsurePositions(std::min<uint64_t>(numClusters, static_cast<uint64_t>(numClustersInBuffers)));

  // A setting below 1 becomes one cluster per pass.
  const uint64_t perPass = static_cast<uint64_t>(std::max(1, settings->clustersPerPass));
  WatchDog& wd = WatchDog::Instance();
  bool anyPass = false;
  while (clustersDone < numClusters && numClustersInBuffers != 0) {
    // Example: 10000 clusters, 10000 valid bytes and 4096 per pass give passes of 4096, 4096 and
    // 1808, the last one flagged by clustersDone + batch reaching numClusters.
    const uint64_t batch =
        std::min({numClusters - clustersDone, static_cast<uint64_t>(numClustersInBuffers), perPass});
    const bool lastPass =
        clustersDone + batch >= numClusters || numClustersInBuffers == static_cast<int64_t>(batch);
    RunPass(wi, order, rows, headerOffset, batch, lastPass);
    anyPass = true;
    clustersDone += batch;
    // Each cluster takes one byte per row, so the byte offset advances by the batch.
    headerOffset += batch;
    numClustersInBuffers -= static_cast<int64_t>(batch);
    wd.Checkin(watchdogId);
  }
  // Every tile reaches every consumer, also one whose rows hold no cluster.
  if (!anyPass && settings->outputFormat != DemuxMapFormat) ProduceEmptySegments(order);
  // Per tile, not per pass: a merge walks every sample of the run.
  for (bcl_stats_t& s : tileStats) {
    if (!s.lane_stats.empty()) bclstats_accumulate(*stats, s);
    s = bcl_stats_t();
  }
}

void BCLReader::RunPass(const WorkItem& wi, int64_t order, const std::vector<const uint8_t*>& rows,
                        uint64_t headerOffset, uint64_t batch, bool lastPass) {
  const std::vector<ReadInfo>& reads = flowCell->readInfos;
  const size_t R = reads.size();
  int numThreads = settings->numConversionThreads;
  // Fewer than four clusters per thread runs single-threaded: 8 threads with a batch of 30 need
  // 32, so one thread is used.
  if (4 * static_cast<int64_t>(numThreads) > static_cast<int64_t>(batch)) numThreads = 1;
  if (numThreads < 1) fail(1440, "numThreads == 1");
  const size_t T = static_cast<size_t>(numThreads);

  std::vector<SegmentInfo> infos(T);
  std::vector<std::vector<std::unique_ptr<SegmentData>>> byThread(T);
  std::vector<std::vector<SegmentData*>> lists(T);
  for (size_t t = 0; t < T; ++t) {
    uint64_t begin = 0;
    uint64_t end = 0;
    // range_for_thread splits [0, batch); adding clustersDone turns it into tile cluster numbers.
    range_for_thread(batch, numThreads, static_cast<int>(t), &begin, &end);
    infos[t].firstCluster = begin + clustersDone;
    infos[t].endCluster = end + clustersDone;
    infos[t].positionIndex = begin + clustersDone;
    infos[t].workItem = wi;
    byThread[t].resize(R);
    lists[t].assign(R, nullptr);
    for (size_t r = 0; r < R; ++r) {
      // Index reads are skipped unless FASTQ output for them is requested: their entry stays null
      // and gets no record.
      if (reads[r].isIndexRead && settings->createFastqForIndexReads == 0) continue;
      byThread[t][r] = std::make_unique<SegmentData>();
      byThread[t][r]->lane = wi.lane;
      lists[t][r] = byThread[t][r].get();
    }
  }

  // Scratch and statistics only grow, so their memory is reused across passes and tiles.
  if (threadScratch.size() < T) threadScratch.resize(T);
  if (tileStats.size() < T) tileStats.resize(T);
  std::vector<bcl_stats_t>& threadStats = tileStats;
  if (T == 1) {
    ConvertRange(rows, headerOffset, clustersDone, &infos[0], lists[0], threadStats[0], threadScratch[0]);
  } else {
    std::vector<std::exception_ptr> errors(T);
    // Each thread catches its own exception, since one escaping a std::thread would call
    // std::terminate.
    auto work = [&](size_t t) {
      try {
        ConvertRange(rows, headerOffset, clustersDone, &infos[t], lists[t], threadStats[t], threadScratch[t]);
      } catch (...) {
        errors[t] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    threads.reserve(T - 1);
    try {
      for (size_t t = 1; t < T; ++t)
        threads.emplace_back([&work, t] {
          infra::set_thread_name("rf-genreads");
          work(t);
        });
    } catch (...) {
      // The started threads reference locals of this call, so they are joined before the error
      // leaves it.
      for (std::thread& th : threads) th.join();
      throw;
    }
    // Thread 0's range runs here rather than on a thread of its own.
    work(0);
    for (std::thread& th : threads) th.join();
    // All threads are joined first; the error of the lowest thread number is rethrown and the
    // others are dropped.
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }


  if (settings->outputFormat == DemuxMapFormat) {
    WriteDemuxMapPass(wi, byThread, infos);
    return;
  }
  std::vector<std::unique_ptr<SegmentData>> ofRead(T);
  for (size_t r = 0; r < R; ++r) {
    // A read without a queue must have no segment, and a read with a queue must have one.
    if (segmentQueues[r] == nullptr) {
      if (byThread[0][r] != nullptr) fail(1489, "allSegmentData_byReadThread[r][0] == 0");
      continue;
    }
    if (byThread[0][r] == nullptr) fail(1485, "allSegmentData_byReadThread[r][0]");
    // Segments are moved in thread order, so their concatenation follows cluster order.
    for (size_t t = 0; t < T; ++t) ofRead[t] = std::move(byThread[t][r]);
    // Only the pass's last segment ends the pass, and it ends the tile only on the last pass.
    ofRead[T - 1]->passEnd = true;
    ofRead[T - 1]->tileEnd = lastPass;
    segmentQueues[r]->produce_segments(ofRead.data(), static_cast<int32_t>(T), order);
  }
}

void BCLReader::WriteDemuxMapPass(const WorkItem& wi,
                                  const std::vector<std::vector<std::unique_ptr<SegmentData>>>& byThread,
                                  const std::vector<SegmentInfo>& infos) {
  char laneText[16];
  // Example: lane 3 gives "L003" and the path outputDir + "/demux_map_L003".
  std::snprintf(laneText, sizeof(laneText), "L%03d", wi.lane);
  const std::string path = settings->outputDir + "/demux_map_" + laneText;
  FILE* f = infra::OpenOutputStream(path, true);
  if (f == nullptr) fail(1467, "fptr", "Unable to open demux output file ", path);
  size_t r = 0;
  while (r < byThread[0].size() && byThread[0][r] == nullptr) ++r;
  for (size_t t = 0; t < byThread.size(); ++t) {
    const size_t numClustersHere = static_cast<size_t>(infos[t].endCluster - infos[t].firstCluster);
    const SegmentData* seg = r < byThread[t].size() ? byThread[t][r].get() : nullptr;
    VARDEX_ASSERT_AT(kSourceUnit, 476,
                     seg != nullptr && seg->sampleNumbers && seg->sampleNumbers->size() == numClustersHere,
                     "no sample numbers for the demultiplexing map");
    // One int32 per cluster, written raw in thread order, so file order follows cluster order.
    const size_t written = std::fwrite(seg->sampleNumbers->data(), sizeof(int32_t), numClustersHere, f);
    if (written != numClustersHere) {
      // errno is saved before fclose, which may change it.
      const int err = errno;
      std::fclose(f);
      fail(1476, "written == size_t(numClustersHere)", " error writing demux index: ", std::strerror(err));
    }
  }
  // fclose can report a write error of data buffered until the close.
  if (std::fclose(f) != 0) fail(1481, "code == 0", "Error closing demux map file");
}
