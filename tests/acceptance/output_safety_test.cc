// A reused or hostile output folder and hostile text in the inputs, end to
// end: links and odd files planted in the output folder of a --force rerun,
// a second run into a folder in use, files that cannot be created, private
// inputs, control characters in RunInfo.xml, the sample sheet and paths,
// and output paths that need CSV quoting. A refused run ends with its
// message, status 1 and no completion marker, and never writes outside its
// output folder: a victim file and a victim folder outside stay as they were.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/acceptance_check.h"
#include "support/test_support.h"

namespace {

namespace fs = boost::filesystem;
using runfold_acceptance::ExpectFailedRun;
using runfold_acceptance::ReplaceInFile;
using runfold_acceptance::RunResult;
using runfold_acceptance::RunRunfold;
using runfold_test::GeneratedRun;
using runfold_test::RunFolderDesc;
using runfold_test::TempDir;

const char kVictimText[] = "precious bytes outside the output folder\n";
const char kFastqName[] = "S1_S1_L001_R1_001.fastq.gz";

// One conversion set up for a case: the run folder, an output folder that
// exists already (so every run is a --force rerun), and outside it a victim
// file and a victim folder that links planted in the output point to.
struct Scene {
  TempDir dir;
  RunFolderDesc desc = runfold_acceptance::SmallDualIndexRun(11);
  GeneratedRun run;
  std::string out = dir.file("out");
  std::string victim = dir.file("victim.txt");
  std::string victimDir = dir.file("victim_dir");

  explicit Scene(const std::function<void(RunFolderDesc&)>& shape = nullptr) {
    if (shape) shape(desc);
    run = runfold_test::GenerateRunFolder(dir.path(), desc);
    fs::create_directories(out + "/Logs");
    fs::create_directories(out + "/Reports");
    runfold_test::WriteFile(victim, kVictimText);
    fs::create_directories(victimDir);
    runfold_test::WriteFile(victimDir + "/keep.txt", kVictimText);
  }

  RunResult Run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--bcl-input-directory", run.root, "--output-directory", out, "--force"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunRunfold(args, dir.path());
  }

  // Link at out/rel to the victim file (or folder).
  void PlantLink(const std::string& rel, bool toFolder = false) {
    fs::remove_all(out + "/" + rel);
    fs::create_symlink(toFolder ? victimDir : victim, out + "/" + rel);
  }

  void ExpectVictimsIntact() {
    EXPECT_EQ(runfold_test::ReadFile(victim), kVictimText);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victimDir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(runfold_test::ReadFile(victimDir + "/keep.txt"), kVictimText);
  }
};

// ---- Links and odd files planted in the output folder of a --force rerun.

struct PlantCase {
  const char* name;
  std::function<void(RunFolderDesc&)> shape;
  std::vector<std::string> extraArgs;
  // Plants into s.out; returns the messages standard error must hold.
  std::function<std::vector<std::string>(Scene& s)> plant;
};

const std::string kLinkRefused = "it is a symbolic link (output is never written through a link)";

