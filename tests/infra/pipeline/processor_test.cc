// Pipeline stages: names, trees, running and ending, cancelling, producing
// to fed stages and callbacks, the byte-fed writing stage and the null sink.
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/data_processor.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::ExpectInfraError;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Unit name passed with each expected stage error to ExpectInfraError.
constexpr char kUnit[] = "src/host/infra/pipeline/infra_pipeline_processor";

// Reads name jobs and produces one buffer per name holding the name, with
// the job's flags; blocks for buffers like a reading stage.
class NameSource : public StringDataProcessor {
 public:
  // An input depth of 8 gives a queue of 10, by the count-plus-two rule tested below.
  explicit NameSource(const std::string& base) : StringDataProcessor(base) { SetInputDepth(8); }
  using DataProcessor::Produce;

 protected:
  // Consume returns false once the queue is done or cancelled; a null buffer from the manager, as
  // after mgr->Cancel(), also ends the loop; the result 7 is what GetResult reports in the tree
  // test.
  int32_t MainLoop() override {
    std::string name;
    job_desc desc;
    while (Consume(name, desc)) {
      // A wake-up job carries no name, so it produces nothing.
      if ((desc.flags & JOB_FLAG_WAKEUP) != 0) continue;
      ByteDataBuffer* buf = m_bufmgr->GetBuffer();
      if (buf == nullptr) break;
      buf->m_size = static_cast<uint32_t>(name.size());
      std::copy(name.begin(), name.end(), buf->m_data);
      // Produce keeps the job's flags, so the last job's flag reaches the fed stages.
      Produce(buf, desc);
    }
    return 7;
  }
};

// Takes buffer jobs, remembers their text and hands them on.
class RecordingSink : public BufferDataProcessor {
 public:
  explicit RecordingSink(const std::string& base) : BufferDataProcessor(base) { SetInputDepth(4); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_seenMutex);
    return m_seen;
  }

 protected:
  // Each buffer is recorded and handed on with its descriptor; on cancel, the current buffer and
  // the queued ones go back to their manager so that AllReturned holds when the test ends.
  int32_t MainLoop() override {
    ByteDataBuffer* buf = nullptr;
    job_desc desc;
    while (Consume(buf, desc)) {
      if (m_cancelled.load()) {
        if (buf != nullptr) buf->Release();
        ReturnJobBuffers();
        break;
      }
      // A null buffer is a marker job with nothing to record or hand on.
      if (buf == nullptr) continue;
      {
        std::lock_guard<std::mutex> lock(m_seenMutex);
        // Guarded because Seen reads the list from the test thread while this loop runs on the
        // stage's thread.
        m_seen.emplace_back(reinterpret_cast<const char*>(buf->m_data), buf->m_size);
      }
      Produce(buf, desc);
    }
    // Returns any buffers still queued when the loop ends.
    ReturnJobBuffers();
    return 0;
  }

 private:
  std::mutex m_seenMutex;
  std::vector<std::string> m_seen;
};

TEST(DataProcessor, NamesCountPerBaseName) {
  // Each base name keeps its own count starting at 1; these base names appear nowhere else, so the
  // counts are known.
  NameSource a("namingbase"), b("namingbase"), c("namingbase"), other("otherbase");
  EXPECT_EQ(a.GetName(), "namingbase#1");
  EXPECT_EQ(b.GetName(), "namingbase#2");
  EXPECT_EQ(c.GetName(), "namingbase#3");
  EXPECT_EQ(other.GetName(), "otherbase#1");
}

