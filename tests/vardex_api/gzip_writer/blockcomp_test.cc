/*
 * Tests the shared block-compression threads, which take buffers from an input queue and deliver
 * each one to an output queue as a single gzip member carrying the same tag. Pipeline bundles the
 * two pools and queues with an output function that splits each delivered buffer into members,
 * records the inflated content per tag and hands the buffer back to the output pool. Each test
 * starts threads with zlib_shared_blockcomp_init, feeds buffers, puts an end mark and calls
 * deinit, then checks the contents, the number of deliveries and that both pools have every buffer
 * back.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "gzip_members.h"
#include "infra/memory/buffer_pool.h"
#include "support/quiet_system_log.h"
#include "support/random_bytes.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/gzipper_software_compress.h"
#include "vardex_api/zlib_shared_blockcomp.h"

namespace {

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

constexpr uint64_t kSize = 65536;

struct Pipeline {
  BufferPool inPool{8, kSize};
  // Output buffers are sized to gzip_member_bound of a full input buffer, so even 64 KiB of random
  // bytes fits in one member.
  BufferPool outPool{4, gzip_member_bound(kSize)};
  std::unique_ptr<BufferQueue> in = NewBufferQueueWithBufferPool(&inPool);
  std::unique_ptr<BufferQueue> out = NewBufferQueueWithBufferPool(&outPool);
  std::mutex mutex;
  std::map<int64_t, std::string> byTag;  // inflated content per tag
  int deliveries = 0;

  Pipeline() {
    out->SetBufferOutputFunction(
        [this](uint8_t* buf, uint64_t n, bool, int64_t tag) {
          // This function can run on several compression threads at once, so the map and the
          // counter are updated under the mutex; a buffer that is not exactly one complete member
          // is stored as "<bad member>", which makes the map comparison fail.
          const auto m = gzip_test::SplitMembers(std::string(reinterpret_cast<char*>(buf), n));
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++deliveries;
            byTag[tag] = m.ok && m.contents.size() == 1 ? m.contents[0] : "<bad member>";
          }
          // Returning the buffer here is what lets the test expect outPool to have nothing
          // borrowed at the end.
          outPool.replace(buf);
        },
        false);
  }
  void Put(const std::string& data, int64_t tag) {
    uint8_t* b = nullptr;
    uint8_t* e = nullptr;
    in->ProducerGetEmptyBuffer(&b, &e);
    std::copy(data.begin(), data.end(), b);
    in->ProducerPutFilledBuffer(b, b + data.size(), false, tag);
  }
};

TEST(BlockCompressionThreads, EveryBufferBecomesOneMemberWithItsTag) {
  // Runs twice: once with the default options and once with options.outputPool pointing at the
  // pipeline's own output pool.
  for (bool fromPool : {false, true}) {
    Pipeline p;
    zlib_shared_blockcomp_options options;
    if (fromPool) options.outputPool = &p.outPool;
    zlib_shared_blockcomp* pool = zlib_shared_blockcomp_init(p.in.get(), p.out.get(), 3, options);
    std::map<int64_t, std::string> expected;
    for (int i = 0; i < 40; ++i) {
      // Incompressible buffers too: the output buffers hold zlib's bound.
      const std::string data = i % 3 == 0 ? runfold_test::RandomBytes(kSize, i) : std::string(1000 * i % kSize, 'x');
      // The tag puts i in bits 28 and up and i % 7 in the low bits, so all 40 tags are distinct; i
      // = 9 gives (9 << 28) | 2.
      const int64_t tag = (int64_t{i} << 28) | (i % 7);
      expected[tag] = data;
      p.Put(data, tag);
    }
    // An empty buffer with a null start (a file that never received a byte).
    p.in->ProducerPutFilledBuffer(nullptr, nullptr, false, 12345);
    expected[12345] = "";
    p.in->ProducerPutFilledBuffer(nullptr, nullptr, true, 0);  // end mark: ends all three threads
    zlib_shared_blockcomp_deinit(pool);
    EXPECT_EQ(p.byTag, expected);
    // 41 is the 40 data buffers plus the empty buffer tagged 12345.
    EXPECT_EQ(p.deliveries, 41);  // the end mark itself is not delivered
    EXPECT_EQ(p.outPool.getTotalBorrowed(), 0u);
    EXPECT_EQ(p.inPool.getTotalBorrowed(), 0u);
  }
}

TEST(BlockCompressionThreads, PoolWithoutThreadsTakesNothing) {
  Pipeline p;
  // With zero threads nothing takes from the input queue, so the buffer stays queued and the
  // output function never runs.
  zlib_shared_blockcomp* pool = zlib_shared_blockcomp_init(p.in.get(), p.out.get(), 0);
  EXPECT_TRUE(pool->threads.empty());
  p.Put("abc", 1);
  zlib_shared_blockcomp_deinit(pool);
  EXPECT_EQ(p.in->QueuedItems(), 1);
  EXPECT_EQ(p.deliveries, 0);
  // The end mark goes in and the queue is drained before the Pipeline and its pools are destroyed.
  p.in->ProducerPutFilledBuffer(nullptr, nullptr, true, 0);
  drain_bufferqueue(p.in.get());
}

TEST(BlockCompressionThreads, FailuresGoToTheFailureFunctionAndTheStreamGoesOn) {
  Pipeline p;
  // Output buffers far too small for an incompressible member.
  BufferPool tiny(2, 64);
  zlib_shared_blockcomp_options options;
  options.outputPool = &tiny;
  std::mutex m;
  std::vector<std::string> errors;
  // Either of the two threads may call this, so the error list is guarded by its own mutex.
  options.onFailure = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const CompressionError& err) {
      std::lock_guard<std::mutex> lock(m);
      errors.push_back(err.whatmsg());
    }
  };
  // Replaces the Pipeline's output function so that only the delivered length is recorded and the
  // buffer goes back to tiny rather than outPool.
  p.out->SetBufferOutputFunction(
      [&](uint8_t* buf, uint64_t n, bool, int64_t tag) {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.byTag[tag] = std::to_string(n);
        tiny.replace(buf);
      },
      false);
  zlib_shared_blockcomp* pool = zlib_shared_blockcomp_init(p.in.get(), p.out.get(), 2, options);
  p.Put(runfold_test::RandomBytes(5000, 1), 7);
  p.in->ProducerPutFilledBuffer(nullptr, nullptr, true, 0);
  zlib_shared_blockcomp_deinit(pool);
  EXPECT_EQ(errors, std::vector<std::string>{"Insufficient output space to deflate buffer"});
  // The failed buffer still went downstream, empty, with its tag.
  EXPECT_EQ(p.byTag, (std::map<int64_t, std::string>{{7, "0"}}));
}

}  // namespace
