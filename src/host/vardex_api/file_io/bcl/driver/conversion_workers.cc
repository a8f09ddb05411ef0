// The worker threads of a lane: FASTQ workers (a tile reader plus the
// demultiplexing feed of its output reads) and per-sample CBCL workers.
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader.h"
#include "infra/util/thread_utils.h"

// A reader added after the lane was aborted is stopped at once, so a late registration cannot miss
// the stop.
void LaneAbort::add(BCLReader* reader) {
  infra::MutexLock lock(m_mutex);
  m_readers.push_back(reader);
  if (m_aborted) reader->ExitEarly();
}

// Removes only the first matching entry; a reader that was never added is ignored.
void LaneAbort::remove(BCLReader* reader) {
  infra::MutexLock lock(m_mutex);
  auto it = std::find(m_readers.begin(), m_readers.end(), reader);
  if (it != m_readers.end()) m_readers.erase(it);
}

// Only the first call stops the readers. ExitEarly runs under the lock, so no reader can be
// removed while this loop still uses it.
void LaneAbort::abort() {
  infra::MutexLock lock(m_mutex);
  if (m_aborted) return;
  m_aborted = true;
  for (BCLReader* reader : m_readers) reader->ExitEarly();
}

bool LaneAbort::aborted() const {
  infra::MutexLock lock(m_mutex);
  return m_aborted;
}

namespace {

// The worker's segment queues, listed in the tracker while they exist.
class TrackedSegmentQueues {
 public:
  // One slot per read. A slot is null when the read writes no output (an index read without
  // createFastqForIndexReads) or when the format is DemuxMapFormat. Each created queue is added to
  // segment_queue_instances, where the monitor counts its entries.
  TrackedSegmentQueues(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
    const size_t reads = fc.readInfos.size();
    m_owned.resize(reads);
    m_slots.assign(reads, nullptr);
    for (size_t r = 0; r < reads; ++r) {
      const bool output = !fc.readInfos[r].isIndexRead || settings.createFastqForIndexReads != 0;
      if (!output || settings.outputFormat == DemuxMapFormat) continue;
      m_owned[r] = std::make_unique<SegmentQueue>();
      m_slots[r] = m_owned[r].get();
      segment_queue_instances.add(m_slots[r]);
    }
  }
  // The destructor body runs before m_owned is destroyed, so every queue leaves the tracker before
  // it is freed.
  ~TrackedSegmentQueues() {
    for (SegmentQueue* q : m_slots)
      if (q != nullptr) segment_queue_instances.remove(q);
  }
  TrackedSegmentQueues(const TrackedSegmentQueues&) = delete;
  TrackedSegmentQueues& operator=(const TrackedSegmentQueues&) = delete;

  [[nodiscard]] const std::vector<SegmentQueue*>& slots() const { return m_slots; }

 private:
  std::vector<std::unique_ptr<SegmentQueue>> m_owned;
  std::vector<SegmentQueue*> m_slots;
};

// Keeps a reader registered with the lane's stop switch while it runs.
class AbortRegistration {
 public:
  // A null LaneAbort makes the registration do nothing.
  AbortRegistration(LaneAbort* abort, BCLReader* reader) : m_abort(abort), m_reader(reader) {
    if (m_abort != nullptr) m_abort->add(m_reader);
  }
  ~AbortRegistration() {
    if (m_abort != nullptr) m_abort->remove(m_reader);
  }
  AbortRegistration(const AbortRegistration&) = delete;
  AbortRegistration& operator=(const AbortRegistration&) = delete;

 private:
  LaneAbort* m_abort;
  BCLReader* m_reader;
};

}  // namespace

