// The CRC-32C of a whole file, local or remote (s3://, http(s)://, Azure
// blob URLs), read through the reading stage the read factory picks for it
// (8 transfer threads, 32 pipeline buffers of 1 MiB; 5 MiB for S3 objects,
// the smallest buffer the S3 reading stage takes). Blocks until the file has
// been read. Thread-safe: every call builds and runs a stage of its own.
#pragma once

#include <cstdint>
#include <string>

namespace infra {

// Continues crc over the bytes of the file at path (pass crc = 0 for the
// file's own CRC). False, with crc unchanged, when the file cannot be read
// (the reading stage's error is printed on standard output, "INFRA error: ")
// or path names a local folder.
[[nodiscard]] bool ComputeFileCrc32c(const std::string& path, uint32_t& crc);

}  // namespace infra
