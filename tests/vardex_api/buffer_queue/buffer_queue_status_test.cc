/*
 * Tests the buffer-queue status report. It covers how bytes_str formats byte counts, and how
 * queues registered under a scope pair and a row are gathered by bqi_instrument into one entry per
 * row. It also checks the text bqi_format_instrumentation prints for those entries and that
 * removal and re-adding keep the registry consistent.
 */
#include "vardex_api/buffer_queue_status.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assertion_matcher.h"
#include "vardex_api/buffer_queue.h"

namespace {

// bytes_str writes into buf and may use at most size characters, terminator included.
std::string Bytes(uint64_t n, int size = 10) {
  char buf[32];
  bytes_str(n, buf, size);
  return buf;
}

// Up to 1024 prints exactly; above it the value is divided by 1024 with one decimal, moving to the
// next unit only above 1024 of the current one, and G is the largest unit, so 5 TiB prints
// 5120.0G.
TEST(BytesStr, ThresholdsAndFormats) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},           {1024, "1024"},          {1025, "1.0K"},        {1048576, "1024.0K"},
      {1048577, "1.0M"},  {1073741824, "1024.0M"}, {1073741825, "1.0G"},  {5ULL << 40, "5120.0G"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.n), c.text) << c.n;
  // With room for 5 characters, "1024.0M" is cut to "1024".
  EXPECT_EQ(Bytes(1073741824, 5), "1024");  // cut to the buffer size
}

TEST(BufferQueueStatus, ReportRowsLinesAndRemoval) {
  // Two pooled queues in row 0, one unbounded queue in row 1, one in row 4
  // and one in row 5 under another scope (not listed).
  auto pre1 = NewBufferQueueWithBufferPool(4, 1024);
  auto pre2 = NewBufferQueueWithBufferPool(4, 1024);
  auto post = NewBufferQueueWithInfiniteBuffers(2048);
  auto unc = NewBufferQueueWithBufferPool(3, 1048576);
  auto other = NewBufferQueueWithBufferPool(1, 1024);
  pre1->add_to_global_instrumentation_as(0, 0, 0, "pre-decomp", 0);
  pre2->add_to_global_instrumentation_as(0, 0, 0, "pre-decomp", 1);
  post->add_to_global_instrumentation_as(0, 0, 1, "post-decomp", 0);
  unc->add_to_global_instrumentation_as(0, 0, 4, "uncompressed-fastq", 0);
  other->add_to_global_instrumentation_as(1, 0, 5, "compressed-fastq", 0);

  uint8_t *b, *e, *p1, *p2, *x;
  pre1->ProducerGetEmptyBuffer(&b, &e);
  pre1->ProducerPutFilledBuffer(b, e, false, 0);
  pre2->ProducerGetEmptyBuffer(&p1, &e);
  pre2->ProducerGetEmptyBuffer(&p2, &e);
  post->ProducerGetEmptyBuffer(&x, &e);
  uint8_t* u;
  unc->ProducerGetEmptyBuffer(&u, &e);

  std::vector<bqi_entry> rows;
  // Only scope (0, 0) is listed, and rows run up to the highest registered row, 4, so rows 2 and 3
  // come back empty.
  bqi_instrument(0, 0, rows);
  ASSERT_EQ(rows.size(), 5u);
  // Row 0 combines both pre-decomp queues. pre1 has one buffer, still borrowed while queued, and
  // pre2 has two, so borrowed runs from 1 to 2, one buffer is in a queue, and bytes is 3 × 1024.
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].borrowed_min, 1);
  EXPECT_EQ(rows[0].borrowed_max, 2);
  EXPECT_EQ(rows[0].inq_sum, 1);
  EXPECT_EQ(rows[0].bytes, 3072u);
  EXPECT_EQ(rows[2].count, 0);
  EXPECT_EQ(rows[2].bqname, "");

  // A row with one queue prints single values; one with several prints ranges, averages and the
  // queue count. The unbounded queue prints INFINITE as available.
  EXPECT_EQ(bqi_format_instrumentation(rows),
            "Buffers Status:\n"
            "    Mem(3.0K), Borrowed(1 to 2, avg 1.5), Available(2 to 3, avg 2.5), InQ(0 to 1, avg 0.5)\tpre-decomp (2 Buffers)\n"
            "    Mem(2.0K), Borrowed(1), Available(INFINITE), InQ(0)\tpost-decomp\n"
            "    Mem(0), Borrowed(0), Available(0), InQ(0)\t\n"
            "    Mem(0), Borrowed(0), Available(0), InQ(0)\t\n"
            "    Mem(1024.0K), Borrowed(1), Available(2), InQ(0)\tuncompressed-fastq\n");

  // Returns every borrowed buffer before the queues go out of scope: exit frees pre1's queued
  // buffer, and the rest are freed by hand.
  pre1->exit();
  pre2->ConsumerFreeBuffer(p1);
  pre2->ConsumerFreeBuffer(p2);
  post->ConsumerFreeBuffer(x);
  unc->ConsumerFreeBuffer(u);
  bqi_removequeue(other.get());
  // Removing a queue that is no longer registered asserts.
  ExpectAssertion([&] { bqi_removequeue(other.get()); }, " -- ptr != bqi_data.end() -- ");
  // The destructor removes only queues it registered itself; re-add so that
  // ~BufferQueue finds its entry.
  bqi_addqueue(other.get(), 1, 0, 5, "compressed-fastq", 0);
}

// Two queues in the same scope and row must share a name; gathering them asserts otherwise.
TEST(BufferQueueStatus, OneRowWithTwoNamesIsAnAssertion) {
  auto a = NewBufferQueueWithInfiniteBuffers(16);
  auto b = NewBufferQueueWithInfiniteBuffers(16);
  a->add_to_global_instrumentation_as(7, 0, 0, "alpha", 0);
  b->add_to_global_instrumentation_as(7, 0, 0, "beta", 0);
  std::vector<bqi_entry> rows;
  ExpectAssertion([&] { bqi_instrument(7, 0, rows); }, " -- ptr2->bqname == ptr->bqname -- ");
}

}  // namespace