void runfold_to_fastq_mixedbuffers(BCLConversionSettings& settings, FlowCellInfo& fc, workitems_queue* wiq,
                                   const bcl_pregenerated_data& pregenerated,
                                   const std::vector<fastq_reorderer_t*>& reorderers, const std::vector<int>& mapping,
                                   bcl_stats_t& stats, quenta_header_table& headers, int numFiles,
                                   LaneAbort* laneAbort) {
  resize_stats(settings, fc, stats);
  TrackedSegmentQueues queues(settings, fc);
  // The FASTQ path has no zero-cluster work items, so the reader gets an empty list.
  const std::vector<WorkItem> noZeroClusterItems;
  std::exception_ptr taskError;
  std::exception_ptr readerError;
  {
    BCLReader reader(&settings, &fc, &pregenerated, wiq, &noZeroClusterItems, &stats, queues.slots(), &headers);
    reader.StartGenerateReadsThread();
    // Declared after the reader, so it is destroyed first. The reader leaves the abort list before
    // its destructor runs, and abort never reaches a destroyed reader.
    AbortRegistration registration(laneAbort, &reader);
    // Handed to parse_segment_queue_demux. Calling it stops this reader and, through the lane
    // switch, the lane's other registered readers.
    auto stopLane = [laneAbort, &reader] {
      // The reader must not go on converting for consumers that are gone.
      reader.ExitEarly();
      if (laneAbort != nullptr) laneAbort->abort();
    };
    // A consumer failure is held rather than rethrown here, so the reader's own failure is still
    // collected and the reader's scope closes before either is rethrown.
    try {
      parse_segment_queue_demux(reorderers, numFiles, mapping, queues.slots(), stopLane);
    } catch (...) {
      taskError = std::current_exception();
    }
    try {
      reader.RethrowIfFailed();
    } catch (...) {
      readerError = std::current_exception();
      // A reader failure stops the lane's other readers too, even when the consumer finished.
      if (laneAbort != nullptr) laneAbort->abort();
    }
  }
  // When both failed, the consumer's error is rethrown and the reader's error is dropped.
  if (taskError) std::rethrow_exception(taskError);
  if (readerError) std::rethrow_exception(readerError);
  // Only a worker that delivered every tile it took declares its end: the
  // P-th end runs the reorderer's end check, which a lane with a lost tile
  // must never reach.
  if (laneAbort != nullptr && laneAbort->aborted()) return;
  // Only reads that had a segment queue had a producer here, so only their reorderers hear
  // producer_done.
  for (size_t r = 0; r < queues.slots().size(); ++r)
    if (queues.slots()[r] != nullptr) reorderers[r]->producer_done();
}

// The vectors and header table are taken by value, so the thread owns its copies. A format other
// than the three listed makes the worker return without converting.
void runfold_to_fastq_mixedbuffers_thread(std::vector<fastq_reorderer_t*> reorderers,
                                          std::vector<int> sampleIndexToFileIndex, workitems_queue* wiq, int /*lane*/,
                                          quenta_header_table headers, int numFiles, BclMainThreadInfo* info) {
  infra::set_thread_name("rf-tile");
  try {
    const SeqFormat format = info->settings->outputFormat;
    if (format != VbamSeqFormat && format != FastqSeqFormat && format != DemuxMapFormat) return;
    // Each worker converts with its own copy of the settings.
    BCLConversionSettings settings = *info->settings;
    runfold_to_fastq_mixedbuffers(settings, *info->flowCell, wiq, *info->pregenerated, reorderers,
                                  sampleIndexToFileIndex, *info->stats, headers, numFiles, info->laneAbort);
  } catch (...) {
    // Errors are stored in info instead of leaving the thread, since an exception escaping a
    // std::thread function ends the process. The lane abort then stops the other workers.
    info->error = std::current_exception();
    if (info->laneAbort != nullptr) info->laneAbort->abort();
  }
}

// Converts without segment queues and starts no reader thread. GenerateCBCL runs on the calling
// thread, and only when WorkToDo reports work.
void runfold_to_cbcl(BCLConversionSettings& settings, FlowCellInfo& fc, workitems_queue* wiq,
                     std::vector<WorkItem>& zeroClusterItems, const bcl_pregenerated_data& pregenerated,
                     bcl_stats_t& stats, quenta_header_table& headers, LaneAbort* laneAbort) {
  resize_stats(settings, fc, stats);
  const std::vector<SegmentQueue*> noQueues(fc.readInfos.size(), nullptr);
  BCLReader reader(&settings, &fc, &pregenerated, wiq, &zeroClusterItems, &stats, noQueues, &headers);
  AbortRegistration registration(laneAbort, &reader);
  if (reader.WorkToDo()) reader.GenerateCBCL();
  reader.RethrowIfFailed();
}

void runfold_to_cbcl_thread(workitems_queue* wiq, std::vector<WorkItem> zeroClusterItems, quenta_header_table headers,
                            BclMainThreadInfo* info) {
  infra::set_thread_name("rf-tile");
  try {
    // As in the FASTQ worker, each CBCL worker converts with its own copy of the settings.
    BCLConversionSettings settings = *info->settings;
    runfold_to_cbcl(settings, *info->flowCell, wiq, zeroClusterItems, *info->pregenerated, *info->stats, headers,
                    info->laneAbort);
  } catch (...) {
    info->error = std::current_exception();
    if (info->laneAbort != nullptr) info->laneAbort->abort();
  }
}
