/*
 * Tests SysLogger through a testing sink that receives each system-log record as a level and a
 * text, with stdout and stderr captured to check echoing. The fixture installs the sink in SetUp
 * and removes it in TearDown, and Prefix rebuilds the "(program|user) " tag that every record
 * carries. The cases cover identities, echo rules, verbatim text, masking of URL and key secrets,
 * cutting of long text, line splitting, the shared instance, timestamps and the copy file written
 * to an output directory. The copy-file settings are process-wide, so that test changes them in a
 * fixed order.
 */
#include "infra/util/sys_logger.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "infra/linux/system_info.h"
#include "infra/util/crash_reason.h"
#include "infra/util/vardex_exception.h"
#include "support/test_support.h"

namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// One record as the sink received it: the syslog level and the full text, prefix included.
struct Record {
  int level;
  std::string text;
};

class SysLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every logger in a test reports here instead of to syslog, so records can be counted and
    // compared exactly.
    SysLogger::SetSinkForTesting([this](int level, const std::string& text) { m_records.push_back({level, text}); });
  }
  void TearDown() override {
    SysLogger::SetSinkForTesting(nullptr);
    // Clears the process-wide crash reason, which a failing assertion in a test may have set, so
    // the next test starts without one.
    reset_crash_reason();
  }
  // Records begin with the short program name and the logger's user name in parentheses, then one
  // blank.
  std::string Prefix(const SysLogger& log) const {
    return "(" + std::string(program_invocation_short_name) + "|" + log.UserName() + ") ";
  }
  std::vector<Record> m_records;
};

TEST_F(SysLoggerTest, IdentitiesAndHostName) {
  struct Case {
    SysLogger::Log id;
    std::string ident;
    bool hasHost;
  };
  // Only the vardex identity puts the short host name in its records; the others leave it empty.
  const Case cases[] = {{SysLogger::VARDEX, "vardex", true},
                        {SysLogger::VARDEX_MOND, "vardex_mond", false},
                        {SysLogger::VARDEXD_HP, "vardexd_hp", false},
                        {SysLogger::VARDEXD, "vardexd", false}};
  for (const Case& c : cases) {
    SysLogger log(c.id, false);
    EXPECT_EQ(log.Ident(), c.ident);
    EXPECT_EQ(log.HostName(), c.hasHost ? infra::GetShortHostName() : "");
    // Root is named "root"; any other user is named by infra::GetUserId().
    EXPECT_EQ(log.UserName(), getuid() == 0 ? "root" : infra::GetUserId());
  }
}

TEST_F(SysLoggerTest, UnknownIdentityFailsTheAssertion) {
  CaptureStderr();
  try {
    // The constructor must fail its assertion on a value it does not recognize; stderr is captured
    // because the assertion reports itself there.
    SysLogger log(static_cast<SysLogger::Log>(2), false);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    // whatmsg holds only the condition and the detail, without the location part.
    EXPECT_STREQ(e.whatmsg(), "false -- Unrecognized log file");
  }
  GetCapturedStderr();
}

TEST_F(SysLoggerTest, EchoRules) {
  struct Case {
    bool verbose;
    bool echo;
    bool error;
    std::string out;
    std::string err;
  };
  // Read from the rows: info goes to stdout when either verbose or echo is set; an error goes to
  // stderr only when echo is set, whatever verbose says; each call still writes exactly one
  // record, at LOG_INFO or LOG_ERR.
  const Case cases[] = {
      {false, false, false, "", ""},     {true, false, false, "m\n", ""}, {false, true, false, "m\n", ""},
      {true, false, true, "", ""},       {false, true, true, "", "m\n"},  {true, true, true, "", "m\n"},
  };
  for (const Case& c : cases) {
    SysLogger log(SysLogger::VARDEX_MOND, c.verbose);
    // Clearing per case makes the size check count only this call.
    m_records.clear();
    CaptureStdout();
    CaptureStderr();
    if (c.error) {
      log.LogError("m", c.echo);
    } else {
      log.LogInfo("m", c.echo);
    }
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    ASSERT_EQ(m_records.size(), 1u);
    EXPECT_EQ(m_records[0].level, c.error ? LOG_ERR : LOG_INFO);
    EXPECT_EQ(m_records[0].text, Prefix(log) + "m");
  }
}

TEST_F(SysLoggerTest, MessagesAreNeverFormats) {
  SysLogger log(SysLogger::VARDEX_MOND, false);
  // Percent signs and conversions such as %s and %n must come out unchanged, because the text is
  // never used as a format.
  log.LogInfo("100% %s %n done");
  log.SysLog(LOG_WARNING, "%d");
  ASSERT_EQ(m_records.size(), 2u);
  EXPECT_EQ(m_records[0].text, Prefix(log) + "100% %s %n done");
  EXPECT_EQ(m_records[1].level, LOG_WARNING);
  EXPECT_EQ(m_records[1].text, Prefix(log) + "%d");
}

