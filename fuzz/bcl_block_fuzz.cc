// Tile blocks: nibble expansion and early filtering of arbitrary blocks
// against an arbitrary expected count and filter flags, and the inflation of
// gzip members recorded short of their length field. Corrupt blocks are
// reported (warnings) and refused; accepted ones stay inside their buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "infra/util/sys_logger.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SysLogger::SetSinkForTesting([](int, const std::string&) {});
  if (size < 6) return 0;
  const uint8_t q[4] = {0, static_cast<uint8_t>(data[0] & 63u), static_cast<uint8_t>(data[1] & 63u),
                        static_cast<uint8_t>(data[2] & 63u)};
  const size_t n = static_cast<size_t>(data[3]) << 8 | data[4];
  const uint8_t* block = data + 5;
  const size_t s = size - 5;
  std::vector<uint8_t> inflated(n + 64);
  uint64_t inflatedBytes = 0;
  const int shortBlock = quenta_inflate_short_block(block, block + s, inflated.data(), inflated.data() + inflated.size(),
                                                    n, inflatedBytes);
  if (inflatedBytes > inflated.size() || (shortBlock == 0 && inflatedBytes != n)) std::abort();
  std::vector<uint8_t> out(n), filtered(n);
  uint8_t* end = nullptr;
  if (cbcl_nibble_expansion_onebuffer(q, n, out.data(), out.data() + n, block, s, 1, 1, 1101, 1, false, &end) != 0)
    return 0;
  if (static_cast<size_t>(end - out.data()) != n) std::abort();
  std::vector<uint8_t> flags(block, block + std::min(s, n));
  uint8_t* fend = nullptr;
  if (cbcl_earlyfilter_onebuffer(flags, filtered.data(), filtered.data() + n, out.data(), n, 1, 1, 1101, 1, false,
                                 &fend) == 0 &&
      fend > filtered.data() + n)
    std::abort();
  return 0;
}
