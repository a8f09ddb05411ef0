#include <cstdio>
#include <ctime>
#include <string>

#include "infra/util/customer_log.h"
#include "vardex_api/file_io/bcl/runfold.h"

void bcl_write_fastqcomplete_file(const char* programName, const std::string& dir, const char* version) {
  const std::string path = dir + "/FastqComplete.txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  bool ok = f != nullptr;
  if (ok) {
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    ok = std::fprintf(f, "%s Version %s\n", programName, version) > 0 &&
         std::fprintf(f, "%s,Fastq generation complete\n", when) > 0;
    ok = (std::fclose(f) == 0) && ok;
  }
  if (!ok) clog_warning("Could not create/write-to file '%s' to indicate BCL conversion completion\n", path.c_str());
}
