#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/storage/file_utils.h"
#include "support/expect_infra_error.h"
#include "support/random_bytes.h"
#include "support/test_support.h"

namespace {

using infra::FileUtils;
using runfold_test::ExpectInfraError;
using runfold_test::RandomBytes;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

const char kSource[] = "infra_filesystem_utils";

std::string CaptureOut(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(FileDispatchTest, LocationsNoBackendServesRaise) {
  const std::string notServed = "' is not recognized, not supported or invalid";
  const struct {
    std::function<void()> call;
    std::string tail;
  } cases[] = {
      {[] { (void)FileUtils::FileExists("ftp://x/y", 0); },
       "Can't check file existence because path 'ftp://x/y' is not recognized"},
      {[] { (void)FileUtils::FileExists("/tmp", 7); },
       "Can't check file existence because path '/tmp' is not recognized"},
      {[] {
         std::string s;
         (void)FileUtils::LoadFileInMemory("fifo://tmp/p", s);
       },
       "Can't load data from file because path 'fifo://tmp/p" + notServed},
      {[] {
         std::string s;
         (void)FileUtils::LoadFileInMemory("file:///x", s);
       },
       "Can't load data from file because path 'file:///x" + notServed},
      {[] { (void)FileUtils::CreateFileWithContents("http://h/f", "x", 1); },
       "Can't create file because path 'http://h/f' is not recognized"},
      {[] { (void)FileUtils::CreateFileWithContents("https://h/f", "x", 1); },
       "Can't create file because path 'https://h/f' is not recognized"},
      {[] { (void)FileUtils::FileCopy("fifo://tmp/p", "/tmp/x"); },
       "can't copy file because path 'fifo://tmp/p" + notServed},
      {[] { (void)FileUtils::FileCopy("ftp://h/f", "/tmp/x"); },
       "can't copy file because path 'ftp://h/f" + notServed},
  };
  for (const auto& c : cases) ExpectInfraError(c.call, kSource, c.tail);
}

TEST(FileDispatchTest, AnswersWithoutRaising) {
  // Azure existence is not asked of the service.
  EXPECT_TRUE(FileUtils::FileExists("https://acct.blob.core.windows.net/c/b", 0));
  EXPECT_TRUE(FileUtils::FileExists("any text", 6));

  testing::internal::CaptureStderr();
  EXPECT_EQ(FileUtils::FileSize("ftp://x", 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: can't retrieve file size because path 'ftp://x' is not recognized\n");

  bool result = true;
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::DirectoryExists("https://h/d"); }),
            "WARNING: Can't check directory existence on URI 'https://h/d'\n");
  EXPECT_FALSE(result);
  // Signature values never reach the output.
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::DirectoryExists("https://h/d?Signature=abc&sig=de"); }),
            "WARNING: Can't check directory existence on URI 'https://h/d?Signature=XXX&sig=XX'\n");
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::FileCopy("/etc/hostname", "ftp://h/x?sig=de"); }),
            "ERROR: copy file to ftp://h/x?sig=XX not supported\n");
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::DirectoryExists("ftp://h/d"); }),
            "WARNING: failed existence check for ftp://h/d: format not recognized\n");
  EXPECT_FALSE(result);

  TempDir dir;
  WriteFile(dir.file("src"), "abc");
  for (const char* destination : {"https://h/x", "http://h/x", "ftp://h/x"}) {
    EXPECT_EQ(CaptureOut([&] { result = FileUtils::FileCopy(dir.file("src"), destination); }),
              std::string("ERROR: copy file to ") + destination + " not supported\n");
    EXPECT_FALSE(result);
  }
}

