// Ends of the process that a stage's destructor causes for usage errors.
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/data_buffer.h"

namespace infra {
namespace {

class Idle : public BufferDataProcessor {
 public:
  Idle() : BufferDataProcessor("idle") {}

 protected:
  int32_t MainLoop() override { return 0; }
};

TEST(DataProcessorDeathTest, ABufferNotReturnedWithinFourSecondsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the message goes to standard output
        auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
        ByteDataBuffer* kept = mgr->GetBuffer();
        (void)kept;
        auto stage = std::make_unique<Idle>();
        stage->UseProduceBufferManager(mgr);
        const std::string name = stage->GetName();
        stage.reset();
      },
      "Processor idle#[0-9]+ failed to release BufferManager \\(4000ms timeout\\)");
}

TEST(DataProcessorDeathTest, ABufferReturnedWhileTheDestructorWaitsIsFine) {
  auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
  ByteDataBuffer* kept = mgr->GetBuffer();
  auto stage = std::make_unique<Idle>();
  stage->UseProduceBufferManager(mgr);
  std::thread late([kept] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kept->Release();
  });
  stage.reset();  // sleeps between looks until the buffer is back
  late.join();
  EXPECT_TRUE(mgr->AllReturned());
}

TEST(DataProcessorDeathTest, AThreadNotJoinedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        auto stage = std::make_unique<Idle>();
        stage->UseOwnThread(true);
        stage->Run();
        stage->GetJobQueue()->Done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stage.reset();
      },
      "has not joined its thread");
}

// Without an error callback anywhere up the tree, a stage's fatal error
// leaves its thread and ends the process.
class Throwing : public StringDataProcessor {
 public:
  Throwing() : StringDataProcessor("throwing") { SetInputDepth(1); }

 protected:
  int32_t MainLoop() override { throw std::runtime_error("stage gave up"); }
};

TEST(DataProcessorDeathTest, AFatalErrorWithoutACallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto stage = std::make_shared<Throwing>();
        stage->UseOwnThread(true);
        stage->Run();
        stage->WaitUntilFinished();
      },
      "stage gave up");
}

}  // namespace
}  // namespace infra
