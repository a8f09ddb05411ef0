#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gzip_members.h"
#include "support/quiet_system_log.h"
#include "support/random_bytes.h"
#include "support/test_support.h"
#include "vardex_api/file_io/testing/aio_fault_injection.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/multifile_compress_and_write_gz.h"
#include "vardex_api/run_exit.h"

namespace {

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// Direct output through the shared write services whose completions report
// a full disk: the writer's error names the file, its folder and the reason
// (a full disk is no fault of the program: it ends the run, no assertion),
// every file is closed, and the writer serves the next set of files.
TEST(MultifileCompressAndWriteGzFaults, FailingWriteEngineGivesTheIoError) {
  file_io_testing::ScopedOutputMode native(1);
  (void)file_io_testing::TestRunLogPath();
  runfold_test::TempDir dir;
  MultifileCompressAndWrite_gz w(true, 2, 0, 4096, 2147483647, 10);
  std::vector<int> h;
  ASSERT_EQ(w.addfiles({dir.file("a.fastq.gz"), dir.file("b.fastq.gz")}, h, 0), 0);
  std::string error;
  {
    file_io_testing::ScopedAioFaults faults;
    faults.native.errorCode = ENOSPC;
    faults.native.errorResults = 1000000;
    const std::string chunk = runfold_test::RandomBytes(3 << 20, 4);
    try {
      for (int i = 0; i < 8; ++i) w.put(h[i % 2], reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    } catch (const RunExit&) {
      // put raises the stored error once a write has failed
    }
    try {
      w.all_open_files_finished();
    } catch (const RunExit& e) {
      error = e.what();
    }
  }
  EXPECT_TRUE(error == "Could not write output file 'a.fastq.gz' in folder '" + dir.path() +
                           "': No space left on device" ||
              error == "Could not write output file 'b.fastq.gz' in folder '" + dir.path() +
                           "': No space left on device")
      << error;
  ASSERT_EQ(w.addfiles({dir.file("c.fastq.gz")}, h, -1), 0);
  const std::string text = "@r1\nACGT\n+\nFFFF\n";
  w.put(h[0], reinterpret_cast<const uint8_t*>(text.data()), text.size());
  w.all_open_files_finished();
  EXPECT_EQ(gzip_test::SplitMembers(runfold_test::ReadFile(dir.file("c.fastq.gz"))).Joined(), text);
}

}  // namespace