std::vector<PlantCase> PlantCases() {
  return {
      {"errors_log_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Logs/Errors.log");
         return {"Unable to create log file " + s.out + "/Logs//Errors.log: " + kLinkRefused};
       }},
      {"info_log_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Logs/Info.log");
         return {"Unable to create log file " + s.out + "/Logs//Info.log: " + kLinkRefused};
       }},
      {"logs_folder_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Logs", true);
         return {"Output folder " + s.out + " cannot be used: " + s.out + "/Logs/ is a symbolic link"};
       }},
      {"reports_folder_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Reports", true);
         return {"Output folder " + s.out + " cannot be used: " + s.out + "/Reports/ is a symbolic link"};
       }},
      {"sample_sheet_copy_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Reports/SampleSheet.csv");
         return {"Failed to copy file " + s.run.root + "/SampleSheet.csv to " + s.out +
                 "/Reports/SampleSheet.csv: " + s.out + "/Reports/SampleSheet.csv cannot be created: " + kLinkRefused};
       }},
      {"run_info_copy_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Reports/RunInfo.xml");
         return {"/Reports/RunInfo.xml cannot be created: " + kLinkRefused};
       }},
      {"fastq_list_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Reports/fastq_list.csv");
         return {"Could not create output file " + s.out + "/Reports//fastq_list.csv: " + kLinkRefused};
       }},
      {"demultiplex_stats_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Reports/Demultiplex_Stats.csv");
         return {"could not create file '" + s.out + "/Reports//Demultiplex_Stats.csv': " + kLinkRefused,
                 "Not every report could be written to " + s.out + "/Reports/"};
       }},
      {"index_metrics_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("Reports/IndexMetricsOut.bin");
         return {"Skipping IndexMetricsOut.bin file output", "Not every report could be written to"};
       }},
      {"fastq_file_link", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink(kFastqName);
         return {"could not open file " + s.out + "/" + kFastqName + " for writing, error: " + kLinkRefused};
       }},
      // A link at the completion marker is not here: a rerun removes whatever
      // stands at the marker's path (the link itself, never its target)
      // before it writes anything, and the marker writer's refusal of a link
      // is covered by the report unit tests.
      {"project_folder_link",
       [](RunFolderDesc& d) {
         d.samples[0].project = "ProjA";
         d.samples[1].project = "ProjB";
       },
       {"--bcl-sampleproject-subdirectories", "true"},
       [](Scene& s) -> std::vector<std::string> {
         s.PlantLink("ProjA", true);
         return {"Output subdirectory '" + s.out + "/ProjA/' cannot be used: it is a symbolic link"};
       }},
      {"demultiplex_stats_is_a_folder", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         fs::create_directories(s.out + "/Reports/Demultiplex_Stats.csv");
         return {"could not create file '" + s.out + "/Reports//Demultiplex_Stats.csv': ",
                 "Not every report could be written to " + s.out + "/Reports/"};
       }},
      {"errors_log_is_a_fifo", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         EXPECT_EQ(mkfifo((s.out + "/Logs/Errors.log").c_str(), 0600), 0);
         return {"Unable to create log file " + s.out + "/Logs//Errors.log: it is not a regular file"};
       }},
      {"report_is_a_fifo", nullptr, {},
       [](Scene& s) -> std::vector<std::string> {
         EXPECT_EQ(mkfifo((s.out + "/Reports/Quality_Metrics.csv").c_str(), 0600), 0);
         return {"could not create file '" + s.out + "/Reports//Quality_Metrics.csv': it is not a regular file"};
       }},
  };
}

class PlantedOutput : public ::testing::TestWithParam<size_t> {};

TEST_P(PlantedOutput, IsRefusedAndNothingOutsideIsWritten) {
  const PlantCase c = PlantCases()[GetParam()];
  Scene s(c.shape);
  const std::vector<std::string> messages = c.plant(s);
  const RunResult r = s.Run(c.extraArgs);
  ExpectFailedRun(r, s.out, messages);
  s.ExpectVictimsIntact();
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, PlantedOutput, ::testing::Range<size_t>(0, PlantCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return PlantCases()[info.param].name; });

// ---- One run at a time per output folder.

TEST(OutputLock, SecondRunIntoAFolderInUseIsRefusedBeforeTouchingIt) {
  Scene s;
  // Files of the run that holds the folder.
  runfold_test::WriteFile(s.out + "/Logs/Errors.log", "the other run's log\n");
  runfold_test::WriteFile(s.out + "/Reports/fastq_list.csv", "the other run's list\n");
  const std::string lockPath = s.out + "/.runfold.lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult refused = s.Run();
  ExpectFailedRun(refused, s.out,
                  {"Output folder " + s.out + " cannot be used: it is in use by another conversion (lock file " +
                   lockPath + ")"});
  EXPECT_EQ(runfold_test::ReadFile(s.out + "/Logs/Errors.log"), "the other run's log\n");
  EXPECT_EQ(runfold_test::ReadFile(s.out + "/Reports/fastq_list.csv"), "the other run's list\n");
  EXPECT_FALSE(fs::exists(s.out + "/" + kFastqName));

  // Released, the folder can be used again; the lock file stays behind.
  close(fd);
  const RunResult after = s.Run();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(fs::exists(s.out + "/Logs/FastqComplete.txt"));
  EXPECT_TRUE(fs::exists(lockPath));
}

