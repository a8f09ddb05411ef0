// Section codecs of the compressed read format (mark-1 zstd blocks and the
// FSE blocks of older files): arbitrary bytes must decode or fail, never
// crash, and never produce more than the bound given.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "read_compression/src/common_types.h"

using namespace read_compression;

namespace {
// Bound passed to the decoders, as a block reader passes header values.
constexpr uint64_t kFuzzMaxDecoded = 1u << 22;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZSTD_DCtx* dctx = ZSTD_createDCtx();
  buffer_t in(size + 1);
  if (!in.write(data, size)) return 0;
  buffer_t out(1);
  if (in.unCompressZ(out, dctx, kFuzzMaxDecoded) && out.len_filled > kFuzzMaxDecoded) std::abort();
  in.len_read = 0;
  if (in.unCompressFSE(out, kFuzzMaxDecoded) && out.len_filled > kFuzzMaxDecoded) std::abort();
  return 0;
}
