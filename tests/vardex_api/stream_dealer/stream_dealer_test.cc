/*
 * Exercises the stream dealer, where requestors add streams in groups and processor threads take
 * them one at a time. A processor gets a stream's spans, name and completion callback, calls the
 * callback, then releases the stream, and a requestor waits for its group to finish. sd_exit wakes
 * processors blocked in take with no stream, and sd_init makes the dealer usable again.
 */
#include "vardex_api/stream_dealer.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/util/vardex_exception.h"

namespace {

// A span of n bytes with no start address, which is enough for tests that only compare sizes.
sd_span Span(uint64_t n) { return sd_span{nullptr, n}; }

TEST(StreamDealerTest, EmptyGroupFinishesAtOnceAndInstrumentCountsWaitingStreams) {
  stream_dealer* sd = GetStreamDealer();
  sd_init(sd);
  stream_dealer_group* empty = sd_requestor_start_add_group();
  // A group with no streams ends with 0, and its wait returns without any processor.
  EXPECT_EQ(sd_requestor_end_add_group(sd, empty), 0);
  sd_requestor_wait_until_group_finished(sd, empty);

  std::vector<stream_dealer_group*> gs;
  for (int n : {2, 0, 5}) {
    stream_dealer_group* g = sd_requestor_start_add_group();
    for (int i = 0; i < n; ++i) sd_requestor_add_stream(sd, g, Span(1), Span(2), "s", [](uint64_t, bool) {});
    sd_requestor_end_add_group(sd, g);
    gs.push_back(g);
  }
  // Pre-filled with a stale 9 to show that sd_instrument replaces the contents with one waiting
  // count per unfinished group.
  std::vector<int32_t> waiting{9};
  sd_instrument(sd, waiting);
  EXPECT_EQ(waiting, (std::vector<int32_t>{2, 0, 5}));

  // A processor drains them in group order; the requestors' waits then end.
  std::vector<uint64_t> order;
  std::thread proc([&] {
    for (int i = 0; i < 7; ++i) {
      sd_span in, out;
      std::string name;
      sd_done_function done;
      stream_dealer_group* g = sd_processor_take_stream(sd, in, out, name, done);
      ASSERT_NE(g, nullptr);
      // gs[1] holds no streams, so any stream not from gs[0] comes from gs[2].
      order.push_back(g == gs[0] ? 0 : 2);
      done(out.size, false);
      EXPECT_EQ(sd_processor_release_stream(sd, g), 0);
    }
  });
  for (auto* g : gs) sd_requestor_wait_until_group_finished(sd, g);
  proc.join();
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 0, 2, 2, 2, 2, 2}));
  sd_instrument(sd, waiting);
  // Finished groups are no longer listed.
  EXPECT_TRUE(waiting.empty());
}

TEST(StreamDealerTest, ExitReleasesWaitingProcessorsAndInitReopens) {
  stream_dealer* sd = GetStreamDealer();
  sd_init(sd);
  std::atomic<int> nulls{0};
  std::vector<std::thread> procs;
  for (int i = 0; i < 2; ++i)
    procs.emplace_back([&] {
      // Non-empty sentinels, so the check below proves that a null take clears both spans and the
      // name.
      sd_span in{reinterpret_cast<uint8_t*>(1), 3}, out{reinterpret_cast<uint8_t*>(1), 3};
      std::string name = "x";
      sd_done_function done;
      if (sd_processor_take_stream(sd, in, out, name, done) == nullptr && in.start == nullptr && in.size == 0 &&
          out.size == 0 && name.empty())
        ++nulls;
    });
  // Gives both processors time to block in take before the exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  sd_exit(sd);
  for (auto& t : procs) t.join();
  EXPECT_EQ(nulls.load(), 2);

  sd_init(sd);
  stream_dealer_group* g = sd_requestor_start_add_group();
  bool called = false;
  sd_requestor_add_stream(sd, g, Span(4), Span(8), "n", [&](uint64_t n, bool corrupt) {
    called = n == 8 && !corrupt;
  });
  sd_requestor_end_add_group(sd, g);
  sd_span in, out;
  std::string name;
  sd_done_function done;
  ASSERT_EQ(sd_processor_take_stream(sd, in, out, name, done), g);
  EXPECT_EQ(name, "n");
  done(out.size, false);
  sd_processor_release_stream(sd, g);
  sd_requestor_wait_until_group_finished(sd, g);
  EXPECT_TRUE(called);
}

TEST(StreamDealerTest, ReleaseWithoutTakeAndWaitOnUnendedGroupAreAssertions) {
  stream_dealer* sd = GetStreamDealer();
  sd_init(sd);
  stream_dealer_group* g = sd_requestor_start_add_group();
  EXPECT_THROW(sd_processor_release_stream(sd, g), Assertion);
  // Zeroed after the failed release, so the wait below is judged only on a group that was never
  // ended.
  g->num_processors_with_streams = 0;
  EXPECT_THROW(sd_requestor_wait_until_group_finished(sd, g), Assertion);  // never ended
  delete g;
}

}  // namespace
