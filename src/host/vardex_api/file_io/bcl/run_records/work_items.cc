/*
 * Builds tile work items, renders their tile numbers as integers and text, and hands them out from
 * a mutex-guarded queue. Each wiq_consume_next advances the front index and the order counter
 * together under the lock, so consumers get items in list order with consecutive numbers.
 * wiq_deinit returns the counter, so a following queue can continue the numbering.
 */
#include "vardex_api/file_io/bcl/run_records/work_items.h"

#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/work_items.cc";
}  // namespace

WorkItem InvalidWorkItem() {
  WorkItem wi;
  wi.lane = wi.top = wi.swath = wi.tile = -2;
  wi.section = wi.numClusters = wi.sampleIndex = 0;
  return wi;
}

void add_workitem(std::vector<WorkItem>& items, int lane, int top, int swath, int tile, int section,
                  int numClusters, int sampleIndex) {
  items.push_back(WorkItem{lane, top, swath, tile, section, numClusters, sampleIndex});
}

// Example: surface 1, swath 2, tile 5 gives 1205; with section 3 and five-digit naming it gives
// 12305. A tile above 99 would spill into the swath digit.
int workitem_to_tileint(const WorkItem& wi, bool fiveDigit) {
  if (fiveDigit) return wi.top * 10000 + wi.swath * 1000 + wi.section * 100 + wi.tile;
  return wi.top * 1000 + wi.swath * 100 + wi.tile;
}

// The tile is zero-padded to two digits, so tile 5 prints as "05" and the text matches the integer
// form: "1205".
int workitem_to_tilestr(const WorkItem& wi, bool fiveDigit, char* buf, size_t size) {
  if (fiveDigit) return snprintf(buf, size, "%1d%1d%1d%02d", wi.top, wi.swath, wi.section, wi.tile);
  return snprintf(buf, size, "%1d%1d%02d", wi.top, wi.swath, wi.tile);
}

void print_workitem(const WorkItem& wi, FILE* out) {
  fprintf(out, "lane %d, top %d, swath %d, tile %d, section %d, numClusters %d, sampleIndex %d\n", wi.lane, wi.top,
          wi.swath, wi.tile, wi.section, wi.numClusters, wi.sampleIndex);
}

workitems_queue* wiq_init(const std::vector<WorkItem>& items, int64_t firstOrder) {
  auto* wiq = new workitems_queue;
  infra::MutexLock lock(wiq->queueMutex);
  wiq->queue = items;
  wiq->nextOrder = firstOrder;
  return wiq;
}

int64_t wiq_consume_next(workitems_queue* wiq, WorkItem* wi) {
  infra::MutexLock lock(wiq->queueMutex);
  if (wiq->front >= wiq->queue.size()) {
    *wi = InvalidWorkItem();
    // The counter is not advanced, so every call on a drained queue returns the same number.
    return wiq->nextOrder;
  }
  *wi = wiq->queue[wiq->front++];
  return wiq->nextOrder++;
}

std::vector<WorkItem> wiq_access_queue(workitems_queue* wiq) {
  infra::MutexLock lock(wiq->queueMutex);
  return std::vector<WorkItem>(wiq->queue.begin() + static_cast<std::ptrdiff_t>(wiq->front), wiq->queue.end());
}

int64_t wiq_deinit(workitems_queue* wiq) {
  int64_t next;
  {
    // The lock lives in its own scope so that it is released before the queue and its mutex are
    // deleted.
    infra::MutexLock lock(wiq->queueMutex);
    // Items are taken from the front index, so "empty" means all taken.
    if (wiq->front < wiq->queue.size()) vardex_assert_fail_(kSourceUnit, 60, "wiq->queue.empty()");
    next = wiq->nextOrder;
  }
  delete wiq;
  return next;
}
