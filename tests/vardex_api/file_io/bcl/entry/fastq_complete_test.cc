/*
 * Tests bcl_write_fastqcomplete_file and check_file_existence against real files in a temporary
 * directory. A successful write replaces any existing marker with two lines: the program name and
 * version, then a UTC timestamp and the completion text. A failed write returns false, leaves
 * nothing at the marker path, and logs the reason to Errors.log. Logging needs
 * customer_logger_init before the call and customer_logger_deinit after it.
 */
#include "vardex_api/file_io/bcl/entry/fastq_complete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "infra/util/customer_log.h"
#include "tests/support/test_support.h"

namespace {

TEST(FastqComplete, WritesVersionAndTimeLinesReplacingAnOldMarker) {
  runfold_test::TempDir tmp;
  const std::string logs = tmp.path() + "/Logs/";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  // The stale marker is longer than the new text, so a write that did not truncate would leave its
  // tail and break the full regex match.
  runfold_test::WriteFile(logs + "FastqComplete.txt", "stale marker of an earlier run, much longer than the new one\n");
  EXPECT_TRUE(bcl_write_fastqcomplete_file("runfold", logs, "01.002.003"));
  const std::string text = runfold_test::ReadFile(logs + "FastqComplete.txt");
  EXPECT_TRUE(std::regex_match(text, std::regex("runfold Version 01\\.002\\.003\n"
                                                "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z,"
                                                "Fastq generation complete\n")))
      << text;
}

TEST(FastqComplete, AMarkerThatCannotBeWrittenFailsAndLeavesNothingBehind) {
  runfold_test::TempDir tmp;
  const std::string logDir = tmp.path() + "/clog";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  const std::string logs = tmp.path() + "/Logs/";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string victim = tmp.path() + "/victim";
  runfold_test::WriteFile(victim, "keep");
  // plant puts an entry at the marker path before the call. A null plant leaves the path absent,
  // and in the missing folder case even its directory is never created.
  const struct {
    const char* name;
    std::string dir;
    std::function<void(const std::string& marker)> plant;
    const char* reason;
  } cases[] = {
      {"missing folder", tmp.path() + "/removed/Logs/", nullptr, "No such file or directory"},
      {"stale link", logs, [&](const std::string& m) { ASSERT_EQ(::symlink(victim.c_str(), m.c_str()), 0); },
       "it is a symbolic link"},
      {"fifo", logs, [](const std::string& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); },
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = c.dir + "/FastqComplete.txt";
    if (c.plant) c.plant(marker);
    // Each case opens and closes the customer log around the call so its error line reaches
    // Errors.log in logDir.
    customer_logger_init(logDir.c_str());
    EXPECT_FALSE(bcl_write_fastqcomplete_file("runfold", c.dir, "1"));
    customer_logger_deinit();
    struct stat st{};
    // lstat does not follow links, so this passes only if a planted link or fifo has been removed
    // too, not just left unwritten.
    EXPECT_NE(::lstat(marker.c_str(), &st), 0) << "something is left at the marker's path";
    const std::string errors = runfold_test::ReadFile(logDir + "/Errors.log");
    EXPECT_NE(errors.find("Could not create/write-to file '" + marker + "' to indicate BCL conversion completion: " +
                          c.reason),
              std::string::npos)
        << errors;
  }
  // The symlink pointed at victim, so unchanged content shows the write never went through the
  // link.
  EXPECT_EQ(runfold_test::ReadFile(victim), "keep");
}

TEST(FastqComplete, FileExistenceChecks) {
  runfold_test::TempDir tmp;
  const std::string present = tmp.path() + "/x";
  runfold_test::WriteFile(present, "x");
  // 0 means the path exists and 1 that it does not; the optional second argument leaves the result
  // unchanged.
  EXPECT_EQ(check_file_existence(present), 0);
  EXPECT_EQ(check_file_existence(present + "y"), 1);
  EXPECT_EQ(check_file_existence(present, "what"), 0);
  EXPECT_EQ(check_file_existence(present + "y", "what"), 1);
}

}  // namespace
