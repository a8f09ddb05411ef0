/*
 * Tests record_bufferizer, which copies records into fixed-size buffers taken from exactly one
 * source: a DMA connection, a BufferPool or a SingleUseAllocator. Each full or flushed buffer goes
 * to an output callback with its byte count, the number of records that end in it, and the two
 * flags given to flush; a record may straddle two buffers. RecordBufferizer wraps this as a queue
 * that a consumer thread drains with getOutput until it sees last. FakeConnection stands in for
 * the DMA link with a fixed set of buffers.
 */
#include "vardex_api/record_bufferizer.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "infra/memory/single_use_allocator.h"
#include "support/assertion_matcher.h"
#include "vardex_api/dma_connection.h"

namespace {

// One output callback call, plus a copy of the bytes, since the buffer goes back to its source
// right after the call.
struct Emitted {
  uint8_t* buf;
  uint64_t bytes;
  uint64_t records;
  bool first;
  bool second;
  std::string content;
};

// An in-memory connection with a fixed set of send buffers.
class FakeConnection : public veva::Connection {
 public:
  // count buffers of size bytes each, all free at the start.
  FakeConnection(int count, uint32_t size) : m_storage(count, std::vector<uint8_t>(size)) {
    for (auto& s : m_storage) m_free.push_back(s.data());
  }
  // Records the request's flags and handle for the tests, then hands out a free buffer, or returns
  // false when there is none.
  bool GetSendBuffer(veva::packet_t& p) override {
    lastFlags = p.flags;
    lastHandle = p.bufferHandle;
    if (m_free.empty()) return false;
    p.data = m_free.front();
    // Every buffer has the same size, so the first one gives the length.
    p.length = static_cast<uint32_t>(m_storage[0].size());
    m_free.pop_front();
    return true;
  }
  void WaitForSendBuffer() override {}
  veva::TokenRecycler& RxTokenRecycler() override { return m_recycler; }
  veva::TokenRecycler& TxTokenRecycler() override { return m_recycler; }
  // Returns a buffer after the output callback is done with it.
  void Give(uint8_t* b) { m_free.push_back(b); }

  uint32_t lastFlags = 0;
  int32_t lastHandle = 0;

 private:
  struct NullRecycler : veva::TokenRecycler {
    void RecycleToken(uint64_t) override {}
  } m_recycler;
  std::vector<std::vector<uint8_t>> m_storage;
  std::deque<uint8_t*> m_free;
};

TEST(RecordBufferizerSources, ExactlyOneSourceIsRequired) {
  BufferPool pool(1, 8);
  SingleUseAllocator alloc(8);
  FakeConnection conn(1, 8);
  auto out = [](uint8_t*, uint64_t, uint64_t, bool, bool) {};
  const std::string tail =
      " -- (dmaconn && !pool && !alloc) || (!dmaconn && pool && !alloc) || (!dmaconn && !pool && alloc) -- ";
  // Each of these three calls passes no source, or more than one source.
  ExpectAssertion([&] { record_bufferizer b(nullptr, nullptr, nullptr, out, false); }, tail);
  ExpectAssertion([&] { record_bufferizer b(&conn, &pool, nullptr, out, false); }, tail);
  ExpectAssertion([&] { record_bufferizer b(nullptr, &pool, &alloc, out, false); }, tail);
}

TEST(RecordBufferizer, PoolRecordsStraddleAndCountWhereTheyEnd) {
  // Four buffers of 8 bytes each.
  BufferPool pool(4, 8);
  std::vector<Emitted> calls;
  record_bufferizer b(
      nullptr, &pool,
      [&](uint8_t* buf, uint64_t n, uint64_t recs, bool f, bool s) {
        calls.push_back(Emitted{buf, n, recs, f, s, std::string(buf, buf + n)});
        pool.replace(buf);
      },
      false);
  b.addRecord(reinterpret_cast<const uint8_t*>("aaaaa"), 5, 0);
  EXPECT_EQ(calls.size(), 0u);
  // "aaaaa" left 3 of 8 bytes free; "bbb" fills the buffer, which is emitted, and "bb" starts the
  // next one.
  b.addRecord(reinterpret_cast<const uint8_t*>("bbbbb"), 5, 7);
  ASSERT_EQ(calls.size(), 1u);  // emitted while the second record was copied
  b.addRecord(reinterpret_cast<const uint8_t*>("ccccc"), 5, 0);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].content, "aaaaabbb");
  // Only "aaaaa" ends in the first buffer; the straddling record is counted in the buffer where it
  // ends.
  EXPECT_EQ(calls[0].records, 1u);
  EXPECT_FALSE(calls[0].first || calls[0].second);
  std::ostringstream dump;
  b.DumpHangInfo(dump);
  EXPECT_NE(dump.str().find("      connection: buffer pool\n"), std::string::npos);
  // "bb" plus "ccccc" use 7 of the 8 bytes, leaving 1 byte and 2 records.
  EXPECT_NE(dump.str().find("      capacity remaining in buffer: 1\n"), std::string::npos);
  EXPECT_NE(dump.str().find("      num records in buffer: 2\n"), std::string::npos);
  // The two flush arguments arrive as the callback's first and second flags.
  b.flush(true, false);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].content, "bbccccc");
  // A partly filled buffer is emitted with its used length, not its size.
  EXPECT_EQ(calls[1].bytes, 7u);
  EXPECT_EQ(calls[1].records, 2u);
  EXPECT_TRUE(calls[1].first);
  EXPECT_FALSE(calls[1].second);
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(RecordBufferizer, EmitWithoutBufferAndAllocatorSource) {
  // Allocations come from a 16-byte allocator.
  SingleUseAllocator alloc(16);
  std::vector<Emitted> calls;
  record_bufferizer b(
      &alloc,
      [&](uint8_t* buf, uint64_t n, uint64_t recs, bool f, bool s) {
        calls.push_back(Emitted{buf, n, recs, f, s, buf ? std::string(buf, buf + n) : ""});
      },
      true);
  b.flush(false, true);  // nothing held: still called, with a null buffer
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].buf, nullptr);
  EXPECT_EQ(calls[0].bytes, 0u);
  EXPECT_TRUE(calls[0].second);
  b.addRecord(reinterpret_cast<const uint8_t*>("0123456789"), 10, 0);  // emits the empty state again
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].buf, nullptr);
  b.addRecord(nullptr, 0, 0);  // an empty record still counts
  b.flush(true, true);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].content, "0123456789");
  // The empty record counts along with the 10-byte one.
  EXPECT_EQ(calls[2].records, 2u);
  // The 10 bytes used one allocation of the allocator's full 16 bytes.
  EXPECT_EQ(alloc.getTotalMemoryUsed(), 16);
}

