#include "vardex_api/file_io/bcl/entry/fastq_complete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/vardex_run_log.h"

namespace {

std::string fastqcomplete_path(const std::string& dir) { return dir + "/" + "FastqComplete.txt"; }

// What stands at the marker's path after a failed write (a partial file, a
// link or a file left there earlier) must not claim completion; a folder
// cannot.
void remove_failed_marker(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)unlink(path.c_str());
}

}  // namespace

bool bcl_remove_fastqcomplete_file(const std::string& dir) {
  const std::string path = fastqcomplete_path(dir);
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return true;
  clog_error("Could not remove the completion marker '%s' of an earlier run: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

bool bcl_write_fastqcomplete_file(const char* programName, const std::string& dir, const char* version) {
  const std::string path = fastqcomplete_path(dir);
  std::FILE* f = infra::OpenOutputStream(path);
  if (f == nullptr) {
    const int err = errno;
    remove_failed_marker(path);
    clog_error("Could not create/write-to file '%s' to indicate BCL conversion completion: %s\n", path.c_str(),
               infra::OutputErrorText(err).c_str());
    return false;
  }
  std::unique_ptr<char, decltype(&std::free)> when(iso8601_time_stamp(), &std::free);
  // A marker that did not reach the disk must not claim completion: the write
  // and the close are checked, and a failure removes what was written.
  bool ok = std::fprintf(f, "%s Version %s\n", programName, version) > 0 &&
            std::fprintf(f, "%s,Fastq generation complete\n", when ? when.get() : "") > 0;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    remove_failed_marker(path);
    clog_error("Could not create/write-to file '%s' to indicate BCL conversion completion\n", path.c_str());
  }
  return ok;
}

int check_file_existence(const std::string& path, const char* description) {
  if (infra::FileUtils::FileExists(path, 0)) return 0;
  clog_warning("missing file '%s': %s\n", path.c_str(), description);
  return 1;
}

int check_file_existence(const std::string& path) { return infra::FileUtils::FileExists(path, 0) ? 0 : 1; }
