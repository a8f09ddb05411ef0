/*
 * Tests the error framework: gen_string_ text joining, the assertion and throw macros and their
 * message forms, exception class names, and the side effects of a failure, which are a line on
 * stderr, two system-log records (the full message, then the detail), the process-wide crash
 * reason and one call to the diagnostics dump hook. ErrorFrameworkTest collects records through
 * the logger's sink and restores the crash reason, the watchdog flag and the dump hook in SetUp
 * and TearDown, since all three are process-wide. Further cases cover a second failure, the
 * watchdog fault flag, copies, non-fatal exceptions and the infra forms, which print, if at all,
 * only on stdout.
 */
#include "infra/util/vardex_exception.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "infra/util/crash_reason.h"
#include "infra/util/diagnostics_hook.h"
#include "infra/util/sys_logger.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Counts calls of the diagnostics dump hook; SetUp sets it back to zero.
int g_dumps = 0;
void CountDump() { ++g_dumps; }

// Explicit values let the test see gen_string_ write the underlying number: kHeld is 3.
enum class LockStatus { kFree = 0, kHeld = 3 };

// Collects system-log records and resets the process-wide crash state, so
// each test sees only its own effects.
class ErrorFrameworkTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_crash_reason();
    VardexException::g_watchdogFault = false;
    g_dumps = 0;
    infra::SetDiagnosticsDumpHook(&CountDump);
    SysLogger::SetSinkForTesting([this](int level, const std::string& record) {
      m_levels.push_back(level);
      // Drops everything up to and including the first ") ", which is the "(program|user) "
      // prefix, so records compare against bare messages; every record must carry that prefix.
      m_records.push_back(record.substr(record.find(") ") + 2));
    });
  }
  void TearDown() override {
    SysLogger::SetSinkForTesting(nullptr);
    infra::SetDiagnosticsDumpHook(nullptr);
    VardexException::g_watchdogFault = false;
    reset_crash_reason();
  }
  std::vector<std::string> m_records;
  std::vector<int> m_levels;
};

TEST(GenString, JoinsPartsWithoutSeparators) {
  struct Case {
    std::string got;
    std::string want;
  };
  const char* nullText = nullptr;
  // Numbers of every width are written in decimal unless a manipulator changes the base, std::hex
  // stays in force until std::dec within one call (255 gives ff and 16 gives 10, then 16 again), a
  // scoped enum writes its value, and a null C string ends the text, dropping every later part.
  const Case cases[] = {
      {gen_string_(), ""},
      {gen_string_("a", std::string("b"), 'c', 12, -3, 4000000000u, -5ll, 18446744073709551615ull), "abc12-34000000000-518446744073709551615"},
      {gen_string_("VA 0x", std::hex, 255, ": ", 16, std::dec, " ", 16), "VA 0xff: 10 16"},
      {gen_string_(10), "10"},  // the next call starts in decimal again
      {gen_string_(LockStatus::kHeld, "/", LockStatus::kFree), "3/0"},
      {gen_string_("before", nullText, "after"), "before"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ErrorFrameworkTest, AssertionWithoutDetailsEndsInSeparator) {
  CaptureStderr();
  // __LINE__ + 2 is the line of VARDEX_ASSERT below, so the gap must be kept if lines are inserted
  // between them.
  const int line = __LINE__ + 2;
  try {
    VARDEX_ASSERT(1 + 1 == 3);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    // With no details the message still ends in " -- " after the condition.
    const std::string want = std::string("Assertion failed in ") + __FILE__ + " line " + std::to_string(line) +
                             " -- 1 + 1 == 3 -- ";
    EXPECT_EQ(e.what(), want);
    // whatmsg is the message without its location: the text after "line N -- ".
    EXPECT_STREQ(e.whatmsg(), "1 + 1 == 3 -- ");
    EXPECT_EQ(e.classname(), "Assertion");
    EXPECT_EQ(GetCapturedStderr(), want + "\n");
    ASSERT_EQ(m_records.size(), 2u);
    // Two records: the whole message, then whatmsg, the first at level 6.
    EXPECT_EQ(m_records[0], want);
    EXPECT_EQ(m_records[1], "1 + 1 == 3 -- ");
    EXPECT_EQ(m_levels[0], 6);  // LOG_INFO
    // The first failure in a process sets the crash reason to the whole message and calls the dump
    // hook once.
    EXPECT_STREQ(get_crash_reason(), want.c_str());
    EXPECT_EQ(g_dumps, 1);
  }
}

TEST_F(ErrorFrameworkTest, AssertionDetailsFollowConditionWithoutBlanks) {
  CaptureStderr();
  const int line = __LINE__ + 2;
  try {
    // Details are joined as given, with no blank added: count=42 name x.
    VARDEX_ASSERT(false, "count=", 42, " name ", std::string("x"));
  } catch (const VardexException& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Assertion failed in ") + __FILE__ + " line " +
                                         std::to_string(line) + " -- false -- count=42 name x");
  }
  GetCapturedStderr();
}

TEST_F(ErrorFrameworkTest, FixedLocationFormsNameTheGivenUnitAndLine) {
  CaptureStderr();
  // A condition that holds throws nothing; the file and line given replace __FILE__ and __LINE__
  // in the message.
  VARDEX_ASSERT_AT("vardex_api/file_io/bcl/unit.cc", 17, 2 + 2 == 4, "never built");
  try {
    VARDEX_ASSERT_AT("vardex_api/file_io/bcl/unit.cc", 17, 2 + 2 == 5, "n=", 5);
    FAIL() << "no throw";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(), "Assertion failed in vardex_api/file_io/bcl/unit.cc line 17 -- 2 + 2 == 5 -- n=5");
  }
  try {
    // The throw form starts with "Exception thrown in" rather than "Assertion failed in", and it
    // carries the class name.
    VARDEX_THROW_AT("vardex_api/file_io/bcl/other", 1354, CompressionError, "deflate failed: ", -2);
    FAIL() << "no throw";
  } catch (const CompressionError& e) {
    EXPECT_STREQ(e.what(), "Exception thrown in vardex_api/file_io/bcl/other line 1354 -- deflate failed: -2");
    EXPECT_EQ(e.classname(), "CompressionError");
  }
  GetCapturedStderr();
}