TEST_F(SysLoggerTest, UrlSecretsAreMasked) {
  SysLogger log(SysLogger::VARDEX_MOND, false);
  CaptureStderr();
  // Only this call echoes, because LogError is given echo true; the formatted and line forms reach
  // only the sink.
  log.LogError("GET https://u:p@h/o?sig=zz failed", true);
  log.LogFormattedInfo("%s", "s3://b/k?token=abc");
  log.LogErrorLines("x https://h/o?X-Amz-Signature=q\n");
  // Masking keeps lengths: the user u becomes X, the password p becomes Y, and each query value is
  // replaced by as many X as it has characters, so sig=zz becomes sig=XX and token=abc becomes
  // token=XXX.
  EXPECT_EQ(GetCapturedStderr(), "GET https://X:Y@h/o?sig=XX failed\n");
  ASSERT_EQ(m_records.size(), 3u);
  EXPECT_EQ(m_records[0].text, Prefix(log) + "GET https://X:Y@h/o?sig=XX failed");
  EXPECT_EQ(m_records[1].text, Prefix(log) + "s3://b/k?token=XXX");
  EXPECT_EQ(m_records[2].text, Prefix(log) + "x https://h/o?X-Amz-Signature=X");
}

TEST_F(SysLoggerTest, FormattedInfoIsCutAndNeverEchoes) {
  SysLogger log(SysLogger::VARDEX_MOND, true);
  // 1500 characters, more than the 1023 that the formatted form keeps.
  const std::string longText(1500, 'a');
  CaptureStdout();
  log.LogFormattedInfo("%s", longText.c_str());
  log.LogFormattedInfo("n=%d", 7);
  // Nothing appears on stdout although the logger is verbose.
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_EQ(m_records.size(), 2u);
  EXPECT_EQ(m_records[0].text, Prefix(log) + std::string(1023, 'a'));
  EXPECT_EQ(m_records[1].text, Prefix(log) + "n=7");
}

TEST_F(SysLoggerTest, LineSplitting) {
  SysLogger log(SysLogger::VARDEX_MOND, false);
  // The empty line between a and b gives an empty record, the final newline adds none, and an
  // empty string writes nothing: three records in all.
  log.LogInfoLines("a\n\nb\n");
  log.LogInfoLines("");
  ASSERT_EQ(m_records.size(), 3u);
  EXPECT_EQ(m_records[0].text, Prefix(log) + "a");
  EXPECT_EQ(m_records[1].text, Prefix(log) + "");
  EXPECT_EQ(m_records[2].text, Prefix(log) + "b");

  m_records.clear();
  const std::string longLine(2000, 'z');
  log.LogErrorLines(longLine + "\nshort");
  log.LogInfoLines(longLine);
  ASSERT_EQ(m_records.size(), 3u);
  EXPECT_EQ(m_records[0].level, LOG_ERR);
  // A line from LogErrorLines is cut to 1023 characters, while the single line passed to
  // LogInfoLines below is kept whole at 2000, as the third check shows.
  EXPECT_EQ(m_records[0].text, Prefix(log) + std::string(1023, 'z'));
  EXPECT_EQ(m_records[1].text, Prefix(log) + "short");
  EXPECT_EQ(m_records[2].text, Prefix(log) + longLine);
}

TEST_F(SysLoggerTest, CommandLineIsMaskedAndEndsInBlank) {
  SysLogger log(SysLogger::VARDEX_MOND, false);
  const char* argv[] = {"runfold", "--sse-read-key", "a2V5PT0=", "https://user:pw@host/x?sig=abc"};
  // Each of the four arguments is followed by one blank, and a second record then gives the
  // working directory and a newline.
  log.LogCommandLine(4, argv, false, true);
  ASSERT_EQ(m_records.size(), 2u);
  // The value after --sse-read-key is replaced by eight X, one per character, and the URL's user,
  // password and query value are masked as in the logging calls.
  EXPECT_EQ(m_records[0].text,
            Prefix(log) + "Command Line: runfold --sse-read-key XXXXXXXX https://XXXX:YY@host/x?sig=XXX ");
  EXPECT_EQ(m_records[1].text, Prefix(log) + "CWD: " + std::filesystem::current_path().string() + "\n");
}

TEST_F(SysLoggerTest, InstanceIsCreatedOnce) {
  SysLogger* a = SysLogger::Instance();
  // The first call creates the instance and later arguments are ignored, so the identity stays the
  // one a already has.
  SysLogger* b = SysLogger::Instance(SysLogger::VARDEXD, true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Ident(), "vardex");
  m_records.clear();
  // The free function writes through the shared instance, with that instance's prefix.
  SysLoggerLogInfo("from C");
  ASSERT_EQ(m_records.size(), 1u);
  EXPECT_EQ(m_records[0].text, Prefix(*a) + "from C");
}

