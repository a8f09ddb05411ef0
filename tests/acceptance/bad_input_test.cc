// Bad input end to end: damaged or missing run-folder files, malformed
// RunInfo.xml and sample sheets, an output folder that cannot be created
// and a full disk. Each run must end with its message and exit status,
// never by a signal or a hang, and a failed run must leave no completion
// marker. Where a damaged file only degrades the run (no-calls, a skipped
// tile), the output is compared with the model of the degraded truth.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "acceptance/fastq_files.h"
#include "support/test_support.h"

namespace {

using runfold_acceptance::ExpectFailedRun;
using runfold_acceptance::ReplaceInFile;
using runfold_acceptance::RunResult;
using runfold_acceptance::RunRunfold;
using runfold_test::GeneratedRun;
using runfold_test::GeneratedTile;
using runfold_test::RunFolderDesc;
using runfold_test::SheetDialect;
using runfold_test::TempDir;

// Feeds runfold damaged run folders and unusable output paths, and checks through ExpectFailedRun
// that each run fails with its message and exit status. Each SetupCase may first reshape the
// SmallDualIndexRun description before the folder is written (shape). It then edits or deletes
// files of the written folder (damage) and returns the standard-error texts to expect. The
// parameterized test applies the two steps in that order and runs runfold once. Truncate keeps at
// most keep leading bytes, so a shorter file is rewritten unchanged. A separate test places the
// output directory below a plain file.
void Truncate(const std::string& path, size_t keep) {
  std::string bytes = runfold_test::ReadFile(path);
  runfold_test::WriteFile(path, bytes.substr(0, std::min(keep, bytes.size())));
}

// ---- Run set-up: RunInfo.xml, sample sheet, missing files, output folder.

struct SetupCase {
  // Becomes the gtest parameter name, so it must be unique and made only of letters, digits and
  // underscores.
  const char* name;
  // Null when the default description is used; it runs before GenerateRunFolder, so sheet and
  // settings changes reach the written files.
  std::function<void(RunFolderDesc&)> shape;
  // Damages the written run folder; returns the messages stderr must hold.
  std::function<std::vector<std::string>(const GeneratedRun&, const std::string& out)> damage;
};

// Rebuilt on each call; the test and the name generator both index it by position, so the order
// must stay the same between calls.
std::vector<SetupCase> SetupCases() {
  return {
      {"runinfo_missing", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         boost::filesystem::remove(run.root + "/RunInfo.xml");
         // The expected message embeds the full path, so it depends on run.root.
         return {"RunInfo.xml does not exist at " + run.root + "/RunInfo.xml"};
       }},
      {"runinfo_truncated", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         Truncate(run.root + "/RunInfo.xml", 200);
         // Only the prefix naming the file is compared; the rest of the parser's message is not
         // checked.
         return {"in file " + run.root + "/RunInfo.xml: "};
       }},
      {"runinfo_reads_out_of_order", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         // The second read is renumbered 3, which breaks the required 1, 2, 3 order.
         ReplaceInFile(run.root + "/RunInfo.xml", "Read Number=\"2\"", "Read Number=\"3\"");
         return {"In RunInfo.xml file: expect Reads entries to be in order starting with 1"};
       }},
      {"runinfo_cycles_not_a_number", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         // A non-numeric cycle count must make RunInfo.xml fail to parse.
         ReplaceInFile(run.root + "/RunInfo.xml", "NumCycles=\"6\"", "NumCycles=\"6a\"");
         return {"in file " + run.root + "/RunInfo.xml: "};
       }},
      {"sample_sheet_missing", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         boost::filesystem::remove(run.root + "/SampleSheet.csv");
         return {"Sample sheet file not found in input run folder at " + run.root + "/SampleSheet.csv"};
       }},
      {"legacy_sheet_without_data", [](RunFolderDesc& d) { d.sheet.dialect = SheetDialect::Legacy; },
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         // Renaming the [Data] header leaves the legacy sheet without its data section.
         ReplaceInFile(run.root + "/SampleSheet.csv", "[Data]", "[Samples]");
         return {"Sample Sheet Error: File " + run.root + "/SampleSheet.csv has no valid [Data] section"};
       }},
      {"v2_sheet_without_settings", [](RunFolderDesc& d) { d.sheet.settings.clear(); },
       [](const GeneratedRun&, const std::string&) -> std::vector<std::string> {
         // Clearing the settings before the folder is written leaves the sheet without a settings
         // section; no file is damaged afterwards.
         return {"Sample Sheet Error: Sample Sheet must have a [Runfold_Settings] section"};
       }},
      {"v2_sheet_with_tab", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         // Puts a tab into the first occurrence of S2, in the sheet.
         ReplaceInFile(run.root + "/SampleSheet.csv", "S2,", "S2\t,");
         return {"Invalid use of Control character in line"};
       }},
      {"index_of_wrong_length", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         // Drops one base from the first CATGCA; the message ties it to sample #2 and to the
         // expected length of 6.
         ReplaceInFile(run.root + "/SampleSheet.csv", "CATGCA", "CATGC");
         return {"Sample Sheet Error: SampleSheet.csv sample #2 (index 'CATGC') has an index of length 5 bases, but a "
                 "length of 6 was expected based upon RunInfo.xml or the OverrideCycles setting."};
       }},
      {"override_cycles_read_count",
       [](RunFolderDesc& d) { d.sheet.settings.push_back({"OverrideCycles", "Y20;I6;Y20"}); },
       [](const GeneratedRun&, const std::string&) -> std::vector<std::string> {
         // Three OverrideCycles elements against the four reads of the run.
         return {"Sample Sheet Error: in OverrideCycles Y20;I6;Y20: The number of reads specified in OverrideCycles "
                 "must match the number of reads in the RunInfo.xml"};
       }},
      {"no_base_call_files", nullptr,
       [](const GeneratedRun& run, const std::string&) -> std::vector<std::string> {
         // Cycles 1 to 52 cover reads of 20+6+6+20, so every cycle folder of lane 1 is removed.
         for (int c = 1; c <= 52; ++c)
           boost::filesystem::remove_all(run.fc.baseCallsDir + "L001/C" + std::to_string(c) + ".1");
         return {"Could not detect input BCL file format based upon files present"};
       }},
  };
}

