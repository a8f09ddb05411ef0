// infra::JobQueue: the bounded input queue of one pipeline stage, and
// infra::job_desc, the descriptor that travels with every job.
//
// A queue carries jobs of one kind, fixed at construction: name jobs (a path
// or URL, for reading stages) or buffer jobs (a filled buffer, for writing
// stages and stages fed by others). Jobs leave in arrival order.
//
// States: open; done (Done, or a consumer took a job flagged JOB_FLAG_LAST:
// no more jobs are handed out or accepted); cancelled (Cancel: a Pop that
// still finds jobs throws DataProcessorCancel). Done and cancelled exclude
// each other and are never left. Wakeup makes the next Pop (one that waits,
// or one that finds a job) return an empty job flagged JOB_FLAG_WAKEUP; the
// queued jobs stay.
//
// A buffer job holds one buffer reference, which passes to whoever pops it.
// The queue never takes or releases references: its owner drains it
// (TakeAllBuffers) before destroying it.
//
// Thread-safety: every operation may be called from any thread; one mutex
// guards everything and is never held while calling out. Push refuses a job
// (returns false) on a done or cancelled queue, or on a full one when not
// waiting; the caller keeps its job then.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "infra/pipeline/data_buffer.h"
#include "infra/public/mutex.h"

namespace infra {

// The job is the last one of its stream; taking it marks the queue done. A
// produced buffer carries it when it is the last buffer of its stream.
inline constexpr uint32_t JOB_FLAG_LAST = 1;
// Set only by the queue on the empty job that answers a wake-up.
inline constexpr uint32_t JOB_FLAG_WAKEUP = 8;
// rangeStart and rangeEnd are valid: the job names a byte range of its file.
inline constexpr uint32_t JOB_FLAG_RANGE = 16;

struct job_desc {
  uint32_t flags = 0;
  uint64_t rangeStart = 0;  // first byte (with JOB_FLAG_RANGE)
  uint64_t rangeEnd = 0;    // end of the range, exclusive (with JOB_FLAG_RANGE)
};

// Thrown by Pop on a cancelled queue that still holds jobs; caught by the
// stage's main-loop wrapper only.
class DataProcessorCancel : public std::exception {
 public:
  const char* what() const noexcept override { return "infra::DataProcessor cancel"; }
};

class JobQueue {
 public:
  enum class Kind { kNames, kBuffers };

  struct string_job {
    std::string name;
    job_desc desc;
  };
  struct buffer_job {
    ByteDataBuffer* buffer;  // non-owning: the job's one reference
    job_desc desc;
  };

  // depth: greatest number of queued jobs; 0 = not set yet.
  JobQueue(uint32_t depth, Kind kind);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Refused while a job is queued ("Setting queue depth while in use").
  void SetDepth(uint32_t depth);
  [[nodiscard]] bool InUse();
  [[nodiscard]] Kind GetKind() const { return m_kind; }

  [[nodiscard]] bool Push(const std::string& name, const job_desc& desc, bool wait);
  // A null buffer is accepted (end markers).
  [[nodiscard]] bool Push(ByteDataBuffer* buf, const job_desc& desc, bool wait);
  // True with the next job (or the wake-up job). False on an empty queue
  // that is done, cancelled, or (without waiting) empty; false also for a
  // name job flagged last whose name is empty (an end marker only).
  [[nodiscard]] bool Pop(std::string& name, job_desc& desc, bool wait);
  [[nodiscard]] bool Pop(ByteDataBuffer*& buf, job_desc& desc, bool wait);

  void Done();
  void Cancel();
  // Cancels the queue unless it is done, in one step; false when it was done
  // (a consumer may take the last job at any moment, so a separate IsDone
  // check followed by Cancel can fail Cancel's "!m_done").
  [[nodiscard]] bool CancelUnlessDone();
  void Wakeup();

  [[nodiscard]] bool IsDone();
  [[nodiscard]] bool IsCancelled();

  // Removes every queued buffer job whatever the queue's state and hands
  // the jobs to the caller (who then owns their references); a name queue
  // gives nothing.
  [[nodiscard]] std::vector<buffer_job> TakeAllBuffers();

 private:
  enum class PopStep { kRefuse, kWakeup, kCancel, kTake };
  // Steps shared by both kinds: the waits and state checks before a push
  // (true: there is room) and before a pop.
  bool ReadyToPush(bool wait) REQUIRES(m_mutex);
  PopStep ReadyToPop(bool wait) REQUIRES(m_mutex);
  size_t SizeLocked() const REQUIRES(m_mutex);

  const Kind m_kind;
  Mutex m_mutex;
  bool m_done GUARDED_BY(m_mutex) = false;
  bool m_cancel GUARDED_BY(m_mutex) = false;
  bool m_wakeup GUARDED_BY(m_mutex) = false;
  uint32_t m_depth GUARDED_BY(m_mutex);
  CondVar m_notFull;
  CondVar m_notEmpty;
  std::deque<string_job> m_strQueue GUARDED_BY(m_mutex);
  std::deque<buffer_job> m_bufQueue GUARDED_BY(m_mutex);
};

}  // namespace infra
