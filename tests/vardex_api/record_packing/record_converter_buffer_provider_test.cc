/*
 * Checks how the provider packs records, written through get_output_buffer and send_output, into
 * the queue's 100-byte buffers so that the buffers carry one continuous byte stream. A record that
 * fits goes in place. One that overruns the current buffer is written elsewhere and then split
 * across buffers. A full buffer is put only when more room is needed or on a flush, and destroying
 * the provider while it holds a queue buffer asserts.
 */
#include "vardex_api/record_converter_buffer_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/assertion_matcher.h"
#include "vardex_api/buffer_queue.h"

namespace {

// One buffer taken from the queue: its bytes, its last flag and its tag.
struct Put {
  std::string bytes;
  bool last;
  int64_t tag;
};

// Provider over a queue of 100-byte buffers; takes every queued buffer.
struct ProviderTest : ::testing::Test {
  std::unique_ptr<BufferQueue> q = NewBufferQueueWithInfiniteBuffers(100);

  // Writes a record as a converter would: asks for room for its size, copies it in and hands the
  // same pointer back with the size and last flag.
  void Write(RecordConverterBufferProvider& p, const std::string& rec, bool last = false) {
    uint8_t* dst = p.get_output_buffer(rec.size(), 0, 0);
    std::copy(rec.begin(), rec.end(), dst);
    p.send_output(dst, rec.size(), 0, 0, last);
  }
  // Takes every buffer put so far without blocking, copies each out and returns it to the queue.
  std::vector<Put> Take() {
    std::vector<Put> out;
    while (q->ConsumerFilledBufferAvailable()) {
      uint8_t *b, *e;
      int64_t tag;
      const bool last = q->ConsumerGetFilledBuffer(&b, &e, &tag);
      out.push_back(Put{std::string(b, e), last, tag});
      q->ConsumerFreeBuffer(b);
    }
    return out;
  }
};

TEST_F(ProviderTest, StraddlingRecordIsSplitAcrossBuffers) {
  RecordConverterBufferProvider p(q.get());
  const std::string a(60, 'a'), b(60, 'b');
  uint8_t* first = p.get_output_buffer(60, 0, 0);
  std::copy(a.begin(), a.end(), first);
  p.send_output(first, 60, 0, 0, false);
  uint8_t* second = p.get_output_buffer(60, 0, 0);
  EXPECT_NE(second, first + 60);  // goes to the reassembly area
  std::copy(b.begin(), b.end(), second);
  p.send_output(second, 60, 0, 0, false);
  auto puts = Take();
  ASSERT_EQ(puts.size(), 1u);
  // The 60 a's plus the first 40 b's fill the 100-byte buffer; the other 20 b's wait in the next
  // buffer until the flush.
  EXPECT_EQ(puts[0].bytes, a + std::string(40, 'b'));
  EXPECT_FALSE(puts[0].last);
  EXPECT_EQ(puts[0].tag, 0);
  // flush(true) puts the partly filled buffer flagged last.
  p.flush(true);
  puts = Take();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bytes, std::string(20, 'b'));
  EXPECT_TRUE(puts[0].last);
}

TEST_F(ProviderTest, ExactFitStaysUntilMoreRoomIsNeeded) {
  RecordConverterBufferProvider p(q.get());
  Write(p, std::string(30, 'x'));
  uint8_t* direct = p.get_output_buffer(70, 0, 0);
  std::fill(direct, direct + 70, 'y');
  p.send_output(direct, 70, 0, 0, false);
  EXPECT_TRUE(Take().empty());  // full, but not yet put
  // Needing room for one more byte is what puts the full 30+70 buffer; z starts the next one.
  Write(p, "z");
  auto puts = Take();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bytes, std::string(30, 'x') + std::string(70, 'y'));
  // partial_flush(false) puts the one-byte buffer without the last flag.
  p.partial_flush(false);
  puts = Take();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bytes, "z");
  EXPECT_FALSE(puts[0].last);
}

TEST_F(ProviderTest, LongRecordFillsSeveralBuffers) {
  RecordConverterBufferProvider p(q.get());
  std::string rec;
  for (int i = 0; i < 250; ++i) rec += static_cast<char>('a' + i % 26);
  // 250 bytes: two full buffers are put at once, and the last 50 stay in the current buffer.
  Write(p, rec);
  auto puts = Take();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].bytes, rec.substr(0, 100));
  EXPECT_EQ(puts[1].bytes, rec.substr(100, 100));
  // The extra byte joins those 50, and because last is set, the 51-byte buffer is put flagged
  // last.
  Write(p, "!", /*last=*/true);
  puts = Take();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bytes, rec.substr(200) + "!");
  EXPECT_TRUE(puts[0].last);
}

// Many random-size records: the concatenated stream equals the input.
TEST_F(ProviderTest, StreamIsContinuous) {
  std::string expect, got;
  {
    RecordConverterBufferProvider p(q.get());
    uint32_t x = 12345;
    for (int i = 0; i < 2000; ++i) {
      // A fixed linear congruential sequence keeps the run repeatable; sizes (x >> 16) % 321 span
      // 0..320, so empty records and records longer than three buffers both occur.
      x = x * 1103515245u + 12345u;
      std::string rec((x >> 16) % 321, static_cast<char>('A' + i % 50));
      expect += rec;
      Write(p, rec);
      for (auto& put : Take()) got += put.bytes;
    }
    // Puts what the last records left behind; the remaining puts are taken after the provider is
    // destroyed.
    p.partial_flush(true);
  }
  for (auto& put : Take()) got += put.bytes;
  EXPECT_EQ(got, expect);
}

TEST_F(ProviderTest, DestroyedHoldingABufferIsAnAssertion) {
  auto pooled = NewBufferQueueWithBufferPool(1, 64);
  auto* p = new RecordConverterBufferProvider(pooled.get());
  uint8_t* held = p->get_output_buffer(0, 0, 0);  // nothing written: the buffer's start
  // The provider still owns the pool's only buffer, so deleting it asserts; the buffer is then
  // freed by hand.
  ExpectAssertion([&] { delete p; }, " -- m_sinkBuffer == 0 -- ");
  pooled->ConsumerFreeBuffer(held);
}

}  // namespace
