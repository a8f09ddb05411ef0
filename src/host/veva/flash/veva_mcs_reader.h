// MCS images (Intel HEX text) for the configuration flashes.
//
// ReadMcsRecord is the one reader of an MCS line, for both flash paths: the
// parallel-NOR programmer's image below and the QSPI driver's blocks
// (veva_xilinx_flasher.h). It checks the whole record, so that a damaged
// line is refused before any flash is touched rather than programmed as
// other bytes.
//
// veva::McsReader: a configuration-flash image read from an MCS file into
// memory, for the parallel-NOR flash programmer.
//
// The image is the concatenation of the data records in file order (the
// first and the last line and the extended linear address records carry no
// data), stored as 32-bit words with the file's first byte in the lowest
// byte, and padded with 0xFF to a whole number of 1 KiB regions. No address
// is kept: the programmer writes the image from flash address 0.
//
// Construction fails the layer's way (VevaException) when the file cannot be
// opened and when a data line is not a sound record (ReadMcsRecord), is
// longer than 511 characters, or holds data that is not a whole number of
// 32-bit words. Addresses are not checked.
//
// Not thread-safe; the object owns its image until it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace veva {

// One line of MCS text: ':', then in hexadecimal the byte count, the 16-bit
// load offset, the record type, the data bytes and a checksum.
struct McsRecord {
  static constexpr uint8_t kData = 0x00;
  static constexpr uint8_t kEndOfFile = 0x01;
  static constexpr uint8_t kExtendedSegmentAddress = 0x02;
  static constexpr uint8_t kExtendedLinearAddress = 0x04;

  uint8_t count = 0;
  uint16_t offset = 0;
  uint8_t type = 0;
  std::array<uint8_t, 255> data{};
};

// Reads one line (newline removed) into `record`. The line must begin with
// ':', end without a carriage return, hold only hexadecimal digits after the
// ':', exactly 2 x byte count data digits, and a checksum that brings the
// sum of all its bytes to 0 modulo 256. Returns "" when it does, else what
// is wrong, worded to follow "line <n> " (for example "ends in CR LF", "is
// too short for a record", "holds 8 data digits for a byte count of 16").
[[nodiscard]] std::string ReadMcsRecord(const std::string& line, McsRecord& record);

class McsReader {
 public:
  // Image regions are 1 KiB.
  static constexpr uint64_t kRegionBytes = 1024;
  // Longest line the reader accepts, newline excluded.
  static constexpr size_t kMaxLineChars = 511;

  explicit McsReader(const std::string& path);

  [[nodiscard]] const uint32_t* Data() const { return m_data.data(); }
  // Image length in bytes, a multiple of kRegionBytes.
  [[nodiscard]] uint64_t Length() const { return m_length; }

  // Debugging aid: writes the image's bytes to a new file "mcs_flash_data"
  // in a private folder made in the system's temporary folder, prints
  // "MCS data written to <path>" and returns the path. Nothing existing is
  // opened or replaced. Fails the layer's way when the folder or the file
  // cannot be made or written.
  std::string DumpMcsData() const;

 private:
  std::string m_path;
  std::vector<uint32_t> m_data;
  uint64_t m_length = 0;
};

}  // namespace veva
