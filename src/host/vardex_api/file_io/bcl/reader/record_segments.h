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
// - SegmentQueue: the bounded queue (generic_segment_queue) of (order
//   number, segment) pairs from the reader's read-generation thread to one
//   consumer; a producer waits while 32 or more entries are queued, and a
//   pass's segments of one read are appended together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "infra/public/default_init_allocator.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"
#include "vardex_api/generic_segment_queue.h"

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

using SegmentQueue = generic_segment_queue<SegmentData, 32>;
