// PerformanceTimer: wall-clock seconds a worker spends in each named phase
// of a repeated piece of work. A timer has a name and a fixed list of
// interval names (borrowed: the caller keeps the texts alive for the
// timer's lifetime) and keeps the sum and count of its measurements per
// interval.
//
// Measuring: BeginMeasure() stores the time of day; each EndTimeFor(i) adds
// the time since the previous mark to interval i and makes now the new
// mark, so consecutive calls time consecutive phases. While inactive
// (SetActivation(false)) EndTimeFor does nothing, not even move the mark.
// Callers call BeginMeasure before their first EndTimeFor.
//
// Reporting: str_absolute() ("<name>: <interval>: <sum %f>s  ...") and
// Summary() (shares of 5 percent or more, largest first) both clear the
// totals, so each report covers the time since the previous one. An index
// out of range or an unknown interval name is an Assertion.
//
// The clock is the system's time of day; tests may pass their own.
//
// Not thread-safe: one thread at a time per timer. BCLGenReadsTimer() is
// the process-wide read-generation timer, built on first use (safe from any
// thread) and destroyed at exit.
#pragma once

#include <sys/time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class PerformanceTimer_IMPL;

class PerformanceTimer {
 public:
  using TimeOfDay = timeval (*)();

  PerformanceTimer(const std::string& name, const char* const* intervalNames, int intervalCount,
                   TimeOfDay clock = nullptr);
  ~PerformanceTimer();
  PerformanceTimer(const PerformanceTimer&) = delete;
  PerformanceTimer& operator=(const PerformanceTimer&) = delete;

  void SetActivation(bool active);
  void reset();
  void BeginMeasure();
  void EndTimeFor(int index);

  [[nodiscard]] double GetMean(const std::string& intervalName) const;
  [[nodiscard]] double GetSum(const std::string& intervalName) const;
  [[nodiscard]] double GetCount(const std::string& intervalName) const;
  // Append (name, value) for every interval in index order; existing
  // entries of the list stay.
  void GetSums(std::vector<std::pair<std::string, double>>& sums) const;
  void GetCounts(std::vector<std::pair<std::string, int>>& counts) const;

  void str_absolute(std::string& text);
  void Summary(std::string& text);

 private:
  std::unique_ptr<PerformanceTimer_IMPL> m_impl;
};

// "bcl_genreads_timer" with the nine phases of the read-generation loop.
PerformanceTimer& BCLGenReadsTimer();
