#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/storage/file_utils.h"

namespace {

using infra::FileUtils;

TEST(HostTypeTest, ClassifiesLocations) {
  const struct {
    const char* location;
    int expected;
  } cases[] = {
      {"/data/run", 1},
      {"run/Data", 1},
      {"", 1},
      {"localhost:///data", 1},
      {"LOCALHOST:///data", 1},
      {"s3://bucket/key", 2},
      {"S3://B/k", 2},
      {"http://host/f", 3},
      {"HTTPS://x", 4},
      {"https://host/f", 4},
      {"fifo://tmp/p", 5},
      {"https://acct.blob.core.windows.net/c/b", 6},
      {"http://acct.blob.core.windows.net/c/b", 6},
      // The suffix anywhere, even in the query, makes an http(s) URL Azure.
      {"http://example.org/f?redirect=windows.net", 6},
      // Matched with case.
      {"https://acct.blob.core.WINDOWS.NET/c/b", 4},
      // Not http(s): the suffix does not matter.
      {"s3://windows.net/k", 2},
      {"ftp://x", 0},
      {"file:///x", 0},
      {"://x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileUtils::GetHostType(std::string(c.location)), c.expected) << c.location;
  }
}

TEST(HostTypeTest, ListsAndMasks) {
  EXPECT_EQ(FileUtils::GetHostType(std::vector<std::string>{}), -1);
  EXPECT_EQ(FileUtils::GetHostType(std::vector<std::string>{"a", "s3://b/k"}), 0);
  EXPECT_EQ(FileUtils::GetHostType(std::vector<std::string>{"s3://b/k", "s3://c/k"}), 2);
  EXPECT_EQ(FileUtils::GetHostType(std::vector<std::string>{"/x", "y", "localhost:///z"}), 1);

  EXPECT_EQ(FileUtils::GetHostTypeMask(std::vector<std::string>{"s3://b/k", "s3://c/k"}), 4u);
  EXPECT_EQ(FileUtils::GetHostTypeMask(std::vector<std::string>{}), 0u);
  EXPECT_EQ(FileUtils::GetHostTypeMask(std::vector<std::string>{"/a", "fifo://p", "ftp://x"}), 0x23u);
  EXPECT_EQ(FileUtils::GetHostTypeMask(std::string("https://a.blob.core.windows.net/c")), 64u);
}

TEST(HostTypeTest, Prefixes) {
  const char* expected[] = {"", "localhost://", "s3://", "http://", "https://", "fifo://", "https://"};
  for (int code = 0; code < 7; ++code) EXPECT_STREQ(FileUtils::GetHostTypePrefix(code), expected[code]);
  EXPECT_STREQ(FileUtils::GetHostTypePrefix(7), "");
  EXPECT_STREQ(FileUtils::GetHostTypePrefix(-1), "");
  ASSERT_EQ(infra::g_hosttype_prefix.size(), 7u);
  EXPECT_EQ(infra::g_hosttype_prefix[5], "fifo://");
}

TEST(HostTypeTest, CaseInsensitivePrefixTest) {
  EXPECT_TRUE(infra::StringStartsWith("FIFO://x", "fifo://"));
  EXPECT_TRUE(infra::StringStartsWith("abc", ""));
  EXPECT_FALSE(infra::StringStartsWith("s3:", "s3://"));
  EXPECT_FALSE(infra::StringStartsWith("s4://", "s3://"));
}

TEST(PathDecompositionTest, PathAndFilename) {
  const struct {
    const char* location;
    const char* directory;
    const char* name;
  } cases[] = {
      {"a.txt", ".", "a.txt"},
      {".", ".", ""},
      {"/a.txt", "", "a.txt"},
      {"/data/run/RunInfo.xml", "/data/run", "RunInfo.xml"},
      {"dir/", "dir", ""},
      {"https://h/d/e/f.csv?sig=1", "/d/e", "f.csv"},
      {"http://h/f.csv#frag", "", "f.csv"},
      {"https://h", ".", ""},
      {"https://h?x=/y/z", ".", ""},
  };
  for (const auto& c : cases) {
    std::string directory = "unset";
    std::string name = "unset";
    FileUtils::GetPathAndFilename(c.location, directory, name);
    EXPECT_EQ(directory, c.directory) << c.location;
    EXPECT_EQ(name, c.name) << c.location;
  }
}

TEST(PathDecompositionTest, HostTypeAndPath) {
  const struct {
    const char* location;
    int code;
    const char* directory;
    const char* name;
  } cases[] = {
      {"/data/x", 1, "/data", "x"},
      {"s3://bucket/dir/file", 2, "bucket/dir", "file"},
      {"fifo://tmp/p", 5, "tmp", "p"},
      {"localhost:///data/x", 1, "/data", "x"},
      {"http://h/a/b", 3, "/a", "b"},
      // No Azure rule here: an Azure URL stays https.
      {"https://acct.blob.core.windows.net/c/b", 4, "/c", "b"},
  };
  for (const auto& c : cases) {
    std::string directory;
    std::string name;
    EXPECT_EQ(FileUtils::GetHostTypeAndPath(c.location, directory, name), c.code) << c.location;
    EXPECT_EQ(directory, c.directory) << c.location;
    EXPECT_EQ(name, c.name) << c.location;
  }
  std::string directory = "keep";
  std::string name = "keep";
  EXPECT_EQ(FileUtils::GetHostTypeAndPath("ftp://h/x", directory, name), 0);
  EXPECT_EQ(directory, "keep");
  EXPECT_EQ(name, "keep");
}

TEST(PathDecompositionTest, ShortUrl) {
  const struct {
    const char* location;
    const char* expected;
  } cases[] = {
      {"https://h/f?a=b?c", "https://h/f"},
      {"http://h/f", "http://h/f"},
      {"s3://b/k?x", "s3://b/k?x"},
      {"https://a.blob.core.windows.net/c/b?sig=1", "https://a.blob.core.windows.net/c/b?sig=1"},
      {"/local?x", "/local?x"},
  };
  for (const auto& c : cases) {
    std::string out;
    FileUtils::GetShortUrl(c.location, out);
    EXPECT_EQ(out, c.expected) << c.location;
  }
}

TEST(PathDecompositionTest, DecomposeRemote) {
  const struct {
    const char* location;
    const char* directory;
    const char* name;
  } cases[] = {
      {"s3://bucket/run/file.bcl", "bucket/run", "file.bcl"},
      {"s3://bucket", "bucket", ""},
      {"fifo://tmp/p", "tmp", "p"},
      {"https://acct.blob.core.windows.net/c/b", "acct.blob.core.windows.net/c", "b"},
      // Code 0 has no prefix to cut.
      {"ftp://h/x", "ftp://h", "x"},
  };
  for (const auto& c : cases) {
    std::string directory;
    std::string name;
    FileUtils::Decompose(c.location, directory, name);
    EXPECT_EQ(directory, c.directory) << c.location;
    EXPECT_EQ(name, c.name) << c.location;
  }
}

TEST(PathDecompositionTest, DecomposeS3) {
  std::string bucket;
  std::string key;
  ASSERT_TRUE(FileUtils::DecomposeS3("s3://b/run/Data/x.bcl", bucket, key));
  EXPECT_EQ(bucket, "b");
  EXPECT_EQ(key, "run/Data/x.bcl");

  const struct {
    const char* url;
    const char* message;
  } failures[] = {
      {"s3://bucket", "ERROR: File s3://bucket is not a valid S3 location (missing key)\n"},
      {"s3://bucket/", "File s3://bucket/ is not a valid S3 URI (missing bucket or key)\n"},
      {"s3:///key", "File s3:///key is not a valid S3 URI (missing bucket or key)\n"},
      {"http://x/y", "ERROR: File http://x/y is not an S3 URI\n"},
  };
  for (const auto& f : failures) {
    testing::internal::CaptureStdout();
    const bool ok = FileUtils::DecomposeS3(f.url, bucket, key);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), f.message);
    EXPECT_FALSE(ok) << f.url;
  }
}

