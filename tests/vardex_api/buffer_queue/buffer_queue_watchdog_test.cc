// The queue's consumer thread is watched: it registers as "bq_consumer"
// while it runs and deregisters when the stream ends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "infra/debug/watchdog.h"
#include "vardex_api/buffer_queue.h"

namespace {

// Returns the watchdog's hang dump as a string, so the test can search it for the consumer
// thread's registered name.
std::string WatchdogReport() {
  std::ostringstream os;
  WatchDog::Instance().DumpHangInfo(os);
  return os.str();
}

// The output function runs on the consumer thread, so it can read the watchdog while the consumer
// is registered. Only the THREADS monitor is enabled, which makes NumActive count just the watched
// threads.
TEST(BufferQueueWatchdog, ConsumerThreadRegistersWhileItRuns) {
  WatchDog::Config config;
  config.activeTimeout = 300;
  config.idleTimeout = 300;
  config.monitors = {"THREADS"};
  config.maxMemLimit = 0;
  config.maxWatchDogIds = 64;
  WatchDog::Instance().Configure(config);
  auto q = NewBufferQueueWithInfiniteBuffers(16);
  std::string during;
  int activeDuring = 0;
  BufferQueue* raw = q.get();
  q->SetBufferOutputFunction(
      [&during, &activeDuring, raw](uint8_t* b, uint64_t, bool, int64_t) {
        // Only the first call takes the snapshot, while the consumer is still running. Later calls
        // only free the buffer.
        if (during.empty()) {
          during = WatchdogReport();
          activeDuring = WatchDog::Instance().ThreadMonitor()->NumActive();
        }
        // Hands each buffer back to the queue it came from.
        raw->ConsumerFreeBuffer(b);
      },
      true);
  uint8_t *b, *e;
  q->ProducerGetEmptyBuffer(&b, &e);
  q->ProducerPutFilledBuffer(b, e, true, 0);
  q.reset();  // joins the consumer thread
  EXPECT_NE(during.find("bq_consumer"), std::string::npos) << during;
  EXPECT_EQ(activeDuring, 1);
  // After q.reset() has joined the consumer, its registration must be gone.
  EXPECT_EQ(WatchDog::Instance().ThreadMonitor()->NumActive(), 0);
  // Resets the process-wide instance, so later tests in the binary do not start with this
  // configuration.
  WatchDog::Instance().Reset();
}

}  // namespace
