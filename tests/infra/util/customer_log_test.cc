// The customer log writes each line to the console, its log file (tagged)
// and the run log (tagged, behind the run log's own time stamp).
#include "infra/util/customer_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "infra/util/crash_reason.h"
#include "infra/util/sys_logger.h"
#include "infra/util/thread_utils.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"
#include "support/test_support.h"

namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The run log of this test program lives in a scratch directory for the
// whole process.
TempDir* g_runLogDir = nullptr;

class RunLogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_runLogDir = new TempDir;
    VardexRunLog::setLogDir(g_runLogDir->path());
    VardexRunLog::Instance()->enableLogging();
    // Keep the system log out of the test output.
    SysLogger::SetSinkForTesting([](int, const std::string&) {});
  }
  void TearDown() override {
    delete g_runLogDir;
    g_runLogDir = nullptr;
  }
};
const auto* const g_env = testing::AddGlobalTestEnvironment(new RunLogEnvironment);

std::string RunLogText() { return ReadFile(VardexRunLog::Instance()->logFilePath()); }

// "<UTC stamp> thread <tid> "
std::string TagPattern() {
  return "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z thread " +
         std::to_string(infra::get_thread_id()) + " ";
}

bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::string Escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class CustomerLogTest : public testing::Test {
 protected:
  void TearDown() override {
    customer_logger_deinit();
    reset_crash_reason();
  }
  TempDir m_dir;
};

TEST_F(CustomerLogTest, BeforeInitWritesConsoleAndRunLogOnly) {
  const size_t before = RunLogText().size();
  CaptureStderr();
  clog_error("disk %s is full\n", "/data");
  EXPECT_EQ(GetCapturedStderr(), "ERROR: disk /data is full\n");
  const std::string added = RunLogText().substr(before);
  EXPECT_TRUE(Matches(added, "[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} " + TagPattern() + "ERROR: disk /data is full\n\n"))
      << added;
}

TEST_F(CustomerLogTest, EachKindGoesToItsFileAndStream) {
  customer_logger_init(m_dir.path().c_str());
  struct Case {
    std::function<void()> write;
    std::string file;
    bool toStderr;
    std::string console;
    std::string fileLinePattern;
  };
  const Case cases[] = {
      {[] { clog_error("e%d\n", 1); }, "Errors.log", true, "ERROR: e1\n", TagPattern() + "ERROR: e1\n"},
      {[] { clog_warning("w%d\n", 2); }, "Warnings.log", true, "WARNING: w2\n", TagPattern() + "WARNING: w2\n"},
      {[] { clog_info("i%d\n", 3); }, "Info.log", false, "i3\n", TagPattern() + "i3\n"},
      {[] { clog(CLOG_CHANNEL_STDOUT, "c%d\n", 0); }, "Info.log", false, "c0\n", TagPattern() + "c0\n"},
      {[] { clog(CLOG_CHANNEL_ERROR, "c%d\n", 2); }, "Info.log", true, "c2\n", TagPattern() + "c2\n"},
  };
  for (const Case& c : cases) {
    const std::string path = m_dir.file(c.file);
    const size_t before = ReadFile(path).size();
    CaptureStdout();
    CaptureStderr();
    c.write();
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(c.toStderr ? err : out, c.console);
    EXPECT_EQ(c.toStderr ? out : err, "");
    EXPECT_TRUE(Matches(ReadFile(path).substr(before), c.fileLinePattern)) << ReadFile(path);
  }
}

TEST_F(CustomerLogTest, ContinuedLinesHaveNoTag) {
  customer_logger_init(m_dir.path().c_str());
  CaptureStdout();
  clog_info("Command Line: ");
  clog_info_continued("%s ", "runfold");
  clog_info_continued("%s ", "--force");
  clog_info_continued("\n");
  EXPECT_EQ(GetCapturedStdout(), "Command Line: runfold --force \n");
  EXPECT_TRUE(Matches(ReadFile(m_dir.file("Info.log")), TagPattern() + "Command Line: runfold --force \n"));
}

TEST_F(CustomerLogTest, ErrorStrReturnsTheTaggedLine) {
  customer_logger_init(m_dir.path().c_str());
  CaptureStderr();
  char* text = clog_error_str("bad tile %d\n", 1101);
  EXPECT_EQ(GetCapturedStderr(), "ERROR: bad tile 1101\n");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), ReadFile(m_dir.file("Errors.log")));
  EXPECT_TRUE(Matches(text, TagPattern() + "ERROR: bad tile 1101\n"));
  std::free(text);
  EXPECT_STREQ(clog_error_str(), "");
}

TEST_F(CustomerLogTest, EmptyFormatStillWritesTagAndPrefix) {
  customer_logger_init(m_dir.path().c_str());
  const size_t before = RunLogText().size();
  CaptureStderr();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  clog_warning("");
#pragma GCC diagnostic pop
  EXPECT_EQ(GetCapturedStderr(), "WARNING: ");
  EXPECT_TRUE(Matches(ReadFile(m_dir.file("Warnings.log")), TagPattern() + "WARNING: "));
  EXPECT_TRUE(Matches(RunLogText().substr(before), "[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} " + TagPattern() + "WARNING: \n"));
}

TEST_F(CustomerLogTest, OutsideTextIsNeverAFormat) {
  customer_logger_init(m_dir.path().c_str());
  CaptureStdout();
  const std::string sample = "Sample_%s%n%d";
  clog_info("%s\n", sample.c_str());
  EXPECT_EQ(GetCapturedStdout(), "Sample_%s%n%d\n");
}