TEST(OutputLock, TwoRunsStartedTogetherNeverBothWrite) {
  // Both start at once into a fresh folder: one converts, the other is
  // refused (or, if it started after the first ended, converts alone).
  Scene s;
  fs::remove_all(s.out);
  RunResult results[2];
  {
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back([&s, &results, i] {
        const std::string scratch = s.dir.file("scratch" + std::to_string(i));
        fs::create_directories(scratch);
        results[i] = RunRunfold({"--bcl-input-directory", s.run.root, "--output-directory", s.out, "--force"},
                                scratch);
      });
    }
    for (std::thread& t : runs) t.join();
  }
  int succeeded = 0;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.signal, 0) << r.err;
    if (r.status == 0) {
      ++succeeded;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("is in use by another conversion"), std::string::npos) << r.err;
    }
  }
  EXPECT_GE(succeeded, 1);
  // Whatever the interleaving, every FASTQ file is one run's whole output.
  const std::string gzip = runfold_acceptance::FindProgram("gzip");
  if (!gzip.empty()) {
    const RunResult t = runfold_acceptance::RunProgram(gzip, {"-t", s.out + "/" + kFastqName}, s.dir.path());
    EXPECT_EQ(t.status, 0) << t.err;
  }
}

// ---- Copies of private inputs stay private.

