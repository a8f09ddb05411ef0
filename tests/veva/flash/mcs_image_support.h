// A small MCS image for flash tests: `bytes` bytes, byte i = i * 7 + 3
// (byte 0 may be given another value), 16 bytes a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace veva_test {

inline std::string WriteMcsImage(const std::string& path, size_t bytes, uint8_t first = 3) {
  std::string text = ":020000040000FA\n";
  char line[64];
  for (size_t at = 0; at < bytes; at += 16) {
    std::snprintf(line, sizeof line, ":10%04zX00", at & 0xFFFF);
    text += line;
    for (size_t i = 0; i < 16; ++i) {
      const auto v = static_cast<uint8_t>(at + i == 0 ? first : (at + i) * 7 + 3);
      std::snprintf(line, sizeof line, "%02X", v);
      text += line;
    }
    text += "00\n";
  }
  std::ofstream(path) << text << ":00000001FF\n";
  return path;
}

}  // namespace veva_test
