/*
 * Implements the stage base. Stages form a tree through Feed, RunAt starts it from the root, and
 * each stage runs MainLoop inside MainLoopWrapper. Data passes by Consume from the stage's own job
 * queue and by Produce into its consumers' queues. Finishing and cancelling reach the parent
 * through ChangeState, so the root's WaitUntilFinished can wait for its consumers and then join
 * every thread. Worker-thread errors go to the nearest ancestor with an error callback, while
 * cancellation spreads down to all consumers.
 */
#include "infra/pipeline/data_processor.h"

#include <chrono>
#include <map>

#include "infra/pipeline/internal/checks.h"
#include "infra/util/thread_utils.h"

namespace infra {

using pipeline_internal::FatalInDestructor;
using pipeline_internal::kProcessorUnit;

namespace {

// Pause between two looks at the produce manager in the destructor.
constexpr int kBufferReturnPollMs = 1;

struct ProcNames {
  Mutex mutex;
  std::map<std::string, int32_t> counts GUARDED_BY(mutex);
};

ProcNames& g_procNames() {
  static auto* names = new ProcNames;
  return *names;
}

std::string UniqueName(const std::string& base) {
  ProcNames& names = g_procNames();
  MutexLock lock(names.mutex);
  // Counts are per base name and never reset: the first two stages named "reader" become
  // "reader#1" and "reader#2".
  const int32_t n = ++names.counts[base];
  return base + "#" + std::to_string(n);
}

}  // namespace

DataProcessor::DataProcessor(const std::string& baseName) : m_name(UniqueName(baseName)) {}

DataProcessor::~DataProcessor() {
  // A stage must have been joined, through WaitUntilFinished, before it is destroyed.
  if (m_thread) FatalInDestructor(kProcessorUnit, 305, "!m_thread -- Processor " + m_name + " has not joined its thread");
  m_jobqueue.reset();
  if (m_bufmgr) {
    const auto start = std::chrono::steady_clock::now();
    // Buffers this stage produced may still sit with consumers or callbacks on other threads. The
    // destructor therefore polls every kBufferReturnPollMs until all are back, and ends the
    // process after kBufferReturnTimeoutMs.
    while (!m_bufmgr->AllReturned()) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (waited.count() >= kBufferReturnTimeoutMs) {
        FatalInDestructor(kProcessorUnit, 318,
                          gen_string_("Processor ", m_name, " failed to release BufferManager (",
                                      kBufferReturnTimeoutMs, "ms timeout)"));
      }
      thread_sleep_ms(kBufferReturnPollMs);
    }
    m_bufmgr.reset();
  }
}

DataProcessor& DataProcessor::UseOwnThread(bool own) {
  MutexLock lock(m_mutex);
  m_useOwnThread = own;
  return *this;
}

bool DataProcessor::UsesOwnThread() {
  MutexLock lock(m_mutex);
  return m_useOwnThread;
}

DataProcessor& DataProcessor::SetInputDepth(uint32_t count) {
  MutexLock lock(m_mutex);
  if (count == 0) {
    lock.Unlock();
    infra_assert_fail_(kProcessorUnit, 350, "maxinputs > 0", "Invalid depth for processor input");
  }
  if (!m_jobqueue) {
    lock.Unlock();
    infra_assert_fail_(kProcessorUnit, 351, "m_jobqueue != nullptr");
  }
  // Two slots are added above the requested depth: SetInputDepth(4) gives a queue depth of 6.
  m_jobqueue->SetDepth(count + 2);
  return *this;
}

DataProcessor& DataProcessor::SetInputJobs(const std::vector<std::string>& jobs) {
  MutexLock lock(m_mutex);
  if (jobs.empty()) {
    lock.Unlock();
    infra_assert_fail_(kProcessorUnit, 362, "jobs.size() > 0", "Invalid depth for processor input");
  }
  if (!m_jobqueue) {
    lock.Unlock();
    infra_assert_fail_(kProcessorUnit, 363, "m_jobqueue != nullptr");
  }
  // Example: three names give depth 5, and only the third job carries JOB_FLAG_LAST, marking the
  // end of the list.
  m_jobqueue->SetDepth(static_cast<uint32_t>(jobs.size() + 2));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const job_desc desc{i + 1 == jobs.size() ? JOB_FLAG_LAST : 0u, 0, 0};
    (void)m_jobqueue->Push(jobs[i], desc, true);
  }
  return *this;
}

