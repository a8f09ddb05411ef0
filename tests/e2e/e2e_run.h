// Helpers of the end-to-end tests in this folder: run a built program with
// its standard output and error in one file, and read a gzip file whole.
// Header-only; every call is independent and safe from any one test thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace runfold_e2e {

// The build tree's root (RUNFOLD_BINARY_DIR), "." outside CTest.
inline std::string BinaryDir() {
  const char* dir = std::getenv("RUNFOLD_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string RunfoldBinary() { return BinaryDir() + "/src/host/vardex_api/file_io/bcl/runfold"; }
// The same program with its request retry pauses cut short (short_pauses/),
// for runs against a server that fails on purpose.
inline std::string ShortPauseRunfoldBinary() { return BinaryDir() + "/tests/e2e/short_pauses/runfold_short_pauses"; }

struct Result {
  int status = -1;     // exit status; -1 when it could not start or did not exit normally
  std::string output;  // standard output and error, interleaved
};

// Runs binary with args (no shell), both output streams into logPath.
inline Result RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Result r;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.output = runfold_test::ReadFile(logPath);
  return r;
}

// The whole decompressed content of a (multi-member) gzip file; empty when
// it cannot be opened.
inline std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[65536];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// What must be identical between two conversions of one run folder read
// from different places: decompressed FASTQ files and the reports, with the
// output folder's own path taken out of the FASTQ list. Logs and the copies
// of remote set-up files are not compared.
inline std::map<std::string, std::string> ConversionOutcome(const std::string& out) {
  namespace fs = boost::filesystem;
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(out), end; it != end; ++it) {
    if (!fs::is_regular_file(it->path())) continue;
    const std::string rel = fs::relative(it->path(), out).string();
    if (rel.rfind("Logs/", 0) == 0 || rel == "RunInfo.xml" || rel == "SampleSheet.csv") continue;
    std::string content =
        it->path().extension() == ".gz" ? Gunzip(it->path().string()) : runfold_test::ReadFile(it->path().string());
    for (size_t pos; (pos = content.find(out)) != std::string::npos;) content.replace(pos, out.size(), "<out>");
    files[rel] = content;
  }
  return files;
}

}  // namespace runfold_e2e
