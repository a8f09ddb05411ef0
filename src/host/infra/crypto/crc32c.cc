/*
 * Computes CRC-32C through one body compiled twice, once with table steps and once with the SSE
 * 4.2 CRC32 instruction, and chooses between them by a CPUID test made once. Every entry point
 * first runs crc32c_init_hw through one shared once flag. That way the byte tables and the
 * zero-extension tables for 8192- and 256-byte blocks are complete before any path reads them, and
 * they are never written again.
 */
#include "infra/crypto/crc32c.h"

#include <cpuid.h>
#include <fcntl.h>
#include <nmmintrin.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "infra/crypto/internal/crc32c_sw.h"

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;
// Block lengths of the interleaved passes; crc32c_init_hw builds one zero-extension table set from
// each, and Crc32cZerosOp needs each to be a power of two.
constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;

// Zero-extension tables: entry [k][b] shifts the byte b at position k of a
// register over kLongBlock (kShortBlock) zero bytes.
uint32_t crc32c_long[4][256];
uint32_t crc32c_short[4][256];
// Byte tables of the software steps (slicing by eight).
uint32_t crc32c_table[8][256];
std::once_flag crc32c_once_hw;

// Multiplies a GF(2) matrix, stored as 32 column words, by vec: column i is XORed in when bit i of
// vec is set, so vec 0b101 gives mat[0] ^ mat[2].
uint32_t Gf2MatrixTimes(const uint32_t* mat, uint32_t vec) {
  uint32_t sum = 0;
  while (vec != 0) {
    if (vec & 1) sum ^= *mat;
    vec >>= 1;
    ++mat;
  }
  return sum;
}

void Gf2MatrixSquare(uint32_t* square, const uint32_t* mat) {
  for (int n = 0; n < 32; ++n) square[n] = Gf2MatrixTimes(mat, mat[n]);
}

// Builds the operator for len zero bytes (len a power of two) into zeros.
void Crc32cZerosOp(uint32_t* even, size_t len) {
  uint32_t odd[32];
  odd[0] = kPoly;  // one zero bit
  uint32_t row = 1;
  for (int n = 1; n < 32; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  Gf2MatrixSquare(even, odd);  // two zero bits
  Gf2MatrixSquare(odd, even);  // four zero bits
  // Each round squares twice; the loop ends with the operator in even.
  do {
    // Each squaring doubles the zero count, starting from one byte, and each halving of len pays
    // for one doubling. For 256 the fifth square into even reaches 256 bytes just as len hits 0
    // and returns; for 8192 the result lands in odd and is copied out below.
    Gf2MatrixSquare(even, odd);
    len >>= 1;
    if (len == 0) return;
    Gf2MatrixSquare(odd, even);
    len >>= 1;
  } while (len != 0);
  std::memcpy(even, odd, sizeof(odd));
}

void Crc32cZeros(uint32_t zeros[][256], size_t len) {
  uint32_t op[32];
  Crc32cZerosOp(op, len);
  for (uint32_t n = 0; n < 256; ++n) {
    zeros[0][n] = Gf2MatrixTimes(op, n);
    zeros[1][n] = Gf2MatrixTimes(op, n << 8);
    zeros[2][n] = Gf2MatrixTimes(op, n << 16);
    zeros[3][n] = Gf2MatrixTimes(op, n << 24);
  }
}

void crc32c_init_hw() {
  Crc32cZeros(crc32c_long, kLongBlock);
  Crc32cZeros(crc32c_short, kShortBlock);
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    crc32c_table[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = crc32c_table[0][n];
    for (int k = 1; k < 8; ++k) {
      // Table k is table 0's entry carried over k more zero bytes, which slicing by eight needs
      // for the byte that k more bytes follow.
      c = crc32c_table[0][c & 0xFF] ^ (c >> 8);
      crc32c_table[k][n] = c;
    }
  }
}

inline uint32_t Shift(const uint32_t zeros[][256], uint32_t crc) {
  return zeros[0][crc & 0xFF] ^ zeros[1][(crc >> 8) & 0xFF] ^ zeros[2][(crc >> 16) & 0xFF] ^ zeros[3][crc >> 24];
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));  // x86-64 is little-endian
  return v;
}

inline uint64_t SwU8(uint64_t crc, unsigned char b) {
  return crc32c_table[0][(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// The register is XORed into the word's first four bytes; the first byte is followed by seven
// more, so it takes table 7.
inline uint64_t SwU64(uint64_t crc, uint64_t word) {
  const uint64_t c = crc ^ word;
  return crc32c_table[7][c & 0xFF] ^ crc32c_table[6][(c >> 8) & 0xFF] ^ crc32c_table[5][(c >> 16) & 0xFF] ^
         crc32c_table[4][(c >> 24) & 0xFF] ^ crc32c_table[3][(c >> 32) & 0xFF] ^
         crc32c_table[2][(c >> 40) & 0xFF] ^ crc32c_table[1][(c >> 48) & 0xFF] ^ crc32c_table[0][c >> 56];
}

#define CRC_FN Crc32cSoftware
#define CRC_ATTR
#define CRC_U8(c, b) SwU8((c), (b))
#define CRC_U64(c, w) SwU64((c), (w))
#include "infra/crypto/internal/crc32c_body.inc"
#undef CRC_FN
#undef CRC_ATTR
#undef CRC_U8
#undef CRC_U64

#define CRC_FN Crc32cInstruction
#define CRC_ATTR __attribute__((target("sse4.2")))
#define CRC_U8(c, b) _mm_crc32_u8(static_cast<uint32_t>(c), (b))
#define CRC_U64(c, w) _mm_crc32_u64((c), (w))
#include "infra/crypto/internal/crc32c_body.inc"
#undef CRC_FN
#undef CRC_ATTR
#undef CRC_U8
#undef CRC_U64

int has_sse42 = 0;
std::once_flag sse42_rd_hw_once;

void init_sse42() { has_sse42 = read_hw_sse42(); }

}  // namespace

extern "C" {

int read_hw_sse42(void) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return 0;
  // CPUID leaf 1 reports SSE 4.2 in ECX bit 20; an unreadable leaf counts as absent.
  return (ecx >> 20) & 1;
}

int machine_has_sse42(void) {
  std::call_once(sse42_rd_hw_once, init_sse42);
  return has_sse42;
}

uint32_t crc32c_hw(uint32_t crc, const void* buf, size_t len) {
  std::call_once(crc32c_once_hw, crc32c_init_hw);
  return machine_has_sse42() ? Crc32cInstruction(crc, buf, len) : Crc32cSoftware(crc, buf, len);
}

}  // extern "C"

namespace infra {
namespace internal {

uint32_t crc32c_sw(uint32_t crc, const void* buf, size_t len) {
  std::call_once(crc32c_once_hw, crc32c_init_hw);
  return Crc32cSoftware(crc, buf, len);
}

uint32_t crc32c_sse42(uint32_t crc, const void* buf, size_t len) {
  std::call_once(crc32c_once_hw, crc32c_init_hw);
  return Crc32cInstruction(crc, buf, len);
}

}  // namespace internal

bool ComputeCrc32c(const std::string& data, uint32_t& crc) {
  crc = crc32c_hw(0, data.data(), data.size());
  return true;
}

}  // namespace infra
