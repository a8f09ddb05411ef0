// The PID file: digits only, a live owner refused, stale files taken over in
// place (no shell, no removal), one winner among processes racing for a stale
// file, and the read side.
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/debug/debug_test_util.h"
#include "infra/linux/ipc/ipc_test_util.h"
#include "infra/linux/ipc/pid_file.h"
#include "support/expect_infra_error.h"
#include "support/test_support.h"

namespace {

using debug_test::SyslogCapture;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// Returns the inode number, or 0 when stat fails, so a file removed and created again shows a
// different number than one rewritten in place.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// SavePidFile must write only the decimal process id, with no newline. The mask 07777 keeps the
// setuid, setgid and sticky bits, so any of them or any group or other write bit fails the 0644
// check.
TEST(PidFileTest, FreshFileHoldsOnlyTheDigitsAndIsNotWritableByOthers) {
  TempDir dir;
  const std::string path = dir.file("svc.pid");
  PidFile f(path);
  ASSERT_TRUE(f.SavePidFile());
  EXPECT_EQ(ReadFile(path), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(PidFileTest, LiveOwnerInAnotherProcessIsRefusedAndTheFileKept) {
  TempDir dir;
  const std::string path = dir.file("svc.pid");
  PidFile f(path);
  ASSERT_TRUE(f.SavePidFile());
  // The child returns 1 only if its own SavePidFile succeeded, so exit status 0 means it was
  // refused while this process still holds the file.
  const auto r = debug_test::RunInChild([&] {
    PidFile other(path);
    return other.SavePidFile() ? 1 : 0;
  });
  EXPECT_TRUE(r.ExitedWith(0));
  // IndexOf is negative when the text is absent, so 0 or more means the child printed the refusal
  // naming this process's id.
  EXPECT_GE(r.IndexOf("Cannot save pid file - process " + std::to_string(getpid()) +
                      " has locked the pid file and is still running"),
            0);
  EXPECT_EQ(ReadFile(path), std::to_string(getpid()));
}

TEST(PidFileTest, StaleFileIsTakenOverInPlace) {
  const std::string dead = std::to_string(ipc_test::DeadPid());
  // Four stale contents are tried: the id of an ended process, "0", an empty file and text that is
  // no number. Each must be taken over.
  for (const std::string& content : {dead, std::string("0"), std::string(""), std::string("not a pid\n")}) {
    TempDir dir;
    // Shell syntax in the path must stay a file name.
    const std::string path = dir.file("a b;touch pwned");
    WriteFile(path, content);
    const ino_t before = InodeOf(path);
    PidFile f(path);
    EXPECT_TRUE(f.SavePidFile()) << content;
    EXPECT_EQ(ReadFile(path), std::to_string(getpid())) << content;
    // The inode recorded before the save must be unchanged. That shows the file was rewritten
    // through the same inode rather than unlinked and created again.
    EXPECT_EQ(InodeOf(path), before) << "taken over, not removed and created again";
    // Had the path gone through a shell, "touch pwned" would have created pwned in the working
    // directory or in the temporary directory, so both places are checked.
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);
  }
}

TEST(PidFileTest, OneWinnerAmongProcessesRacingForAStaleFile) {
  TempDir dir;
  const std::string path = dir.file("svc.pid");
  WriteFile(path, std::to_string(ipc_test::DeadPid()));
  constexpr int kRacers = 6;
  ipc_test::Pipe go;
  // The counter lives in shared anonymous memory, so increments made by the forked racers are
  // visible to the parent.
  auto* winners = ipc_test::SharedAnon<std::atomic<int>>();
  std::vector<pid_t> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.push_back(ipc_test::Fork([&] {
      if (!go.Receive()) return 2;
      PidFile f(path);
      if (f.SavePidFile()) winners->fetch_add(1);
      pause();  // keep the file locked until the test has counted
      return 0;
    }));
  }
  // One token per racer releases all six at about the same time, so their SavePidFile calls
  // overlap.
  for (int i = 0; i < kRacers; ++i) go.Send();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(winners->load(), 1);
  const std::string owner = ReadFile(path);
  bool ownerIsARacer = false;
  // The file must name one of the forked racers and not the parent, which never called
  // SavePidFile.
  for (pid_t p : racers) ownerIsARacer |= owner == std::to_string(p);
  EXPECT_TRUE(ownerIsARacer) << owner;
  for (pid_t p : racers) ipc_test::KillAndReap(p);
}

TEST(PidFileTest, SymbolicLinkAtTheStalePathIsNotFollowed) {
  TempDir dir;
  const std::string target = dir.file("elsewhere");
  WriteFile(target, std::to_string(ipc_test::DeadPid()));
  const std::string path = dir.file("svc.pid");
  // The pid file path is a symbolic link to a file holding an ended process's id. SavePidFile must
  // refuse it, and the target's content must stay unchanged.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  PidFile f(path);
  EXPECT_FALSE(f.SavePidFile());
  EXPECT_NE(ReadFile(target), std::to_string(getpid()));
}

TEST(PidFileTest, MissingDirectoryIsAnInfrastructureError) {
  TempDir dir;
  const std::string missing = dir.file("no/such");
  struct Case {
    std::string path;
    std::string dir;
  };
  // Two cases: a path inside a directory that does not exist, and a bare relative name. For the
  // bare name the directory in the message is the empty string.
  for (const Case& c : {Case{missing + "/svc.pid", missing}, Case{"bare.pid", ""}}) {
    PidFile f(c.path);
    std::string out;
    // CaptureInfraError returns the exception's text and stores the printed line in out, which
    // must carry the "INFRA error: " prefix.
    const std::string what = runfold_test::CaptureInfraError([&] { (void)f.SavePidFile(); }, &out);
    const std::string expected =
        "Assertion failed in src/host/infra/linux/pid_file line 49 -- Directory " + c.dir + " does not exist";
    EXPECT_EQ(what, expected);
    EXPECT_EQ(out, "INFRA error: " + expected + "\n");
  }
  // The bare name must not have been created in the working directory.
  EXPECT_NE(access("bare.pid", F_OK), 0);
}

TEST(PidFileTest, GetPidTable) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    bool result;
    int pid;
  };
  // A missing file returns false and leaves pid at 99. "4242", "-7" and "  12\n" succeed, so a
  // negative id, leading spaces and a trailing newline are accepted. "", "abc" and "0" return
  // false and set pid to 0.
  const Case cases[] = {{nullptr, false, 99}, {"4242", true, 4242}, {"-7", true, -7},  {"", false, 0},
                        {"abc", false, 0},    {"  12\n", true, 12},  {"0", false, 0}};
  for (const Case& c : cases) {
    const std::string path = dir.file("get.pid");
    // Every case uses the same path, so the previous case's file is removed first. In the nullptr
    // case nothing is written back.
    unlink(path.c_str());
    if (c.content != nullptr) WriteFile(path, c.content);
    PidFile f(path);
    int pid = 99;
    EXPECT_EQ(f.GetPid(pid), c.result) << (c.content ? c.content : "(none)");
    EXPECT_EQ(pid, c.pid) << (c.content ? c.content : "(none)");
  }
}

