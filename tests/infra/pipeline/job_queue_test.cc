// The stage input queue: depth, done and cancel, wake-up jobs, last jobs.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/job_queue.h"
#include "support/expect_infra_error.h"

namespace infra {
namespace {

using runfold_test::ExpectInfraError;

// Unit name passed with every expected message to ExpectInfraError in this file; the queue's usage
// errors are checked against it.
constexpr char kUnit[] = "src/host/infra/pipeline/infra_pipeline_processor";
// A job with no flags and an empty range, used wherever the descriptor does not matter.
const job_desc kPlain{0, 0, 0};
// Only the last-job flag set; pushing it is what lets a pop later mark the queue done.
const job_desc kLast{JOB_FLAG_LAST, 0, 0};

TEST(JobQueue, NameJobsLeaveInOrderAndTheLastMarksTheQueueDone) {
  struct Case {
    const char* lastName;
    bool lastPopResult;
  };
  // A last job with a name is handed out; one without a name only ends.
  for (const Case c : {Case{"c", true}, Case{"", false}}) {
    // Depth 3 holds all three jobs, so none of the non-waiting pushes below can fail for lack of
    // room.
    JobQueue q(3, JobQueue::Kind::kNames);
    ASSERT_TRUE(q.Push("a", kPlain, false));
    ASSERT_TRUE(q.Push("b", job_desc{JOB_FLAG_RANGE, 5, 9}, false));
    ASSERT_TRUE(q.Push(c.lastName, kLast, false));
    std::string name;
    job_desc d;
    ASSERT_TRUE(q.Pop(name, d, false));
    EXPECT_EQ(name, "a");
    ASSERT_TRUE(q.Pop(name, d, true));
    EXPECT_EQ(name, "b");
    EXPECT_EQ(d.flags, JOB_FLAG_RANGE);
    EXPECT_EQ(d.rangeStart, 5u);
    EXPECT_EQ(d.rangeEnd, 9u);
    // Whatever this pop returns, taking the last job is what marks the queue done.
    EXPECT_EQ(q.Pop(name, d, true), c.lastPopResult) << c.lastName;
    EXPECT_TRUE(q.IsDone());
    // Once done, even waiting pops and pushes return false at once instead of blocking.
    EXPECT_FALSE(q.Pop(name, d, true));
    EXPECT_FALSE(q.Push("late", kPlain, true)) << "a done queue refuses jobs";
    // Cancelling a queue that is already done is a usage error whose message starts with the
    // failed check.
    ExpectInfraError([&] { q.Cancel(); }, kUnit, "!m_done -- ");
  }
}

TEST(JobQueue, DoneKeepsQueuedJobsFromEveryone) {
  JobQueue q(4, JobQueue::Kind::kNames);
  ASSERT_TRUE(q.Push("queued", kPlain, false));
  // Done while a job is still queued: the job is not lost but no one can take it.
  q.Done();
  std::string name;
  job_desc d;
  EXPECT_FALSE(q.Pop(name, d, false));
  EXPECT_FALSE(q.Pop(name, d, true));
  EXPECT_TRUE(q.InUse()) << "the job stays queued";
  EXPECT_FALSE(q.Push("more", kPlain, false));
}

TEST(JobQueue, DepthBoundsPushesAndAWaitingPushResumesAfterAPop) {
  JobQueue q(3, JobQueue::Kind::kNames);
  for (const char* n : {"1", "2", "3"}) ASSERT_TRUE(q.Push(n, kPlain, false));
  // The queue is at its depth of 3, so a fourth non-waiting push is refused.
  EXPECT_FALSE(q.Push("4", kPlain, false));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push("4", kPlain, true));
    pushed = true;
  });
  // If the waiting push had returned within 50 ms, pushed would already be true; this sleep is how
  // the test sees that it blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());
  std::string name;
  job_desc d;
  // Taking "1" frees one slot, which lets the blocked push of "4" finish, so join can return.
  ASSERT_TRUE(q.Pop(name, d, true));
  producer.join();
  EXPECT_TRUE(pushed.load());
  // Order stays first in, first out: "4" comes after the jobs queued before it.
  for (const char* expect : {"2", "3", "4"}) {
    ASSERT_TRUE(q.Pop(name, d, false));
    EXPECT_EQ(name, expect);
  }
}

