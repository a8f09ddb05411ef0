// Pieces of board detection that tests reach directly.
#pragma once

#include <cstdint>
#include <string>

namespace veva {
namespace platform_internal {

// The board type of the first blank-separated name of `names` that a row of
// the platform table carries (case ignored); fails with "Unable to detect
// platform from '<names>'" when none does.
[[nodiscard]] int BoardTypeFromPlatformNames(const std::string& names);

// A "pciid" first line: the whole line is hexadecimal digits, ":",
// hexadecimal digits, each at most 16 bits. False otherwise.
[[nodiscard]] bool DecodePciIdLine(const std::string& line, uint16_t& vendor, uint16_t& device);

}  // namespace platform_internal
}  // namespace veva
