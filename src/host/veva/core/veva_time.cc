/*
 * Routes the layer's sleeps and clock reads through a swappable LayerTime, falling back to
 * nanosleep and the monotonic clock when its members are empty. ScopedFakeLayerTime installs
 * lambdas bound to itself and keeps its own microsecond counter, which each sleep advances. It
 * puts the previous time back when destroyed.
 */
#include "veva/core/veva_time.h"

#include <time.h>

#include <cerrno>
#include <utility>

namespace veva {

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kNanosPerMicro = 1000;
constexpr uint64_t kMicrosPerMilli = 1000;

void RealSleep(uint64_t us) {
  if (us == 0) return;
  // Splits microseconds into seconds and nanoseconds: 1500000 us becomes 1 s and 500000000 ns.
  timespec request{static_cast<time_t>(us / kMicrosPerSecond), static_cast<long>((us % kMicrosPerSecond) * kNanosPerMicro)};
  timespec remaining{};
  // A signal does not shorten the pause.
  while (::nanosleep(&request, &remaining) != 0) {
    // Any error other than an interrupt ends the pause early; after an interrupt the remaining
    // time is slept.
    if (errno != EINTR) return;
    request = remaining;
  }
}

uint64_t RealNow() {
  timespec t{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * kMicrosPerSecond + static_cast<uint64_t>(t.tv_nsec) / kNanosPerMicro;
}

infra::Mutex g_mutex;
LayerTime g_time GUARDED_BY(g_mutex);  // empty members: the real time

}  // namespace

void LayerSleepUs(uint64_t microseconds) {
  // The function is copied under the lock and called after the lock is released. A fake sleep or
  // its hook may therefore set the time or sleep again without deadlocking on g_mutex.
  std::function<void(uint64_t)> sleep;
  {
    infra::MutexLock lock(g_mutex);
    sleep = g_time.sleep;
  }
  if (sleep) {
    sleep(microseconds);
  } else {
    RealSleep(microseconds);
  }
}

void LayerSleepMs(uint64_t milliseconds) { LayerSleepUs(milliseconds * kMicrosPerMilli); }

uint64_t LayerNowUs() {
  std::function<uint64_t()> now;
  {
    infra::MutexLock lock(g_mutex);
    now = g_time.now;
  }
  return now ? now() : RealNow();
}

LayerTime SetLayerTimeForTesting(LayerTime time) {
  infra::MutexLock lock(g_mutex);
  LayerTime before = std::move(g_time);
  g_time = std::move(time);
  return before;
}

ScopedFakeLayerTime::ScopedFakeLayerTime() {
  // The lambdas capture this; the destructor restores the earlier time before the object goes
  // away.
  m_before = SetLayerTimeForTesting(LayerTime{[this](uint64_t us) { Sleep(us); }, [this] { return NowUs(); }});
}

ScopedFakeLayerTime::~ScopedFakeLayerTime() { (void)SetLayerTimeForTesting(std::move(m_before)); }

void ScopedFakeLayerTime::Sleep(uint64_t microseconds) {
  std::function<void(uint64_t)> hook;
  {
    infra::MutexLock lock(m_mutex);
    m_now += microseconds;
    m_sleeps.push_back(microseconds);
    hook = m_hook;
  }
  // The hook runs outside m_mutex, so it may call Advance or NowUs on the same fake.
  if (hook) hook(microseconds);
}

void ScopedFakeLayerTime::OnSleep(std::function<void(uint64_t)> hook) {
  infra::MutexLock lock(m_mutex);
  m_hook = std::move(hook);
}

void ScopedFakeLayerTime::Advance(uint64_t microseconds) {
  infra::MutexLock lock(m_mutex);
  m_now += microseconds;
}

uint64_t ScopedFakeLayerTime::NowUs() const {
  infra::MutexLock lock(m_mutex);
  return m_now;
}

std::vector<uint64_t> ScopedFakeLayerTime::Sleeps() const {
  infra::MutexLock lock(m_mutex);
  return m_sleeps;
}

uint64_t ScopedFakeLayerTime::SleptUs() const {
  infra::MutexLock lock(m_mutex);
  uint64_t total = 0;
  for (const uint64_t s : m_sleeps) total += s;
  return total;
}

}  // namespace veva