TEST(DataProcessor, TreeShapeMisuse) {
  auto root = std::make_shared<NameSource>("shape");
  auto fed = std::make_shared<RecordingSink>("shape");
  root->Feed(fed);
  // Feeding the same stage twice is refused, naming both stages.
  ExpectInfraError([&] { root->Feed(fed); }, kUnit,
                   "Processor " + root->GetName() + " already feeding " + fed->GetName());

  // A stage fed by two stages fails when the second parent reaches it.
  auto p1 = std::make_shared<NameSource>("twoparents");
  auto p2 = std::make_shared<NameSource>("twoparents");
  auto shared = std::make_shared<RecordingSink>("twoparents");
  p1->Feed(shared);
  p2->Feed(shared);
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 16);
  p1->UseProduceBufferManager(mgr).UseOwnThread(true);
  p2->UseProduceBufferManager(mgr).UseOwnThread(true);
  // p1's Run gives the shared stage a depth, so p2's Run fails on reaching it, and a second Run of
  // p1 fails on p1's own depth.
  p1->Run();
  ExpectInfraError([&] { p2->Run(); }, kUnit,
                   "Processor " + shared->GetName() + " already has a depth, is there a loop in the pipeline?");
  ExpectInfraError([&] { p1->Run(); }, kUnit,
                   "Processor " + p1->GetName() + " already has a depth, is there a loop in the pipeline?");
  // Only a root, whose depth is 0, may be waited on; a fed stage has a depth and is refused.
  ExpectInfraError([&] { shared->WaitUntilFinished(); }, kUnit,
                   "m_depth == 0 -- Invalid call to WaitUntilFinished for processor " + shared->GetName());
  EXPECT_TRUE(shared->UsesOwnThread()) << "a fed stage always gets its own thread";
  // Fed stages end on their input's last job or on a cancel.
  p1->Cancel();
  // The cancel from p1 reaches shared, and waiting on p1 returns once it has taken effect.
  p1->WaitUntilFinished();
  EXPECT_EQ(shared->GetState(), DataProcessor::kCancelled);
}

TEST(DataProcessor, SetUpChecks) {
  NameSource s("setup");
  // A depth of 0 and an empty job list are both refused.
  ExpectInfraError([&] { s.SetInputDepth(0); }, kUnit, "maxinputs > 0 -- Invalid depth for processor input");
  ExpectInfraError([&] { s.SetInputJobs({}); }, kUnit, "jobs.size() > 0 -- Invalid depth for processor input");
  auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
  s.UseProduceBufferManager(mgr);
  ExpectInfraError([&] { s.UseProduceBufferManager(mgr); }, kUnit,
                   "m_bufmgr == nullptr -- Buffer manager already configured in processor " + s.GetName());
  s.RegisterProduceCallback([](ByteDataBuffer* b, const job_desc&) { b->Release(); });
  ExpectInfraError([&] { s.RegisterProduceCallback([](ByteDataBuffer* b, const job_desc&) { b->Release(); }); },
                   kUnit, "!m_produceCallback -- Produce callback already set");
  // Passing nullptr clears the callback, so a new one may then be set.
  s.RegisterProduceCallback(nullptr);  // clears
  s.RegisterProduceCallback([](ByteDataBuffer* b, const job_desc&) { b->Release(); });
  // A null buffer job fed from outside is refused.
  ExpectInfraError([&] { s.FeedJob(static_cast<ByteDataBuffer*>(nullptr), job_desc{}); }, kUnit,
                   "buf != nullptr -- ");
}

TEST(DataProcessor, InputDepthIsTheCountPlusTwo) {
  NameSource s("depth");
  // Depth 5 accepts 7 jobs and refuses the 8th.
  s.SetInputDepth(5);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(s.GetJobQueue()->Push("j", job_desc{}, false)) << i;
  EXPECT_FALSE(s.GetJobQueue()->Push("j", job_desc{}, false));

  NameSource t("depth");
  // Three jobs give a depth of 5: the three jobs plus two more pushes fit, and the last of the
  // three is flagged LAST.
  t.SetInputJobs({"a", "b", "c"});
  ASSERT_TRUE(t.GetJobQueue()->Push("d", job_desc{}, false));
  ASSERT_TRUE(t.GetJobQueue()->Push("e", job_desc{}, false));
  EXPECT_FALSE(t.GetJobQueue()->Push("f", job_desc{}, false)) << "depth 5: the three jobs and two more";
  std::string name;
  job_desc d;
  std::vector<uint32_t> flags;
  while (t.GetJobQueue()->Pop(name, d, false)) flags.push_back(d.flags);
  EXPECT_EQ(flags, (std::vector<uint32_t>{0, 0, JOB_FLAG_LAST}));
}

