/*
 * Tests the named-phase timer and its shared read-generation instance. Each EndTimeFor charges the
 * time since the last mark (BeginMeasure or the previous end) to one phase, adds one to its count
 * and moves the mark. Totals are read by name, appended to caller vectors in name order, or
 * reported as text. Both reports clear the totals afterwards. An injected clock makes the
 * percentages in Summary exact, and out-of-range indexes or unknown names raise assertions naming
 * the check.
 */
#include "vardex_api/file_io/bcl/reader/performance_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/assertion_matcher.h"

namespace {

// Index 0 is load, 1 convert and 2 write, so EndTimeFor(1) charges convert.
const char* const kNames[] = {"load", "convert", "write"};

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(PerformanceTimer, ReadGenerationTimerReportsZerosAndIsOneInstance) {
  std::string text;
  // Before anything is measured, each phase prints as zero seconds with six decimals, followed by
  // two spaces.
  BCLGenReadsTimer().str_absolute(text);
  EXPECT_EQ(text,
            "bcl_genreads_timer: newlanework: 0.000000s  start_preload: 0.000000s  new_tile_work: 0.000000s  "
            "next-buffers-fetch: 0.000000s  prep-threadinfos: 0.000000s  exec-threads: 0.000000s  "
            "accum-thread-stats: 0.000000s  produce-segments: 0.000000s  free-buffers: 0.000000s  ");
  EXPECT_EQ(&BCLGenReadsTimer(), &BCLGenReadsTimer());
}

TEST(PerformanceTimer, ConsecutiveEndsMeasureConsecutivePhasesAndReportsClearTotals) {
  PerformanceTimer t("t", kNames, 3);
  t.BeginMeasure();
  Sleep(20);
  // The mark moves at each end, so convert gets about 20 ms and then 10 ms, and write gets the
  // following 30 ms rather than all 60 ms.
  t.EndTimeFor(1);
  Sleep(10);
  t.EndTimeFor(1);
  Sleep(30);
  t.EndTimeFor(2);
  EXPECT_EQ(t.GetCount("convert"), 2);
  EXPECT_GE(t.GetSum("convert"), 0.030);
  // The upper bound is loose so that a slow scheduler cannot fail the test.
  EXPECT_LT(t.GetSum("convert"), 0.030 + 5.0);
  EXPECT_DOUBLE_EQ(t.GetMean("convert"), t.GetSum("convert") / 2);
  // The third phase starts where the second ended.
  EXPECT_GE(t.GetSum("write"), 0.030);
  EXPECT_EQ(t.GetCount("load"), 0);

  // GetCounts appends after the entries already present instead of replacing them, in the order of
  // the names array.
  std::vector<std::pair<std::string, int>> counts = {{"earlier", 7}};
  t.GetCounts(counts);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int>>{{"earlier", 7}, {"load", 0}, {"convert", 2}, {"write", 1}}));
  std::vector<std::pair<std::string, double>> sums = {{"earlier", 1.5}};
  t.GetSums(sums);
  ASSERT_EQ(sums.size(), 4u);
  EXPECT_EQ(sums[0], (std::pair<std::string, double>{"earlier", 1.5}));
  EXPECT_EQ(sums[2].first, "convert");
  EXPECT_DOUBLE_EQ(sums[2].second, t.GetSum("convert"));

  // The first report still holds the measured time, and reporting clears it, so a second report
  // reads all zeros and the count drops back to 0.
  std::string text;
  t.str_absolute(text);
  EXPECT_NE(text, "t: load: 0.000000s  convert: 0.000000s  write: 0.000000s  ");
  t.str_absolute(text);
  EXPECT_EQ(text, "t: load: 0.000000s  convert: 0.000000s  write: 0.000000s  ");
  EXPECT_EQ(t.GetCount("convert"), 0);
}

TEST(PerformanceTimer, InactiveEndKeepsTotalsAndTheStartMark) {
  PerformanceTimer t("t", kNames, 3);
  t.BeginMeasure();
  Sleep(30);
  // An inactive end records nothing and leaves the mark where it was, so the active end that
  // follows still sees the whole 30 ms.
  t.SetActivation(false);
  t.EndTimeFor(0);
  EXPECT_EQ(t.GetCount("load"), 0);
  EXPECT_EQ(t.GetSum("load"), 0);
  t.SetActivation(true);
  t.EndTimeFor(0);
  EXPECT_EQ(t.GetCount("load"), 1);
  EXPECT_GE(t.GetSum("load"), 0.030);
  t.reset();
  EXPECT_EQ(t.GetCount("load"), 0);
  EXPECT_EQ(t.GetSum("load"), 0);
}