TEST_F(SysLoggerTest, LocalTimestamp) {
  SysLogger log(SysLogger::VARDEX_MOND, false);
  // Local date and time to the second, with no fraction and no zone.
  EXPECT_TRUE(std::regex_match(log.LogTimestamp(std::chrono::system_clock::now()),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

// The copy switch is process-wide and never goes off again, so the modes are
// checked in one test, from off to on.
TEST_F(SysLoggerTest, CopyFileModesAndLines) {
  TempDir dir;
  // A directory that does not exist and a cloud URL are both refused as output directories; an
  // existing local directory is accepted.
  SysLogger::LogSetOutputDirectory(dir.file("missing"));
  EXPECT_FALSE(SysLogger::LogIsValidOutDir());
  SysLogger::LogSetOutputDirectory("s3://bucket/logs");
  EXPECT_FALSE(SysLogger::LogIsValidOutDir());
  SysLogger::LogSetOutputDirectory(dir.path());
  EXPECT_TRUE(SysLogger::LogIsValidOutDir());
  EXPECT_EQ(SysLogger::LogOutDirEnabled(), SysLogger::OUTDIR_WHEN_VALID_ON_CLOUD);
  EXPECT_FALSE(SysLogger::LogIsCloud());

  // Logs one line through a fresh logger and reports whether any file appeared in the directory;
  // stdout is swallowed in case a creation message is printed.
  auto copyOn = [&] {
    SysLogger probe(SysLogger::VARDEX_MOND, false);
    CaptureStdout();
    probe.LogInfo("probe");
    GetCapturedStdout();
    return !std::filesystem::is_empty(dir.path());
  };
  // None of these modes makes a copy while the process is not marked as on the cloud.
  for (SysLogger::LogOutDir mode :
       {SysLogger::OUTDIR_NEVER, SysLogger::OUTDIR_NEVER_2, SysLogger::OUTDIR_WHEN_VALID_ON_CLOUD}) {
    SysLogger::LogSetOutDirEnable(mode);
    SysLogger::InitLogToOutputDir();
    EXPECT_FALSE(copyOn()) << mode;
  }
  // On the cloud but with the directory marked invalid: still no copy.
  SysLogger::LogSetOnCloud(true);
  SysLogger::LogSetValidOutDir(false);
  SysLogger::InitLogToOutputDir();
  EXPECT_FALSE(copyOn());
  SysLogger::LogSetValidOutDir(true);
  SysLogger::LogSetOnCloud(false);
  // A valid directory with this mode, off the cloud, is the first setting that turns copying on,
  // and copying stays on for the rest of the process.
  SysLogger::LogSetOutDirEnable(SysLogger::OUTDIR_WHEN_VALID);
  SysLogger::InitLogToOutputDir();

  SysLogger log(SysLogger::VARDEX_MOND, false);
  CaptureStdout();
  log.LogInfo("hello");
  // Lines logged through LogErrorLines are not copied, so the file holds only hello and second.
  log.LogErrorLines("not copied");
  log.LogError("second");
  const std::string out = GetCapturedStdout();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  // The file name carries 13 digits, then the process id.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(dir.path() + "/vardex_syslog_[0-9]{13}_" +
                                                    std::to_string(getpid()) + "\\.log")))
      << files[0];
  // Creating the file prints its path once on stdout.
  EXPECT_EQ(out, "Generating system log at " + files[0] + "\n");
  const std::string prog = program_invocation_short_name;
  const std::string line = " +" + prog + "\\[" + std::to_string(getpid()) + "\\]: \\(" + prog + "\\|" +
                           log.UserName() + "\\) ";
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} ";
  const std::string text = ReadFile(files[0]);
  // No host name for this identity: two blanks after the time.
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + line + "hello\n" + stamp + line + "second\n"))) << text;
  // The stamp "YYYY-MM-DD HH:MM:SS" is 19 characters, so index 19 is the blank after it, and the
  // empty host name leaves a second blank at index 20, before the program name.
  EXPECT_EQ(text.find("  " + prog), 19u);

  // A copy file that cannot be created: reported once, records go on.
  std::string gone;
  {
    // The temporary directory is removed at the end of this block, leaving a path that no longer
    // exists.
    TempDir removed;
    gone = removed.path();
    SysLogger::LogSetOutputDirectory(gone);
  }
  // A new logger tries to open a copy file in the missing directory; the first record prints the
  // path with the system error, the next repeats only the path, and both records still reach the
  // sink.
  SysLogger other(SysLogger::VARDEXD, false);
  m_records.clear();
  CaptureStdout();
  other.LogInfo("a");
  other.LogInfo("b");
  const std::string failed = GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(failed, std::regex("Unable to create local file (" + gone +
                                                  "/vardex_syslog_[0-9]+_[0-9]+\\.log): No such file or directory\n"
                                                  "Unable to create local file \\1\n")))
      << failed;
  EXPECT_EQ(m_records.size(), 2u);
}

}  // namespace
