// Progress lines and end-of-transfer summaries of the transfer stages.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace infra::pipeline_internal {

using Clock = std::chrono::system_clock;
constexpr double kMiB = 1048576.0;
// Progress lines come at most this often.
constexpr float kProgressIntervalS = 10.0f;

inline std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "<seconds>s -> <rate>MB/s" of a finished transfer.
inline std::string Summary(uint64_t bytes, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Format("%.4g", seconds) + "s -> " + Format("%.2f", static_cast<double>(bytes) / (seconds * kMiB)) + "MB/s";
}

// At most one progress line per interval: "<head><total>MB <verb> (+<recent>MB
// in 10s, <rate>MB/s)". The totals given are those before the current part.
class Progress {
 public:
  Progress(std::string head, std::string verb, Clock::time_point start)
      : m_head(std::move(head)), m_verb(std::move(verb)), m_last(start) {}
  // True when it wrote a line.
  bool Step(uint64_t total) {
    const float seconds = std::chrono::duration<float>(Clock::now() - m_last).count();
    if (seconds < kProgressIntervalS) return false;
    std::cout << m_head << (total >> 20) << "MB " << m_verb << " (+" << (m_recent >> 20) << "MB in 10s, "
              << Format("%.1f", static_cast<double>(m_recent) / (static_cast<double>(seconds) * kMiB)) << "MB/s)"
              << std::endl;
    m_last = Clock::now();
    m_recent = 0;
    return true;
  }
  void Add(uint64_t bytes) { m_recent += bytes; }

 private:
  std::string m_head;
  std::string m_verb;
  Clock::time_point m_last;
  uint64_t m_recent = 0;
};

}  // namespace infra::pipeline_internal