TEST(RecordBufferizer, DmaConnectionSource) {
  // Two buffers of 4 bytes each.
  FakeConnection conn(2, 4);
  std::vector<Emitted> calls;
  record_bufferizer b(
      &conn, nullptr,
      [&](uint8_t* buf, uint64_t n, uint64_t recs, bool f, bool s) {
        calls.push_back(Emitted{buf, n, recs, f, s, std::string(buf, buf + n)});
        conn.Give(buf);
      },
      false);
  // The request is sent with kWaitForBuffer and handle -1, as the checks below show.
  b.borrowSpaceIfNeeded(100);
  EXPECT_EQ(conn.lastFlags, veva::Connection::kWaitForBuffer);
  EXPECT_EQ(conn.lastHandle, -1);
  b.addRecord(reinterpret_cast<const uint8_t*>("abcdef"), 6, 0);
  // "abcd" was emitted when the first 4-byte buffer filled during addRecord; the flush emits the
  // remaining "ef".
  b.flush(false, false);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].content, "abcd");
  EXPECT_EQ(calls[1].content, "ef");
  std::ostringstream dump;
  b.DumpHangInfo(dump);
  // After the flush no buffer is held, so the addresses read 0 and no records remain.
  EXPECT_EQ(dump.str(),
            "    Buffer object:\n      connection: dma\n      current write buff start addr: 0x0\n"
            "      current write buff write addr: 0x0\n      capacity remaining in buffer: 0\n"
            "      num records in buffer: 0\n");
}

TEST(RecordBufferizerQueue, ConsumerPullsInOrderUntilTheEnd) {
  // With only three 64-byte buffers, the 5000 records get through only because the consumer
  // returns each buffer to the pool.
  BufferPool pool(3, 64);
  RecordBufferizer rb(nullptr, &pool);
  std::string got;
  std::thread consumer([&] {
    for (;;) {
      bool last = false;
      // Takes the next output item; last is set on the item that ends the stream.
      RecordBufferizer::OutputItem item = rb.getOutput(last);
      if (item.buffer != nullptr) {
        got.append(item.buffer, item.buffer + item.bytes);
        pool.replace(item.buffer);
      }
      if (last) break;
    }
  });
  std::string expect;
  for (int i = 0; i < 5000; ++i) {
    std::string rec = "@read" + std::to_string(i) + "\nACGT\n+\nIIII\n";
    expect += rec;
    rb.addRecord(reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), 0);
  }
  // Flushing with true marks the end, so the consumer receives last and leaves its loop.
  rb.flush(true);
  consumer.join();
  EXPECT_EQ(got, expect);
  bool last = false;
  RecordBufferizer::OutputItem item = rb.getOutput(last);  // after the end: at once
  EXPECT_EQ(item.buffer, nullptr);
  EXPECT_EQ(item.bytes, 0u);
  // The end item carries a set flag.
  EXPECT_TRUE(item.flag);
  EXPECT_TRUE(last);
  EXPECT_FALSE(rb.hasOutput());
  std::ostringstream dump;
  rb.DumpHangInfo(dump);
  // rfind starting at position 0 tests that the dump begins with these lines.
  EXPECT_EQ(dump.str().rfind("  Record Bufferizer object:\n    received last?: yes\n"
                             "    num records in bufferizer: 5000\n",
                             0),
            0u);
  // The byte count equals the total length of all the records added.
  EXPECT_NE(dump.str().find("    bytes saved in bufferizer: " + std::to_string(expect.size()) + "\n"),
            std::string::npos);
}

}  // namespace
