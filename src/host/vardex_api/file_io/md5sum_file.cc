/*
 * Accumulates a stream's MD5 digest and stores it beside the target: md5Init names the side file,
 * md5Update feeds bytes in slices, and md5Final writes the hex digest. The context is freed when
 * md5Final returns, including on its early return.
 */
#include "vardex_api/file_io/md5sum_file.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "infra/crypto/digest.h"

struct md5_context {
  infra::DigestContext md5{infra::DigestContext::MD5};
  std::string sidePath;
};

void md5_context_deleter::operator()(md5_context* ctx) const { delete ctx; }

md5_context_ptr md5Init(const char* path) {
  md5_context_ptr ctx(new md5_context);
  ctx->sidePath = std::string(path) + ".md5sum";
  return ctx;
}

void md5Update(md5_context* ctx, const uint8_t* data, uint64_t length) {
  // The digest takes 32-bit lengths.
  while (length > 0) {
    // At most 2^30 bytes per update; for example, 3 GiB goes in as three 1 GiB slices.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, 1u << 30));
    ctx->md5.Update(data, n);
    data += n;
    length -= n;
  }
}

void md5Final(md5_context_ptr ctx) {
  std::string hex;
  (void)ctx->md5.FinalAscii(hex);
  FILE* f = std::fopen(ctx->sidePath.c_str(), "w");
  if (f == nullptr) {
    std::printf("Warning: unable to open %s to write md5sum\n", ctx->sidePath.c_str());
    return;
  }
  std::fwrite(hex.data(), 1, hex.size(), f);
  std::fclose(f);
}
