// The conversion driver: input folders, lanes, the input side, the output
// side, the workers, the statistics merge and the reports.
//
// Every thread a lane starts is joined before the lane ends, also when the
// lane fails: a failure anywhere (a worker, the tile cutter, the driver's
// own set-up) stops the lane's readers, drains the tile queue so that the
// input side can end, discards what the reorderers still hold, finishes the
// output files and raises the first error to the entry, which ends the run
// without a completion marker.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/public/mutex.h"
#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/thread_utils.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/reports/bcl_reports.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/file_io/bcl/tile_input/bclbgzf_tilecutter.h"
#include "vardex_api/file_io/bcl/driver/conversion_monitor.h"
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/reports/fastq_list.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/driver/runfold.h"
#include "vardex_api/file_io/bcl/driver/thread_plan.h"
#include "vardex_api/file_io/bcl/tile_input/work_item_producers.h"
#include "vardex_api/file_io/filewriter.h"
#include "vardex_api/gzipper_hw.h"
#include "vardex_api/multifile_compress_and_write_gz.h"
#include "vardex_api/progress_meter.h"
#include "vardex_api/stream_dealer.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/runfold.cc";
}  // namespace

namespace {

constexpr unsigned kFallbackHwThreads = 48;
constexpr int kManySamples = 10000;
constexpr rlim_t kManySamplesOpenFiles = 720000;
constexpr rlim_t kOpenFiles = 65535;
constexpr rlim_t kProcesses = 32768;
constexpr int kMinUncompressedBuffers = 96;
constexpr int kUnboundedCompressedBuffers = 2147483647;
constexpr uint64_t kHwDecompBufferSize = 262144;
// glibc's trim threshold is an int: its largest value never trims the heap.
constexpr int kNeverTrim = 2147483647;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif

infra::Mutex caw_mutex;
MultifileCompressAndWrite* compress_and_writer_instance GUARDED_BY(caw_mutex) = nullptr;

// "G151,I8,I8,G151": per read its kind and cycle count, no line end.
void write_readmask(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  const std::string path = settings.reportsDir + "readmask";
  std::string text;
  for (const ReadInfo& r : fc.readInfos) {
    if (!text.empty()) text += ",";
    text += (r.isIndexRead ? "I" : "G") + std::to_string(r.endCycle - r.startCycle + 1);
  }
  std::FILE* fptr = infra::OpenOutputStream(path);
  VARDEX_ASSERT_AT(kSourceUnit, 86, fptr, "Could not open output file ", path, ": ",
                   infra::OutputErrorText(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), fptr) == text.size();
  ok = (std::fclose(fptr) == 0) && ok;
  // A read mask that did not reach the disk must not end in a success.
  VARDEX_ASSERT_AT(kSourceUnit, 90, ok, "Could not write output file ", path);
}

void set_process_limits(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t wanted = fc.LargestNumSamplesPerLane(settings.onlyLane) > kManySamples ? kManySamplesOpenFiles
                                                                                       : kOpenFiles;
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (getrlimit(RLIMIT_NPROC, &limit) == 0) {
    limit.rlim_cur = std::min(limit.rlim_max, kProcesses);
    (void)setrlimit(RLIMIT_NPROC, &limit);
  }
  // One arena keeps the resident size of the many large per-tile buffers
  // bounded. An address-sanitizer build has its own allocator, which refuses
  // glibc's arena setting.
  if (kGlibcAllocator) {
    const int arena_result = mallopt(M_ARENA_MAX, 1);
    VARDEX_ASSERT_AT(kSourceUnit, 110, arena_result == 1, "Error setting M_ARENA_MAX to 1");
    // Every tile, segment and buffer of a tile is allocated and freed again
    // per tile. Mapped separately (glibc maps blocks above its threshold,
    // whatever the threshold, beyond 32 MiB), each would be handed back when
    // freed and its pages faulted in afresh by the next tile, at 11-16 us a
    // page. From the heap, and with the heap never trimmed, the next tile
    // reuses pages already touched. Failures only cost speed.
    (void)mallopt(M_MMAP_MAX, 0);
    (void)mallopt(M_TRIM_THRESHOLD, kNeverTrim);
  }
}

unsigned hardware_threads() {
  unsigned hw = infra::hardware_concurrency();
  if (hw == 0) {
    clog_warning("failed to detect # of CPU threads. Operating as if nproc == %d\n", kFallbackHwThreads);
    hw = kFallbackHwThreads;
  }
  clog_info("# CPU hw threads available: %u\n", hw);
  return hw;
}

// The largest (samples + 1) over the lanes the fastq list covers.
int max_samples_plus_undetermined(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  int first = 1;
  int end = static_cast<int>(fc.sampleIDsByLane.size());
  if (settings.onlyLane > 0) {
    first = settings.onlyLane;
    end = settings.onlyLane + 1;
  }
  int maxSamples = 0;
  for (int lane = first; lane < end; ++lane) maxSamples = std::max(maxSamples, fc.NumSamplesForLane(lane) + 1);
  return maxSamples;
}

bool is_output_read(const BCLConversionSettings& settings, const ReadInfo& read) {
  return !read.isIndexRead || settings.createFastqForIndexReads != 0;
}

// What the readers of a run converted, over all of its input folders.
struct ConvertedTotals {
  int64_t tiles = 0;          // tiles converted, missing cycles (no-calls) included
  int64_t passedClusters = 0; // clusters of those tiles that passed the filter
};

// A converted tile is booked under its number in every sample's per-tile
// counts of its lane, a skipped one nowhere.
void add_converted(const bcl_stats_t& stats, ConvertedTotals& totals) {
  for (const bcl_lane_stats_t& lane : stats.lane_stats) {
    size_t laneTiles = 0;
    for (const bcl_sample_stats_t& s : lane.sample_stats) {
      laneTiles = std::max(laneTiles, s.readsByTile.size());
      totals.passedClusters += accumReadCount(s.readsByTile) - accumReadCount(s.failedReadsByTile);
    }
    totals.tiles += static_cast<int64_t>(laneTiles);
  }
}


// Everything of one input folder that outlives its lanes.
struct FolderState {
  BCLConversionSettings* settings = nullptr;         // the working copy
  BCLConversionSettings* workerSettings = nullptr;   // the copy the workers read
  FlowCellInfo* fc = nullptr;
  int folderLane = -1;
  ConversionThreadPlan plan;
  bcl_pregenerated_data demuxData;
  std::vector<WorkItem> folderItems;
  std::vector<bcl_stats_t> stats;
  std::unique_ptr<MultifileCompressAndWrite> writer;
  std::unique_ptr<InstrumentationMonitor> monitor;
  cluster_positions positions;
  bool havePositions = false;