TEST(FileDispatchTest, NamedPipeLocationsWithoutAccess) {
  TempDir dir;
  const std::string uri = "fifo:/" + dir.file("nothing-here");
  EXPECT_EQ(FileUtils::FileSize(uri), 0u);
  EXPECT_TRUE(FileUtils::FileHasContent(uri));
  EXPECT_FALSE(FileUtils::FileExists(uri));
  EXPECT_TRUE(FileUtils::DirectoryExists("fifo://tmp"));
  EXPECT_TRUE(FileUtils::DirectoryExists("fifo:/" + dir.path()));
  EXPECT_FALSE(FileUtils::DirectoryExists(uri));
}

class LocalFileTest : public testing::Test {
 protected:
  TempDir m_dir;
};

TEST_F(LocalFileTest, CopiesAreByteIdentical) {
  const size_t sizes[] = {0, 1, 8191, 8192, 8193, 8192 * 2, 8192 * 3 + 1};
  for (size_t size : sizes) {
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    const std::string source = m_dir.file("src" + std::to_string(size));
    const std::string destination = m_dir.file("dst" + std::to_string(size));
    WriteFile(source, content);
    // An existing, longer destination is truncated.
    WriteFile(destination, std::string(size + 100, 'z'));
    ASSERT_TRUE(FileUtils::FileCopy(source, destination)) << size;
    EXPECT_EQ(ReadFile(destination), content) << size;
    EXPECT_EQ(FileUtils::FileSize(destination), size);
  }
}

TEST_F(LocalFileTest, CopyFailures) {
  const std::string source = m_dir.file("src");
  WriteFile(source, RandomBytes(20000, 7));
  bool result = true;

  const std::string missing = m_dir.file("missing");
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::FileCopy(missing, m_dir.file("d")); }),
            "Unable to open local file " + missing + ": No such file or directory\n");
  EXPECT_FALSE(result);

  const std::string noDir = m_dir.file("no/such/dir");
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::FileCopy(source, noDir); }),
            "Unable to create local file " + noDir + ": No such file or directory\n");
  EXPECT_FALSE(result);

  EXPECT_EQ(CaptureOut([&] { result = FileUtils::FileCopy(source, "/dev/full"); }),
            "ERROR: write to destination file failed: No space left on device\n");
  EXPECT_FALSE(result);

  // A read error of the source is a failed copy, not a short one.
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::FileCopy(m_dir.path(), m_dir.file("d")); }),
            "ERROR: read from source file " + m_dir.path() + " failed: Is a directory\n");
  EXPECT_FALSE(result);
}

TEST_F(LocalFileTest, CopyOntoItselfKeepsTheFile) {
  const std::string source = m_dir.file("src");
  const std::string content = RandomBytes(9000, 3);
  WriteFile(source, content);
  EXPECT_TRUE(FileUtils::FileCopy(source, source));
  EXPECT_TRUE(FileUtils::FileCopy(source, m_dir.path() + "/./src"));
  EXPECT_EQ(ReadFile(source), content);
}

TEST_F(LocalFileTest, CopyToRemoteLocationOnlyWhenRemote) {
  const std::string source = m_dir.file("src");
  WriteFile(source, "abc");
  const std::string destination = m_dir.file("dst");
  EXPECT_TRUE(FileUtils::CopyToRemoteLocationIfNecessary(source, destination));
  EXPECT_FALSE(FileUtils::FileExists(destination));
}

