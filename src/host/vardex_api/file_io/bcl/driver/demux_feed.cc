// The demultiplexing feed of a worker: per output read one task that turns
// the read's record segments into per-tile, per-file record sets and hands
// them to the read's reorderer; fastq_flush_f passes released sets on to the
// read's file writer.
#include <pthread.h>

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "infra/debug/watchdog.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"
#include "vardex_api/record_converter_buffer_provider.h"
#include "infra/util/thread_utils.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/demux_feed.cc";
}  // namespace

InstanceTracker<SegmentQueue*> segment_queue_instances;

fastq_queues_t* new_fastq_queues_set(int numFiles) {
  auto set = std::make_unique<fastq_queues_t>();
  set->numFiles = std::max(numFiles, 0);
  return set.release();
}

void free_fastq_queues(fastq_queues_t* set) { delete set; }

namespace {

// Takes the filled buffers queued so far (the producer is done with the set)
// and hands each to the writer; every buffer goes back to the queue, also
// when the writer fails.
bool DrainToWriter(BufferQueue* queue, BCLBySampleFileWriter* writer, int fileIndex) {
  bool last = false;
  while (!last && queue->ConsumerFilledBufferAvailable()) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    last = queue->ConsumerGetFilledBuffer(&begin, &end, nullptr);
    if (begin == nullptr) continue;
    try {
      writer->put(fileIndex, begin, static_cast<uint64_t>(end - begin));
    } catch (...) {
      queue->ConsumerFreeBuffer(begin);
      throw;
    }
    queue->ConsumerFreeBuffer(begin);
  }
  return last;
}

}  // namespace

bool bufferqueue_to_writer(BufferQueue* queue, BCLBySampleFileWriter* writer, int fileIndex) {
  return DrainToWriter(queue, writer, fileIndex);
}

void free_one_read(std::vector<BufferQueue*>& queues, std::vector<RecordConverterBufferProvider*>& providers) {
  for (RecordConverterBufferProvider* p : providers) delete p;
  for (BufferQueue* q : queues) delete q;
  providers.clear();
  queues.clear();
}

void fastq_flush_f(fastq_queues_t* set, BCLBySampleFileWriter* writer) {
  std::unique_ptr<fastq_queues_t> owned(set);
  VARDEX_ASSERT_AT(kSourceUnit, 86, writer);
  if (set == nullptr) return;
  const int n = std::min(writer->numFiles(), set->numFiles);
  for (const fastq_queues_t::Range& r : set->records)
    if (r.file < n) writer->put(r.file, reinterpret_cast<const uint8_t*>(r.bytes), r.length);
}

void fastq_reorderer_t::check_lane_end() {
  VARDEX_ASSERT_AT(kSourceUnit, 94, data.empty());
  VARDEX_ASSERT_AT(kSourceUnit, 95, lastValueEncountered == true);
}

void fastq_reorderer_t::discard_held() {
  for (auto& entry : this->data) free_fastq_queues(entry.value);
  this->data.clear();
  this->lastValueEncountered = true;
}

void discard_fastq_reorderer(fastq_reorderer_t* reorderer) {
  if (reorderer != nullptr) reorderer->discard_held();
}

