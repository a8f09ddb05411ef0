// The instrumentation monitor's report block, and its stop while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vardex_api/file_io/bcl/driver/conversion_monitor.h"
#include "vardex_api/multifile_compress_and_write.h"

namespace {

// A writer that does no I/O and reports fixed counts, so the report line can be matched exactly.
class CountersWriter : public MultifileCompressAndWrite {
 public:
  int addfiles(const std::vector<std::string>&, std::vector<int>&, int) override { return 0; }
  void all_open_files_finished() override {}
  void put(int, const uint8_t*, uint64_t) override {}
  void instrument(int* held, int* compressed, uint64_t* bytes) override {
    *held = 3;
    *compressed = 17;
    *bytes = 2048;
  }
  void report_compression_reorderers_status() override {}
};

TEST(InstrumentationMonitor, ReportsFillLevels) {
  CountersWriter writer;
  SegmentQueue queue;
  // Registering the queue lets the report list it; removing it again before it goes out of scope
  // is required.
  segment_queue_instances.add(&queue);
  std::unique_ptr<SegmentData> seg(new SegmentData);
  queue.produce_segments(&seg, 1, 0);
  // The set numbered 1 waits because number 0 has not come, so the report shows one held tile.
  fastq_reorderer_t reorderer(1, [](fastq_queues_t* set) { free_fastq_queues(set); }, [] {});
  reorderer.put(new_fastq_queues_set(0), 1);  // held: number 0 has not arrived
  testing::internal::CaptureStderr();
  {
    // No delay before the first report and one report every 20 ms, so the 200 ms sleep yields
    // several; leaving the block stops the monitor.
    InstrumentationMonitor monitor(&writer, std::chrono::milliseconds(0), std::chrono::milliseconds(20));
    // The second slot is the one reported as read2.
    monitor.set_reorderers({nullptr, &reorderer});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string out = testing::internal::GetCapturedStderr();
  segment_queue_instances.remove(&queue);
  EXPECT_NE(out.find("sd: "), std::string::npos) << out;
  EXPECT_NE(out.find("preloading 0/"), std::string::npos) << out;
  EXPECT_NE(out.find("SegmentQueues: 1/32 "), std::string::npos) << out;
  EXPECT_NE(out.find("Tiles buffered for reordering (uncompressed): 1 read2 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("compress_and_writer:: reorderer_filled: 3 reorderer_total: 17 bytes: "), std::string::npos)
      << out;
  // Delivering number 0 releases the held set and closes the reorderer before it is destroyed.
  reorderer.put(new_fastq_queues_set(0), 0);
  reorderer.producer_done();
}

TEST(InstrumentationMonitor, StopEndsTheFirstWait) {
  const auto start = std::chrono::steady_clock::now();
  {
    // The destructor must cut the first wait short; the test allows 5 s.
    InstrumentationMonitor monitor(nullptr);  // first report after 10 s
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