  // Output side: per read of readInfos. A read's file writer is set by
  // OpenOutputFiles and read by its reorderer's flushes once filesOpen says
  // so.
  std::vector<std::unique_ptr<fastq_reorderer_t>> reorderers;
  std::vector<std::unique_ptr<BCLBySampleFileWriter>> fileWriters;
  std::vector<std::vector<std::string>> readPaths;  // per output read: its files
  std::vector<int> readLargeFile;                   // per output read: its large file or -1
  infra::Mutex filesMutex;
  infra::CondVar filesOpenCond;
  bool filesOpen GUARDED_BY(filesMutex) = false;
  std::exception_ptr filesError GUARDED_BY(filesMutex);
  std::vector<int> sampleIndexToFileIndex;
  std::vector<std::string> filePaths;   // the first output read's files
  std::vector<std::string> filePaths2;  // the later output reads' files
  bool outputSideCreated = false;
  bool convertedLane = false;
  bool finalFinishPending = false;
  int64_t nextOrder = 0;

  [[nodiscard]] bool splitLanes() const { return settings->no_lane_splitting != 1; }

  std::vector<fastq_reorderer_t*> reordererSlots() const {
    std::vector<fastq_reorderer_t*> slots;
    for (const auto& r : reorderers) slots.push_back(r.get());
    return slots;
  }

