// Downloads into files and streams, and directory transfers, against s3rver:
// a failed part retried alone, the retry of an aborted download, targets that
// cannot be written, the mapping of keys to local paths (no key leaves the
// folder), and a folder tree uploaded and downloaded again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "support/web/web_servers.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

namespace fs = std::filesystem;
using Aws::Transfer::TransferHandle;
using Aws::Transfer::TransferManager;
using Aws::Transfer::TransferStatus;

class FileAndDirectoryTest : public TransferTest {
 protected:
  // Waits until `count` transfers were started through the initiated
  // callback, then until each has finished.
  // Waits (at most 20 s) until the recorder holds count errors.
  void WaitForErrors(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_recorder.ErrorCount() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::shared_ptr<TransferHandle>> WaitForInitiated(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::shared_ptr<TransferHandle>> handles;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_recorder.mutex);
        if (m_recorder.initiated.size() >= count || std::chrono::steady_clock::now() > deadline) {
          handles = m_recorder.initiated;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& h : handles) h->WaitUntilFinished();
    return handles;
  }

  runfold_test::TempDir m_dir;
};

TEST_F(FileAndDirectoryTest, FailedPartIsRetriedAloneIntoTheSameFile) {
  const std::string key = Key("ten");
  const std::string data = Pattern(10);
  Put(key, data);
  auto manager = Manager(4, 8);
  const std::string target = m_dir.file("ten");
  m_executor.Hold();
  auto handle = manager->DownloadFile(kBucket, key, target);
  handle->InjectFault(2, 1);
  m_executor.Open();
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_TRUE(handle->IsMultipart());
  const std::string partial = runfold_test::ReadFile(target);
  ASSERT_EQ(partial.size(), 10u);
  EXPECT_EQ(partial.substr(0, 4), data.substr(0, 4));
  EXPECT_EQ(partial.substr(8), data.substr(8));

  auto retried = manager->RetryDownload(handle);
  EXPECT_EQ(retried, handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
  EXPECT_EQ(runfold_test::ReadFile(target), data);
  EXPECT_EQ(handle->GetBytesTransferred(), 10u);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
  ExpectAssertion([&] { (void)manager->RetryDownload(handle); }, "status != TransferStatus::COMPLETED -- ");
}

TEST_F(FileAndDirectoryTest, RetryOfAnAbortedDownloadStartsANewOne) {
  const std::string key = Key("again");
  const std::string data = Pattern(6);
  Put(key, data);
  auto manager = Manager(4, 8);
  const std::string target = m_dir.file("again");
  auto fn = [target]() -> std::iostream* {
    return new std::fstream(target, std::ios_base::out | std::ios_base::in | std::ios_base::binary |
                                        std::ios_base::trunc);
  };
  auto aborted = std::make_shared<TransferHandle>(kBucket, key, fn, target);
  aborted->UpdateStatus(TransferStatus::CANCELED);
  aborted->UpdateStatus(TransferStatus::ABORTED);
  auto fresh = manager->RetryDownload(aborted);
  EXPECT_NE(fresh, aborted);
  EXPECT_EQ(fresh->GetKey(), key);
  EXPECT_EQ(fresh->GetTargetFilePath(), target);
  fresh->WaitUntilFinished();
  ASSERT_EQ(fresh->GetStatus(), TransferStatus::COMPLETED);
  EXPECT_EQ(runfold_test::ReadFile(target), data);
}

TEST_F(FileAndDirectoryTest, ATargetThatCannotBeWrittenFailsTheDownload) {
  for (size_t size : {3u, 10u}) {  // one GET, or ranged parts
    SCOPED_TRACE(size);
    const std::string key = Key(std::to_string(size));
    Put(key, Pattern(size));
    auto manager = Manager(4, 8);
    auto handle = manager->DownloadFile(kBucket, key, m_dir.file("no/such/folder/file"));
    handle->WaitUntilFinished();
    EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
    EXPECT_EQ(handle->GetLastError().exceptionName, "WriteFailed");
    EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
  }
}

TEST_F(FileAndDirectoryTest, KeysMapToPathsBelowTheFolderOnly) {
  auto manager = Manager(4, 4);
  struct Case {
    std::string prefix, key, path;  // empty path: refused
  };
  const Case cases[] = {
      {"data/", "data/run1/file.txt", "/tmp/out/run1/file.txt"},
      {"data/", "data/run1/", "/tmp/out/run1"},
      {"data", "data/run1/file.txt", "/tmp/out/run1/file.txt"},
      {"", "a/b/c", "/tmp/out/a/b/c"},
      {"data/", "data/../../etc/passwd", ""},
      {"data/", "data/run1/../../x", ""},
      {"data/", "data/./x", ""},
      {"data/", "data/a//b", ""},
      {"", "/etc/passwd", ""},
      {"data/", "data/", ""},
      {"data/", "data/..", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager->DetermineFilePath("/tmp/out", c.prefix, c.key), c.path) << c.prefix << " " << c.key;
  }
}

TEST_F(FileAndDirectoryTest, TreeUploadedAndDownloadedAgainIsIdentical) {
  const std::string src = m_dir.file("src");
  const std::map<std::string, std::string> files = {
      {"a.txt", Pattern(10)},         {"empty.txt", ""},
      {"sub/b.bin", Pattern(1000)},   {"sub/deeper/c.txt", Pattern(9, 3)},
      {"sub/deeper/empty", ""},
  };
  for (const auto& f : files) {
    fs::create_directories(fs::path(src + "/" + f.first).parent_path());
    runfold_test::WriteFile(src + "/" + f.first, f.second);
  }
  fs::create_directories(src + "/emptydir");
  const std::string prefix = Key("tree");

  auto manager = Manager(4, 16);
  manager->UploadDirectory(src, kBucket, prefix, {{"batch", "1"}});
  auto uploads = WaitForInitiated(files.size());
  ASSERT_EQ(uploads.size(), files.size());
  std::set<std::string> keys;
  for (const auto& h : uploads) {
    EXPECT_EQ(h->GetStatus(), TransferStatus::COMPLETED) << h->GetKey() << ": " << h->GetLastError().message;
    EXPECT_EQ(h->GetContentType(), "binary/octet-stream");
    keys.insert(h->GetKey());
  }
  for (const auto& f : files) EXPECT_EQ(keys.count(prefix + "/" + f.first), 1u) << f.first;
  // A folder marker: a folder, and no second listing of what lies below it.
  Put(prefix + "/markerdir/", "");
  Put(prefix + "/markerdir/in.txt", Pattern(7));
  {
    std::lock_guard<std::mutex> lock(m_recorder.mutex);
    m_recorder.initiated.clear();
  }

  const std::string out = m_dir.file("out");
  manager->DownloadToDirectory(out, kBucket, prefix);
  auto downloads = WaitForInitiated(files.size() + 1);
  // A second listing below the marker would come after the first one's
  // downloads; give it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(m_recorder.mutex);
    downloads = m_recorder.initiated;
  }
  for (const auto& h : downloads) h->WaitUntilFinished();
  EXPECT_EQ(downloads.size(), files.size() + 1) << "each key downloaded once";
  for (const auto& h : downloads) EXPECT_EQ(h->GetStatus(), TransferStatus::COMPLETED) << h->GetKey();
  for (const auto& f : files) {
    ASSERT_TRUE(fs::is_regular_file(out + "/" + f.first)) << f.first;
    EXPECT_EQ(runfold_test::ReadFile(out + "/" + f.first), f.second) << f.first;
  }
  EXPECT_TRUE(fs::is_directory(out + "/markerdir"));
  EXPECT_EQ(runfold_test::ReadFile(out + "/markerdir/in.txt"), Pattern(7));
  EXPECT_EQ(m_recorder.ErrorCount(), 0u);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(FileAndDirectoryTest, DirectoryUploadKeysAndEmptyFolders) {
  GatedExecutor one(1);
  auto config = Config(4, 8);
  config.transferExecutor = &one;
  auto manager = TransferManager::Create(config);
  const auto walkDone = [&] {
    std::promise<void> done;
    ASSERT_TRUE(one.Submit([&] { done.set_value(); }));
    done.get_future().wait();
  };

  const std::string empty = m_dir.file("empty");
  fs::create_directories(empty + "/only/folders");
  manager->UploadDirectory(empty, kBucket, Key("none"), {});
  walkDone();
  EXPECT_TRUE(m_recorder.initiated.empty()) << "no file, no upload, no callback";

  const std::string tree = m_dir.file("tree");
  fs::create_directories(tree + "/a/b");
  runfold_test::WriteFile(tree + "/a/b/c", "abc");
  manager->UploadDirectory(tree, kBucket, "", {});
  walkDone();
  auto handles = WaitForInitiated(1);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->GetKey(), "/a/b/c") << "an empty prefix leaves a key that begins with /";

  Aws::Transfer::TransferManagerConfiguration noCallback = Config(4, 8);
  noCallback.transferInitiatedCallback = nullptr;
  auto bare = TransferManager::Create(noCallback);
  ExpectAssertion([&] { bare->UploadDirectory(tree, kBucket, "p", {}); }, "m_transferConfig.transferInitiatedCallback -- ");
  ExpectAssertion([&] { bare->DownloadToDirectory(tree, kBucket, "p"); },
                  "m_transferConfig.transferInitiatedCallback -- ");
}

