// Checks of run-folder inputs before they are opened: every kind of thing
// that can stand at an input path, as a table of (what is there, state,
// refusal of a tile input, refusal of a text input).
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/run_exit.h"

namespace {

using runfold_test::TempDir;

// The message of the RunExit `body` throws; empty when it returns.
template <typename Body>
std::string Refusal(Body body) {
  // Stderr is captured for the call and then thrown away, so anything the call prints stays out of
  // the test output. Only e.what() is compared.
  testing::internal::CaptureStderr();
  std::string message;
  try {
    body();
  } catch (const RunExit& e) {
    message = e.what();
  }
  (void)testing::internal::GetCapturedStderr();
  return message;
}

// One row per kind of thing at the path. An empty refusal string means the call must return
// normally.
struct Case {
  const char* name;
  // Puts something at the path (or nothing); returns the path to probe.
  std::function<std::string(const TempDir&)> make;
  InputFileState state;
  std::string reason;      // for kUnreadable
  bool tileInputPresent;   // run_input_exists when it does not refuse
  std::string tileRefusal; // "" or the message, %s = path
  std::string textRefusal; // "" or the message, %s = path
};

// Only the first %s is replaced. An empty expectation stays empty, so Fill of "" still means no
// refusal.
std::string Fill(std::string text, const std::string& path) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

TEST(InputFiles, WhatStandsAtThePath) {
  const Case cases[] = {
      {"regular file",
       [](const TempDir& d) {
         runfold_test::WriteFile(d.file("f"), "x");
         return d.file("f");
       },
       InputFileState::kReadable, "", true, "", ""},
      {"nothing", [](const TempDir& d) { return d.file("absent"); }, InputFileState::kMissing, "", false, "", ""},
      {"below a file", [](const TempDir& d) {
         runfold_test::WriteFile(d.file("f"), "x");
         // A path under a regular file counts as missing, not unreadable, and neither check
         // refuses it.
         return d.file("f") + "/below";
       },
       InputFileState::kMissing, "", false, "", ""},
      {"named pipe",
       [](const TempDir& d) {
         EXPECT_EQ(mkfifo(d.file("p").c_str(), 0600), 0);
         return d.file("p");
       },
       InputFileState::kNotRegular, "", false, "Input file %s is not a regular file\n",
       "Sample sheet file %s is not a regular file\n"},
      {"folder", [](const TempDir& d) { return d.path(); }, InputFileState::kNotRegular, "", false,
       "Input file %s is not a regular file\n", "Sample sheet file %s is not a regular file\n"},
      {"device", [](const TempDir&) { return std::string("/dev/zero"); }, InputFileState::kNotRegular, "", false,
       "Input file %s is not a regular file\n", "Sample sheet file %s is not a regular file\n"},
      {"link to a file",
       [](const TempDir& d) {
         runfold_test::WriteFile(d.file("f"), "x");
         EXPECT_EQ(symlink(d.file("f").c_str(), d.file("l").c_str()), 0);
         return d.file("l");
       },
       InputFileState::kReadable, "", true, "", ""},
      {"dangling link",
       [](const TempDir& d) {
         // A dangling link is unreadable, with the system error text as its reason. The tile check
         // does not refuse it and reports it absent, while the text check refuses it.
         EXPECT_EQ(symlink(d.file("gone").c_str(), d.file("l").c_str()), 0);
         return d.file("l");
       },
       InputFileState::kUnreadable, "No such file or directory", false, "",
       "Sample sheet file %s cannot be read: No such file or directory\n"},
      {"link loop",
       [](const TempDir& d) {
         EXPECT_EQ(symlink(d.file("l").c_str(), d.file("l").c_str()), 0);
         return d.file("l");
       },
       InputFileState::kUnreadable, "Too many levels of symbolic links", false, "",
       "Sample sheet file %s cannot be read: Too many levels of symbolic links\n"},
      {"huge file",
       [](const TempDir& d) {
         runfold_test::WriteFile(d.file("h"), "x");
         // truncate extends the one-byte file to one byte past kMaxTextInputBytes: 67108865
         // against a limit of 67108864. Only the text check refuses it; the tile check accepts it
         // as present.
         EXPECT_EQ(truncate(d.file("h").c_str(), kMaxTextInputBytes + 1), 0);
         return d.file("h");
       },
       InputFileState::kReadable, "", true, "",
       "Sample sheet file %s is too large (67108865 bytes; the limit is 67108864)\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = c.make(dir);
    const InputFileProbe probe = probe_input_file(path);
    EXPECT_EQ(probe.state, c.state) << c.name;
    EXPECT_EQ(probe.reason, c.reason) << c.name;
    // present starts as the opposite of the expected value, so the check below fails unless the
    // call really assigned it.
    bool present = !c.tileInputPresent;
    EXPECT_EQ(Refusal([&] { present = run_input_exists(path); }), Fill(c.tileRefusal, path)) << c.name;
    if (c.tileRefusal.empty()) {
      EXPECT_EQ(present, c.tileInputPresent) << c.name;
    }
    bool checked = false;
    EXPECT_EQ(Refusal([&] { checked = check_text_input(path, "Sample sheet file"); }), Fill(c.textRefusal, path))
        << c.name;
    if (c.textRefusal.empty()) {
      // When there is no refusal, check_text_input answers true for every state except kMissing.
      EXPECT_EQ(checked, c.state != InputFileState::kMissing) << c.name;
    }
  }
}

}  // namespace