  // The lane's output side without its files: file lists, the mapping and
  // the reorderers, whose flushes wait until OpenOutputFiles has run. Opening
  // thousands of files (each with its write thread) takes a while; the
  // workers convert the first tiles meanwhile.
  void PlanOutputSide(int lane) {
    const size_t reads = fc->readInfos.size();
    reorderers.clear();
    fileWriters.clear();
    reorderers.resize(reads);
    fileWriters.resize(reads);
    readPaths.assign(reads, {});
    readLargeFile.assign(reads, -1);
    sampleIndexToFileIndex.clear();
    {
      infra::MutexLock lock(filesMutex);
      filesOpen = false;
      filesError = nullptr;
    }
    int genomicNumber = 0;
    int indexNumber = 0;
    for (size_t r = 0; r < reads; ++r) {
      const ReadInfo& read = fc->readInfos[r];
      if (!is_output_read(*settings, read)) continue;
      const int readNumber = read.isIndexRead ? ++indexNumber : ++genomicNumber;
      std::vector<std::string> paths;
      std::vector<int> mapping;
      create_filepaths_and_mappings(*fc, *settings, lane, read.isIndexRead ? 1 : 0, readNumber, ".fastq", paths,
                                    mapping);
      std::vector<std::string>& list = r == 0 ? filePaths : filePaths2;
      list.insert(list.end(), paths.begin(), paths.end());
      readPaths[r] = std::move(paths);
      readLargeFile[r] = mapping.empty() ? -1 : mapping[0];
      const std::vector<int>& sampleIndexToFileIndex_thisRead = mapping;
      VARDEX_ASSERT_AT(
          kSourceUnit, 217,
          sampleIndexToFileIndex.empty() || sampleIndexToFileIndex_thisRead == sampleIndexToFileIndex);
      sampleIndexToFileIndex = mapping;
      reorderers[r] = std::make_unique<fastq_reorderer_t>(
          plan.parallelTiles, [this, r](fastq_queues_t* set) { FlushSet(r, set); }, [] {});
    }
    if (monitor) monitor->set_reorderers(reordererSlots());
    outputSideCreated = true;
  }

  // Files of the first output read (they all have the same count).
  [[nodiscard]] int filesPerRead() const {
    for (const auto& paths : readPaths)
      if (!paths.empty()) return static_cast<int>(paths.size());
    return 0;
  }

  // Opens every output read's files in the writer and lets the waiting
  // flushes go on; on a failure they are let go with the error instead,
  // which is raised here too. Runs once per PlanOutputSide.
  void OpenOutputFiles() {
    std::exception_ptr error;
    try {
      for (size_t r = 0; r < readPaths.size(); ++r) {
        if (!reorderers[r]) continue;
        fileWriters[r] = std::make_unique<BCLBySampleFileWriter>(writer.get(), readPaths[r], settings->writeNoFastqs,
                                                                 settings->outputFormat, readLargeFile[r]);
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      infra::MutexLock lock(filesMutex);
      filesOpen = true;
      filesError = error;
    }
    filesOpenCond.NotifyAll();
    if (error) std::rethrow_exception(error);
  }

  // A reorderer's release of a set of read r: once the files are open, the
  // set goes to the read's file writer; if they could not be opened, the
  // set is freed and the opening error raised.
  void FlushSet(size_t r, fastq_queues_t* set) {
    std::exception_ptr error;
    {
      infra::MutexLock lock(filesMutex);
      filesOpenCond.Wait(filesMutex, [this]() REQUIRES(filesMutex) { return filesOpen; });
      error = filesError;
    }
    if (error) {
      free_fastq_queues(set);
      std::rethrow_exception(error);
    }
    fastq_flush_f(set, fileWriters[r].get());
  }

  // The end of the output side after a complete lane (or the last lane).
  void FinishOutputSide() {
    for (auto& r : reorderers)
      if (r) r->check_lane_end();
    if (monitor) monitor->set_reorderers({});
    reorderers.clear();
    fileWriters.clear();
    if (writer) writer->all_open_files_finished();
  }

  // After a failure: drops what the reorderers hold and closes every file;
  // a further error of the writer is not reported over the first one.
  void AbandonOutputSide() noexcept {
    if (monitor) monitor->set_reorderers({});
    for (auto& r : reorderers) discard_fastq_reorderer(r.get());
    reorderers.clear();
    fileWriters.clear();
    if (writer) {
      try {
        writer->all_open_files_finished();
      } catch (...) {
      }
    }
  }
};

// Deletes a writer on a thread of its own; the destructor waits for it.
class WriterRelease {
 public:
  explicit WriterRelease(std::unique_ptr<MultifileCompressAndWrite> writer)
      : m_thread([w = std::move(writer)]() mutable { w.reset(); }) {}
  ~WriterRelease() { m_thread.join(); }
  WriterRelease(const WriterRelease&) = delete;
  WriterRelease& operator=(const WriterRelease&) = delete;

