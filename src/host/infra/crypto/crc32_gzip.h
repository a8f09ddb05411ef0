// CRC-32 of gzip members (RFC 1952): bit-reflected, polynomial 0xEDB88320,
// register inverted before and after; the same value zlib's crc32_z gives.
//
// crc32_gzip folds 64-byte blocks with carry-less multiplication (PCLMULQDQ
// with SSE 4.1) when the processor has both, and hands the last 0-15 bytes,
// inputs shorter than 64 bytes and processors without the instructions to
// zlib's crc32_z. Any length and any alignment are accepted; buf may be null
// when len is 0. Passing a previous result as crc continues that CRC over
// more bytes (0 starts a new one), so crc32_gzip(crc32_gzip(0, a), b) is the
// CRC of a followed by b. Thread-safe; allocates nothing; the processor is
// asked once per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace infra {

[[nodiscard]] uint32_t crc32_gzip(uint32_t crc, const void* buf, size_t len);

namespace internal {

// True when the folding path runs on this processor.
[[nodiscard]] bool crc32_gzip_has_clmul();
// The folding path alone (tails and short inputs still go to zlib); only call
// it when crc32_gzip_has_clmul() is true. Exposed so tests and benchmarks can
// hold it against zlib on this machine.
[[nodiscard]] uint32_t crc32_gzip_clmul(uint32_t crc, const void* buf, size_t len);

}  // namespace internal
}  // namespace infra
