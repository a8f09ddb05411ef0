// Output files and folders in a folder that may hold what an earlier run or
// another user left there: links, FIFOs, folders, wide permissions, a lock.
#include "infra/util/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace {

using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(OutputFiles, OpenNeverFollowsALinkNorBlocksOnAFifo) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  WriteFile(victim, "keep");
  const struct {
    const char* name;
    std::function<void(const std::string& path)> plant;  // null: nothing there
    int wantErrno;                                       // 0: opens
  } cases[] = {
      {"new file", nullptr, 0},
      {"earlier file", [](const std::string& p) { WriteFile(p, "old bytes"); }, 0},
      {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, ELOOP},
      {"dangling link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(dir.file("created-through-link").c_str(), p.c_str()), 0); },
       ELOOP},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, EISDIR},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("out" + std::to_string(n++));
    if (c.plant) c.plant(path);
    errno = 0;
    const int fd = infra::OpenOutputFile(path, O_TRUNC);
    if (c.wantErrno == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, "new", 3), 3);
      ::close(fd);
      EXPECT_EQ(ReadFile(path), "new");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno);
    }
  }
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_NE(::access(dir.file("created-through-link").c_str(), F_OK), 0);
  EXPECT_EQ(infra::OutputErrorText(ELOOP), "it is a symbolic link (output is never written through a link)");
  EXPECT_EQ(infra::OutputErrorText(EINVAL), "it is not a regular file");

  // A stream appends or replaces.
  const std::string log = dir.file("log");
  WriteFile(log, "an earlier log");
  for (bool append : {false, true, true}) {
    FILE* f = infra::OpenOutputStream(log, append);
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
  }
  EXPECT_EQ(ReadFile(log), "xxx");
  EXPECT_EQ(infra::OpenOutputStream(dir.file("out2")), nullptr);  // the link
}

TEST(OutputFiles, OpenBelowAFolderFollowsNoLinkOnTheWay) {
  TempDir dir;
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const std::string top = dir.file("top");
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (top + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((top + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (top + "/a/deeper").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere + "/f").c_str(), (top + "/a/file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((top + "/a/fifo").c_str(), 0600), 0);
  WriteFile(top + "/plain", "a file");
  const std::string linkToTop = dir.file("top-link");
  ASSERT_EQ(::symlink(top.c_str(), linkToTop.c_str()), 0);
  const struct {
    std::string folder;
    std::string relative;
    int wantErrno;  // 0: opens
  } cases[] = {
      {top, "new", 0},
      {top, "made/on/the/way", 0},
      {linkToTop, "a/through-the-chosen-link", 0},
      {top, "link/f", ELOOP},
      {top, "a/deeper/f", ELOOP},
      {top, "a/file-link", ELOOP},
      {top, "a/fifo", EINVAL},
      {top, "plain/f", ENOTDIR},
      {top, "../f", EINVAL},
      {top, "a/./f", EINVAL},
      {top, "a//f", EINVAL},
      {top, "a/", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.relative);
    errno = 0;
    const int fd = infra::OpenOutputFileBelow(c.folder, c.relative, O_TRUNC, 0600);
    if (c.wantErrno == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, "new", 3), 3);
      ::close(fd);
      EXPECT_EQ(ReadFile(c.folder + "/" + c.relative), "new");
      EXPECT_EQ(ModeOf(c.folder + "/" + c.relative), 0600u);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno);
    }
  }
  EXPECT_EQ(::rmdir(elsewhere.c_str()), 0) << "nothing was made where the links point";
  EXPECT_EQ(::access(dir.file("f").c_str(), F_OK), -1);
}

TEST(OutputFiles, OwnedFolderCheck) {
  TempDir dir;
  const std::string real = dir.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link").c_str()), 0);
  WriteFile(dir.file("file"), "x");
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {real, ""},
      {real + "/", ""},
      {dir.file("link"), "is a symbolic link"},
      {dir.file("link") + "/", "is a symbolic link"},  // a trailing "/" must not follow it
      {dir.file("file"), "is not a folder"},
      {dir.file("missing"), "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(infra::CheckOwnedFolder(c.path), c.want) << c.path;
  if (::geteuid() == 0) {
    const std::string foreign = dir.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(infra::CheckOwnedFolder(foreign), "is owned by another user");
  }
}

TEST(OutputFiles, FolderLockAdmitsOneHolderAtATime) {
  TempDir dir;
  infra::OutputFolderLock first;
  std::string why;
  ASSERT_TRUE(first.Acquire(dir.path(), &why)) << why;
  {
    infra::OutputFolderLock second;
    EXPECT_FALSE(second.Acquire(dir.path(), &why));
    EXPECT_EQ(why, "it is in use by another conversion (lock file " + dir.path() + "/.runfold.lock)");
    EXPECT_FALSE(second.Held());
  }
  infra::OutputFolderLock moved = std::move(first);
  EXPECT_FALSE(first.Held());
  infra::OutputFolderLock third;
  EXPECT_FALSE(third.Acquire(dir.path(), &why));  // the moved lock still holds
  moved = infra::OutputFolderLock();              // released
  EXPECT_TRUE(third.Acquire(dir.path(), &why)) << why;

  TempDir other;
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), other.file(".runfold.lock").c_str()), 0);
  infra::OutputFolderLock planted;
  EXPECT_FALSE(planted.Acquire(other.path(), &why));
  EXPECT_NE(why.find("cannot be created: it is a symbolic link"), std::string::npos) << why;
  EXPECT_NE(::access(dir.file("victim").c_str(), F_OK), 0);
}

TEST(OutputFiles, CopiesKeepTheSourcePermissionsNeverWider) {
  TempDir dir;
  const std::string source = dir.file("sheet.csv");
  WriteFile(source, "[Header]\nprivate\n");
  const struct {
    mode_t source;
    int earlier;  // mode of a file already at the target; -1 none
    mode_t want;
  } cases[] = {
      {0600, -1, 0600},    // a private input stays private
      {0600, 0666, 0600},  // an earlier copy readable by all is narrowed
      {0640, 0604, 0600},  // never wider than the source nor than it was
      {0644, 0600, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string target = dir.file("copy" + std::to_string(n++));
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    if (c.earlier >= 0) {
      WriteFile(target, "an earlier, longer copy of some other sheet\n");
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.earlier)), 0);
    }
    EXPECT_EQ(infra::CopyToOutputFile(source, target), "") << target;
    EXPECT_EQ(ReadFile(target), "[Header]\nprivate\n");
    // New files are created under the umask, which may only narrow.
    EXPECT_EQ(ModeOf(target) & ~c.want, 0u) << std::oct << ModeOf(target);
    if (c.earlier >= 0) {
      EXPECT_EQ(ModeOf(target), c.want) << std::oct << ModeOf(target);
    }
  }
  // The source itself as target is left alone, a link is refused.
  EXPECT_EQ(infra::CopyToOutputFile(source, source), "");
  EXPECT_EQ(ReadFile(source), "[Header]\nprivate\n");
  const std::string victim = dir.file("victim");
  WriteFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("linked").c_str()), 0);
  EXPECT_EQ(infra::CopyToOutputFile(source, dir.file("linked")),
            dir.file("linked") + " cannot be created: it is a symbolic link (output is never written through a link)");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(infra::CopyToOutputFile(dir.file("absent"), dir.file("copy9")),
            dir.file("absent") + " cannot be read: No such file or directory");
}

}  // namespace