 private:
  std::thread m_thread;
};

// Pops and frees tiles until the input side's closing element.
void drain_tile_queue() {
  for (;;) {
    auto [element, last] = tileQueue->pop();
    bcltile_discard(element);
    if (last) return;
  }
}

void drain_work_items(workitems_queue* wiq) {
  WorkItem wi;
  do {
    (void)wiq_consume_next(wiq, &wi);
  } while (wi.lane != -2);
}

// One lane of a folder. Throws the lane's first error after every thread of
// the lane has ended and the input side is down.
class LaneRun {
 public:
  LaneRun(FolderState& folder, int lane, bool isLast) : f(folder), m_lane(lane), m_isLast(isLast) {}
  ~LaneRun() {
    JoinOpener();
    free_quenta_header_v(m_headers);
  }
  LaneRun(const LaneRun&) = delete;
  LaneRun& operator=(const LaneRun&) = delete;

  void Run() {
    BCLConversionSettings& settings = *f.settings;
    FlowCellInfo& fc = *f.fc;
    try {
      WorkItemProduction production;
      production.select = SelectTiles(m_lane, settings.firstTileOnly);
      production.strictMode = settings.strictMode;
      production.logSkippedLanes = true;
      ProduceWorkItems(fc, production, m_items);
      if (m_items.empty()) return;
      if (fc.bclFileFormat == CbclBCLFileFormat && !ReadCbclHeaders()) return;
      const bool blockGzip = fc.bclFileFormat == AggregatedBgzfBCLFileFormat;
      // A block-gzip lane that cannot be converted is skipped before
      // anything of the lane exists.
      if (blockGzip && load_bclbgzf_metadata_files(m_lane, &fc, &settings, m_filter, m_lanePositions) != 0) return;
      RunLane(blockGzip);
    } catch (...) {
      Unwind();
      throw;
    }
    if (m_error) {
      Unwind();
      std::rethrow_exception(m_error);
    }
  }

 private:
  // False when the lane has no tile with clusters (reported).
  bool ReadCbclHeaders() {
    const FlowCellInfo& fc = *f.fc;
    const std::string laneFolder = bcl_lane_folder(m_lane);
    m_headers.assign(static_cast<size_t>(fc.NumCycles()), {});
    for (int surface = 1; surface <= fc.surfaceCount; ++surface) {
      std::vector<std::string> paths;
      GenerateBCLFilePaths(fc.baseCallsDir, fc.bclFileFormat, laneFolder.c_str(), "", 1, fc.NumCycles(), surface,
                           paths);
      // Surfaces without a tile to convert (--first-tile-only, tile
      // filters) are not read: their files need not exist.
      const bool used = std::any_of(m_items.begin(), m_items.end(),
                                    [surface](const WorkItem& wi) { return wi.top == surface; });
      for (size_t c = 0; c < paths.size() && c < m_headers.size(); ++c) {
        uint64_t size = 0;
        quenta_header_t* header = used ? read_quenta_header(paths[c], f.settings->strictMode, &size) : nullptr;
        m_headers[c].emplace_back(header, header != nullptr ? size : 0);
      }
    }
    std::vector<WorkItem> keep;
    for (const WorkItem& wi : m_items) {
      if (quenta_tile_has_zero_clusters(fc, *f.settings, m_headers, wi))
        m_zeroClusterItems.push_back(wi);
      else
        keep.push_back(wi);
    }
    m_items.swap(keep);
    if (m_items.empty()) {
      clog_warning("Sample Sheet Warning: skipping lane %d because it has no tiles with clusters present\n", m_lane);
      free_quenta_header_v(m_headers);
      return false;
    }
    return true;
  }

