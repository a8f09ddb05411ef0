/*
 * Parses MCS (Intel HEX) text into a flat flash image. ReadMcsRecord checks one line's framing,
 * digits, byte count and checksum and decodes it into an McsRecord. McsReader's constructor runs
 * it on every line except the first and the last, skips extended linear address records, and packs
 * the data bytes four at a time into little-endian 32-bit words. It then pads the image with
 * 0xFFFFFFFF words to whole 1 KiB regions. DumpMcsData writes those bytes to a new file in a
 * private temporary folder; failures are raised through veva_fail and VEVA_CHECK.
 */
#include "veva/flash/veva_mcs_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
// Data digits start at column 9, after ':' and the count, offset and type fields (1 + 2 + 4 + 2).
constexpr size_t kDataStart = 9;
constexpr unsigned kWordBytes = 4;

// -1 marks a character that is not a hexadecimal digit; ReadMcsRecord tests for it before any
// ByteAt call.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The two digits at `at`, already known to be hexadecimal.
uint8_t ByteAt(const std::string& line, size_t at) {
  // Worked example: "1F" gives 0x1 << 4 | 0xF = 0x1F.
  return static_cast<uint8_t>(HexValue(line[at]) << 4 | HexValue(line[at + 1]));
}

std::string Hex2(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

}  // namespace

std::string ReadMcsRecord(const std::string& line, McsRecord& record) {
  // The CR test comes first so that a line from a CR LF file gets its own message. An empty line
  // passes both tests and is then refused as too short.
  if (!line.empty() && line.back() == '\r') return "ends in CR LF";
  if (!line.empty() && line[0] != ':') return "does not begin with ':'";
  if (line.size() < kRecordFrameChars) return "is too short for a record";
  // The scan starts after the ':' and covers the checksum too, so every later ByteAt reads valid
  // digits.
  for (size_t i = 1; i < line.size(); ++i) {
    if (HexValue(line[i]) < 0) return gen_string_("has a character that is not a hexadecimal digit at column ", i + 1);
  }
  record.count = ByteAt(line, 1);
  // Worked example: a 43-character line holds 43 - 11 = 32 data digits, which matches a byte count
  // of 0x10.
  const size_t digits = line.size() - kRecordFrameChars;
  if (digits != 2u * record.count) {
    return gen_string_("holds ", digits, " data digits for a byte count of ", static_cast<unsigned>(record.count));
  }
  record.offset = static_cast<uint16_t>(ByteAt(line, 3) << 8 | ByteAt(line, 5));
  record.type = ByteAt(line, 7);
  // Each byte counts: the count, both offset bytes, the type and the data. The checksum is the
  // two's complement of the low byte. For a sum of 0x1F3 the low byte is 0xF3 and the checksum
  // must be 0x0D; the outer & 0xFF turns a low byte of 0 into 0x00 rather than 0x100.
  unsigned sum = record.count + (record.offset >> 8) + (record.offset & 0xFFu) + record.type;
  for (unsigned i = 0; i < record.count; ++i) {
    record.data[i] = ByteAt(line, kDataStart + 2 * i);
    sum += record.data[i];
  }
  const unsigned checksum = ByteAt(line, kDataStart + digits);
  const unsigned needed = (0x100u - (sum & 0xFFu)) & 0xFFu;
  if (checksum != needed) return "has checksum 0x" + Hex2(checksum) + ", the record's bytes need 0x" + Hex2(needed);
  return "";
}

McsReader::McsReader(const std::string& path) : m_path(path) {
  // The file is opened at its end so that tellg gives its size, which is how the last line is
  // recognised.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  VEVA_CHECK(Site::kMcsOpen, file.is_open(), "Could not open ", path, " for reading");
  const auto fileSize = static_cast<uint64_t>(file.tellg());
  file.seekg(0);

  std::string line;
  McsRecord record;
  uint64_t consumed = 0;
  uint64_t lineNumber = 0;
  while (std::getline(file, line)) {
    ++lineNumber;
    // Each line counts its newline unless getline stopped at end of file. With "a\nb\n" (4 bytes),
    // line a brings consumed to 2 and line b to 4, so b is the last line.
    consumed += line.size() + (file.eof() ? 0 : 1);
    const bool first = lineNumber == 1;
    const bool last = consumed >= fileSize;
    if (first || last) continue;
    // The length limit is checked before the line is parsed.
    if (line.size() > kMaxLineChars) {
      veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " is longer than ", kMaxLineChars,
                " characters");
    }
    const std::string wrong = ReadMcsRecord(line, record);
    if (!wrong.empty()) veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " ", wrong);
    if (record.type == McsRecord::kExtendedLinearAddress) continue;
    // The packing loop below takes four bytes per step, so any other count would read past the
    // record's data.
    if (record.count % kWordBytes != 0) {
      veva_fail(Site::kMcsLine, "MCS file ", path, " line ", lineNumber, " holds ", static_cast<unsigned>(record.count),
                " data bytes, not a whole number of 32-bit words");
    }
    // The file's first byte of each word goes to the word's lowest byte.
    for (unsigned i = 0; i < record.count; i += kWordBytes) {
      // Worked example: file bytes 01 02 03 04 become 0x04030201.
      m_data.push_back(uint32_t{record.data[i]} | uint32_t{record.data[i + 1]} << 8 |
                       uint32_t{record.data[i + 2]} << 16 | uint32_t{record.data[i + 3]} << 24);
    }
    m_length += record.count;
  }

  // Worked example: 1500 bytes round up to (1500 + 1023) / 1024 * 1024 = 2048, so the image grows
  // to 512 words. An empty image stays at length 0.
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
  // mkdtemp replaces the XXXXXX in place, which needs the writable buffer of the std::string, and
  // creates the folder with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) {
    veva_fail(Site::kMcsDump, "Could not create a folder for the MCS data: ", std::strerror(errno));
  }
  const std::string path = folder + "/mcs_flash_data";
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) veva_fail(Site::kMcsDump, "Could not create ", path, ": ", std::strerror(errno));
  const auto* bytes = reinterpret_cast<const char*>(m_data.data());
  size_t left = m_length;
  // write may store only part of the buffer, so the loop resumes after the bytes written. It
  // retries on EINTR and treats a return of 0 as a failure.
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved because close may change it.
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
