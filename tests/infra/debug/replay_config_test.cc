// The replay record: JSON writing and reading, validators, setters and getters.
#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/replay_config.h"
#include "infra/util/vardex_exception.h"

namespace {

using debug_test::SyslogCapture;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;


// The message of a VardexException without its location part.
template <typename F>
std::string ErrorOf(F&& f) {
  // Calls f and returns the message of a VardexException it throws. Any other exception passes
  // through, and "<no exception>" marks a normal return so that valid and invalid cases can be
  // compared the same way.
  try {
    f();
  } catch (const VardexException& e) {
    return e.whatmsg();
  }
  return "<no exception>";
}

TEST(ReplayConfigTest, WritesAnEmptyRecordAndWarnsOnUnwritableFiles) {
  SyslogCapture log;
  TempDir dir;
  ReplayConfig rc;
  ASSERT_TRUE(rc.Write(dir.file("r.json")));
  // A record with nothing set is written as an empty JSON object.
  EXPECT_EQ(ReadFile(dir.file("r.json")), "{\n}\n");
  EXPECT_TRUE(log.Contains("Replay - writing " + dir.file("r.json")));

  // Standard error is captured because a failed write warns there as well as in the system log.
  testing::internal::CaptureStderr();
  // The parent directory does not exist, so opening fails. Write returns false and warns once on
  // each channel.
  EXPECT_FALSE(rc.Write(dir.file("missing/r.json")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("WARNING: Could not write replay file " + dir.file("missing/r.json") + ": ", 0), 0u) << err;
  EXPECT_EQ(log.CountContaining("WARNING: Replay - Could not write " + dir.file("missing/r.json") + ": "), 1);

  // With m_enabled false, Write and Read become logged no-ops, and Write returns false.
  rc.m_enabled = false;
  // The log is cleared so that the single disabled message can be compared exactly.
  log.Clear();
  EXPECT_FALSE(rc.Write(dir.file("off.json")));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Replay is disabled - will not write file"});
  rc.Read(dir.file("r.json"));
  EXPECT_TRUE(log.Contains("Replay is disabled - will not read file"));
}

// A path with a URL scheme cannot be mapped to a local file, and an empty path has nothing to
// write to; both throw Assertion rather than returning false.
TEST(ReplayConfigTest, PathRulesAndAssertions) {
  ReplayConfig rc;
  try {
    (void)rc.Write("s3://bucket/key/r.json");
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.whatmsg(), "false -- ReplayConfig::Write: Can't derive local filename from  and s3://bucket/key/r.json");
  }
  try {
    (void)rc.Write("");
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.whatmsg(), "m_cfgFilePath.size() != 0 -- ReplayConfig::Write: No configuration file provided");
  }
  // A fresh record has no earlier path to fall back on, so reading with an empty path asserts.
  EXPECT_THROW(rc.Read(""), Assertion);
}