TEST(InputCopies, KeepTheSourcePermissionBitsAndNeverWidenThem) {
  Scene s;
  const std::string sheet = s.run.root + "/SampleSheet.csv";
  const std::string runInfo = s.run.root + "/RunInfo.xml";
  ASSERT_EQ(chmod(sheet.c_str(), 0600), 0);
  ASSERT_EQ(chmod(runInfo.c_str(), 0640), 0);
  // An earlier run's copies, readable by everyone.
  runfold_test::WriteFile(s.out + "/Reports/SampleSheet.csv", "old");
  ASSERT_EQ(chmod((s.out + "/Reports/SampleSheet.csv").c_str(), 0666), 0);
  const RunResult r = s.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((s.out + "/Reports/SampleSheet.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((s.out + "/Reports/RunInfo.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u) << std::oct << (st.st_mode & 0777);
  EXPECT_EQ(runfold_test::ReadFile(s.out + "/Reports/SampleSheet.csv"), runfold_test::ReadFile(sheet));
}

// ---- Control characters in the inputs.

bool HasRawControl(const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

struct ControlCase {
  const char* name;
  std::function<void(RunFolderDesc&)> shape;
  // Damages the run folder; returns the messages, escaped as shown.
  std::function<std::vector<std::string>(Scene& s)> damage;
};

std::vector<ControlCase> ControlCases() {
  return {
      {"instrument_with_line_end", nullptr,
       [](Scene& s) -> std::vector<std::string> {
         ReplaceInFile(s.run.root + "/RunInfo.xml", "<Instrument>GEN01", "<Instrument>GEN\n01");
         return {"In RunInfo.xml file: 'Instrument' value 'GEN\\x0a01' holds a control character"};
       }},
      {"flow_cell_with_escape", nullptr,
       [](Scene& s) -> std::vector<std::string> {
         ReplaceInFile(s.run.root + "/RunInfo.xml", "<Flowcell>GEN", "<Flowcell>\x1b[2JGEN");
         return {"In RunInfo.xml file: 'Flowcell' value '\\x1b[2JGENFLOWCELL' holds a control character"};
       }},
      {"sheet_cell_with_escape_and_bell", nullptr,
       [](Scene& s) -> std::vector<std::string> {
         ReplaceInFile(s.run.root + "/SampleSheet.csv", "S2,", "S2\x1b]0;owned\x07,");
         return {"Invalid use of Control character in line", "S2\\x1b]0;owned\\x07"};
       }},
      {"legacy_sample_id_with_bell", [](RunFolderDesc& d) { d.sheet.dialect = runfold_test::SheetDialect::Legacy; },
       [](Scene& s) -> std::vector<std::string> {
         ReplaceInFile(s.run.root + "/SampleSheet.csv", "S2,", "S\x07" "2,");
         return {"Sample Sheet Error: 'Sample_ID' can't be Undetermined and can only have alphanumeric, -, or _ "
                 "characters on line 2 of section [Data]"};
       }},
      {"input_path_with_escape", nullptr,
       [](Scene& s) -> std::vector<std::string> {
         const std::string odd = s.dir.file("run\x1b[31m\x07");
         fs::rename(s.run.root, odd);
         s.run.root = odd + "/missing";
         return {"Input run folder does not exist at " + s.dir.file("run\\x1b[31m\\x07") + "/missing"};
       }},
  };
}

class ControlCharacters : public ::testing::TestWithParam<size_t> {};

TEST_P(ControlCharacters, AreRefusedAndNeverEchoedRaw) {
  const ControlCase c = ControlCases()[GetParam()];
  Scene s(c.shape);
  const std::vector<std::string> messages = c.damage(s);
  const RunResult r = s.Run();
  ExpectFailedRun(r, s.out, messages);
  EXPECT_FALSE(HasRawControl(r.err)) << r.err;
  const std::string errorsLog = s.out + "/Logs/Errors.log";
  ASSERT_TRUE(fs::exists(errorsLog));
  const std::string logged = runfold_test::ReadFile(errorsLog);
  EXPECT_FALSE(logged.empty());
  EXPECT_FALSE(HasRawControl(logged)) << logged;
  EXPECT_FALSE(fs::exists(s.out + "/" + kFastqName));
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, ControlCharacters, ::testing::Range<size_t>(0, ControlCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return ControlCases()[info.param].name; });

// ---- fastq_list.csv stays CSV whatever the output folder is called.

// The fields of one CSV line, quotes undone (RFC 4180).
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The records of a CSV text (a quoted field may span lines).
std::vector<std::string> CsvRecords(const std::string& text) {
  std::vector<std::string> records;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == '\n' && !quoted) {
      records.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) records.push_back(current);
  return records;
}

TEST(FastqList, QuotesPathsThatNeedItAndLeavesOthersAsTheyAre) {
  const struct {
    const char* folder;
    bool quoted;
  } cases[] = {{"plain-out", false}, {"out,with,commas", true}, {"out \"quoted\"", true}, {"two\nlines", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Scene s;
    s.out = s.dir.file(c.folder);
    const RunResult r = s.Run();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = runfold_test::ReadFile(s.out + "/Reports/fastq_list.csv");
    const std::vector<std::string> records = CsvRecords(text);
    ASSERT_EQ(records.size(), 3u) << text;
    EXPECT_EQ(records[0], "RGID,RGSM,RGLB,Lane,Read1File,Read2File");
    const std::vector<std::string> fields = CsvFields(records[1]);
    ASSERT_EQ(fields.size(), 6u) << records[1];
    EXPECT_EQ(fields[1], "S1");
    EXPECT_EQ(fields[4], s.out + "/S1_S1_L001_R1_001.fastq.gz");
    EXPECT_EQ(fields[5], s.out + "/S1_S1_L001_R2_001.fastq.gz");
    EXPECT_EQ(records[1].find(",\"") != std::string::npos, c.quoted) << records[1];
    EXPECT_TRUE(fs::exists(fields[4]));
  }
}

}  // namespace
