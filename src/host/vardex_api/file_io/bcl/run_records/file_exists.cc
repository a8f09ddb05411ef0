/*
 * Answers whether a file or folder can be opened by opening it and closing it again at once, and
 * ends the run with an error line when a required file cannot be opened.
 */
#include "vardex_api/file_io/bcl/run_records/file_exists.h"

#include <dirent.h>

#include <cstdio>

#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/run_exit.h"

bool fexists(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

bool fexists(const std::string& path) { return fexists(path.c_str()); }

bool direxists(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

void file_exists_or_exit(const std::string& path) {
  if (!fexists(path)) run_error_exit(bcl_internal::format_text("Expected file not found: %s\n", path.c_str()));
}