TEST_F(CustomerLogTest, UrlSecretsAreMaskedEverywhere) {
  customer_logger_init(m_dir.path().c_str());
  const size_t before = RunLogText().size();
  CaptureStderr();
  clog_error("cannot read %s\n", "https://me:pw@host/run?X-Amz-Signature=abc123");
  const std::string masked = "https://XX:YY@host/run?X-Amz-Signature=XXXXXX";
  EXPECT_EQ(GetCapturedStderr(), "ERROR: cannot read " + masked + "\n");
  EXPECT_TRUE(Matches(ReadFile(m_dir.file("Errors.log")), TagPattern() + "ERROR: cannot read " + Escape(masked) + "\n"));
  EXPECT_EQ(RunLogText().substr(before).find("abc123"), std::string::npos);
  EXPECT_NE(RunLogText().substr(before).find(masked), std::string::npos);
}

TEST_F(CustomerLogTest, InitTwiceFails) {
  customer_logger_init(m_dir.path().c_str());
  CaptureStderr();
  try {
    customer_logger_init(m_dir.path().c_str());
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    const std::string what = e.what();
    EXPECT_TRUE(Matches(what, "Assertion failed in .*customer_log\\.cc line [0-9]+ -- CLOG == 0 -- "
                              "CustomerLogger initialized twice"))
        << what;
  }
  GetCapturedStderr();
}

TEST_F(CustomerLogTest, MissingDirectoryFailsAtTheErrorsFile) {
  const std::string dir = m_dir.file("missing");
  CaptureStderr();
  try {
    customer_logger_init(dir.c_str());
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.whatmsg(), ("fptr -- Unable to create log file " + dir +
                               "/Errors.log: No such file or directory").c_str());
  }
  GetCapturedStderr();
}

TEST_F(CustomerLogTest, DeinitWithoutInitDoesNothingAndInitWorksAgain) {
  customer_logger_deinit();
  customer_logger_init(m_dir.path().c_str());
  customer_logger_deinit();
  TempDir second;
  customer_logger_init(second.path().c_str());
  CaptureStdout();
  clog_info("again\n");
  GetCapturedStdout();
  EXPECT_TRUE(Matches(ReadFile(second.file("Info.log")), TagPattern() + "again\n"));
  EXPECT_EQ(ReadFile(m_dir.file("Info.log")), "");
}

TEST_F(CustomerLogTest, CustomerAssertionWritesBothPartsThenRaises) {
  customer_logger_init(m_dir.path().c_str());
  CaptureStderr();
  const int line = __LINE__ + 2;
  try {
    CLOG_ASSERT(2 + 2 == 5, "lane %d has no tiles\n", 3);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    const std::string err = GetCapturedStderr();
    const std::string location =
        Escape(std::string("Assertion failed in ") + __FILE__ + " line " + std::to_string(line) + " -- 2 + 2 == 5 -- ");
    const std::string message = TagPattern() + "ERROR: " + location + TagPattern() + "ERROR: lane 3 has no tiles\n";
    EXPECT_TRUE(Matches(e.what(), message)) << e.what();
    EXPECT_TRUE(Matches(err, "ERROR: " + location + "ERROR: lane 3 has no tiles\n" + message + "\n")) << err;
    EXPECT_EQ(ReadFile(m_dir.file("Errors.log")), e.what());
    EXPECT_STREQ(get_crash_reason(), e.what());
    EXPECT_EQ(e.classname(), "Assertion");
  }
}

TEST_F(CustomerLogTest, CustomerAssertionWithoutDetail) {
  CaptureStderr();
  try {
    CLOG_ASSERT(false);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    EXPECT_TRUE(Matches(e.what(), TagPattern() + "ERROR: Assertion failed in .* -- false -- ")) << e.what();
  }
  GetCapturedStderr();
}

}  // namespace

namespace {

TEST_F(CustomerLogTest, ControlBytesOfOutsideTextAreEscapedEverywhere) {
  customer_logger_init(m_dir.path().c_str());
  const size_t before = RunLogText().size();
  CaptureStderr();
  clog_error("cell '%s' in\tline %d\n", "S\x1b]0;x\x07\r2", 3);
  const std::string console = GetCapturedStderr();
  customer_logger_deinit();
  // Line end and tab of the message itself stay; ESC, BEL and CR do not.
  const std::string want = "ERROR: cell 'S\\x1b]0;x\\x07\\x0d2' in\tline 3\n";
  EXPECT_EQ(console, want);
  const std::string file = ReadFile(m_dir.path() + "/Errors.log");
  EXPECT_TRUE(Matches(file, TagPattern() + Escape(want))) << file;
  EXPECT_NE(RunLogText().substr(before).find(want), std::string::npos);
}

TEST_F(CustomerLogTest, ALinkAtALogPathIsNotFollowed) {
  const std::string victim = m_dir.path() + "/victim";
  runfold_test::WriteFile(victim, "keep");
  const std::string logs = m_dir.path() + "/Logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (logs + "/Warnings.log").c_str()), 0);
  CaptureStderr();
  EXPECT_THROW(customer_logger_init(logs.c_str()), Assertion);
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Unable to create log file " + logs + "/Warnings.log: it is a symbolic link"), std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(CustomerLogTest, CustomerAssertionAtFixedUnitAndLine) {
  const std::string head = "ERROR: Assertion failed in some/unit line 38 -- 1 > 2 -- ";
  CaptureStderr();
  try {
    CLOG_ASSERT_AT("some/unit", 38, 1 > 2);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    EXPECT_TRUE(Matches(e.what(), TagPattern() + Escape(head))) << e.what();
  }
  try {
    CLOG_ASSERT_AT("some/unit", 38, 1 > 2, "%s", "detail");
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    EXPECT_TRUE(Matches(e.what(), TagPattern() + Escape(head) + TagPattern() + "ERROR: detail")) << e.what();
  }
  GetCapturedStderr();
}

}  // namespace
