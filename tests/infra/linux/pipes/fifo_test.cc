/*
 * Exercises WriteFifo, the writer side of a named pipe, against reader threads that come late,
 * come early, never come or leave mid-write. With create set, MakeWriteFifo makes a mode-0600 pipe
 * and defers opening it until the first Write. That Write waits for a reader up to one time limit,
 * printing progress, and after a broken pipe it retries within a second budget.
 * SetTimeLimitsForTesting changes both limits for the whole process, so FifoTest's TearDown puts
 * back 10000 ms each. The FileUtils tests go through "fifo:/" URIs and check that the pipe is gone
 * afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/linux/infra_fifo.h"
#include "infra/storage/file_utils.h"
#include "infra/util/vardex_exception.h"
#include "support/expect_infra_error.h"
#include "support/random_bytes.h"
#include "support/test_support.h"

namespace {

using infra::FileUtils;
using infra::WriteFifo;
using runfold_test::CaptureInfraError;
using runfold_test::RandomBytes;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;
using testing::MatchesRegex;

// Text every thrown InfraError must carry to show where it came from.
const char kSource[] = "infra_fifo";

bool IsFifo(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Reads a pipe to its end on a thread of its own: waits for the pipe to
// appear, opens it (after `delay`) and collects everything until the writer
// closes it.
class PipeReader {
 public:
  // The thread polls with lstat until a real pipe exists, so opening never creates a regular file
  // by mistake. The open blocks until a writer opens too, and reading stops at end of file, when
  // the writer closes.
  explicit PipeReader(const std::string& path, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : m_thread([this, path, delay] {
          while (!IsFifo(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(delay);
          const int fd = open(path.c_str(), O_RDONLY);
          if (fd < 0) return;
          char buffer[65536];
          ssize_t n;
          while ((n = read(fd, buffer, sizeof(buffer))) > 0) m_data.append(buffer, static_cast<size_t>(n));
          close(fd);
        }) {}
  // Joining here avoids std::terminate when an assertion returns early before Join is reached.
  ~PipeReader() {
    if (m_thread.joinable()) m_thread.join();
  }
  const std::string& Join() {
    m_thread.join();
    return m_data;
  }

 private:
  // m_data is declared before m_thread, so it already exists when the thread starts appending to
  // it.
  std::string m_data;
  std::thread m_thread;
};

class FifoTest : public testing::Test {
 protected:
  // 10000 ms for both limits is what the first test's "will wait up to 10s" message relies on.
  void TearDown() override { WriteFifo::SetTimeLimitsForTesting(10000, 10000); }
  TempDir m_dir;
};

TEST_F(FifoTest, WaitsForALateReader) {
  const std::string path = m_dir.file("p");
  std::string error;
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(path, true, error);
  ASSERT_TRUE(fifo);
  // With create set, the pipe is not opened yet, so fd() stays -1 until the first Write.
  EXPECT_EQ(fifo->fd(), -1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // At 300000 bytes, the write needs a reader draining the pipe. The 1200 ms delay is long enough
  // for the one-second "waiting (1s)" progress line to appear first.
  const std::string data = RandomBytes(300000, 1);
  PipeReader reader(path, std::chrono::milliseconds(1200));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fifo->Write(data.data(), data.size(), error));
  const std::string out = testing::internal::GetCapturedStdout();
  fifo.reset();
  EXPECT_EQ(reader.Join(), data);
  EXPECT_THAT(out, MatchesRegex("FIFO " + path + ": no reader, will wait up to 10s\n" + "FIFO " + path +
                                ": no reader, waiting \\(1s\\)\n" + "FIFO " + path +
                                ": now has a reader, waited [0-9]+ms\n"));
  // Destroying a writer that created the pipe also removes it.
  EXPECT_FALSE(boost::filesystem::exists(path));
}

TEST_F(FifoTest, ReaderAlreadyWaiting) {
  const std::string path = m_dir.file("p");
  std::string error;
  ASSERT_TRUE(infra::Fifo::Create(path, error));
  // Opening the read end non-blocking first lets the writer open at once, without creating
  // anything.
  const int readFd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readFd, 0);
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(path, false, error);
  ASSERT_TRUE(fifo);
  EXPECT_GE(fifo->fd(), 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fifo->Write("hello", 5, error));
  // A zero-length write succeeds and prints nothing.
  EXPECT_TRUE(fifo->Write("", 0, error));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  char buffer[16] = {};
  EXPECT_EQ(read(readFd, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer), "hello");

  std::string stats;
  fifo->GetWriteStats(stats);
  EXPECT_THAT(stats, MatchesRegex("FIFO " + path +
                                  " write\\(\\) stats: 5B in [0-9]+\\.[0-9][0-9]ms = [0-9a-z.]+B/s \\(ok=[0-9.]+%, "
                                  "epipe/no reader=0\\.0%, eagain=0\\.0%, other=0\\.0%\\)"));
  EXPECT_TRUE(fifo->Close(error));
  // Closing a second time still reports success.
  EXPECT_TRUE(fifo->Close(error));
  close(readFd);
}

TEST_F(FifoTest, NoReaderGivesUp) {
  // Gives a 1000 ms wait for a reader, which shows as "up to 1s".
  WriteFifo::SetTimeLimitsForTesting(1000, 10000);
  const std::string path = m_dir.file("p");
  std::string error;
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(path, true, error);
  ASSERT_TRUE(fifo);
  std::string out;
  // The giving-up error is printed as an "INFRA error:" line as well as thrown.
  const std::string what = CaptureInfraError([&] { (void)fifo->Write("x", 1, error); }, &out);
  EXPECT_THAT(what, testing::EndsWith(" -- FIFO " + path + " has no reader, giving up"));
  EXPECT_THAT(what, testing::HasSubstr(kSource));
  EXPECT_EQ(out, "FIFO " + path + ": no reader, will wait up to 1s\nFIFO " + path + ": no reader, waiting (1s)\n" +
                     "INFRA error: " + what + "\n");
}

TEST_F(FifoTest, PipeRemovedBeforeTheFirstWrite) {
  const std::string path = m_dir.file("p");
  std::string error;
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(path, true, error);
  ASSERT_TRUE(fifo);
  // Since opening waits for the first Write, removing the pipe now makes that open fail with
  // ENOENT.
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::string out;
  const std::string what = CaptureInfraError([&] { (void)fifo->Write("x", 1, error); }, &out);
  EXPECT_THAT(what, testing::EndsWith(" -- Can't open FIFO " + path + ": No such file or directory"));
  EXPECT_EQ(out, "INFRA error: " + what + "\n");
}

TEST_F(FifoTest, ReaderGoingAwayIsAnErrorNotASignal) {
  // Gives a 200 ms retry budget after the reader leaves, which shows as "after 0.2...s".
  WriteFifo::SetTimeLimitsForTesting(10000, 200);
  const std::string path = m_dir.file("p");
  std::string error;
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(path, true, error);
  ASSERT_TRUE(fifo);
  // Reads at most 1000 bytes and closes, so the 4 MiB write below is bound to hit a broken pipe.
  std::thread reader([&] {
    const int fd = open(path.c_str(), O_RDONLY);
    char buffer[1000];
    (void)read(fd, buffer, sizeof(buffer));
    close(fd);
  });
  const std::string data(4 << 20, 'x');
  std::string out;
  const std::string what = CaptureInfraError([&] { (void)fifo->Write(data.data(), data.size(), error); }, &out);
  reader.join();
  // The budget counts the 1 ms naps after the reader left, plus any 10 us naps
  // for a full pipe just before.
  EXPECT_THAT(what, MatchesRegex(".* -- Giving up writing to FIFO " + path + " after 0\\.2[0-9]*s\\."));
  EXPECT_THAT(out, testing::HasSubstr("WARNING: write to FIFO " + path + " failed (no reader), retrying\n"));
  EXPECT_EQ(error, "Broken pipe");
  // Neither the process-wide action nor this thread's mask were left changed.
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

TEST_F(FifoTest, NeverReplacesWhatIsNotAPipe) {
  const std::string path = m_dir.file("regular");
  WriteFile(path, "precious");
  // Neither create mode may touch a regular file at the path.
  for (bool create : {true, false}) {
    std::string error;
    EXPECT_FALSE(WriteFifo::MakeWriteFifo(path, create, error));
    EXPECT_EQ(error, "'" + path + "' exists and is not a named pipe");
  }
  EXPECT_EQ(ReadFile(path), "precious");

  // A stale pipe is replaced by a fresh one.
  const std::string stale = m_dir.file("stale");
  std::string error;
  ASSERT_TRUE(infra::Fifo::Create(stale, error));
  // The temporary writer is destroyed at the end of this statement, taking its fresh pipe with it.
  EXPECT_TRUE(WriteFifo::MakeWriteFifo(stale, true, error));
  EXPECT_FALSE(boost::filesystem::exists(stale));

  EXPECT_FALSE(WriteFifo::MakeWriteFifo(m_dir.file("no/dir/p"), true, error));
  EXPECT_EQ(error, "No such file or directory");
  // Deleting a path that does not exist counts as success.
  EXPECT_TRUE(infra::Fifo::Delete(m_dir.file("missing"), error));
}

TEST_F(FifoTest, FileOperationsRoundTrip) {
  // The size is one byte past a multiple of 8192, so the data does not end on a multiple of 8192.
  const std::string data = RandomBytes(8192 * 40 + 1, 5);
  const std::string fifoPath = m_dir.file("fifo.out");
  const std::string uri = "fifo:/" + fifoPath;
  // 5 is the host type FileUtils assigns to fifo: URIs.
  ASSERT_EQ(FileUtils::GetHostType(uri), 5);
  {
    // Each operation removes its pipe when it ends, so every block needs its own reader waiting
    // for a fresh one.
    PipeReader reader(fifoPath);
    EXPECT_TRUE(FileUtils::CreateFileWithContents(uri, data.data(), data.size()));
    EXPECT_EQ(reader.Join(), data);
  }
  const std::string source = m_dir.file("in");
  WriteFile(source, data);
  {
    PipeReader reader(fifoPath);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(FileUtils::FileCopy(source, uri));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reader.Join(), data);
  }
  {
    PipeReader reader(fifoPath);
    EXPECT_TRUE(FileUtils::CreateFileWithContents(uri, "", 0));
    EXPECT_EQ(reader.Join(), "");
  }
  EXPECT_FALSE(boost::filesystem::exists(fifoPath));
}

TEST_F(FifoTest, FileOperationFailures) {
  const std::string path = m_dir.file("regular");
  WriteFile(path, "precious");
  const std::string uri = "fifo:/" + path;
  bool result = true;
  testing::internal::CaptureStdout();
  result = FileUtils::CreateFileWithContents(uri, "x", 1);
  // Creating contents only warns, while copying below prints an ERROR line. Both return false.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Create file to FIFO " + uri + " failed with error: '" +
                                                        path + "' exists and is not a named pipe\n");
  EXPECT_FALSE(result);

  const std::string source = m_dir.file("in");
  WriteFile(source, "abc");
  const std::string noDir = "fifo:/" + m_dir.file("none/p");
  testing::internal::CaptureStdout();
  result = FileUtils::FileCopy(source, noDir);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Create FIFO " + noDir + " failed with error: No such file or directory\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadFile(path), "precious");

  // Gives a 300 ms reader wait, so the lonely pipe fails quickly with a thrown InfraException.
  WriteFifo::SetTimeLimitsForTesting(300, 10000);
  const std::string lonely = m_dir.file("lonely");
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)FileUtils::CreateFileWithContents("fifo:/" + lonely, "x", 1), infra::InfraException);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::EndsWith(" -- FIFO " + lonely + " has no reader, giving up\n"));
  // The pipe went away with its writer.
  EXPECT_FALSE(boost::filesystem::exists(lonely));
}

TEST_F(FifoTest, ExistenceOfAPipeDoesNotWait) {
  const std::string path = m_dir.file("p");
  std::string error;
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(path, true, error);
  ASSERT_TRUE(fifo);
  // No reader is attached, so this returning at all shows the check does not open the pipe for
  // writing.
  EXPECT_TRUE(FileUtils::FileExists("fifo:/" + path));
  EXPECT_TRUE(FileUtils::FileExists(path));
}

TEST(FifoStatsTest, NoRecordedTime) {
  // Built directly on fd -1 with no writes, the stats must print zeros rather than divide by a
  // zero time.
  WriteFifo fifo(-1, "/nonexistent/p");
  std::string stats;
  fifo.GetWriteStats(stats);
  EXPECT_EQ(stats,
            "FIFO /nonexistent/p write() stats: 0B in 0.00ms = 0.00B/s (ok=0.0%, epipe/no reader=0.0%, "
            "eagain=0.0%, other=0.0%)");
}

}  // namespace
