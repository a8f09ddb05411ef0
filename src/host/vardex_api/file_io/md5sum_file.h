// MD5 side files: the digest of a written stream, stored next to the file as
// "<path>.md5sum" holding 32 lower-case hexadecimal digits and no line end.
//
// md5Init starts a digest for a target path (kept whole, of any length),
// md5Update adds bytes, md5Final finishes it, writes the side file and frees
// the context; a side file that cannot be created only prints
// "Warning: unable to open <side file> to write md5sum" on standard output.
// A context belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

struct md5_context;

struct md5_context_deleter {
  void operator()(md5_context* ctx) const;
};
using md5_context_ptr = std::unique_ptr<md5_context, md5_context_deleter>;

[[nodiscard]] md5_context_ptr md5Init(const char* path);
void md5Update(md5_context* ctx, const uint8_t* data, uint64_t length);
void md5Final(md5_context_ptr ctx);