// Produce pushes a reference into each fed stage's queue before the callback, so the callback sees
// three references: one per fed stage and its own.
TEST(DataProcessor, ProduceGivesEachFedStageAReferenceBeforeTheCallback) {
  auto source = std::make_shared<NameSource>("produce");
  auto s1 = std::make_shared<RecordingSink>("produce");
  auto s2 = std::make_shared<RecordingSink>("produce");
  source->Feed(s1);
  source->Feed(s2);
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 8);
  int refsInCallback = 0;
  source->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
    refsInCallback = b->RefCount();
    b->Release();
  });
  ByteDataBuffer* buf = mgr->GetBuffer();
  source->Produce(buf, job_desc{});
  EXPECT_EQ(refsInCallback, 3);
  source->Produce(nullptr, job_desc{JOB_FLAG_LAST, 0, 0});  // nothing happens
  // After the callback released its reference, the two queued ones remain; the null LAST produce
  // added none.
  EXPECT_EQ(buf->RefCount(), 2);
  // Each fed stage still holds one queued buffer, which ReturnJobBuffers releases.
  EXPECT_EQ(s1->ReturnJobBuffers(), 1u);
  EXPECT_EQ(s2->ReturnJobBuffers(), 1u);
  EXPECT_TRUE(mgr->AllReturned());
}

TEST(DataProcessor, ATreeDeliversInOrderAndEveryBufferComesBack) {
  // The tree runs once with the root inline, where Run itself loops until the last job, and once
  // on the root's own thread.
  for (bool rootOwnThread : {false, true}) {
    auto mgr = GenericBufferManager::Create("bufmgr", 3, 16);
    std::vector<std::string> callbackSeen;
    {
      auto source = std::make_shared<NameSource>("tree");
      auto middle = std::make_shared<RecordingSink>("tree");
      auto leaf = std::make_shared<RecordingSink>("tree");
      source->Feed(middle)->Feed(leaf);
      source->UseProduceBufferManager(mgr).UseOwnThread(rootOwnThread);
      source->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
        callbackSeen.emplace_back(reinterpret_cast<const char*>(b->m_data), b->m_size);
        b->Release();
      });
      std::vector<std::string> names;
      for (int i = 0; i < 40; ++i) names.push_back("job" + std::to_string(i));
      // Jobs are fed from another thread while the root runs; the root's queue holds 10, so this
      // thread blocks until the root takes jobs.
      std::thread feeder([&] {
        for (size_t i = 0; i < names.size(); ++i) {
          source->FeedJob(names[i], job_desc{i + 1 == names.size() ? JOB_FLAG_LAST : 0u, 0, 0});
        }
      });
      source->Run();
      if (!rootOwnThread) {
        EXPECT_EQ(source->GetState(), DataProcessor::kFinished) << "inline Run has ended";
      }
      source->WaitUntilFinished();
      feeder.join();
      EXPECT_EQ(source->GetResult(), 7);
      // Depth counts the levels below the root: middle 1, leaf 2.
      EXPECT_EQ(middle->GetDepth(), 1);
      EXPECT_EQ(leaf->GetDepth(), 2);
      // Every stage and the callback saw all forty names in the order they were fed.
      EXPECT_EQ(callbackSeen, names);
      EXPECT_EQ(middle->Seen(), names);
      EXPECT_EQ(leaf->Seen(), names);
      for (auto* s : {static_cast<DataProcessor*>(source.get()), static_cast<DataProcessor*>(middle.get()),
                      static_cast<DataProcessor*>(leaf.get())}) {
        EXPECT_EQ(s->GetState(), DataProcessor::kFinished) << s->GetName();
      }
      // Cancelling a tree that has taken its last job changes nothing.
      source->Cancel();
      EXPECT_EQ(source->GetState(), DataProcessor::kFinished);
    }
    // Checked after the scope ends, once all three stages are gone.
    EXPECT_TRUE(mgr->AllReturned());
  }
}

