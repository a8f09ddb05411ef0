// Record segments: how one tile's FASTQ records travel from a tile reader's
// conversion threads to the worker's per-read demultiplexing task.
//
// - SegmentInfo: the cluster range one conversion thread converts in a pass.
// - SegmentData: one output read's records of that range, back to back in
//   cluster order, with each record's [start, end) byte range and the
//   range's cluster sample numbers (-1 not written, 0 Undetermined, k the
//   lane's k-th sample). The sample numbers are shared by the segments of
//   every read of one conversion call; they are written before the segments
//   are queued and only read afterwards. An empty segment (no offsets, lane
//   0) stands for a tile without records and only carries its order number.
//   The last segment of each pass in a queue is marked `passEnd`, the last
//   one of the tile also `tileEnd`: the consumer passes a tile's records on
//   pass by pass instead of waiting for the whole tile, or for the next
//   tile's first segment.
// - SegmentQueue: a bounded queue of (order number, segment) pairs with one
//   producer (the reader's read-generation thread) and one consumer. The
//   queue owns what it holds; the consumer owns what it takes. A producer
//   waits while 32 or more entries are queued, then appends all segments of
//   one call at once (a pass's segments of one read stay together, so the
//   queue may briefly exceed 32). After finish() producers append nothing
//   (the segments handed in are freed) and never block; the consumer drains
//   what is queued and then sees the end. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "infra/public/default_init_allocator.h"
#include "infra/public/mutex.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

struct SegmentInfo {
  uint64_t firstCluster = 0;   // counted from the tile's first cluster
  uint64_t endCluster = 0;     // one past the range's last cluster
  uint64_t positionIndex = 0;  // index of firstCluster in the tile's position list
  WorkItem workItem;
};

struct SegmentData {
  // The range's records back to back; every byte is written by the
  // formatter, so the buffer is not zero-filled when it is sized.
  std::vector<char, infra::DefaultInitAllocator<char>> recordText;
  // Per cluster of the range: [start, end) in recordText; start == end for a
  // cluster without a record.
  std::vector<std::pair<int32_t, int32_t>> recordOffsets;
  std::shared_ptr<std::vector<int32_t>> sampleNumbers;
  int32_t lane = 0;
  bool passEnd = false;  // the pass's last segment in its queue
  bool tileEnd = false;  // nothing more of this tile follows in its queue
};

class SegmentQueue {
 public:
  static constexpr int32_t maxEntries = 32;

  SegmentQueue() = default;
  SegmentQueue(const SegmentQueue&) = delete;
  SegmentQueue& operator=(const SegmentQueue&) = delete;
  ~SegmentQueue() = default;  // frees the segments still queued

  // Appends segments[0 .. count) tagged with `orderNumber` in one step,
  // taking ownership of them.
  void produce_segments(std::unique_ptr<SegmentData>* segments, int32_t count, int64_t orderNumber)
      EXCLUDES(m_mutex);

  // The producer's end of stream (also the reader's early stop): wakes the
  // consumer and any waiting producer.
  void finish() EXCLUDES(m_mutex);

  // Waits for the front entry and moves it out; false once the queue is
  // finished and empty.
  [[nodiscard]] bool consume_segment(int64_t& orderNumber, std::unique_ptr<SegmentData>& segment)
      EXCLUDES(m_mutex);

  // Number of queued entries (for the instrumentation monitor).
  [[nodiscard]] size_t size() const EXCLUDES(m_mutex);
  [[nodiscard]] bool finished() const EXCLUDES(m_mutex);

 private:
  mutable infra::Mutex m_mutex;
  infra::CondVar m_dataAvailable;
  infra::CondVar m_roomAvailable;
  bool m_finished GUARDED_BY(m_mutex) = false;
  std::deque<std::pair<int64_t, std::unique_ptr<SegmentData>>> m_entries GUARDED_BY(m_mutex);
};
