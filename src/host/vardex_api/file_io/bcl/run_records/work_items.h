// WorkItem: one tile to convert; workitems_queue: the lane's tiles handed
// out in list order to the loading threads, each with its order number.
//
// The queue is created by the conversion driver for one lane (wiq_init),
// drained concurrently by the tile set-up threads or the block-gzip tile
// cutter (wiq_consume_next, one locked step per item) and released by the
// driver (wiq_deinit, which requires it to be empty). wiq_access_queue hands
// out the list itself for unguarded reading while nobody consumes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "infra/public/mutex.h"

struct FlowCellInfo;

struct WorkItem {
  int32_t lane = 0;
  int32_t top = 0;          // surface
  int32_t swath = 0;
  int32_t tile = 0;         // tile within the swath, at most two digits
  int32_t section = -2;     // section digit of five-digit tile names; -2 none
  int32_t numClusters = -2; // from the lane's .bci file; -2 none
  int32_t sampleIndex = -1; // -1 all samples

  // numClusters is not compared.
  bool operator==(const WorkItem& o) const {
    return lane == o.lane && top == o.top && swath == o.swath && tile == o.tile && section == o.section &&
           sampleIndex == o.sampleIndex;
  }
};

// lane, top, swath and tile -2, the other fields 0.
[[nodiscard]] WorkItem InvalidWorkItem();
void add_workitem(std::vector<WorkItem>& items, int lane, int top, int swath, int tile, int section,
                  int numClusters, int sampleIndex);
// surface*1000 + swath*100 + tile, or with five-digit naming
// surface*10000 + swath*1000 + section*100 + tile.
[[nodiscard]] int workitem_to_tileint(const WorkItem& wi, bool fiveDigit);
// The same number as text into buf; returns what snprintf returns.
int workitem_to_tilestr(const WorkItem& wi, bool fiveDigit, char* buf, size_t size);
void print_workitem(const WorkItem& wi, FILE* out);

struct workitems_queue {
  infra::Mutex queueMutex;
  std::vector<WorkItem> queue GUARDED_BY(queueMutex);
  size_t front GUARDED_BY(queueMutex) = 0;  // items before it are taken
  int64_t nextOrder GUARDED_BY(queueMutex) = 0;
};

// A new queue over a copy of the items, numbering from firstOrder.
[[nodiscard]] workitems_queue* wiq_init(const std::vector<WorkItem>& items, int64_t firstOrder);
// Takes the front item into *wi and returns its order number; on an empty
// queue *wi = InvalidWorkItem() and the next number is returned unchanged.
int64_t wiq_consume_next(workitems_queue* wiq, WorkItem* wi);
// The items not yet taken (a copy: the list is read without the lock).
[[nodiscard]] std::vector<WorkItem> wiq_access_queue(workitems_queue* wiq);
// Requires an empty queue; frees it and returns the next order number.
int64_t wiq_deinit(workitems_queue* wiq);
