#include "infra/util/vardex_run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "infra/util/crash_reason.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "support/test_support.h"

namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string kStampPattern = "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Every test starts without an instance, in its own directory.
class RunLogTest : public testing::Test {
 protected:
  void SetUp() override {
    SysLogger::SetSinkForTesting([](int, const std::string&) {});
    VardexRunLog::setLogDirOverride(m_dir.path(), true);
  }
  void TearDown() override {
    reset_crash_reason();
    SysLogger::SetSinkForTesting(nullptr);
  }
  TempDir m_dir;
};

TEST_F(RunLogTest, DirectoryGetsOneTrailingSlash) {
  VardexRunLog::setLogDirOverride(m_dir.path(), true);
  EXPECT_EQ(VardexRunLog::getLogDir(), m_dir.path() + "/");
  VardexRunLog::setLogDirOverride(m_dir.path() + "/", true);
  EXPECT_EQ(VardexRunLog::getLogDir(), m_dir.path() + "/");
  EXPECT_FALSE(VardexRunLog::isDefaultLogDir());
  EXPECT_EQ(VardexRunLog::kDefaultLogDir, "/var/log/vardex/");
}

TEST_F(RunLogTest, FileNameHoldsMillisecondsAndPid) {
  const std::string path = VardexRunLog::Instance()->logFilePath();
  EXPECT_TRUE(std::regex_match(path, std::regex(m_dir.path() + "/vardex_run_[0-9]{13}_" +
                                                std::to_string(getpid()) + "\\.log")))
      << path;
  EXPECT_EQ(VardexRunLog::Instance()->linkPath(), m_dir.path() + "/vardex_last_good_run.log");
}

TEST_F(RunLogTest, LinesCarryTimeStampAndEchoGoesToOneStream) {
  VardexRunLog* log = VardexRunLog::Instance();
  log->enableLogging();
  CaptureStdout();
  CaptureStderr();
  log->log("plain", false, false);
  log->log("both echoes\n", true, true);
  log->log("to stderr", false, true);
  EXPECT_EQ(GetCapturedStdout(), "both echoes\n\n");
  EXPECT_EQ(GetCapturedStderr(), "to stderr\n");
  const std::string text = ReadFile(log->logFilePath());
  EXPECT_TRUE(std::regex_match(text, std::regex(kStampPattern + " plain\n" + kStampPattern + " both echoes\n\n" +
                                                kStampPattern + " to stderr\n")))
      << text;
}

TEST_F(RunLogTest, UrlSecretsAreMasked) {
  VardexRunLog* log = VardexRunLog::Instance();
  log->enableLogging();
  CaptureStdout();
  log->log("reading https://user:secret@host/x?sig=abc", true, false);
  EXPECT_EQ(GetCapturedStdout(), "reading https://XXXX:YYYYYY@host/x?sig=XXX\n");
  const std::string text = ReadFile(log->logFilePath());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find(" reading https://XXXX:YYYYYY@host/x?sig=XXX\n"), std::string::npos);
}

TEST_F(RunLogTest, FileIsCreatedWithUserUmask) {
  const mode_t old = umask(027);
  VardexRunLog::Instance()->enableLogging();
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(VardexRunLog::Instance()->logFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(umask(old), old);  // the process mask is back as it was
}

TEST_F(RunLogTest, PlantedLinkIsNotFollowed) {
  VardexRunLog* log = VardexRunLog::Instance();
  const std::string victim = m_dir.file("victim");
  WriteFile(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), log->logFilePath().c_str()), 0);
  CaptureStderr();
  try {
    log->enableLogging();
    FAIL() << "no throw";
  } catch (const VardexRunLogException& e) {
    EXPECT_STREQ(e.whatmsg(), ("Could not open log file " + log->logFilePath()).c_str());
    EXPECT_EQ(e.classname(), "VardexRunLogException");
  }
  GetCapturedStderr();
  EXPECT_FALSE(log->isEnabled());
  log->log("x", false, false);
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(RunLogTest, MissingDirectoryKeepsTheLogSilent) {
  const std::string missing = m_dir.file("later");
  VardexRunLog::setLogDirOverride(missing, true);
  VardexRunLog* log = VardexRunLog::Instance();
  std::filesystem::create_directory(missing);  // too late: tested at construction
  log->enableLogging();
  CaptureStdout();
  log->log("nothing", true, false);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(log->isEnabled());
  EXPECT_TRUE(std::filesystem::is_empty(missing));
}