TEST_F(ErrorFrameworkTest, ThrownErrorFormNamesClassAndDetail) {
  CaptureStderr();
  const int line = __LINE__ + 2;
  try {
    VARDEX_THROW(CompressionError, "deflate failed: ", -2);
  } catch (const VardexException& e) {
    const std::string want = std::string("Exception thrown in ") + __FILE__ + " line " + std::to_string(line) +
                             " -- deflate failed: -2";
    EXPECT_EQ(e.what(), want);
    EXPECT_STREQ(e.whatmsg(), "deflate failed: -2");
    EXPECT_EQ(e.classname(), "CompressionError");
    // The same two records as an assertion: the full message, then the detail.
    ASSERT_EQ(m_records.size(), 2u);
    EXPECT_EQ(m_records[0], want);
    EXPECT_EQ(m_records[1], "deflate failed: -2");
  }
  GetCapturedStderr();
}

TEST_F(ErrorFrameworkTest, ClassNames) {
  CaptureStderr();
  auto nameOf = [](auto raise) {
    try {
      raise();
    } catch (const VardexException& e) {
      return e.classname();
    }
    return std::string("no throw");
  };
  // The base class and vardex_throw_msg report an empty class name; each derived class reports its
  // own.
  EXPECT_EQ(nameOf([] { vardex_throw<VardexException>("m"); }), "");
  EXPECT_EQ(nameOf([] { vardex_throw_msg("m"); }), "");
  EXPECT_EQ(nameOf([] { vardex_throw<WatchDogException>("m"); }), "WatchDogException");
  EXPECT_EQ(nameOf([] { vardex_throw<AioReadFailed>("m"); }), "AioReadFailed");
  EXPECT_EQ(nameOf([] { vardex_throw<AioReturnFailed>("m"); }), "AioReturnFailed");
  EXPECT_EQ(nameOf([] { vardex_throw<AioSuspendFailed>("m"); }), "AioSuspendFailed");
  EXPECT_EQ(nameOf([] { vardex_throw<VardexRunLogException>("m"); }), "VardexRunLogException");
  EXPECT_EQ(nameOf([] { vardex_throw<ThreadActivityMonitorException>("m"); }), "ThreadActivityMonitorException");
  GetCapturedStderr();
}

TEST_F(ErrorFrameworkTest, MessageWithoutSeparatorIsLoggedWholeTwice) {
  CaptureStderr();
  try {
    // The text has no " -- ", so whatmsg is the whole message and both records are the same.
    vardex_throw_msg("plain failure");
  } catch (const VardexException& e) {
    EXPECT_STREQ(e.whatmsg(), "plain failure");
  }
  EXPECT_EQ(GetCapturedStderr(), "plain failure\n");
  EXPECT_EQ(m_records, (std::vector<std::string>{"plain failure", "plain failure"}));
}

TEST_F(ErrorFrameworkTest, SecondFailureReportsInitialCrashReason) {
  CaptureStderr();
  std::string first;
  try {
    // Sets the crash reason, so the second failure below finds it already set.
    VARDEX_ASSERT(false, "first");
  } catch (const Assertion& e) {
    first = e.what();
  }
  m_records.clear();
  GetCapturedStderr();
  CaptureStderr();
  try {
    VARDEX_ASSERT(false, "second");
  } catch (const Assertion& e) {
    const std::string err = GetCapturedStderr();
    // A later failure first prints "Initial crash reason:" with the stored text, then its own
    // message; that first line is also a third record, placed before the usual two.
    EXPECT_EQ(err, "Initial crash reason: " + first + "\n" + e.what() + "\n");
    ASSERT_EQ(m_records.size(), 3u);
    EXPECT_EQ(m_records[0], "Initial crash reason: " + first);
  }
  // The crash reason still holds the first failure.
  EXPECT_EQ(std::string(get_crash_reason()), first);
}

