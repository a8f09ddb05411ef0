// The hardware layer's one sleep and clock seam. Every pause of the layer
// (maintenance waits, the board lock's retries, registry lock back-offs,
// queue flush checks and ready polls, AFU waits) goes through LayerSleepUs /
// LayerSleepMs, and every time-out the layer measures reads LayerNowUs
// (monotonic microseconds). The software card has no clock of its own: its
// delays are counted in the polls that see them, so they follow this seam.
//
// Tests replace the time with ScopedFakeLayerTime: its clock moves only
// when the layer sleeps (or the test advances it), so waits and time-outs
// run without real waiting, and every sleep is recorded.
//
// Thread-safe: the installed time is read under a lock and called outside
// it; a fake time may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "infra/public/mutex.h"

namespace veva {

void LayerSleepUs(uint64_t microseconds);
void LayerSleepMs(uint64_t milliseconds);
[[nodiscard]] uint64_t LayerNowUs();

struct LayerTime {
  std::function<void(uint64_t microseconds)> sleep;
  std::function<uint64_t()> now;
};
// Replaces the layer's time; empty members restore the real ones. Returns
// the time installed before.
LayerTime SetLayerTimeForTesting(LayerTime time);

// A fake time for the life of the object; the time before comes back at its
// end. Sleeping advances the clock by the time slept; the hook (OnSleep)
// runs after each sleep on the sleeping thread, outside the fake's lock.
class ScopedFakeLayerTime {
 public:
  ScopedFakeLayerTime();
  ~ScopedFakeLayerTime();
  ScopedFakeLayerTime(const ScopedFakeLayerTime&) = delete;
  ScopedFakeLayerTime& operator=(const ScopedFakeLayerTime&) = delete;

  void OnSleep(std::function<void(uint64_t microseconds)> hook);
  void Advance(uint64_t microseconds);
  [[nodiscard]] uint64_t NowUs() const;
  // Every sleep, in microseconds, in order.
  [[nodiscard]] std::vector<uint64_t> Sleeps() const;
  [[nodiscard]] uint64_t SleptUs() const;

 private:
  void Sleep(uint64_t microseconds);

  mutable infra::Mutex m_mutex;
  uint64_t m_now GUARDED_BY(m_mutex) = 0;
  std::vector<uint64_t> m_sleeps GUARDED_BY(m_mutex);
  std::function<void(uint64_t)> m_hook GUARDED_BY(m_mutex);
  LayerTime m_before;
};

}  // namespace veva
