// runfold with Azure blob inputs: the program never sets up Azure
// credentials (not even from AZ_ACCOUNT_NAME and AZ_ACCOUNT_KEY), so each
// such run ends with the failed operation's line naming the missing
// credentials, exit status 1 and no completion marker, and never hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "e2e/e2e_run.h"
#include "support/test_support.h"

namespace {

using runfold_test::TempDir;
using testing::HasSubstr;

const std::string kRun = RUNFOLD_SAMPLE_RUN;
const std::string kBlobs = "https://acct.blob.core.windows.net/runs";

TEST(AzureRunTest, AzureInputsFailForWantOfCredentials) {
  struct Case {
    std::vector<std::string> args;  // besides the output directory
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--bcl-input-directory", kBlobs + "/run1"},
       "WARNING: failed existence check for " + kBlobs + "/run1: Azure account credentials not initialized\n"},
      {{"--bcl-input-directory", kRun, "--sample-sheet", kBlobs + "/SampleSheet.csv"},
       "ERROR copying file " + kBlobs + "/SampleSheet.csv: Azure account credentials not initialized\n"},
      {{"--bcl-input-directory", kRun, "--run-info", kBlobs + "/RunInfo.xml"},
       "ERROR copying file " + kBlobs + "/RunInfo.xml: Azure account credentials not initialized\n"},
  };
  // Account variables in the environment change nothing.
  for (const bool withAccount : {false, true}) {
    if (withAccount) {
      setenv("AZ_ACCOUNT_NAME", "acct", 1);
      setenv("AZ_ACCOUNT_KEY", "c2VjcmV0LWtleQ==", 1);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : "") + (withAccount ? " with account" : ""));
      TempDir dir;
      const std::string out = dir.file("out");
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--output-directory", out});
      const runfold_e2e::Result r = runfold_e2e::RunProgram(runfold_e2e::RunfoldBinary(), args, dir.file("log"));
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.output, HasSubstr(c.line));
      EXPECT_FALSE(boost::filesystem::exists(out + "/Logs/FastqComplete.txt"));
      EXPECT_FALSE(boost::filesystem::exists(out + "/FastqComplete.txt"));
      EXPECT_THAT(r.output, testing::Not(HasSubstr("Conversion Complete.")));
    }
  }
  unsetenv("AZ_ACCOUNT_NAME");
  unsetenv("AZ_ACCOUNT_KEY");
}

}  // namespace
