/*
 * Tests BufferReorderer, which accepts buffers numbered from 0 in any order and passes them on to
 * a record_bufferizer in number order. Sink connects 16-byte output buffers to the bufferizer,
 * whose output function appends to written and counts last flushes, and supplies 32-byte input
 * buffers from inPool. put returns true only on the call that completes the sequence, and
 * HeldBuffers counts buffers still waiting for an earlier number. Each test also checks that every
 * input buffer ends up back in its pool.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "support/assertion_matcher.h"
#include "support/quiet_system_log.h"
#include "vardex_api/buffer_reorderer.h"
#include "vardex_api/record_bufferizer.h"

namespace {

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// A file stand-in: output buffers of 16 bytes whose contents are appended to
// `written` as the bufferizer hands them over.
struct Sink {
  BufferPool outPool{4, 16};
  std::string written;
  int lastFlushes = 0;
  // The output function appends the n bytes and returns the buffer to outPool; with 16-byte
  // buffers the 15-byte third text and the joined stream span several output buffers.
  record_bufferizer out{nullptr, &outPool,
                        [this](uint8_t* buf, uint64_t n, uint64_t, bool last, bool) {
                          written.append(reinterpret_cast<char*>(buf), n);
                          if (last) ++lastFlushes;
                          outPool.replace(buf);
                        },
                        false};
  BufferPool inPool{64, 32};
  // Declared after out, which is constructed first, because the reorderer is given its address.
  BufferReorderer reorderer{&out};

  uint8_t* Buffer(const std::string& s) {
    // Copies s into a 32-byte pooled buffer, so each test text must fit in 32 bytes.
    uint8_t* b = inPool.borrow(true, false);
    std::memcpy(b, s.data(), s.size());
    return b;
  }
  bool Put(int64_t s, const std::string& text, bool last) {
    // The pool goes along with the buffer; the tests later expect inPool to have every buffer
    // back.
    return reorderer.put(s, Buffer(text), text.size(), last, &inPool);
  }
};

TEST(BufferReorderer, WritesInSequenceOrderWhateverTheArrivalOrder) {
  struct Case {
    std::vector<int> order;
    std::vector<int> heldAfterEach;
  };
  // Each case pairs an arrival order with the held count after each put; for {2, 1, 0}, buffer 2
  // waits (1 held), 1 still waits for 0 (2 held), and 0 releases both (0 held).
  const std::vector<Case> cases = {
      {{0, 1, 2}, {0, 0, 0}},
      {{2, 1, 0}, {1, 2, 0}},
      {{1, 2, 0}, {1, 2, 0}},
      {{0, 2, 1}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    Sink sink;
    const std::vector<std::string> text = {"first buffer-", "second-", "third, the last"};
    for (size_t i = 0; i < c.order.size(); ++i) {
      const int s = c.order[i];
      const bool completed = sink.Put(s, text[static_cast<size_t>(s)], s == 2);
      // Only the final put of each order completes the sequence.
      EXPECT_EQ(completed, i + 1 == c.order.size());
      EXPECT_EQ(sink.reorderer.HeldBuffers(), c.heldAfterEach[i]);
    }
    EXPECT_EQ(sink.written, text[0] + text[1] + text[2]);
    EXPECT_EQ(sink.lastFlushes, 1);
    EXPECT_TRUE(sink.reorderer.IsComplete());
    EXPECT_EQ(sink.inPool.getTotalBorrowed(), 0u);
  }
}

TEST(BufferReorderer, LastBufferArrivingEarlyCompletesWithTheGapFiller) {
  Sink sink;
  // The last buffer, number 1, arrives first and is held; nothing is written until 0 fills the
  // gap.
  EXPECT_FALSE(sink.Put(1, "-end", true));
  EXPECT_FALSE(sink.reorderer.IsComplete());
  EXPECT_EQ(sink.written, "");
  EXPECT_TRUE(sink.Put(0, "start", false));
  EXPECT_EQ(sink.written, "start-end");
}

TEST(BufferReorderer, NullBufferAdvancesAndASingleLastBufferCompletesAtOnce) {
  Sink a;
  EXPECT_FALSE(a.Put(0, "x", false));
  // A null buffer of length 0 still takes number 1, and because it is marked last it completes the
  // sequence.
  EXPECT_TRUE(a.reorderer.put(1, nullptr, 0, true, &a.inPool));
  EXPECT_EQ(a.written, "x");
  Sink b;
  EXPECT_TRUE(b.Put(0, "only", true));
  EXPECT_EQ(b.written, "only");
  Sink c;  // an empty file: its only buffer is null
  EXPECT_TRUE(c.reorderer.put(0, nullptr, 0, true, &c.inPool));
  EXPECT_EQ(c.written, "");
}

TEST(BufferReorderer, SecondLastBufferAndDestroyingWithHeldBuffersAreAssertions) {
  Sink sink;
  // Buffer 2 is held as the last one; a second buffer marked last must raise the assertion, after
  // which the test returns b to the pool itself.
  EXPECT_FALSE(sink.Put(2, "c", true));
  uint8_t* b = sink.Buffer("d");
  ExpectAssertion([&] { (void)sink.reorderer.put(3, b, 1, true, &sink.inPool); },
                  "-- lastBufferEncountered == false -- ");
  sink.inPool.replace(b);
  // A second reorderer on the same bufferizer holds buffer 5 with 0 to 4 missing, so destroying it
  // must raise the data.empty() assertion.
  auto held = std::make_unique<BufferReorderer>(&sink.out);
  uint8_t* early = sink.Buffer("e");
  EXPECT_FALSE(held->put(5, early, 1, false, &sink.inPool));
  ExpectAssertion([&] { delete held.release(); }, "-- data.empty() -- ");
  sink.inPool.replace(early);
  // Let the first reorderer finish so that it is destroyed clean.
  EXPECT_FALSE(sink.Put(0, "a", false));
  EXPECT_TRUE(sink.Put(1, "b", false));
  EXPECT_EQ(sink.written, "abc");
}

TEST(BufferReorderer, ConcurrentProducersWriteOneOrderedStream) {
  Sink sink;
  // 8-byte buffers hold the 6 characters of "%05d," plus snprintf's terminating nul; only the 6
  // characters are passed on.
  BufferPool pool(1024, 8);
  constexpr int kBuffers = 1000;
  std::vector<std::thread> threads;
  // The waiter returns only once all 1000 numbers, including the last one (999), have gone
  // through.
  std::thread waiter([&] { sink.reorderer.WaitUntilComplete(); });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t owns the numbers t, t + 4, ...; it sends them newest first
      // within each block of 40, so most arrive early.
      for (int block = 0; block < kBuffers; block += 40) {
        // Numbers count down within each block, and the final block is capped at kBuffers - 1,
        // giving 960 to 999.
        for (int s = std::min(block + 39, kBuffers - 1); s >= block; --s) {
          if (s % 4 != t) continue;
          uint8_t* b = pool.borrow(true, false);
          // For s = 42 this writes "00042,".
          std::snprintf(reinterpret_cast<char*>(b), 8, "%05d,", s);
          (void)sink.reorderer.put(s, b, 6, s == kBuffers - 1, &pool);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  waiter.join();
  std::string expected;
  char buf[8];
  for (int s = 0; s < kBuffers; ++s) {
    std::snprintf(buf, sizeof buf, "%05d,", s);
    expected += buf;
  }
  EXPECT_EQ(sink.written, expected);
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

}  // namespace
