#include "infra/crypto/crc32_gzip.h"

#include <immintrin.h>
#include <zlib.h>

namespace {

// The generator in its usual (unreflected) form, x^32 term included.
constexpr uint64_t kPoly = 0x104C11DB7u;

constexpr uint64_t Reflect(uint64_t v, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}

// x^n mod P.
constexpr uint64_t XPowModP(int n) {
  uint64_t v = 1;
  for (int i = 0; i < n; ++i) {
    v <<= 1;
    if (v & (uint64_t{1} << 32)) v ^= kPoly;
  }
  return v;
}

// Multiplier that moves a 64-bit half of the running value n - 32 bits
// further along the message, in the reflected bit order the CRC uses. The
// carry-less product of two reflected operands comes out one bit low, hence
// the shift.
constexpr uint64_t FoldConstant(int n) { return Reflect(XPowModP(n), 32) << 1; }

// floor(x^64 / P), the Barrett reduction's quotient estimate (33 bits), by
// long division: r is the remainder of the numerator's bits from x^64 down
// to x^i, divided by P.
constexpr uint64_t BarrettMu() {
  uint64_t q = 0;
  uint64_t r = 0;
  for (int i = 64; i >= 0; --i) {
    r = (r << 1) | (i == 64 ? 1 : 0);
    if (r & (uint64_t{1} << 32)) {
      q |= uint64_t{1} << i;
      r ^= kPoly;
    }
  }
  return q;
}

// 4 x 128 bits between the lanes of the main loop, 128 bits between the
// lanes when they are merged, then 64 bits in the final reduction.
constexpr uint64_t kFold512Lo = FoldConstant(4 * 128 + 32);
constexpr uint64_t kFold512Hi = FoldConstant(4 * 128 - 32);
constexpr uint64_t kFold128Lo = FoldConstant(128 + 32);
constexpr uint64_t kFold128Hi = FoldConstant(128 - 32);
constexpr uint64_t kFold64 = FoldConstant(64);
constexpr uint64_t kPolyReflected = Reflect(kPoly, 33);
constexpr uint64_t kMuReflected = Reflect(BarrettMu(), 33);

// The folding path needs four lanes of 16 bytes to start.
constexpr size_t kMinFold = 64;

#define CRC_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CRC_CLMUL_TARGET inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

CRC_CLMUL_TARGET inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// CRC register (not inverted) continued over p[0, len); len >= kMinFold and
// a multiple of 16.
CRC_CLMUL_TARGET uint32_t FoldClmul(uint32_t reg, const unsigned char* p, size_t len) {
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
    p += 64;
    len -= 64;
  }
  x0 = Fold(x0, k128, x1);
  x0 = Fold(x0, k128, x2);
  x0 = Fold(x0, k128, x3);
  while (len >= 16) {
    x0 = Fold(x0, k128, Load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i t = _mm_clmulepi64_si128(x0, k128, 0x10);
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), t);
  // 64 bits to 32 (plus the 32 the reduction below consumes).
  t = _mm_srli_si128(x0, 4);
  x0 = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), _mm_set_epi64x(0, static_cast<long long>(kFold64)), 0x00);
  x0 = _mm_xor_si128(x0, t);
  // Barrett reduction to the 32-bit remainder.
  const __m128i poly_mu =
      _mm_set_epi64x(static_cast<long long>(kMuReflected), static_cast<long long>(kPolyReflected));
  t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), poly_mu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly_mu, 0x00);
  x0 = _mm_xor_si128(x0, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x0, 1));
}

bool DetectClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

uint32_t Crc(uint32_t crc, const unsigned char* p, size_t len, bool clmul) {
  if (clmul && len >= kMinFold) {
    const size_t folded = len & ~size_t{15};
    crc = ~FoldClmul(~crc, p, folded);
    p += folded;
    len -= folded;
  }
  // zlib answers 0 for a null buffer, whatever crc was; an empty tail keeps crc.
  return len == 0 ? crc : static_cast<uint32_t>(crc32_z(crc, p, len));
}

}  // namespace

namespace infra {

uint32_t crc32_gzip(uint32_t crc, const void* buf, size_t len) {
  return Crc(crc, static_cast<const unsigned char*>(buf), len, internal::crc32_gzip_has_clmul());
}

namespace internal {

bool crc32_gzip_has_clmul() {
  static const bool has = DetectClmul();
  return has;
}

uint32_t crc32_gzip_clmul(uint32_t crc, const void* buf, size_t len) {
  return Crc(crc, static_cast<const unsigned char*>(buf), len, true);
}

}  // namespace internal
}  // namespace infra
