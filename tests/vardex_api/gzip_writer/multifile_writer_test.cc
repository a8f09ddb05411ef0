/*
 * Checks the gzip writer that serves several output files at once: it adds sets of files, puts
 * bytes into them from one or more threads, then finishes the set and reads every file back. The
 * first constructor argument chooses gzip members or raw bytes. The remaining arguments fix how
 * many queues, threads and buffers the writer has and how large the buffers are, and the layout
 * test reads these back through accessors. `addfiles` returns the first handle of the set it adds.
 * `all_open_files_finished` must run before the writer is destroyed, and after it the handle
 * numbers start again from zero.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gzip_members.h"
#include "writer_test_util.h"
#include "support/assertion_matcher.h"
#include "support/quiet_system_log.h"
#include "support/random_bytes.h"
#include "support/test_support.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/multifile_compress_and_write_gz.h"
#include "vardex_api/run_exit.h"

namespace {

// Registers the quiet-log environment during static initialisation, so it is in place before any
// test in this binary runs.
testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

using namespace writer_test;

// The single-file set uses one producer putting 400 records, and the 100-file set uses six
// producers putting 25 records per file, with records of up to 20000 bytes each.
TEST(MultifileCompressAndWriteGz, ManyThreadsIntoOneAndAHundredFiles) {
  runfold_test::TempDir dir;
  // U = 4096 gives 256 KiB buffers, so every file gets several members.
  MultifileCompressAndWrite_gz w(true, 4, 0, 4096, kMaxInt, 100);
  ASSERT_EQ(w.numQueues(), 1);
  ASSERT_EQ(w.uncompressedBufferSize(0), 262144u);
  for (int files : {1, 100}) {
    Expectation e = Paths(dir, files, "set" + std::to_string(files) + "_");
    std::vector<int> handles;
    // Both sets get handle 0 first, because finishing the previous set restarts the numbering.
    ASSERT_EQ(w.addfiles(e.paths, handles, 0), 0);
    PutFromThreads(w, handles, e, files == 1 ? 1 : 6, files == 1 ? 400 : 25, 20000);
    w.all_open_files_finished();
    // ExpectFiles requires every member except the last to hold exactly 262144 uncompressed bytes,
    // and it runs the gzip check on the first three files only.
    ExpectFiles(e, std::vector<uint64_t>(static_cast<size_t>(files), 262144), true);
  }
}

TEST(MultifileCompressAndWriteGz, HandlesContinueAcrossSetsAndRestartAfterFinish) {
  runfold_test::TempDir dir;
  MultifileCompressAndWrite_gz w(true, 2, 0, 4096, kMaxInt, 10);
  Expectation e = Paths(dir, 5, "f");
  std::vector<int> h1, h2;
  EXPECT_EQ(w.addfiles({e.paths[0], e.paths[1]}, h1, 5), 0);
  // Handles continue across sets until the writer is finished, so the second set starts at 2
  // whatever the third argument is.
  EXPECT_EQ(w.addfiles({e.paths[2], e.paths[3], e.paths[4]}, h2, 1), 2);
  EXPECT_EQ(h1, (std::vector<int>{0, 1}));
  EXPECT_EQ(h2, (std::vector<int>{2, 3, 4}));
  const std::string big = runfold_test::RandomBytes(600000, 3);  // incompressible, spans three buffers
  for (int h : {0, 2, 3}) {
    w.put(h, reinterpret_cast<const uint8_t*>(big.data()), big.size());
    e.content[static_cast<size_t>(h)] = big;
  }
  // Files 0, 2 and 3 each hold 600000 bytes, which is three members, since 2 × 262144 = 524288 <
  // 600000.
  w.all_open_files_finished();
  // Files 1 and 4 received nothing: one 20-byte member each.
  ExpectFiles(e, std::vector<uint64_t>(5, 262144), true);
  std::vector<int> h3;
  // After the finish, handle numbering starts at 0 again.
  EXPECT_EQ(w.addfiles({dir.file("again.gz")}, h3, -1), 0);
  w.all_open_files_finished();
  // A file that received no bytes is one empty member of 20 bytes.
  EXPECT_EQ(runfold_test::ReadFile(dir.file("again.gz")).size(), 20u);
}

TEST(MultifileCompressAndWriteGz, UncompressedOutputWritesTheBytesAsTheyAre) {
  runfold_test::TempDir dir;
  // The first argument false makes the writer store bytes uncompressed, so each file must equal
  // its content byte for byte.
  MultifileCompressAndWrite_gz w(false, 0, 0, 4096, kMaxInt, 10);
  Expectation e = Paths(dir, 3, "plain");
  std::vector<int> h;
  ASSERT_EQ(w.addfiles(e.paths, h, 0), 0);
  PutFromThreads(w, h, e, 3, 60, 30000);
  w.all_open_files_finished();
  for (size_t f = 0; f < 3; ++f) EXPECT_EQ(runfold_test::ReadFile(e.paths[f]), e.content[f]);
}

// Each row sets the constructor arguments and the expected queue count, the buffer sizes and the
// threads per queue. For example, the fifth row (M = 10001) expects 5 queues of 4194304 and 1024
// bytes with 2 threads on queue 0.
TEST(MultifileCompressAndWriteGz, LayoutAndBufferSizesFollowTheFileAndBufferCounts) {
  struct Case {
    int K, hw, U, M;
    int queues;
    uint64_t size0, size1;
    int threads0;
  };
  const std::vector<Case> cases = {
      {4, 0, 4096, 10000, 1, 262144, 0, 4},   {4, 0, 100, 10, 1, 4194304, 0, 4},
      {4, 0, 2048, 10, 1, 524288, 0, 4},      {4, 1, 4096, 10, 1, 1048576, 0, 4},
      {4, 0, 100, 10001, 5, 4194304, 1024, 2}, {1, 0, 100, 20000, 2, 4194304, 1024, 1},
  };
  for (const Case& c : cases) {
    MultifileCompressAndWrite_gz w(true, c.K, c.hw, c.U, kMaxInt, c.M);
    EXPECT_EQ(w.numQueues(), c.queues) << c.M;
    EXPECT_EQ(w.uncompressedBufferSize(0), c.size0) << c.U;
    EXPECT_EQ(w.threadsOfQueue(0), c.threads0);
    // Example: U = 100 with 5 queues expects 104 uncompressed buffers.
    EXPECT_EQ(w.uncompressedBufferCount(0), static_cast<uint32_t>(c.U + c.queues - 1));
    if (c.queues > 1) {
      EXPECT_EQ(w.uncompressedBufferSize(1), c.size1);
      EXPECT_EQ(w.threadsOfQueue(1), 1);
    }
    // Compressed buffers hold any member of a full buffer.
    EXPECT_GT(w.compressedBufferSize(0), c.size0);
  }
}

// Every write to `/dev/full` fails with ENOSPC, while `ok.gz` receives the 1000-byte pieces. The
// loop stops at the first RunExit from put. The finish must then report the same stored error,
// naming file 'full' and folder '/dev'.
TEST(MultifileCompressAndWriteGz, FullDiskGivesTheIoErrorAndOtherFilesComplete) {
  runfold_test::TempDir dir;
  MultifileCompressAndWrite_gz w(true, 3, 0, 4096, kMaxInt, 10);
  std::vector<int> h;
  ASSERT_EQ(w.addfiles({"/dev/full", dir.file("ok.gz")}, h, -1), 0);
  const std::string chunk = runfold_test::RandomBytes(1 << 20, 9);
  std::string okContent;
  std::string firstError;
  for (int i = 0; i < 40 && firstError.empty(); ++i) {
    try {
      w.put(h[0], reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
      w.put(h[1], reinterpret_cast<const uint8_t*>(chunk.data()), 1000);
      // okContent grows only after both puts have returned, so it holds exactly what `ok.gz` was
      // given.
      okContent.append(chunk, 0, 1000);
    } catch (const RunExit& e) {
      firstError = e.what();
    }
  }
  std::string finishError;
  try {
    w.all_open_files_finished();
  } catch (const RunExit& e) {
    finishError = e.what();
  }
  EXPECT_EQ(finishError, "Could not write output file 'full' in folder '/dev': No space left on device");
  if (!firstError.empty()) {
    EXPECT_EQ(firstError, finishError);
  }
  EXPECT_EQ(gzip_test::SplitMembers(runfold_test::ReadFile(dir.file("ok.gz"))).Joined(), okContent);
  // The writer is usable again.
  ASSERT_EQ(w.addfiles({dir.file("after.gz")}, h, -1), 0);
  w.all_open_files_finished();
}

TEST(MultifileCompressAndWriteGz, UnopenableFileFailsAddfilesAndLeavesTheWriterAsItWas) {
  runfold_test::TempDir dir;
  MultifileCompressAndWrite_gz w(true, 1, 0, 4096, kMaxInt, 10);
  std::vector<int> h;
  ASSERT_EQ(w.addfiles({dir.file("a.gz")}, h, -1), 0);
  // A path in a folder that does not exist makes addfiles throw an Assertion, and `b.gz` from the
  // same call is not added either.
  EXPECT_THROW((void)w.addfiles({dir.file("b.gz"), dir.file("no/such/dir/c.gz")}, h, -1), Assertion);
  std::vector<int> h2;
  // The handle 1 shows that only `a.gz` is still open.
  EXPECT_EQ(w.addfiles({dir.file("d.gz")}, h2, -1), 1);
  w.all_open_files_finished();
}

TEST(MultifileCompressAndWriteGz, HandlesOutOfRangeAreAssertions) {
  runfold_test::TempDir dir;
  MultifileCompressAndWrite_gz w(true, 1, 0, 4096, kMaxInt, 10);
  std::vector<int> h;
  ASSERT_EQ(w.addfiles({dir.file("a.gz")}, h, -1), 0);
  const uint8_t byte = 'x';
  // Only handle 0 exists, so handle 1 fails the range check, and the message text must match the
  // assertion as quoted.
  ExpectAssertion([&] { w.put(1, &byte, 1); }, "-- fileIndex < (int)perFileInfo.size() -- ");
  uint8_t* none = nullptr;
  ExpectAssertion([&] { w.PutFilledBuffer(3, 0, none, none, false); },
                  "-- fileHandle >= 0 and fileHandle < (int)perFileInfo.size() -- ");
  w.all_open_files_finished();
}

// Destroying the writer while a file is still open ends the process with the check that
// perFileInfo is empty. The parentheses are escaped because EXPECT_DEATH treats the text as a
// regular expression.
TEST(MultifileCompressAndWriteGzDeathTest, DestroyingWithOpenFilesEndsTheProcess) {
  runfold_test::TempDir dir;
  EXPECT_DEATH(
      {
        MultifileCompressAndWrite_gz w(true, 1, 0, 4096, kMaxInt, 10);
        std::vector<int> h;
        (void)w.addfiles({dir.file("a.gz")}, h, -1);
      },
      "perFileInfo.empty\\(\\)");
}

}  // namespace