TEST_F(LocalFileTest, ExistenceAndSize) {
  const std::string file = m_dir.file("f");
  const std::string empty = m_dir.file("empty");
  WriteFile(file, "12345");
  WriteFile(empty, "");
  EXPECT_TRUE(FileUtils::FileExists(file));
  EXPECT_TRUE(FileUtils::FileExists("localhost://" + file));
  EXPECT_TRUE(FileUtils::FileExists(m_dir.path()));  // a readable directory counts
  EXPECT_FALSE(FileUtils::FileExists(m_dir.file("missing")));
  EXPECT_EQ(FileUtils::FileSize(file), 5u);
  EXPECT_EQ(FileUtils::FileSize(m_dir.file("missing")), 0u);
  EXPECT_EQ(FileUtils::FileSize(m_dir.path()), 0u);
  EXPECT_TRUE(FileUtils::FileHasContent(file));
  EXPECT_FALSE(FileUtils::FileHasContent(empty));

  // A local path that is a named pipe is neither waited on nor sized.
  const std::string pipe = m_dir.file("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(FileUtils::FileExists(pipe));
  EXPECT_EQ(FileUtils::FileSize(pipe), 0u);
}

TEST_F(LocalFileTest, LoadAndCreate) {
  const std::string content = RandomBytes(100000, 11);
  const std::string file = m_dir.file("f");
  ASSERT_TRUE(FileUtils::CreateFileWithContents(file, content.data(), content.size()));
  std::string loaded = "stale";
  ASSERT_TRUE(FileUtils::LoadFileInMemory(file, loaded));
  EXPECT_EQ(loaded, content);
  ASSERT_TRUE(FileUtils::CreateFileWithContents("localhost://" + file, "", 0));
  ASSERT_TRUE(FileUtils::LoadFileInMemory("localhost://" + file, loaded));
  EXPECT_EQ(loaded, "");

  bool result = true;
  const std::string missing = m_dir.file("missing");
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::LoadFileInMemory(missing, loaded); }),
            "Local file " + missing + " doesn't exist\n");
  EXPECT_FALSE(result);

  const std::string noDir = m_dir.file("no/dir/f");
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::CreateFileWithContentsLocal(noDir, "x", 1); }),
            "Unable to create local file " + noDir + ": No such file or directory\n");
  EXPECT_FALSE(result);

  // Small writes sit in the stream's buffer until close: a full device must
  // still be reported.
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::CreateFileWithContents("/dev/full", "abc", 3); }),
            "Unable to write to local file /dev/full: No space left on device\n");
  EXPECT_FALSE(result);
}

TEST_F(LocalFileTest, CreateFileLocalStream) {
  std::ofstream out = FileUtils::CreateFileLocal(m_dir.file("s"));
  ASSERT_TRUE(out.is_open());
  out << "hello";
  out.close();
  EXPECT_EQ(ReadFile(m_dir.file("s")), "hello");

  std::ofstream bad;
  EXPECT_EQ(CaptureOut([&] { bad = FileUtils::CreateFileLocal(m_dir.file("x/y")); }),
            "Unable to create local file " + m_dir.file("x/y") + ": No such file or directory\n");
  EXPECT_FALSE(bad.is_open());
}

TEST_F(LocalFileTest, Directories) {
  WriteFile(m_dir.file("f"), "x");
  EXPECT_TRUE(FileUtils::DirectoryExists(m_dir.path()));
  EXPECT_FALSE(FileUtils::DirectoryExists(m_dir.file("f")));
  EXPECT_FALSE(FileUtils::DirectoryExists(m_dir.file("missing")));

  const std::string sub = m_dir.file("sub");
  EXPECT_TRUE(FileUtils::CreateDirectoryLocal(sub));
  EXPECT_TRUE(FileUtils::DirectoryExistsLocal(sub));
  EXPECT_TRUE(FileUtils::CreateDirectoryLocal(sub));
  EXPECT_THROW((void)FileUtils::CreateDirectoryLocal(m_dir.file("a/b")), boost::filesystem::filesystem_error);
}

TEST_F(LocalFileTest, DirectoriesMadeByManyAtOnceAreMadeForEveryone) {
  // Two conversions started together into one fresh folder both make it;
  // the one whose mkdir comes second must not take that for a failure.
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  std::atomic<int> refused{0};
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = m_dir.file("race" + std::to_string(round));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        if (!FileUtils::CreateDirectoryLocal(dir)) refused.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(refused.load(), 0);
}

