#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "infra/storage/dir_iterator.h"
#include "infra/storage/file_utils.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"

namespace {

using infra::FileUtils;
using runfold_test::TempDir;
using runfold_test::WriteFile;

std::vector<std::string> Drain(infra::DirIterator& it) {
  std::vector<std::string> entries;
  std::string entry;
  while (it.Next(entry)) entries.push_back(entry);
  // The out text is left alone once the walk is over.
  std::string untouched = "same";
  EXPECT_FALSE(it.Next(untouched));
  EXPECT_EQ(untouched, "same");
  return entries;
}

std::set<std::string> List(const std::string& location) {
  std::shared_ptr<infra::DirIterator> it = FileUtils::GetDirIterator(location);
  const std::vector<std::string> entries = Drain(*it);
  return std::set<std::string>(entries.begin(), entries.end());
}

// Walks the tree below `location` by asking for an iterator per directory.
void ListRecursively(const std::string& location, std::set<std::string>& out) {
  for (const std::string& entry : List(location)) {
    out.insert(entry);
    if (FileUtils::DirectoryExists(entry)) ListRecursively(entry, out);
  }
}

class LocalDirIteratorTest : public testing::Test {
 protected:
  void SetUp() override {
    m_root = boost::filesystem::canonical(m_dir.path()).string();
    WriteFile(m_root + "/a", "1");
    WriteFile(m_root + "/b", "2");
    boost::filesystem::create_directories(m_root + "/sub/deeper");
    WriteFile(m_root + "/sub/c", "3");
    WriteFile(m_root + "/sub/deeper/d", "4");
  }
  TempDir m_dir;
  std::string m_root;
};

TEST_F(LocalDirIteratorTest, ListsOneLevel) {
  const std::set<std::string> expected = {m_root + "/a", m_root + "/b", m_root + "/sub"};
  EXPECT_EQ(List(m_root), expected);
  EXPECT_EQ(List("localhost://" + m_root), expected);
  EXPECT_EQ(List("fifo:/" + m_root), expected);
  EXPECT_EQ(List(m_root + "/sub/deeper"), std::set<std::string>{m_root + "/sub/deeper/d"});
}

TEST_F(LocalDirIteratorTest, ListsTheWholeTreeLevelByLevel) {
  std::set<std::string> all;
  ListRecursively(m_root, all);
  const std::set<std::string> expected = {m_root + "/a",   m_root + "/b",          m_root + "/sub",
                                          m_root + "/sub/c", m_root + "/sub/deeper", m_root + "/sub/deeper/d"};
  EXPECT_EQ(all, expected);
}

TEST_F(LocalDirIteratorTest, RelativeDirectoryGivesAbsoluteEntries) {
  const boost::filesystem::path saved = boost::filesystem::current_path();
  boost::filesystem::current_path(m_root);
  const std::set<std::string> entries = List("sub");
  boost::filesystem::current_path(saved);
  EXPECT_EQ(entries, (std::set<std::string>{m_root + "/sub/c", m_root + "/sub/deeper"}));
}

TEST_F(LocalDirIteratorTest, NonDirectoriesYieldNothing) {
  EXPECT_TRUE(List(m_root + "/a").empty());
  EXPECT_TRUE(List(m_root + "/missing").empty());
  EXPECT_TRUE(List("https://h/dir/").empty());
  EXPECT_TRUE(List("http://h/dir/").empty());
  EXPECT_TRUE(List("ftp://h/dir/").empty());
}

TEST(DirIteratorTest, FifoUriWalksTheRootedDirectory) {
  std::shared_ptr<infra::DirIterator> it = FileUtils::GetDirIterator("fifo://tmp");
  EXPECT_EQ(it->path(), "/tmp");
}

// Serves listing pages keyed by continuation token and records each request.
class FakeS3Client : public infra::S3ListClient {
 public:
  infra::S3ListObjectsOutcome ListObjectsV2(const infra::S3ListObjectsRequest& request) override {
    m_requests.push_back(request);
    auto it = m_pages.find(request.continuationToken);
    if (it == m_pages.end()) return infra::S3ListObjectsOutcome();
    return it->second;
  }
  std::map<std::string, infra::S3ListObjectsOutcome> m_pages;
  std::vector<infra::S3ListObjectsRequest> m_requests;
};

infra::S3ListObjectsOutcome Page(std::vector<std::string> keys, const std::string& next = "") {
  infra::S3ListObjectsOutcome page;
  page.success = true;
  page.keys = std::move(keys);
  page.truncated = !next.empty();
  page.nextContinuationToken = next;
  return page;
}

TEST(DirIteratorS3Test, WalksEveryPageInOrder) {
  auto client = std::make_shared<FakeS3Client>();
  client->m_pages[""] = Page({"run/a", "run/b"}, "t1");
  client->m_pages["t1"] = Page({"run/c"}, "t2");
  client->m_pages["t2"] = Page({"run/d"});
  int made = 0;
  infra::DirIteratorS3 it("bucket/run//", [&] {
    ++made;
    return client;
  });
  EXPECT_EQ(Drain(it), (std::vector<std::string>{"s3://bucket/run/a", "s3://bucket/run/b", "s3://bucket/run/c",
                                                  "s3://bucket/run/d"}));
  EXPECT_EQ(made, 1);
  ASSERT_EQ(client->m_requests.size(), 3u);
  for (const auto& request : client->m_requests) {
    EXPECT_EQ(request.bucket, "bucket");
    EXPECT_EQ(request.prefix, "run/");
    EXPECT_EQ(request.delimiter, "/");
  }
  EXPECT_EQ(client->m_requests[0].continuationToken, "");
  EXPECT_EQ(client->m_requests[1].continuationToken, "t1");
  EXPECT_EQ(client->m_requests[2].continuationToken, "t2");
  // Done: no further request.
  std::string entry;
  EXPECT_FALSE(it.Next(entry));
  EXPECT_EQ(client->m_requests.size(), 3u);
}

TEST(DirIteratorS3Test, BucketTopLevelHasNoPrefix) {
  auto client = std::make_shared<FakeS3Client>();
  client->m_pages[""] = Page({"top.txt"});
  infra::DirIteratorS3 it("bucket", [&] { return client; });
  EXPECT_EQ(Drain(it), std::vector<std::string>{"s3://bucket/top.txt"});
  ASSERT_EQ(client->m_requests.size(), 1u);
  EXPECT_EQ(client->m_requests[0].prefix, "");
}

TEST(DirIteratorS3Test, FailuresEndTheWalkPagesOfOnlySubdirectoriesDoNot) {
  auto failing = std::make_shared<FakeS3Client>();
  failing->m_pages[""] = Page({"run/a"}, "t1");  // page t1 is missing: that request fails
  infra::DirIteratorS3 it("bucket/run", [&] { return failing; });
  EXPECT_EQ(Drain(it), std::vector<std::string>{"s3://bucket/run/a"});
  EXPECT_EQ(failing->m_requests.size(), 2u);

  // Truncated pages holding only common prefixes come before, between and
  // after pages with objects; the walk passes over them.
  auto sparse = std::make_shared<FakeS3Client>();
  sparse->m_pages[""] = Page({}, "t1");
  sparse->m_pages["t1"] = Page({}, "t2");
  sparse->m_pages["t2"] = Page({"run/a"}, "t3");
  sparse->m_pages["t3"] = Page({}, "t4");
  sparse->m_pages["t4"] = Page({"run/b"}, "t5");
  sparse->m_pages["t5"] = Page({});
  infra::DirIteratorS3 sparseIt("bucket/run", [&] { return sparse; });
  EXPECT_EQ(Drain(sparseIt), (std::vector<std::string>{"s3://bucket/run/a", "s3://bucket/run/b"}));
  EXPECT_EQ(sparse->m_requests.size(), 6u);
  std::string entry;
  EXPECT_FALSE(sparseIt.Next(entry));
  EXPECT_EQ(sparse->m_requests.size(), 6u);
}

TEST(DirIteratorS3Test, RepeatedContinuationEndsTheWalkWithAnError) {
  // A store that hands out a token it has given before (or none while it
  // says the listing goes on) would be listed for ever.
  struct Case {
    std::string name;
    std::map<std::string, infra::S3ListObjectsOutcome> pages;
    std::vector<std::string> entries;  // before the error
  };
  infra::S3ListObjectsOutcome noToken = Page({"run/a"});
  noToken.truncated = true;
  const std::vector<Case> cases = {
      {"same token, empty pages", {{"", Page({}, "t1")}, {"t1", Page({}, "t1")}}, {}},
      // The page that repeats the token is not trusted with its objects.
      {"same token, with objects", {{"", Page({"run/a"}, "t1")}, {"t1", Page({"run/b"}, "t1")}},
       {"s3://bucket/run/a"}},
      {"a cycle", {{"", Page({"run/a"}, "t1")}, {"t1", Page({}, "t2")}, {"t2", Page({}, "t1")}}, {"s3://bucket/run/a"}},
      {"truncated without a token", {{"", noToken}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeS3Client>();
    client->m_pages = c.pages;
    infra::DirIteratorS3 it("bucket/run", [&] { return client; });
    std::vector<std::string> entries;
    runfold_test::ExpectInfraError(
        [&] {
          std::string entry;
          while (it.Next(entry)) entries.push_back(entry);
        },
        "", "Can't list directory s3://bucket/run because the store repeats its continuation token");
    EXPECT_EQ(entries, c.entries);
    EXPECT_LE(client->m_requests.size(), 3u);
    std::string entry;
    EXPECT_FALSE(it.Next(entry));  // ended
  }
}

}  // namespace
