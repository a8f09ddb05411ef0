// Block header and trailer decoder of the compressed read format: arbitrary
// bytes must decode or give a reason, never crash; a decoded header must
// re-encode to the same bytes and respect the limits callers allocate by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "read_compression/src/ozx_format.h"

using namespace read_compression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BlockHeader h;
  std::string error;
  if (decodeBlockHeader(data, size, &h, &error)) {
    if (h.headerLength != kBlockHeaderLength || h.readCount < 0 || h.readCount > kMaxReadsPerBlock) std::abort();
    for (uint32_t len : h.sectionLength)
      if (len > kMaxSectionBytes) std::abort();
    uint8_t again[kBlockHeaderLength];
    encodeBlockHeader(h, again);
    if (std::memcmp(again, data, kOffZero) != 0 || std::memcmp(again + kOffChecksum, data + kOffChecksum, 8) != 0)
      std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  mirelFileInfo_t info;
  error.clear();
  if (!decodeTrailer(data, size, &h, &info, &error) && error.empty()) std::abort();
  const int64_t at = findTrailer(data, size);
  if (at >= 0 && (static_cast<size_t>(at) + 4 > size || data[at] != 0x49)) std::abort();
  if (size >= kMultiPartFixedBytes) {
    MultiPartPrefix p;
    if (decodeMultiPartPrefix(data, &p) && p.parts > kMaxMultiParts) std::abort();
  }
  return 0;
}
