// The engine threads register with the watchdog under their names while
// they run, and leave it when they end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "infra/debug/watchdog.h"
#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"

namespace {

using file_io_testing::RandomBytes;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// Lines of the watchdog's thread table that name a registered thread.
size_t RegisteredAs(const std::string& name) {
  std::ostringstream os;
  WatchDog::Instance().DumpHangInfo(os);
  size_t n = 0;
  std::istringstream lines(os.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" YES ") != std::string::npos && line.find(name) != std::string::npos) ++n;
  }
  return n;
}

// Threads register as they start: look until the count is reached (or a
// generous while has passed).
size_t EventuallyRegisteredAs(const std::string& name, size_t want) {
  for (int i = 0; i < 5000 && RegisteredAs(name) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return RegisteredAs(name);
}

TEST(AsyncIoWatchdog, EngineThreadsRegisterUnderTheirNames) {
  WatchDog::Config config;
  config.activeTimeout = 600;
  config.idleTimeout = 600;
  config.monitors = {"THREADS"};
  config.maxWatchDogIds = 64;
  WatchDog::Instance().Configure(config);
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(1 << 20, 1));
  auto pool = std::make_unique<BufferPool>(2, 4096);
  {
    auto reader = std::make_unique<AsyncIo>(pool.get(), false, false);
    reader->OpenFile(dir.file("in"), FileScanner::READ);
    reader->RunRead();
    u8* held = nullptr;
    bool last = false;
    ASSERT_EQ(reader->Read(&held, last, 0), 4096);  // the read-ahead thread stays, waiting for buffers
    auto writer = std::make_unique<AsyncIo>(pool.get(), false, false);
    const int fd = writer->OpenFile(dir.file("out"), FileScanner::WRITE);
    writer->RunWrite();
    EXPECT_EQ(EventuallyRegisteredAs("_AsyncIoThreadRead", 1), 1u);
    EXPECT_EQ(EventuallyRegisteredAs("_AsyncIoThreadWrite", 1), 1u);
    writer->CloseFile(fd, nullptr);
    writer.reset();
    EXPECT_EQ(RegisteredAs("_AsyncIoThreadWrite"), 0u);
    reader->ReplaceBuffer(held);
  }
  EXPECT_EQ(RegisteredAs("_AsyncIoThreadRead"), 0u);
  WatchDog::Instance().Reset();
}

}  // namespace