TEST(DataProcessor, CancelEndsEveryStageAndEveryBufferComesBack) {
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 16);
  {
    auto source = std::make_shared<NameSource>("cancel");
    auto sink = std::make_shared<RecordingSink>("cancel");
    source->Feed(sink);
    source->UseProduceBufferManager(mgr).UseOwnThread(true);
    // Buffers that reach the callback stay held until the cancel, so the
    // source ends up waiting for a buffer and the sink's queue fills up.
    std::vector<ByteDataBuffer*> held;
    std::mutex heldMutex;
    source->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
      std::lock_guard<std::mutex> lock(heldMutex);
      held.push_back(b);
    });
    for (int i = 0; i < 6; ++i) source->FeedJob("j" + std::to_string(i), job_desc{});
    source->Run();
    while (mgr->NumFree() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    source->Cancel();
    mgr->Cancel();  // wakes the source waiting for a buffer
    source->WaitUntilFinished();
    EXPECT_EQ(sink->GetState(), DataProcessor::kCancelled);
    {
      std::lock_guard<std::mutex> lock(heldMutex);
      // The held buffers are released only after the stages have ended, so that the manager gets
      // them all back.
      for (ByteDataBuffer* b : held) b->Release();
    }
  }
  EXPECT_TRUE(mgr->AllReturned());
}

// A buffer stage that fails on the first buffer it is given.
class FailingSink : public BufferDataProcessor {
 public:
  explicit FailingSink(const std::string& base) : BufferDataProcessor(base) { SetInputDepth(4); }

 protected:
  int32_t MainLoop() override {
    ByteDataBuffer* buf = nullptr;
    job_desc desc;
    while (Consume(buf, desc)) {
      if (buf == nullptr) continue;
      const std::string text(reinterpret_cast<const char*>(buf->m_data), buf->m_size);
      // Released before throwing, so the buffer still goes back to its manager.
      buf->Release();
      throw std::runtime_error(GetName() + " failed on " + text);
    }
    return 0;
  }
};

// A name stage that fails on a job named "fail".
class FailingSource : public NameSource {
 public:
  explicit FailingSource(const std::string& base) : NameSource(base) {}

 protected:
  int32_t MainLoop() override {
    std::string name;
    job_desc desc;
    while (Consume(name, desc)) {
      // Any job not named "fail" is taken and dropped without producing.
      if (name == "fail") throw std::runtime_error(GetName() + " failed");
    }
    return 0;
  }
};

// Collects the message of each error reported to its callback; the mutex guards the list because
// stage threads call it.
struct ErrorsSeen {
  std::mutex mutex;
  std::vector<std::string> texts;
  DataProcessor::ErrorCallback Callback() {
    return [this](std::exception_ptr error) {
      std::lock_guard<std::mutex> lock(mutex);
      try {
        // Rethrown only to reach the exception's what() text.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        texts.emplace_back(e.what());
      }
    };
  }
};

