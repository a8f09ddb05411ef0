// Volume query of a local path. The file system's figures are those "df -PT"
// prints; the tool is started with an argument vector, never through a shell,
// so nothing in the path can change what runs.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "infra/linux/run_command.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"

namespace infra {

namespace {

using storage_internal::ErrnoText;
using storage_internal::PrintOut;

constexpr size_t kMaxLineLength = 255;

bool ParseKb(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

bool FileUtils::GetVolumeInfo(const std::string& path, std::string& fileSystem, std::string& fsType,
                              uint64_t& usedKb, uint64_t& totalKb) {
  const std::string failure = "Error retrieving volume info for " + path + ": ";
  if (GetHostType(path) != kHostLocal) {
    PrintOut(failure + "path is not a local file\n");
    return false;
  }
  for (char c : path) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      PrintOut(failure + "path contains spaces\n");
      return false;
    }
  }
  std::string output;
  // "--" keeps a path that starts with '-' from being read as an option.
  const CommandResult run = RunCommandCapture({"df", "-PT", "--", storage_internal::LocalPathOf(path)}, &output);
  if (!run.started) {
    PrintOut(failure + ErrnoText(run.errno_value) + "\n");
    return false;
  }
  std::istringstream lines(output);
  std::string header;
  std::string data;
  // Without a data line (df failed and said why on standard error) there is
  // nothing to report: a failure, not an empty success.
  if (!std::getline(lines, header) || !std::getline(lines, data)) {
    PrintOut(failure + "output not recognized\n");
    return false;
  }
  if (data.size() > kMaxLineLength) data.resize(kMaxLineLength);
  std::istringstream words(data);
  std::vector<std::string> fields;
  for (std::string field; words >> field;) fields.push_back(field);
  uint64_t used = 0;
  uint64_t available = 0;
  if (fields.size() != 7 || !ParseKb(fields[3], used) || !ParseKb(fields[4], available)) {
    PrintOut(failure + "output not recognized\n");
    return false;
  }
  fileSystem = fields[0];
  fsType = fields[1];
  usedKb = used;
  totalKb = used + available;
  return true;
}

}  // namespace infra