  void RunLane(bool blockGzip) {
    BCLConversionSettings& settings = *f.settings;
    FlowCellInfo& fc = *f.fc;
    const int P = f.plan.parallelTiles;
    tileQueue = new_tile_queue(P);
    m_wiq = wiq_init(m_items, f.splitLanes() ? 0 : f.nextOrder);
    if (!blockGzip) {
      TilePreloadJob job;
      job.fc = &fc;
      job.settings = &settings;
      job.workItems = m_wiq;
      job.headers = &m_headers;
      job.singleLocs = f.havePositions ? &f.positions : nullptr;
      job.setupThreads = settings.outputFormat == CBCLSeqFormat || settings.outputFormat == DemuxMapFormat ? 1 : 2;
      // A loading thread that fails stops the lane's readers at once; its
      // error is raised when the lane's threads have ended.
      job.onError = [this] { m_abort.abort(); };
      m_preloader = std::make_unique<TilePreloader>(*tileQueue, std::move(job));
      if (f.monitor) f.monitor->set_preloader(m_preloader.get());
    } else {
      std::vector<std::string> paths;
      GenerateBCLFilePaths(fc.baseCallsDir, fc.bclFileFormat, bcl_lane_folder(m_lane).c_str(), "", 1, fc.NumCycles(),
                           0, paths);
      m_fas = fas_init(paths, &fc, &settings);
      m_cutter = std::thread([this] { CutterThread(); });
    }
    m_inputStarted = true;

    if (f.splitLanes()) f.outputSideCreated = false;
    const bool fileOutput = settings.outputFormat == FastqSeqFormat || settings.outputFormat == VbamSeqFormat;
    if (fileOutput && !f.outputSideCreated) {
      f.PlanOutputSide(m_lane);
      // A failure to open the files stops the lane's readers at once; it is
      // the lane's error once its threads have ended.
      m_opener = std::thread([this] {
        infra::set_thread_name("rf-open");
        try {
          f.OpenOutputFiles();
        } catch (...) {
          m_openError = std::current_exception();
          m_abort.abort();
        }
      });
    }

    const std::vector<fastq_reorderer_t*> slots = f.reordererSlots();
    const int numFiles = f.filesPerRead();
    m_infos.resize(static_cast<size_t>(P));
    for (int i = 0; i < P; ++i) {
      BclMainThreadInfo& info = m_infos[static_cast<size_t>(i)];
      info.pregenerated = &f.demuxData;
      info.writer = f.writer.get();
      info.settings = f.workerSettings;
      info.flowCell = f.fc;
      info.workerNumber = i + 1;
      info.workerCount = P;
      info.lane = f.folderLane;
      info.stats = &f.stats[static_cast<size_t>(i)];
      info.laneAbort = &m_abort;
    }
    for (int i = 0; i < P; ++i) {
      BclMainThreadInfo* info = &m_infos[static_cast<size_t>(i)];
      switch (settings.outputFormat) {
        case VbamSeqFormat:
        case FastqSeqFormat:
        case DemuxMapFormat:
          m_workers.emplace_back(runfold_to_fastq_mixedbuffers_thread, slots, f.sampleIndexToFileIndex, m_wiq, m_lane,
                                 m_headers, numFiles, info);
          break;
        case CBCLSeqFormat:
          m_workers.emplace_back(runfold_to_cbcl_thread, m_wiq, m_zeroClusterItems, m_headers, info);
          break;
        default:
          VARDEX_ASSERT_AT(kSourceUnit, 415, false, "Unsupported output format\n");
      }
    }
    JoinWorkers();
    JoinOpener();
    // Workers that failed because the files could not be opened report that
    // error too; before the workers' own errors, it is the one reported.
    if (m_openError) m_error = m_openError;
    for (const BclMainThreadInfo& info : m_infos)
      if (info.error && !m_error) m_error = info.error;
    if (m_error) return;  // Run() unwinds the lane
    StopInputSide();
    if (m_error) return;
    if (f.splitLanes() || m_isLast) {
      f.FinishOutputSide();
      f.finalFinishPending = false;
    }
    f.convertedLane = true;
    f.finalFinishPending = false;
  }

