// veva::McsReader: a configuration-flash image read from an MCS file (Intel
// HEX text) into memory, for the parallel-NOR flash programmer.
//
// The image is the concatenation of the data records in file order (the
// first and the last line and the extended linear address records carry no
// data), stored as 32-bit words with the file's first byte in the lowest
// byte, and padded with 0xFF to a whole number of 1 KiB regions. No address
// is kept: the programmer writes the image from flash address 0.
//
// Construction fails the layer's way (VevaException) when the file cannot be
// opened and when a data line is one the reader would misplace: a line that
// ends in CR LF, a line too short to hold a record, a line longer than 511
// characters, or a record whose data is not a whole number of 32-bit words.
// Nothing else is checked (no checksum, byte count or address).
//
// Not thread-safe; the object owns its image until it is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veva {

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