TEST_F(ErrorFrameworkTest, WatchdogFaultOnlyLogs) {
  // With the flag set, a failure still throws but writes only one record.
  VardexException::g_watchdogFault = true;
  CaptureStderr();
  try {
    VARDEX_ASSERT(false, "during fault");
  } catch (const Assertion&) {
  }
  // No stderr line, no crash reason and no dump.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(get_crash_reason(), nullptr);
  EXPECT_EQ(g_dumps, 0);
  ASSERT_EQ(m_records.size(), 1u);
  std::ostringstream handle;
  // The record ends with the throwing thread's pthread handle in hex.
  handle << std::hex << static_cast<unsigned long>(pthread_self());
  EXPECT_EQ(m_records[0].rfind("Ignoring exception generated by WatchDog diagnostic: Assertion failed in ", 0), 0u);
  const std::string tail = " -- false -- during fault (thread=0x" + handle.str() + ")";
  EXPECT_EQ(m_records[0].substr(m_records[0].size() - tail.size()), tail);
}

TEST_F(ErrorFrameworkTest, CopyDoesNotReportAgain) {
  CaptureStderr();
  try {
    try {
      vardex_throw_msg("once");
    } catch (const VardexException& e) {
      // The copy is thrown instead of the original, and only the original's construction reports,
      // so stderr shows the message once and there are two records, not four.
      VardexException copy(e);
      throw copy;
    }
  } catch (const VardexException& e) {
    EXPECT_STREQ(e.what(), "once");
  }
  EXPECT_EQ(GetCapturedStderr(), "once\n");
  EXPECT_EQ(m_records.size(), 2u);
}

TEST_F(ErrorFrameworkTest, NonFatalOnlyWritesOneRecord) {
  // The watchdog flag makes no difference here.
  for (bool fault : {false, true}) {
    m_records.clear();
    VardexException::g_watchdogFault = fault;
    CaptureStderr();
    NonFatalException e("mutex busy");
    EXPECT_EQ(GetCapturedStderr(), "");
    // One record with a prefix, nothing on stderr and no crash reason; the class name is empty.
    EXPECT_EQ(m_records, std::vector<std::string>{"Caught Non-fatal exception: mutex busy"});
    EXPECT_STREQ(e.what(), "mutex busy");
    EXPECT_EQ(e.classname(), "");
  }
  EXPECT_EQ(get_crash_reason(), nullptr);
}

TEST_F(ErrorFrameworkTest, InfraFormsPrintOnStdoutOnly) {
  CaptureStdout();
  CaptureStderr();
  try {
    // The bare form prints nothing.
    infra::infra_throw("bare");
  } catch (const infra::InfraException& e) {
    EXPECT_STREQ(e.what(), "bare");
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  CaptureStdout();
  const int line = __LINE__ + 3;
  std::string message;
  try {
    INFRA_ASSERT(2 < 1, "Digest context not initialized");
  } catch (const infra::InfraException& e) {
    message = e.what();
  }
  EXPECT_EQ(message, std::string("Assertion failed in ") + __FILE__ + " line " + std::to_string(line) +
                         " -- 2 < 1 -- Digest context not initialized");
  // The assert form prints "INFRA error:" and its message on stdout.
  EXPECT_EQ(GetCapturedStdout(), "INFRA error: " + message + "\n");
  CaptureStdout();
  const int line2 = __LINE__ + 2;
  try {
    INFRA_THROW("Invalid digest type ", 6);
  } catch (const infra::InfraException& e) {
    message = e.what();
  }
  EXPECT_EQ(message,
            std::string("Assertion failed in ") + __FILE__ + " line " + std::to_string(line2) + " -- Invalid digest type 6");
  EXPECT_EQ(GetCapturedStdout(), "INFRA error: " + message + "\n");
  EXPECT_EQ(GetCapturedStderr(), "");
  // The infra forms write no records and leave the crash reason unset.
  EXPECT_TRUE(m_records.empty());
  EXPECT_EQ(get_crash_reason(), nullptr);
}

TEST(CrashReason, FirstReasonWinsAndIsCut) {
  reset_crash_reason();
  // The buffer is 1024 bytes, so at most 1023 characters are kept.
  EXPECT_EQ(get_crash_buffer_size(), 1024);
  EXPECT_EQ(get_crash_reason(), nullptr);
  const std::string longText(2000, 'r');
  // Returns null when no reason was stored before.
  EXPECT_EQ(set_crash_reason(longText.c_str()), nullptr);
  EXPECT_EQ(std::string(get_crash_reason()), longText.substr(0, 1023));
  // When one is already stored, returns that earlier reason.
  const char* earlier = set_crash_reason("B");
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(std::string(earlier), longText.substr(0, 1023));
  reset_crash_reason();
  EXPECT_EQ(get_crash_reason(), nullptr);
  EXPECT_EQ(set_crash_reason("A"), nullptr);
  EXPECT_STREQ(get_crash_reason(), "A");
  // Leaves no reason behind for later tests.
  reset_crash_reason();
}

}  // namespace
