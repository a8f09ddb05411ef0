/*
 * Refuses a bitstream file unless both the file and its folder are owned by root or the effective
 * user and not writable by group or others.
 */
#include "veva/veva_axi/veva_image_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include "veva/public/veva_error.h"

namespace veva {
namespace {

void CheckSafelyOwned(const std::string& path, const char* what, Site site) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // the open reports a missing file
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  veva_fail(site, "Refusing ", what, " ", path,
            ": it must be owned by root or the running user and not writable by group or others");
}

}  // namespace

void CheckImageFile(const std::string& path, Site site) {
  const std::size_t slash = path.rfind('/');
  // "a.bit" checks ".", "/a.bit" checks "/", and "/x/a.bit" checks "/x".
  CheckSafelyOwned(slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash)),
                   "bitstream folder", site);
  CheckSafelyOwned(path, "bitstream file", site);
}

}  // namespace veva
