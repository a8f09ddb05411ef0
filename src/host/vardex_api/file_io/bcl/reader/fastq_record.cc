/*
 * Turns base-call bytes into the sequence, "+" and quality lines of a FASTQ record, and works out
 * a record's output and kept lengths. Whole blocks of 16 calls go through SSE2, the rest through
 * compile-time tables that give the same characters, and a masked tail is filled with N and #.
 */
#include "vardex_api/file_io/bcl/reader/fastq_record.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

struct CallTables {
  char base[256];
  char quality[256];
  constexpr CallTables() : base(), quality() {
    for (int b = 0; b < 256; ++b) {
      base[b] = "ACGT"[b & 3];
      quality[b] = static_cast<char>((b >> 2) + 33);
    }
    // Set after the loop, which would otherwise give byte 0 the pair 'A' and '!'.
    base[0] = 'N';
    quality[0] = '#';
  }
};
constexpr CallTables kTables;

// 16 calls at once: base = 'A' + 2v + (v == 2 ? 2 : 0) + (v == 3 ? 13 : 0)
// for v = b & 3 gives A, C, G, T; quality = (b >> 2) + 33; a zero byte is
// replaced by 'N' / '#'.
inline void convert16(const uint8_t* calls, char* seq, char* qual) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(calls));
  const __m128i v = _mm_and_si128(b, _mm_set1_epi8(3));
  __m128i base = _mm_add_epi8(_mm_set1_epi8('A'), _mm_add_epi8(v, v));
  base = _mm_add_epi8(base, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(2)), _mm_set1_epi8(2)));
  base = _mm_add_epi8(base, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(3)), _mm_set1_epi8(13)));
  // No 8-bit shift in SSE2: shift 16-bit lanes and drop the bits that came
  // over from the neighbouring byte.
  __m128i q = _mm_and_si128(_mm_srli_epi16(b, 2), _mm_set1_epi8(0x3F));
  q = _mm_add_epi8(q, _mm_set1_epi8(33));
  const __m128i nocall = _mm_cmpeq_epi8(b, _mm_setzero_si128());
  base = _mm_or_si128(_mm_andnot_si128(nocall, base), _mm_and_si128(nocall, _mm_set1_epi8('N')));
  q = _mm_or_si128(_mm_andnot_si128(nocall, q), _mm_and_si128(nocall, _mm_set1_epi8('#')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(seq), base);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(qual), q);
}

}  // namespace

char* write_fastq_sequence_raw(char* dest, const uint8_t* calls, int32_t L, int32_t K) {
  if (L < 0) L = 0;
  const int32_t kept = std::min(L, std::max(K, 0));
  // With L = 5 the sequence takes dest[0..4] and '\n', '+', '\n' take dest[5..7], so quality
  // starts at dest + 8 and ends with a newline at dest + 13, and 14 bytes are written.
  char* qual = dest + L + 3;
  int32_t i = 0;
  for (; i + 16 <= kept; i += 16) convert16(calls + i, dest + i, qual + i);
  for (; i < kept; ++i) {
    dest[i] = kTables.base[calls[i]];
    qual[i] = kTables.quality[calls[i]];
  }
  if (kept < L) {
    std::memset(dest + kept, 'N', static_cast<size_t>(L - kept));
    std::memset(qual + kept, '#', static_cast<size_t>(L - kept));
  }
  dest[L] = '\n';
  dest[L + 1] = '+';
  dest[L + 2] = '\n';
  qual[L] = '\n';
  return dest + 2 * static_cast<int64_t>(L) + 4;
}

FastqRecordLengths fastq_record_lengths(bool trimAdapters, int32_t T, int32_t L, int32_t M, int32_t S) {
  if (!trimAdapters) {
    const int32_t kept = T < 0 ? L : T;
    return {L, kept < S ? 0 : kept};
  }
  if (T < 0) return {L, L};
  // Example: T = 20, L = 100, M = 35 gives output 35 and kept 20, so 15 N are padded; T = 40 gives
  // {40, 100}, and the writer then keeps only 40.
  if (T >= M) return {T, L};
  const int32_t kept = std::min(L, T);
  return {std::min(M, L), kept < S ? 0 : kept};
}
