/*
 * Parses the two external text records with sscanf and writes its outputs only when every field
 * was read.
 */
#include "veva/dma/internal/dma_text.h"

#include <cinttypes>
#include <cstdio>

namespace veva {
namespace dma_internal {

bool ParseBufferRecord(const std::string& text, uint64_t& first, uint64_t& second) {
  uint64_t a = 0;
  uint64_t b = 0;
  // Both words are hexadecimal; an optional "0x" prefix is accepted.
  if (std::sscanf(text.c_str(), "%" SCNx64 " %" SCNx64, &a, &b) != 2) return false;
  first = a;
  second = b;
  return true;
}

bool ParseHugePageLine(const std::string& line, HugePageLine& out) {
  HugePageLine parsed;
  int node = -1;
  if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNu64 " %d", &parsed.va, &parsed.pa, &parsed.size,
                  &node) != 4)
    return false;
  parsed.node = node;
  out = parsed;
  return true;
}

}  // namespace dma_internal
}  // namespace veva