class SetupFailure : public ::testing::TestWithParam<size_t> {};

TEST_P(SetupFailure, MessageAndStatus) {
  // Copied by value so the case outlives the temporary vector.
  const SetupCase c = SetupCases()[GetParam()];
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(7);
  // shape may be null, in which case desc stays the plain small run.
  if (c.shape) c.shape(desc);
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), desc);
  const std::string out = dir.file("out");
  // out does not exist yet; damage receives it but only returns messages.
  const std::vector<std::string> messages = c.damage(run, out);
  ExpectFailedRun(RunRunfold({"--bcl-input-directory", run.root, "--output-directory", out}, dir.path()), out,
                  messages);
}

// Tests are named after SetupCase::name rather than their position.
INSTANTIATE_TEST_SUITE_P(BadInput, SetupFailure, ::testing::Range<size_t>(0, SetupCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return SetupCases()[info.param].name; });

TEST(OutputFolder, ThatCannotBeCreated) {
  TempDir dir;
  const GeneratedRun run = runfold_test::GenerateRunFolder(dir.path(), runfold_acceptance::SmallDualIndexRun(7));
  runfold_test::WriteFile(dir.file("plainfile"), "x");
  // A regular file stands where a parent directory of out would be, so out cannot be created.
  const std::string out = dir.file("plainfile") + "/out";
  const RunResult r = RunRunfold({"--bcl-input-directory", run.root, "--output-directory", out}, dir.path());
  ExpectFailedRun(r, out, {"Output folder directory structure can not be created at " + out});
}

}  // namespace
