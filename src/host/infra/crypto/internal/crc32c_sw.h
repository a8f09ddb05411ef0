// The table-driven CRC-32C that crc32c_hw falls back to; exposed so tests can
// check that both give identical results on this machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace infra {
namespace internal {

uint32_t crc32c_sw(uint32_t crc, const void* buf, size_t len);
// The instruction path; only call it when machine_has_sse42() is 1.
uint32_t crc32c_sse42(uint32_t crc, const void* buf, size_t len);

}  // namespace internal
}  // namespace infra