std::string ErrorText(const std::exception_ptr& error) {
  // A null error, meaning none was recorded, gives "".
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The stage's consumer takes the last job (which makes the queue done) just
// as Cancel is about to cancel the queue: Cancel leaves the done queue alone
// instead of failing "!m_done".
TEST(DataProcessor, CancelMeetingTheLastJobBeingTakenLeavesTheQueueDone) {
  auto stage = std::make_shared<NameSource>("racing");
  stage->UseProduceBufferManager(GenericBufferManager::Create("racingbufs", 1, 16));
  stage->FeedJob("only", job_desc{JOB_FLAG_LAST, 0, 0});
  std::string taken;
  // The hook runs inside Cancel just before the queue would be cancelled; the consumer takes the
  // only job, which is LAST, and is joined so the queue is done before Cancel goes on.
  stage->SetBeforeQueueCancelHookForTesting([&] {
    std::thread consumer([&] {
      job_desc desc;
      EXPECT_TRUE(stage->GetJobQueue()->Pop(taken, desc, false));
    });
    consumer.join();
  });
  stage->Cancel();
  // The job was taken by the hook's consumer, not by a running stage.
  EXPECT_EQ(taken, "only");
  EXPECT_TRUE(stage->GetJobQueue()->IsDone());
  EXPECT_FALSE(stage->GetJobQueue()->IsCancelled());
  EXPECT_TRUE(stage->IsCancelled());
}

TEST(DataProcessor, AFatalErrorOfAStageReachesTheNearestCallbackOnce) {
  auto mgr = GenericBufferManager::Create("bufmgr", 4, 16);
  {
    // The root fails: its own callback takes the error, the stage it feeds
    // is cancelled, and the owner's wait returns.
    ErrorsSeen seen;
    auto source = std::make_shared<FailingSource>("fatal");
    auto sink = std::make_shared<RecordingSink>("fatal");
    source->Feed(sink);
    // The source uses its own manager, so mgr's check at the end covers only the second block.
    source->UseProduceBufferManager(GenericBufferManager::Create("bufmgr", 2, 16)).UseOwnThread(true);
    source->RegisterErrorCallback(seen.Callback());
    source->FeedJob("fail", job_desc{});
    source->Run();
    source->WaitUntilFinished();
    // The error reaches the callback once, and the same error is kept for GetError.
    EXPECT_EQ(seen.texts, std::vector<std::string>{source->GetName() + " failed"});
    EXPECT_EQ(ErrorText(source->GetError()), source->GetName() + " failed");
    EXPECT_EQ(source->GetState(), DataProcessor::kCancelled);
    EXPECT_EQ(sink->GetState(), DataProcessor::kCancelled);
  }
  {
    // Two fed stages fail: the root's callback takes the first error only;
    // the root goes on and finishes its input.
    ErrorsSeen seen;
    auto source = std::make_shared<NameSource>("fatal");
    auto left = std::make_shared<FailingSink>("fatal");
    auto right = std::make_shared<FailingSink>("fatal");
    source->Feed(left);
    source->Feed(right);
    source->UseProduceBufferManager(mgr).UseOwnThread(true);
    source->RegisterErrorCallback(seen.Callback());
    source->FeedJob("a", job_desc{});
    source->FeedJob("b", job_desc{JOB_FLAG_LAST, 0, 0});
    source->Run();
    source->WaitUntilFinished();
    ASSERT_EQ(seen.texts.size(), 1u);
    // Both fed stages fail on "a" and either may be first, so the stage name is matched by
    // pattern.
    EXPECT_THAT(seen.texts[0], testing::MatchesRegex("fatal#[0-9]+ failed on a"));
    EXPECT_EQ(ErrorText(source->GetError()), seen.texts[0]);
    // The error is kept at the root, not on the fed stage that threw it.
    EXPECT_EQ(left->GetError(), nullptr);
    EXPECT_EQ(left->GetState(), DataProcessor::kCancelled);
    EXPECT_EQ(right->GetState(), DataProcessor::kCancelled);
    // The root was not the one that failed, so it goes on to its last job and ends as finished.
    EXPECT_EQ(source->GetState(), DataProcessor::kFinished);
  }
  EXPECT_TRUE(mgr->AllReturned());
}

TEST(DataProcessor, AFatalErrorOfAnInlineRootReachesTheCallerOfRun) {
  ErrorsSeen seen;
  auto source = std::make_shared<FailingSource>("inline");
  source->RegisterErrorCallback(seen.Callback());
  source->FeedJob("fail", job_desc{});
  // An inline root runs on the caller's thread, so Run rethrows the error there and the callback
  // is never called.
  EXPECT_THROW(source->Run(), std::runtime_error);
  EXPECT_TRUE(seen.texts.empty());
}

TEST(DataProcessor, CapturesJobsAndOutputToFiles) {
  runfold_test::TempDir dir;
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 16);
  {
    auto source = std::make_shared<NameSource>("capture");
    source->UseProduceBufferManager(mgr);
    // One file gets each job name followed by a newline, the other gets the produced bytes in
    // order; there are no fed stages or callback.
    source->SaveJobsToFile(dir.file("jobs.txt")).SaveOutputToFile(dir.file("out.bin"));
    source->FeedJob("alpha", job_desc{});
    source->FeedJob("beta", job_desc{JOB_FLAG_LAST, 0, 0});
    source->Run();
    source->WaitUntilFinished();
  }
  // The files are read after the stage is gone.
  EXPECT_EQ(runfold_test::ReadFile(dir.file("jobs.txt")), "alpha\nbeta\n");
  EXPECT_EQ(runfold_test::ReadFile(dir.file("out.bin")), "alphabeta");
  EXPECT_TRUE(mgr->AllReturned());
}

// ---- Writing stage ----

class CollectingWriter : public BufferWriteProcessor {
 public:
  // Depth 16 gives a queue of 18, room for every job the cases below queue, so no WriteBuffer call
  // blocks.
  CollectingWriter() : BufferWriteProcessor("collect") { SetInputDepth(16); }

