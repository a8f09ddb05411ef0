#include "infra/public/mutex.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Counter {
 public:
  void Add() {
    infra::MutexLock lock(m_mutex);
    ++m_count;
    m_cv.NotifyAll();
  }
  void WaitFor(int n) {
    infra::MutexLock lock(m_mutex);
    m_cv.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_count >= n; });
  }
  int count() {
    infra::MutexLock lock(m_mutex);
    return m_count;
  }

 private:
  infra::Mutex m_mutex;
  infra::CondVar m_cv;
  int m_count GUARDED_BY(m_mutex) = 0;
};

TEST(MutexTest, ConcurrentIncrementsAreNotLostAndWaitersWake) {
  Counter c;
  constexpr int kThreads = 4, kEach = 10000;
  std::thread waiter([&] { c.WaitFor(kThreads * kEach); });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) c.Add();
    });
  for (auto& t : ts) t.join();
  waiter.join();
  EXPECT_EQ(c.count(), kThreads * kEach);
}

TEST(MutexTest, WaitForTimesOutWithFalsePredicate) {
  infra::Mutex mu;
  infra::CondVar cv;
  infra::MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(20), [] { return false; }));
}

}  // namespace
