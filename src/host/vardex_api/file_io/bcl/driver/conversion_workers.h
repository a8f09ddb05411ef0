// Conversion workers and the demultiplexing feed.
//
// The driver starts P workers per lane. A FASTQ worker
// (runfold_to_fastq_mixedbuffers) creates one SegmentQueue per output read,
// a BCLReader whose read-generation thread pops tiles and fills those queues,
// and then runs one demultiplexing task per output read
// (ParseGroupedRecords<DemuxFeeder>): the task sorts the records of a pass
// of a tile into a record set (fastq_queues_t: the pass's segments, kept as
// the reader formatted them, and the byte range of every record with its
// file of the read, chosen through sampleIndexToFileIndex) and hands the set
// with the tile's order number and the pass's part number to the read's
// reorderer, which releases the sets in tile order, and within a tile in
// pass order, to fastq_flush_f and so to the read's BCLBySampleFileWriter.
// A record's bytes are copied once on this road, into the writer's buffer.
//
// Ownership: a fastq_queues_t belongs to the task that fills it until it
// enters the reorderer; from then on to the reorderer, and fastq_flush_f
// frees it. Segment queues belong to their worker and are listed in
// segment_queue_instances for the instrumentation monitor from creation to
// destruction.
//
// Errors: a worker never lets an exception escape its thread. A failing task
// finishes its segment queue (so the reader never waits on it) and the
// worker waits for its other tasks and its reader before it reports the
// first error in its start record. A worker whose reader or tasks failed
// does not declare its end to the reorderers, so a read whose tiles are
// incomplete never runs its end callback; the driver discards what such a
// reorderer still holds (discard_fastq_reorderer).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/generic_reorderer.h"
#include "vardex_api/file_io/bcl/driver/instance_tracker.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/reader/record_segments.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

class BCLReader;
class BufferQueue;
class RecordConverterBufferProvider;
class BCLBySampleFileWriter;
class MultifileCompressAndWrite;

// One tile's (or pass's) records of one read: the segments that hold their
// text, and the records in the order the reader formatted them, each with
// its file of the read (ranges point into the kept segments, so they stay
// valid for the set's life). The writer takes them in that order: a file's
// records keep their order, and the text is read front to back once. A set
// may be freed at any point.
struct fastq_queues_t {
  struct Range {
    const char* bytes;
    uint32_t length;
    int32_t file;
  };
  int numFiles = 0;
  std::vector<std::unique_ptr<SegmentData>> segments;
  std::vector<Range> records;
  // Appends a record of file f (0 <= f < numFiles, at most 4 GiB - 1
  // bytes); one that continues the last record in memory and file (the
  // next cluster of the same segment) extends it.
  void add(int32_t f, const char* bytes, uint32_t length) {
    if (!records.empty()) {
      Range& last = records.back();
      if (last.file == f && last.bytes + last.length == bytes && last.length <= UINT32_MAX - length) {
        last.length += length;
        return;
      }
    }
    records.push_back(Range{bytes, length, f});
  }
};

// A read's reorderer of buffer sets.
class fastq_reorderer_t : public generic_reorderer_mt<fastq_queues_t*> {
 public:
  using generic_reorderer_mt<fastq_queues_t*>::generic_reorderer_mt;
  // The checks before a reorderer is deleted at a lane end: nothing held
  // ("data.empty()") and the end seen ("lastValueEncountered == true").
  // Only while no producer uses it.
  void check_lane_end();
  // Frees every set still held and marks the end as seen, so that the
  // reorderer can be destroyed after a failed lane. Only while no producer
  // uses it.
  void discard_held();
};

// An empty set of n files.
[[nodiscard]] fastq_queues_t* new_fastq_queues_set(int numFiles);
void free_fastq_queues(fastq_queues_t* set);
// Passes the set's records, file by file and in order, to the writer and
// frees the set (also when the writer fails). A null set only returns.
void fastq_flush_f(fastq_queues_t* set, BCLBySampleFileWriter* writer);
// Drains one queue into the writer's file fileIndex; returns the last flag
// of the last buffer taken.
bool bufferqueue_to_writer(BufferQueue* queue, BCLBySampleFileWriter* writer, int fileIndex);
// Deletes every queue and provider of the two lists and empties them (the
// providers first: each must hold no buffer).
void free_one_read(std::vector<BufferQueue*>& queues, std::vector<RecordConverterBufferProvider*>& providers);

// discard_held of a reorderer (null allowed).
void discard_fastq_reorderer(fastq_reorderer_t* reorderer);

// Live segment queues of all workers.
extern InstanceTracker<SegmentQueue*> segment_queue_instances;

