#include "vardex_api/file_io/bcl/run_records/platform_delegate_bsd.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/platform_delegate_bsd.cc";
}  // namespace

namespace platform {

int log2_of_page_size() { return 12; }

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

uint32_t file_size_if_exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_size);
}

int flush(void* address, uint32_t length) {
  const int err = msync(address, length, MS_SYNC);
  VARDEX_ASSERT_AT(kSourceUnit, 26, err == 0);
  return 0;
}

int resize_file(const std::string& path, uint32_t length) {
  const int result = truncate(path.c_str(), static_cast<off_t>(length));
  VARDEX_ASSERT_AT(kSourceUnit, 32, result == 0);
  return 0;
}

uint32_t file_size(const std::string& path) {
  struct stat st;
  const int err = stat(path.c_str(), &st);
  VARDEX_ASSERT_AT(kSourceUnit, 39, err == 0);
  return static_cast<uint32_t>(st.st_size);
}

}  // namespace platform
