/*
 * Implements the timer behind a pointer to PerformanceTimer_IMPL, to which every public method
 * forwards. The implementation keeps one sum and count per interval, indexed like the borrowed
 * name array. It measures each interval from the last mark with the given clock and then moves the
 * mark. The report methods format the sums and then zero them. BCLGenReadsTimer holds one
 * function-local static timer over nine fixed phase names.
 */
#include "vardex_api/file_io/bcl/reader/performance_timer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/PerformanceTimer.cc";
}  // namespace

namespace {

struct Accumulator {
  double sum = 0;
  uint64_t count = 0;
  double mean() const { return sum / static_cast<double>(count); }
};

timeval system_time_of_day() {
  timeval now;
  gettimeofday(&now, nullptr);
  return now;
}

}  // namespace

class PerformanceTimer_IMPL {
 public:
  // A negative count gives no intervals, and a null clock falls back to gettimeofday.
  PerformanceTimer_IMPL(const std::string& name, const char* const* names, int count,
                        PerformanceTimer::TimeOfDay clock)
      : m_name(name),
        m_names(names),
        timerData(static_cast<size_t>(std::max(count, 0))),
        m_clock(clock != nullptr ? clock : system_time_of_day) {}

  void SetActivation(bool active) { m_active = active; }

  void reset() {
    for (Accumulator& a : timerData) a = Accumulator{};
  }

  void BeginMeasure() { m_start = m_clock(); }

  void EndTimeFor(int index) {
    // The early return comes before the index checks, so an inactive timer neither checks the
    // index nor moves the mark.
    if (!m_active) return;
    VARDEX_ASSERT_AT(kSourceUnit, 45, index >= 0, "interval index ", index);
    VARDEX_ASSERT_AT(kSourceUnit, 46, index < (int)timerData.size());
    const timeval now = m_clock();
    // Seconds and microseconds are differenced separately in 64 bits, so a borrow comes out right:
    // from 10.9 s to 11.1 s is 1000000 + (100000 - 900000) = 200000 microseconds.
    const int64_t micros = (static_cast<int64_t>(now.tv_sec) - m_start.tv_sec) * 1000000 +
                           (static_cast<int64_t>(now.tv_usec) - m_start.tv_usec);
    Accumulator& a = timerData[static_cast<size_t>(index)];
    a.sum += static_cast<double>(micros) / 1000000.0;
    a.count += 1;
    // Making now the mark lets the next EndTimeFor time the following phase without overlap.
    m_start = now;
  }

  const Accumulator& find(const std::string& intervalName) const {
    // Linear search against the borrowed texts; with duplicate names the first match wins.
    for (size_t i = 0; i < timerData.size(); ++i)
      if (intervalName == m_names[i]) return timerData[i];
    VARDEX_ASSERT_AT(kSourceUnit, 59, false,
                     bcl_internal::format_text("Timer '%s': time interval named %s not found\n",
                                               m_name.c_str(), intervalName.c_str()));
    return timerData.front();  // not reached
  }

  void GetSums(std::vector<std::pair<std::string, double>>& sums) const {
    // Grows by the interval count before appending, keeping existing entries.
    sums.reserve(sums.size() + timerData.size());
    for (size_t i = 0; i < timerData.size(); ++i) sums.emplace_back(m_names[i], timerData[i].sum);
  }

  void GetCounts(std::vector<std::pair<std::string, int>>& counts) const {
    for (size_t i = 0; i < timerData.size(); ++i)
      counts.emplace_back(m_names[i], static_cast<int>(timerData[i].count));
  }

  void str_absolute(std::string& text) {
    text = m_name + ": ";
    for (size_t i = 0; i < timerData.size(); ++i)
      text += bcl_internal::format_text("%s: %fs  ", m_names[i], timerData[i].sum);
    reset();
  }

  void Summary(std::string& text) {
    text = m_name + ": ";
    std::vector<std::pair<std::string, double>> sums;
    GetSums(sums);
    double total = 0;
    for (const auto& s : sums) total += s.second;
    // Sorted ascending and walked backwards, so shares come largest first and the first one under
    // 5 percent ends the list. Sums 8, 1.5, 0.3 and 0.2 give "80.00% a, 15.00% b, ".
    std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (auto it = sums.rbegin(); it != sums.rend(); ++it) {
      const double share = it->second / total * 100;
      if (share < 5) break;
      text += bcl_internal::format_text("%2.2f%% %s, ", share, it->first.c_str());
    }
    // Like str_absolute, this clears the totals so the next report starts from zero.
    reset();
  }

 private:
  std::string m_name;
  const char* const* m_names;
  std::vector<Accumulator> timerData;
  PerformanceTimer::TimeOfDay m_clock;
  timeval m_start{};
  bool m_active = true;
};

PerformanceTimer::PerformanceTimer(const std::string& name, const char* const* intervalNames, int intervalCount,
                                   TimeOfDay clock)
    : m_impl(std::make_unique<PerformanceTimer_IMPL>(name, intervalNames, intervalCount, clock)) {}
PerformanceTimer::~PerformanceTimer() = default;

void PerformanceTimer::SetActivation(bool active) { m_impl->SetActivation(active); }
void PerformanceTimer::reset() { m_impl->reset(); }
void PerformanceTimer::BeginMeasure() { m_impl->BeginMeasure(); }
void PerformanceTimer::EndTimeFor(int index) { m_impl->EndTimeFor(index); }
double PerformanceTimer::GetMean(const std::string& intervalName) const { return m_impl->find(intervalName).mean(); }
double PerformanceTimer::GetSum(const std::string& intervalName) const { return m_impl->find(intervalName).sum; }
double PerformanceTimer::GetCount(const std::string& intervalName) const {
  return static_cast<double>(m_impl->find(intervalName).count);
}
void PerformanceTimer::GetSums(std::vector<std::pair<std::string, double>>& sums) const { m_impl->GetSums(sums); }
void PerformanceTimer::GetCounts(std::vector<std::pair<std::string, int>>& counts) const { m_impl->GetCounts(counts); }
void PerformanceTimer::str_absolute(std::string& text) { m_impl->str_absolute(text); }
void PerformanceTimer::Summary(std::string& text) { m_impl->Summary(text); }

PerformanceTimer& BCLGenReadsTimer() {
  static const char* const kPhases[] = {"newlanework",      "start_preload", "new_tile_work",
                                        "next-buffers-fetch", "prep-threadinfos", "exec-threads",
                                        "accum-thread-stats", "produce-segments", "free-buffers"};
  // A function-local static is built once, on the first call; the count 9 matches the length of
  // kPhases.
  static PerformanceTimer timer("bcl_genreads_timer", kPhases, 9);
  return timer;
}