TEST(PidFileTest, GetPidReadsOnlyARegularFileAndNeverBlocks) {
  TempDir dir;
  const std::string target = dir.file("target.pid");
  WriteFile(target, "4242");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // Each case puts something other than a regular file at the path. Even the symbolic link, whose
  // target holds a valid id, must make GetPid return false and set pid to 0.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string("odd_") + c.what);
    c.make(path);
    // In a child: a read that blocks on a FIFO without writer would hang the test.
    const pid_t child = ipc_test::Fork([&] {
      PidFile f(path);
      int pid = 99;
      const bool got = f.GetPid(pid);
      return !got && pid == 0 ? 0 : 1;
    });
    // The bounded Wait turns a GetPid that blocks into a failure instead of a hang.
    EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child, 5000), 0)) << c.what;
  }
}

TEST(PidFileTest, RefusedObjectNeverRemovesTheOwnersFile) {
  TempDir dir;
  const std::string path = dir.file("svc.pid");
  PidFile owner(path);
  ASSERT_TRUE(owner.SavePidFile());
  {
    SyslogCapture log;
    PidFile second(path);
    second.SetRemoveOnDestroy(true);
    EXPECT_FALSE(second.SavePidFile());
  }
  EXPECT_EQ(ReadFile(path), std::to_string(getpid())) << "the owner's file is still there";
  // A third process must still find it owned.
  const pid_t child = ipc_test::Fork([&] {
    PidFile third(path);
    return third.SavePidFile() ? 1 : 0;
  });
  EXPECT_TRUE(ipc_test::ExitedWith(ipc_test::Wait(child), 0));
}

TEST(PidFileTest, OwnerDoesNotRemoveAFileThatReplacedItsOwn) {
  TempDir dir;
  const std::string path = dir.file("svc.pid");
  {
    PidFile owner(path);
    owner.SetRemoveOnDestroy(true);
    ASSERT_TRUE(owner.SavePidFile());
    const std::string other = dir.file("other.pid");
    WriteFile(other, "1");
    // rename puts another file under the owner's path while the owner still holds it. On
    // destruction the owner must leave that new file, whose content is "1".
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  }
  EXPECT_EQ(ReadFile(path), "1");
}

TEST(PidFileTest, DestructionRemovesTheFileOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir.file("svc.pid");
  {
    PidFile keep(path);
    ASSERT_TRUE(keep.SavePidFile());
  }
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // The file is removed so the next scope starts without one.
  unlink(path.c_str());
  {
    PidFile remove(path);
    remove.SetRemoveOnDestroy(true);
    ASSERT_TRUE(remove.SavePidFile());
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  {
    // Never saved and nothing there: no descriptor of the process is closed.
    PidFile unused(path);
    unused.SetRemoveOnDestroy(true);
  }
  // fcntl with F_GETFD returns -1 only for a closed descriptor, so standard input must still be
  // open after the unused object is destroyed.
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input still open";
}

}  // namespace
