#include "veva/flash/veva_mcs_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fstream>

#include "veva/internal/console.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

// ':' + byte count (2) + load offset (4) + record type (2) + checksum (2).
constexpr size_t kRecordFrameChars = 11;
constexpr size_t kDataStart = 9;
constexpr size_t kWordDigits = 8;
constexpr const char* kExtendedLinearAddress = "04";

uint32_t ParseWord(const std::string& line, size_t at) {
  const std::string digits = line.substr(at, kWordDigits);
  const auto value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  // The text holds the bytes in file order, most significant first.
  return __builtin_bswap32(value);
}

}  // namespace

McsReader::McsReader(const std::string& path) : m_path(path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  VEVA_CHECK(Site::kMcsOpen, file.is_open(), "Could not open ", path, " for reading");
  const auto fileSize = static_cast<uint64_t>(file.tellg());
  file.seekg(0);

  std::string line;
  uint64_t consumed = 0;
  uint64_t lineNumber = 0;
  while (std::getline(file, line)) {
    ++lineNumber;
    consumed += line.size() + (file.eof() ? 0 : 1);
    const bool first = lineNumber == 1;
    const bool last = consumed >= fileSize;
    if (first || last) continue;
    if (line.size() > kMaxLineChars) {
      veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " is longer than ", kMaxLineChars,
                " characters");
    }
    if (!line.empty() && line.back() == '\r') {
      veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " ends in CR LF");
    }
    if (line.size() < kRecordFrameChars) {
      veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " is too short for a record");
    }
    if (line.compare(7, 2, kExtendedLinearAddress) == 0) continue;
    const size_t digits = line.size() - kRecordFrameChars;
    if (digits % kWordDigits != 0) {
      veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " holds ", digits / 2,
                " data bytes, not a whole number of 32-bit words");
    }
    for (size_t at = kDataStart; at < kDataStart + digits; at += kWordDigits) m_data.push_back(ParseWord(line, at));
    m_length += digits / 2;
  }

  const uint64_t padded = (m_length + kRegionBytes - 1) / kRegionBytes * kRegionBytes;
  m_data.resize(padded / 4, 0xFFFFFFFFu);
  m_length = padded;
}

std::string McsReader::DumpMcsData() const {
  // The system's temporary folder ($TMPDIR when set).
  std::error_code error;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(error);
  if (error) veva_fail(Site::kMcsDump, "No temporary folder for the MCS data: ", error.message());
  std::string folder = (tmp / "mcs_flash_data.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    veva_fail(Site::kMcsDump, "Could not create a folder for the MCS data: ", std::strerror(errno));
  }
  const std::string path = folder + "/mcs_flash_data";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) veva_fail(Site::kMcsDump, "Could not create ", path, ": ", std::strerror(errno));
  const auto* bytes = reinterpret_cast<const char*>(m_data.data());
  size_t left = m_length;
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      veva_fail(Site::kMcsDump, "Could not write ", path, ": ", std::strerror(err));
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  PrintLine("MCS data written to " + path);
  return path;
}

}  // namespace veva