TEST_F(FileAndDirectoryTest, NothingIsWrittenThroughALinkInTheFolder) {
  // A folder of the target (and a file) replaced by links pointing outside:
  // the keys below them are refused, the rest downloaded, and nothing lands
  // where the links point.
  const std::string prefix = Key("links");
  Put(prefix + "/ok.txt", Pattern(5));
  Put(prefix + "/sub/in.txt", Pattern(6));
  Put(prefix + "/file.txt", Pattern(7));
  const std::string out = m_dir.file("out");
  const std::string elsewhere = m_dir.file("elsewhere");
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, out + "/sub");
  fs::create_symlink(elsewhere + "/file.txt", out + "/file.txt");

  auto manager = Manager(4, 16);
  manager->DownloadToDirectory(out, kBucket, prefix);
  auto downloads = WaitForInitiated(1);
  WaitForErrors(2);
  for (const auto& h : downloads) h->WaitUntilFinished();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(runfold_test::ReadFile(out + "/ok.txt"), Pattern(5));
  std::set<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(m_recorder.mutex);
    for (const auto& e : m_recorder.errors) messages.insert(e.message);
  }
  EXPECT_EQ(messages, (std::set<std::string>{
                          "Key " + prefix + "/file.txt would be written through the symbolic link " + out +
                              "/file.txt: skipped",
                          "Key " + prefix + "/sub/in.txt would be written through the symbolic link " + out +
                              "/sub: skipped"}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(FileAndDirectoryTest, WhatIsPlantedAfterTheListingIsNeverWrittenThrough) {
  // The listing's check by path has passed when links to a file and a folder
  // outside, and a FIFO, take the targets' places before the downloads run:
  // each of those downloads fails, in one request or in parts, nothing lands
  // outside and nothing hangs; the file with nothing planted is written, for
  // its owner only.
  const std::string prefix = Key("planted");
  const std::string out = m_dir.file("out");
  const std::string elsewhere = m_dir.file("elsewhere");
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  const std::string victim = elsewhere + "/victim";
  runfold_test::WriteFile(victim, "precious");
  // Parts larger than a pipe's buffer: a download into a FIFO nobody reads
  // blocks for ever once it has filled it.
  constexpr size_t kPartSize = 128 * 1024;
  constexpr size_t kSmall = 100 * 1024;         // one request
  constexpr size_t kLarge = 2 * kPartSize + 5;  // three parts
  struct Case {
    std::string name;  // below the prefix and the folder
    size_t size;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"ok.txt", kLarge, nullptr},
      {"small-link", kSmall, [&] { fs::create_symlink(victim, out + "/small-link"); }},
      {"large-link", kLarge, [&] { fs::create_symlink(victim, out + "/large-link"); }},
      {"sub/in.txt", kSmall,
       [&] {
         fs::remove_all(out + "/sub");
         fs::create_directory_symlink(elsewhere, out + "/sub");
       }},
      {"small-fifo", kSmall, [&] { ASSERT_EQ(::mkfifo((out + "/small-fifo").c_str(), 0600), 0); }},
      {"large-fifo", kLarge, [&] { ASSERT_EQ(::mkfifo((out + "/large-fifo").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) Put(prefix + "/" + c.name, Pattern(c.size));

  auto manager = Manager(kPartSize, 4 * kPartSize);
  m_executor.Hold();
  manager->DownloadToDirectory(out, kBucket, prefix);
  std::vector<std::shared_ptr<TransferHandle>> downloads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (downloads.size() < std::size(cases) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(m_recorder.mutex);
    downloads = m_recorder.initiated;
  }
  ASSERT_EQ(downloads.size(), std::size(cases));
  for (const Case& c : cases) {
    if (c.plant) c.plant();
  }
  m_executor.Open();
  std::vector<std::future<void>> finished;
  for (const auto& h : downloads)
    finished.push_back(std::async(std::launch::async, [h] { h->WaitUntilFinished(); }));
  // A download stuck on a FIFO is let go by a reader, so that the test
  // fails instead of hanging.
  const auto allFinished = [&](std::chrono::steady_clock::time_point until) {
    for (auto& f : finished) {
      if (f.wait_until(until) != std::future_status::ready) return false;
    }
    return true;
  };
  if (!allFinished(deadline)) {
    ADD_FAILURE() << "a download hangs";
    std::vector<int> readers;
    for (const char* fifo : {"/small-fifo", "/large-fifo"}) {
      readers.push_back(::open((out + fifo).c_str(), O_RDONLY | O_NONBLOCK));
    }
    std::vector<char> sink(1 << 16);
    while (!allFinished(std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) {
      for (int fd : readers) (void)!::read(fd, sink.data(), sink.size());
    }
    for (int fd : readers) ::close(fd);
  }
  for (const auto& h : downloads) {
    const bool planted = h->GetKey() != prefix + "/ok.txt";
    EXPECT_EQ(h->GetStatus(), planted ? TransferStatus::FAILED : TransferStatus::COMPLETED) << h->GetKey();
    if (planted) {
      EXPECT_EQ(h->GetLastError().exceptionName, "WriteFailed") << h->GetKey();
    }
  }
  EXPECT_EQ(runfold_test::ReadFile(out + "/ok.txt"), Pattern(kLarge));
  EXPECT_EQ(fs::status(out + "/ok.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(runfold_test::ReadFile(victim), "precious");
  EXPECT_FALSE(fs::exists(elsewhere + "/in.txt"));
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(FileAndDirectoryTest, ARepeatedContinuationTokenEndsTheListing) {
  // The fault server as the store: every page is truncated under the same
  // token, and holds nothing.
  runfold_test::FaultServer store;
  auto config = Config(4, 8);
  config.s3Client = std::make_shared<infra::s3::Client>(ClientConfig(store.Url("")));
  auto manager = TransferManager::Create(config);
  manager->DownloadToDirectory(m_dir.file("loop"), "loop", "p");
  WaitForErrors(1);
  // A second report would follow soon after the first: give it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_recorder.ErrorCount(), 1u);
  EXPECT_EQ(m_recorder.LastError().message, "Listing of loop/p stopped: the store repeats its continuation token");
  EXPECT_EQ(store.CountAll(), 2);  // the first page and the one that repeated
}

TEST_F(FileAndDirectoryTest, AFailedListingIsReportedOnce) {
  auto manager = Manager(4, 8);
  manager->DownloadToDirectory(m_dir.file("nothing"), "no-such-bucket", "p");
  WaitForErrors(1);
  // A second report would follow soon after the first: give it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_recorder.ErrorCount(), 1u);
  EXPECT_EQ(m_recorder.LastError().responseCode, 404);
}

}  // namespace
}  // namespace transfer_test
