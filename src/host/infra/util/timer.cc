/*
 * Implements the scoped stopwatch. Construction records the steady-clock start, Restart replaces
 * it, ElapsedMs truncates the difference to whole milliseconds, and the destructor reports it
 * unless quiet.
 */
#include "infra/util/timer.h"

#include <iostream>

namespace infra {

Timer::Timer(std::string name, bool quiet)
    : m_quiet(quiet), m_name(std::move(name)), m_start(std::chrono::steady_clock::now()) {}

Timer::~Timer() {
  if (!m_quiet) std::cout << "TIMER " << m_name << " end: " << ElapsedMs() << "ms\n";
}

uint64_t Timer::ElapsedMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
}

void Timer::Restart() { m_start = std::chrono::steady_clock::now(); }

}  // namespace infra
