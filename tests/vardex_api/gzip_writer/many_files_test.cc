/*
 * Runs MultifileCompressAndWrite_gz with 10001 output files to check the setup used above 10000
 * files: four queues and 1024-byte buffers, except for one large file that gets 4 MiB buffers. The
 * open-file limit is raised if the hard limit allows it, and the test is skipped otherwise. The
 * native output switch is turned on for the run and restored afterwards.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include "support/quiet_system_log.h"
#include "vardex_api/file_io/vardex_options.h"
#include "vardex_api/multifile_compress_and_write_gz.h"
#include "writer_test_util.h"

namespace {

using namespace writer_test;

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

TEST(MultifileCompressAndWriteGz, MoreThanTenThousandFilesUseSmallBuffersOnSingleThreadQueues) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The soft limit is raised to the hard limit only when the hard limit reaches 11000.
  if (lim.rlim_cur < 11000 && lim.rlim_max >= 11000) {
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  if (lim.rlim_cur < 11000) GTEST_SKIP() << "needs 11000 open files";
  // Shared write services instead of one write thread per file.
  const int before = VardexOptions::linuxnative_asio_output.exchange(1);
  {
    runfold_test::TempDir dir;
    constexpr int kFiles = 10001;
    MultifileCompressAndWrite_gz w(true, 3, 0, 2 * kFiles, kMaxInt, kFiles);
    ASSERT_EQ(w.numQueues(), 4);
    Expectation e = Paths(dir, kFiles, "s");
    std::vector<int> h;
    ASSERT_EQ(w.addfiles(e.paths, h, 7), 0);  // file 7 is the large one
    PutFromThreads(w, h, e, 4, 3, 900);
    std::mt19937 rng(5);
    // 40 records of 250000 bytes, about 10 MB, go to file 7 and are added to its expected content.
    for (int i = 0; i < 40; ++i) {  // the large file gets 4 MiB buffers
      const std::string r = Record(rng, 250000);
      e.content[7] += r;
      w.put(h[7], reinterpret_cast<const uint8_t*>(r.data()), r.size());
    }
    w.all_open_files_finished();
    // 1024 matches the table's uncompressed size for 10001 files, and file 7 expects 4194304.
    std::vector<uint64_t> sizes(kFiles, 1024);
    sizes[7] = 4194304;
    ExpectFiles(e, sizes, true);
  }
  // Restored after the block, so the writer has been destroyed while the switch was still 1.
  VardexOptions::linuxnative_asio_output.store(before);
}

}  // namespace