DataProcessor& DataProcessor::FeedJob(const std::string& name, const job_desc& desc) {
  PIPE_ASSERT(kProcessorUnit, 380, m_jobqueue != nullptr, "m_jobqueue != nullptr");
  (void)m_jobqueue->Push(name, desc, true);
  return *this;
}

DataProcessor& DataProcessor::FeedJob(ByteDataBuffer* buf, const job_desc& desc) {
  PIPE_ASSERT(kProcessorUnit, 390, buf != nullptr, "buf != nullptr");
  PIPE_ASSERT(kProcessorUnit, 391, m_jobqueue != nullptr, "m_jobqueue != nullptr");
  // The consumer holds its own reference. It is taken before the push and dropped again when the
  // queue refuses the job, so the producer's reference is untouched either way.
  buf->Acquire();
  if (!m_jobqueue->Push(buf, desc, true)) buf->Release();
  return *this;
}

std::shared_ptr<DataProcessor> DataProcessor::Feed(std::shared_ptr<DataProcessor> consumer) {
  for (const auto& c : m_consumers) {
    // Feeding the same consumer twice is refused; only direct duplicates are caught here, and
    // loops are found later by RunAt.
    if (c == consumer) PIPE_FAIL(kProcessorUnit, 402, "Processor ", m_name, " already feeding ", consumer->m_name);
  }
  m_consumers.push_back(consumer);
  return consumer;
}

void DataProcessor::RegisterProduceCallback(ProduceCallback callback) {
  // Only replacing a set callback is refused; passing an empty callback clears the current one.
  if (callback && m_produceCallback) {
    infra_assert_fail_(kProcessorUnit, 411, "!m_produceCallback", "Produce callback already set");
  }
  m_produceCallback = std::move(callback);
}

DataProcessor& DataProcessor::UseProduceBufferManager(std::shared_ptr<ByteDataBufferManager> bufmgr) {
  MutexLock lock(m_mutex);
  if (m_bufmgr != nullptr) {
    lock.Unlock();
    infra_assert_fail_(kProcessorUnit, 420, "m_bufmgr == nullptr", "Buffer manager already configured in processor ",
                       m_name);
  }
  m_bufmgr = std::move(bufmgr);
  return *this;
}

std::shared_ptr<ByteDataBufferManager> DataProcessor::GetProduceBufferManager() { return m_bufmgr; }

DataProcessor& DataProcessor::SaveJobsToFile(const std::string& path) {
  // Only the path changes here; the file is opened at the first capture.
  if (m_jobFile.is_open()) m_jobFile.close();
  m_jobFilePath = path;
  return *this;
}

DataProcessor& DataProcessor::SaveOutputToFile(const std::string& path) {
  if (m_outputFile.is_open()) m_outputFile.close();
  m_outputFilePath = path;
  return *this;
}

void DataProcessor::Run() { RunAt(0, nullptr); }

// Consumers start before this stage, depth first, so every downstream stage is running before
// anything is produced. Any stage below the root is forced onto its own thread.
void DataProcessor::RunAt(int32_t depth, DataProcessor* parent) {
  // A stage reached a second time already carries a depth, which means the tree has a loop or a
  // shared consumer.
  if (m_depth >= 0) PIPE_FAIL(kProcessorUnit, 460, "Processor ", m_name, " already has a depth, is there a loop in the pipeline?");
  if (depth > 0) {
    m_depth = depth;
    PIPE_ASSERT(kProcessorUnit, 464, parent != nullptr, "parent != nullptr");
    PIPE_ASSERT(kProcessorUnit, 465, m_parent == nullptr, "m_parent == nullptr");
    m_parent = parent;
    MutexLock lock(m_mutex);
    m_useOwnThread = true;
  } else {
    m_depth = 0;
    PIPE_ASSERT(kProcessorUnit, 470, parent == nullptr, "parent == nullptr");
    PIPE_ASSERT(kProcessorUnit, 471, m_parent == nullptr, "m_parent == nullptr");
  }
  for (const auto& c : m_consumers) c->RunAt(m_depth + 1, this);
  Start();
}

void DataProcessor::Start() {
  if (UsesOwnThread()) {
    if (m_thread) {
      infra_assert_fail_(kProcessorUnit, 480, "m_thread == NULL", "Processor ", m_name, " is already running in its thread");
    }
    // The thread captures this, so the stage must stay alive until Join has run.
    m_thread = std::make_unique<std::thread>([this] { MainLoopWrapper(); });
    return;
  }
  // Only the root may run its loop on the calling thread; there Start returns only after MainLoop
  // has ended.
  if (m_depth > 0) PIPE_FAIL(kProcessorUnit, 486, "Processor ", m_name, " should run in its own thread");
  MainLoopWrapper();
}

