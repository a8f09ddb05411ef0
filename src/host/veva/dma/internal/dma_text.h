// The two text records the DMA pools read from outside the process: one
// record of the kernel pool driver's "bufinfo" file (two hexadecimal 64-bit
// words) and one line of the huge-page pool's info file ("%lx %lx %u %d":
// address, physical address, size, NUMA node). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace veva {
namespace dma_internal {

// False when the text does not begin with two hexadecimal numbers (leading
// white space allowed); the outputs are then unchanged.
[[nodiscard]] bool ParseBufferRecord(const std::string& text, uint64_t& first, uint64_t& second);

struct HugePageLine {
  uint64_t va = 0;
  uint64_t pa = 0;
  uint64_t size = 0;
  int32_t node = -1;
};

// False when the line does not hold the four fields.
[[nodiscard]] bool ParseHugePageLine(const std::string& line, HugePageLine& out);

}  // namespace dma_internal
}  // namespace veva
