// infra::Timer: a scoped stopwatch on the steady clock. Unless quiet, its
// destructor writes "TIMER <name> end: <ms>ms" and a line feed to standard
// output (not flushed). A Timer belongs to the thread that created it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace infra {

class Timer {
 public:
  explicit Timer(std::string name, bool quiet = false);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Whole milliseconds since the start (truncated).
  [[nodiscard]] uint64_t ElapsedMs() const;
  // The start becomes now.
  void Restart();

 private:
  bool m_quiet;
  std::string m_name;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace infra