TEST_F(RunLogTest, SetLogDirAfterInstanceAcceptsOnlyTheSameText) {
  (void)VardexRunLog::Instance();
  const std::string current = VardexRunLog::getLogDir();
  VardexRunLog::setLogDir(current);
  EXPECT_EQ(VardexRunLog::getLogDir(), current);
  const std::string withoutSlash = current.substr(0, current.size() - 1);
  CaptureStderr();
  try {
    VardexRunLog::setLogDir(withoutSlash);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.whatmsg(), ("m_Instance == NULL or newDir == VardexRunLog::m_LogDir -- VardexRunLog set to path '" +
                               withoutSlash + "' after instance was created")
                                  .c_str());
  }
  GetCapturedStderr();
  EXPECT_EQ(VardexRunLog::getLogDir(), current);
}

TEST_F(RunLogTest, OverrideSelectsWorkingDirectoryOrKeepsExistingOne) {
  VardexRunLog::setLogDirOverride("", true);
  EXPECT_EQ(VardexRunLog::getLogDir(), std::filesystem::current_path().string() + "/");
  VardexRunLog::setLogDirOverride(m_dir.path(), true);
  (void)VardexRunLog::Instance();
  VardexRunLog::setLogDirOverride("/elsewhere", false);  // current exists: kept
  EXPECT_EQ(VardexRunLog::getLogDir(), m_dir.path() + "/");
  EXPECT_NE(VardexRunLog::Instance(), nullptr);
}

TEST_F(RunLogTest, StartOfRunEntryMasksKeys) {
  VardexRunLog* log = VardexRunLog::Instance();
  log->enableLogging();
  const char* argv[] = {"/opt/runfold", "--sse-key=c2VjcmV0", "--output-directory", "out"};
  log->logStartOfRun(4, argv);
  const std::string text = ReadFile(log->logFilePath());
  char host[1024] = {0};
  gethostname(host, sizeof(host) - 1);
  const std::string want = " Command Line: /opt/runfold --sse-key=XXXXXXXX --output-directory out \nCWD: " +
                           std::filesystem::current_path().string() + "\nPID: " + std::to_string(getpid()) +
                           "\nPPID: " + std::to_string(getppid()) + "\nHost: " + host + "\n";
  EXPECT_EQ(text.substr(text.find(' ', 8)), want);  // after the time stamp
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
}

TEST_F(RunLogTest, SymLinkUpdateDeletesOnlyPreviousRunLogs) {
  VardexRunLog* log = VardexRunLog::Instance();
  log->enableLogging();
  const std::string dir = VardexRunLog::getLogDir();
  const std::string link = log->linkPath();
  TempDir outside;
  struct Case {
    std::string target;
    bool createTarget;
    bool keepPrevious;
    bool expectDeleted;
  };
  const Case cases[] = {
      {dir + "vardex_run_1700000000000_42.log", true, false, true},   // previous run log
      {dir + "vardex_run_1700000000000_42.log", true, true, false},   // keep previous
      {dir + "vardex_run_1700000000001_43.log", false, false, false}, // dangling: nothing to delete
      {dir + "notes.txt", true, false, false},                         // not a run log
      {outside.file("vardex_run_1700000000000_42.log"), true, false, false},  // outside the directory
      {dir + "vardex_run_x_42.log", true, false, false},               // wrong name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.createTarget) WriteFile(c.target, "old");
    std::filesystem::remove(link);
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    log->updateSymLink(c.keepPrevious);
    EXPECT_EQ(std::filesystem::exists(c.target), c.createTarget && !c.expectDeleted);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), log->logFilePath());
    std::filesystem::remove(c.target);
  }
  // A previous run log that is itself a link is not deleted either.
  const std::string victim = outside.file("victim");
  WriteFile(victim, "keep");
  const std::string linkedLog = dir + "vardex_run_1700000000002_44.log";
  ASSERT_EQ(symlink(victim.c_str(), linkedLog.c_str()), 0);
  std::filesystem::remove(link);
  ASSERT_EQ(symlink(linkedLog.c_str(), link.c_str()), 0);
  log->updateSymLink(false);
  EXPECT_TRUE(std::filesystem::is_symlink(linkedLog));
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST(TimeStamps, Formats) {
  EXPECT_TRUE(std::regex_match(time_stamp(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}")))
      << time_stamp();
  char* iso = iso8601_time_stamp();
  ASSERT_NE(iso, nullptr);
  EXPECT_EQ(std::strlen(iso), 20u);
  EXPECT_TRUE(std::regex_match(iso, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"))) << iso;
  std::free(iso);
  char buf[80];
  const int n = VardexRunLog::getTimestamp(buf);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  EXPECT_TRUE(std::regex_match(buf, std::regex(kStampPattern))) << buf;
}

}  // namespace