// A clock the test moves by hand, so shares come out exact.
timeval g_now{};
// Passed as the timer's clock, so time only moves when Advance is called.
timeval FakeClock() { return g_now; }
// Carries microseconds into seconds: 0 s 900000 µs plus 200000 gives 1 s 100000 µs.
void Advance(int64_t micros) {
  const int64_t t = static_cast<int64_t>(g_now.tv_sec) * 1000000 + g_now.tv_usec + micros;
  g_now.tv_sec = t / 1000000;
  g_now.tv_usec = t % 1000000;
}

// Measures the given seconds per read-generation phase (by index) in order.
std::string SummaryOf(const std::vector<std::pair<int, double>>& phases) {
  static const char* const names[] = {"newlanework",      "start_preload", "new_tile_work",
                                      "next-buffers-fetch", "prep-threadinfos", "exec-threads",
                                      "accum-thread-stats", "produce-segments", "free-buffers"};
  // Same nine names in the same order as the shared timer, so the indexes used by the tests match
  // its phases.
  PerformanceTimer t("bcl_genreads_timer", names, 9, FakeClock);
  t.BeginMeasure();
  for (const auto& [index, seconds] : phases) {
    // Seconds become whole microseconds, so 2.5 advances the clock by 2500000.
    Advance(static_cast<int64_t>(seconds * 1000000));
    t.EndTimeFor(index);
  }
  std::string text;
  t.Summary(text);
  // The second Summary runs on cleared totals and its text is not checked.
  std::string again;
  t.Summary(again);
  EXPECT_EQ(t.GetCount("exec-threads"), 0);  // reporting cleared the totals
  return text;
}

TEST(PerformanceTimer, SummaryRanksSharesAndStopsBeforeTheFirstBelowFivePercent) {
  // Of 10 seconds, phases 5, 7 and 8 take 6, 3 and 1, so they are ranked by share: 60, 30 and 10
  // percent.
  EXPECT_EQ(SummaryOf({{7, 3}, {5, 6}, {8, 1}}),
            "bcl_genreads_timer: 60.00% exec-threads, 30.00% produce-segments, 10.00% free-buffers, ");
  // The 2 percent phase stops the list, so the 1 percent phase after it is not listed either.
  EXPECT_EQ(SummaryOf({{5, 97}, {7, 2}, {8, 1}}), "bcl_genreads_timer: 97.00% exec-threads, ");
  // Four phases of 4 percent each would make 16 percent together: still cut.
  EXPECT_EQ(SummaryOf({{5, 84}, {0, 4}, {1, 4}, {2, 4}, {3, 4}}), "bcl_genreads_timer: 84.00% exec-threads, ");
  // Exactly 5 percent is listed; a phase measured twice adds both periods.
  EXPECT_EQ(SummaryOf({{5, 50}, {6, 45}, {2, 2.5}, {2, 2.5}}),
            "bcl_genreads_timer: 50.00% exec-threads, 45.00% accum-thread-stats, 5.00% new_tile_work, ");
}

TEST(PerformanceTimer, BadIndexOrNameIsAnAssertion) {
  PerformanceTimer t("mytimer", kNames, 3);
  t.BeginMeasure();
  // Valid indexes are 0 to 2 for three names.
  ExpectAssertion([&] { t.EndTimeFor(3); }, "-- index < (int)timerData.size() -- ");
  // A negative index would write before the first interval.
  ExpectAssertion([&] { t.EndTimeFor(-1); }, "-- index >= 0 -- interval index -1");
  // Name lookup is case-sensitive, so "Load" does not find "load".
  ExpectAssertion([&] { (void)t.GetSum("Load"); },
                  "-- false -- Timer 'mytimer': time interval named Load not found\n");
  ExpectAssertion([&] { (void)t.GetMean("missing"); },
                  "-- false -- Timer 'mytimer': time interval named missing not found\n");
  // The failed calls left the totals untouched.
  EXPECT_EQ(t.GetCount("load"), 0);
}

}  // namespace
