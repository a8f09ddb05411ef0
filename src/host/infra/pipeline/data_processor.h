// infra::DataProcessor: the abstract stage of the streaming pipeline.
//
// A stage has a unique name ("<base>#<n>", counted per base name for the life
// of the process), an input JobQueue (made by the derived class), a main loop
// (MainLoop, supplied by the derived class) and two ways to hand on what it
// makes: to the stages it feeds (Feed) and to a produce callback. Stages form
// a tree: the application builds the root, attaches fed stages with Feed,
// puts jobs into the root's queue, calls Run on the root and later
// WaitUntilFinished. Run gives every stage its depth and starts the tree from
// the leaves up; every fed stage runs on a thread of its own, the root on its
// own thread (UseOwnThread) or inline on the caller's (Run then returns when
// its main loop has ended).
//
// Buffers travel as references (data_buffer.h). Produce passes the producer's
// reference on: each fed stage takes one more, and the produce callback takes
// over the producer's reference (it must release the buffer); without a
// callback the reference is released. Every buffer a stage holds is
// eventually passed on or released.
//
// Ending: a stage's main loop ends when its input ends (a job flagged
// JOB_FLAG_LAST, Done, or Cancel). The wrapper then marks the input done,
// sets the state (2 finished, 3 cancelled) and signals the parent. A
// DataProcessorCancel escaping MainLoop ends the stage in state 3.
//
// Fatal errors: any other exception escaping MainLoop (or the produce
// callback it calls) on a stage's own thread is the stage's fatal error. It
// goes to the error callback of the stage, or else of the nearest stage above
// it that has one (RegisterErrorCallback, set before Run by the tree's
// owner). The first fatal error of a tree is kept by the stage whose callback
// took it (GetError) and handed to that callback once, on the failing stage's
// thread; later ones are dropped. The failing stage then cancels the stages
// it feeds and its own input, and ends in state 3 like a cancelled stage, so
// its owner's WaitUntilFinished returns. The callback must not wait for or
// join the tree (it runs on one of its threads); it typically ends the
// owner's stream with a failure mark or cancels the root. With no callback on
// the way up, the exception leaves the stage's thread and ends the process.
// Inline (a root on the caller's thread) the exception reaches the caller of
// Run, callback or not.
//
// A stage that ends cancelled releases the buffers still in its queue.
// Cancel cancels the leaves first, then the stage itself; a stage whose input
// queue is already done keeps its queue as it is (and a finished stage is
// left untouched), so cancelling a tree that has taken its last job is
// harmless.
//
// Destruction: a started thread must have been joined (else the process ends
// with a message). With a produce buffer manager, the destructor waits,
// sleeping between checks, up to 4,000 ms for every buffer to come back; past
// that the process ends with "Processor <name> failed to release
// BufferManager (4000ms timeout)".
//
// Lock order: a stage's mutex before its own queue's mutex; a finishing stage
// takes its parent's mutex briefly while holding no other; the error slot's
// mutex is taken alone. Set-up calls
// (Feed, RegisterProduceCallback, SaveJobsToFile, SaveOutputToFile) are made
// before Run by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/job_queue.h"
#include "infra/public/mutex.h"

namespace infra {

class DataProcessor : public std::enable_shared_from_this<DataProcessor> {
 public:
  enum State : int32_t { kCreated = 0, kRunning = 1, kFinished = 2, kCancelled = 3 };
  using ProduceCallback = std::function<void(ByteDataBuffer* buf, const job_desc& desc)>;
  using ErrorCallback = std::function<void(std::exception_ptr error)>;

  // How long the destructor waits for the produce manager's buffers.
  static constexpr int kBufferReturnTimeoutMs = 4000;

  explicit DataProcessor(const std::string& baseName);
  virtual ~DataProcessor();
  DataProcessor(const DataProcessor&) = delete;
  DataProcessor& operator=(const DataProcessor&) = delete;

