/*
 * Feeds a file's bytes to the md5 context in uneven pieces with md5Update, as buffers would
 * arrive. It then checks that md5Final writes path + ".md5sum" holding the 32-character hex digest
 * that md5sum(1) prints for the same file. The calls go md5Init, md5Update repeatedly, then
 * md5Final, which takes the context by move. An md5sum file that cannot be opened only prints a
 * warning.
 */
#include "vardex_api/file_io/md5sum_file.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

extern char** environ;

namespace {

// The first word printed by md5sum(1) for path.
std::string SystemMd5sum(const std::string& path) {
  // The child's stdout is redirected onto the pipe's write end. The parent closes its own copy of
  // that end, so read sees end-of-file when the child exits. If the pipe or the spawn fails, the
  // output is empty and the function returns "".
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"md5sum", path.c_str(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, "/usr/bin/md5sum", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out.substr(0, out.find(' '));
}

TEST(Md5SideFile, MatchesMd5sumOfTheFile) {
  runfold_test::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}}) {
    const std::string path = dir.file("data" + std::to_string(size));
    std::string content;
    // Byte values cycle through 0..250, so the data includes zero bytes.
    for (size_t i = 0; i < size; ++i) content += static_cast<char>(i * 31 % 251);
    runfold_test::WriteFile(path, content);
    md5_context_ptr ctx = md5Init(path.c_str());
    // Fed in uneven pieces, as buffers arrive.
    for (size_t off = 0; off < content.size(); off += 777) {
      const size_t n = std::min<size_t>(777, content.size() - off);
      md5Update(ctx.get(), reinterpret_cast<const uint8_t*>(content.data() + off), n);
    }
    md5Final(std::move(ctx));
    const std::string side = runfold_test::ReadFile(path + ".md5sum");
    EXPECT_EQ(side.size(), 32u);
    EXPECT_EQ(side, SystemMd5sum(path)) << size;
    if (size == 0) {
      // The well-known MD5 of empty input.
      EXPECT_EQ(side, "d41d8cd98f00b204e9800998ecf8427e");
    }
  }
}

TEST(Md5SideFile, UnwritableSideFileOnlyWarns) {
  testing::internal::CaptureStdout();
  // The context is finalized with no updates; the side file's directory does not exist.
  md5Final(md5Init("/nonexistent/dir/out.fastq.gz"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: unable to open /nonexistent/dir/out.fastq.gz.md5sum to write md5sum\n");
}

}  // namespace