void DataProcessor::MainLoopWrapper() {
  m_state = kRunning;
  try {
    // FinishInput runs only when MainLoop returns normally.
    m_result = MainLoop();
    FinishInput();
  } catch (const DataProcessorCancel&) {
    ChangeState(kCancelled);
  } catch (...) {
    // On a stage with its own thread, the error goes to the nearest stage up the parent chain with
    // an error callback. Otherwise it is rethrown to the caller of Run.
    DataProcessor* owner = UsesOwnThread() ? ErrorOwner() : nullptr;
    if (owner == nullptr) throw;
    Fail(owner, std::current_exception());
  }
  CloseJobFile();
  CloseOutputFile();
}

DataProcessor* DataProcessor::ErrorOwner() {
  for (DataProcessor* stage = this; stage != nullptr; stage = stage->m_parent) {
    if (stage->m_errorCallback) return stage;
  }
  return nullptr;
}

// The error is recorded and handed on before the stage reports its end, so
// an owner whose wait ends finds it.
void DataProcessor::Fail(DataProcessor* owner, std::exception_ptr error) {
  // Only the first error is kept in the owner, and only that one reaches the callback; a later one
  // just cancels its own stage.
  bool first = false;
  {
    MutexLock lock(owner->m_errorMutex);
    if (!owner->m_error) {
      owner->m_error = error;
      first = true;
    }
  }
  // Cancel spreads to this stage's consumers too, so the whole branch below stops.
  Cancel();
  if (first) owner->m_errorCallback(std::move(error));
  ChangeState(kCancelled);
}

std::exception_ptr DataProcessor::GetError() {
  MutexLock lock(m_errorMutex);
  return m_error;
}

void DataProcessor::RegisterErrorCallback(ErrorCallback callback) { m_errorCallback = std::move(callback); }

// Marks the input done and the stage finished. A main loop that noticed the
// cancellation and returned normally ends as cancelled: its queue refuses
// Done then, and that refusal must not escape the stage's thread.
void DataProcessor::FinishInput() {
  bool cancelled;
  {
    MutexLock lock(m_mutex);
    cancelled = m_cancelled.load() || (m_jobqueue && m_jobqueue->IsCancelled());
    if (!cancelled) {
      if (m_jobqueue) m_jobqueue->Done();
      m_inputDone = true;
    }
  }
  ChangeState(cancelled ? kCancelled : kFinished);
}

void DataProcessor::ChangeState(int32_t state) {
  // A cancelled stage gives back the buffers still queued for it before it
  // reports, so that the tree's buffers are home once it has ended.
  if (state == kCancelled && m_jobqueue && m_jobqueue->GetKind() == JobQueue::Kind::kBuffers) {
    // Each taken job's buffer is released once, so the references the queue held are back before
    // the parent hears of the end.
    for (const auto& job : m_jobqueue->TakeAllBuffers()) {
      if (job.buffer != nullptr) job.buffer->Release();
    }
  }
  m_state = state;
  // Only the finished and cancelled states wake the parent.
  if ((state == kFinished || state == kCancelled) && m_parent != nullptr) m_parent->SignalFinishedState();
}

void DataProcessor::SignalFinishedState() {
  MutexLock lock(m_mutex);
  m_consumerFinished = true;
  m_finishedCond.NotifyAll();
}

void DataProcessor::WaitUntilFinished() {
  // Only the root may wait; stages below it are waited for through it.
  if (m_depth != 0) {
    infra_assert_fail_(kProcessorUnit, 540, "m_depth == 0", "Invalid call to WaitUntilFinished for processor ", m_name);
  }
  if (!m_consumers.empty()) {
    MutexLock lock(m_mutex);
    for (;;) {
      // The flag is cleared before each wait, so each later signal triggers a fresh check of all
      // direct consumers. A consumer that ended before the first check has already set the flag
      // under this lock, so its signal is not lost.
      if (m_consumerFinished.load() && AllConsumersFinished()) break;
      m_consumerFinished = false;
      m_finishedCond.Wait(m_mutex, [this] { return m_consumerFinished.load(); });
    }
  }
  // Threads are joined deepest first through JoinOthers, then the root's own.
  JoinOthers();
  Join();
}

bool DataProcessor::AllConsumersFinished() {
  for (const auto& c : m_consumers) {
    const int32_t s = c->GetState();
    if (s != kFinished && s != kCancelled) return false;
  }
  return true;
}