template <>
void ParseGroupedRecords<DemuxFeeder>(SegmentQueue& queue, DemuxFeeder feeder) {
  infra::set_thread_name("rf-demux");
  WatchDog& wd = WatchDog::Instance();
  const uint32_t ownSlot = wd.Register("prs-grp-rc", static_cast<uint64_t>(pthread_self()), true);
  std::unique_ptr<fastq_queues_t> current;
  // The current tile's records go to the reorderer in parts, one per pass
  // where the reader marks its passes; `closed` once the last part went.
  int32_t part = 0;
  bool closed = false;
  try {
    int64_t order = -1;
    std::unique_ptr<SegmentData> segment;
    const std::vector<int>& mapping = *feeder.mapping;
    while (queue.consume_segment(order, segment)) {
      if (order != feeder.currentOrder) {
        // A new order number closes the previous tile (a reader that does
        // not mark tile ends; a null last part only ends the tile).
        if (feeder.currentOrder >= 0 && !closed)
          feeder.reorderer->put_part(current.release(), feeder.currentOrder, part, true);
        feeder.currentOrder = order;
        part = 0;
        closed = false;
      }
      VARDEX_ASSERT_AT(kSourceUnit, 131, !closed, "a segment of tile order ", order, " after the tile's end");
      if (!current) current.reset(new_fastq_queues_set(feeder.numFiles));
      wd.Checkin(feeder.watchdogSlot);
      const bool passEnd = segment->passEnd;
      const bool tileEnd = segment->tileEnd;
      const auto& offsets = segment->recordOffsets;
      if (!offsets.empty()) {
        VARDEX_ASSERT_AT(kSourceUnit, 136,
                         segment->sampleNumbers && segment->sampleNumbers->size() >= offsets.size());
        const int32_t* samples = segment->sampleNumbers->data();
        const char* text = segment->recordText.data();
        bool used = false;
        for (size_t i = 0; i < offsets.size(); ++i) {
          const int32_t s = samples[i];
          const int32_t begin = offsets[i].first;
          const int32_t end = offsets[i].second;
          if (s == -1 || end <= begin) continue;
          VARDEX_ASSERT_AT(kSourceUnit, 144, s >= 0 && static_cast<size_t>(s) < mapping.size());
          const int f = mapping[static_cast<size_t>(s)];
          VARDEX_ASSERT_AT(kSourceUnit, 146, f >= 0 && f < current->numFiles);
          current->add(f, text + begin, static_cast<uint32_t>(end - begin));
          used = true;
        }
        // The text stays with the set until the writer has taken it; what
        // only served the sorting goes now.
        if (used) {
          std::vector<std::pair<int32_t, int32_t>>().swap(segment->recordOffsets);
          segment->sampleNumbers.reset();
          current->segments.push_back(std::move(segment));
        }
      }
      // A pass's records go on at once: the writer can start on the first
      // pass of the oldest tile while the rest of it is being converted.
      if (passEnd || tileEnd) {
        closed = tileEnd;
        feeder.reorderer->put_part(current.release(), order, part++, closed);
      }
      segment.reset();
      wd.Checkin(ownSlot);
    }
    if (feeder.currentOrder >= 0 && !closed)
      feeder.reorderer->put_part(current.release(), feeder.currentOrder, part, true);
  } catch (...) {
    // Nothing more is taken from this queue: its producer must not wait for
    // room that never comes.
    queue.finish();
    current.reset();
    wd.Deregister(feeder.watchdogSlot);
    wd.Deregister(ownSlot);
    throw;
  }
  wd.Deregister(feeder.watchdogSlot);
  wd.Deregister(ownSlot);
}

void parse_segment_queue_demux(const std::vector<fastq_reorderer_t*>& reorderers, int numFiles,
                               const std::vector<int>& mapping, const std::vector<SegmentQueue*>& queues,
                               const std::function<void()>& onTaskFailure) {
  WatchDog& wd = WatchDog::Instance();
  std::vector<size_t> reads;
  std::vector<DemuxFeeder> feeders(queues.size());
  for (size_t j = 0; j < queues.size(); ++j) {
    if (queues[j] == nullptr) continue;
    VARDEX_ASSERT_AT(kSourceUnit, 186, j < reorderers.size() && reorderers[j] != nullptr);
    feeders[j] = DemuxFeeder{reorderers[j], &mapping, nullptr,
                             wd.Register("_runfold_core", static_cast<uint64_t>(pthread_self()), true), numFiles, -1};
    reads.push_back(j);
  }
  std::vector<std::future<void>> tasks;
  tasks.reserve(reads.size());
  std::exception_ptr first;
  for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
    const size_t j = *it;
    SegmentQueue* queue = queues[j];
    DemuxFeeder feeder = feeders[j];
    try {
      tasks.push_back(std::async(std::launch::async, [queue, feeder, &onTaskFailure] {
        try {
          ParseGroupedRecords<DemuxFeeder>(*queue, feeder);
        } catch (...) {
          if (onTaskFailure) onTaskFailure();
          throw;
        }
      }));
    } catch (...) {
      // No thread for this read or the ones after it: nobody may wait on
      // their queues, and the started tasks are still waited for below.
      if (!first) first = std::current_exception();
      for (auto rest = it; rest != reads.rend(); ++rest) {
        queues[*rest]->finish();
        wd.Deregister(feeders[*rest].watchdogSlot);
      }
      if (onTaskFailure) onTaskFailure();
      break;
    }
  }
  for (auto& task : tasks) {
    try {
      task.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
