/*
 * Tests the completion marker written after conversion and the file-existence helper. The first
 * test seeds a longer stale marker so that the whole-file regex match also shows the old content
 * is cut away rather than left as a tail. The second test points at a directory that was never
 * created and checks that the only trace is a warning line in the customer log. That log must be
 * initialised before the call and deinitialised before Warnings.log is read back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

#include "infra/util/customer_log.h"
#include "tests/support/test_support.h"
#include "vardex_api/file_io/bcl/runfold.h"

namespace {

// Existence here means stat succeeds; any path stat cannot reach counts as absent.
bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(FastqComplete, WritesVersionAndTimeLinesReplacingAnOldMarker) {
  runfold_test::TempDir tmp;
  const std::string logs = tmp.path() + "/Logs/";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  runfold_test::WriteFile(logs + "FastqComplete.txt", "stale marker of an earlier run, much longer than the new one\n");
  bcl_write_fastqcomplete_file("runfold", logs, "01.002.003");
  const std::string text = runfold_test::ReadFile(logs + "FastqComplete.txt");
  EXPECT_TRUE(std::regex_match(text, std::regex("runfold Version 01\\.002\\.003\n"
                                                "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z,"
                                                "Fastq generation complete\n")))
      << text;
}

TEST(FastqComplete, MissingDirectoryOnlyWarns) {
  runfold_test::TempDir tmp;
  const std::string logDir = tmp.path() + "/clog";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  customer_logger_init(logDir.c_str());
  const std::string gone = tmp.path() + "/removed/Logs/";
  bcl_write_fastqcomplete_file("runfold", gone, "1");
  customer_logger_deinit();
  EXPECT_FALSE(Exists(gone + "/FastqComplete.txt"));
  const std::string warnings = runfold_test::ReadFile(logDir + "/Warnings.log");
  EXPECT_NE(warnings.find("Could not create/write-to file '" + gone + "/FastqComplete.txt' to indicate BCL "
                          "conversion completion\n"),
            std::string::npos)
      << warnings;
}

TEST(FastqComplete, FileExistenceChecks) {
  runfold_test::TempDir tmp;
  const std::string present = tmp.path() + "/x";
  runfold_test::WriteFile(present, "x");
  // check_file_existence gives 0 for a present path and 1 for a missing one, with or without the
  // second argument.
  EXPECT_EQ(check_file_existence(present), 0);
  EXPECT_EQ(check_file_existence(present + "y"), 1);
  EXPECT_EQ(check_file_existence(present, "what"), 0);
  EXPECT_EQ(check_file_existence(present + "y", "what"), 1);
}

}  // namespace