void DataProcessor::Join() {
  // A stage that ran on the caller's thread, or was already joined, has no thread to join.
  if (!m_thread) return;
  if (!UsesOwnThread()) {
    infra_assert_fail_(kProcessorUnit, 560, "m_useOwnThread", "Processor ", m_name, " not configured to create its own thread");
  }
  m_thread->join();
  m_thread.reset();
}

void DataProcessor::JoinOthers() {
  for (const auto& c : m_consumers) {
    c->JoinOthers();
    c->Join();
  }
}

void DataProcessor::Done() {
  MutexLock lock(m_mutex);
  if (m_jobqueue) m_jobqueue->Done();
  m_inputDone = true;
}

void DataProcessor::Cancel() {
  // Consumers are cancelled before this stage's own lock is taken, so no two stage locks are held
  // at once.
  for (const auto& c : m_consumers) c->Cancel();
  MutexLock lock(m_mutex);
  const int32_t state = m_state.load();
  // A stage that already ended is left as it is.
  if (state == kFinished || state == kCancelled) return;
  m_cancelled = true;
  if (m_beforeQueueCancelHook) m_beforeQueueCancelHook();
  // A done queue (its last job taken) stays done: nothing is left to cancel.
  if (m_jobqueue) (void)m_jobqueue->CancelUnlessDone();
}

void DataProcessor::Wakeup() {
  PIPE_ASSERT(kProcessorUnit, 600, m_jobqueue != nullptr, "m_jobqueue");
  m_jobqueue->Wakeup();
}

bool DataProcessor::Consume(std::string& name, job_desc& desc) {
  PIPE_ASSERT(kProcessorUnit, 610, m_jobqueue != nullptr, "m_jobqueue != nullptr");
  // Once the input is done or the stage is cancelled, no more jobs are popped, even if some remain
  // queued.
  if (m_inputDone.load() || m_cancelled.load()) return false;
  if (!m_jobqueue->Pop(name, desc, true)) return false;
  CaptureJob(name);
  return true;
}

bool DataProcessor::Consume(ByteDataBuffer*& buf, job_desc& desc) {
  PIPE_ASSERT(kProcessorUnit, 620, m_jobqueue != nullptr, "m_jobqueue != nullptr");
  if (m_inputDone.load() || m_cancelled.load()) return false;
  if (!m_jobqueue->Pop(buf, desc, true)) return false;
  // Jobs without buffer, such as wakeups and bare end markers, are not written to the job file.
  if (buf != nullptr) CaptureJob(buf);
  return true;
}

void DataProcessor::Produce(ByteDataBuffer* buf, const job_desc& desc) {
  // A null buffer has nothing to pass on, so no consumer sees it.
  if (buf == nullptr) return;
  CaptureOutput(buf);
  // Each consumer takes its own reference in FeedJob. Afterwards the producer's reference goes to
  // the callback, which takes it over, or is dropped here. Example: one reference and two
  // consumers give 3, then 2 after the release.
  for (const auto& c : m_consumers) c->FeedJob(buf, desc);
  if (m_produceCallback) {
    m_produceCallback(buf, desc);
  } else {
    buf->Release();
  }
}

void DataProcessor::CaptureTo(std::ofstream& file, const std::string& path, const void* data, size_t size) {
  if (path.empty()) return;
  // The file is opened and truncated at the first capture, so a file closed after a run starts
  // anew at the next capture.
  if (!file.is_open()) file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  // A file that failed to open or has a failed write is skipped without any report.
  if (!file.good()) return;
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void DataProcessor::CaptureJob(const std::string& name) {
  const std::string line = name + "\n";
  CaptureTo(m_jobFile, m_jobFilePath, line.data(), line.size());
}

void DataProcessor::CaptureJob(const ByteDataBuffer* buf) { CaptureTo(m_jobFile, m_jobFilePath, buf->m_data, buf->m_size); }

void DataProcessor::CaptureOutput(const ByteDataBuffer* buf) {
  CaptureTo(m_outputFile, m_outputFilePath, buf->m_data, buf->m_size);
}

void DataProcessor::CloseJobFile() {
  // Both files are closed once the main loop has ended, so the captured data is flushed when the
  // stage stops.
  if (!m_jobFilePath.empty() && m_jobFile.is_open()) m_jobFile.close();
}

void DataProcessor::CloseOutputFile() {
  if (!m_outputFilePath.empty() && m_outputFile.is_open()) m_outputFile.close();
}

}  // namespace infra
