/*
 * Implements the bounded job queue behind a single mutex: pushers wait on m_notFull for room,
 * poppers wait on m_notEmpty for a job, and setting done or cancel wakes both sides. Push and Pop
 * of both kinds share ReadyToPush and ReadyToPop, which decide under the held mutex whether to
 * enqueue, refuse, answer a wake-up, throw a cancel or take the front job. Taking a job flagged
 * JOB_FLAG_LAST marks the queue done, just as Done does. Each raised failure first releases the
 * mutex, because raising throws out of the call.
 */
#include "infra/pipeline/job_queue.h"

#include "infra/pipeline/internal/checks.h"

namespace infra {

using pipeline_internal::kProcessorUnit;

JobQueue::JobQueue(uint32_t depth, Kind kind) : m_kind(kind), m_depth(depth) {}

JobQueue::~JobQueue() = default;

// Only the deque of the queue's kind is counted; Push and Pop check the kind, so the other deque
// stays empty.
size_t JobQueue::SizeLocked() const { return m_kind == Kind::kNames ? m_strQueue.size() : m_bufQueue.size(); }

void JobQueue::SetDepth(uint32_t depth) {
  MutexLock lock(m_mutex);
  if (SizeLocked() != 0) {
    // Unlocked before raising so the thrown failure does not leave m_mutex held.
    lock.Unlock();
    ::infra::infra_assert_fail_(kProcessorUnit, 92, "!InUse()", "Setting queue depth while in use");
  }
  m_depth = depth;
}

bool JobQueue::InUse() {
  MutexLock lock(m_mutex);
  return SizeLocked() != 0;
}

bool JobQueue::IsDone() {
  MutexLock lock(m_mutex);
  return m_done;
}

bool JobQueue::IsCancelled() {
  MutexLock lock(m_mutex);
  return m_cancel;
}

[[noreturn]] static void FailDepthNotSet() {
  ::infra::infra_assert_fail_(kProcessorUnit, 120, "m_depth > 0", "Queue depth not set");
}

bool JobQueue::ReadyToPush(bool wait) {
  if (wait) {
    // A done queue never reopens, so waiting for room would be pointless.
    if (m_done) return false;
    m_notFull.Wait(m_mutex,
                   [this]() REQUIRES(m_mutex) { return m_done || m_cancel || SizeLocked() < m_depth; });
    // Woken by done or cancel, the push is refused even if room appeared at the same moment.
    return !m_cancel && !m_done;
  }
  return SizeLocked() < m_depth && !m_done && !m_cancel;
}

bool JobQueue::Push(const std::string& name, const job_desc& desc, bool wait) {
  if (m_kind != Kind::kNames) PIPE_FAIL(kProcessorUnit, 131, "Pushing strings in a buffers queue");
  m_mutex.Lock();
  if (m_depth == 0) {
    m_mutex.Unlock();
    FailDepthNotSet();
  }
  const bool ok = ReadyToPush(wait);
  if (ok) {
    m_strQueue.push_back(string_job{name, desc});
    m_notEmpty.NotifyAll();
  }
  m_mutex.Unlock();
  return ok;
}

bool JobQueue::Push(ByteDataBuffer* buf, const job_desc& desc, bool wait) {
  if (m_kind != Kind::kBuffers) PIPE_FAIL(kProcessorUnit, 151, "Pushing buffers in a strings queue");
  m_mutex.Lock();
  if (m_depth == 0) {
    m_mutex.Unlock();
    FailDepthNotSet();
  }
  const bool ok = ReadyToPush(wait);
  if (ok) {
    m_bufQueue.push_back(buffer_job{buf, desc});
    m_notEmpty.NotifyAll();
  }
  m_mutex.Unlock();
  return ok;
}

// The order of the checks decides the outcome. A waiting Pop answers a wake-up ahead of queued
// jobs and ahead of done or cancel. A non-waiting Pop on an empty queue refuses first and leaves
// m_wakeup set. With jobs queued, done refuses and cancel throws: a cancelled queue holding 2 jobs
// makes Pop throw, while an empty cancelled one makes it return false.
JobQueue::PopStep JobQueue::ReadyToPop(bool wait) {
  if (wait) {
    m_notEmpty.Wait(m_mutex,
                    [this]() REQUIRES(m_mutex) { return m_done || m_cancel || m_wakeup || SizeLocked() != 0; });
    if (m_wakeup) return PopStep::kWakeup;
    if (SizeLocked() == 0) return PopStep::kRefuse;
  } else {
    if (SizeLocked() == 0) return PopStep::kRefuse;
    if (m_wakeup) return PopStep::kWakeup;
  }
  if (m_done) return PopStep::kRefuse;
  if (m_cancel) return PopStep::kCancel;
  return PopStep::kTake;
}

bool JobQueue::Pop(std::string& name, job_desc& desc, bool wait) {
  if (m_kind != Kind::kNames) PIPE_FAIL(kProcessorUnit, 171, "Popping strings from a buffers queue");
  m_mutex.Lock();
  const PopStep step = ReadyToPop(wait);
  if (step == PopStep::kCancel) {
    m_mutex.Unlock();
    throw DataProcessorCancel();
  }
  bool ok = false;
  // The wake-up is consumed here, and the queued jobs stay for later Pops.
  if (step == PopStep::kWakeup) {
    m_wakeup = false;
    name.clear();
    desc = job_desc{JOB_FLAG_WAKEUP, 0, 0};
    ok = true;
  } else if (step == PopStep::kTake) {
    string_job job = std::move(m_strQueue.front());
    m_strQueue.pop_front();
    name = std::move(job.name);
    desc = job.desc;
    ok = true;
    // After this, later Pops refuse and Pushes fail, so any jobs queued behind the last one are
    // never handed out.
    if ((desc.flags & JOB_FLAG_LAST) != 0) {
      m_done = true;
      // A last job without a name only marks the end.
      if (name.empty()) ok = false;
    }
    // A slot was freed, so a waiting pusher may proceed.
    m_notFull.NotifyAll();
  }
  m_mutex.Unlock();
  return ok;
}

bool JobQueue::Pop(ByteDataBuffer*& buf, job_desc& desc, bool wait) {
  if (m_kind != Kind::kBuffers) PIPE_FAIL(kProcessorUnit, 191, "Popping buffers from a strings queue");
  m_mutex.Lock();
  if (m_depth == 0) {
    m_mutex.Unlock();
    FailDepthNotSet();
  }
  const PopStep step = ReadyToPop(wait);
  if (step == PopStep::kCancel) {
    m_mutex.Unlock();
    throw DataProcessorCancel();
  }
  bool ok = false;
  if (step == PopStep::kWakeup) {
    m_wakeup = false;
    buf = nullptr;
    desc = job_desc{JOB_FLAG_WAKEUP, 0, 0};
    ok = true;
  } else if (step == PopStep::kTake) {
    // The job's one buffer reference passes to the caller.
    const buffer_job job = m_bufQueue.front();
    m_bufQueue.pop_front();
    buf = job.buffer;
    desc = job.desc;
    ok = true;
    if ((desc.flags & JOB_FLAG_LAST) != 0) m_done = true;
    m_notFull.NotifyAll();
  }
  m_mutex.Unlock();
  return ok;
}

void JobQueue::Done() {
  MutexLock lock(m_mutex);
  // Done after Cancel raises "!m_cancel": the two states exclude each other.
  if (m_cancel) {
    lock.Unlock();
    ::infra::infra_assert_fail_(kProcessorUnit, 212, "!m_cancel");
  }
  m_done = true;
  // Both sides are woken so that waiting pushers return false and waiting poppers see the refusal.
  m_notEmpty.NotifyAll();
  m_notFull.NotifyAll();
}

void JobQueue::Cancel() {
  MutexLock lock(m_mutex);
  if (m_done) {
    lock.Unlock();
    ::infra::infra_assert_fail_(kProcessorUnit, 224, "!m_done");
  }
  m_cancel = true;
  m_notEmpty.NotifyAll();
  m_notFull.NotifyAll();
}

bool JobQueue::CancelUnlessDone() {
  MutexLock lock(m_mutex);
  if (m_done) return false;
  m_cancel = true;
  m_notEmpty.NotifyAll();
  m_notFull.NotifyAll();
  return true;
}

void JobQueue::Wakeup() {
  MutexLock lock(m_mutex);
  // Only poppers read m_wakeup, so only m_notEmpty is signalled.
  m_wakeup = true;
  m_notEmpty.NotifyAll();
}

std::vector<JobQueue::buffer_job> JobQueue::TakeAllBuffers() {
  MutexLock lock(m_mutex);
  std::vector<buffer_job> jobs(m_bufQueue.begin(), m_bufQueue.end());
  m_bufQueue.clear();
  // Room was freed, so waiting pushers may proceed, unless the queue is done or cancelled.
  m_notFull.NotifyAll();
  return jobs;
}

}  // namespace infra
