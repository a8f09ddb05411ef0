/*
 * Sorts an input path into readable, missing, not a regular file or unreadable, and turns that
 * state into run errors or message text. probe_input_file does the sorting. run_input_exists,
 * absent_input_text and check_text_input each probe again on their own, so two calls can disagree
 * if the path changes between them. Remote paths only get an existence check.
 */
#include "vardex_api/file_io/bcl/run_records/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/storage/file_utils.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/run_exit.h"

using bcl_internal::format_text;

namespace {

bool is_local(const std::string& path) {
  return infra::FileUtils::GetHostType(path) == infra::FileUtils::kHostLocal;
}

InputFileProbe unreadable(int error) { return {InputFileState::kUnreadable, std::strerror(error)}; }

}  // namespace

InputFileProbe probe_input_file(const std::string& path) {
  if (!is_local(path)) {
    // Remote paths never report kNotRegular or kUnreadable and carry no reason.
    return {infra::FileUtils::FileExists(path) ? InputFileState::kReadable : InputFileState::kMissing, ""};
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // lstat looks at the path itself, so a dangling link is not reported missing here. ENOENT or
    // ENOTDIR (a non-folder in the prefix) returns the default probe, which is kMissing.
    return errno == ENOENT || errno == ENOTDIR ? InputFileProbe{} : unreadable(errno);
  }
  // A link is judged by what it points at; a dangling or looping link
  // exists but cannot be read.
  if (stat(path.c_str(), &st) != 0) return unreadable(errno);
  // A folder, pipe, device or socket is refused before any open is tried.
  if (!S_ISREG(st.st_mode)) return {InputFileState::kNotRegular, ""};
  // Non-blocking, in case the path changed into a pipe since the stat.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  close(fd);
  return {InputFileState::kReadable, ""};
}

bool run_input_exists(const std::string& path) {
  const InputFileProbe probe = probe_input_file(path);
  if (probe.state == InputFileState::kNotRegular) {
    run_error_exit(format_text("Input file %s is not a regular file\n", path.c_str()));
  }
  return probe.state == InputFileState::kReadable;
}

std::string absent_input_text(const char* problem, const std::string& path) {
  const InputFileProbe probe = probe_input_file(path);
  // Only kUnreadable changes the wording; every other state gets "<problem> '<path>'".
  if (probe.state == InputFileState::kUnreadable) return "File '" + path + "' cannot be read (" + probe.reason + ")";
  return std::string(problem) + " '" + path + "'";
}

bool check_text_input(const std::string& path, const char* label) {
  const InputFileProbe probe = probe_input_file(path);
  switch (probe.state) {
    case InputFileState::kMissing:
      return false;
    case InputFileState::kNotRegular:
      run_error_exit(format_text("%s %s is not a regular file\n", label, path.c_str()));
    case InputFileState::kUnreadable:
      run_error_exit(format_text("%s %s cannot be read: %s\n", label, path.c_str(), probe.reason.c_str()));
    case InputFileState::kReadable:
      break;
  }
  if (!is_local(path)) return true;
  struct stat st;
  // Only local files that stat succeeds on are size-checked. A file of exactly 64 MiB (67108864
  // bytes) passes, and one byte more is refused.
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxTextInputBytes) {
    run_error_exit(format_text("%s %s is too large (%llu bytes; the limit is %llu)\n", label, path.c_str(),
                               static_cast<unsigned long long>(st.st_size),
                               static_cast<unsigned long long>(kMaxTextInputBytes)));
  }
  return true;
}
