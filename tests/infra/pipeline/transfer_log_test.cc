// The CSV transfer log: line formats, masking of secrets, the once-only
// process-wide configuration.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/linux/system_info.h"
#include "infra/pipeline/transfer_log.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(TransferLog, LineFormats) {
  TempDir dir;
  const std::string path = dir.file("log.csv");
  {
    DataProcessorLogger log;
    log.DoConfigure(path);
    log.DoLogBuffer("s3://bucket/key", 0, -1);
    log.DoLogBuffer("file.bin", 4096, -1);
    log.DoLogBuffer("file.bin", 8388608, 3);
    log.DoLogError("file.bin", "Part 2 to file file.bin failed: Input/output error (code 5)");
  }
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "time(s),filename,numbytes,info");
  const std::regex time("^[0-9]+\\.[0-9],");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_search(lines[i], time)) << lines[i];
  EXPECT_THAT(lines[1], testing::EndsWith(",s3://bucket/key,0,start"));
  EXPECT_THAT(lines[2], testing::EndsWith(",file.bin,4096,start"));
  EXPECT_THAT(lines[3], testing::EndsWith(",file.bin,8388608,part 3"));
  EXPECT_THAT(lines[4], testing::EndsWith(",file.bin,,Part 2 to file file.bin failed: Input/output error (code 5)"));
}

TEST(TransferLog, SecretsInNamesAndErrorsAreMasked) {
  TempDir dir;
  const std::string path = dir.file("log.csv");
  {
    DataProcessorLogger log;
    log.DoConfigure(path);
    log.DoLogBuffer("https://user:hunter2@host/run/file?X-Amz-Signature=abcdef123&part=1", 10, 1);
    log.DoLogError("https://host/f?sig=s3cr3t", "GET https://bob:pw@host/f failed");
  }
  const std::string text = ReadFile(path);
  for (const char* secret : {"hunter2", "abcdef123", "s3cr3t", "bob:pw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  EXPECT_THAT(text, testing::HasSubstr("host/run/file"));
  EXPECT_THAT(text, testing::HasSubstr("part=1"));
}

TEST(TransferLog, OffUntilConfiguredThenTheFirstConfigurationStays) {
  TempDir first;
  TempDir second;
  DataProcessorLogger::LogStart("before");
  DataProcessorLogger::LogError("before", "x");
  const std::string name = "/streaming_log_" + GetUserId() + ".csv";
  DataProcessorLogger::Configure(first.path());
  DataProcessorLogger::Configure(second.path());
  DataProcessorLogger::LogBuffer("after", 5, 1);
  DataProcessorLogger::LogBuffer("after", 5, -1);
  DataProcessorLogger::LogError("after", "broken");
  EXPECT_FALSE(std::ifstream(second.path() + name).good()) << "a second configuration writes nothing";
  const std::string text = ReadFile(first.path() + name);
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "time(s),filename,numbytes,info");
  EXPECT_THAT(lines[1], testing::EndsWith(",after,5,part 1"));
  EXPECT_THAT(lines[2], testing::EndsWith(",after,5,start"));
  EXPECT_THAT(lines[3], testing::EndsWith(",after,,broken"));
  EXPECT_EQ(text.find("before"), std::string::npos);
}

TEST(TransferLog, ADirectoryThatDoesNotExistIsAnError) {
  DataProcessorLogger log;
  runfold_test::ExpectInfraError([&] { log.DoConfigure("/nonexistent-dir-for-test/x.csv"); },
                                 "src/host/infra/pipeline/infra_pipeline_logger",
                                 "Error opening /nonexistent-dir-for-test/x.csv: No such file or directory");
}

TEST(TransferLog, OpenedAsAPrivateRegularFileNeverThroughALink) {
  runfold_test::TempDir dir;
  // A new file is this user's only.
  {
    DataProcessorLogger log;
    log.DoConfigure(dir.file("new.csv"));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("new.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  // A link or a FIFO planted at the predictable name is refused; the
  // link's target is left as it was.
  runfold_test::WriteFile(dir.file("target"), "keep");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.csv").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {{"link.csv", "is a symbolic link"}, {"fifo.csv", "is not a regular file"}};
  for (const auto& c : cases) {
    DataProcessorLogger log;
    std::string out;
    const std::string what = runfold_test::CaptureInfraError([&] { log.DoConfigure(dir.file(c.name)); }, &out);
    EXPECT_THAT(what, testing::HasSubstr("Error opening " + dir.file(c.name) + ": ")) << c.name;
    EXPECT_THAT(what, testing::HasSubstr(c.reason)) << c.name;
  }
  EXPECT_EQ(runfold_test::ReadFile(dir.file("target")), "keep");
}

}  // namespace
}  // namespace infra