  void CutterThread() {
    try {
      bclbgzf_tilecutter_thread(fas_get_queues(m_fas), m_lanePositions, m_filter, m_wiq, fas_get_asios(m_fas), f.fc,
                                f.settings);
    } catch (...) {
      m_cutterError = std::current_exception();
      m_abort.abort();
      // The readers wait for the closing element: the tiles not cut are
      // given up, and the queue is closed for them.
      drain_work_items(m_wiq);
      tileQueue->push({nullptr, -1}, true);
    }
  }

  void JoinWorkers() {
    for (auto& t : m_workers)
      if (t.joinable()) t.join();
    m_workers.clear();
  }

  void JoinOpener() {
    if (m_opener.joinable()) m_opener.join();
  }

  // Normal end of the input side, after the workers took the closing element.
  void StopInputSide() {
    std::exception_ptr loadError;
    if (m_preloader) {
      if (f.monitor) f.monitor->set_preloader(nullptr);
      m_preloader->Join();
      loadError = m_preloader->TakeError();
      m_preloader.reset();
    }
    if (m_cutter.joinable()) m_cutter.join();
    if (m_fas != nullptr) {
      fas_deinit(m_fas, 1);
      m_fas = nullptr;
    }
    if (m_cutterError && !m_error) m_error = m_cutterError;
    if (loadError && !m_error) m_error = loadError;
    if (m_wiq != nullptr) {
      f.nextOrder = wiq_deinit(m_wiq);
      m_wiq = nullptr;
    }
    delete tileQueue;
    tileQueue = nullptr;
    free_quenta_header_v(m_headers);
    m_inputStarted = false;
  }

  // The failure path: every thread of the lane ends, the input side and the
  // output side are taken down, and nothing here raises a second error.
  void Unwind() noexcept {
    m_abort.abort();
    JoinWorkers();
    JoinOpener();
    try {
      if (m_inputStarted) {
        // The readers may have left before the closing element.
        drain_tile_queue();
      } else if (m_wiq != nullptr) {
        drain_work_items(m_wiq);
      }
      StopInputSide();
    } catch (...) {
    }
    if (tileQueue != nullptr) {
      delete tileQueue;
      tileQueue = nullptr;
    }
    free_quenta_header_v(m_headers);
    f.AbandonOutputSide();
    f.outputSideCreated = false;
  }

