// Text records the DMA pools read: a kernel pool driver "bufinfo" record and
// a line of the huge-page pool's info file. Parsing must not crash, and what
// parses must read back the same after printing it the way its writer does.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veva/dma/internal/dma_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t first = 0, second = 0;
  if (veva::dma_internal::ParseBufferRecord(text, first, second)) {
    char printed[64];
    std::snprintf(printed, sizeof printed, "%" PRIx64 " %" PRIx64 "\n", first, second);
    uint64_t a = 1, b = 1;
    if (!veva::dma_internal::ParseBufferRecord(printed, a, b) || a != first || b != second) std::abort();
  }
  veva::dma_internal::HugePageLine line;
  if (veva::dma_internal::ParseHugePageLine(text, line)) {
    char printed[96];
    std::snprintf(printed, sizeof printed, "%" PRIx64 " %" PRIx64 " %" PRIu64 " %d\n", line.va, line.pa, line.size,
                  static_cast<int>(line.node));
    veva::dma_internal::HugePageLine again;
    if (!veva::dma_internal::ParseHugePageLine(printed, again)) std::abort();
    if (again.va != line.va || again.pa != line.pa || again.size != line.size || again.node != line.node) std::abort();
  }
  return 0;
}