TEST_F(LocalFileTest, AbsoluteAndCanonicalForms) {
  const std::string cwd = boost::filesystem::current_path().string();
  EXPECT_EQ(FileUtils::AbsolutePath("rel/./x"), cwd + "/rel/./x");
  EXPECT_EQ(FileUtils::AbsolutePath("/abs/../x"), "/abs/../x");
  EXPECT_EQ(FileUtils::AbsolutePath("s3://b/k"), "s3://b/k");

  WriteFile(m_dir.file("real"), "x");
  ASSERT_EQ(symlink(m_dir.file("real").c_str(), m_dir.file("link").c_str()), 0);
  const std::string canonicalDir = boost::filesystem::canonical(m_dir.path()).string();
  std::string directory;
  std::string name;
  FileUtils::Decompose(m_dir.path() + "/./link", directory, name);
  EXPECT_EQ(directory, canonicalDir);
  EXPECT_EQ(name, "real");
  EXPECT_THROW(FileUtils::Decompose(m_dir.file("missing"), directory, name), boost::filesystem::filesystem_error);
}

TEST(VolumeInfoTest, RefusedPaths) {
  std::string fs;
  std::string type;
  uint64_t used = 0;
  uint64_t total = 0;
  bool result = true;
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::GetVolumeInfo("s3://b/k", fs, type, used, total); }),
            "Error retrieving volume info for s3://b/k: path is not a local file\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::GetVolumeInfo("/tmp/a b", fs, type, used, total); }),
            "Error retrieving volume info for /tmp/a b: path contains spaces\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::GetVolumeInfo("/tmp/a\tb", fs, type, used, total); }),
            "Error retrieving volume info for /tmp/a\tb: path contains spaces\n");
  EXPECT_FALSE(result);

  TempDir dir;
  const std::string missing = dir.file("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(CaptureOut([&] { result = FileUtils::GetVolumeInfo(missing, fs, type, used, total); }),
            "Error retrieving volume info for " + missing + ": output not recognized\n");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result);
}

TEST(VolumeInfoTest, MatchesTheFileSystem) {
  TempDir dir;
  std::string fs;
  std::string type;
  uint64_t used = 0;
  uint64_t total = 0;
  ASSERT_TRUE(FileUtils::GetVolumeInfo(dir.path(), fs, type, used, total));
  EXPECT_FALSE(fs.empty());
  EXPECT_FALSE(type.empty());
  struct statvfs sv;
  ASSERT_EQ(statvfs(dir.path().c_str(), &sv), 0);
  const double kb = static_cast<double>(sv.f_frsize) / 1024;
  const double expectedTotal = static_cast<double>(sv.f_blocks - sv.f_bfree + sv.f_bavail) * kb;
  // Other processes write to the same volume meanwhile: allow 1% drift.
  EXPECT_NEAR(static_cast<double>(total), expectedTotal, expectedTotal * 0.01 + 1024);
  EXPECT_LE(used, total);
}

// The path goes to the tool as one argument: shell syntax in it runs nothing.
TEST(VolumeInfoTest, PathIsNeverShellText) {
  TempDir dir;
  const std::string marker = dir.file("marker");
  std::string fs;
  std::string type;
  uint64_t used = 0;
  uint64_t total = 0;
  for (const std::string& path : {dir.path() + "/x;touch " + marker, dir.path() + "/x;touch${IFS}" + marker, dir.path() + "/$(touch${IFS}" + marker + ")",
                                  dir.path() + "/`touch${IFS}" + marker + "`", std::string("-h")}) {
    testing::internal::CaptureStderr();
    bool result = true;
    CaptureOut([&] { result = FileUtils::GetVolumeInfo(path, fs, type, used, total); });
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result) << path;
    EXPECT_FALSE(boost::filesystem::exists(marker)) << path;
  }
  // Such characters in a real path are just characters.
  const std::string odd = dir.file("a;touch${IFS}x");
  boost::filesystem::create_directory(odd);
  EXPECT_TRUE(FileUtils::GetVolumeInfo(odd, fs, type, used, total));
}

}  // namespace
