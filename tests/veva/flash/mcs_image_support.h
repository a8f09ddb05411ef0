// MCS text (Intel HEX records) for flash tests: single records with their
// checksums, and a small image file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace veva_test {

// One record line with the checksum that brings the sum of its bytes to 0.
inline std::string McsRecordLine(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
  char hex[16];
  std::snprintf(hex, sizeof hex, ":%02zX%04X%02X", data.size(), offset, type);
  std::string text = hex;
  unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFFu) + type;
  for (uint8_t b : data) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
    sum += b;
  }
  std::snprintf(hex, sizeof hex, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return text + hex;
}

// The extended linear address record of the 64 KiB that hold `address`.
inline std::string McsLinearAddress(uint32_t address) {
  return McsRecordLine(0x04, 0, {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16)});
}

inline constexpr const char kMcsEnd[] = ":00000001FF\n";

// An image file of `bytes` bytes, byte i = i * 7 + 3 (byte 0 may be given
// another value), 16 bytes a record.
inline std::string WriteMcsImage(const std::string& path, size_t bytes, uint8_t first = 3) {
  std::string text = McsLinearAddress(0);
  for (size_t at = 0; at < bytes; at += 16) {
    std::vector<uint8_t> data(16);
    for (size_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(at + i == 0 ? first : (at + i) * 7 + 3);
    text += McsRecordLine(0x00, static_cast<uint16_t>(at & 0xFFFF), data);
  }
  std::ofstream(path) << text << kMcsEnd;
  return path;
}

}  // namespace veva_test