TEST(PathDecompositionTest, LocalFilename) {
  struct Case {
    std::string location;
    std::string local;
  };
  const std::vector<Case> cases = {
      {"s3://b/run/RunInfo.xml", "/tmp/w/RunInfo.xml"},
      {"s3://b/run/odd?name", "/tmp/w/odd?name"},  // a key is taken as it is
      {"/data/f.xml", "/data/f.xml"},
      // A pre-signed URL's query and a fragment are no part of the name.
      {"https://h/d/f.xml?x=1", "/tmp/w/f.xml"},
      {"https://h/run/SampleSheet.csv?X-Amz-Signature=abc&X-Amz-Date=1#top", "/tmp/w/SampleSheet.csv"},
      {"http://h/run/Sample%20Sheet.csv", "/tmp/w/Sample Sheet.csv"},
      {"https://acct.blob.core.windows.net/c/run/RunInfo.xml?sig=abc", "/tmp/w/RunInfo.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileUtils::GetLocalFilename(c.location, "/tmp/w"), c.local) << c.location;
  // Names that would land elsewhere, or nowhere, are refused.
  for (const std::string location :
       {"https://h/run/?sig=abc", "https://h", "https://h/run/..?sig=abc", "https://h/run/.", "http://h/run/%2e%2e",
        "http://h/run/..%2Fx", "http://h/run/a%00b", "http://h/run/bad%zz", "s3://b/run/.."}) {
    SCOPED_TRACE(location);
    testing::internal::CaptureStdout();
    try {
      (void)FileUtils::GetLocalFilename(location, "/tmp/w");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("its last path segment is not a file name"), std::string::npos)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
    }
    (void)testing::internal::GetCapturedStdout();
  }
}

TEST(PathDecompositionTest, NamedFifoForms) {
  const std::string uri = FileUtils::PathToNamedFifoUri("/tmp/out/a.txt");
  EXPECT_EQ(uri, "fifo://tmp/out/fifo.a.txt");
  EXPECT_EQ(FileUtils::GetHostType(uri), 5);
  EXPECT_EQ(FileUtils::NamedFifoUriToNormalPath(uri), "/tmp/out/a.txt");
  EXPECT_EQ(FileUtils::NamedFifoUriToFifoPath(uri), "/tmp/out/fifo.a.txt");

  EXPECT_EQ(FileUtils::PathToNamedFifoUri("a.txt"), "a.txt");
  EXPECT_EQ(FileUtils::PathToNamedFifoUri("d/a"), "fifo:/d/fifo.a");
  EXPECT_NE(FileUtils::GetHostType(FileUtils::PathToNamedFifoUri("d/a")), 5);
  // The last "/fifo." is the one removed.
  EXPECT_EQ(FileUtils::NamedFifoUriToNormalPath("fifo://x/fifo.d/fifo.f"), "/x/fifo.d/f");
  // Exact, case-sensitive prefix.
  EXPECT_EQ(FileUtils::NamedFifoUriToNormalPath("FIFO://tmp/fifo.a"), "FIFO://tmp/fifo.a");
  EXPECT_EQ(FileUtils::NamedFifoUriToFifoPath("FIFO://tmp/p"), "FIFO://tmp/p");
  EXPECT_EQ(FileUtils::NamedFifoUriToNormalPath("fifo://tmp/a"), "fifo://tmp/a");
}

}  // namespace