  struct Job {
    std::string bytes;
    bool hasBuffer;
    uint32_t flags;
  };
  // Takes every queued job (the stage does not run in these tests).
  std::vector<Job> Drain() {
    std::vector<Job> jobs;
    ByteDataBuffer* buf = nullptr;
    job_desc d;
    // Non-waiting pops stop at an empty queue, and the loop stops after the LAST job.
    while (m_jobqueue->Pop(buf, d, false)) {
      jobs.push_back(Job{buf ? std::string(reinterpret_cast<const char*>(buf->m_data), buf->m_size) : "",
                         buf != nullptr, d.flags});
      if (buf != nullptr) buf->Release();
      if ((d.flags & JOB_FLAG_LAST) != 0) break;
    }
    return jobs;
  }

 protected:
  int32_t MainLoop() override { return 0; }
};

TEST(BufferWriteProcessor, CutsBytesIntoBuffersAndAlwaysEndsWithAMarker) {
  struct Call {
    const char* bytes;  // null = no data
    bool end;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<CollectingWriter::Job> jobs;
  };
  // Buffers hold 8 bytes; full buffers are queued at once and a partial one waits for more data or
  // the end, where it carries LAST; if nothing is pending at the end, a bufferless LAST marker is
  // queued instead. Example: 20 bytes make 8 + 8 + 4, and the 4-byte buffer is flagged.
  const Case cases[] = {
      {"partial_then_end_call",
       {{"ABCDEFGHIJKLMNOPQRST", false}, {nullptr, true}},
       {{"ABCDEFGH", true, 0}, {"IJKLMNOP", true, 0}, {"QRST", true, JOB_FLAG_LAST}}},
      {"exact_with_end", {{"ABCDEFGHIJKLMNOP", true}}, {{"ABCDEFGH", true, 0}, {"IJKLMNOP", true, JOB_FLAG_LAST}}},
      {"nothing_then_end", {{nullptr, true}}, {{"", false, JOB_FLAG_LAST}}},
      {"boundary_then_end_call",
       {{"ABCDEFGH", false}, {nullptr, true}},
       {{"ABCDEFGH", true, 0}, {"", false, JOB_FLAG_LAST}}},
      {"boundary_then_empty_data_with_end",
       {{"ABCDEFGH", false}, {"", true}},
       {{"ABCDEFGH", true, 0}, {"", false, JOB_FLAG_LAST}}},
      {"partial_with_end", {{"ABCDEFGHIJ", true}}, {{"ABCDEFGH", true, 0}, {"IJ", true, JOB_FLAG_LAST}}},
  };
  for (const Case& c : cases) {
    auto mgr = GenericBufferManager::Create("bufmgr", 4, 8);
    {
      CollectingWriter w;
      w.UseProduceBufferManager(mgr);
      for (const Call& call : c.calls) {
        // A null pointer is written with length 0.
        const size_t n = call.bytes ? std::strlen(call.bytes) : 0;
        EXPECT_TRUE(w.WriteBuffer(call.bytes, n, call.end)) << c.name;
      }
      const auto jobs = w.Drain();
      ASSERT_EQ(jobs.size(), c.jobs.size()) << c.name;
      for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].bytes, c.jobs[i].bytes) << c.name << " job " << i;
        EXPECT_EQ(jobs[i].hasBuffer, c.jobs[i].hasBuffer) << c.name << " job " << i;
        EXPECT_EQ(jobs[i].flags, c.jobs[i].flags) << c.name << " job " << i;
      }
    }
    EXPECT_TRUE(mgr->AllReturned()) << c.name;
  }
}

TEST(BufferWriteProcessor, NeedsAManagerAndStopsOnceItIsCancelled) {
  CollectingWriter bare;
  // Without a buffer manager, WriteBuffer fails at its check.
  ExpectInfraError([&] { (void)bare.WriteBuffer("x", 1, false); }, kUnit,
                   "m_bufmgr -- BufferWriteProcessor requires a valid buffer manager");
  auto mgr = GenericBufferManager::Create("bufmgr", 4, 8);
  {
    CollectingWriter w;
    w.UseProduceBufferManager(mgr);
    // The first 8 bytes are queued as one buffer; "IJ" is kept in a partial buffer.
    EXPECT_TRUE(w.WriteBuffer("ABCDEFGHIJ", 10, false));
    mgr->Cancel();
    // The first 6 bytes fill the partial buffer to "IJKLMNOP", which is queued; the rest needs a
    // new buffer, which the cancelled manager refuses.
    EXPECT_FALSE(w.WriteBuffer("KLMNOPQRSTUVWXYZ", 16, false)) << "the next buffer is refused";
    EXPECT_FALSE(w.WriteBuffer("Z", 1, true));
    const auto jobs = w.Drain();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].bytes, "ABCDEFGH");
    EXPECT_EQ(jobs[1].bytes, "IJKLMNOP");
  }
  EXPECT_TRUE(mgr->AllReturned()) << "the partial buffer held by the writer goes back";
}

