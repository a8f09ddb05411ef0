/*
 * Turns the flow cell layout into work items by nested loops over lane, surface, swath and tile,
 * and cuts a flat item list into one contiguous run per worker, so workers get sizes that differ
 * by at most one.
 */
#include "vardex_api/file_io/bcl/work_item_producers.h"

#include <algorithm>
#include <stdexcept>

void ProduceWorkItemsRaw(const FlowCellInfo& fc, std::vector<WorkItem>& items, int lane, int top, int swath,
                         int tile, int sampleIndex) {
  const int firstLane = lane == -1 ? 1 : lane;
  // With every lane selected, the walk stops at the smaller of laneCount and maxSampleLane, so
  // lanes after the last lane with samples are never visited.
  const int lastLane = lane == -1 ? std::min(fc.laneCount, fc.maxSampleLane) : lane;
  const int firstTop = top == -1 ? 1 : top;
  const int lastTop = top == -1 ? fc.surfaceCount : top;
  const int firstSwath = swath == -1 ? 1 : swath;
  const int lastSwath = swath == -1 ? fc.swathCount : swath;
  const int firstTile = tile == -1 ? 1 : tile;
  const int lastTile = tile == -1 ? fc.tileCount : tile;
  for (int l = firstLane; l <= lastLane; ++l) {
    // A lane without sample IDs yields no items, even when it was asked for by number.
    if (LaneEntry(fc.sampleIDsByLane, l).empty()) continue;
    for (int s = firstTop; s <= lastTop; ++s) {
      for (int w = firstSwath; w <= lastSwath; ++w) {
        for (int t = firstTile; t <= lastTile; ++t) add_workitem(items, l, s, w, t, -2, -2, sampleIndex);
      }
    }
  }
}

void DistributeWorkItems(const std::vector<WorkItem>& items, std::vector<std::vector<WorkItem>>& perWorker,
                         int workers) {
  perWorker.clear();
  // perWorker is cleared before the check, so it is left empty when this throws.
  if (workers < 0) throw std::length_error("DistributeWorkItems: negative worker count");
  perWorker.reserve(static_cast<size_t>(workers));
  if (workers == 0) return;
  const size_t n = items.size();
  const size_t w = static_cast<size_t>(workers);
  // Example: 10 items over 3 workers gives q = 3 and r = 1, so the runs are [0,4), [4,7) and
  // [7,10). With 2 items over 3 workers, q = 0 and r = 2, so the lengths are 1, 1 and 0.
  const size_t q = n / w;
  const size_t r = n % w;
  for (size_t i = 0; i < w; ++i) {
    const size_t begin = i * q + std::min(i, r);
    const size_t length = q + (i < r ? 1 : 0);
    perWorker.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(begin),
                           items.begin() + static_cast<std::ptrdiff_t>(begin + length));
  }
}
