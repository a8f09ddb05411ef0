/*
 * Manages the completion marker FastqComplete.txt in a given folder and checks input files for
 * existence. bcl_remove_fastqcomplete_file deletes the marker; bcl_write_fastqcomplete_file writes
 * two lines, the program with its version and then a time stamp with the completion text. Both
 * existence checks return 1 for a missing file and 0 for a present one, so callers can sum them
 * into a count.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_run_log.h"
#include "vardex_api/file_io/bcl/runfold.h"

namespace {

std::string fastqcomplete_path(const std::string& dir) { return dir + "/" + "FastqComplete.txt"; }

}  // namespace

bool bcl_remove_fastqcomplete_file(const std::string& dir) {
  const std::string path = fastqcomplete_path(dir);
  // A marker that is already absent (ENOENT) counts as removed; any other failure is logged as an
  // error and gives false.
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return true;
  clog_error("Could not remove the completion marker '%s' of an earlier run: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

void bcl_write_fastqcomplete_file(const char* programName, const std::string& dir, const char* version) {
  const std::string path = fastqcomplete_path(dir);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    clog_warning("Could not create/write-to file '%s' to indicate BCL conversion completion\n", path.c_str());
    return;
  }
  // The stamp is released with std::free on return; a null stamp leaves the date field empty
  // instead of failing the write.
  std::unique_ptr<char, decltype(&std::free)> when(iso8601_time_stamp(), &std::free);
  // A marker that did not reach the disk must not claim completion: the write
  // and the close are checked and a failure gives the same warning.
  bool ok = std::fprintf(f, "%s Version %s\n", programName, version) > 0 &&
            std::fprintf(f, "%s,Fastq generation complete\n", when ? when.get() : "") > 0;
  // fclose runs even after a failed write, so the handle is always closed, and a failed close
  // clears ok too.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) clog_warning("Could not create/write-to file '%s' to indicate BCL conversion completion\n", path.c_str());
}

// Adds to a count: 0 when present, 1 when missing, with a warning naming the path and the
// consequence in description.
int check_file_existence(const std::string& path, const char* description) {
  if (infra::FileUtils::FileExists(path, 0)) return 0;
  clog_warning("missing file '%s': %s\n", path.c_str(), description);
  return 1;
}

// Same count without any warning.
int check_file_existence(const std::string& path) { return infra::FileUtils::FileExists(path, 0) ? 0 : 1; }
