/*
 * Tests ThreadPool: workers take jobs added with add() and each runs an optional start hook first.
 * deactivate_producer() says no more outside jobs will come. By the time the pool leaves scope,
 * every queued job has run, including jobs added by running jobs.
 */
#include "vardex_api/thread_pool.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ThreadPoolTest, PoolWithoutJobsCloses) {
  ThreadPool pool(3);
  pool.deactivate_producer();
}

TEST(ThreadPoolTest, WorkerStartHookRunsOnEveryWorkerBeforeItsJobs) {
  // thread_local gives each worker its own flag, so a job counts only if the hook already ran on
  // its own thread.
  thread_local bool started = false;
  std::atomic<int> hooks{0};
  std::atomic<int> jobsOnStartedThreads{0};
  {
    ThreadPool pool(4, [&] {
      started = true;
      ++hooks;
    });
    for (int i = 0; i < 100; ++i)
      pool.add([&] {
        if (started) ++jobsOnStartedThreads;
      });
    pool.deactivate_producer();
  }
  EXPECT_EQ(hooks.load(), 4);
  EXPECT_EQ(jobsOnStartedThreads.load(), 100);
}

TEST(ThreadPoolTest, ZeroWorkersAndNegativeCount) {
  { ThreadPool pool(0); pool.deactivate_producer(); }
  // A negative worker count throws instead of building a pool.
  EXPECT_THROW(ThreadPool(-1), std::length_error);
}

TEST(ThreadPoolTest, JobsAddedByRunningJobsStillRunAfterRelease) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 50; ++i)
      pool.add([&] {
        ++ran;
        // Each first-level job adds two more after a short delay, racing
        // with deactivate_producer below.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        pool.add([&] {
          ++ran;
          pool.add([&] { ++ran; });
        });
      });
    pool.add(ThreadPool::Job());  // empty job: allowed, not run
    pool.deactivate_producer();
  }
  // 50 first-level jobs, each adding one second-level job, each adding one third-level job: 50 × 3
  // = 150. The empty job adds nothing.
  EXPECT_EQ(ran.load(), 150);
}

TEST(ThreadPoolTest, OneWorkerRunsJobsInQueueOrder) {
  std::vector<int> order;
  std::mutex m;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 20; ++i)
      pool.add([&, i] {
        std::lock_guard<std::mutex> l(m);
        order.push_back(i);
      });
    pool.deactivate_producer();
  }
  ASSERT_EQ(order.size(), 20u);
  // With a single worker, jobs run in the order they were added.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