// State of one per-read demultiplexing task.
struct DemuxFeeder {
  fastq_reorderer_t* reorderer = nullptr;
  const std::vector<int>* mapping = nullptr;  // sample index -> file index
  fastq_queues_t* currentSet = nullptr;
  uint32_t watchdogSlot = 0;
  int numFiles = 0;
  int64_t currentOrder = -1;
};

// Body of one task: takes the queue's segments until it is finished and
// empty, groups consecutive segments of one pass (up to a segment marked as
// a pass or tile end) into one set and puts each set into the feeder's
// reorderer as the next part of its tile; without marks, consecutive
// segments with one order number form the tile's only part. It does not declare the end to
// the reorderer (see above). On an exception the queue is finished and the
// current set freed before the exception leaves.
template <typename Feeder>
void ParseGroupedRecords(SegmentQueue& queue, Feeder feeder);
template <>
void ParseGroupedRecords<DemuxFeeder>(SegmentQueue& queue, DemuxFeeder feeder);

// Runs one task per read whose queue exists (from the last read to the
// first) and waits for all of them; the first task error is raised again
// once every task has ended. onTaskFailure (may be empty) runs on a failing
// task's thread as soon as it fails, so that the owner can stop the
// producers of the other queues.
void parse_segment_queue_demux(const std::vector<fastq_reorderer_t*>& reorderers, int numFiles,
                               const std::vector<int>& mapping, const std::vector<SegmentQueue*>& queues,
                               const std::function<void()>& onTaskFailure);

// The stop switch of one lane's workers: once a worker fails, every reader
// of the lane is stopped early (it releases its remaining tiles without
// converting them), so the lane ends soon instead of being converted for
// nothing. Thread-safe.
class LaneAbort {
 public:
  // Registers a running reader; one added after the abort is stopped at once.
  void add(BCLReader* reader) EXCLUDES(m_mutex);
  void remove(BCLReader* reader) EXCLUDES(m_mutex);
  // Stops every registered reader (and every later one).
  void abort() EXCLUDES(m_mutex);
  [[nodiscard]] bool aborted() const EXCLUDES(m_mutex);

 private:
  mutable infra::Mutex m_mutex;
  std::vector<BCLReader*> m_readers GUARDED_BY(m_mutex);
  bool m_aborted GUARDED_BY(m_mutex) = false;
};

// Start record of one worker.
struct BclMainThreadInfo {
  const bcl_pregenerated_data* pregenerated = nullptr;
  MultifileCompressAndWrite* writer = nullptr;
  BCLConversionSettings* settings = nullptr;  // the workers' settings copy
  FlowCellInfo* flowCell = nullptr;
  int workerNumber = 1;  // 1..P
  int workerCount = 1;   // P
  int lane = -1;         // the folder's lane, -1 for all
  bcl_stats_t* stats = nullptr;
  LaneAbort* laneAbort = nullptr;
  // The first error of the worker, set when its thread ends with one.
  std::exception_ptr error;
};

// FASTQ worker thread: for the FASTQ, VBAM and demultiplexing-map formats
// runs runfold_to_fastq_mixedbuffers with the start record's data; any other
// format returns at once. Errors go to info->error.
void runfold_to_fastq_mixedbuffers_thread(std::vector<fastq_reorderer_t*> reorderers,
                                          std::vector<int> sampleIndexToFileIndex, workitems_queue* wiq, int lane,
                                          quenta_header_table headers, int numFiles, BclMainThreadInfo* info);

// One FASTQ worker; throws the first error of its reader or tasks.
void runfold_to_fastq_mixedbuffers(BCLConversionSettings& settings, FlowCellInfo& fc, workitems_queue* wiq,
                                   const bcl_pregenerated_data& pregenerated,
                                   const std::vector<fastq_reorderer_t*>& reorderers, const std::vector<int>& mapping,
                                   bcl_stats_t& stats, quenta_header_table& headers, int numFiles,
                                   LaneAbort* laneAbort);

// Per-sample CBCL worker thread; errors go to info->error.
void runfold_to_cbcl_thread(workitems_queue* wiq, std::vector<WorkItem> zeroClusterItems, quenta_header_table headers,
                            BclMainThreadInfo* info);
void runfold_to_cbcl(BCLConversionSettings& settings, FlowCellInfo& fc, workitems_queue* wiq,
                     std::vector<WorkItem>& zeroClusterItems, const bcl_pregenerated_data& pregenerated,
                     bcl_stats_t& stats, quenta_header_table& headers, LaneAbort* laneAbort);