  FolderState& f;
  const int m_lane;
  const bool m_isLast;
  std::vector<WorkItem> m_items;
  std::vector<WorkItem> m_zeroClusterItems;
  quenta_header_table m_headers;
  std::vector<uint8_t> m_filter;
  cluster_positions m_lanePositions;
  workitems_queue* m_wiq = nullptr;
  file_array_streamer* m_fas = nullptr;
  std::thread m_cutter;
  std::exception_ptr m_cutterError;
  bool m_inputStarted = false;
  LaneAbort m_abort;
  // Per-tile layouts: the lane's loader (after m_abort, which its error
  // handler uses).
  std::unique_ptr<TilePreloader> m_preloader;
  std::vector<BclMainThreadInfo> m_infos;
  // Opens the lane's output files while the workers start (RunLane).
  std::thread m_opener;
  std::exception_ptr m_openError;
  std::vector<std::thread> m_workers;
  std::exception_ptr m_error;
};

void convert_folder(BCLConversionSettings& settings, BCLConversionSettings& workerSettings, FlowCellInfo& fc,
                    const std::pair<std::string, int>& folder, unsigned hw, int maxSamples, bool& stopRun,
                    ConvertedTotals& totals) {
  settings.inputDir = folder.first;
  settings.onlyLane = folder.second;
  fc.intensitiesDir = folder.first + "/" + "Data/Intensities" + "/";
  fc.baseCallsDir = folder.first + "/" + "Data/Intensities/BaseCalls" + "/";
  sd_init(GetStreamDealer());

  if (settings.outputFormat == DemuxMapFormat)
    VARDEX_ASSERT_AT(kSourceUnit, 537, fc.bclFileFormat == CbclBCLFileFormat,
                     "Per-sample CBCL can only be generated from CBCL-based input");

  FolderState f;
  f.settings = &settings;
  f.workerSettings = &workerSettings;
  f.fc = &fc;
  f.folderLane = folder.second;
  init_demux_maps(settings, fc, f.demuxData, false, false);

  WorkItemProduction production;
  production.select = SelectTiles(settings.onlyLane, settings.firstTileOnly);
  production.strictMode = settings.strictMode;
  ProduceWorkItems(fc, production, f.folderItems);
  ProgressMeter::Instance().incrementBclTotal(static_cast<uint64_t>(f.folderItems.size()));

  if (!settings.conversionOnly) {
    VARDEX_ASSERT_AT(kSourceUnit, 551,
                     settings.outputFormat == FastqSeqFormat or settings.outputFormat == VbamSeqFormat,
                     "Only FASTQ and VBAM format supported when streaming to secondary analysis");
  } else {
    VARDEX_ASSERT_AT(kSourceUnit, 554,
                     settings.outputFormat == FastqSeqFormat or settings.outputFormat == CBCLSeqFormat or
                         settings.outputFormat == DemuxMapFormat,
                     "Only FASTQ or CBCL output supported on BCL-only-conversion operations");
  }
  // This program never streams to a secondary analysis: the entry always
  // converts to files.
  VARDEX_ASSERT_AT(kSourceUnit, 560, settings.conversionOnly,
                   "streaming to a secondary analysis is not part of this program");

  f.plan = plan_conversion_threads(settings, fc, hw);
  settings.numConversionThreads = workerSettings.numConversionThreads = f.plan.threadsPerTile;
  settings.numDecompressionThreads = workerSettings.numDecompressionThreads = f.plan.decompressionThreads;
  workerSettings.inputDir = settings.inputDir;
  workerSettings.onlyLane = settings.onlyLane;
  if (fc.positionFileFormat == SingleLocsPositionFileFormat) {
    read_position_data(SingleLocsPositionFileFormat, &fc, nullptr, nullptr, -1, 0, f.positions,
                       settings.strictMode);
    if (f.positions.empty())
      fc.positionFileFormat = ClocsPerTilePositionFileFormat;
    else
      f.havePositions = true;
  }

  const int hwDecompressors = std::max(0, settings.numHwDecompressors);
  const bool perTileInput = fc.bclFileFormat != AggregatedBgzfBCLFileFormat;
  GzipHWStreamDecomp* hwDecomp = nullptr;
  if (perTileInput && hwDecompressors > 0)
    hwDecomp = gz_hw_decomp_init(hwDecompressors, *GetStreamDealer(), kHwDecompBufferSize, kHwDecompBufferSize);

  int outputReads = 0;
  for (const ReadInfo& r : fc.readInfos)
    if (is_output_read(settings, r)) ++outputReads;
  const int largestLane = fc.LargestNumSamplesPerLane(settings.onlyLane);
  const int P = f.plan.parallelTiles;
  if (settings.outputFormat != CBCLSeqFormat && settings.outputFormat != DemuxMapFormat) {
    VARDEX_ASSERT_AT(kSourceUnit, 587, settings.fastqCompressionFormat == "gzip",
                     "Unknown fastq compression format '" + settings.fastqCompressionFormat + "'");
    const int uncompressed =
        std::max(outputReads * maxSamples * P, kMinUncompressedBuffers) + f.plan.decompressionThreads;
    f.writer = std::make_unique<MultifileCompressAndWrite_gz>(settings.compressFastq, f.plan.compressionThreads,
                                                              std::max(0, settings.numHwCompressors), uncompressed,
                                                              kUnboundedCompressedBuffers, largestLane);
    infra::MutexLock lock(caw_mutex);
    compress_and_writer_instance = f.writer.get();
  }
  f.stats.assign(static_cast<size_t>(P), bcl_stats_t{});
  if (settings.outputInstrumentation) f.monitor = std::make_unique<InstrumentationMonitor>(f.writer.get());

  auto endFolder = [&] {
    if (f.monitor) f.monitor->stop();
    infra::MutexLock lock(caw_mutex);
    compress_and_writer_instance = nullptr;
  };
  try {
    int first = 1;
    int last = fc.laneCount;
    if (f.folderLane > 0) {
      if (f.folderLane > fc.laneCount) {
        // Not a lane of this run: nothing of the run is converted.
        stopRun = true;
        first = 1;
        last = 0;
      } else {
        first = last = f.folderLane;
      }
    }
    f.nextOrder = 0;
    for (int lane = first; lane <= last; ++lane) {
      const bool isLast = lane == last;
      if (!f.splitLanes() && isLast) f.finalFinishPending = true;
      if (fc.NumSamplesForLane(lane) == 0) continue;
      LaneRun run(f, lane, isLast);
      run.Run();
    }
    if (f.finalFinishPending) {
      f.FinishOutputSide();
      f.finalFinishPending = false;
    }
  } catch (...) {
    f.AbandonOutputSide();
    endFolder();
    f.writer.reset();
    if (hwDecomp != nullptr) gz_hw_decomp_deinit(hwDecomp);
    throw;
  }
  if (f.writer && settings.outputInstrumentation) f.writer->report_compression_reorderers_status();
  endFolder();
  {
    // Every file of the writer is complete (its last lane finished them), so
    // nothing below depends on it. Ending its threads and handing its pools'
    // pages back to the system takes as long as the statistics merge and the
    // reports, and runs beside them on a thread of its own.
    WriterRelease release(std::move(f.writer));
    if (perTileInput && hwDecompressors > 0) {
      sd_exit(GetStreamDealer());
      gz_hw_decomp_deinit(hwDecomp);
    }
    if (stopRun) return;

    for (size_t i = 1; i < f.stats.size(); ++i) bclstats_accumulate(f.stats[0], f.stats[i]);
    if (!f.convertedLane) resize_stats(settings, fc, f.stats[0]);
    add_converted(f.stats[0], totals);
    output_report_files(settings, fc, f.folderLane, f.folderItems, f.demuxData, f.stats[0]);
  }
  filewriter_final_cleanup();
}

}  // namespace

int lerp(int a, int b, int c, int d, int f) {
  if (f <= a) return b;
  if (f >= c) return d;
  const float t = static_cast<float>(f - a) / static_cast<float>(c - a);
  return static_cast<int>(std::lround(static_cast<float>(b) + t * static_cast<float>(d - b)));
}

int runfold(BCLConversionSettings& callerSettings, FlowCellInfo& callerFlowCell, ReadSender* /*downstream*/) {
  if (callerSettings.validateSampleSheetOnly) {
    write_readmask(callerSettings, callerFlowCell);
    return 0;
  }
  set_process_limits(callerSettings, callerFlowCell);
  const unsigned hw = hardware_threads();
  const int maxSamples = max_samples_plus_undetermined(callerSettings, callerFlowCell);
  if (callerSettings.conversionOnly)
    write_fastq_list(callerSettings, callerFlowCell);

  // The caller's records stay as they are: the driver changes its copies.
  BCLConversionSettings settings = callerSettings;
  FlowCellInfo fc = callerFlowCell;
  BCLConversionSettings workerSettings = settings;
  bool stopRun = false;
  ConvertedTotals totals;
  for (const auto& folder : callerSettings.inputSubdirs) {
    convert_folder(settings, workerSettings, fc, folder, hw, maxSamples, stopRun, totals);
    if (stopRun) break;
  }
  ProgressMeter::Instance().completeBcl();
  // FASTQ files of a run whose every tile was skipped hold nothing: that is
  // a failed conversion, not an empty one. Clusters that all failed the
  // filter are a result of the run itself.
  if (callerSettings.outputFormat == FastqSeqFormat) {
    if (totals.tiles == 0) {
      clog_error("No tile of the run could be converted (see the warnings above): no FASTQ records were written\n");
      return 1;
    }
    if (totals.passedClusters == 0)
      clog_warning("No cluster of the %ld converted tiles passed the filter: the FASTQ files hold no records\n",
                   static_cast<long>(totals.tiles));
  }
  return 0;
}