TEST(ReplayConfigTest, RoundTripThroughAFile) {
  TempDir dir;
  ReplayConfig rc;
  // SetCommandLine joins the arguments with single spaces, giving "prog -o out".
  const char* argv[] = {"prog", "-o", "out"};
  rc.SetCommandLine(3, argv);
  rc.SetDockerImage("img:1");
  rc.SetDockerUser("me");
  // "/c::/d" and "B==2" pass the validators, as the table in ValidatorsTable shows, so the lists
  // are stored unchanged.
  rc.SetDockerVolumeList({"/a:/b", "/c::/d"});
  rc.SetDockerEnvList({"A=1", "B==2", "C=two words"});
  rc.SetSystem("1.2.3");
  rc.SetHashTableInfo("sw", 42, "-x");
  // The value of the credentials entry is written as XXX, so after reading back, cfg[0].value is
  // XXX rather than abc.
  rc.SetVardexConfig({{"credentials-1", "abc"}, {"threads", "8"}});
  // Capture starts only after the setters, so only the AddInputFile warnings are counted.
  SyslogCapture log;
  rc.AddInputFile("/in/r1.fastq", 100, "fastq1");
  EXPECT_EQ(log.CountContaining("WARNING: Replay -- Add Input File bad path "), 1);
  rc.AddInputFile("/in/r2.fastq", 200, "fastq2");
  EXPECT_EQ(log.CountContaining("WARNING: Replay -- Add Input File bad path "), 1) << "only the first call warns";
  // This overload takes the size from the file itself. A file that cannot be sized logs a warning
  // and is recorded with size 0, as inputs[2] shows.
  rc.AddInputFile(dir.file("none.bam"), "bam");
  EXPECT_EQ(log.CountContaining("WARNING: Replay -- Cannot calculate size of file " + dir.file("none.bam") + ": "), 1);
  ASSERT_TRUE(rc.Write(dir.file("r.json")));

  const std::string text = ReadFile(dir.file("r.json"));
  EXPECT_NE(text.find("\"command_line\": \"prog -o out\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"value\": \"XXX\""), std::string::npos) << "secret values are masked";
  // The numeric hash table version is stored as the JSON string "42".
  EXPECT_NE(text.find("\"hash_table_version\": \"42\""), std::string::npos);

  ReplayConfig back;
  back.Read(dir.file("r.json"));
  EXPECT_EQ(back.GetCommandLine(), "prog -o out");
  EXPECT_EQ(back.GetDockerImage(), "img:1");
  EXPECT_EQ(back.GetDockerUser(), "me");
  EXPECT_EQ(back.GetDockerVolumeList(), (std::vector<std::string>{"/a:/b", "/c::/d"}));
  EXPECT_EQ(back.GetDockerEnvList(), (std::vector<std::string>{"A=1", "B==2", "C=two words"}));
  EXPECT_EQ(back.GetSystemInfo("vardex_version"), "1.2.3");
  const auto cfg = back.GetVardexConfig();
  ASSERT_EQ(cfg.size(), 2u);
  // Entries come back in the order they were set.
  EXPECT_EQ(cfg[0].value, "XXX");
  EXPECT_EQ(cfg[1].name, "threads");
  const auto inputs = back.GetInputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1].path, "/in/r2.fastq");
  EXPECT_EQ(inputs[1].size_in_bytes, 200u);
  EXPECT_EQ(inputs[2].size_in_bytes, 0u);
  EXPECT_EQ(inputs[2].type, "bam");
}

TEST(ReplayConfigTest, ValidatorsTable) {
  ReplayConfig rc;
  struct Case {
    const char* text;
    // The expected message is compared with the whatmsg text, which does not include the location
    // part.
    const char* error;  // null: valid
  } maps[] = {
      {"/a:/b", nullptr},
      {"/a::/b", nullptr},
      {"/a:/b:/c", "Invalid volume map syntax \"/a:/b:/c\" - Expected syntax: \"path1:path2\""},
      {":/b", "Invalid volume map syntax \":/b\" - Expected syntax: \"path1:path2\""},
      {"/a: /b", "No spaces allowed in volume map: \"/a: /b\""},
  };
  for (const auto& c : maps) {
    const std::string err = ErrorOf([&] { rc.ValidateDockerVolumeMap(c.text); });
    EXPECT_EQ(err, c.error ? c.error : "<no exception>") << c.text;
  }
  Case envs[] = {
      {"A=1", nullptr},
      {"A==1", nullptr},
      {"A=two words", nullptr},
      {"A=", "Invalid environment variable syntax \"A=\" - Expected syntax: \"name=value\""},
      {"=1", "Invalid environment variable syntax \"=1\" - Expected syntax: \"name=value\""},
      {"A=1=2", "Invalid environment variable syntax \"A=1=2\" - Expected syntax: \"name=value\""},
  };
  for (const auto& c : envs) {
    const std::string err = ErrorOf([&] { rc.ValidateDockerEnv(c.text); });
    EXPECT_EQ(err, c.error ? c.error : "<no exception>") << c.text;
  }
  // The accepted type names are matched case-sensitively, so FASTQ1 is rejected.
  for (const char* t : {"fastq1", "fastq2", "bam", "unknown"}) EXPECT_TRUE(rc.ValidateInputFileType(t));
  EXPECT_FALSE(rc.ValidateInputFileType("FASTQ1"));
  // AddInputFile checks the type and throws, naming both the type and the path.
  EXPECT_EQ(ErrorOf([&] { rc.AddInputFile("/x", 1, "FASTQ1"); }), "Invalid file type \"FASTQ1\" for file /x");

  // A bad element leaves the document unchanged.
  EXPECT_THROW(rc.SetDockerVolumeList({"/a:/b", "bad"}), VardexException);
  EXPECT_TRUE(rc.Tree().empty());
}