TEST(JobQueue, DoneAndCancelReleaseABlockedProducer) {
  for (bool cancel : {false, true}) {
    JobQueue q(1, JobQueue::Kind::kNames);
    ASSERT_TRUE(q.Push("full", kPlain, false));
    // Depth 1 is already full, so this waiting push blocks until Done or Cancel ends it with
    // false.
    std::thread producer([&] { EXPECT_FALSE(q.Push("waits", kPlain, true)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (cancel) {
      q.Cancel();
    } else {
      q.Done();
    }
    producer.join();
  }
}

TEST(JobQueue, WakeupAnswersOneWaitingOrFindingPop) {
  JobQueue q(2, JobQueue::Kind::kNames);
  std::string name = "unchanged";
  job_desc d;
  // A waiting pop on an empty queue returns the wake-up job.
  std::thread consumer([&] {
    EXPECT_TRUE(q.Pop(name, d, true));
    // The wake-up job clears the name: it was "unchanged" before the pop.
    EXPECT_EQ(d.flags, JOB_FLAG_WAKEUP);
    EXPECT_EQ(name, "");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Wakeup();
  consumer.join();
  // A pending wake-up is not delivered by a non-waiting pop on an empty
  // queue; the next pop that finds a job delivers it first and keeps the job.
  q.Wakeup();
  // No job is queued, so a non-waiting pop returns false and the wake-up stays pending.
  EXPECT_FALSE(q.Pop(name, d, false));
  ASSERT_TRUE(q.Push("job", kPlain, false));
  ASSERT_TRUE(q.Pop(name, d, false));
  // The delivered wake-up carries an empty range, not the queued job's descriptor.
  EXPECT_EQ(d.flags, JOB_FLAG_WAKEUP);
  EXPECT_EQ(d.rangeStart, 0u);
  EXPECT_EQ(d.rangeEnd, 0u);
  ASSERT_TRUE(q.Pop(name, d, false));
  EXPECT_EQ(name, "job");
}

TEST(JobQueue, CancelledQueueThrowsOnlyWhileItHoldsJobs) {
  JobQueue q(2, JobQueue::Kind::kBuffers);
  ByteDataBuffer* buf = nullptr;
  job_desc d;
  q.Cancel();
  // An empty cancelled queue does not throw: pops return false and pushes are refused.
  EXPECT_FALSE(q.Pop(buf, d, true));
  EXPECT_FALSE(q.Push(nullptr, kPlain, false));
  JobQueue held(2, JobQueue::Kind::kBuffers);
  ASSERT_TRUE(held.Push(nullptr, kPlain, false));
  held.Cancel();
  // With a job still held, a pop on a cancelled queue throws DataProcessorCancel instead of
  // returning false.
  EXPECT_THROW((void)held.Pop(buf, d, true), DataProcessorCancel);
  EXPECT_TRUE(held.InUse());
  ExpectInfraError([&] { held.Done(); }, kUnit, "!m_cancel -- ");
  // The queued null buffer counts as one entry, and taking it empties the queue.
  EXPECT_EQ(held.TakeAllBuffers().size(), 1u) << "the drain works whatever the state";
  EXPECT_FALSE(held.InUse());
}

TEST(JobQueue, KindAndDepthMisuse) {
  // Depth 0 means no depth was set; pushes and buffer pops check it, name pops do not.
  JobQueue names(0, JobQueue::Kind::kNames);
  JobQueue buffers(0, JobQueue::Kind::kBuffers);
  std::string name;
  ByteDataBuffer* buf = nullptr;
  job_desc d;
  ExpectInfraError([&] { (void)names.Push("a", kPlain, false); }, kUnit, "m_depth > 0 -- Queue depth not set");
  ExpectInfraError([&] { (void)buffers.Push(nullptr, kPlain, false); }, kUnit, "m_depth > 0 -- Queue depth not set");
  ExpectInfraError([&] { (void)buffers.Pop(buf, d, false); }, kUnit, "m_depth > 0 -- Queue depth not set");
  EXPECT_FALSE(names.Pop(name, d, false)) << "a name pop needs no depth";
  ExpectInfraError([&] { (void)buffers.Push("a", kPlain, false); }, kUnit, "Pushing strings in a buffers queue");
  ExpectInfraError([&] { (void)buffers.Pop(name, d, false); }, kUnit, "Popping strings from a buffers queue");
  ExpectInfraError([&] { (void)names.Push(nullptr, kPlain, false); }, kUnit, "Pushing buffers in a strings queue");
  ExpectInfraError([&] { (void)names.Pop(buf, d, false); }, kUnit, "Popping buffers from a strings queue");
  names.SetDepth(1);
  ASSERT_TRUE(names.Push("a", kPlain, false));
  // Depth may change only while the queue holds nothing; one queued job is enough to refuse it.
  ExpectInfraError([&] { names.SetDepth(3); }, kUnit, "!InUse() -- Setting queue depth while in use");
}

TEST(JobQueue, ManyProducersOneConsumerLoseNothing) {
  JobQueue q(4, JobQueue::Kind::kNames);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  // Four producers each push 500 waiting jobs through a queue of depth 4, so they block and
  // interleave with the consumer.
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(std::to_string(p), kPlain, true));
    });
  }
  int counts[4] = {};
  std::string name;
  job_desc d;
  for (int n = 0; n < 4 * kPerProducer; ++n) {
    ASSERT_TRUE(q.Pop(name, d, true));
    // Each name is its producer's index "0" to "3", so it indexes counts directly.
    ++counts[std::stoi(name)];
  }
  for (auto& t : producers) t.join();
  for (int c : counts) EXPECT_EQ(c, kPerProducer);
}

}  // namespace
}  // namespace infra
