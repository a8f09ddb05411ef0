// The trace facility.
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "infra/debug/dlog.h"

namespace {

// A thread's first name is its kernel thread id, and each SetThreadName appends " : <name>". At
// the default verbosity of 1 nothing is traced.
TEST(DlogTest, ThreadNamesStartAsTheKernelIdAndGrow) {
  std::thread([] {
    const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    EXPECT_EQ(dlog::GetThreadName(), tid);
    testing::internal::CaptureStdout();
    dlog::SetThreadName("rx");
    dlog::SetThreadName("tx");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "verbosity 1 traces nothing";
    EXPECT_EQ(dlog::GetThreadName(), tid + " : rx : tx");
  }).join();
}

TEST(DlogTest, TraceLinesCarryTimeHeaderTagLineAndThread) {
  testing::internal::CaptureStdout();
  {
    infra::MutexLock lock(dlog::DBG_Mutex);
    // Zeroing DBG_Seconds under its mutex makes the next trace line print the System Time header
    // first.
    dlog::DBG_Seconds = 0;
  }
  // Level 2 is above the verbosity of 1, so only the two level-1 lines appear.
  DLOG_TRACE(2, "TEST", "hidden %d\n", 1);
  DLOG_TRACE(1, "TEST", "shown %d\n", 2);
  DLOG_TRACE(1, "TEST", "again\n");
  // At verbosity 5, SetThreadName traces itself under the DLOG tag with the new name. Verbosity is
  // then set back to 1 so later tests see the default.
  dlog::DBG_Verbosity = 5;
  dlog::SetThreadName("main");
  dlog::DBG_Verbosity = 1;
  const std::string out = testing::internal::GetCapturedStdout();
  // "\nSystem Time: Mon DD YYYY  HH:MM:SS\n\n" before the first line.
  ASSERT_EQ(out.rfind("\nSystem Time: ", 0), 0u) << out;
  const size_t header = out.find("\n\n", 1);
  ASSERT_NE(header, std::string::npos);
  // header - 14 is the length of the time text that follows the 14 characters "\nSystem Time: ".
  EXPECT_EQ(header - 14, std::string("Dec 13 2026  08:46:53").size()) << out;
  // "  <s>:<ms>:<us>  TEST-<line>  (<thread>) || shown 2\n"
  const std::string line = out.substr(header + 2, out.find('\n', header + 2) - header - 2);
  EXPECT_EQ(line.rfind("  ", 0), 0u);
  // c1 and c2 bound the millisecond field and sp starts the tag, so distances of 4 require
  // three-digit milliseconds and microseconds.
  const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1), sp = line.find("  ", 2);
  ASSERT_NE(sp, std::string::npos) << line;
  EXPECT_EQ(c2 - c1, 4u) << line;
  EXPECT_EQ(sp - c2, 4u) << line;
  EXPECT_EQ(line.substr(sp, 8), "  TEST-0");
  // sp + 11 skips two spaces, "TEST-" and a four-digit, zero-padded line number.
  EXPECT_EQ(line.substr(sp + 11, 3), "  (") << line;
  EXPECT_NE(line.find(") || shown 2"), std::string::npos) << line;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(") || again\n"), std::string::npos);
  const size_t dl = out.find("  DLOG-0058  (");
  ASSERT_NE(dl, std::string::npos) << out;
  EXPECT_NE(out.find(" : main) || ", dl), std::string::npos) << out;
  EXPECT_NE(out.find("    New Thread(TID 0x", dl), std::string::npos) << out;
}

TEST(DlogTest, TimeStampIsMicroseconds) {
  const int64_t t = dlog::TimeStamp();
  EXPECT_GT(t, int64_t{1600000000} * 1000000);
  char small[5];
  // A 5-byte buffer holds 4 characters and the terminator, so LocalTime truncates to the size it
  // is given.
  dlog::LocalTime(small, sizeof small);
  EXPECT_EQ(std::string(small).size(), 4u);
}

}  // namespace
