// The work-item queue: order numbers and the invalid item.
#include <gtest/gtest.h>

#include "support/assertion_matcher.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

namespace {

TEST(WorkItems, QueueNumbersConsecutively) {
  workitems_queue* q = wiq_init({WorkItem{1, 1, 1, 1, -2, -2, -1}, WorkItem{1, 1, 1, 2, -2, -2, -1}}, 5);
  WorkItem wi;
  // The first item gets the starting number given to wiq_init, and each later item gets the next
  // number.
  EXPECT_EQ(wiq_consume_next(q, &wi), 5);
  EXPECT_EQ(wi.tile, 1);
  EXPECT_EQ(wiq_access_queue(q).size(), 1u);
  EXPECT_EQ(wiq_consume_next(q, &wi), 6);
  // Past the last item the queue hands out an invalid item (lane -2, no clusters) numbered 7.
  // Numbering stops there: a second try gives 7 again, and so does deinit.
  EXPECT_EQ(wiq_consume_next(q, &wi), 7);
  EXPECT_EQ(wi.lane, -2);
  EXPECT_EQ(wi.numClusters, 0);
  EXPECT_EQ(wiq_consume_next(q, &wi), 7);
  EXPECT_EQ(wiq_deinit(q), 7);
  q = wiq_init({WorkItem{}}, 0);
  ExpectAssertion([&] { (void)wiq_deinit(q); }, "wiq->queue.empty() -- ");
  (void)wiq_consume_next(q, &wi);
  // Once the single item is taken, deinit no longer asserts and returns 1, the start 0 plus one
  // item.
  EXPECT_EQ(wiq_deinit(q), 1);
  WorkItem t{1, 1, 2, 4, 3, -2, -1};
  EXPECT_EQ(workitem_to_tileint(t, false), 1204);
  EXPECT_EQ(workitem_to_tileint(t, true), 12304);
  char buf[8];
  workitem_to_tilestr(t, true, buf, sizeof buf);
  EXPECT_STREQ(buf, "12304");
}

}  // namespace