// On an empty record, string getters return "", the list getters return empty lists and log a
// bad-path warning, and GetDockerImage throws.
TEST(ReplayConfigTest, GetterErrorsAndMissingKeys) {
  TempDir dir;
  SyslogCapture log;
  ReplayConfig rc;
  EXPECT_EQ(rc.GetCommandLine(), "");
  EXPECT_EQ(rc.GetDockerUser(), "");
  EXPECT_TRUE(rc.GetVardexConfig().empty());
  EXPECT_TRUE(rc.GetInputs().empty());
  EXPECT_TRUE(rc.GetDockerVolumeList().empty());
  EXPECT_EQ(log.CountContaining("WARNING: Replay -- Docker Volume List bad path: "), 1);
  EXPECT_TRUE(rc.GetDockerEnvList().empty());
  EXPECT_EQ(log.CountContaining("WARNING: Replay -- Docker Environment List bad path:No such node"), 1);
  EXPECT_EQ(ErrorOf([&] { (void)rc.GetDockerImage(); }).rfind("Could not get docker image from : ", 0), 0u);
  testing::internal::CaptureStderr();
  // GetSystemInfo warns on standard error without a line end and returns "".
  EXPECT_EQ(rc.GetSystemInfo("nodename"), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("WARNING: Could not get system nodename from : ", 0), 0u);
  EXPECT_NE(err.back(), '\n') << "no line end";

  // An empty volume list is stored as an empty volume_map string, and it reads back as an empty
  // list.
  rc.SetDockerVolumeList({});
  EXPECT_TRUE(rc.GetDockerVolumeList().empty());
  ASSERT_TRUE(rc.Write(dir.file("v.json")));
  EXPECT_NE(ReadFile(dir.file("v.json")).find("\"volume_map\": \"\""), std::string::npos);

  // size_in_bytes must be all digits; "12x" makes GetInputs throw, naming both the value and the
  // file.
  WriteFile(dir.file("bad_size.json"),
            "{\"inputs\": [{\"type\": \"bam\", \"path\": \"/p\", \"size_in_bytes\": \"12x\"}]}");
  ReplayConfig sized;
  sized.Read(dir.file("bad_size.json"));
  EXPECT_EQ(ErrorOf([&] { (void)sized.GetInputs(); })
                .rfind("size_in_bytes value 12x is not a number in " + dir.file("bad_size.json") + ": ", 0),
            0u);
  // An input entry without a path makes GetInputs throw.
  WriteFile(dir.file("no_path.json"), "{\"inputs\": [{\"type\": \"bam\", \"size_in_bytes\": \"1\"}]}");
  sized.Read(dir.file("no_path.json"));
  EXPECT_EQ(
      ErrorOf([&] { (void)sized.GetInputs(); }).rfind("Could not get inputs property from " + dir.file("no_path.json"), 0),
      0u);

  // The truncated JSON makes Read throw, but the previously loaded tree stays in place.
  WriteFile(dir.file("broken.json"), "{\"a\": ");
  const std::string before = sized.CfgFilePath();
  EXPECT_EQ(ErrorOf([&] { sized.Read(dir.file("broken.json")); }).rfind("Could not read " + dir.file("broken.json") + ": ", 0),
            0u);
  EXPECT_EQ(sized.Tree().get_child("inputs").size(), 1u) << "a failed parse keeps the document";
  // An empty path keeps the previous one, which is read again.
  EXPECT_EQ(ErrorOf([&] { sized.Read(""); }).rfind("Could not read " + dir.file("broken.json"), 0), 0u);
  EXPECT_EQ(sized.CfgFilePath(), dir.file("broken.json"));
  (void)before;
}

}  // namespace
