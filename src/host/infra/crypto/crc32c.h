// CRC-32C (Castagnoli, bit-reflected, polynomial 0x82F63B78, register
// inverted before and after).
//
// crc32c_hw runs on the processor's SSE 4.2 CRC32 instruction, feeding three
// interleaved blocks (8192 and then 256 bytes each) and joining them with
// zero-extension tables; on a processor without the instruction it runs the
// same steps on lookup tables, with identical results. Passing a previous
// result as crc continues that CRC over more bytes (0 starts a new one).
// Thread-safe; the tables are built once per process and never change; the
// CRC path allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
uint32_t crc32c_hw(uint32_t crc, const void* buf, size_t len);
// 1 when the processor has the SSE 4.2 CRC instruction (asked once).
int machine_has_sse42(void);
// The same question, asked of the processor at every call.
int read_hw_sse42(void);
}

namespace infra {

// crc = CRC-32C of data, started from 0; always true.
[[nodiscard]] bool ComputeCrc32c(const std::string& data, uint32_t& crc);

// The CRC of a whole file, local or remote, is ComputeFileCrc32c in
// infra/pipeline/file_crc32c.h: it reads through the pipeline's stages, which
// sit above this library.

}  // namespace infra
