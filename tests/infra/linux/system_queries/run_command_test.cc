/*
 * Runs real tools through RunCommandCapture and RunCommandToFd, checking the started flag, errno
 * on a failed start, the exit status and the output captured or written to a file.
 */
#include "infra/linux/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_support.h"

namespace {

TEST(RunCommand, CapturesOutputAndStatus) {
  std::string out;
  // The arguments hold shell syntax, and the output shows them unchanged, so no shell parsed them.
  infra::CommandResult r = infra::RunCommandCapture({"printf", "%s|", "a b", "$(id);`x`"}, &out);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(out, "a b|$(id);`x`|");  // arguments reach the tool as they are

  r = infra::RunCommandCapture({"sh", "-c", "echo partial; exit 3"}, &out);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(out, "partial\n");

  // The third argument caps the captured output at 10 bytes.
  r = infra::RunCommandCapture({"head", "-c", "100000", "/dev/zero"}, &out, 10);
  EXPECT_EQ(r.exit_status, 0);  // the rest was drained, the tool finished
  EXPECT_EQ(out, std::string(10, '\0'));
}

TEST(RunCommand, MissingProgramIsNotStarted) {
  std::string out = "stale";
  // A failed start clears the output and reports the exec error in errno_value.
  const infra::CommandResult r = infra::RunCommandCapture({"/nonexistent/tool"}, &out);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.errno_value, ENOENT);
  EXPECT_EQ(out, "");
  // An empty argument list is never started.
  EXPECT_FALSE(infra::RunCommandCapture({}, &out).started);
}

TEST(RunCommand, OutputToOwnFile) {
  runfold_test::TempDir dir;
  const std::string path = dir.file("out.txt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const infra::CommandResult r = infra::RunCommandToFd({"echo", "to file"}, fd);
  ::close(fd);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(runfold_test::ReadFile(path), "to file\n");
}

}  // namespace
