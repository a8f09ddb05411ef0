// Read-name decoder of the compressed read format over arbitrary bytes: the
// first byte picks the form (tokenized, safemode, version before 20300), the
// rest is the name stream. Every input decodes within the bound or fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "read_compression/src/HeaderCompression.h"

using namespace read_compression;

namespace {
constexpr uint64_t kFuzzMaxNames = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static HeaderCompression codec(nullptr);
  codec.resetBlock();
  codec.tokenized = data[0] & 1;
  codec.safemode = (data[0] >> 1) & 1;
  codec.version = (data[0] & 4) ? 20200 : 20600;
  codec.maxNamesBytes = kFuzzMaxNames;
  if (!codec.packed.write(data + 1, size - 1)) return 0;
  if (codec.unpack() && codec.names.len_filled > kFuzzMaxNames) std::abort();
  return 0;
}