TEST(BufferWriteProcessor, ConcurrentWritersFeedARunningStageWithoutLoss) {
  // Three writers send 50 chunks of 1000 bytes each, 150000 bytes in all, through 3 buffers of 64
  // bytes, so they wait on buffers and on the sink.
  auto mgr = GenericBufferManager::Create("bufmgr", 3, 64);
  std::atomic<uint64_t> consumed{0};
  {
    auto sink = std::make_shared<NullWriteProcessor>("nullsink");
    sink->UseProduceBufferManager(mgr).UseOwnThread(true);
    sink->RegisterProduceCallback([&](ByteDataBuffer* b, const job_desc&) {
      consumed += b->m_size;
      b->Release();
    });
    CaptureStdout();
    sink->Run();
    std::vector<std::thread> writers;
    const std::string chunk(1000, 'x');
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(sink->WriteBuffer(chunk.data(), chunk.size(), false));
      });
    }
    for (auto& t : writers) t.join();
    // A null write with end set queues the final marker, after which the stage prints its summary
    // and finishes.
    EXPECT_TRUE(sink->WriteBuffer(nullptr, 0, true));
    sink->WaitUntilFinished();
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("NULL stream OK, sent 150000B in "));
  }
  EXPECT_EQ(consumed.load(), 150000u);
  EXPECT_TRUE(mgr->AllReturned());
}

TEST(NullWriteProcessor, DotsPerBufferThenTheSummary) {
  // The first run writes 20 bytes into 8-byte buffers, 8 + 8 + 4, hence three dots; the
  // marker-only run produces no buffer and no dot.
  for (bool markerOnly : {false, true}) {
    auto mgr = GenericBufferManager::Create("bufmgr", 4, 8);
    {
      NullWriteProcessor sink("null");
      sink.UseProduceBufferManager(mgr).UseOwnThread(true);
      CaptureStdout();
      sink.Run();
      if (!markerOnly) {
        ASSERT_TRUE(sink.WriteBuffer("0123456789ABCDEFGHIJ", 20, true));
      } else {
        ASSERT_TRUE(sink.WriteBuffer(nullptr, 0, true));
      }
      sink.WaitUntilFinished();
      const std::string out = GetCapturedStdout();
      if (markerOnly) {
        EXPECT_THAT(out, testing::MatchesRegex("NULL stream OK, sent 0B in [0-9.e-]+s -> [0-9.]+MB/s\n"));
      } else {
        EXPECT_THAT(out, testing::MatchesRegex("\\.\\.\\.NULL stream OK, sent 20B in [0-9.e-]+s -> [0-9.]+MB/s\n"));
      }
    }
    EXPECT_TRUE(mgr->AllReturned());
  }
}

TEST(BufferDataProcessor, ReturnJobBuffersReleasesQueuedBuffersAndSkipsMarkers) {
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 8);
  RecordingSink sink("drain");
  // Both buffers are taken from the manager and queued, followed by a bufferless LAST marker.
  ASSERT_TRUE(sink.GetJobQueue()->Push(mgr->GetBuffer(), job_desc{}, false));
  ASSERT_TRUE(sink.GetJobQueue()->Push(mgr->GetBuffer(), job_desc{}, false));
  ASSERT_TRUE(sink.GetJobQueue()->Push(nullptr, job_desc{JOB_FLAG_LAST, 0, 0}, false));
  sink.GetJobQueue()->Cancel();
  // The count covers the two real buffers; the marker has no buffer to return.
  EXPECT_EQ(sink.ReturnJobBuffers(), 2u);
  EXPECT_FALSE(sink.GetJobQueue()->InUse());
  EXPECT_TRUE(mgr->AllReturned());
}

}  // namespace
}  // namespace infra
