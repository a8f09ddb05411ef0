// ThreadPool: runs jobs (functions without arguments or result) on a fixed
// set of worker threads fed from one unbounded GenericQueue, so producers
// never block.
//
// Closing: the owner holds the pool open while it may still add jobs and
// releases that hold with deactivate_producer(). The pool closes once the
// hold is released and no worker is running a job, so running jobs may still
// add jobs. The destructor joins the workers; it must follow
// deactivate_producer(), otherwise the workers never leave.
//
// Any thread may add jobs with add(). An exception escaping a job ends the
// process (jobs report through the assertion and logging functions).
// Workers do not register with the watchdog.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vardex_api/generic_queue.h"

class ThreadPool {
 public:
  using Job = std::function<void()>;

  // onWorkerStart, when given, runs first on every worker thread (for
  // thread settings such as the priority).
  explicit ThreadPool(int32_t n, const Job& onWorkerStart = Job()) : op_queue(std::numeric_limits<int64_t>::max()) {
    if (n < 0) throw std::length_error("ThreadPool: negative worker count");
    threads.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
      threads.emplace_back([this, onWorkerStart] {
        if (onWorkerStart) onWorkerStart();
        WorkerLoop();
      });
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ~ThreadPool() {
    for (auto& t : threads) t.join();
    // Without workers nobody takes the closing element: take it here.
    if (threads.empty() && activeCount.load() == 0) (void)op_queue.pop();
    assert(op_queue.size() == 0 && "op_queue.empty()");
  }

  // Queues a job; never blocks. An empty job is allowed and is not run.
  void add(Job job) {
    activeCount.fetch_add(1);
    op_queue.push(std::move(job), false);
  }

  // Releases the owner's hold; call once, after the owner's last add().
  void deactivate_producer() { Release(); }

 private:
  // activeCount is the owner's hold plus every job queued or running, so it
  // reaches zero exactly once: when the hold is released and no job is left
  // that could add another. Counting only running jobs would let it touch
  // zero while jobs still wait in the queue, and each such touch would queue
  // another closing job that, run in turn, touches zero again: a livelock.
  void Release() {
    if (activeCount.fetch_sub(1) == 1) op_queue.push(Job(), true);
  }

  void WorkerLoop() {
    for (;;) {
      auto [job, last] = op_queue.pop();
      if (last) return;  // the closing element, or the queue after it
      if (job) job();
      Release();
    }
  }

  std::vector<std::thread> threads;
  GenericQueue<Job> op_queue;
  std::atomic<int64_t> activeCount{1};
};