  // ---- Set-up (before Run); each returns the stage for chaining ----
  DataProcessor& UseOwnThread(bool own);
  // Input queue depth := count + 2.
  DataProcessor& SetInputDepth(uint32_t count);
  // Depth := names + 2; pushes every name, the last one flagged last.
  DataProcessor& SetInputJobs(const std::vector<std::string>& jobs);
  // Pushes a name job, waiting for room; a refused job is dropped.
  DataProcessor& FeedJob(const std::string& name, const job_desc& desc);
  // Takes one reference and pushes the buffer, waiting for room; a refused
  // job's reference is released again.
  DataProcessor& FeedJob(ByteDataBuffer* buf, const job_desc& desc);
  std::shared_ptr<DataProcessor> Feed(std::shared_ptr<DataProcessor> consumer);
  void RegisterProduceCallback(ProduceCallback callback);
  // Where the fatal errors of this stage and of the stages below it go (see
  // the top of this file).
  void RegisterErrorCallback(ErrorCallback callback);
  DataProcessor& UseProduceBufferManager(std::shared_ptr<ByteDataBufferManager> bufmgr);
  DataProcessor& SaveJobsToFile(const std::string& path);
  DataProcessor& SaveOutputToFile(const std::string& path);

  // ---- Running and ending ----
  void Run();
  // Root only: waits for every fed stage to finish, then joins the tree.
  void WaitUntilFinished();
  virtual void Join();
  void JoinOthers();
  virtual void Done();
  void Exit() { Done(); }
  void Cancel();
  void Wakeup();
  [[nodiscard]] bool AllConsumersFinished();
  // Test seam: runs inside Cancel right before the input queue is cancelled.
  void SetBeforeQueueCancelHookForTesting(std::function<void()> hook) { m_beforeQueueCancelHook = std::move(hook); }

  // ---- Queries ----
  const std::string& GetName() const { return m_name; }
  [[nodiscard]] int32_t GetState() const { return m_state.load(); }
  [[nodiscard]] int32_t GetResult() const { return m_result; }
  [[nodiscard]] int32_t GetDepth() const { return m_depth; }
  [[nodiscard]] bool UsesOwnThread();
  [[nodiscard]] bool IsCancelled() const { return m_cancelled.load(); }
  // The first fatal error this stage's callback took; null when none.
  [[nodiscard]] std::exception_ptr GetError() EXCLUDES(m_errorMutex);
  JobQueue* GetJobQueue() { return m_jobqueue.get(); }
  std::shared_ptr<ByteDataBufferManager> GetProduceBufferManager();

 protected:
  virtual int32_t MainLoop() = 0;

  // ---- For derived main loops ----
  [[nodiscard]] bool Consume(std::string& name, job_desc& desc);
  [[nodiscard]] bool Consume(ByteDataBuffer*& buf, job_desc& desc);
  // Hands a filled buffer on; the caller's reference is consumed. A null
  // buffer does nothing.
  void Produce(ByteDataBuffer* buf, const job_desc& desc);
  void ChangeState(int32_t state);
  void SignalFinishedState();
  void CaptureJob(const std::string& name);
  void CaptureJob(const ByteDataBuffer* buf);
  void CaptureOutput(const ByteDataBuffer* buf);
  void CloseJobFile();
  void CloseOutputFile();

  // Made by the derived class's constructor.
  std::unique_ptr<JobQueue> m_jobqueue;
  std::atomic<bool> m_inputDone{false};
  std::atomic<bool> m_cancelled{false};
  std::shared_ptr<ByteDataBufferManager> m_bufmgr;  // set before Run, then read-only
  std::function<void()> m_beforeQueueCancelHook;

 private:
  void RunAt(int32_t depth, DataProcessor* parent);
  void Start();
  void MainLoopWrapper();
  // The stage whose callback takes this stage's fatal errors, or null.
  DataProcessor* ErrorOwner();
  void Fail(DataProcessor* owner, std::exception_ptr error);
  void FinishInput();
  static void CaptureTo(std::ofstream& file, const std::string& path, const void* data, size_t size);

  Mutex m_mutex;
  std::string m_name;
  DataProcessor* m_parent = nullptr;
  std::string m_jobFilePath;
  std::ofstream m_jobFile;
  std::string m_outputFilePath;
  std::ofstream m_outputFile;
  int32_t m_depth = -1;
  bool m_useOwnThread GUARDED_BY(m_mutex) = false;
  std::atomic<bool> m_consumerFinished{false};
  CondVar m_finishedCond;
  std::atomic<int32_t> m_state{kCreated};
  int32_t m_result = 0;
  std::unique_ptr<std::thread> m_thread;
  std::vector<std::shared_ptr<DataProcessor>> m_consumers;
  ProduceCallback m_produceCallback;
  ErrorCallback m_errorCallback;  // set before Run, then read-only
  Mutex m_errorMutex;
  std::exception_ptr m_error GUARDED_BY(m_errorMutex);
};

}  // namespace infra
